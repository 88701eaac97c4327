// Run by the test build in the loaded page: moves the system-wide key watch through many keys as fast as the bridge
// answers, then asks for three new keys at once and for one key twice; reports the watched key's events, and after
// two of them it stops the watch.
(async () => {
  const h = window.tagarelHost;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const codes = ['KeyQ', 'KeyW', 'KeyE', 'KeyR', 'KeyT', 'KeyY', 'KeyU', 'KeyI', 'KeyO', 'KeyP', 'KeyA', 'KeyS',
    'KeyD', 'KeyF', 'KeyG', 'KeyH', 'KeyJ', 'KeyK', 'KeyL', 'KeyZ', 'KeyX', 'KeyC', 'KeyV', 'KeyB'];
  const answers = [];
  for (const code of codes) answers.push(await settle(h.watchKey(code)));
  const three = await settle(h.watchKeys({ ptt: 'KeyM', mute: 'KeyN', deaf: 'KeyO' }));
  const twice = await settle(h.watchKeys({ ptt: codes[3], mute: codes[3] }));
  let seen = 0;
  window.addEventListener('tagarelkey', async (e) => {
    console.log('KEY ' + JSON.stringify(e.detail));
    if (++seen === 2) console.log('CLEARED ' + JSON.stringify(await settle(h.watchKey(''))));
  });
  console.log('RESULT ' + JSON.stringify({ codes, answers, three, twice }));
})();
