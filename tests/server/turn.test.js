'use strict';
// TURN credentials: one answer of the service shared by the room for a while, its lifetime told to pages, and
// what a password change takes back.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRoom, startTurn, turnEntry, PASS } = require('./harness.js');
const { constOf } = require('../lib/source.js');

const STUN = constOf('server/index.js', 'STUN');
const TTL = 4 * 3600;
const MIN = 60 * 1000;

// An answer with the stand-in's n-th credentials and a ttl within `slack` seconds below `most`.
function assertTurn(r, n, most = TTL, slack = 60) {
  assert.equal(r.status, 200);
  assert.deepEqual(r.body.iceServers, [STUN, { urls: ['stun:stun.example:3478'] }, turnEntry(n)]);
  assert.ok(Number.isInteger(r.body.ttl) && r.body.ttl <= most && r.body.ttl > most - slack, `ttl ${r.body.ttl}`);
}
const assertStunOnly = (r) => assert.deepEqual([r.status, r.body], [200, { iceServers: [STUN] }]);
const many = (n, fn) => Promise.all(Array.from({ length: n }, fn));

// One case: a TURN stand-in, and rooms using it (`open`) that are all disposed at the end.
async function withTurn(fn) {
  const turn = await startTurn();
  const rooms = [];
  const open = async (opts = {}) => {
    const room = await startRoom({ ...opts, bindings: { ...turn.bindings(), ...opts.bindings } });
    rooms.push(room);
    // As if ms had passed for the room's stored answers.
    room.age = async (ms) => (await room.probe()).ageTurn(ms);
    return room;
  };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-turn-'));
  try {
    await fn(turn, open, dir);
  } finally {
    for (const r of rooms) await r.dispose().catch(() => {});
    await turn.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

describe('TURN credentials', () => {
  it('a burst of /ice asks the service once; all get the same credentials and their lifetime', () =>
    withTurn(async (turn, open) => {
      const room = await open();
      // The service takes its time, so that the first hundred all arrive while it is still answering.
      const generate = turn.generate;
      turn.generate = (res, n) => setTimeout(() => generate(res, n), 300);
      const answers = await many(100, () => room.ice());
      for (let i = 0; i < 6; i++) answers.push(...(await many(50, () => room.ice())));
      for (const r of answers) assertTurn(r, 1, TTL, 120);
      assert.equal(turn.generated().length, 1);
      assert.deepEqual(turn.revoked(), []);
    }));

  it('an answer is handed out for 15 minutes with its ttl falling, then renewed', () =>
    withTurn(async (turn, open) => {
      const room = await open();
      assertTurn(await room.ice(), 1);
      // Near the end of its window the answer still has 3 h 46 min to live.
      await room.age(14 * MIN);
      assertTurn(await room.ice(), 1, TTL - 14 * 60);
      assert.equal(turn.generated().length, 1);
      await room.age(MIN);
      assertTurn(await room.ice(), 2);
      assertTurn(await room.ice(), 2);
      assert.equal(turn.generated().length, 2);
    }));

  it('with the service failing: STUN alone, asked again only after a pause; an older answer while it has an hour left', () =>
    withTurn(async (turn, open) => {
      const room = await open();
      const generate = turn.generate;
      turn.generate = (res) => turn.reply(res, 500, { error: 'x' });
      for (const r of await many(50, () => room.ice())) assertStunOnly(r);
      assertStunOnly(await room.ice());
      assert.equal(turn.generated().length, 1);
      await room.age(30 * 1000);
      assertStunOnly(await room.ice());
      assert.equal(turn.generated().length, 2);

      turn.generate = generate;
      await room.age(30 * 1000);
      assertTurn(await room.ice(), 3);

      // Due for renewal while the service fails again: the answer in hand is still good.
      turn.generate = (res) => res.socket.destroy();
      await room.age(15 * MIN);
      assertTurn(await room.ice(), 3, TTL - 15 * 60);
      assert.equal(turn.generated().length, 4);
      await room.age(2 * 60 * MIN + 45 * MIN - 30 * 1000);
      assertTurn(await room.ice(), 3, 60 * 60 + 30);
      await room.age(MIN);
      assertStunOnly(await room.ice());
    }));

  it('a service that never answers costs each request one timeout at most, and gives STUN alone', () =>
    withTurn(async (turn, open) => {
      const room = await open();
      turn.generate = () => { /* keeps the request open until the stand-in closes */ };
      const t0 = Date.now();
      for (const r of await many(20, () => room.ice())) assertStunOnly(r);
      assert.ok(Date.now() - t0 < 15000, `${Date.now() - t0} ms`);
      assert.equal(turn.generated().length, 1);
    }));

  it('a password change revokes every credential given under the old one, and new ones come', () =>
    withTurn(async (turn, open, dir) => {
      let room = await open({ persist: dir });
      assertTurn(await room.ice(), 1);
      await room.age(15 * MIN);
      assertTurn(await room.ice(), 2);
      // The room keeps a digest of the password, never the password itself.
      const stored = await (await room.probe()).turnRows();
      assert.ok(stored.includes('u1') && stored.includes('u2'));
      assert.ok(!stored.includes(PASS) && !stored.includes(encodeURIComponent(PASS)));
      await room.dispose();

      // A restart under the same password keeps the answer and takes nothing back.
      room = await open({ persist: dir });
      assertTurn(await room.ice(), 2);
      await room.dispose();
      assert.equal(turn.generated().length, 2);
      assert.deepEqual(turn.revoked(), []);

      // The new secret restarts the room.
      room = await open({ persist: dir, bindings: { ROOM_PASSWORD: 'nova senha' } });
      turn.requests = [];
      assert.equal((await room.ice(PASS)).status, 401);
      assert.deepEqual(turn.requests, []);
      assertTurn(await room.ice('nova senha'), 3);
      assert.deepEqual(turn.revoked().sort(), ['u1', 'u2']);
      for (const q of turn.requests.filter((x) => x.url.endsWith('/revoke'))) {
        assert.equal(q.method, 'POST');
        assert.match(q.url, /^\/v1\/turn\/keys\/kid123\/credentials\/u\d\/revoke$/);
        assert.equal(q.headers.authorization, 'Bearer tok456');
      }
      // Once revoked, never again.
      await room.age(15 * MIN);
      assertTurn(await room.ice('nova senha'), 4);
      assert.deepEqual(turn.revoked().sort(), ['u1', 'u2']);
    }));

  it('a revocation the service fails is asked again at the next renewal; new credentials come meanwhile', () =>
    withTurn(async (turn, open, dir) => {
      let room = await open({ persist: dir });
      assertTurn(await room.ice(), 1);
      await room.dispose();

      room = await open({ persist: dir, bindings: { ROOM_PASSWORD: 'nova senha' } });
      turn.revoke = (res) => turn.reply(res, 503);
      assertTurn(await room.ice('nova senha'), 2);
      assert.deepEqual(turn.revoked(), ['u1']);
      turn.revoke = (res) => turn.reply(res, 204);
      await room.age(15 * MIN);
      assertTurn(await room.ice('nova senha'), 3);
      assert.deepEqual(turn.revoked(), ['u1', 'u1']);
      await room.age(15 * MIN);
      assertTurn(await room.ice('nova senha'), 4);
      assert.deepEqual(turn.revoked(), ['u1', 'u1']);
    }));
});
