'use strict';
// Call benchmark: a real call on loopback with N = 2, 4 and 8 members (one headless chromium each), beside a
// baseline of two plain WebRTC pages with the browser's defaults (no gate, no Opus tuning), same microphone.
// Measures the time from "Entrar na call" until audio reaches every other member, each member's upload in
// speech and in silence (payload, and on the wire with every header), and the CPU of the browsers' process
// trees. Prints the figures and the baseline/ours ratios. Then the mesh beside the SFU road (the local stand-in of
// tests/lib/sfu.js, in a process of its own): per member upload, download and CPU of voice calls on each road, and a
// sharer's video upload to a few watchers on each, with the SFU/mesh ratios. Runs inside one network namespace
// (bench/call/run.sh, which lists the knobs).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { execFileSync, spawn } = require('node:child_process');
const { chromium } = require('playwright-core');
const { startRoom, ROOT } = require('../../tests/lib/room.js');
const { forkSfu } = require('../lib/standin.js');
const { TICK, procTable, childPids, treePids, threadSwitches } = require('../lib/proc.js');
const { framesPerSecond } = require('../lib/frames.js');
const { devtools } = require('../lib/devtools.js');
const { PLAIN } = require('../../tests/lib/plain.js');
const { sleep } = require('../../tests/lib/wait.js');

const PORT = 8787, BASE_PORT = 8790;
const ORIGIN = `http://localhost:${PORT}`;
const PASS = 'bench-' + Math.random().toString(36).slice(2);
const WARMUP_MS = 3000, WINDOW_MS = Number(process.env.BENCH_WINDOW_MS || 10000);
const IDLE_MS = Number(process.env.BENCH_IDLE_MS || 60000); // out of the call, hidden; 0 skips it
// N = 2 in speech with noise reduction on, then off, this many times: one window's CPU moves by about a point, as
// much as what is measured.
const NR_ROUNDS = Math.max(1, Number(process.env.BENCH_NR_ROUNDS || 3));
const SIZES = (process.env.BENCH_SIZES || '2,4,8').split(',').map(Number);
const IP_UDP = 28; // IPv4 + UDP header bytes per packet
const list = (v) => v.split(',').filter(Boolean).map(Number);
const CALL = process.env.BENCH_CALL !== '0';        // the passes above: baseline, N = BENCH_SIZES, idle
// The mesh beside the SFU (the local stand-in): voice at BENCH_SFU_SIZES members, a screen to BENCH_SCREEN_WATCHERS.
const SFU = process.env.BENCH_SFU !== '0';
const SFU_SIZES = list(process.env.BENCH_SFU_SIZES ?? '4,8,12');
const WATCHERS = list(process.env.BENCH_SCREEN_WATCHERS ?? '2,4,8');
// BENCH_SFU_SHIPPED=1: the SFU passes keep the page's own switches, so the smaller calls and screens stay on the mesh.
const SHIPPED = process.env.BENCH_SFU_SHIPPED === '1';
const SCREEN_WARMUP_MS = Number(process.env.BENCH_SCREEN_WARMUP_MS || 10000); // the video's bitrate ramps up first
const SFU_PORT = 8788, SFU_ORIGIN = `http://localhost:${SFU_PORT}`;
const SFU_APP = 'app-de-bench', SFU_SECRET = 'segredo-' + Math.random().toString(36).slice(2);


// Speech: a voiced, syllable-like tone, never silent for long. Silence: a quiet room's noise floor.
function makeWavs(dir) {
  const speech = path.join(dir, 'speech.wav'), silence = path.join(dir, 'silence.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', speech, 'synth', '20', 'sine', '180', 'sine', '360',
    'sine', '720', 'remix', '-', 'tremolo', '4', '60', 'gain', '-n', '-8']);
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', silence, 'synth', '20', 'pinknoise', 'gain', '-n', '-70']);
  return { speech, silence };
}

