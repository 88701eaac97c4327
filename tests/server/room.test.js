'use strict';
// The room object over real WebSockets: admission, presence, chat, state, relays and dropped input.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startRoom, barrier, within } = require('./harness.js');
const { constOf } = require('../lib/source.js');

const CLOSE_REPLACED = constOf('server/index.js', 'CLOSE_REPLACED');
const CLOSE_FULL = constOf('server/index.js', 'CLOSE_FULL');
const CLOSE_LOGOUT = constOf('client/app.js', 'CLOSE_LOGOUT');  // how the page leaves

const memberId = (cid) => crypto.createHash('sha256').update('qv:' + cid).digest('hex').slice(0, 8);
const HEX8 = /^[0-9a-f]{8}$/;
let seq = 0;
const cid = () => crypto.randomUUID().replace(/-/g, '') + (seq++).toString(16);
const rec = (o) => ({ voice: false, mute: false, deaf: false, sharing: false, sfu: false, ses: '', pubs: [], ...o });

// Each group of cases gets a room of its own, so a failure in one cannot leave members behind in another.
let room;
function freshRoom() {
  before(async () => { room = await startRoom(); });
  after(() => room.dispose());
}
const byId = (list) => [...list].sort((x, y) => (x.id < y.id ? -1 : 1));
// The member's own record in its welcome.
const own = (m) => m.welcome.peers.find((p) => p.id === m.id);

// Closes the given members and waits until a watcher has seen each of them leave, so the next case starts
// from an empty room.
async function leave(watcher, ...ms) {
  for (const m of ms) {
    m.close(CLOSE_LOGOUT);
    await watcher.next((x) => x.type === 'leave' && x.id === m.id);
  }
}
async function clear(...ms) {
  const w = await room.member({ name: 'vigia' });
  await leave(w, ...ms);
  w.close();
  await w.closed;
}

