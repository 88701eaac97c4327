// Run by the test build in the loaded page; prints one RESULT line for tests/host/window_tests.py.
(async () => {
  const SECRET = '__SECRET__';
  const FILES = ['index.html', 'style.css', 'config.js', 'app.js', 'logo.svg', 'icon-192.png', 'icon-512.png',
    'manifest.webmanifest', 'rnnoise.wasm', 'rnnoise-simd.wasm'];
  const h = window.tagarelHost;
  const out = { host: h && h.platform, bodyClass: document.body.className };
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const hex = async (buf) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', buf))]
    .map((b) => b.toString(16).padStart(2, '0')).join('');

  out.assets = {};
  for (const f of FILES) {
    // XMLHttpRequest: this engine's fetch() does not load custom schemes.
    const x = await new Promise((resolve, reject) => {
      const q = new XMLHttpRequest();
      q.open('GET', 'app://tagarel/' + f);
      q.responseType = 'arraybuffer';
      q.onload = () => resolve(q);
      q.onerror = () => reject(new Error('XHR failed for ' + f));
      q.send();
    });
    out.assets[f] = [x.status || 200, x.getResponseHeader('content-type'), await hex(x.response)];
  }
  out.worker = await hex(new TextEncoder().encode(await h.invoke('worker_source', {})));

  try {
    const s = await navigator.mediaDevices.getUserMedia({ audio: true });
    out.mic = s.getAudioTracks().length;
    s.getTracks().forEach((t) => t.stop());
  } catch (e) { out.mic = e.name; }
  try {
    const s = await navigator.mediaDevices.getUserMedia({ video: true });
    out.cam = 'granted';
    s.getTracks().forEach((t) => t.stop());
  } catch (e) { out.cam = e.name; }

  const steps = [
    ['secret_delete', { key: 'test.secret' }], ['secret_get', { key: 'test.secret' }],
    ['secret_set', { key: 'test.secret', value: SECRET }], ['secret_get', { key: 'test.secret' }],
    ['secret_delete', { key: 'test.secret' }], ['secret_get', { key: 'test.secret' }],
  ];
  out.secrets = [];
  out.secretErrors = [];
  for (const [cmd, args] of steps) {
    const r = await settle(h.invoke(cmd, args));
    if ('err' in r) out.secretErrors.push(r.err);
    out.secrets.push('err' in r ? 'error' : r.ok);
  }

  out.shareBar = await settle(h.invoke('hide_share_bar', {}));
  // No network here: the update commands fail with the updater's text, and nothing is installed.
  out.checkUpdate = await settle(h.invoke('check_update', {}));
  out.installUpdate = await settle(h.invoke('install_update', {}));
  out.unknown = (await settle(h.invoke('nope', {}))).err;
  out.badArg = (await settle(h.invoke('cf_api', { method: 'GET', path: 1, token: 't' }))).err;
  out.version = await h.version();
  out.openFile = (await settle(h.openUrl('file:///etc/passwd'))).err;
  // Outside addresses go to the default browser; the window itself stays on our origin.
  const a = document.createElement('a');
  a.href = 'https://example.invalid/linked';
  a.target = '_blank';
  document.body.appendChild(a);
  a.click();
  a.remove();
  out.openHttps = await settle(h.openUrl('https://example.invalid/opened'));
  location.href = 'https://example.invalid/navigated';
  await new Promise((r) => setTimeout(r, 300));
  out.location = location.href;
  console.log('RESULT ' + JSON.stringify(out));
})().catch((e) => console.log('RESULT ' + JSON.stringify({ error: String(e && e.stack || e) })));
