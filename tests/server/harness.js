'use strict';
// Runs server/index.js in workerd through Miniflare, on a real loopback port, for the room tests.
const path = require('node:path');
const { Miniflare, Log, LogLevel } = require('miniflare');
const { openSocket, ROOT } = require('../lib/room.js');

const PASS = 'sénha +/&=ok';

// bindings: worker bindings (ROOM_PASSWORD defaults to PASS; pass null to leave it unset).
// persist: a folder for the durable object's storage, or nothing for memory only.
async function startRoom({ bindings = {}, persist } = {}) {
  const b = { ROOM_PASSWORD: PASS, ...bindings };
  for (const k of Object.keys(b)) if (b[k] === null || b[k] === undefined) delete b[k];
  const mf = new Miniflare({
    modulesRoot: ROOT,
    // The probe is the room module plus one read-only method for looking into the table.
    modules: [
      { type: 'ESModule', path: path.join(ROOT, 'tests/server/probe.mjs') },
      { type: 'ESModule', path: path.join(ROOT, 'server/index.js') },
    ],
    compatibilityDate: '2025-06-01',
    durableObjects: { ROOM: { className: 'Room', useSQLite: true } },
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
    async table() {
      const ns = await mf.getDurableObjectNamespace('ROOM');
      return JSON.parse(await ns.get(ns.idFromName('sala')).tableStats());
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

module.exports = { startRoom, barrier, PASS };