describe('admission', () => {
  freshRoom();
  it('welcome comes first with own id, everyone present and the history; the others get a peer', async () => {
    const a = await room.member({ name: 'ana', cid: cid() });
    assert.equal(a.seen[0].type, 'welcome');
    assert.match(a.id, HEX8);
    assert.deepEqual(a.welcome.peers, [rec({ id: a.id, name: 'ana' })]);
    assert.ok(Array.isArray(a.welcome.history));

    const b = await room.member({ name: 'bia', cid: cid(), voice: '1', mute: '0', deaf: '1', sharing: '1' });
    const bRec = rec({ id: b.id, name: 'bia', voice: true, deaf: true, sharing: true });
    assert.deepEqual(byId(b.welcome.peers), byId([rec({ id: a.id, name: 'ana' }), bRec]));
    assert.deepEqual(await a.next(), { type: 'peer', peer: bRec });
    // The public record has exactly these fields, in this order; the installation id never shows.
    assert.deepEqual(Object.keys(own(b)), ['id', 'name', 'voice', 'mute', 'deaf', 'sharing', 'sfu', 'ses', 'pubs']);
    await barrier(a, [a, b]);
    await clear(a, b);
  });

  // Names: what is asked for and what the room makes of it.
  const names = [
    ['absent', undefined, 'Anônimo'],
    ['empty', '', 'Anônimo'],
    ['only white space', ' \t  \n ', 'Anônimo'],
    ['spaces at both ends and inside', '  ana   maria  ', 'ana maria'],
    ['tabs and line breaks inside', 'ana\t\n bia', 'ana bia'],
    ['accented', 'João Conceição', 'João Conceição'],
    ['over 24 characters', 'abcdefghijklmnopqrstuvwxyz', 'abcdefghijklmnopqrstuvwx'],
    ['cut right after a space', 'abcdefghijklmnopqrstuvw xyz', 'abcdefghijklmnopqrstuvw '],
    ['cut in the middle of an emoji', 'a'.repeat(23) + '😀', 'a'.repeat(23)],
    ['with an emoji inside the limit', '😀'.repeat(12), '😀'.repeat(12)],
    ['with zero-width, joining and direction characters', '\u200ban\u200ca\u200d\u2060\u202e\u2066\ufeff\u00ad', 'ana'],
    ['with control characters', '\u0000a\u0007n\u001fa\u007f\u0085', 'ana'],
    ['of invisible characters around spaces', '\u200b ana \u2060 bia \u200e', 'ana bia'],
    ['of invisible characters only', '\u200b\u2060\u202e', 'Anônimo'],
    ['with emoji joined into one', '👩\u200d👩\u200d👧 \u2764\ufe0f\u200d🔥 👩🏽\u200d💻', '👩\u200d👩\u200d👧 \u2764\ufe0f\u200d🔥 👩🏽\u200d💻'],
    ['with selectors, tags and a grapheme joiner after letters',
      'a\ufe00n\ufe0fa\u034f\u{e0001}\u{e0041}\u{e007f}\u{e0100}', 'ana'],
    ['with Mongolian, Khmer, musical, shorthand and annotation format characters',
      '\u180ban\u180da\u17b4\u17b5\u{1d173}\u{1d17a}\u{1bca0}\ufff9\ufffa\ufffb\u2065', 'ana'],
    ['with fillers that only add blank space', '\u3164an\u115fa\uffa0\u2800 bia\u1160', 'ana bia'],
    ['of fillers only', '\u3164\u115f\uffa0\u2800', 'Anônimo'],
    ['decomposed, kept composed', 'Jose\u0301 Conceic\u0327a\u0303o', 'José Conceição'],
    ['decomposed over 24 characters, cut after composing', 'e\u0301'.repeat(25), 'é'.repeat(24)],
    ['with emoji selectors, a keycap and a subdivision flag',
      '\u2764\ufe0f 1\ufe0f\u20e3 \u263a\ufe0e 🏴\u{e0067}\u{e0062}\u{e0073}\u{e0063}\u{e0074}\u{e007f}',
      '\u2764\ufe0f 1\ufe0f\u20e3 \u263a\ufe0e 🏴\u{e0067}\u{e0062}\u{e0073}\u{e0063}\u{e0074}\u{e007f}'],
  ];
  for (const [what, name, want] of names) {
    it(`a name ${what} becomes ${JSON.stringify(want)}`, async () => {
      const s = await room.member({ name });
      assert.equal(own(s).name, want);
      await clear(s);
    });
  }

  it('equal names, whatever their case, get (2), (3) after the cut; freed names are given again', async () => {
    const long = 'x'.repeat(30);
    const asks = ['ana', 'Ana', 'ANA', long, long, 'Ana (2)'];
    const got = [];
    const ms = [];
    for (const name of asks) {
      const m = await room.member({ name, cid: cid() });
      got.push(own(m).name);
      ms.push(m);
    }
    assert.deepEqual(got, ['ana', 'Ana (2)', 'ANA (3)', 'x'.repeat(24), 'x'.repeat(24) + ' (2)', 'Ana (2) (2)']);
    await leave(ms[1], ms[0]);
    const again = await room.member({ name: 'ANA' });
    assert.equal(own(again).name, 'ANA');
    await clear(...ms.slice(1), again);
  });

  it('lookalikes of a name present, made with invisible characters, get their number like the name itself', async () => {
    const asks = ['ana', 'ana\u200b', '\u0000ana', 'ana\u2060', '\u202eana'];
    const ms = [];
    for (const name of asks) ms.push(await room.member({ name, cid: cid() }));
    assert.deepEqual(ms.map((m) => own(m).name), ['ana', 'ana (2)', 'ana (3)', 'ana (4)', 'ana (5)']);
    await clear(...ms);
  });

  // Names that draw like one already present, or are the same text in another Unicode form.
  const england = '🏴\u{e0067}\u{e0062}\u{e0065}\u{e006e}\u{e0067}\u{e007f}';
  const alike = [
    // [present, asked, given]
    ['José', 'Jose\u0301', 'José (2)'],
    ['Jose\u0301', 'JOSÉ', 'JOSÉ (2)'],
    ['😀😀', '😀\u200d😀', '😀\u200d😀 (2)'],
    ['ana 😀', 'ana 😀\ufe0f', 'ana 😀\ufe0f (2)'],
    ['ana 1', 'ANA 1\ufe0f', 'ANA 1\ufe0f (2)'],
    ['🏴', england, england + ' (2)'],
  ];
  for (const [present, asked, given] of alike) {
    it(`${JSON.stringify(asked)} beside ${JSON.stringify(present)} becomes ${JSON.stringify(given)}`, async () => {
      const a = await room.member({ name: present });
      const b = await room.member({ name: asked });
      assert.equal(own(b).name, given);
      await clear(a, b);
    });
  }

  // Member ids from installation ids.
  it('an installation id of 16 or more allowed characters gives the same derived id on every connection', async () => {
    const cases = [
      ['0123456789abcdef', '0123456789abcdef'],
      ['0123456789abcdef0123456789abcdef', '0123456789abcdef0123456789abcdef'],
      ['Ab-_'.repeat(4), 'Ab-_'.repeat(4)],
      // Characters outside letters, digits, "_" and "-" are removed before anything else.
      ['01234567.89ab/cdef%20!', '0123456789abcdef20'],
      // Only the first 40 allowed characters count.
      ['a'.repeat(40) + 'bbbb', 'a'.repeat(40)],
    ];
    for (const [raw, clean] of cases) {
      const first = await room.member({ cid: raw });
      assert.equal(first.id, memberId(clean), raw);
      await clear(first);
      const second = await room.member({ cid: raw });
      assert.equal(second.id, first.id, raw);
      await clear(second);
    }
  });

  it('a missing or shorter installation id gives a fresh random id on each connection', async () => {
    // The last two would reach 16 if the removed characters counted (a non-ASCII letter among them).
    for (const c of [undefined, '', '0123456789abcde', '0123456789abcde!!!!', '0123456789abcdeé']) {
      const a = await room.member({ cid: c });
      await clear(a);
      const b = await room.member({ cid: c });
      await clear(b);
      assert.match(a.id, HEX8);
      assert.match(b.id, HEX8);
      assert.notEqual(a.id, b.id, String(c));
    }
  });

  // Query flags: true only for the exact "1"; sharing only together with voice.
  const flags = [
    [{ voice: '1', mute: '1', deaf: '1', sharing: '1' }, { voice: true, mute: true, deaf: true, sharing: true }],
    [{ voice: '1', mute: '0', deaf: '0', sharing: '0' }, { voice: true }],
    [{ sharing: '1', mute: '1' }, { mute: true }],
    [{ voice: '0', sharing: '1' }, {}],
    [{ voice: 'true', mute: 'yes', deaf: '01', sharing: '1' }, {}],
    [{ voice: '1 ', mute: ' 1' }, {}],
  ];
  for (const [q, want] of flags) {
    it(`flags ${JSON.stringify(q)} give ${JSON.stringify(want)}`, async () => {
      const s = await room.member({ name: 'f', ...q });
      assert.deepEqual(own(s), rec({ id: s.id, name: 'f', ...want }));
      await clear(s);
    });
  }
});

