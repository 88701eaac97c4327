'use strict';
// Calls over real links: members behind NAT routers (symmetric and ordinary) and on a public address, a real
// TURN relay whose credentials the room gets from the TURN-key stand-in, random loss. Figures are printed; the
// benchmark (bench/network) holds the targets.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Net, sleep } = require('../lib/net.js');
const L = require('../lib/netcall.js');
const { flowsBothWays, figure } = require('./lib.js');

const PASS = 'senha-' + Math.random().toString(36).slice(2);
let net, turn, ana, bia, caio, davi;

before(async () => {
  net = await Net.create();
  turn = await net.turn();
  await net.room({ password: PASS, turn });
  const wav = L.makeSpeech(net.dir);
  // Ana and Bia behind carrier-grade (symmetric) NAT, Caio behind a home router, Davi on a public address.
  ana = await L.member(net, net.home('ana', 'symmetric'), wav, PASS);
  bia = await L.member(net, net.home('bia', 'symmetric'), wav, PASS);
  caio = await L.member(net, net.home('caio', 'cone'), wav, PASS);
  davi = await L.member(net, net.publicHost('davi'), wav, PASS);
});
after(() => net && net.close());
// Whatever a case did or failed to undo: every link clean, nobody in the call.
afterEach(async () => {
  for (const c of [ana, bia, caio, davi]) {
    if (!c) continue;
    net.clearFaults(c.where);
    await L.leave(c).catch((e) => console.error(`[${c.name}] leave:`, e.message));
  }
});

// Audio arrives on both sides for 4 s without a gap: a path that carries a burst and then nothing is no call.
async function steady(a, b) {
  for (const [x, y] of [[a, b], [b, a]]) await L.sample(x.page, y.id, 'steady');
  await sleep(4000);
  for (const [x, y] of [[a, b], [b, a]]) {
    const f = L.figures((await L.samples(x.page, 'steady')).rows);
    await L.stopSampling(x.page, 'steady');
    assert.ok(f.packets > 100 && f.gap < 1000, `${x.name} hears ${y.name}: ${f.packets} packets in 4 s, longest gap ${f.gap} ms`);
  }
}

test('two members behind symmetric NAT talk through the relay, audio both ways', async () => {
  const ms = await L.call(ana, bia);
  figure('relay: time from "Entrar na call" to audio both ways (ms)', ms);
  for (const [x, y] of [[ana, bia], [bia, ana]]) {
    const s = await L.stats(x.page, y.id);
    assert.ok(s.local === 'relay' || s.remote === 'relay', `${x.name}: a relay pair, got ${s.local}/${s.remote}`);
  }
  await steady(ana, bia);
  assert.ok(turn.requests > 0, 'the room asked the TURN-key service');
});

test('a member behind an ordinary NAT and one with a public address connect directly', async () => {
  figure('direct: time from "Entrar na call" to audio both ways (ms)', await L.call(caio, davi));
  for (const [x, y] of [[caio, davi], [davi, caio]]) {
    const s = await L.stats(x.page, y.id);
    assert.ok(s.local !== 'relay' && s.remote !== 'relay', `${x.name}: a direct pair, got ${s.local}/${s.remote}`);
    assert.equal(s.codec, 'opus+fec', `${x.name}: on a clean link voice goes out as Opus with in-band FEC, no RED`);
  }
  await steady(caio, davi);
});

// The room hands out the credentials it has for a quarter of an hour: on fresh storage it asks the service again.
async function freshRoom() {
  await net.roomSrv.stop();
  // The room's state, not the files it starts from (its variables, its log).
  const dir = path.join(net.dir, 'room');
  for (const f of fs.readdirSync(dir)) if (fs.statSync(path.join(dir, f)).isDirectory()) fs.rmSync(path.join(dir, f), { recursive: true, force: true });
  await net.roomSrv.start();
}

test('with a wrong or an expired TURN credential the call still connects directly and the page shows no error', async () => {
  try {
    for (const mode of ['wrong', 'expired']) {
      turn.mode = mode;
      const asked = turn.requests;
      await freshRoom();
      for (const c of [caio, davi]) {
        await c.page.reload();
        await L.until(c.page, () => typeof me === 'string' && !!me && iceServers.length > 1);
      }
      assert.equal(turn.requests, asked + 1, `${mode}: the room asked the service once, for everyone`);
      await L.call(caio, davi);
      await flowsBothWays(caio, davi);
      for (const c of [caio, davi]) {
        assert.deepEqual(await c.page.evaluate(() => window.__toasts), [], `${mode}: no toast`);
        assert.deepEqual(c.errors, [], `${mode}: no page error`);
        const kinds = await c.page.evaluate(async (id) => {
          const k = [];
          (await rtc.get(id).pc.getStats()).forEach((s) => { if (s.type === 'local-candidate') k.push(s.candidateType); });
          return k;
        }, c === caio ? davi.id : caio.id);
        assert.ok(!kinds.includes('relay'), `${mode}: the relay refused the credential`);
      }
      for (const c of [caio, davi]) await L.leave(c);
    }
  } finally {
    turn.mode = 'ok';
    await freshRoom();
    for (const c of [caio, davi]) await c.page.reload();
    for (const c of [caio, davi]) await L.until(c.page, () => typeof me === 'string' && !!me && iceServers.length > 1);
  }
});

