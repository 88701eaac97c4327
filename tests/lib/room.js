'use strict';
// Runs the room under `wrangler dev` for browser and end-to-end tests, and offers a small WebSocket client.
//
//   const { startRoom, openSocket } = require('../lib/room.js');
//   const room = await startRoom({ port: 8787, password: 'x', persistDir: '/tmp/t1', quiet: true });
//   room.url              -> 'http://127.0.0.1:8787'
//   await room.stop();    // ends wrangler dev (its whole process group) and waits until the port is closed
//   await room.start();   // starts it again on the same persisted state; resolves when /v answers
//
// Extra options: vars (more bindings, e.g. { TURN_KEY_ID: '…' }), startTimeoutMs (default 90000).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const SERVER_DIR = path.join(ROOT, 'server');
const WRANGLER = path.join(ROOT, 'node_modules', '.bin', 'wrangler');

const OFFLINE_ENV = {
  WRANGLER_SEND_METRICS: 'false',
  WRANGLER_HIDE_BANNER: 'true',
  CLOUDFLARE_CF_FETCH_ENABLED: 'false',
  npm_config_update_notifier: 'false',
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// GET base + p; resolves { status, body } or null when nothing answers.
function get(base, p, timeoutMs = 2000) {
  return new Promise((resolve) => {
    const req = http.get(base + p, { timeout: timeoutMs }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('error', () => resolve(null));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(null));
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// dotenv syntax; the values go into a file of our own instead of the command line, where `ps` would show them.
function envLine(k, v) {
  v = String(v);
  if (/[\r\n]/.test(v)) throw new Error(`startRoom: ${k} must be one line`);
  if (!v.includes("'")) return `${k}='${v}'`;
  if (!v.includes('"') && !v.includes('\\')) return `${k}="${v}"`;
  throw new Error(`startRoom: ${k} holds both quote kinds`);
}

async function startRoom({ port = 8787, password, persistDir, quiet = true, vars = {}, startTimeoutMs = 90000 } = {}) {
  if (!persistDir) throw new Error('startRoom: persistDir is required');
  fs.mkdirSync(persistDir, { recursive: true });
  // Given through --env-file, so wrangler ignores any server/.dev.vars of the developer's own room.
  const envFile = path.join(persistDir, 'room.env');
  const all = { ...vars };
  if (password !== undefined && password !== null) all.ROOM_PASSWORD = password;
  fs.writeFileSync(envFile, Object.entries(all).map(([k, v]) => envLine(k, v)).join('\n') + '\n', { mode: 0o600 });

  const url = `http://127.0.0.1:${port}`;
  let child = null;
  let exited = null;
  let tail = '';

  async function start() {
    if (child) throw new Error('startRoom: already running');
    if (await portOpen(port)) throw new Error(`startRoom: port ${port} is already in use`);
    const env = {
      ...process.env,
      ...OFFLINE_ENV,
      // wrangler's debug log records request addresses, passwords included: keep it with the test's state.
      WRANGLER_LOG_PATH: path.join(persistDir, 'wrangler.log'),
      PATH: `${path.join(ROOT, 'node_modules', '.bin')}:${process.env.PATH}`,
    };
    const args = ['dev', '--ip', '127.0.0.1', '--port', String(port), '--persist-to', persistDir,
      '--env-file', envFile, '--show-interactive-dev-session=false', '--live-reload=false'];
    tail = '';
    const c = spawn(WRANGLER, args, { cwd: SERVER_DIR, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    child = c;
    exited = new Promise((resolve) => c.once('exit', (code, sig) => resolve({ code, sig })));
    const onData = (chunk) => {
      const s = chunk.toString();
      tail = (tail + s).slice(-4000);
      if (!quiet) process.stderr.write(s.replace(/^(?=.)/gm, `[room:${port}] `));
    };
    c.stdout.on('data', onData);
    c.stderr.on('data', onData);

    const deadline = Date.now() + startTimeoutMs;
    let done = false;
    exited.then(() => { done = true; });
    while (!done && Date.now() < deadline) {
      const r = await get(url, '/v', 1000);
      if (r && r.status === 200) {
        let j = null;
        try { j = JSON.parse(r.body); } catch { /* not ours */ }
        if (j && j.app === 'tagarel') return;
      }
      await sleep(150);
    }
    const why = done ? 'wrangler dev ended' : 'no answer from /v';
    await stop().catch(() => {});
    throw new Error(`startRoom: ${why} on port ${port}\n${tail}`);
  }

  async function stop() {
    const c = child;
    if (!c) return;
    const signal = (sig) => {
      try { process.kill(-c.pid, sig); } catch { /* group already gone */ }
    };
    signal('SIGTERM');
    const killed = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
    if (!killed) { signal('SIGKILL'); await exited; }
    // workerd may outlive wrangler for a moment; the group kill reaches it, we wait for the port.
    signal('SIGKILL');
    const deadline = Date.now() + 10000;
    while ((await portOpen(port)) && Date.now() < deadline) await sleep(100);
    child = null;
  }

  await start();
  return {
    url,
    port,
    get wsUrl() { return url.replace(/^http/, 'ws') + '/ws'; },
    start,
    stop,
    output: () => tail,
  };
}

function WebSocketClass() {
  if (typeof globalThis.WebSocket === 'function') return globalThis.WebSocket;
  return require('undici').WebSocket; // comes with wrangler and miniflare
}

// A WebSocket to the room that records everything it receives.
//   const s = await openSocket(base, { name: 'ana', cid: '…', pass: 'x' });   // resolves on open
//   const w = await s.next('welcome');      // next message of that type (or predicate), waits if needed
//   s.send({ type: 'chat', text: 'oi' }); s.sendRaw('ping');
//   const { code, reason } = await s.closed;
// base may be http(s):// or ws(s)://, with or without the /ws path. Params go in the order given.
function openSocket(base, params = {}, { timeoutMs = 10000 } = {}) {
  const WS = WebSocketClass();
  let u = String(base).replace(/^http/, 'ws').replace(/\/+$/, '');
  if (!/\/ws$/.test(u)) u += '/ws';
  const q = Object.entries(params)
    .filter(([, v]) => v !== undefined)
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`)
    .join('&');
  const ws = new WS(q ? `${u}?${q}` : u);
  ws.binaryType = 'arraybuffer';
  const seen = [];      // every frame, parsed when JSON (raw strings otherwise)
  let read = 0;         // next(): messages before this index were already handed out
  let waiters = [];
  let closeInfo = null;
  let resolveClosed;
  const closed = new Promise((r) => (resolveClosed = r));

  const wake = () => { for (const w of waiters.slice()) w(); };
  ws.addEventListener('message', (e) => {
    let m = e.data;
    if (typeof m === 'string') { try { m = JSON.parse(m); } catch { /* keepalive or junk */ } }
    seen.push(m);
    wake();
  });
  ws.addEventListener('close', (e) => {
    closeInfo = { code: e.code, reason: e.reason };
    resolveClosed(closeInfo);
    wake();
  });

  const match = (want) => (m) =>
    typeof want === 'function' ? want(m) : (want === undefined || (m && m.type === want));

  // Resolves with the first message after the last one handed out that matches; skipped ones stay skipped.
  function next(want, ms = timeoutMs) {
    const ok = match(want);
    return new Promise((resolve, reject) => {
      const check = () => {
        while (read < seen.length) {
          const m = seen[read++];
          if (ok(m)) { cleanup(); resolve(m); return true; }
        }
        if (closeInfo) {
          cleanup();
          reject(new Error(`socket closed (${closeInfo.code} ${closeInfo.reason}) while waiting for ${want}`));
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => { cleanup(); reject(new Error(`timed out waiting for ${want}`)); }, ms);
      const cleanup = () => { clearTimeout(timer); waiters = waiters.filter((w) => w !== check); };
      if (!check()) waiters.push(check);
    });
  }

  const api = {
    ws,
    seen,
    closed,
    next,
    // Every message received so far that matches, without consuming anything.
    all: (want) => seen.filter(match(want)),
    send: (obj) => ws.send(JSON.stringify(obj)),
    sendRaw: (data) => ws.send(data),
    close: (code, reason) => { try { ws.close(code, reason); } catch { ws.close(); } return closed; },
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timed out opening the socket')), timeoutMs);
    ws.addEventListener('open', () => { clearTimeout(timer); resolve(api); });
    ws.addEventListener('error', () => { if (ws.readyState !== 1) { clearTimeout(timer); reject(new Error('socket failed to open')); } });
  });
}

module.exports = { startRoom, openSocket, ROOT };