describe('lookalikes of a name present', () => {
  freshRoom();
  let ana;
  before(async () => { ana = await room.member({ name: 'ana' }); });
  // Each draws exactly as "ana", or as "ana" with blank space beside it.
  const lookalikes = [
    ['a combining grapheme joiner', 'an\u034fa'],
    ['a variation selector after a letter', 'ana\ufe0f'],
    ['the first variation selector', 'a\ufe00na'],
    ['a variation selector beyond the sixteenth', 'ana\u{e0100}'],
    ['tag characters', 'ana\u{e0000}\u{e0061}\u{e007f}'],
    ['Mongolian free variation selectors', 'a\u180bn\u180ca\u180d'],
    ['Khmer inherent vowels', 'an\u17b4a\u17b5'],
    ['musical beam and phrase marks', 'ana\u{1d173}\u{1d17a}'],
    ['interlinear annotation marks', '\ufff9ana\ufffa\ufffb'],
    ['the reserved U+2065', 'an\u2065a'],
    ['a shorthand format control', 'ana\u{1bca0}'],
    ['a Hangul choseong filler', 'ana\u115f'],
    ['a Hangul filler', '\u3164ana'],
    ['a halfwidth Hangul filler', 'ana\uffa0'],
    ['a braille blank', 'ana\u2800'],
  ];
  for (const [what, name] of lookalikes) {
    it(`"ana" with ${what} gets (2)`, async () => {
      const b = await room.member({ name });
      assert.equal(own(b).name, 'ana (2)');
      await leave(ana, b);
    });
  }
});

