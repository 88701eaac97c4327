// Run by the test build in the loaded page: first the refusals of bad arguments, then, at each press of the watched
// key (N), the next step: a notification while the session has no notification service; then, the window hidden,
// one with texts to clean and a second right after it.
(async () => {
  const h = window.tagarelHost;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const bad = {
    'no title': await settle(h.notify('', 'corpo')),
    'blank title': await settle(h.notify(' \n\u0007 ', 'corpo')),
    'title a number': await settle(h.notify(5, 'corpo')),
    'no body': await settle(h.notify('Ana')),
  };
  const steps = [
    async () => ({ alone: await settle(h.notify('Ana', 'ninguém ouve')) }),
    async () => {
      await h.close();
      const title = 'Ana\u0007\n' + 'a'.repeat(80), body = 'oi <b>&</b>\u001b[1m\n\ttudo bem? ' + 'é'.repeat(300);
      const first = await settle(h.notify(title, body));
      return { first, second: await settle(h.notify('Bia', 'logo depois')) };
    },
  ];
  let n = 0;
  window.addEventListener('tagarelkey', async (e) => {
    if (!e.detail.down || n >= steps.length) return;
    const i = n++;
    console.log('STEP ' + i + ' ' + JSON.stringify(await steps[i]()));
  });
  console.log('RESULT ' + JSON.stringify({ watch: await settle(h.watchKey('KeyN')), bad }));
})();
