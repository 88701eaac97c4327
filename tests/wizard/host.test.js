'use strict';
// The wizard's main road through the real desktop host under Xvfb: its page, its cf_api (libcurl over HTTPS through
// a proxy to the Cloudflare stand-in, trusting the test CA of this run), its embedded worker_source and its secret
// store (gnome-keyring in this test's own D-Bus session). A friend in chromium enters with the invite and chats.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { WizardSuite, assertPagePublished, pageBuckets, SOURCE } = require('./lib.js');
const { ROOT } = require('../lib/room.js');
const { roomUpload } = require('../lib/source.js');
const { startDesktop } = require('../lib/desktop.js');
const { BUILD, buildHost } = require('../lib/hostbuild.js');
const { eventually, sleep } = require('../lib/wait.js');

const APP = path.join(BUILD, 'tagarel');
const SHOTS = path.join(ROOT, 'build', 'screens');
const CONTROL_PORT = 8490;

const S = new WizardSuite();
let work, desk, procs = [];

// Files under dir that hold the text in the clear.
function holding(dir, text) {
  const found = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) { try { if (fs.readFileSync(p).includes(text)) found.push(p); } catch { /* gone meanwhile */ } }
    }
  };
  walk(dir);
  return found;
}

before(async () => {
  buildHost('tagarel');
  await S.setup();
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-wizard-host-'));
}, { timeout: 1200000 });

