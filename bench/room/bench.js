'use strict';
// One room on the local Workers runtime (workerd through Miniflare) with N members, beside a baseline room
// that only relays chats and stores nothing (bench/room/baseline.js), under the same load in the same run.
//   latency: one member sends a chat, the next only once every other member has it; time from the send to
//            each other member's receipt (median, p99), after a warm-up;
//   throughput: every member keeps a few chats in flight (a new one as soon as its own comes back) for
//            BENCH_SECONDS; messages broadcast per second and deliveries (frames received by members) per second.
// Run through bench/room/run.sh (inside a network namespace). Env: BENCH_N (2,10,50), BENCH_SECONDS (10),
// BENCH_LATENCY_MSGS (300).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { Miniflare, Log, LogLevel } = require('miniflare');
const { rawSocket, ROOT } = require('../../tests/lib/room.js');
const { roomRuntime } = require('../../tests/lib/source.js');

const NS = (process.env.BENCH_N || '2,10,50').split(',').map(Number);
const SECONDS = Number(process.env.BENCH_SECONDS || 10);
const LAT_MSGS = Number(process.env.BENCH_LATENCY_MSGS || 300);
const WARMUP = 30;
const IN_FLIGHT = 8; // chats in flight across the room, at least one per member
const PASS = 'bench';

const SCRIPTS = {
  room: path.join(ROOT, 'server/index.js'),
  baseline: path.join(ROOT, 'bench/room/baseline.js'),
};

async function runtime(kind, dir) {
  const mf = new Miniflare({
    modules: true,
    modulesRoot: ROOT,
    scriptPath: SCRIPTS[kind],
    ...roomRuntime(),   // the compatibility date and Durable Object of server/wrangler.jsonc
    durableObjectsPersist: dir,
    bindings: { ROOM_PASSWORD: PASS },
    cf: false,
    host: '127.0.0.1',
    port: 0,
    log: new Log(LogLevel.WARN),
  });
  const url = (await mf.ready).href.replace(/^http/, 'ws').replace(/\/$/, '');
  return { mf, url };
}

// Members with a cheap frame hook: the text marker is found by string search, not by parsing JSON, so the
// clients stay light next to the room.
async function join(url, n, first = 0) {
  const ms = [];
  for (let i = first; i < first + n; i++) {
    const cid = `bench${String(i).padStart(4, '0')}${'0'.repeat(12)}`;
    const ws = await rawSocket(`${url}/ws?name=m${i}&cid=${cid}&pass=${PASS}`, 10000);
    const m = { i, ws, onChat: null };
    await new Promise((resolve) => {
      let welcomed = false;
      ws.on('message', (data) => {
        if (!welcomed) { welcomed = true; resolve(); return; }
        if (m.onChat && typeof data === 'string' && data.startsWith('{"type":"chat"')) {
          const k = data.indexOf('"text":"');
          m.onChat(data.slice(k + 8, data.indexOf('"', k + 8)));
        }
      });
    });
    ms.push(m);
  }
  return ms;
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
}

async function latency(ms) {
  const samples = [];
  const [sender, ...others] = ms;
  for (let i = 0; i < LAT_MSGS + WARMUP; i++) {
    const tag = `L${i}`;
    let left = others.length;
    let done;
    const all = new Promise((r) => (done = r));
    const t0 = performance.now();
    for (const m of others) {
      m.onChat = (text) => {
        if (text !== tag) return;
        if (i >= WARMUP) samples.push(performance.now() - t0);
        m.onChat = null;
        if (--left === 0) done();
      };
    }
    sender.ws.send(JSON.stringify({ type: 'chat', text: tag }));
    await all;
  }
  samples.sort((a, b) => a - b);
  return { p50: pct(samples, 0.5), p99: pct(samples, 0.99) };
}

