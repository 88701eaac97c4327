// Launch-to-page-loaded time, idle memory (PSS of the whole process tree) and CPU with the window hidden, of the host
// against Debian's chromium showing the same page in --app mode, in the same run. Both expose DevTools on loopback so the page's own load
// time can be read the same way. Run through bench/host/run.sh (network namespace, Xvfb, no D-Bus session).
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { TICK, procTable, treePids, threadSwitches } = require('../lib/proc.js');
const { startDesktop } = require('../../tests/lib/desktop.js');
const { serveStatic } = require('../../tests/lib/static.js');
const { devtools } = require('../lib/devtools.js');
const { sleep } = require('../../tests/lib/wait.js');

const ROOT = path.resolve(__dirname, '..', '..');
const HOST = process.argv[2] || path.join(ROOT, 'build/host-bench/tagarel');
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const IDLE_MS = Number(process.env.BENCH_IDLE_MS || 8000);
const HIDDEN_MS = Number(process.env.BENCH_HIDDEN_MS || 60000);
// Other ways to start the host, measured in the same rounds beside it: a JSON object from a label to any of
// { "args": [...] } (its command line), { "env": {...} }, and { "bin": "build/host-test/tagarel" } (another
// build: one with the test hooks takes more engine switches in TAGAREL_TEST_CHROMIUM_FLAGS).
const TRY = JSON.parse(process.env.BENCH_HOST_TRY || '{}');
const WEB_PORT = 9210, HOST_DEVTOOLS = 9222, CHROME_DEVTOOLS = 9223;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-bench-'));
const children = [];

// The epoch time of the page's load event.
const LOADED = `(() => { const n = performance.getEntriesByType('navigation')[0];
  return document.readyState === 'complete' && n && n.loadEventEnd > 0 ? performance.timeOrigin + n.loadEventEnd : 0; })()`;

const tree = (pid) => treePids(pid);

// What a process of either program does: the program itself, or a helper named by its --type (renderer,
// zygote, utility, gpu-process).
function kindOf(pid) {
  try {
    const type = /--type=([\w-]+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
    return type ? type[1] : 'main';
  } catch { return 'gone'; }
}

// PSS of the tree, with its anonymous (the program's own) and file-backed (shared libraries) parts, and by kind.
function pssKiB(pid) {
  let sum = 0, anon = 0, file = 0, n = 0;
  const by = {};
  for (const p of tree(pid)) {
    try {
      const t = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(t) || [0, 0])[1]);
      const k = kindOf(p);
      sum += field('Pss'); anon += field('Pss_Anon'); file += field('Pss_File');
      by[k] = (by[k] || 0) + field('Pss') / 1024;
      n++;
    } catch { /* gone */ }
  }
  return { kib: sum, anon, file, procs: n, by };
}

// How many processes outside the tree map the engine's main file (chromium's binary, Qt WebEngine's core library):
// each of them takes a share of those pages' PSS from the tree. A round where it is 0 shows the program's PSS as on
// a machine where nothing else runs the same engine.
const ENGINE = { chromium: '/usr/lib/chromium/chromium', host: 'libQt6WebEngineCore.so' };
function outsiders(pid, file) {
  const inTree = new Set(tree(pid).map(String));
  let n = 0;
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d) || inTree.has(d)) continue;
    try { if (fs.readFileSync(`/proc/${d}/maps`, 'utf8').includes(file)) n++; } catch { /* gone, or not ours to read */ }
  }
  return n;
}

// The tree's resident pages, each counted once however many of its processes map it: its PSS as if no other
// program on the machine shared a library page with it. PSS alone splits a page among every process that maps
// it, so a chromium (or another Qt WebEngine program) running elsewhere on the machine lowers the figure of one
// side only. Reads the page frame numbers from /proc/<pid>/pagemap (they read as 0 without root: then null).
function aloneMiB(pid) {
  const frames = new Set();
  let unknown = false;
  for (const p of tree(pid)) {
    let smaps, fd;
    try { smaps = fs.readFileSync(`/proc/${p}/smaps`, 'utf8'); fd = fs.openSync(`/proc/${p}/pagemap`, 'r'); } catch { continue; }
    try {
      let range = null;
      for (const line of smaps.split('\n')) {
        const m = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (m) { range = [parseInt(m[1], 16), parseInt(m[2], 16)]; continue; }
        if (!range || !line.startsWith('Rss:') || /^Rss:\s+0 kB/.test(line)) continue;
        const first = range[0] / 4096, count = (range[1] - range[0]) / 4096;
        const buf = Buffer.alloc(count * 8);
        fs.readSync(fd, buf, 0, buf.length, first * 8);
        for (let i = 0; i < count; i++) {
          const e = buf.readBigUInt64LE(i * 8);
          if (!(e >> 63n)) continue; // not resident
          const pfn = e & ((1n << 55n) - 1n);
          if (pfn === 0n) unknown = true;
          else frames.add(pfn);
        }
        range = null;
      }
    } catch { /* gone meanwhile */ } finally { fs.closeSync(fd); }
  }
  return unknown ? null : frames.size * 4 / 1024;
}