function args(wav) {
  return ['--allow-loopback-in-peer-connection', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`, '--autoplay-policy=no-user-gesture-required',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'];
}

// ---- process trees ----

// What a chromium process does, from its command line: the browser itself, a renderer, the GPU process or a
// utility service (network, audio, storage…).
function kindOf(pid) {
  let cmd = '';
  try { cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { return 'gone'; }
  const type = /--type=([\w-]+)/.exec(cmd);
  if (!type) return 'browser';
  if (type[1] === 'utility') {
    const sub = /--utility-sub-type=([\w.]+)/.exec(cmd);
    return sub ? sub[1].split('.')[0] : 'utility';
  }
  return type[1] === 'gpu-process' ? 'gpu' : type[1];
}

// Wake-ups between two thread maps: a thread's count ends with it, so the sum runs over the later one's threads.
const wakeupsBetween = (a, b) => [...b].reduce((n, [t, c]) => n + c - (a.get(t) || 0), 0);


// CPU ticks of a process tree, in all and by kind of process; wake-ups only when asked (it reads every thread).
function treeSample(root, withWakeups = false) {
  const table = procTable();
  const s = { ticks: 0, by: {}, pids: new Map(), threads: new Map() };
  for (const pid of treePids(root, table)) {
    const cpu = table.get(pid).cpu, kind = kindOf(pid);
    s.ticks += cpu;
    s.by[kind] = (s.by[kind] || 0) + cpu;
    s.pids.set(pid, { kind, cpu, threads: withWakeups ? threadSwitches(pid, new Map()) : null });
    if (withWakeups) threadSwitches(pid, s.threads);
  }
  return s;
}

// CPU ticks of every thread of a process tree, by "kind of process/thread name" (threads of one name summed).
function threadTicks(root) {
  const out = new Map();
  for (const pid of treePids(root, procTable())) {
    const kind = kindOf(pid);
    try {
      for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
        try {
          const st = fs.readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
          const name = st.slice(st.indexOf('(') + 1, st.lastIndexOf(')')).replace(/[:\d]+$/, '');
          const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
          const k = `${kind}/${name}`;
          out.set(k, (out.get(k) || 0) + Number(f[11]) + Number(f[12]));
        } catch { /* thread ended */ }
      }
    } catch { /* gone */ }
  }
  return out;
}

// Per-kind difference of two samples (processes that started in between count from zero).
function byKind(a, b) {
  const out = {};
  for (const [pid, q] of b.pids) {
    const p = a.pids.get(pid);
    out[q.kind] = (out[q.kind] || 0) + q.cpu - (p ? p.cpu : 0);
  }
  return out;
}

async function launch(wav) {
  const before = new Set(childPids(process.pid));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: args(wav) });
  const pid = childPids(process.pid).find((p) => !before.has(p));
  return { browser, pid };
}

// ---- statistics read inside a page ----

// Upload totals of every connection of the page: payload bytes, and wire bytes with all headers.
const UPLOAD = async (pcs) => {
  let payload = 0, wire = 0, packets = 0;
  for (const pc of pcs) {
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'outbound-rtp' && s.kind === 'audio') payload += s.bytesSent;
      if (s.type === 'candidate-pair') { wire += s.bytesSent || 0; packets += s.packetsSent || 0; }
    });
  }
  return { payload, wire, packets };
};

async function upload(page, app) {
  return page.evaluate(`(${UPLOAD})(${app ? '[...rtc.values()].map((r) => r.pc)' : '[pc]'})`);
}

function rates(a, b, ms) {
  const kbps = (bytes) => bytes * 8 / ms; // bytes per window -> kbit/s
  return { payload: kbps(b.payload - a.payload), wire: kbps(b.wire - a.wire + IP_UDP * (b.packets - a.packets)) };
}

// Upload per member (kbit/s) and CPU per member (% of one core, in all and by kind of process) over one window.
async function measure(members, app) {
  await sleep(WARMUP_MS);
  const u0 = [];
  for (const m of members) u0.push(await upload(m.page, app));
  const c0 = members.map((m) => treeSample(m.pid));
  const t0 = threadTicks(members[0].pid);
  const start = Date.now();
  if (app) for (const m of members) await m.page.evaluate(() => { window.__open = 0; window.__reports = 0; });
  await sleep(WINDOW_MS);
  const ms = Date.now() - start;
  const c1 = members.map((m) => treeSample(m.pid));
  const t1 = threadTicks(members[0].pid);
  const u1 = [];
  for (const m of members) u1.push(await upload(m.page, app));
  const up = members.map((m, i) => rates(u0[i], u1[i], ms));
  const avg = (k) => up.reduce((s, r) => s + r[k], 0) / members.length;
  const pctOf = (ticks) => ticks / TICK / (ms / 1000) / members.length * 100;
  const cpu = pctOf(members.reduce((s, m, i) => s + (c1[i].ticks - c0[i].ticks), 0));
  const by = {};
  members.forEach((m, i) => { for (const [k, v] of Object.entries(byKind(c0[i], c1[i]))) by[k] = (by[k] || 0) + v; });
  for (const k of Object.keys(by)) by[k] = pctOf(by[k]);
  let gate = null;
  if (app) {
    let open = 0, n = 0;
    for (const m of members) { const g = await m.page.evaluate(() => [window.__open, window.__reports]); open += g[0]; n += g[1]; }
    gate = n ? open / n : null;
  }
  const threads = [...t1].map(([k, v]) => [k, (v - (t0.get(k) || 0)) / TICK / (ms / 1000) * 100])
    .filter(([, v]) => v >= 0.3).sort((x, y) => y[1] - x[1]);
  return { payload: avg('payload'), wire: avg('wire'), cpu, by, gate, threads, frames: await framesPerSecond(members[0].browser, members[0].page) };
}

// ---- the app ----

// How the voice went out before it followed the path: RED around Opus on every connection, 40 kbit/s fixed.
const FIXED_RED = () => { window.tuneVoice = () => {}; window.orderVoice = (sdp) => sdp; };

// The speaking rings and meters held still: what drawing them costs.
const STILL = () => { window.indicators = () => {}; };

// opts: fixedRed (the voice as before), noDenoise ("Redução de ruído" off), still (no indicators drawn).
async function appCall(n, wav, label, { fixedRed = false, noDenoise = false, still = false } = {}) {
  const members = [];
  try {
    for (let i = 0; i < n; i++) {
      const { browser, pid } = await launch(wav);
      const ctx = await browser.newContext({ permissions: ['microphone'] });
      const cid = (i + 1).toString(16).padStart(2, '0') + 'b'.repeat(30);
      await ctx.addInitScript(({ seed }) => {
        if (localStorage.getItem('qv') == null) localStorage.setItem('qv', JSON.stringify(seed));
      }, { seed: { name: 'membro' + (i + 1), pass: PASS, cid, ...(noDenoise ? { denoise: false } : {}) } });
      const page = await ctx.newPage();
      await page.goto(ORIGIN + '/');
      await page.waitForFunction(() => typeof me === 'string' && !!me, null, { timeout: 30000 });
      await page.evaluate(() => {
        // Gate share over the window: how often the outgoing track was enabled at a level report.
        const orig = window.vadTick;
        window.__open = 0; window.__reports = 0;
        window.vadTick = (l) => { orig(l); window.__reports++; if (micTrack && micTrack.enabled) window.__open++; };
        document.addEventListener('click', (e) => {
          if (e.target.closest && e.target.closest('[data-act="join"]')) window.__joinAt = Date.now();
        }, true);
      });
      if (fixedRed) await page.evaluate(FIXED_RED);
      if (still) await page.evaluate(STILL);
      members.push({ browser, pid, page, id: await page.evaluate(() => me) });
    }
    let joinMs = null;
    for (let i = 0; i < n; i++) {
      const m = members[i], others = members.slice(0, i);
      // Every member already in the call notes when the newcomer's first audio packet arrives.
      for (const o of others) {
        await o.page.evaluate((id) => {
          window.__firstFrom = 0;
          const poll = setInterval(async () => {
            const r = rtc.get(id);
            if (!r) return;
            (await r.pc.getStats()).forEach((s) => {
              if (s.type === 'inbound-rtp' && s.kind === 'audio' && s.packetsReceived > 0 && !window.__firstFrom) window.__firstFrom = Date.now();
            });
            if (window.__firstFrom) clearInterval(poll);
          }, 10);
        }, m.id);
      }
      await m.page.click('[data-act="join"]');
      await m.page.waitForFunction(() => inVoice, null, { timeout: 30000 });
      if (others.length) {
        const at = await m.page.evaluate(() => window.__joinAt);
        let last = 0;
        for (const o of others) {
          await o.page.waitForFunction(() => window.__firstFrom > 0, null, { timeout: 60000, polling: 20 });
          last = Math.max(last, await o.page.evaluate(() => window.__firstFrom));
        }
        if (i === n - 1) joinMs = last - at;
      }
    }
    for (const m of members) {
      await m.page.waitForFunction((n) => rtc.size === n - 1 && [...rtc.values()].every((r) => r.pc.connectionState === 'connected'),
        n, { timeout: 60000 });
    }
    const r = await measure(members, true);
    return Object.assign({ label, n, joinMs }, r);
  } finally {
    for (const m of members) await m.browser.close().catch(() => {});
  }
}

// RNNoise alone in this engine: the page's own glue (RNNOISE_JS) and one of its builds over 3 s of a tone in noise,
// microseconds per 10 ms frame, as % of one core.
function rnnoiseAlone(file) {
  const glue = /const RNNOISE_JS = `([^`]*)`;/.exec(APP_JS)[1];
  const rnnoise = new Function(glue + '\nreturn rnnoise;')();
  const run = rnnoise(new WebAssembly.Module(fs.readFileSync(path.join(ROOT, 'client', file))));
  const frame = new Float32Array(480);
  let seed = 1;
  const fill = (i) => {
    for (let j = 0; j < 480; j++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      frame[j] = 0.2 * Math.sin((i * 480 + j) * 2 * Math.PI * 220 / 48000) + 0.02 * (seed / 2 ** 32 - 0.5);
    }
  };
  for (let i = 0; i < 300; i++) { fill(i); run(frame); }   // warm: the engine's optimising tier
  let spent = 0;
  for (let i = 0; i < 300; i++) {
    fill(i);
    const t0 = process.hrtime.bigint();
    run(frame);
    spent += Number(process.hrtime.bigint() - t0);
  }
  const us = spent / 1000 / 300;
  return { us, pct: us / 10000 * 100 };
}

// ---- the baseline ----

function serveBaseline() {
  const page = fs.readFileSync(path.join(__dirname, 'baseline.html'));
  const srv = http.createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }); res.end(page); });
  return new Promise((res) => srv.listen(BASE_PORT, '127.0.0.1', () => res(srv)));
}