// Until the watcher has seen the peer of each given member, so that its next message comes after them.
async function seen(watcher, ...ms) {
  for (const m of ms) await watcher.next((x) => x.type === 'peer' && x.peer.id === m.id);
}

describe('members limit', () => {
  freshRoom();
  it(`the 51st is refused with "cheia" and ${CLOSE_FULL}; a returning one is let in, and a freed place is given again`, async () => {
    const cids = Array.from({ length: 50 }, cid);
    const ms = [];
    for (const c of cids) ms.push(await room.member({ name: 'm', cid: c }));
    const [first, last] = [ms[0], ms[49]];
    await seen(first, last);

    const refused = async (params) => {
      const s = await room.join({ name: 'tarde', ...params });
      assert.deepEqual(await within(s.closed, 'close'), { code: CLOSE_FULL, reason: 'cheia' });
      assert.deepEqual(s.seen, [{ type: 'error', reason: 'cheia' }]);
    };
    await refused({ cid: cid() });
    await refused({});
    await Promise.all([1, 2, 3].map(() => refused({ voice: '1' })));
    await barrier(first, [first, last]);

    // A returning installation takes its own place.
    const back = await room.member({ name: 'm', cid: cids[10] });
    assert.equal(back.id, ms[10].id);
    assert.equal(back.welcome.peers.length, 50);
    assert.equal((await within(ms[10].closed, 'close')).code, CLOSE_REPLACED);
    await seen(first, back);

    await leave(last, first);
    const next = await room.member({ name: 'nova' });
    assert.equal(next.welcome.peers.length, 50);
    await refused({});
    await leave(next, ...ms.slice(1, 10), back, ...ms.slice(11));
    next.close();
    await within(next.closed, 'close');
  });
});

