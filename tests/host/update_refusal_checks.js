// Run by the test build in the loaded page: what check_update and install_update answer to the local update site's
// one offer (tests/host/window_tests.py).
(async () => {
  const h = window.tagarelHost;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const check = await settle(h.invoke('check_update', {}));
  const install = await settle(h.invoke('install_update', {}));
  console.log('RESULT ' + JSON.stringify({ check, install }));
})();
