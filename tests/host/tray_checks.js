// Run by the test build in the loaded page: first the refusals of bad arguments, then, at each press of the watched
// key (N), the next step: the tray's badge on and off, the call's items in its menu and out. Reports every answer
// and every choice from the tray menu.
(async () => {
  const h = window.tagarelHost;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  window.addEventListener('tagareltray', (e) => console.log('TRAY ' + JSON.stringify(e.detail)));
  const bad = {};
  for (const [name, v] of [['negative', -1], ['fraction', 1.5], ['text', '3'], ['absent', undefined]])
    bad['unread ' + name] = await settle(h.setUnread(v));
  bad['call text'] = await settle(h.setCall('sim', false, false));
  bad['call absent'] = await settle(h.setCall(true));
  const steps = [
    () => h.setUnread(3),
    () => h.setUnread(0),
    () => h.setCall(true, true, false),
    () => h.setCall(false, false, false),
  ];
  let n = 0;
  window.addEventListener('tagarelkey', async (e) => {
    if (!e.detail.down || n >= steps.length) return;
    const i = n++;
    console.log('STEP ' + i + ' ' + JSON.stringify(await settle(steps[i]())));
  });
  console.log('RESULT ' + JSON.stringify({ watch: await settle(h.watchKey('KeyN')), bad }));
})();