describe('call limit', () => {
  freshRoom();
  it('the 17th in the call stays out with "call cheia", seen out by all; those in it stay; a freed place is taken', async () => {
    const cids = Array.from({ length: 16 }, cid);
    const calls = [];
    for (const [i, c] of cids.entries()) calls.push(await room.member({ name: `v${i}`, cid: c, voice: '1', sharing: '1' }));
    const w = calls[0];
    await seen(w, calls[15]);
    const CALL_FULL = { type: 'error', reason: 'call cheia' };

    // Asking by the query: welcomed out of the call, then told why.
    const q = await room.member({ name: 'q', voice: '1', sharing: '1', mute: '1' });
    const qRec = rec({ id: q.id, name: 'q', mute: true });
    assert.deepEqual(own(q), qRec);
    assert.deepEqual(await q.next(), CALL_FULL);
    assert.deepEqual(await w.next(), { type: 'peer', peer: qRec });

    // Asking by a state message: the record goes to all as usual, out of the call, and the error to the asker.
    const s = await room.member({ name: 's' });
    await seen(w, s);
    s.send({ type: 'state', voice: true, sharing: true, deaf: true });
    const sOut = { type: 'peer', peer: rec({ id: s.id, name: 's', deaf: true }) };
    assert.deepEqual(await s.next(), sOut);
    assert.deepEqual(await s.next(), CALL_FULL);
    assert.deepEqual(await w.next(), sOut);
    await barrier(s, [s, w]);

    // Those in the call change their state freely, and one coming back on a new socket keeps its place.
    w.send({ type: 'state', voice: true, mute: true });
    const wRec = rec({ id: w.id, name: 'v0', voice: true, sharing: true, mute: true });
    assert.deepEqual(await w.next(), { type: 'peer', peer: wRec });
    const back = await room.member({ name: 'v3', cid: cids[3], voice: '1' });
    assert.deepEqual(own(back), rec({ id: calls[3].id, name: 'v3', voice: true }));
    await seen(w, back);
    await barrier(back, [back, w]);

    // A place freed in the call is taken by the next who asks.
    calls[1].send({ type: 'state', voice: false });
    await w.next((x) => x.type === 'peer' && x.peer.id === calls[1].id);
    s.send({ type: 'state', voice: true });
    const sIn = { type: 'peer', peer: rec({ id: s.id, name: 's', voice: true, deaf: true }) };
    assert.deepEqual(await s.next((x) => x.type === 'peer' && x.peer.id === s.id), sIn);
    assert.deepEqual(await w.next(), sIn);
    await barrier(s, [s, w]);
    // Now full again, for the one who asked first.
    q.send({ type: 'state', voice: true });
    const mine = (x) => x.type === 'error' || (x.type === 'peer' && x.peer.id === q.id);
    assert.deepEqual(await q.next(mine), { type: 'peer', peer: qRec });
    assert.deepEqual(await q.next(), CALL_FULL);
    // Errors went only to those kept out, once each time.
    assert.deepEqual([w, s, back].map((m) => m.all('error').length), [0, 1, 0]);
    await clear(...calls.filter((m, i) => i !== 3), back, q, s);
  });
});

describe('replacement', () => {
  freshRoom();
  it(`the same installation again: old socket ${CLOSE_REPLACED}, others get a peer and no leave, the id stays`, async () => {
    const c = cid();
    const other = await room.member({ name: 'bia', cid: cid() });
    const old = await room.member({ name: 'ana', cid: c, voice: '1' });
    assert.equal((await other.next()).type, 'peer');

    const neu = await room.member({ name: 'ana', cid: c });
    assert.deepEqual(await old.closed, { code: CLOSE_REPLACED, reason: 'substituida' });
    assert.equal(neu.id, old.id);
    // Only the new socket is present, under the same id, with the state it arrived with.
    assert.deepEqual(byId(neu.welcome.peers), byId([rec({ id: other.id, name: 'bia' }), rec({ id: neu.id, name: 'ana' })]));
    assert.deepEqual(await other.next(), { type: 'peer', peer: rec({ id: neu.id, name: 'ana' }) });
    await barrier(other, [other, neu]);
    // Nothing after the replacement reached the old socket.
    assert.equal(old.all('chat').length, 0);

    // Signals to that id now reach the new socket.
    other.send({ type: 'signal', to: neu.id, data: { pc: 'p1' } });
    assert.deepEqual(await neu.next(), { type: 'signal', from: other.id, data: { pc: 'p1' } });
    await clear(other, neu);
  });

  it('the name is computed afresh and may lose its old suffix', async () => {
    const a = await room.member({ name: 'ana', cid: cid() });
    const c = cid();
    const b = await room.member({ name: 'ana', cid: c });
    assert.equal(own(b).name, 'ana (2)');
    await leave(b, a);
    const b2 = await room.member({ name: 'ana', cid: c });
    assert.equal(b2.id, b.id);
    assert.deepEqual(b2.welcome.peers, [rec({ id: b.id, name: 'ana' })]);
    assert.equal((await b.closed).code, CLOSE_REPLACED);
    await clear(b2);
  });

  it('two sockets of one installation arriving together leave exactly one present', async () => {
    const c = cid();
    const watcher = await room.member({ name: 'w' });
    const [x, y] = await Promise.all([room.join({ cid: c }), room.join({ cid: c })]);
    const closed = await Promise.race([x.closed.then(() => [x, y]), y.closed.then(() => [y, x])]);
    assert.equal((await closed[0].closed).code, CLOSE_REPLACED);
    const late = await room.member({ name: 'late' });
    assert.deepEqual(late.welcome.peers.filter((p) => p.id === memberId(c)).length, 1);
    await clear(watcher, late);
    closed[1].close();
    await closed[1].closed;
  });

  it('an installation id whose short id collides with a present member does not replace that member', async () => {
    // Found by a birthday search: distinct ids with the same first 32 bits of their digest.
    const [c1, c2] = ['collide000000073562', 'collide000000101778'];
    assert.equal(memberId(c1), memberId(c2));
    const a = await room.member({ name: 'ana', cid: c1 });
    const b = await room.member({ name: 'bia', cid: c2 });
    assert.equal(a.id, memberId(c1));
    assert.notEqual(b.id, a.id);
    assert.match(b.id, HEX8);
    assert.deepEqual(b.welcome.peers.map((p) => p.id).sort(), [a.id, b.id].sort());
    assert.equal((await a.next()).type, 'peer');
    await barrier(b, [a, b]);
    await clear(a, b);
  });
});

