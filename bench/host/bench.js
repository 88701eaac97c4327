// Launch-to-page-loaded time and idle memory (PSS of the whole process tree) of the host, against Debian's chromium
// showing the same page in --app mode, in the same run. Both expose DevTools on loopback so the page's own load
// time can be read the same way. Run through bench/host/run.sh (network namespace, Xvfb, no D-Bus session).
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const ROOT = path.resolve(__dirname, '..', '..');
const HOST = process.argv[2] || path.join(ROOT, 'build/host-bench/tagarel');
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const IDLE_MS = Number(process.env.BENCH_IDLE_MS || 8000);
const WEB_PORT = 9210, HOST_DEVTOOLS = 9222, CHROME_DEVTOOLS = 9223;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-bench-'));
const children = [];

function freeDisplay() {
  for (let n = 90; n < 100; n++)
    if (!fs.existsSync(`/tmp/.X${n}-lock`) && !fs.existsSync(`/tmp/.X11-unix/X${n}`)) return `:${n}`;
  throw new Error('no free display among :90-:99');
}

function serveClient() {
  const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript',
    '.svg': 'image/svg+xml', '.png': 'image/png', '.webmanifest': 'application/manifest+json' };
  const srv = http.createServer((req, res) => {
    const name = path.basename(new URL(req.url, 'http://x').pathname) || 'index.html';
    const file = path.join(ROOT, 'client', name);
    if (!fs.existsSync(file)) { res.writeHead(404); return res.end(); }
    res.writeHead(200, { 'content-type': types[path.extname(name)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((r) => srv.listen(WEB_PORT, '127.0.0.1', () => r(srv)));
}

async function getJson(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(e); } });
    }).on('error', reject);
  });
}

// Waits for the page target and reads the epoch time of its load event through DevTools.
async function loadedAt(port, urlPrefix, deadline) {
  let target;
  while (!target) {
    if (Date.now() > deadline) throw new Error('no page target on port ' + port);
    try { target = (await getJson(`http://127.0.0.1:${port}/json`)).find((t) => t.type === 'page' && t.url.startsWith(urlPrefix)); } catch { /* not up yet */ }
    if (!target) await sleep(20);
  }
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((r, j) => { ws.onopen = r; ws.onerror = j; });
  let id = 0;
  const ask = (expression) => new Promise((resolve) => {
    const my = ++id;
    ws.onmessage = (m) => { const msg = JSON.parse(m.data); if (msg.id === my) resolve(msg.result && msg.result.result && msg.result.result.value); };
    ws.send(JSON.stringify({ id: my, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }));
  });
  const expr = `(() => { const n = performance.getEntriesByType('navigation')[0];
    return document.readyState === 'complete' && n && n.loadEventEnd > 0 ? performance.timeOrigin + n.loadEventEnd : 0; })()`;
  for (;;) {
    if (Date.now() > deadline) throw new Error('page never loaded');
    const v = await ask(expr);
    if (v) { ws.close(); return v; }
    await sleep(20);
  }
}

function tree(pid) {
  const parents = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      parents.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) for (const [p, pp] of parents) if (pp === out[i]) out.push(p);
  return out;
}

// PSS of the tree, with its anonymous (the program's own) and file-backed (shared libraries) parts.
function pssKiB(pid) {
  let sum = 0, anon = 0, file = 0, n = 0;
  for (const p of tree(pid)) {
    try {
      const t = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(t) || [0, 0])[1]);
      sum += field('Pss'); anon += field('Pss_Anon'); file += field('Pss_File');
      n++;
    } catch { /* gone */ }
  }
  return { kib: sum, anon, file, procs: n };
}

async function stop(child) {
  if (child.exitCode !== null) return;
  const pids = tree(child.pid);
  child.kill('SIGTERM');
  const end = Date.now() + 10000;
  while (child.exitCode === null && Date.now() < end) await sleep(50);
  for (const p of pids) { try { process.kill(p, 'SIGKILL'); } catch { /* ended */ } }
}

async function measure(kind, round) {
  const home = path.join(work, `${kind}-${round}`);
  // The runtime folder must be the user's alone (0700), or Qt takes a shared one in /tmp instead, where the
  // single-instance channel of any other copy of the host is found.
  const run = path.join(home, 'run');
  fs.mkdirSync(run, { recursive: true, mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run };
  let args, cmd, port, prefix;
  if (kind === 'host') {
    cmd = HOST; args = []; port = HOST_DEVTOOLS; prefix = 'app://tagarel/';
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
  try {
    const loaded = await loadedAt(port, prefix, t0 + 60000);
    await sleep(IDLE_MS);
    const mem = pssKiB(child.pid);
    return { ms: loaded - t0, pss: mem.kib / 1024, anon: mem.anon / 1024, file: mem.file / 1024, procs: mem.procs };
  } finally {
    await stop(child);
  }
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

(async () => {
  const display = freeDisplay();
  process.env.DISPLAY = display;
  process.env.NO_AT_BRIDGE = '1';
  const xvfb = spawn('Xvfb', [display, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  children.push(xvfb);
  for (let i = 0; i < 100; i++) {
    try { execFileSync('xdpyinfo', { stdio: 'ignore' }); break; } catch { await sleep(50); }
  }
  const srv = await serveClient();
  const results = { host: [], chromium: [] };
  try {
    await measure('host', 'warmup');  // first start fills the page cache for both
    await measure('chromium', 'warmup');
    for (let r = 0; r < ROUNDS; r++) {
      for (const kind of r % 2 ? ['chromium', 'host'] : ['host', 'chromium']) {
        const m = await measure(kind, r);
        results[kind].push(m);
        console.log(`round ${r + 1} ${kind.padEnd(8)} launch→loaded ${m.ms.toFixed(0).padStart(5)} ms   idle PSS ${m.pss.toFixed(1).padStart(7)} MiB (anon ${m.anon.toFixed(1)}, file ${m.file.toFixed(1)}) in ${m.procs} processes`);
      }
    }
  } finally {
    srv.close();
    for (const c of children) await stop(c);
    fs.rmSync(work, { recursive: true, force: true });
  }
  const sum = (rs) => ({ ms: median(rs.map((m) => m.ms)), pss: median(rs.map((m) => m.pss)),
    anon: median(rs.map((m) => m.anon)) });
  const h = sum(results.host), c = sum(results.chromium);
  // File-backed PSS splits shared library pages among every process on the machine that maps them (another
  // chromium elsewhere halves chromium's share); the anonymous part is the program's own and steadier.
  console.log(`\nmedian of ${ROUNDS} rounds      launch→loaded    idle PSS (process tree)   of it anonymous`);
  console.log(`host (Qt WebEngine)     ${h.ms.toFixed(0).padStart(8)} ms   ${h.pss.toFixed(1).padStart(8)} MiB   ${h.anon.toFixed(1).padStart(12)} MiB`);
  console.log(`chromium --app          ${c.ms.toFixed(0).padStart(8)} ms   ${c.pss.toFixed(1).padStart(8)} MiB   ${c.anon.toFixed(1).padStart(12)} MiB`);
  console.log(`ratio host/chromium     ${(h.ms / c.ms).toFixed(2).padStart(8)}      ${(h.pss / c.pss).toFixed(2).padStart(8)}       ${(h.anon / c.anon).toFixed(2).padStart(12)}`);
})().catch((e) => { console.error(e); process.exit(1); });
