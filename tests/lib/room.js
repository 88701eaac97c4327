'use strict';
// Runs the room under `wrangler dev` for browser and end-to-end tests, and offers a small WebSocket client.
//
//   const { startRoom, openSocket } = require('../lib/room.js');
//   const room = await startRoom({ port: 8787, password: 'x', persistDir: '/tmp/t1', quiet: true });
//   room.url              -> 'http://127.0.0.1:8787'
//   await room.stop();    // ends wrangler dev (its whole process group) and waits until the port is closed
//   await room.start();   // starts it again on the same persisted state; resolves when /v answers
//
// Extra options: host (the address to listen on, default 127.0.0.1), vars (more bindings, e.g.
// { TURN_KEY_ID: '…' }), startTimeoutMs (default 90000).

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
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

// A port that is free right now, for wrangler's devtools inspector: its fixed default (9229) would make two
// rooms on one machine or namespace fail to start.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function portOpen(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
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

async function startRoom({ host = '127.0.0.1', port = 8787, password, persistDir, quiet = true, vars = {}, startTimeoutMs = 90000 } = {}) {
  if (!persistDir) throw new Error('startRoom: persistDir is required');
  fs.mkdirSync(persistDir, { recursive: true });
  // Given through --env-file, so wrangler ignores any server/.dev.vars of the developer's own room.
  const envFile = path.join(persistDir, 'room.env');
  const all = { ...vars };
  if (password !== undefined && password !== null) all.ROOM_PASSWORD = password;
  fs.writeFileSync(envFile, Object.entries(all).map(([k, v]) => envLine(k, v)).join('\n') + '\n', { mode: 0o600 });

  const url = `http://${host}:${port}`;
  let child = null;
  let exited = null;
  let tail = '';

  async function start() {
    if (child) throw new Error('startRoom: already running');
    if (await portOpen(port, host)) throw new Error(`startRoom: port ${port} is already in use`);
    const env = {
      ...process.env,
      ...OFFLINE_ENV,
      // wrangler's debug log records request addresses, passwords included: keep it with the test's state.
      WRANGLER_LOG_PATH: path.join(persistDir, 'wrangler.log'),
      PATH: `${path.join(ROOT, 'node_modules', '.bin')}:${process.env.PATH}`,
    };
    const args = ['dev', '--ip', host, '--port', String(port), '--persist-to', persistDir,
      '--env-file', envFile, '--inspector-port', String(await freePort()),
      '--show-interactive-dev-session=false', '--live-reload=false'];
    tail = '';
    const c = spawn(WRANGLER, args, { cwd: SERVER_DIR, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    child = c;
    // wrangler runs in a group of its own; if the test process ends without stop(), take the group along.
    const reap = () => { try { process.kill(-c.pid, 'SIGKILL'); } catch { /* gone */ } };
    process.once('exit', reap);
    c.once('exit', () => process.removeListener('exit', reap));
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
    while ((await portOpen(port, host)) && Date.now() < deadline) await sleep(100);
    child = null;
  }

  await start();
  return {
    url,
    port,
    start,
    stop,
  };
}

// A minimal WebSocket client (RFC 6455) over a plain TCP socket. Node's own clients report a close only once
// the server ends TCP, which workerd delays by seconds after a close it started; this one reports the close
// frame as it arrives, sends exactly the frames it is given, and can drop the connection without a close.
function rawSocket(u, timeoutMs) {
  const url = new URL(u);
  return new Promise((resolve, reject) => {
    const sock = net.connect(+url.port || 80, url.hostname);
    const key = crypto.randomBytes(16).toString('base64');
    const handlers = { message: [], close: [] };
    // Frames may come in the same packet as the handshake, before anyone listens: keep them until then.
    const pending = { message: [], close: [] };
    const emit = (ev, x) => {
      if (handlers[ev].length) for (const h of handlers[ev]) h(x);
      else pending[ev].push(x);
    };
    let buf = Buffer.alloc(0);
    let open = false;
    let closed = false;
    let parts = [];
    let partOp = 0;
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('timed out opening the socket')); }, timeoutMs);

    const frame = (op, payload) => {
      const len = payload.length;
      const head = len < 126 ? Buffer.from([0x80 | op, 0x80 | len])
        : len < 65536 ? Buffer.from([0x80 | op, 0x80 | 126, len >> 8, len & 255])
          : Buffer.concat([Buffer.from([0x80 | op, 0x80 | 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(len)); return b; })()]);
      const mask = crypto.randomBytes(4);
      const body = Buffer.alloc(len);
      for (let i = 0; i < len; i++) body[i] = payload[i] ^ mask[i & 3];
      if (!sock.destroyed) sock.write(Buffer.concat([head, mask, body]));
    };
    const finish = (code, reason) => {
      if (closed) return;
      closed = true;
      emit('close', { code, reason });
      sock.destroy();
    };
    const api = {
      get readyState() { return closed ? 3 : open ? 1 : 0; },
      on(ev, h) {
        handlers[ev].push(h);
        for (const x of pending[ev].splice(0)) h(x);
      },
      send(data) {
        if (closed) return;
        if (typeof data === 'string') frame(0x1, Buffer.from(data, 'utf8'));
        else frame(0x2, Buffer.from(data.buffer ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : data));
      },
      close(code, reason) {
        if (closed) return;
        const p = code === undefined ? Buffer.alloc(0)
          : Buffer.concat([Buffer.from([code >> 8, code & 255]), Buffer.from(reason || '', 'utf8')]);
        frame(0x8, p);
      },
      drop() { sock.destroy(); },
    };

    const parse = () => {
      for (;;) {
        if (buf.length < 2) return;
        const op = buf[0] & 15;
        const fin = buf[0] & 0x80;
        let len = buf[1] & 127;
        let off = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
        if (buf.length < off + len) return;
        const payload = buf.subarray(off, off + len);
        buf = buf.subarray(off + len);
        if (op === 0x8) {
          const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
          const reason = payload.length > 2 ? payload.subarray(2).toString('utf8') : '';
          frame(0x8, payload.subarray(0, 2));
          finish(code, reason);
          return;
        }
        if (op === 0x9) { frame(0xa, payload); continue; }
        if (op === 0xa) continue;
        if (op !== 0) { partOp = op; parts = []; }
        parts.push(Buffer.from(payload));
        if (!fin) continue;
        const whole = Buffer.concat(parts);
        const data = partOp === 0x1 ? whole.toString('utf8') : whole.buffer.slice(whole.byteOffset, whole.byteOffset + whole.length);
        emit('message', data);
      }
    };

    sock.on('connect', () => {
      sock.write(`GET ${url.pathname}${url.search} HTTP/1.1\r\nHost: ${url.host}\r\nUpgrade: websocket\r\n` +
        `Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\n\r\n`);
    });
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!open) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        buf = buf.subarray(end + 4);
        if (!/^HTTP\/1\.1 101/.test(head)) {
          clearTimeout(timer);
          sock.destroy();
          reject(new Error(`handshake refused: ${head.split('\r\n')[0]}`));
          return;
        }
        open = true;
        clearTimeout(timer);
        resolve(api);
      }
      parse();
    });
    sock.on('error', (e) => { if (!open) { clearTimeout(timer); reject(e); } });
    sock.on('close', () => { if (open) finish(1006, ''); });
  });
}

