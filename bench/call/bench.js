'use strict';
// Call benchmark: a real call on loopback with N = 2, 3 and 4 members (one headless chromium each), beside a
// baseline of two plain WebRTC pages with the browser's defaults (no gate, no Opus tuning), same microphone.
// Measures the time from "Entrar na call" until audio reaches every other member, each member's upload in
// speech and in silence (payload, and on the wire with every header), and the CPU of the browsers' process
// trees. Prints the figures and the baseline/ours ratios. Runs inside one network namespace (bench/call/run.sh).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { startRoom } = require('../../tests/lib/room.js');

const PORT = 8787, BASE_PORT = 8790;
const ORIGIN = `http://localhost:${PORT}`;
const PASS = 'bench-' + Math.random().toString(36).slice(2);
const WARMUP_MS = 3000, WINDOW_MS = Number(process.env.BENCH_WINDOW_MS || 10000);
const SIZES = (process.env.BENCH_SIZES || '2,3,4').split(',').map(Number);
const TICK = 100; // clock ticks per second of /proc/<pid>/stat (Linux's USER_HZ)
const IP_UDP = 28; // IPv4 + UDP header bytes per packet

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

function procTable() {
  const t = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
      t.set(Number(d), { ppid: Number(f[1]), cpu: Number(f[11]) + Number(f[12]) });
    } catch { /* gone */ }
  }
  return t;
}
const children = (ppid) => [...procTable()].filter(([, p]) => p.ppid === ppid).map(([pid]) => pid);

function treeTicks(root, table = procTable()) {
  let sum = 0;
  const stack = [root];
  while (stack.length) {
    const pid = stack.pop();
    const p = table.get(pid);
    if (!p) continue;
    sum += p.cpu;
    for (const [c, q] of table) if (q.ppid === pid) stack.push(c);
  }
  return sum;
}

async function launch(wav) {
  const before = new Set(children(process.pid));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: args(wav) });
  const pid = children(process.pid).find((p) => !before.has(p));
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

// Upload per member (kbit/s) and CPU per member (% of one core) over one window.
async function measure(members, app) {
  await sleep(WARMUP_MS);
  const t0 = procTable(), u0 = [];
  for (const m of members) u0.push(await upload(m.page, app));
  const c0 = members.map((m) => treeTicks(m.pid, t0));
  const start = Date.now();
  if (app) for (const m of members) await m.page.evaluate(() => { window.__open = 0; window.__reports = 0; });
  await sleep(WINDOW_MS);
  const ms = Date.now() - start;
  const t1 = procTable(), u1 = [];
  for (const m of members) u1.push(await upload(m.page, app));
  const c1 = members.map((m) => treeTicks(m.pid, t1));
  const up = members.map((m, i) => rates(u0[i], u1[i], ms));
  const avg = (k) => up.reduce((s, r) => s + r[k], 0) / members.length;
  const cpu = members.reduce((s, m, i) => s + (c1[i] - c0[i]), 0) / TICK / (ms / 1000) / members.length * 100;
  let gate = null;
  if (app) {
    let open = 0, n = 0;
    for (const m of members) { const g = await m.page.evaluate(() => [window.__open, window.__reports]); open += g[0]; n += g[1]; }
    gate = n ? open / n : null;
  }
  return { payload: avg('payload'), wire: avg('wire'), cpu, gate };
}

// ---- the app ----

async function appCall(n, wav, label) {
  const members = [];
  try {
    for (let i = 0; i < n; i++) {
      const { browser, pid } = await launch(wav);
      const ctx = await browser.newContext({ permissions: ['microphone'] });
      const cid = (i + 1).toString(16).padStart(2, '0') + 'b'.repeat(30);
      await ctx.addInitScript(({ seed }) => {
        if (localStorage.getItem('qv') == null) localStorage.setItem('qv', JSON.stringify(seed));
      }, { seed: { name: 'membro' + (i + 1), pass: PASS, cid } });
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

// ---- the baseline ----

function serveBaseline() {
  const page = fs.readFileSync(path.join(__dirname, 'baseline.html'));
  const srv = http.createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }); res.end(page); });
  return new Promise((res) => srv.listen(BASE_PORT, '127.0.0.1', () => res(srv)));
}

/* global offer, answer, accept, firstAudioAt, startedAt, pc -- the globals of baseline.html */
async function baselineCall(wav, label) {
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
    await y.page.evaluate(() => start());
    await x.page.evaluate(() => start()); // the caller: time runs from its start, like a click on "Entrar na call"
    const off = await x.page.evaluate(() => offer());
    const ans = await y.page.evaluate((d) => answer(d), off);
    await x.page.evaluate((d) => accept(d), ans);
    await y.page.waitForFunction(() => firstAudioAt > 0, null, { timeout: 30000, polling: 20 });
    const joinMs = (await y.page.evaluate(() => firstAudioAt)) - (await x.page.evaluate(() => startedAt));
    for (const e of ends) await e.page.waitForFunction(() => pc.connectionState === 'connected', null, { timeout: 30000 });
    const r = await measure(ends, false);
    return Object.assign({ label, n: 2, joinMs }, r);
  } finally {
    for (const e of ends) await e.browser.close().catch(() => {});
  }
}

// ---- run and print ----

const f1 = (v) => (v == null ? '—' : v.toFixed(1));
const ratio = (b, o) => (o > 0 ? (b / o).toFixed(1) + '×' : '∞');

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-bench-call-'));
  const wavs = makeWavs(dir);
  const room = await startRoom({ port: PORT, password: PASS, persistDir: path.join(dir, 'room'), quiet: true });
  const srv = await serveBaseline();
  const rows = [];
  try {
    const base = { speech: await baselineCall(wavs.speech, 'baseline'), silence: await baselineCall(wavs.silence, 'baseline') };
    rows.push({ who: 'baseline (2 plain pages)', n: 2, sp: base.speech, si: base.silence });
    for (const n of SIZES) {
      rows.push({ who: 'tagarel', n, sp: await appCall(n, wavs.speech, 'speech'), si: await appCall(n, wavs.silence, 'silence') });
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
    }
  } finally {
    srv.close();
    await room.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