/* global pc -- what PLAIN leaves on the page */
// Two plain pages (tests/lib/plain.js); `agc` false opens their microphones with automatic gain off.
async function baselineCall(wav, label, agc = true) {
  const ends = [];
  try {
    for (let i = 0; i < 2; i++) {
      const { browser, pid } = await launch(wav);
      const ctx = await browser.newContext({ permissions: ['microphone'] });
      const page = await ctx.newPage();
      await page.goto(`http://localhost:${BASE_PORT}/`);
      ends.push({ browser, pid, page });
    }
    const [x, y] = ends;
    // Each page's messages go to the other one as they come.
    await x.page.exposeBinding('relay', (_, m) => { y.page.evaluate((m) => window.onSignal(m), m).catch(() => {}); });
    await y.page.exposeBinding('relay', (_, m) => { x.page.evaluate((m) => window.onSignal(m), m).catch(() => {}); });
    // The caller starts from a click on its button, as the app's from "Entrar na call"; the other one is already
    // in the call, like the members a joiner meets.
    await x.page.evaluate(`(${PLAIN})([], true, ${agc}).then(() => { document.getElementById('join').onclick = () => window.start(); })`);
    await y.page.evaluate(`(${PLAIN})([], false, ${agc})`);
    await x.page.click('#join');
    await y.page.waitForFunction(() => window.first > 0, null, { timeout: 30000, polling: 20 });
    const joinMs = (await y.page.evaluate(() => window.first)) - (await x.page.evaluate(() => window.t0));
    for (const e of ends) await e.page.waitForFunction(() => pc.connectionState === 'connected', null, { timeout: 30000 });
    const r = await measure(ends, false);
    return Object.assign({ label, n: 2, joinMs }, r);
  } finally {
    for (const e of ends) await e.browser.close().catch(() => {});
  }
}

// ---- out of the call, hidden ----

// Playwright keeps every page it drives focused and visible, so this part drives a chromium of its own through
// DevTools (bench/lib/devtools.js); a new tab in front sends the page to the background.

// CPU (% of one core) and wake-ups per second of one browser over IDLE_MS with its page in a background tab:
// the whole process tree, and the page's renderer alone.
async function idleHidden(url, seed, wav, dir) {
  const port = 9333;
  const argv = [...args(wav), '--headless', `--remote-debugging-port=${port}`, `--user-data-dir=${fs.mkdtempSync(path.join(dir, 'idle-'))}`];
  if (process.getuid && process.getuid() === 0) argv.push('--no-sandbox');
  const child = spawn('/usr/bin/chromium', [...argv, url], { stdio: 'ignore' });
  let dt = null;
  try {
    dt = await devtools(port, Date.now() + 30000);
    await dt.until('document.readyState === "complete"', 30000, 'the page never loaded');
    if (seed) {
      await dt.ask(`localStorage.setItem('qv', ${JSON.stringify(JSON.stringify(seed))}), location.reload(), 1`);
      await sleep(500);
      await dt.until('typeof me === "string" && !!me', 30000, 'the page never entered the room');
    }
    await fetch(`http://127.0.0.1:${port}/json/new?about:blank`, { method: 'PUT' });
    await dt.until('document.visibilityState === "hidden"', 10000, 'the page never went to the background');
    dt.close();
    dt = null;
    await sleep(WARMUP_MS);
    const a = treeSample(child.pid, true), start = Date.now();
    await sleep(IDLE_MS);
    const b = treeSample(child.pid, true), s = (Date.now() - start) / 1000;
    // The page's renderer: the one that worked most (the tab in front is blank).
    let page = { cpu: 0, wakes: 0 };
    for (const [rp, q] of b.pids) {
      if (q.kind !== 'renderer') continue;
      const p = a.pids.get(rp) || { cpu: 0, threads: new Map() };
      if (q.cpu - p.cpu >= page.cpu) page = { cpu: q.cpu - p.cpu, wakes: wakeupsBetween(p.threads, q.threads) };
    }
    return {
      cpu: (b.ticks - a.ticks) / TICK / s * 100, wakes: wakeupsBetween(a.threads, b.threads) / s,
      pageCpu: page.cpu / TICK / s * 100, pageWakes: page.wakes / s,
    };
  } finally {
    if (dt) dt.close();
    child.kill();
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  }
}

