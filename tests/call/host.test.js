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
const { Harness, until, join, PASS } = require('./lib.js');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.join(ROOT, 'build', 'host-test');
const APP = path.join(BUILD, 'tagarel');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let h, work, procs = [];

function freeDisplay() {
  for (let n = 80; n < 90; n++) if (!fs.existsSync(`/tmp/.X${n}-lock`) && !fs.existsSync(`/tmp/.X11-unix/X${n}`)) return `:${n}`;
  throw new Error('no free X display among :80-:89');
}

async function waitFor(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) { const v = fn(); if (v) return v; await sleep(100); }
  throw new Error('gave up waiting for ' + what);
}

before(async () => {
  // Up to date with the client files (a no-op when the host suite has just built it).
  execFileSync('cmake', ['-S', path.join(ROOT, 'host'), '-B', BUILD, '-DTAGAREL_TEST_HOOKS=ON', '-DTAGAREL_BUILD_TESTS=ON'], { stdio: ['ignore', 'ignore', 'inherit'] });
  execFileSync('cmake', ['--build', BUILD, '--target', 'tagarel', '-j', String(Math.max(2, os.cpus().length))], { stdio: ['ignore', 'ignore', 'inherit'] });
  h = await new Harness().start();
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-hostcall-'));
});

after(async () => {
  for (const p of procs.reverse()) { try { process.kill(p.pid, 'SIGTERM'); } catch { /* gone */ } }
  if (h) await h.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('a call between the desktop host and a browser member: both hear each other', async () => {
  const display = freeDisplay();
  const xenv = { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1' };
  procs.push(spawn('Xvfb', [display, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' }));
  await waitFor('Xvfb', () => { try { execFileSync('xdpyinfo', [], { env: xenv, stdio: 'ignore' }); return true; } catch { return false; } });
  procs.push(spawn('openbox', ['--sm-disable'], { env: xenv, stdio: 'ignore' }));

  const bia = await h.client('Bia');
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
    out.worklet = await wait(() => !!vadNode);
    out.gate = await wait(() => vadOpen && micTrack.enabled);
    out.hears = await wait(() => document.querySelector('.user.speaking:not([data-id="' + me + '"])'));
    openSettings();
    await wait(() => !$('#settings').classList.contains('hidden'));
    out.defaultMic = $('#sMic').options[0].textContent;
    console.log('RESULT ' + JSON.stringify(out));
  })();`);
  const home = path.join(work, 'home'), run = path.join(work, 'run');
  fs.mkdirSync(home);
  fs.mkdirSync(run, { mode: 0o700 });
  const app = spawn(APP, [], {
    env: { ...xenv, HOME: home, XDG_RUNTIME_DIR: run, TAGAREL_TEST_LOG: '1', TAGAREL_TEST_SCRIPT: script,
      TAGAREL_TEST_CHROMIUM_FLAGS: `--use-fake-device-for-media-stream --use-file-for-fake-audio-capture=${h.wav} --allow-loopback-in-peer-connection` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  procs.push(app);
  let log = '';
  app.stdout.on('data', (d) => { log += d; });
  app.stderr.on('data', (d) => { log += d; });
  const m = await waitFor('the host page\'s RESULT', () => /^\[page\] RESULT (.*)$/m.exec(log), 90000);
  assert.deepEqual(JSON.parse(m[1]), {
    welcomed: true, inVoice: true, connected: true, worklet: true, gate: true, hears: true, defaultMic: 'Padrão do sistema',
  });
  const hostId = await bia.page.evaluate(() => [...peers.values()].find((p) => p.id !== me && p.voice).id);
  await until(bia.page, (id) => document.querySelector('.user.speaking[data-id="' + id + '"]'), hostId);
});
