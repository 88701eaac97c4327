'use strict';
// The worker entry: routes, password checks, the ICE list and its TURN request.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startRoom, startTurn, PASS, TURN_KEYS } = require('./harness.js');
const { ROOT } = require('../lib/room.js');
const { constOf } = require('../lib/source.js');

const STUN = constOf('server/index.js', 'STUN');
const CLOSE_BAD_PASSWORD = constOf('server/index.js', 'CLOSE_BAD_PASSWORD');

async function get(url, init) {
  const r = await fetch(url, init);
  return { status: r.status, headers: r.headers, body: await r.text() };
}

// Resolves with the first message and the close of a socket expected to be refused.
async function refusal(room, params) {
  const s = await room.join(params);
  const m = await s.next();
  return { m, close: await s.closed, rest: s.seen.slice(1) };
}

describe('routes', () => {
  let room;
  before(async () => { room = await startRoom(); });
  after(() => room.dispose());

  it('/v answers the version of the module text, with any password or none', async () => {
    const src = fs.readFileSync(path.join(ROOT, 'server/index.js'), 'utf8');
    const v = Number(/^const VERSION = (\d+);$/m.exec(src)[1]);
    for (const [q, init] of [['', {}], ['?pass=x', {}], [`?pass=${encodeURIComponent(PASS)}`, { method: 'POST' }]]) {
      const r = await get(room.url + '/v' + q, init);
      assert.equal(r.status, 200);
      assert.deepEqual(JSON.parse(r.body), { v, app: 'tagarel' });
      assert.equal(r.headers.get('content-type'), 'application/json');
      assert.equal(r.headers.get('access-control-allow-origin'), '*');
    }
    assert.equal(v, 8);
  });

  const notFound = ['/V', '/ws/', '/ice/', '/v/', '/', '/index.html', '/sala'];
  for (const p of notFound) {
    it(`${p} is no route: 404 "não encontrado" without the CORS header`, async () => {
      const r = await get(room.url + p + `?pass=${encodeURIComponent(PASS)}`);
      assert.equal(r.status, 404);
      assert.equal(r.body, 'não encontrado');
      assert.equal(r.headers.get('access-control-allow-origin'), null);
    });
  }

  it('/ws without the upgrade answers 426 before looking at the password', async () => {
    for (const q of ['', '?pass=errada', `?pass=${encodeURIComponent(PASS)}`]) {
      const r = await get(room.url + '/ws' + q);
      assert.equal(r.status, 426);
      assert.equal(r.body, 'esperado websocket');
      assert.equal(r.headers.get('access-control-allow-origin'), null);
    }
  });

  // Cases differ only in the password sent; each must be refused on both /ice and /ws.
  const wrong = [
    ['missing', undefined],
    ['empty', ''],
    ['wrong', 'errada'],
    ['a prefix', PASS.slice(0, -1)],
    ['the last character changed', PASS.slice(0, -1) + 'l'],
    ['one character longer', PASS + 'k'],
    ['different case', PASS.toUpperCase()],
    ['not percent-decoded', encodeURIComponent(PASS)],
  ];
  for (const [what, pass] of wrong) {
    it(`a password that is ${what} is refused on /ice and /ws`, async () => {
      const q = pass === undefined ? '' : `?pass=${encodeURIComponent(pass)}`;
      const r = await get(room.url + '/ice' + q);
      assert.equal(r.status, 401);
      assert.deepEqual(JSON.parse(r.body), { error: 'senha' });
      assert.equal(r.headers.get('content-type'), 'application/json');
      assert.equal(r.headers.get('access-control-allow-origin'), '*');
      assert.equal(r.headers.get('cache-control'), 'no-store');

      const { m, close, rest } = await refusal(room, { name: 'x', pass });
      assert.deepEqual(m, { type: 'error', reason: 'senha' });
      assert.deepEqual(close, { code: CLOSE_BAD_PASSWORD, reason: 'senha' });
      assert.deepEqual(rest, []);
    });
  }

  it('the right password opens /ice and /ws, and a refused socket never became a member', async () => {
    const r = await get(room.url + `/ice?pass=${encodeURIComponent(PASS)}`);
    assert.equal(r.status, 200);
    assert.deepEqual(JSON.parse(r.body), { iceServers: [STUN] });
    // The answer may carry TURN credentials, and its address the password: no cache may keep either.
    assert.equal(r.headers.get('cache-control'), 'no-store');
    const s = await room.member({ name: 'ana' });
    assert.deepEqual(s.welcome.peers.map((p) => p.name), ['ana']);
  });
});