// ---- mesh beside SFU ----

// The page's switches to the SFU road, read from app.js; a page with them lowered measures the SFU below them.
const APP_JS = fs.readFileSync(path.join(ROOT, 'client', 'app.js'), 'utf8');
const VOICE_SWITCH = /const SFU_AT = (\d+), SFU_BACK = (\d+);/, SCREEN_SWITCH = /const SCREEN_MESH = (\d+), SCREEN_BACK = (\d+);/;
function switchOf(re) {
  const m = re.exec(APP_JS);
  if (!m) throw new Error(`client/app.js no longer holds ${re.source}: the SFU passes need it`);
  return Number(m[1]);
}
const SFU_AT = switchOf(VOICE_SWITCH), SCREEN_MESH = switchOf(SCREEN_SWITCH);
// Both ends of each switch go down together, or the call would move back at once.
const LOW_VOICE = APP_JS.replace(VOICE_SWITCH, 'const SFU_AT = 1, SFU_BACK = 1;');
const LOW_SCREEN = APP_JS.replace(SCREEN_SWITCH, 'const SCREEN_MESH = 0, SCREEN_BACK = 0;');

// Every connection of the page (mesh and SFU session) summed: wire bytes and packets both ways, audio payload both
// ways, and the video sent and received. `road` names the connections, so a window whose road changed is seen.
const WIRE = async () => {
  const pcs = [...rtc.values()].map((r) => r.pc).concat(sfu ? [sfu.pc] : []).filter((pc) => pc.connectionState !== 'closed');
  const t = { at: Date.now(), road: [...rtc.keys()].sort().join() + '|' + (sfu ? sfu.session : ''), up: 0, upPk: 0, down: 0,
    downPk: 0, aOut: 0, aIn: 0, vOut: 0, vOutPk: 0, vFrames: {}, vWhy: {}, vWidth: 0, vHeight: 0, vDecoded: 0 };
  for (const pc of pcs) {
    if (!pc.__n) pc.__n = Math.random().toString(36).slice(2); // stats ids repeat across connections
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'candidate-pair') {
        t.up += s.bytesSent || 0; t.upPk += s.packetsSent || 0; t.down += s.bytesReceived || 0; t.downPk += s.packetsReceived || 0;
      } else if (s.type === 'outbound-rtp' && s.kind === 'audio') t.aOut += s.bytesSent || 0;
      else if (s.type === 'inbound-rtp' && s.kind === 'audio') t.aIn += s.bytesReceived || 0;
      else if (s.type === 'outbound-rtp' && s.kind === 'video') {
        t.vOut += (s.bytesSent || 0) + (s.headerBytesSent || 0); t.vOutPk += s.packetsSent || 0;
        t.vFrames[pc.__n + s.id] = s.framesEncoded || 0;
        t.vWhy[pc.__n + s.id] = s.qualityLimitationReason || '';
        if (s.frameWidth) { t.vWidth = Math.max(t.vWidth, s.frameWidth); t.vHeight = Math.max(t.vHeight, s.frameHeight); }
      } else if (s.type === 'inbound-rtp' && s.kind === 'video') t.vDecoded += s.framesDecoded || 0;
    });
  }
  return t;
};
const snap = (members) => Promise.all(members.map((m) => m.page.evaluate(`(${WIRE})()`)));

// Every voice plays through the SFU, and no mesh connection is left.
const ON_SFU = () => sfuRoad && rtc.size === 0 && !!sfu && sfu.pc.connectionState === 'connected' &&
  [...peers.values()].every((p) => p.id === me || !p.voice || (!!heard(p.id) && !heard(p.id).pc && heard(p.id).live));
// Every pair of the call has its mesh connection up, and no voice goes through the SFU.
const ON_MESH = (n) => !sfuRoad && rtc.size === n - 1 && [...rtc.values()].every((r) => r.pc.connectionState === 'connected');

// One member on its own chromium: seeded record (this room's address, for the one off port 8787), and `app` served
// in place of app.js when given.
async function roadMember(i, wav, origin, app) {
  const { browser, pid } = await launch(wav);
  try {
    const ctx = await browser.newContext({ permissions: ['microphone'] });
    const cid = (i + 1).toString(16).padStart(2, '0') + 'd'.repeat(30);
    await ctx.addInitScript(({ seed }) => {
      if (localStorage.getItem('qv') == null) localStorage.setItem('qv', JSON.stringify(seed));
    }, { seed: { name: 'membro' + (i + 1), pass: PASS, cid, server: origin } });
    if (app) await ctx.route('**/app.js', (route) => route.fulfill({ body: app, contentType: 'text/javascript' }));
    const page = await ctx.newPage();
    await page.goto(origin + '/');
    await page.waitForFunction(() => typeof me === 'string' && !!me, null, { timeout: 30000 });
    await page.click('[data-act="join"]');
    await page.waitForFunction(() => inVoice, null, { timeout: 30000 });
    return { browser, pid, page, id: await page.evaluate(() => me) };
  } catch (e) {
    await browser.close().catch(() => {});
    throw e;
  }
}