// CPU ticks of the tree, and the context switches of each of its threads (by thread id): a thread's count
// ends with it, so wake-ups are summed over the threads of the later sample.
function cpuAndWakeups(pid) {
  const table = procTable();
  const threads = new Map();
  let ticks = 0;
  for (const p of treePids(pid, table)) {
    ticks += table.get(p).cpu;
    threadSwitches(p, threads);
  }
  return { ticks, threads };
}

const wakeupsBetween = (a, b) => [...b.threads].reduce((n, [t, c]) => n + c - (a.threads.get(t) || 0), 0);

async function stop(child) {
  if (child.exitCode !== null) return;
  const pids = tree(child.pid);
  child.kill('SIGTERM');
  const end = Date.now() + 10000;
  while (child.exitCode === null && Date.now() < end) await sleep(50);
  for (const p of pids) { try { process.kill(p, 'SIGKILL'); } catch { /* ended */ } }
}

// One start of either program: launch to page loaded, then the idle PSS; with `hidden`, then also CPU and
// wake-ups over HIDDEN_MS with the window hidden (the host closed to its tray, chromium minimised).
async function measure(kind, round, hidden = false) {
  const home = path.join(work, `${kind}-${round}`.replace(/[^\w.-]/g, '_'));
  // The runtime folder must be the user's alone (0700), or Qt takes a shared one in /tmp instead, where the
  // single-instance channel of any other copy of the host is found.
  const run = path.join(home, 'run');
  fs.mkdirSync(run, { recursive: true, mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run };
  let args, cmd, port, prefix;
  if (kind !== 'chromium') {
    const t = kind === 'host' ? {} : TRY[kind];
    cmd = t.bin ? path.resolve(ROOT, t.bin) : HOST; args = t.args || []; port = HOST_DEVTOOLS; prefix = 'app://tagarel/';
    Object.assign(env, t.env || {});
    env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${HOST_DEVTOOLS}`;
  } else {
    cmd = '/usr/bin/chromium'; port = CHROME_DEVTOOLS; prefix = `http://127.0.0.1:${WEB_PORT}/`;
    args = [`--app=${prefix}index.html`, `--user-data-dir=${path.join(home, 'profile')}`,
      `--remote-debugging-port=${CHROME_DEVTOOLS}`, '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--password-store=basic', '--window-size=1000,640'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  }
  const t0 = Date.now();
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', 'ignore'] });
  children.push(child);
  let dt = null;
  try {
    dt = await devtools(port, t0 + 60000, prefix);
    const loaded = await dt.until(LOADED, Math.max(0, t0 + 60000 - Date.now()), 'page never loaded');
    await sleep(IDLE_MS);
    const mem = pssKiB(child.pid);
    const out = { ms: loaded - t0, alone: aloneMiB(child.pid), pss: mem.kib / 1024, anon: mem.anon / 1024, file: mem.file / 1024, procs: mem.procs, by: mem.by,
      outsiders: outsiders(child.pid, ENGINE[kind === 'chromium' ? 'chromium' : 'host']) };
    if (hidden) {
      if (kind === 'host') await dt.ask('tagarelHost.close(), 1');
      else {
        const w = await dt.call('Browser.getWindowForTarget');
        await dt.call('Browser.setWindowBounds', { windowId: w.result.windowId, bounds: { windowState: 'minimized' } });
      }
      await dt.until('document.visibilityState === "hidden"', 10000, `${kind}: the page never became hidden`);
      dt.close();  // the DevTools connection stays out of the figures
      dt = null;
      await sleep(2000);
      const a = cpuAndWakeups(child.pid), start = Date.now();
      await sleep(HIDDEN_MS);
      const z = cpuAndWakeups(child.pid), s = (Date.now() - start) / 1000;
      out.hidden = { cpu: (z.ticks - a.ticks) / TICK / s * 100, wakes: wakeupsBetween(a, z) / s };
    }
    return out;
  } finally {
    if (dt) dt.close();
    await stop(child);
  }
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const byKind = (by) => Object.entries(by).sort((x, y) => y[1] - x[1]).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', ');

(async () => {
  // A window manager to minimise chromium's window and a tray for the host to close into, as on a desktop.
  const desk = await startDesktop({ size: '1600x1000', tray: true });
  Object.assign(process.env, { DISPLAY: desk.display, NO_AT_BRIDGE: '1' });
  const srv = await serveStatic(path.join(ROOT, 'client'), WEB_PORT);
  const kinds = ['host', ...Object.keys(TRY), 'chromium'];
  const results = Object.fromEntries(kinds.map((k) => [k, []]));
  const w = Math.max(...kinds.map((k) => k.length));
  const hidden = {};
  try {
    await measure('host', 'warmup');  // first start fills the page cache for both
    await measure('chromium', 'warmup');
    for (let r = 0; r < ROUNDS; r++) {
      for (const kind of r % 2 ? [...kinds].reverse() : kinds) {
        const m = await measure(kind, r);
        results[kind].push(m);
        console.log(`round ${r + 1} ${kind.padEnd(w)} launch→loaded ${m.ms.toFixed(0).padStart(5)} ms   idle PSS ${m.pss.toFixed(1).padStart(7)} MiB (anon ${m.anon.toFixed(1)}, file ${m.file.toFixed(1)}; alone ${m.alone == null ? '—' : m.alone.toFixed(1)}) in ${m.procs} processes: ${byKind(m.by)}; engine mapped by ${m.outsiders} other processes`);
      }
    }
    if (HIDDEN_MS > 0) {
      for (const kind of ['host', 'chromium']) {
        hidden[kind] = (await measure(kind, 'hidden', true)).hidden;
        console.log(`hidden ${kind.padEnd(8)} ${hidden[kind].cpu.toFixed(2)} % of a core, ${hidden[kind].wakes.toFixed(0)} wake-ups/s over ${HIDDEN_MS / 1000} s`);
      }
    }
  } finally {
    srv.close();
    for (const c of children) await stop(c);
    await desk.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
  const sum = (rs) => Object.fromEntries(['ms', 'pss', 'anon', 'alone'].map((k) => [k, rs.some((m) => m[k] == null) ? null : median(rs.map((m) => m[k]))]));
  const c = sum(results.chromium), h = sum(results.host);
  // File-backed PSS splits shared library pages among every process on the machine that maps them (another
  // chromium elsewhere halves chromium's share); the anonymous part is the program's own and steadier, and
  // "alone" counts each resident page of the tree once, shared with nothing outside it.
  const col = (v, d = 1) => (v == null ? '—' : v.toFixed(d));
  const lines = [['median of ' + ROUNDS + ' rounds', 'launch→loaded ms', 'idle PSS MiB', 'of it anonymous', 'alone MiB', 'ratios to chromium (launch, PSS, anon, alone)']];
  for (const k of kinds) {
    const x = sum(results[k]);
    const q = (a, b) => (a == null || b == null ? '—' : (a / b).toFixed(2));
    lines.push([k === 'host' ? 'host (Qt WebEngine)' : k === 'chromium' ? 'chromium --app' : 'host, ' + k, col(x.ms, 0), col(x.pss), col(x.anon), col(x.alone),
      k === 'chromium' ? '' : [q(x.ms, c.ms), q(x.pss, c.pss), q(x.anon, c.anon), q(x.alone, c.alone)].join('  ')]);
  }
  const lw = lines[0].map((_, i) => Math.max(...lines.map((l) => l[i].length)));
  console.log('');
  for (const l of lines) console.log(l.map((v, i) => (i === 0 ? v.padEnd(lw[i]) : v.padStart(lw[i]))).join('   '));
  const pss = h.pss / c.pss;
  console.log(`\nidle PSS: host ${pss.toFixed(2)}× chromium --app (goal: at most 0.80×) — ${pss <= 0.8 ? 'met' : 'NOT met'}.`);
  const quiet = (rs) => rs.filter((m) => m.outsiders === 0);
  const qh = quiet(results.host), qc = quiet(results.chromium);
  if (qh.length && qc.length) {
    const a = median(qh.map((m) => m.pss)), b = median(qc.map((m) => m.pss));
    console.log(`idle PSS in the rounds where nothing else on the machine mapped the engine (host ${qh.length}, chromium ${qc.length}): ` +
      `host ${a.toFixed(1)} MiB, chromium --app ${b.toFixed(1)} MiB, ${(a / b).toFixed(2)}× (goal: at most 0.80×) — ${a / b <= 0.8 ? 'met' : 'NOT met'}.`);
  } else console.log(`idle PSS with nothing else mapping the engine: no such round (host ${qh.length}, chromium ${qc.length}); other programs shared its pages.`);
  if (h.alone != null && c.alone != null) {
    const a = h.alone / c.alone;
    console.log(`idle memory alone (no page shared outside the tree): host ${a.toFixed(2)}× chromium --app (goal: at most 0.80×) — ${a <= 0.8 ? 'met' : 'NOT met'}.`);
  }
  if (hidden.host) {
    const x = hidden.host.cpu;
    console.log(`hidden, out of a call: host ${x.toFixed(2)} % of a core and ${hidden.host.wakes.toFixed(0)} wake-ups/s, chromium --app ` +
      `${hidden.chromium.cpu.toFixed(2)} % and ${hidden.chromium.wakes.toFixed(0)}/s (goal: under 0.5 %) — ${x < 0.5 ? 'met' : 'NOT met'}.`);
  }
})().catch((e) => { console.error(e); process.exit(1); });
