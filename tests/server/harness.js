'use strict';
// Runs server/index.js in workerd through Miniflare, on a real loopback port, for the room tests.
const http = require('node:http');
const path = require('node:path');
const { Miniflare, Log, LogLevel } = require('miniflare');
const { openSocket, ROOT } = require('../lib/room.js');
const { roomRuntime } = require('../lib/source.js');

const PASS = 'sénha +/&=ok';

// The compatibility date and Durable Object of server/wrangler.jsonc.
const runtime = roomRuntime();
const [BINDING] = Object.keys(runtime.durableObjects);

// bindings: worker bindings (ROOM_PASSWORD defaults to PASS; pass null to leave it unset).
// persist: a folder for the durable object's storage, or nothing for memory only.
async function startRoom({ bindings = {}, persist } = {}) {
  const b = { ROOM_PASSWORD: PASS, ...bindings };
  for (const k of Object.keys(b)) if (b[k] === null || b[k] === undefined) delete b[k];
  const mf = new Miniflare({
    modulesRoot: ROOT,
    // The probe is the room module plus a few methods for looking into its tables.
    modules: [
      { type: 'ESModule', path: path.join(ROOT, 'tests/server/probe.mjs') },
      { type: 'ESModule', path: path.join(ROOT, 'server/index.js') },
    ],
    ...runtime,
    durableObjectsPersist: persist || false,
    bindings: b,
    cf: false,
    host: '127.0.0.1',
    port: 0,
    log: new Log(process.env.ROOM_TEST_LOG ? LogLevel.DEBUG : LogLevel.WARN),
  });
  const url = (await mf.ready).href.replace(/\/$/, '');
  const sockets = [];
  return {
    mf,
    url,
    // Opens a member socket with the right password unless params say otherwise.
    async join(params = {}) {
      const s = await openSocket(url, { ...params, pass: 'pass' in params ? params.pass : PASS });
      sockets.push(s);
      return s;
    },
    async member(params = {}) {
      const s = await this.join(params);
      s.welcome = await s.next('welcome');
      s.id = s.welcome.you;
      return s;
    },
    async probe() {
      const ns = await mf.getDurableObjectNamespace(BINDING);
      return ns.get(ns.idFromName('sala'));
    },
    async table() {
      return JSON.parse(await (await this.probe()).tableStats());
    },
    // /ice with the right password unless told otherwise: { status, body (parsed) }.
    async ice(pass = PASS) {
      const r = await fetch(`${url}/ice?pass=${encodeURIComponent(pass)}`, { signal: AbortSignal.timeout(20000) });
      return { status: r.status, headers: r.headers, body: await r.json() };
    },
    async dispose() {
      for (const s of sockets) { try { s.ws.close(); } catch { /* already closed */ } }
      await mf.dispose();
    },
  };
}

// Every other member sees one chat from `from`, in order, and nothing before it: proves that whatever was
// sent just before produced nothing for them and that the room still works.
async function barrier(from, all, text = 'barreira ' + Math.random()) {
  from.send({ type: 'chat', text });
  for (const s of all) {
    const m = await s.next();
    if (!m || m.type !== 'chat' || m.msg.text !== text) {
      throw new Error(`expected the barrier chat, got ${JSON.stringify(m)}`);
    }
  }
}

// The outcome of p, or a failure naming what did not come within ms.
function within(p, what, ms = 10000) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

// A local stand-in for the TURN service, reached through the room's TURN_API binding. Every request is kept in
// `requests`; `generate` and `revoke` say how it answers, and by default each new credential has a username of
// its own (u1, u2, ...) and every revocation succeeds.
const TURN_KEYS = { TURN_KEY_ID: 'kid123', TURN_KEY_TOKEN: 'tok456' };
const turnEntry = (n) => ({
  urls: ['turn:turn.example:3478?transport=udp', 'turns:turn.example:443?transport=tcp'],
  username: `u${n}`,
  credential: `c${n}`,
});
async function startTurn() {
  const svc = {
    requests: [],
    generate: (res, n) => svc.reply(res, 201, { iceServers: [{ urls: ['stun:stun.example:3478'] }, turnEntry(n)] }),
    revoke: (res) => svc.reply(res, 204),
    reply(res, status, body, type = 'application/json') {
      if (body === undefined) { res.writeHead(status); res.end(); return; }
      res.writeHead(status, { 'content-type': type });
      res.end(typeof body === 'string' ? body : JSON.stringify(body));
    },
    generated: () => svc.requests.filter((q) => q.url.endsWith('/generate-ice-servers')),
    // The usernames asked to be revoked, in order.
    revoked: () => svc.requests.map((q) => /\/credentials\/([^/]+)\/revoke$/.exec(q.url)).filter(Boolean)
      .map((m) => decodeURIComponent(m[1])),
    bindings: () => ({ ...TURN_KEYS, TURN_API: svc.url }),
    close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  };
  let made = 0;
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      svc.requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.url.endsWith('/generate-ice-servers')) svc.generate(res, ++made);
      else svc.revoke(res);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  svc.url = `http://127.0.0.1:${server.address().port}`;
  return svc;
}

// A recorder of the SFU's Connection API, reached through the room's SFU_API binding: it answers each operation
// with the real API's shape (new session ids, one answer track per asked track) and keeps every request, so the
// room's tests see exactly what it forwards. The media side is tests/lib/sfu.js's, used by the call suite.
const SFU_KEYS = { SFU_APP_ID: 'app789', SFU_APP_SECRET: 'segredo-do-app' };
async function startSfuApi() {
  const svc = { requests: [], down: false };
  let made = 0;
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const b = body ? JSON.parse(body) : null;
      svc.requests.push({ method: req.method, url: req.url, auth: req.headers.authorization, body: b });
      const send = (status, v) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(v)); };
      if (/\/sessions\/new$/.test(req.url)) return send(201, { sessionId: `s${++made}`.padEnd(32, '0') });
      const tracks = ((b && b.tracks) || []).map((t, i) => (t.trackName === 'nada'
        ? { ...t, errorCode: 'not_found', errorDescription: 'track not found' }
        : { mid: t.mid || String(10 + i), trackName: t.trackName, sessionId: t.sessionId })
      );
      if (/\/tracks\/new$/.test(req.url)) {
        const remote = tracks.some((t) => t.sessionId);
        return send(200, { requiresImmediateRenegotiation: remote, tracks,
          sessionDescription: { type: remote ? 'offer' : 'answer', sdp: 'v=0\r\n' } });
      }
      if (/\/tracks\/close$/.test(req.url)) return send(200, { requiresImmediateRenegotiation: false, tracks });
      return send(200, {});
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  svc.url = `http://127.0.0.1:${server.address().port}/v1`;
  svc.bindings = () => ({ ...SFU_KEYS, SFU_API: svc.url });
  svc.close = () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); };
  return svc;
}

module.exports = { startRoom, startTurn, startSfuApi, turnEntry, barrier, within, PASS, TURN_KEYS, SFU_KEYS };
