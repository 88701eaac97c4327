// Run by the test build in the loaded page, against the local update site of tests/host/window_tests.py.
(async () => {
  const h = window.tagarelHost;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const out = { check: await settle(h.invoke('check_update', {})) };
  if (out.check.ok === '0.6.0') {
    out.bad = await settle(h.invoke('install_update', {}));  // the site serves a wrong signature first
    console.log('RESULT ' + JSON.stringify(out));
    console.log('INSTALLED ' + JSON.stringify(await settle(h.invoke('install_update', {}))));
  } else {
    out.install = await settle(h.invoke('install_update', {}));
    console.log('RESULT ' + JSON.stringify(out));
  }
})();
