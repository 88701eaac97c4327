// Run by the test build: starts the share-bar search, then asks confirm() while the search still runs.
(async () => {
  await window.tagarelHost.invoke('hide_share_bar', {});
  console.log('RESULT ' + JSON.stringify({ yes: confirm('Continuar?') }));
})().catch((e) => console.log('RESULT ' + JSON.stringify({ error: String(e) })));