// A WebSocket to the room that records everything it receives.
//   const s = await openSocket(base, { name: 'ana', cid: '…', pass: 'x' });   // resolves on open
//   const w = await s.next('welcome');      // next message of that type (or predicate), waits if needed
//   s.send({ type: 'chat', text: 'oi' }); s.sendRaw('ping'); s.sendRaw(new Uint8Array([1]));
//   const { code, reason } = await s.closed;   // s.close(4000) closes, s.drop() ends TCP without a close
// base may be http:// or ws://, with or without the /ws path. Params go in the order given, percent-encoded.
async function openSocket(base, params = {}, { timeoutMs = 10000 } = {}) {
  let u = String(base).replace(/^http/, 'ws').replace(/\/+$/, '');
  if (!/\/ws$/.test(u)) u += '/ws';
  const q = Object.entries(params)
    .filter(([, v]) => v !== undefined)
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`)
    .join('&');
  const ws = await rawSocket(q ? `${u}?${q}` : u, timeoutMs);
  const seen = [];      // every frame, parsed when JSON (raw strings otherwise)
  let read = 0;         // next(): messages before this index were already handed out
  let waiters = [];
  let closeInfo = null;
  let resolveClosed;
  const closed = new Promise((r) => (resolveClosed = r));

  const wake = () => { for (const w of waiters.slice()) w(); };
  ws.on('message', (data) => {
    let m = data;
    if (typeof m === 'string') { try { m = JSON.parse(m); } catch { /* keepalive or junk */ } }
    seen.push(m);
    wake();
  });
  ws.on('close', (info) => {
    closeInfo = info;
    resolveClosed(info);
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
          reject(new Error(`socket closed (${closeInfo.code} ${closeInfo.reason}) while waiting for ${want || 'a message'}`));
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => { cleanup(); reject(new Error(`timed out waiting for ${want || 'a message'}`)); }, ms);
      const cleanup = () => { clearTimeout(timer); waiters = waiters.filter((w) => w !== check); };
      if (!check()) waiters.push(check);
    });
  }

  return {
    ws,
    seen,
    closed,
    next,
    // Every message received so far that matches, without consuming anything.
    all: (want) => seen.filter(match(want)),
    send: (obj) => ws.send(JSON.stringify(obj)),
    sendRaw: (data) => ws.send(data),
    close: (code, reason) => { ws.close(code, reason); return closed; },
    drop: () => { ws.drop(); },
  };
}

module.exports = { startRoom, openSocket, rawSocket, ROOT };