describe('chat', () => {
  freshRoom();
  it('is stored and broadcast to everyone, the sender included, in order', async () => {
    const a = await room.member({ name: 'ana' });
    const b = await room.member({ name: 'bia' });
    await a.next('peer');
    const before = Date.now();
    a.send({ type: 'chat', text: 'primeira' });
    a.send({ type: 'chat', text: 'segunda' });
    for (const s of [a, b]) {
      const m1 = await s.next();
      const m2 = await s.next();
      assert.deepEqual(Object.keys(m1), ['type', 'msg']);
      assert.deepEqual(Object.keys(m1.msg), ['id', 'name', 'text', 'ts']);
      assert.deepEqual([m1.msg.name, m1.msg.text, m2.msg.text], ['ana', 'primeira', 'segunda']);
      assert.ok(Number.isInteger(m1.msg.id) && m2.msg.id > m1.msg.id);
      assert.ok(m1.msg.ts >= before - 5000 && m1.msg.ts <= Date.now() + 5000);
    }
    const c = await room.member({ name: 'caio' });
    const last = c.welcome.history.slice(-2);
    assert.deepEqual(last.map((m) => [m.name, m.text]), [['ana', 'primeira'], ['ana', 'segunda']]);
    await clear(a, b, c);
  });

  // Texts that differ only in data: what is sent and what is stored and broadcast (null: nothing).
  const texts = [
    ['trimmed at both ends', '  \n oi gente \t ', 'oi gente'],
    ['white space only', ' \n\t ', null],
    ['empty', '', null],
    ['absent', undefined, null],
    ['false', false, null],
    ['zero', 0, null],
    ['a number', 42, '42'],
    ['2000 characters', 'a'.repeat(2000), 'a'.repeat(2000)],
    ['2500 characters', 'b'.repeat(2500), 'b'.repeat(2000)],
    ['cut after the trim, so it may end in white space', ' ' + 'c'.repeat(1999) + '   d', 'c'.repeat(1999) + ' '],
    ['cut in the middle of an emoji', 'e' + '😀'.repeat(1000), 'e' + '😀'.repeat(999)],
    ['holding a lone surrogate', 'f\ud83dg', 'f\ufffdg'],
    ['markup, kept as it is', '<b>&amp;</b>', '<b>&amp;</b>'],
  ];
  it('texts are trimmed and cut to 2000 characters; empty ones are dropped; history matches the broadcast', async () => {
    const a = await room.member({ name: 'ana' });
    for (const [what, text, want] of texts) {
      a.send({ type: 'chat', text });
      if (want === null) { await barrier(a, [a]); continue; }
      const m = await a.next();
      assert.equal(m.type, 'chat', what);
      assert.equal(m.msg.text, want, what);
    }
    const b = await room.member({ name: 'bia' });
    const want = texts.filter((t) => t[2] !== null).map((t) => t[2]);
    const stored = b.welcome.history.filter((m) => !m.text.startsWith('barreira')).map((m) => m.text);
    assert.deepEqual(stored.slice(-want.length), want);
    await clear(a, b);
  });
});