// RED's state on each of the member's connections.
const redOn = (c) => c.page.evaluate(() => Object.fromEntries([...rtc.values()].map((r) => [r.id, r.tune.red])));

test('loss on one member\'s link: RED for its connections only, and concealment far below a plain pair\'s', async () => {
  await L.call(caio, davi);
  await L.join(bia);
  await L.meshUp([caio, davi, bia]);
  const ice = await caio.page.evaluate(() => iceServers);
  const plain = await L.plainPair(caio, davi, ice);
  try {
    await L.sample(davi.page, caio.id, 'loss');
    await L.sample(plain.b, null, 'loss');
    for (const pct of [10, 20]) {
      net.loss(caio.where, pct);
      const lossAt = Date.now();
      if (pct === 10) {
        await L.until(davi.page, (id) => rtc.get(id).tune.red, caio.id, 40000);
        figure('10 % loss: RED on after (ms)', Date.now() - lossAt);
        await L.until(caio.page, (id) => rtc.get(id).tune.red, davi.id, 20000);
        assert.deepEqual(await redOn(davi), { [caio.id]: true, [bia.id]: false }, 'Davi: RED towards Caio only');
        await L.sendsAs(davi.page, caio.id, 'red+fec');
        assert.equal((await L.stats(davi.page, bia.id)).codec, 'opus+fec', 'Davi sends plain Opus to Bia');
      }
      const from = Date.now() + 2000;   // the encoder's first reaction to the change
      await sleep(17000);
      const ours = L.figures((await L.samples(davi.page, 'loss', from)).rows);
      const base = L.figures((await L.samples(plain.b, 'loss', from)).rows);
      figure(`${pct} % loss: concealed share, ours / plain pair`, `${ours.concealed.toFixed(3)} / ${base.concealed.toFixed(3)}`);
      figure(`${pct} % loss: longest gap (ms), ours / plain pair`, `${ours.gap} / ${base.gap}`);
      assert.ok(ours.packets > 150, `${pct} %: audio kept arriving (${ours.packets} packets in 15 s)`);
      assert.ok(ours.gap < 1500, `${pct} %: no long gap (${ours.gap} ms)`);
      // The benchmark holds 20 %'s target (0.3×); here it must only stay far below. A plain pair with gaps of
      // more than half a second at this loss means the machine did not keep up with the pages (two busy cores
      // measured 1 s gaps on both pairs and concealment made of late packets): then there is nothing to compare.
      const most = pct === 10 ? 0.3 : 0.5;
      if (base.gap > 500) figure(`${pct} % loss: the machine starved both pairs (plain pair's gap ${base.gap} ms), not compared`, ours.concealed.toFixed(3));
      else assert.ok(ours.concealed <= most * base.concealed, `${pct} %: concealment at most ${most}× the plain pair's (${ours.concealed.toFixed(3)} / ${base.concealed.toFixed(3)})`);
    }
    net.loss(caio.where, 0);
    const clearAt = Date.now();
    await L.until(davi.page, (id) => !rtc.get(id).tune.red, caio.id, 60000);
    figure('loss gone: RED off after (ms)', Date.now() - clearAt);
  } finally {
    net.loss(caio.where, 0);
    await L.stopSampling(davi.page, 'loss');
    await plain.close();
  }
});

test('an older client that always sends RED and sets descriptions as they come talks to a new one', async () => {
  await davi.page.evaluate(() => { window.tuneVoice = () => {}; window.orderVoice = (sdp) => sdp; });
  try {
    await L.call(caio, davi);
    await flowsBothWays(caio, davi);
    assert.equal((await L.stats(davi.page, caio.id)).codec, 'red+fec', 'the older client sends RED, as before');
    assert.equal((await L.stats(caio.page, davi.id)).codec, 'opus+fec', 'the new one plain Opus on a clean link');
    await steady(caio, davi);
  } finally {
    await L.leave(davi).catch(() => {});
    await davi.page.reload();
    await L.until(davi.page, () => typeof me === 'string' && !!me);
  }
});
