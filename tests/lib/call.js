'use strict';
// The call harness of the call suite and the host's call benchmark: the room, one headless chromium with fake
// devices, and clients that enter the room without the entry screens (seeded record, default-server hook on
// localhost:8787). Everything runs inside one network namespace (tests/call.sh, bench/host/call.sh), so port 8787
// is ours.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { startRoom } = require('./room.js');
const { startSfu } = require('./sfu.js');
const { appVersion } = require('./source.js');

const PORT = 8787;
const ORIGIN = `http://localhost:${PORT}`;
const PASS = 'senha-de-teste-' + Math.random().toString(36).slice(2);
const SFU_APP = 'app-de-teste', SFU_SECRET = 'segredo-' + Math.random().toString(36).slice(2);

// The fake microphone: 1 s of tone, 1 s of digital silence, over and over (chromium loops the file).
function makeWav(dir) {
  const f = path.join(dir, 'mic.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', f,
    'synth', '1', 'sine', '440', 'gain', '-6', 'pad', '0', '1', 'repeat', '4']);
  return f;
}

const BROWSER_ARGS = (wav) => [
  '--allow-loopback-in-peer-connection',
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  `--use-file-for-fake-audio-capture=${wav}`,
  '--autoplay-policy=no-user-gesture-required',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
  '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
  '--disable-backgrounding-occluded-windows',
];

async function launch(wav, extra = []) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS(wav).concat(extra) });
}

// Runs before the page's own scripts: records what the page sends to the room and every system line
// of the chat log (the log is redrawn at each welcome, so the lines must be caught as they appear).
function probe({ seed, host, version }) {
  if (seed && localStorage.getItem('qv') == null) localStorage.setItem('qv', JSON.stringify(seed));
  window.__sent = [];
  window.__sys = [];
  const orig = WebSocket.prototype.send;
  // While __hold is set, signals wait in __held until __release() sends them (to make offers cross).
  window.__held = [];
  window.__release = () => { window.__hold = false; for (const [ws, d] of window.__held.splice(0)) orig.call(ws, d); };
  WebSocket.prototype.send = function (d) {
    if (typeof d === 'string' && d[0] === '{') {
      let m = null;
      try { m = JSON.parse(d); window.__sent.push(m); } catch (e) { /* not ours */ }
      if (window.__hold && m && m.type === 'signal') { window.__held.push([this, d]); return; }
    }
    return orig.call(this, d);
  };
  new MutationObserver((muts) => {
    for (const m of muts) for (const n of m.addedNodes) {
      if (n.nodeType === 1 && n.classList.contains('sys')) window.__sys.push(n.textContent);
    }
  }).observe(document, { childList: true, subtree: true });
  if (host) {
    window.tagarelHost = {
      platform: host, calls: [],
      invoke(cmd, args) { this.calls.push([cmd, args]); return Promise.resolve(cmd.startsWith('secret_') ? null : null); },
      minimize() { return Promise.resolve(); }, toggleMaximize() { return Promise.resolve(); },
      close() { return Promise.resolve(); }, setFullscreen(on) { this.calls.push(['fullscreen', on]); return Promise.resolve(); },
      requestAttention() { return Promise.resolve(); }, startDrag() {}, version() { return Promise.resolve(version); },
      openUrl() { return Promise.resolve(); },
    };
  }
}

let cidCount = 0;
function cid() { return (Date.now().toString(16) + (++cidCount).toString(16).padStart(4, '0') + 'a'.repeat(32)).slice(0, 32); }

class Harness {
  // opts.wav(dir): another microphone, a WAV file made in the harness's folder.
  async start(opts = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-call-'));
    this.wav = (opts.wav || makeWav)(this.dir);
    // opts.sfu: the room gets an SFU app, served by the local stand-in.
    if (opts.sfu) this.sfu = await startSfu({ appId: SFU_APP, secret: SFU_SECRET, ...opts.sfu });
    const vars = this.sfu ? { SFU_APP_ID: SFU_APP, SFU_APP_SECRET: SFU_SECRET, SFU_API: this.sfu.url } : {};
    this.room = await startRoom({ port: PORT, password: PASS, persistDir: path.join(this.dir, 'room'), quiet: true, vars });
    this.browser = await launch(this.wav);
    this.clients = [];
    return this;
  }

  // A member in the room (welcomed, main interface shown). opts: vad, host ('linux' fakes the bridge), init (a
  // script of the test's own, before the page's), seed (more of the stored record), setup(ctx) (before the page
  // opens: routes, say), context
  // (more options of the browser context: a phone's screen and touch).
  async client(name, opts = {}) {
    const ctx = await this.browser.newContext({ permissions: ['microphone'], ...opts.context });
    const seed = { name, pass: PASS, cid: opts.cid || cid(), vad: opts.vad == null ? -50 : opts.vad, ...opts.seed };
    await ctx.addInitScript(probe, { seed, host: opts.host || null, version: appVersion() });
    if (opts.init) await ctx.addInitScript(opts.init);
    if (opts.setup) await opts.setup(ctx);
    const page = await ctx.newPage();
    page.on('pageerror', (e) => console.error(`[${name}] page error:`, e.message));
    if (process.env.CALL_DEBUG) page.on('console', (m) => console.log(`[${name}]`, m.text()));
    await page.goto(ORIGIN + '/');
    await page.waitForFunction(() => typeof me === 'string' && !!me, null, { timeout: 30000 });
    const c = { name, ctx, page, id: await page.evaluate(() => me) };
    this.clients.push(c);
    return c;
  }

  async stop() {
    for (const c of this.clients) await c.ctx.close().catch(() => {});
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.room) await this.room.stop().catch(() => {});
    if (this.sfu) await this.sfu.stop().catch(() => {});
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A harness whose members are already in one call with each other, for the files that start there. members: names,
// or [name, opts] as Harness.client takes them; start: the harness's options. Resolves { h, clients }.
async function inCall(members, start = {}) {
  const h = await new Harness().start(start);
  const clients = [];
  for (const m of members) {
    const [name, opts] = Array.isArray(m) ? m : [m, {}];
    clients.push(await h.client(name, opts));
  }
  for (const c of clients) await join(c);
  await meshUp(clients);
  return { h, clients };
}

const until = (page, fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout, polling: 100 });

async function join(c) {
  await c.page.click('[data-act="join"]');
  await until(c.page, () => inVoice);
}

// Waits until every pair among the clients has a connected voice connection.
async function meshUp(clients, timeout = 45000) {
  for (const c of clients) {
    const ids = clients.filter((o) => o !== c).map((o) => o.id);
    await until(c.page, (ids) => ids.every((id) => rtc.has(id) && rtc.get(id).pc.connectionState === 'connected'), ids, timeout);
  }
}

module.exports = { Harness, inCall, until, join, meshUp, launch, makeWav, ORIGIN, PASS };