describe('state', () => {
  freshRoom();
  const steps = [
    // [message, record after it]
    [{ voice: true }, { voice: true }],
    [{ sharing: true }, { voice: true, sharing: true }],
    [{}, { voice: true, sharing: true }],
    [{ mute: 1, deaf: 'x' }, { voice: true, sharing: true, mute: true, deaf: true }],
    [{ mute: null, deaf: '', other: true }, { voice: true, sharing: true }],
    [{ voice: 0 }, {}],
    [{ sharing: true }, {}],
    [{ voice: true, sharing: true, mute: false }, { voice: true, sharing: true }],
    [{ voice: false, sharing: true }, {}],
  ];
  it('updates only the fields present, forces sharing off outside the call, and is broadcast to all', async () => {
    const a = await room.member({ name: 'ana' });
    const b = await room.member({ name: 'bia' });
    await a.next('peer');
    for (const [msg, want] of steps) {
      a.send({ type: 'state', ...msg });
      for (const s of [a, b]) {
        assert.deepEqual(await s.next(), { type: 'peer', peer: rec({ id: a.id, name: 'ana', ...want }) }, JSON.stringify(msg));
      }
    }
    // A newcomer sees the stored state.
    a.send({ type: 'state', voice: true, mute: true });
    await b.next('peer');
    const c = await room.member({ name: 'caio' });
    assert.deepEqual(c.welcome.peers.find((p) => p.id === a.id), rec({ id: a.id, name: 'ana', voice: true, mute: true }));
    await clear(a, b, c);
  });
});

describe('relays', () => {
  freshRoom();
  let a, b, c;
  before(async () => {
    a = await room.member({ name: 'ana' });
    b = await room.member({ name: 'bia' });
    c = await room.member({ name: 'caio' });
    await a.next('peer'); await a.next('peer'); await b.next('peer');
  });

  const data = { pc: 'abcd1234', description: { type: 'offer', sdp: 'v=0\r\n' } };
  const relays = [
    ['signal with data', { type: 'signal', data }, { data }],
    ['signal with a candidate', { type: 'signal', data: { pc: 'x', candidate: { candidate: 'c', sdpMid: '0' } } },
      { data: { pc: 'x', candidate: { candidate: 'c', sdpMid: '0' } } }],
    ['signal with null data', { type: 'signal', data: null }, { data: null }],
    ['signal with a string as data', { type: 'signal', data: 'oi' }, { data: 'oi' }],
    ['signal without data', { type: 'signal' }, {}],
    ['watch', { type: 'watch' }, {}],
    ['unwatch', { type: 'unwatch' }, {}],
    ['watch with data and extra fields', { type: 'watch', data: [1], from: 'ffffffff', x: 1 }, { data: [1] }],
  ];
  for (const [what, msg, extra] of relays) {
    it(`${what} reaches only the addressee, as exactly type, from and data`, async () => {
      a.send({ ...msg, to: b.id });
      const got = await b.next();
      assert.deepEqual(got, { type: msg.type, from: a.id, ...extra });
      assert.deepEqual(Object.keys(got), ['type', 'from', ...Object.keys(extra)]);
      await barrier(b, [a, b, c]);
    });
  }

  it('a member may address itself', async () => {
    a.send({ type: 'signal', to: a.id, data: 1 });
    assert.deepEqual(await a.next(), { type: 'signal', from: a.id, data: 1 });
    await barrier(c, [a, b, c]);
  });

  const nowhere = [['an id nobody has', 'ffffffff'], ['no to', undefined], ['an upper-case id', null], ['a number', 12345678]];
  for (const [what, to] of nowhere) {
    it(`a relay to ${what} is dropped`, async () => {
      const t = to === null ? b.id.toUpperCase() : to;
      if (t === b.id) return; // an all-digit id has no upper case
      for (const type of ['signal', 'watch', 'unwatch']) a.send({ type, to: t, data: 1 });
      await barrier(a, [a, b, c]);
    });
  }

  it('a relay to a member that has just left is dropped', async () => {
    const d = await room.member({ name: 'duda' });
    for (const s of [a, b, c]) await s.next('peer');
    await leave(a, d);
    for (const s of [b, c]) await s.next('leave');
    a.send({ type: 'signal', to: d.id, data: 1 });
    await barrier(a, [a, b, c]);
  });
});