// One window over the members, once the road is settled: per member the rates between two snapshots, its
// browser's CPU, and the stand-in's CPU. Ticks of a process to % of one core over `ms`.
async function roadWindow(members, standin, warmMs) {
  const pct = (ticks, ms) => ticks / TICK / (ms / 1000) * 100;
  await sleep(warmMs);
  const a = await snap(members);
  const c0 = members.map((m) => treeSample(m.pid).ticks), s0 = procTable().get(standin.pid).cpu, t0 = Date.now();
  await sleep(WINDOW_MS);
  const ms = Date.now() - t0;
  const c1 = members.map((m) => treeSample(m.pid).ticks), s1 = procTable().get(standin.pid).cpu;
  const b = await snap(members);
  const kbps = (bytes, x, y) => bytes * 8 / (y.at - x.at); // bytes over one member's own span -> kbit/s
  const per = members.map((m, i) => {
    const x = a[i], y = b[i], ms = y.at - x.at;
    // The encoders that sent frames in the window (a detached screen keeps its stats).
    const live = Object.keys(y.vFrames).filter((k) => y.vFrames[k] > (x.vFrames[k] || 0));
    const enc = live.map((k) => y.vFrames[k] - (x.vFrames[k] || 0));
    return {
      up: kbps(y.up - x.up + IP_UDP * (y.upPk - x.upPk), x, y), down: kbps(y.down - x.down + IP_UDP * (y.downPk - x.downPk), x, y),
      aOut: kbps(y.aOut - x.aOut, x, y), aIn: kbps(y.aIn - x.aIn, x, y),
      vOut: kbps(y.vOut - x.vOut + IP_UDP * (y.vOutPk - x.vOutPk), x, y), vEnc: enc.length,
      vFps: enc.length ? mean(enc) / (ms / 1000) : 0, vSize: y.vWidth ? `${y.vWidth}×${y.vHeight}` : '',
      vWhy: [...new Set(live.map((k) => y.vWhy[k]))].join('+') || '—',
      vDecFps: (y.vDecoded - x.vDecoded) / (ms / 1000), cpu: pct(c1[i] - c0[i], ms), steady: x.road === y.road,
    };
  });
  return { per, sfuCpu: pct(s1 - s0, ms), steady: per.every((p) => p.steady) };
}

const mean = (xs) => xs.reduce((s, x) => s + x, 0) / xs.length;

// A voice call of n members, on the mesh (the room without an SFU) or through it. Resolves the averages per member.
async function voicePass(n, wav, standin, viaSfu) {
  const low = viaSfu && !SHIPPED && n <= SFU_AT;
  const onSfu = viaSfu && (low || n > SFU_AT);
  const members = [];
  try {
    for (let i = 0; i < n; i++) members.push(await roadMember(i, wav, viaSfu ? SFU_ORIGIN : ORIGIN, low ? LOW_VOICE : null));
    await Promise.all(members.map((m) => (onSfu ? m.page.waitForFunction(ON_SFU, null, { timeout: 180000, polling: 200 })
      : m.page.waitForFunction(ON_MESH, n, { timeout: 180000, polling: 200 }))));
    const w = await roadWindow(members, standin, WARMUP_MS);
    const avg = (k) => mean(w.per.map((p) => p[k]));
    return { road: onSfu ? (low ? `SFU (SFU_AT→1)` : 'SFU') : viaSfu ? 'mesh (shipped SFU_AT)' : 'mesh',
      up: avg('up'), down: avg('down'), aOut: avg('aOut'), aIn: avg('aIn'), cpu: avg('cpu'),
      sfuCpu: viaSfu ? w.sfuCpu : null, steady: w.steady };
  } finally {
    for (const m of members) await m.browser.close().catch(() => {});
  }
}

// A sharer (member 1) and `watchers` who watch its screen; the sharer's figures.
async function screenPass(watchers, wav, standin, viaSfu) {
  const n = watchers + 1;
  const low = viaSfu && !SHIPPED && watchers <= SCREEN_MESH;
  const voiceSfu = viaSfu && n > SFU_AT, screenSfu = viaSfu && (low || voiceSfu || watchers > SCREEN_MESH);
  const members = [];
  try {
    for (let i = 0; i < n; i++) members.push(await roadMember(i, wav, viaSfu ? SFU_ORIGIN : ORIGIN, low ? LOW_SCREEN : null));
    const [sharer, ...rest] = members;
    await sharer.page.click('#me [data-act="share"]');
    await sharer.page.waitForFunction(() => !!screenTrack, null, { timeout: 30000 });
    for (const m of rest) {
      await m.page.waitForFunction((id) => peers.get(id) && peers.get(id).sharing, sharer.id, { timeout: 30000 });
      await m.page.evaluate((id) => watch(id), sharer.id);
    }
    const limit = { timeout: 180000, polling: 200 };
    await Promise.all(members.map((m) => (voiceSfu ? m.page.waitForFunction(ON_SFU, null, limit) : m.page.waitForFunction(ON_MESH, n, limit))));
    // The screen settled: every watcher shows it from the expected road; the sharer sends it there and only there.
    await Promise.all(rest.map((m) => m.page.waitForFunction(([id, viaSfu]) => {
      const x = sfu && sfu.screens.get(id);
      const r = viaSfu ? x : rtc.get(id);
      return !!r && (viaSfu ? x.live : !x) && $('#video').srcObject === r.vstream && $('#video').videoWidth > 0;
    }, [sharer.id, screenSfu], limit)));
    await sharer.page.waitForFunction(([ids, viaSfu]) => watchers.size === ids.length && ids.every((id) => {
      const r = rtc.get(id), tx = r && r.screenTx, meshOn = !!tx && !!tx.sender.track && tx.currentDirection === 'sendonly';
      return viaSfu ? !meshOn && seesMe.has(id) && sfu.out.has(SFU_SCREEN) : meshOn;
    }), [rest.map((m) => m.id), screenSfu], limit);
    const w = await roadWindow(members, standin, SCREEN_WARMUP_MS);
    const s = w.per[0];
    return { road: screenSfu ? (low ? 'SFU (SCREEN_MESH→0)' : 'SFU') : viaSfu ? 'mesh (shipped SCREEN_MESH)' : 'mesh',
      voice: voiceSfu ? 'SFU' : 'mesh', video: s.vOut, up: s.up, enc: s.vEnc, fps: s.vFps, size: s.vSize, why: s.vWhy, cpu: s.cpu,
      watchFps: mean(w.per.slice(1).map((p) => p.vDecFps)), sfuCpu: viaSfu ? w.sfuCpu : null, steady: w.steady };
  } finally {
    for (const m of members) await m.browser.close().catch(() => {});
  }
}

// A pass that fails (a road that never settles, say) leaves its cells empty and the others go on.
async function tryPass(what, fn) {
  try { return await fn(); } catch (e) {
    console.error(`${what}: ${String(e && e.message ? e.message : e).split('\n')[0]}`);
    return null;
  }
}

