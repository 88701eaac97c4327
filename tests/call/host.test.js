'use strict';
// A call between the desktop host (the real window, under Xvfb) and a member in headless chromium.
// The host is built with its test hooks into build/host-test, as the host suite does; a script given to it
// fills the manual form, joins the call and reports through the console.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { Harness, until, join, PASS } = require('../lib/call.js');
const { heardLevel } = require('./lib.js');
const { startDesktop } = require('../lib/desktop.js');
const { BUILD, buildHost } = require('../lib/hostbuild.js');
const { eventually, sleep } = require('../lib/wait.js');

const ROOT = path.resolve(__dirname, '..', '..');
const APP = path.join(BUILD, 'tagarel');

let h, work, desk, procs = [];
let xenv, bia, hostId, log = ''; // the first case's desktop, browser member and host, which the second goes on with
let home, run, app, appExit;       // the host's folders and process, which the last case restarts

// The host with a page script, its output added to out(text).
function startHost(script, out) {
  const proc = spawn(APP, [], {
    env: { ...xenv, HOME: home, XDG_RUNTIME_DIR: run, TAGAREL_TEST_LOG: '1', TAGAREL_TEST_SCRIPT: script,
      TAGAREL_TEST_CHROMIUM_FLAGS: `--use-fake-device-for-media-stream --use-file-for-fake-audio-capture=${h.wav} --allow-loopback-in-peer-connection` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  procs.push(proc);
  proc.stdout.on('data', out);
  proc.stderr.on('data', out);
  return { proc, exited: new Promise((r) => proc.on('exit', (code) => r(code))) };
}

// Every file under dirs that holds secret in one of the forms a browser or a store might write it in.
function filesHolding(secret, dirs) {
  const b = Buffer.from(secret, 'utf8');
  const forms = [b, Buffer.from(encodeURIComponent(secret)), Buffer.from(JSON.stringify(secret).slice(1, -1)),
    Buffer.from(secret, 'utf16le'), Buffer.from(secret, 'utf16le').swap16(), Buffer.from(b.toString('hex')),
    // base64 at each of the three alignments, less the edge characters that depend on the neighbours
    ...[0, 1, 2].map((k) => Buffer.from(Buffer.concat([Buffer.alloc(k), b]).toString('base64').slice(Math.ceil(k * 4 / 3) + 1, -4))),
  ];
  const found = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const f = path.join(d, e.name);
      if (e.isDirectory()) walk(f);
      else if (e.isFile()) {
        const data = fs.readFileSync(f);
        forms.forEach((x, i) => { if (data.includes(x)) found.push(`${path.relative(work, f)} (form ${i})`); });
      }
    }
  };
  dirs.forEach(walk);
  return found;
}

// The first match of re in text() once there is one (a line of the host's output).
const logged = (text, re, what, timeout) => eventually(() => {
  const m = re.exec(text());
  assert.ok(m, what);
  return m;
}, { timeout });

before(async () => {
  // Up to date with the client files (a no-op when the host suite has just built it).
  buildHost('tagarel');
  h = await new Harness().start();
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-hostcall-'));
});

after(async () => {
  for (const p of procs.reverse()) { try { process.kill(typeof p === 'number' ? p : p.pid, 'SIGTERM'); } catch { /* gone */ } }
  if (desk) await desk.stop();
  if (h) await h.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('a call between the desktop host and a browser member: both hear each other', async () => {
  home = path.join(work, 'home');
  run = path.join(work, 'run');
  fs.mkdirSync(home);
  fs.mkdirSync(run, { mode: 0o700 });
  // With the secret store, which keeps the password entered for the automatic start of the last case.
  desk = await startDesktop({ size: '1600x1000', keyring: { HOME: home, XDG_RUNTIME_DIR: run } });
  xenv = desk.env;

  bia = await h.client('Bia');
  await join(bia);

  const script = path.join(work, 'page.js');
  fs.writeFileSync(script, `(async () => {
    const wait = async (f, ms = 40000) => {
      const end = Date.now() + ms;
      while (Date.now() < end) { try { if (f()) return true; } catch (e) { /* not yet */ } await new Promise((r) => setTimeout(r, 100)); }
      return false;
    };
    const out = {};
    await wait(() => cfg.cid && !$('#login').classList.contains('hidden'));
    $('#fName').value = 'Host';
    $('#fPass').value = ${JSON.stringify(PASS)};
    $('#fServer').value = 'http://127.0.0.1:8787';
    $('#fGo').click();
    out.welcomed = await wait(() => !!me);
    $('[data-act="join"]').click();
    out.inVoice = await wait(() => inVoice);
    out.connected = await wait(() => rtc.size === 1 && [...rtc.values()][0].pc.connectionState === 'connected');
    out.meter = await wait(() => !!vadNode || !!(denoise && denoise.levels));
    out.road = denoise ? (denoise.ctx ? 'audio thread' : 'frames') : null;
    out.gate = await wait(() => vadOpen && micTrack.enabled);
    out.hears = await wait(() => document.querySelector('.user.speaking:not([data-id="' + me + '"])'));
    openSettings();
    await wait(() => !$('#settings').classList.contains('hidden'));
    out.defaultMic = $('#sMic').options[0].textContent;
    closeSettings();
    console.log('RESULT ' + JSON.stringify(out));
    // Sharing asks the host's picker: cancelled first, then accepted. Meanwhile the window's title follows the
    // page's: the unread count while the first picker is open, the plain title again for the second.
    const state = () => ({ track: screenTrack ? screenTrack.readyState : null, sharing: peers.get(me).sharing });
    const two = {};
    document.title = '(3) Tagarel';
    await startShare();
    two.cancelled = state();
    document.title = 'Tagarel';
    await startShare();
    await wait(() => peers.get(me).sharing);
    two.shared = state();
    const st = screenTrack && screenTrack.getSettings();
    two.size = st ? [st.width, st.height] : null;
    console.log('SHARED ' + JSON.stringify(two));
    // Push-to-talk on F8 once the browser member asks for it in the chat.
    await wait(() => [...document.querySelectorAll('#log .msg .b')].some((e) => e.textContent === 'ptt F8'), 120000);
    cfg.micMode = 'ptt'; cfg.pttKey = 'F8'; cfg.pttName = 'F8'; save(); pttChanged();
    const global = await wait(() => pttGlobal);
    console.log('PTT ' + JSON.stringify({ global, open: vadOpen }));
  })();`);
  ({ proc: app, exited: appExit } = startHost(script, (d) => { log += d; }));
  const m = await logged(() => log, /^\[page\] RESULT (.*)$/m, 'the host page\'s RESULT', 90000);
  assert.deepEqual(JSON.parse(m[1]), {
    welcomed: true, inVoice: true, connected: true, meter: true, road: 'frames', gate: true, hears: true, defaultMic: 'Padrão do sistema',
  });
  hostId = await bia.page.evaluate(() => [...peers.values()].find((p) => p.id !== me && p.voice).id);
  await until(bia.page, (id) => document.querySelector('.user.speaking[data-id="' + id + '"]'), hostId);

  const x = (...args) => { try { return execFileSync('xdotool', args, { env: xenv, encoding: 'utf8' }).trim(); } catch { return ''; } };
  const named = (re) => x('search', '--all', '--onlyvisible', '--pid', String(app.pid), '--name', re);
  // The picker: nothing is captured until the user says so; Escape cancels, Enter shares.
  const shots = path.join(ROOT, 'build', 'screens');
  fs.mkdirSync(shots, { recursive: true });
  const picker = async () => {
    const wid = await eventually(() => {
      const wid = named('^Compartilhar tela$').split('\n')[0];
      assert.ok(wid, 'the screen picker');
      return wid;
    }, { timeout: 30000 });
    // Until the user answers, the page has no track and nobody sees the screen.
    assert.equal(await bia.page.evaluate((id) => peers.get(id).sharing, hostId), false);
    assert.doesNotMatch(log, /permission [67] \S+ granted/);  // screen capture, with or without sound
    return wid;
  };
  let wid = await picker();
  const first = wid;
  await eventually(() => assert.ok(named('^\\(3\\) Tagarel$'), 'the window titled as the page'), { timeout: 20000 });
  await sleep(1200);  // the thumbnail is live: a refresh or two has run
  execFileSync('import', ['-window', 'root', path.join(shots, 'host-screen-picker.png')], { env: xenv });
  x('windowactivate', '--sync', wid);
  x('key', '--clearmodifiers', 'Escape');
  await eventually(() => assert.match(log, /permission [67] \S+ denied/, 'the cancel'), { timeout: 20000 });
  await eventually(() => assert.ok(!named('^Compartilhar tela$').split('\n').includes(first), 'the first picker to close'), { timeout: 10000 });
  wid = await picker();
  await eventually(() => assert.ok(named('^Tagarel$'), 'the window title back'), { timeout: 20000 });
  x('windowactivate', '--sync', wid);
  x('key', '--clearmodifiers', 'Return');
  const s = await logged(() => log, /^\[page\] SHARED (.*)$/m, 'the host\'s share', 30000);
  const two = JSON.parse(s[1]);
  assert.deepEqual(two.cancelled, { track: null, sharing: false });
  assert.deepEqual(two.shared, { track: 'live', sharing: true });
  const wholeScreen = ([w, h]) => h > 0 && h <= 720 && Math.abs(w / h - 1600 / 1000) < 0.02;  // capped at 720 lines
  assert.ok(wholeScreen(two.size), String(two.size));
  await eventually(() => assert.equal(named('^Compartilhar tela$'), '', 'the picker to close'), { timeout: 10000 });
  // Sharing as before: the browser member watches the host's screen.
  await until(bia.page, (id) => peers.get(id).sharing, hostId);
  await bia.page.evaluate((id) => watch(id), hostId);
  await until(bia.page, () => { const v = document.querySelector('#video'); return v.videoWidth > 0 && !v.paused; }, undefined, 30000);
  const seen = await bia.page.evaluate(() => [document.querySelector('#video').videoWidth, document.querySelector('#video').videoHeight]);
  assert.ok(wholeScreen(seen), String(seen));
  await bia.page.screenshot({ path: path.join(shots, 'web-watching-host-screen.png') });
});

test('push-to-talk in the host: the key works while another program has the focus, which still receives it', async () => {
  assert.ok(hostId, 'the first case left a call running');
  // The browser member asks for it; the host's page turns it on and its gate closes.
  await bia.page.fill('#text', 'ptt F8');
  await bia.page.press('#text', 'Enter');
  const m = await logged(() => log, /^\[page\] PTT (.*)$/m, 'the host page\'s PTT line', 60000);
  assert.deepEqual(JSON.parse(m[1]), { global: true, open: false });
  await until(bia.page, (id) => !document.querySelector('.user.speaking[data-id="' + id + '"]'), hostId);

  // Another X client takes the focus and reports the keys it receives.
  let seen = '';
  const xev = spawn('stdbuf', ['-oL', 'xev', '-name', 'tagarel-ptt-focus', '-event', 'keyboard'], { env: xenv, stdio: ['ignore', 'pipe', 'ignore'] });
  procs.push(xev);
  xev.stdout.on('data', (d) => { seen += d; });
  execFileSync('xdotool', ['search', '--sync', '--name', 'tagarel-ptt-focus', 'windowactivate', '--sync'], { env: xenv, timeout: 20000 });

  const hostLevel = (ms) => heardLevel(bia.page, hostId, ms);
  assert.ok(await hostLevel(2500) < -70, 'nothing from the host while the key is up');
  execFileSync('xdotool', ['keydown', 'F8'], { env: xenv });
  try {
    await until(bia.page, (id) => document.querySelector('.user.speaking[data-id="' + id + '"]'), hostId);
    assert.ok(await hostLevel(2500) > -40, 'the host\'s tone arrives while the key is held');
  } finally {
    execFileSync('xdotool', ['keyup', 'F8'], { env: xenv });
  }
  await until(bia.page, (id) => !document.querySelector('.user.speaking[data-id="' + id + '"]'), hostId);
  await new Promise((r) => setTimeout(r, 600)); // what was on its way plays out
  assert.ok(await hostLevel(2500) < -70, 'and nothing once it is let go');
  await eventually(() => assert.match(seen, /KeyPress event[\s\S]*keysym 0xffc5, F8[\s\S]*KeyRelease event[\s\S]*keysym 0xffc5, F8/,
    'the focused program\'s KeyPress and KeyRelease of F8'), { timeout: 10000 });
});

test('after an entry and an automatic start of the host, no file of its home holds the group password', async () => {
  assert.ok(app, 'the first case started the host');
  app.kill('SIGTERM');
  assert.equal(await appExit, 0, 'the host ends cleanly');
  const script = path.join(work, 'again.js');
  fs.writeFileSync(script, `(async () => {
    const end = Date.now() + 40000;
    while (!me && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    // A request the room lets a cache keep, its address holding the password: whatever the page and the room
    // say of caching, the profile itself must write none of it out.
    const fetched = await fetch('http://127.0.0.1:8787/v?pass=' + encodeURIComponent(${JSON.stringify(PASS)})).then((r) => r.ok, () => false);
    console.log('RESULT ' + JSON.stringify({ welcomed: !!me, formShown: !$('#login').classList.contains('hidden'), fetched }));
  })();`);
  let again = '';
  const { proc, exited } = startHost(script, (d) => { again += d; });
  const m = await logged(() => again, /^\[page\] RESULT (.*)$/m, 'the restarted host\'s RESULT', 90000);
  assert.deepEqual(JSON.parse(m[1]), { welcomed: true, formShown: false, fetched: true });
  // Let the engine write out what it keeps (its stores flush a little later), then end it.
  await sleep(3000);
  proc.kill('SIGTERM');
  assert.equal(await exited, 0, 'the restarted host ends cleanly');
  assert.deepEqual(filesHolding(PASS, [home, run]), []);
});