describe('dropped input', () => {
  freshRoom();
  let a, b;
  before(async () => {
    a = await room.member({ name: 'ana' });
    b = await room.member({ name: 'bia' });
    await a.next('peer');
  });

  // A frame of exactly n UTF-16 units whose text is 'lim' followed by emoji, so that counting bytes would
  // already go over the limit.
  const frame = (n) => {
    const head = JSON.stringify({ type: 'chat', text: 'lim' }).slice(0, -2);
    const tail = '"}';
    const room4 = n - head.length - tail.length;
    const s = head + '😀'.repeat(Math.floor(room4 / 2)) + ' '.repeat(room4 % 2) + tail;
    assert.equal(s.length, n);
    return s;
  };

  it('a frame of 64,000 characters is processed', async () => {
    a.sendRaw(frame(64000));
    for (const s of [a, b]) {
      const m = await s.next();
      assert.equal(m.type, 'chat');
      assert.equal(m.msg.text.length, 2000 - 1);
      assert.ok(m.msg.text.startsWith('lim😀'));
    }
  });

  const junk = [
    ['64,001 characters', frame(64001)],
    ['a binary frame', new Uint8Array(Buffer.from(JSON.stringify({ type: 'chat', text: 'bin' })))],
    ['not JSON', 'oi gente'],
    ['broken JSON', '{"type":"chat","text":"x"'],
    ['a JSON string', '"chat"'],
    ['JSON null', 'null'],
    ['a JSON number', '7'],
    ['a JSON array', '[{"type":"chat","text":"x"}]'],
    ['an object without type', '{"text":"x"}'],
    ['an unknown type', '{"type":"kick","to":"x"}'],
    ['a type in other case', '{"type":"CHAT","text":"x"}'],
    ['a non-string type', '{"type":["chat"],"text":"x"}'],
    ['a welcome from the client', '{"type":"welcome","you":"x"}'],
    ['an almost-ping', 'ping '],
    ['a PING', 'PING'],
    ['an empty frame', ''],
  ];
  for (const [what, raw] of junk) {
    it(`${what} is dropped without an answer, and the room still works`, async () => {
      a.sendRaw(raw);
      await barrier(a, [a, b]);
      await barrier(b, [a, b]);
    });
  }

  it('"ping" is answered with "pong" and nothing else', async () => {
    a.sendRaw('ping');
    assert.equal(await a.next(), 'pong');
    await barrier(b, [a, b]);
  });
});

describe('leaving', () => {
  freshRoom();
  for (const [what, code] of [[`with ${CLOSE_LOGOUT}`, CLOSE_LOGOUT], ['without a code', undefined]]) {
    it(`a member closing ${what} gets 1000 "tchau" and the others a leave`, async () => {
      const a = await room.member({ name: 'ana' });
      const b = await room.member({ name: 'bia', voice: '1' });
      await a.next('peer');
      b.close(code);
      assert.deepEqual(await a.next(), { type: 'leave', id: b.id });
      assert.deepEqual(await b.closed, { code: 1000, reason: 'tchau' });
      const c = await room.member({ name: 'caio' });
      assert.deepEqual(c.welcome.peers.map((p) => p.name).sort(), ['ana', 'caio']);
      await clear(a, c);
    });
  }

  it('a connection dropped without a close frame is seen as a leave', async () => {
    const a = await room.member({ name: 'ana' });
    const b = await room.member({ name: 'bia' });
    await a.next('peer');
    b.drop();
    assert.deepEqual(await a.next(), { type: 'leave', id: b.id });
    await barrier(a, [a]);
  });
});