function table(lines, left = 1) {
  const w = lines[0].map((_, i) => Math.max(...lines.map((l) => l[i].length)));
  for (const l of lines) console.log(l.map((c, i) => (i < left ? c.padEnd(w[i]) : c.padStart(w[i]))).join('  '));
}

async function roadPasses(wav, standin) {
  const voice = [], screen = [];
  for (const n of SFU_SIZES) {
    voice.push({ n, mesh: await tryPass(`voice mesh N = ${n}`, () => voicePass(n, wav, standin, false)),
      sfu: await tryPass(`voice SFU N = ${n}`, () => voicePass(n, wav, standin, true)) });
  }
  for (const k of WATCHERS) {
    screen.push({ k, mesh: await tryPass(`screen mesh ${k} watchers`, () => screenPass(k, wav, standin, false)),
      sfu: await tryPass(`screen SFU ${k} watchers`, () => screenPass(k, wav, standin, true)) });
  }
  const of = (r, k) => (r ? f1(r[k]) : '—');
  const by = (a, b, k) => (a && b && a[k] > 0 ? (b[k] / a[k]).toFixed(2) + '×' : '—');
  const unsteady = (r) => (r && !r.steady ? ' (road changed in the window)' : '');
  console.log(`\nMesh beside SFU — loopback, one headless chromium per member, speech; window ${WINDOW_MS / 1000} s after ` +
    `${WARMUP_MS / 1000} s warm-up (screens ${SCREEN_WARMUP_MS / 1000} s). Mesh: a room without an SFU; SFU: the room with the`);
  console.log(`local stand-in (tests/lib/sfu.js, werift, a process of its own: its CPU stands for the edge's, no member's). The page's`);
  console.log(`switches: voice to the SFU above SFU_AT = ${SFU_AT} members, a screen above SCREEN_MESH = ${SCREEN_MESH} watchers; ` +
    (SHIPPED ? 'kept as shipped (BENCH_SFU_SHIPPED=1).' : 'where a pass is below them its page is served with the switch lowered (→1, →0), as marked.'));
  if (voice.length) {
    console.log('\nVoice, per member, kbit/s on the wire (all connections summed, RTP/SRTP, RTCP, STUN and IP/UDP headers);');
    console.log('audio = Opus payload sent / received; CPU = the member\'s browser process tree, % of one core.');
    const l = [['N', 'road (SFU pass)', 'up mesh', 'up SFU', 'SFU÷mesh', 'down mesh', 'down SFU', 'SFU÷mesh',
      'audio out mesh/SFU', 'audio in mesh/SFU', 'CPU mesh', 'CPU SFU', 'SFU÷mesh', 'stand-in CPU']];
    for (const { n, mesh, sfu } of voice) {
      l.push([String(n), (sfu ? sfu.road : '—') + unsteady(sfu) + unsteady(mesh), of(mesh, 'up'), of(sfu, 'up'), by(mesh, sfu, 'up'),
        of(mesh, 'down'), of(sfu, 'down'), by(mesh, sfu, 'down'), `${of(mesh, 'aOut')} / ${of(sfu, 'aOut')}`,
        `${of(mesh, 'aIn')} / ${of(sfu, 'aIn')}`, of(mesh, 'cpu'), of(sfu, 'cpu'), by(mesh, sfu, 'cpu'), of(sfu, 'sfuCpu')]);
    }
    table(l, 2);
  }
  if (screen.length) {
    console.log('\nScreen, the sharer\'s upload of video in kbit/s on the wire (RTP payload and headers, IP/UDP), summed over its');
    console.log('encoders; its whole upload (voice too); frames a second per encoder and the largest frame sent; the watchers\'');
    console.log('frames decoded a second (mean); what the encoders say limits them (qualityLimitationReason); the sharer\'s CPU.');
    const perEnc = (r) => (r && r.enc ? f1(r.video / r.enc) : '—');
    const l = [['watchers', 'road (SFU pass)', 'video mesh', 'video SFU', 'SFU÷mesh', 'per encoder mesh/SFU', 'whole up mesh/SFU', 'encoders mesh/SFU',
      'fps mesh/SFU', 'frame mesh/SFU', 'limited by mesh/SFU', 'watcher fps mesh/SFU', 'CPU mesh', 'CPU SFU', 'SFU÷mesh', 'stand-in CPU']];
    for (const { k, mesh, sfu } of screen) {
      l.push([String(k), (sfu ? `${sfu.road}, voice ${sfu.voice}` : '—') + unsteady(sfu) + unsteady(mesh), of(mesh, 'video'),
        of(sfu, 'video'), by(mesh, sfu, 'video'), `${perEnc(mesh)} / ${perEnc(sfu)}`, `${of(mesh, 'up')} / ${of(sfu, 'up')}`,
        `${mesh ? mesh.enc : '—'} / ${sfu ? sfu.enc : '—'}`, `${of(mesh, 'fps')} / ${of(sfu, 'fps')}`,
        `${mesh ? mesh.size || '—' : '—'} / ${sfu ? sfu.size || '—' : '—'}`, `${mesh ? mesh.why : '—'} / ${sfu ? sfu.why : '—'}`, `${of(mesh, 'watchFps')} / ${of(sfu, 'watchFps')}`,
        of(mesh, 'cpu'), of(sfu, 'cpu'), by(mesh, sfu, 'cpu'), of(sfu, 'sfuCpu')]);
    }
    table(l, 2);
  }
}

// ---- run and print ----

const f1 = (v) => (v == null ? '—' : v.toFixed(1));
const ratio = (b, o) => (o > 0 ? (b / o).toFixed(1) + '×' : '∞');