describe('unset or empty ROOM_PASSWORD refuses everyone', () => {
  for (const [what, value] of [['unset', null], ['empty', '']]) {
    it(`${what}: /ice 401 and /ws ${CLOSE_BAD_PASSWORD} with no password, an empty one or any other`, async () => {
      const room = await startRoom({ bindings: { ROOM_PASSWORD: value } });
      try {
        for (const pass of [undefined, '', PASS, 'undefined']) {
          const q = pass === undefined ? '' : `?pass=${encodeURIComponent(pass)}`;
          assert.equal((await get(room.url + '/ice' + q)).status, 401);
          const { m, close } = await refusal(room, { pass });
          assert.deepEqual(m, { type: 'error', reason: 'senha' });
          assert.equal(close.code, CLOSE_BAD_PASSWORD);
        }
        assert.equal((await get(room.url + '/v')).status, 200);
      } finally {
        await room.dispose();
      }
    });
  }
});

describe('ICE list with TURN keys', () => {
  // Each case has a room of its own: the room keeps the service's answer for a while.
  let turn;
  before(async () => { turn = await startTurn(); });
  after(() => turn.close());
  async function withRoom(bindings, fn) {
    const room = await startRoom({ bindings });
    try { return await fn(room); } finally { await room.dispose(); }
  }

  const reply = (status, body, type) => (res) => turn.reply(res, status, body, type);
  const A = { urls: ['turn:turn.example:3478?transport=udp'], username: 'u', credential: 'c' };
  const B = { urls: 'turns:turn.example:443?transport=tcp', username: 'u', credential: 'c' };
  const S = { urls: ['stun:stun.example:3478'] };
  const cases = [
    ['an array of entries, empty ones dropped', reply(200, { iceServers: [A, null, B, false, 0] }), [STUN, A, B]],
    ['a single entry', reply(201, { iceServers: A }), [STUN, A]],
    ['STUN entries only', reply(201, { iceServers: [S] }), [STUN, S]],
    ['no iceServers member', reply(200, { other: 1 }), [STUN]],
    ['an error status', reply(500, { iceServers: [A] }), [STUN]],
    ['a redirect status', reply(302, { iceServers: [A] }), [STUN]],
    ['a body that is not JSON', reply(200, 'not json', 'text/plain'), [STUN]],
    ['a dropped connection', (res) => res.socket.destroy(), [STUN]],
  ];
  for (const [what, how, want] of cases) {
    it(`TURN answering ${what} gives ${want.length} entr${want.length > 1 ? 'ies' : 'y'}`, async () => {
      turn.generate = how;
      turn.requests = [];
      await withRoom(turn.bindings(), async (room) => {
        const r = await room.ice();
        assert.equal(r.status, 200);
        const { ttl, ...rest } = r.body;
        assert.deepEqual(rest, { iceServers: want });
        // The lifetime comes only with TURN credentials: 4 hours, less the moment the answer took.
        if (want.some((e) => e.username)) assert.ok(Number.isInteger(ttl) && ttl <= 14400 && ttl > 14340, String(ttl));
        else assert.equal(ttl, undefined);
        assert.equal(turn.requests.length, 1);
      });
    });
  }

  it('asks for 4-hour credentials with the key id and token', async () => {
    turn.generate = reply(201, { iceServers: [A] });
    turn.requests = [];
    await withRoom(turn.bindings(), (room) => room.ice());
    assert.equal(turn.requests.length, 1);
    const [q] = turn.requests;
    assert.equal(q.method, 'POST');
    assert.equal(q.url, '/v1/turn/keys/kid123/credentials/generate-ice-servers');
    assert.equal(q.headers.authorization, 'Bearer tok456');
    assert.equal(q.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(q.body), { ttl: 14400 });
  });

  it('a refused password never reaches the TURN service', async () => {
    turn.generate = reply(201, { iceServers: [A] });
    turn.requests = [];
    await withRoom(turn.bindings(), async (room) => {
      assert.equal((await room.ice('errada')).status, 401);
      assert.equal(turn.requests.length, 0);
    });
  });

  it('with the service unreachable the list is STUN alone', async () => {
    await withRoom({ ...TURN_KEYS, TURN_API: 'http://127.0.0.1:9' }, async (room) => {
      const r = await room.ice();
      assert.equal(r.status, 200);
      assert.deepEqual(r.body, { iceServers: [STUN] });
    });
  });

  it('with only one of the two keys set, the service is not asked', async () => {
    for (const b of [{ TURN_KEY_ID: 'k' }, { TURN_KEY_TOKEN: 't' }]) {
      turn.requests = [];
      await withRoom({ ...b, TURN_API: turn.url }, async (room) => {
        assert.deepEqual((await room.ice()).body, { iceServers: [STUN] });
      });
      assert.equal(turn.requests.length, 0);
    }
  });
});
