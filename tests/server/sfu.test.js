'use strict';
// The room's SFU operations: what it forwards to the Connection API, and what it refuses so that no member acts on
// another's session.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRoom, startSfuApi, barrier, SFU_KEYS } = require('./harness.js');

const OFFER = { type: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n' };
const ANSWER = { type: 'answer', sdp: 'v=0\r\n' };
let rid = 0;

// Sends one operation and resolves with the room's answer to it.
async function op(s, o) {
  const r = String(++rid);
  s.send({ type: 'sfu', rid: r, ...o });
  return s.next((m) => m && m.type === 'sfu' && m.rid === r);
}

describe('SFU state in the welcome', () => {
  const cases = [
    ['no app', {}, 'none'],
    ['an app', SFU_KEYS, 'on'],
    ['an app the owner turned off', { ...SFU_KEYS, SFU_OFF: '1' }, 'off'],
    ['an app with the switch back on', { ...SFU_KEYS, SFU_OFF: '0' }, 'on'],
  ];
  for (const [what, bindings, want] of cases) {
    it(`${what}: ${want}, and operations only where it is on`, async () => {
      const api = await startSfuApi();
      const room = await startRoom({ bindings: { ...bindings, SFU_API: api.url } });
      try {
        const a = await room.member({ name: 'ana', sfu: '1' });
        assert.equal(a.welcome.sfu, want);
        assert.equal(a.welcome.peers[0].sfu, true);
        const r = await op(a, { op: 'new' });
        assert.equal(r.status, want === 'on' ? 201 : 403);
        assert.equal(api.requests.length, want === 'on' ? 1 : 0);
      } finally {
        await room.dispose();
        await api.close();
      }
    });
  }
});

describe('SFU operations', () => {
  let api, room, a, b, c, sa, sb;
  before(async () => {
    api = await startSfuApi();
    room = await startRoom({ bindings: api.bindings() });
    a = await room.member({ name: 'ana', sfu: '1' });
    b = await room.member({ name: 'bia', sfu: '1' });
    c = await room.member({ name: 'caio' });  // an older page: no SFU
    await a.next('peer'); await a.next('peer'); await b.next('peer');
    assert.equal(c.welcome.peers.find((p) => p.id === c.id).sfu, false);
  });
  after(async () => {
    await room.dispose();
    await api.close();
  });

  it('a new session goes to the API with the app secret; the secret never reaches a member', async () => {
    const r = await op(a, { op: 'new' });
    assert.equal(r.status, 201);
    sa = r.body.sessionId;
    sb = (await op(b, { op: 'new' })).body.sessionId;
    const q = api.requests[0];
    assert.deepEqual([q.method, q.url, q.auth], ['POST', `/v1/apps/${SFU_KEYS.SFU_APP_ID}/sessions/new`, `Bearer ${SFU_KEYS.SFU_APP_SECRET}`]);
    for (const s of [a, b, c]) assert.ok(!JSON.stringify(s.seen).includes(SFU_KEYS.SFU_APP_SECRET));
  });

  it('publishing forwards only the known fields, and everyone sees the session and its track names', async () => {
    const n = api.requests.length;
    const r = await op(a, { op: 'tracks', session: sa, body: {
      sessionDescription: { ...OFFER, extra: 1 }, tracks: [{ location: 'local', mid: '0', trackName: 'voz', kind: 'x' }], junk: true,
    } });
    assert.equal(r.status, 200);
    assert.deepEqual(api.requests[n].body, { sessionDescription: OFFER, tracks: [{ location: 'local', mid: '0', trackName: 'voz' }] });
    assert.equal(api.requests[n].url, `/v1/apps/${SFU_KEYS.SFU_APP_ID}/sessions/${sa}/tracks/new`);
    for (const s of [a, b, c]) {
      const p = (await s.next((m) => m.type === 'peer' && m.peer.id === a.id)).peer;
      assert.deepEqual([p.ses, p.pubs], [sa, ['voz']]);
    }
  });

  it('pulling a published session and answering the SFU offer go through', async () => {
    let r = await op(b, { op: 'tracks', session: sb, body: { tracks: [{ location: 'remote', sessionId: sa, trackName: 'voz' }] } });
    assert.equal(r.status, 200);
    assert.equal(r.body.requiresImmediateRenegotiation, true);
    r = await op(b, { op: 'renegotiate', session: sb, body: { sessionDescription: ANSWER } });
    assert.equal(r.status, 200);
  });

  // Each is refused by the room itself: the API hears nothing of it.
  const refused = [
    ['tracks on another member\'s session', () => ({ op: 'tracks', session: sa, body: { sessionDescription: OFFER, tracks: [{ location: 'local', mid: '1', trackName: 'voz2' }] } })],
    ['closing another member\'s tracks', () => ({ op: 'close', session: sa, body: { tracks: [{ mid: '0' }], force: true } })],
    ['answering on another member\'s session', () => ({ op: 'renegotiate', session: sa, body: { sessionDescription: ANSWER } })],
    ['an unknown session', () => ({ op: 'close', session: 'f'.repeat(32), body: { tracks: [{ mid: '0' }], force: true } })],
    ['pulling a session no member publishes on', () => ({ op: 'tracks', session: sb, body: { tracks: [{ location: 'remote', sessionId: 'e'.repeat(32), trackName: 'voz' }] } })],
    ['pulling one\'s own session', () => ({ op: 'tracks', session: sb, body: { tracks: [{ location: 'remote', sessionId: sb, trackName: 'voz' }] } })],
    ['a local track without an offer', () => ({ op: 'tracks', session: sb, body: { tracks: [{ location: 'local', mid: '0', trackName: 'voz' }] } })],
    ['an answer given as an offer', () => ({ op: 'renegotiate', session: sb, body: { sessionDescription: OFFER } })],
    ['a track name with a path in it', () => ({ op: 'tracks', session: sb, body: { tracks: [{ location: 'remote', sessionId: sa, trackName: '../x' }] } })],
    ['a session id with a path in it', () => ({ op: 'close', session: '../../apps', body: { tracks: [{ mid: '0' }] } })],
    ['no tracks', () => ({ op: 'close', session: sb, body: { tracks: [] } })],
    ['an unknown operation', () => ({ op: 'delete', session: sb })],
    ['an operation named after a prototype field', () => ({ op: 'toString', session: sb })],
  ];
  for (const [what, make] of refused) {
    it(`refuses ${what}`, async () => {
      const n = api.requests.length;
      const r = await op(b, make());
      assert.equal(r.status, 400, JSON.stringify(r));
      assert.equal(api.requests.length, n);
    });
  }

  it('a member keeps its two newest sessions; an older one is no longer its own', async () => {
    const n = api.requests.length;
    assert.equal((await op(c, { op: 'close', session: sa, body: { tracks: [{ mid: '0' }], force: true } })).status, 400);
    assert.equal((await op(b, { op: 'new' })).status, 201);
    assert.equal((await op(b, { op: 'renegotiate', session: sb, body: { sessionDescription: ANSWER } })).status, 200);
    assert.equal((await op(b, { op: 'new' })).status, 201);
    assert.equal((await op(b, { op: 'renegotiate', session: sb, body: { sessionDescription: ANSWER } })).status, 400);
    assert.equal(api.requests.length, n + 3);
  });

  it('closing its track takes the session out of the member\'s record', async () => {
    const r = await op(a, { op: 'close', session: sa, body: { tracks: [{ mid: '0' }], force: true } });
    assert.equal(r.status, 200);
    const p = (await b.next((m) => m.type === 'peer' && m.peer.id === a.id)).peer;
    assert.deepEqual([p.ses, p.pubs], ['', []]);
    for (const s of [a, c]) await s.next((m) => m.type === 'peer' && m.peer.id === a.id);
    await barrier(a, [a, b, c]);
  });

  it('the same installation on a new socket keeps its session and what it publishes', async () => {
    const cid = 'c'.repeat(20) + 'sfu';
    const d = await room.member({ name: 'duda', sfu: '1', cid });
    const sd = (await op(d, { op: 'new' })).body.sessionId;
    await op(d, { op: 'tracks', session: sd, body: { sessionDescription: OFFER, tracks: [{ location: 'local', mid: '0', trackName: 'voz' }] } });
    const again = await room.member({ name: 'duda', sfu: '1', cid });
    const mine = again.welcome.peers.find((p) => p.id === again.id);
    assert.deepEqual([again.id, mine.ses, mine.pubs], [d.id, sd, ['voz']]);
    assert.equal((await op(again, { op: 'renegotiate', session: sd, body: { sessionDescription: ANSWER } })).status, 200);
  });

  it('an API that does not answer is a 502, and the room goes on', async () => {
    const dead = await startRoom({ bindings: { ...SFU_KEYS, SFU_API: 'http://127.0.0.1:9/v1' } });
    try {
      const m = await dead.member({ name: 'duda', sfu: '1' });
      assert.equal((await op(m, { op: 'new' })).status, 502);
      m.send({ type: 'chat', text: 'ainda aqui' });
      assert.equal((await m.next('chat')).msg.text, 'ainda aqui');
    } finally {
      await dead.dispose();
    }
  });
});