// The mesh call beside the plain pages, and the page out of the call: its tables.
async function callPasses(wavs, dir) {
  const rows = [];
  let idle = null;
  const base = { speech: await baselineCall(wavs.speech, 'baseline'), silence: await baselineCall(wavs.silence, 'baseline') };
  rows.push({ who: 'baseline (2 plain pages)', n: 2, sp: base.speech, si: base.silence });
  const noAgc = await baselineCall(wavs.silence, 'baseline', false);
  for (const n of SIZES) {
    rows.push({ who: 'tagarel', n, sp: await appCall(n, wavs.speech, 'speech'), si: await appCall(n, wavs.silence, 'silence') });
  }
  // Upload in speech with the voice as it went out before (fixed RED), beside the rows above.
  const fixed = [];
  for (const n of SIZES) fixed.push({ n, sp: await appCall(n, wavs.speech, 'speech', { fixedRed: true }) });
  // And at N = 2 with noise reduction off, for what it costs.
  const quiet = await appCall(2, wavs.speech, 'speech', { noDenoise: true });
  const still = await appCall(2, wavs.speech, 'speech', { still: true });
  const quietStill = await appCall(2, wavs.speech, 'speech', { noDenoise: true, still: true });
  const nrRounds = [];   // after the first (the N = 2 row and `quiet`)
  for (let i = 1; i < NR_ROUNDS && SIZES.includes(2); i++) {
    nrRounds.push([await appCall(2, wavs.speech, 'speech'), await appCall(2, wavs.speech, 'speech', { noDenoise: true })]);
  }
  if (IDLE_MS > 0) {
    const seed = { name: 'ocioso', pass: PASS, cid: 'ff' + 'c'.repeat(30) };
    idle = { base: await idleHidden(`http://localhost:${BASE_PORT}/`, null, wavs.silence, dir), app: await idleHidden(ORIGIN + '/', seed, wavs.silence, dir) };
  }
  console.log(`\nCall benchmark — loopback, headless chromium, one browser per member; window ${WINDOW_MS / 1000} s after ${WARMUP_MS / 1000} s warm-up.`);
  console.log('Upload is per member, summed over its connections, in kbit/s: payload = Opus bytes; wire = with RTP/SRTP, RTCP, STUN and IP/UDP headers.');
  console.log('CPU: the member\'s browser process tree, % of one core. Join: "Entrar na call" of the last joiner until audio reached every other member.\n');
  const hdr = ['', 'N', 'join ms', 'speech payload', 'speech wire', 'silence payload', 'silence wire', 'CPU speech %', 'CPU silence %', 'gate open speech/silence'];
  const lines = [hdr];
  for (const r of rows) {
    lines.push([r.who, String(r.n), String(Math.round(r.sp.joinMs)) + ' / ' + String(Math.round(r.si.joinMs)),
      f1(r.sp.payload), f1(r.sp.wire), f1(r.si.payload), f1(r.si.wire), f1(r.sp.cpu), f1(r.si.cpu),
      r.sp.gate == null ? '—' : Math.round(r.sp.gate * 100) + '% / ' + Math.round(r.si.gate * 100) + '%']);
  }
  const w = hdr.map((_, i) => Math.max(...lines.map((l) => l[i].length)));
  for (const l of lines) console.log(l.map((c, i) => (i === 0 ? c.padEnd(w[i]) : c.padStart(w[i]))).join('  '));

  // Where the CPU goes: the same figures split by the kind of chromium process.
  const kinds = [...new Set(rows.flatMap((r) => [...Object.keys(r.sp.by), ...Object.keys(r.si.by)]))]
    .filter((k) => rows.some((r) => (r.sp.by[k] || 0) >= 0.05 || (r.si.by[k] || 0) >= 0.05)).sort();
  console.log('\nCPU by process kind, % of one core per member (speech / silence):');
  const kl = [['', 'N', ...kinds]];
  for (const r of rows) kl.push([r.who, String(r.n), ...kinds.map((k) => f1(r.sp.by[k] || 0) + ' / ' + f1(r.si.by[k] || 0))]);
  const kw = kl[0].map((_, i) => Math.max(...kl.map((l) => l[i].length)));
  for (const l of kl) console.log(l.map((c, i) => (i === 0 ? c.padEnd(kw[i]) : c.padStart(kw[i]))).join('  '));

  console.log('\nFrames per second of the first member: display draws / page frames / main-thread commits, speech; silence:');
  const fr = (x) => `${x.draws.toFixed(0)} / ${x.frames.toFixed(0)} / ${x.commits.toFixed(0)}`;
  for (const r of rows) console.log(`${r.who.padEnd(26)} N ${r.n}  ${fr(r.sp.frames).padStart(14)};  ${fr(r.si.frames)}`);
  if (process.env.BENCH_THREADS) {
    console.log('\nThreads of the first member\'s browser at 0.3 % of a core or more (speech; silence):');
    for (const r of rows) {
      for (const [what, x] of [['speech', r.sp], ['silence', r.si]]) {
        console.log(`${r.who} N ${r.n} ${what}: ` + x.threads.map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', '));
      }
    }
  }

  console.log('\nUpload per member in speech, kbit/s: following the path (Opus, RED only on measured loss) beside fixed RED');
  console.log('around Opus on every connection (the voice before). On loopback no link loses, so no RED goes out in the first.');
  const ul = [['N', 'payload', 'wire', 'fixed RED payload', 'fixed RED wire', 'wire ÷ fixed RED', 'CPU %', 'fixed RED CPU %']];
  for (const x of fixed) {
    const r = rows.find((y) => y.who === 'tagarel' && y.n === x.n);
    ul.push([String(x.n), f1(r.sp.payload), f1(r.sp.wire), f1(x.sp.payload), f1(x.sp.wire), (r.sp.wire / x.sp.wire).toFixed(2) + '×', f1(r.sp.cpu), f1(x.sp.cpu)]);
  }
  const uw = ul[0].map((_, i) => Math.max(...ul.map((l) => l[i].length)));
  for (const l of ul) console.log(l.map((c, i) => c.padStart(uw[i])).join('  '));
  const f8 = fixed.find((x) => x.n === 8), a8 = rows.find((y) => y.who === 'tagarel' && y.n === 8);
  if (f8 && a8) {
    const x = a8.sp.wire / f8.sp.wire;
    console.log(`Upload per member at N = 8 on clean links: ${x.toFixed(2)}× the fixed RED's (goal: at most 0.65×) — ${x <= 0.65 ? 'met' : 'NOT met'}.`);
  }

  console.log(`\nPlain pages with automatic gain off, in silence: payload ${f1(noAgc.payload)}, wire ${f1(noAgc.wire)} kbit/s, CPU ${f1(noAgc.cpu)} % ` +
    `(with it on: ${f1(rows[0].si.payload)}, ${f1(rows[0].si.wire)}, ${f1(rows[0].si.cpu)}).`);

  const two2 = rows.find((y) => y.who === 'tagarel' && y.n === 2);
  if (two2) {
    const rounds = [[two2.sp.cpu, quiet.cpu], ...nrRounds.map(([on, off]) => [on.cpu, off.cpu])];
    const diffs = rounds.map(([on, off]) => on - off).sort((x, y) => x - y);
    const d = diffs[Math.floor(diffs.length / 2)];
    console.log(`\nNoise reduction, N = 2 in speech: CPU per member with it / without, ${rounds.length} rounds in turn: ` +
      `${rounds.map(([on, off]) => f1(on) + ' / ' + f1(off)).join(', ')} %; the plain page ${f1(rows[0].sp.cpu)} %:`);
    console.log(`  it costs ${d.toFixed(1)} points of a core, the median of ${diffs.map((x) => x.toFixed(1)).join(', ')} (goal: at most 3) — ${d <= 3 ? 'met' : 'NOT met'}.`);
    for (const file of ['rnnoise-simd.wasm', 'rnnoise.wasm']) {
      const alone = rnnoiseAlone(file);
      console.log(`  RNNoise alone (${file} with the page's glue, in node's engine): ${alone.us.toFixed(0)} µs per 10 ms frame, ${alone.pct.toFixed(1)} % of a core.`);
    }
    const base = rows[0].sp.cpu;
    console.log('\nWhere the CPU in speech goes, N = 2, % of one core per member (the plain page: ' + f1(base) + ' %, so 1.5× is ' + f1(base * 1.5) + ' %):');
    const bl = [['', 'indicators drawn', 'indicators still', 'drawing costs', 'frames/s drawn']];
    bl.push(['noise reduction on', f1(two2.sp.cpu), f1(still.cpu), f1(two2.sp.cpu - still.cpu), f1(two2.sp.frames.draws)]);
    bl.push(['noise reduction off', f1(quiet.cpu), f1(quietStill.cpu), f1(quiet.cpu - quietStill.cpu), f1(quiet.frames.draws)]);
    const bw = bl[0].map((_, i) => Math.max(...bl.map((l) => l[i].length)));
    for (const l of bl) console.log(l.map((c, i) => (i === 0 ? c.padEnd(bw[i]) : c.padStart(bw[i]))).join('  '));
  }

  const b = rows[0];
  console.log('\nRatios, baseline ÷ tagarel, per connection (a member of N sends on N−1 connections):');
  const rh = ['N', 'speech payload', 'speech wire', 'silence payload', 'silence wire', 'CPU speech', 'CPU silence', 'join'];
  const rl = [rh];
  for (const r of rows.slice(1)) {
    const k = r.n - 1;
    rl.push([String(r.n), ratio(b.sp.payload, r.sp.payload / k), ratio(b.sp.wire, r.sp.wire / k),
      ratio(b.si.payload, r.si.payload / k), ratio(b.si.wire, r.si.wire / k),
      ratio(b.sp.cpu, r.sp.cpu), ratio(b.si.cpu, r.si.cpu), ratio(b.sp.joinMs, r.sp.joinMs)]);
  }
  const rw = rh.map((_, i) => Math.max(...rl.map((l) => l[i].length)));
  for (const l of rl) console.log(l.map((c, i) => c.padStart(rw[i])).join('  '));
  const two = rows.slice(1).find((r) => r.n === 2);
  if (two) {
    const x = b.si.wire / two.si.wire;
    console.log(`\nSilence upload on the wire, N = 2: ${x.toFixed(1)}× below the baseline (goal: at least 5×) — ${x >= 5 ? 'met' : 'NOT met'}.`);
    const c = two.sp.cpu / b.sp.cpu;
    console.log(`CPU in speech, N = 2: ${c.toFixed(2)}× the plain page's (goal: at most 1.5×) — ${c <= 1.5 ? 'met' : 'NOT met'}.`);
    const fps = two.sp.frames.draws;
    console.log(`Frames drawn a second while speaking, N = 2: ${fps.toFixed(0)} (goal: at most 10) — ${fps <= 10 ? 'met' : 'NOT met'}.`);
  }
  if (idle) {
    console.log(`\nOut of the call, page in a background tab, over ${IDLE_MS / 1000} s: % of one core and wake-ups per second.`);
    const il = [['', 'whole browser', 'wake-ups/s', 'its page', 'wake-ups/s']];
    for (const [who, r] of [['plain page', idle.base], ['tagarel, signed in', idle.app]]) {
      il.push([who, r.cpu.toFixed(2), r.wakes.toFixed(0), r.pageCpu.toFixed(2), r.pageWakes.toFixed(0)]);
    }
    const iw = il[0].map((_, i) => Math.max(...il.map((l) => l[i].length)));
    for (const l of il) console.log(l.map((c, i) => (i === 0 ? c.padEnd(iw[i]) : c.padStart(iw[i]))).join('  '));
    const x = idle.app.pageCpu;
    console.log(`Idle and hidden, tagarel's page: ${x.toFixed(2)} % of a core (goal: under 0.5 %) — ${x < 0.5 ? 'met' : 'NOT met'}.`);
    console.log(`Idle and hidden, the whole browser: ${idle.app.cpu.toFixed(2)} % of a core, the plain page's ${idle.base.cpu.toFixed(2)} %.`);
  }
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-bench-call-'));
  const wavs = makeWavs(dir);
  const room = await startRoom({ port: PORT, password: PASS, persistDir: path.join(dir, 'room'), quiet: true });
  const srv = await serveBaseline();
  let sfuRoom = null, standin = null;
  try {
    if (CALL) await callPasses(wavs, dir);
    if (SFU) {
      // The stand-in first: the room is given its address.
      standin = await forkSfu({ appId: SFU_APP, secret: SFU_SECRET });
      sfuRoom = await startRoom({ port: SFU_PORT, password: PASS, persistDir: path.join(dir, 'sfu-room'), quiet: true,
        vars: { SFU_APP_ID: SFU_APP, SFU_APP_SECRET: SFU_SECRET, SFU_API: standin.url } });
      await roadPasses(wavs.speech, standin);
    }
  } finally {
    srv.close();
    await room.stop();
    if (sfuRoom) await sfuRoom.stop().catch(() => {});
    if (standin) await standin.stop().catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