after(async () => {
  for (const p of procs.reverse()) { try { process.kill(typeof p === 'number' ? p : p.pid, 'SIGTERM'); } catch { /* gone */ } }
  if (desk) await desk.stop();
  await S.closeContexts();
  await S.teardown();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the desktop host creates the server on a fresh account; the invite opens it and a friend chats with the owner', { timeout: 300000 }, async () => {
  const token = 'tok-' + crypto.randomBytes(12).toString('hex');
  // The account's e-mail is not confirmed yet: the first run cannot make the subdomain.
  await S.cf.reset({ token, subdomain: null, subdomainRefused: true, turn: 'calls', turnField: 'secret' });

  // The page's stages: each waits on a request that this control server answers when the test lets it go.
  const waiting = new Map(), released = new Set();
  const control = http.createServer((req, res) => {
    const cors = { 'access-control-allow-origin': '*', 'access-control-allow-private-network': 'true' };
    if (req.method === 'OPTIONS') { res.writeHead(204, cors); res.end(); return; }
    const stage = req.url.replace(/^\/go\//, '');
    const go = () => { res.writeHead(200, cors); res.end('go'); };
    if (released.has(stage)) go(); else waiting.set(stage, go);
  });
  await new Promise((r) => control.listen(CONTROL_PORT, '127.0.0.1', r));
  const release = (stage) => { released.add(stage); const go = waiting.get(stage); if (go) go(); };

  const home = path.join(work, 'home'), run = path.join(work, 'run');
  fs.mkdirSync(home);
  fs.mkdirSync(run, { mode: 0o700 });
  desk = await startDesktop({ size: '1280x800', keyring: { HOME: home, XDG_RUNTIME_DIR: run } });
  const xenv = { ...desk.env, HOME: home, XDG_RUNTIME_DIR: run };

  const script = path.join(work, 'page.js');
  fs.writeFileSync(script, fs.readFileSync(path.join(__dirname, 'host_page.js'), 'utf8')
    .replace('__TOKEN__', token).replace('__CONTROL__', `http://127.0.0.1:${CONTROL_PORT}`));
  const app = spawn(APP, [], {
    env: { ...xenv, TAGAREL_TEST_LOG: '1', TAGAREL_TEST_SCRIPT: script, TAGAREL_TEST_CA: S.cf.ca, HTTPS_PROXY: S.cf.proxy,
      // The page reaches the published room through the same proxy and trusts the stand-in's key.
      TAGAREL_TEST_CHROMIUM_FLAGS: `--proxy-server=${S.cf.proxy} --ignore-certificate-errors-spki-list=${S.cf.spki}` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  procs.push(app);
  let log = '';
  app.stdout.on('data', (d) => { log += d; });
  app.stderr.on('data', (d) => { log += d; });
  const line = (tag, ms) => eventually(() => {
    const failed = /^\[page\] FAILED (.*)$/m.exec(log);
    if (failed) throw new Error('the page script failed: ' + failed[1]);
    const m = new RegExp(`^\\[page\\] ${tag}(?: (.*))?$`, 'm').exec(log);
    assert.ok(m, `the host page's ${tag}`);
    return m[1] ? JSON.parse(m[1]) : true;
  }, { timeout: ms });
  const shot = (name) => execFileSync('import', ['-window', 'root', path.join(SHOTS, name + '.png')], { env: xenv });

  try {
    await eventually(() => assert.ok(waiting.has('setup'), 'the first step'), { timeout: 90000 });
    await sleep(300);  // the view has painted
    shot('host-wizard-step1');
    release('setup');
    const failed = await line('FAILED-RUN', 60000);
    assert.deepEqual(failed, { marks: { acc: 'ok', sub: 'bad', turn: '', sfu: '', up: '', on: '' },
      err: 'Não consegui criar o endereço workers.dev (Please verify your email address before registering a workers.dev subdomain. (10034)). Confirme o e-mail da conta Cloudflare e tente de novo.' });
    await sleep(300);
    shot('host-wizard-retry');

    // The e-mail is confirmed; the new room is held back from answering until the screen has been looked at.
    S.cf.set({ subdomainRefused: false, neverOnline: true });
    const t0 = Date.now();
    release('retry');
    await line('WAITING', 60000);
    const waited = Date.now() - t0;
    await sleep(300);
    shot('host-wizard-creating');
    S.cf.set({ neverOnline: false });
    const created = await line('CREATED', 120000);
    console.log(`# creation through the host against the stand-in: ${waited} ms up to the online wait`);
    assert.equal(created.err, '');
    assert.deepEqual(created.marks, { acc: 'ok', sub: 'ok', turn: 'ok', sfu: 'ok', up: 'ok', on: 'ok' });
    assert.equal(created.field, '', 'the token field is emptied');
    await sleep(300);
    shot('host-wizard-done');
    release('done');

    // What the host sent: its own user agent and bearer token, through the proxy, the embedded script as uploaded.
    const accAt = '/accounts/' + S.cf.cfg.accountId;
    // Both runs, the second one from the very first call.
    const start = ['GET /accounts?per_page=5', 'GET /accounts/ACC/workers/subdomain'];
    const at = 'ACC/workers/scripts/tagarel';
    assert.deepEqual(S.cf.calls.map((c) => c.method + ' ' + c.path.replace(accAt, '/accounts/ACC')), [
      ...start, ...Array(4).fill('PUT /accounts/ACC/workers/subdomain'),
      ...start, 'PUT /accounts/ACC/workers/subdomain', 'POST /accounts/ACC/realtime/turn_keys', 'POST /accounts/ACC/calls/turn_keys',
      'POST /accounts/ACC/realtime/sfu_apps',
      `GET /accounts/${at}/settings`, `POST /accounts/${at}/assets-upload-session`,
      ...Array(pageBuckets(S.cf)).fill('POST /accounts/ACC/workers/assets/upload?base64=true'), `PUT /accounts/${at}`, `POST /accounts/${at}/subdomain`]);
    // The page's files go up with the upload session's token, everything else with the owner's.
    const files = S.cf.calls.filter((c) => c.path.includes('/assets/upload'));
    const session = S.cf.calls.find((c) => c.path.endsWith('/assets-upload-session'));
    assert.ok(files.every((c) => c.auth === 'Bearer ' + session.answer.result.jwt), 'the session token');
    assert.ok(S.cf.calls.every((c) => (files.includes(c) || c.auth === 'Bearer ' + token) && /^Tagarel\//.test(c.ua)), 'bearer and user agent');
    // What the host serves its page from, embedded in the executable, is what friends get: the client's files.
    assertPagePublished(S.cf);
    assert.ok(S.cf.state.tunnels.includes('api.cloudflare.com:443'), 'libcurl went through the proxy to the real API host');
    const up = S.cf.calls.find((c) => c.upload).upload;
    assert.equal(up.modules['index.js'], SOURCE);
    assert.deepEqual(up.meta.bindings.map((b) => b.name), [roomUpload().binding.name, 'ROOM_PASSWORD', 'TURN_KEY_ID', 'TURN_KEY_TOKEN',
      'SFU_APP_ID', 'SFU_APP_SECRET']);
    const [sfuApp] = S.cf.state.sfuApps.values();
    assert.deepEqual(up.meta.bindings.slice(4).map((b) => b.text), [sfuApp.uid, sfuApp.secret]);
    const pass = up.meta.bindings[1].text;
    const url = S.cf.roomUrl();
    assert.equal(created.code, 'QV1.' + Buffer.from(JSON.stringify({ s: url, p: pass })).toString('base64url'));

    const entered = await line('ENTERED', 60000);
    assert.deepEqual(entered, { ice: 3, owner: true, sfu: 'on' });

    // The link the done view copies opens the group's own page, on the join form with the code.
    assert.equal(created.link, url + '/#' + created.code);
    const friend = await S.visit(created.link);
    await friend.page.waitForSelector('#joinForm.on');
    assert.equal(await friend.page.inputValue('#jCode'), created.code);
    await friend.page.fill('#jName', 'Bia');
    await friend.page.click('#joinForm button[type=submit]');
    await friend.page.waitForSelector('#app:not(.hidden)');
    await friend.page.fill('#text', 'oi, dono!');
    await friend.page.press('#text', 'Enter');
    await line('HEARD', 30000);
    await friend.page.waitForFunction(() => [...document.querySelectorAll('#log .b')].some((b) => b.textContent === 'oi, Bia!'));

    // The token and the password live in the secret store only: never on disk in the clear (looked for once the
    // host has stopped and its storage is flushed), never on the console.
    const exited = new Promise((r) => app.once('exit', r));
    app.kill('SIGTERM');
    assert.equal(await exited, 0);
    assert.ok(holding(home, S.cf.cfg.accountId).length > 0, 'the record is on disk');
    assert.deepEqual(holding(home, token), [], 'token in the clear');
    assert.deepEqual(holding(home, pass), [], 'password in the clear');
    assert.deepEqual(holding(home, sfuApp.secret), [], 'the SFU app secret is kept by the room alone');
    assert.ok(!log.includes(token) && !log.includes(sfuApp.secret), 'the token and the app secret never reach the console');
  } catch (e) {
    console.log(log.split('\n').slice(-60).join('\n'));
    throw e;
  } finally {
    control.closeAllConnections();
    control.close();
  }
});