// CPU seconds used so far by the workerd processes this benchmark started (the room side).
function roomCpu() {
  let ticks = 0;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let st;
    try { st = fs.readFileSync(`/proc/${pid}/stat`, 'utf8'); } catch { continue; }
    const close = st.lastIndexOf(')');
    const comm = st.slice(st.indexOf('(') + 1, close);
    const f = st.slice(close + 2).split(' ');
    if (comm === 'workerd' && Number(f[1]) === process.pid) ticks += Number(f[11]) + Number(f[12]);
  }
  return ticks / 100;
}

async function throughput(ms) {
  const window = Math.max(1, Math.ceil(IN_FLIGHT / ms.length));
  let running = true;
  let messages = 0;
  let deliveries = 0;
  const flight = ms.map(() => 0);
  const pump = (m) => {
    while (running && flight[m.i] < window) {
      flight[m.i]++;
      m.ws.send(JSON.stringify({ type: 'chat', text: `T${m.i}` }));
    }
  };
  for (const m of ms) {
    const own = `T${m.i}`;
    m.onChat = (text) => {
      if (text[0] !== 'T') return;
      if (running) {
        deliveries++;
        if (m.i === 0) messages++;
      }
      if (text === own) {
        flight[m.i]--;
        pump(m);
      }
    };
  }
  const cpu0 = process.cpuUsage();
  const room0 = roomCpu();
  const t0 = performance.now();
  for (const m of ms) pump(m);
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  running = false;
  const secs = (performance.now() - t0) / 1000;
  const cpu = process.cpuUsage(cpu0);
  const room = roomCpu() - room0;
  // Let the last chats come back before the sockets go.
  const deadline = Date.now() + 10000;
  while (flight.some((f) => f > 0) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  for (const m of ms) m.onChat = null;
  return {
    msgs: messages / secs,
    deliveries: deliveries / secs,
    clientCpu: (cpu.user + cpu.system) / 1e6 / secs,
    roomCpu: room / secs,
  };
}

async function measure(kind, n) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tagarel-bench-${kind}-`));
  const { mf, url } = await runtime(kind, dir);
  try {
    const ms = await join(url, n);
    const lat = await latency(ms);
    const thr = await throughput(ms);
    for (const m of ms) m.ws.drop();
    return { ...lat, ...thr };
  } finally {
    await mf.dispose();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const f = (x, d = 2) => x.toFixed(d);

async function main() {
  console.log(`room benchmark: workerd via Miniflare, ${SECONDS} s of load, ${LAT_MSGS} latency samples per member`);
  console.log(`node ${process.version}, ${os.cpus().length} cpus (${os.cpus()[0].model.trim()})\n`);
  const rows = [];
  for (const n of NS) {
    const base = await measure('baseline', n);
    const room = await measure('room', n);
    rows.push([n, 'latency median (ms)', f(room.p50), f(base.p50), f(room.p50 / base.p50)]);
    rows.push([n, 'latency p99 (ms)', f(room.p99), f(base.p99), f(room.p99 / base.p99)]);
    rows.push([n, 'messages/s', f(room.msgs, 0), f(base.msgs, 0), f(room.msgs / base.msgs)]);
    rows.push([n, 'deliveries/s', f(room.deliveries, 0), f(base.deliveries, 0), f(room.deliveries / base.deliveries)]);
    rows.push([n, 'runtime cpu (cores)', f(room.roomCpu), f(base.roomCpu), f(room.roomCpu / base.roomCpu)]);
    rows.push([n, 'client cpu (cores)', f(room.clientCpu), f(base.clientCpu), '']);
  }
  const head = ['N', 'figure', 'room', 'baseline', 'room/baseline'];
  const w = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (r) => r.map((c, i) => (i < 2 ? String(c).padEnd(w[i]) : String(c).padStart(w[i]))).join('  ');
  console.log(line(head));
  console.log(w.map((x) => '-'.repeat(x)).join('  '));
  let last = null;
  for (const r of rows) {
    if (last !== null && r[0] !== last) console.log('');
    last = r[0];
    console.log(line(r));
  }
  console.log('\nruntime cpu: cores the workerd process used during the load (one durable object runs on one thread).');
  console.log('client cpu: cores the benchmark\'s own clients used (one thread); near 1.0 they, not the room, set the pace.');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
