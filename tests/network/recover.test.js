'use strict';
// Calls that lose their path: a member's address changes mid-call (a laptop leaving Wi-Fi for mobile data),
// a member cut off for 15 s, and a pair where one side is an older client without ICE restart.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Net, sleep } = require('../lib/net.js');
const L = require('../lib/netcall.js');
const { flowsBothWays, figure } = require('./lib.js');

const PASS = 'senha-' + Math.random().toString(36).slice(2);
const LEAVE_GRACE_MS = 9000;   // a member in the call is announced gone only after 8 s
let net, ana, caio, davi;

before(async () => {
  net = await Net.create();
  const turn = await net.turn();
  await net.room({ password: PASS, turn });
  const wav = L.makeSpeech(net.dir);
  ana = await L.member(net, net.home('ana', 'symmetric'), wav, PASS);
  caio = await L.member(net, net.home('caio', 'cone'), wav, PASS);
  davi = await L.member(net, net.publicHost('davi'), wav, PASS);
});
after(() => net && net.close());
afterEach(async () => {
  for (const c of [ana, caio, davi]) {
    if (!c) continue;
    net.clearFaults(c.where);
    await L.leave(c).catch((e) => console.error(`[${c.name}] leave:`, e.message));
  }
});

// Whether the connection to `id` is still the same RTCPeerConnection object as at the mark.
const mark = (page, id) => page.evaluate((id) => { rtc.get(id).pc.__mark = 1; }, id);
const marked = (page, id) => page.evaluate((id) => !!(rtc.has(id) && rtc.get(id).pc.__mark), id);

// The address of `mover` changes mid-call; `other` hears it again by an ICE restart of the same connection.
async function moveAndRecover(mover, other, how) {
  await mark(mover.page, other.id);
  await mark(other.page, mover.id);
  const welcomes = await mover.page.evaluate(() => window.__welcomes);
  await L.sample(other.page, mover.id, 'move');
  await L.sample(mover.page, other.id, 'move');
  const t0 = Date.now();
  await net.moveAddress(mover.where, how);
  await L.until(mover.page, (n) => window.__welcomes > n, welcomes, 25000);
  await flowsBothWays(mover, other);
  await sleep(1000);
  const heard = L.figures((await L.samples(other.page, 'move', t0 - 500)).rows);
  const back = L.figures((await L.samples(mover.page, 'move', t0 - 500)).rows);
  await L.stopSampling(other.page, 'move');
  await L.stopSampling(mover.page, 'move');
  assert.ok(await marked(mover.page, other.id), 'the mover kept its connection (ICE restart, no rebuild)');
  assert.ok(await marked(other.page, mover.id), 'the other side kept its connection');
  return { heard: heard.gap, back: back.gap };
}

// The browser reports going offline and back when the link drops; a change of addresses alone it does not,
// and only the lost voice path (no packets for a second, or ICE "disconnected"; then the socket's probe) tells.
for (const [what, how] of [['the link drops', { linkDown: true }], ['only the addresses change', { linkDown: false }]]) {
  test(`an address change mid-call (${what}): the signaling reconnects and ICE restarts the same connection`, async () => {
    await L.call(caio, davi);
    const gap = await moveAndRecover(caio, davi, how);
    figure(`address change, ${what}: audio gap (ms), heard by the other / heard by the mover`, `${gap.heard} / ${gap.back}`);
  });
}

// The ICE credentials of the connection to `id` on both ends: a restart changes them.
const ufrags = (page, id) => page.evaluate((id) => {
  const pc = rtc.get(id).pc, u = (d) => (/a=ice-ufrag:(\S+)/.exec(d ? d.sdp : '') || [])[1];
  return `${u(pc.localDescription)}/${u(pc.remoteDescription)}`;
}, id);

// The page restarts ICE on a connection that stops bringing voice packets; a muted member still sends one now
// and then (Opus DTX), and a quiet call must not look like a lost path.
test('a muted, silent call for 20 s: no ICE restart on either side', async () => {
  await L.call(caio, davi);
  for (const c of [caio, davi]) await c.page.evaluate(() => { if (!muted) toggleMute(); });
  try {
    await sleep(2000);   // the encoders settle into DTX
    const before = [await ufrags(caio.page, davi.id), await ufrags(davi.page, caio.id)];
    await L.sample(davi.page, caio.id, 'quiet');
    const t0 = Date.now();
    await sleep(20000);
    const f = L.figures((await L.samples(davi.page, 'quiet', t0)).rows);
    figure('muted call: longest time between two voice packets (ms), packets in 20 s', `${f.gap}, ${f.packets}`);
    assert.ok(f.packets > 0, 'a muted member still sends now and then');
    assert.deepEqual([await ufrags(caio.page, davi.id), await ufrags(davi.page, caio.id)], before, 'no ICE restart');
  } finally {
    await L.stopSampling(davi.page, 'quiet').catch(() => {});
    for (const c of [caio, davi]) await c.page.evaluate(() => { if (muted) toggleMute(); }).catch(() => {});
  }
});

test('a 15 s partition of one member: the others talk on, the member comes back, no duplicate lines', async () => {
  const all = [ana, caio, davi];
  await L.join(ana);
  await L.join(caio);
  await L.join(davi);
  await L.meshUp(all);
  // The log's system lines by their text: a reconnect draws those from before again, which is no new line.
  const logLines = (c) => c.page.evaluate(() => [...document.querySelectorAll('#log .sys')].map((e) => e.textContent));
  const start = {};
  for (const c of all) start[c.name] = await logLines(c);
  await L.sample(ana.page, davi.id, 'part');
  await L.sample(davi.page, ana.id, 'part');
  await L.sample(ana.page, caio.id, 'back');
  const t0 = Date.now();
  net.partition(caio.where, true);
  await sleep(15000);
  net.partition(caio.where, false);
  const t1 = Date.now();
  try {
    await L.meshUp(all, 30000);
    await flowsBothWays(caio, ana);
    await flowsBothWays(caio, davi);
    const rows = (await L.samples(ana.page, 'back', t1)).rows;
    const back = rows.find((r, i) => i > 0 && r.rx !== rows[i - 1].rx);
    figure('partition: member heard again after the link returned (ms)', back ? back.t - t1 : 'never');
    const others = [L.figures((await L.samples(ana.page, 'part', t0)).rows), L.figures((await L.samples(davi.page, 'part', t0)).rows)];
    figure('partition: longest gap between the two others (ms)', Math.max(others[0].gap, others[1].gap));
    for (const f of others) assert.ok(f.gap < 1000, `the others kept talking (gap ${f.gap} ms)`);
    await sleep(LEAVE_GRACE_MS);
    for (const c of all) {
      const lines = await logLines(c);
      for (const l of start[c.name]) { const i = lines.indexOf(l); if (i >= 0) lines.splice(i, 1); }
      const joined = lines.filter((l) => l.endsWith('entrou na call'));
      assert.equal(new Set(joined).size, joined.length, `${c.name}: no duplicate "entrou na call" (${lines.join(' | ')})`);
      assert.deepEqual(lines.filter((l) => l.endsWith('saiu da call')), [], `${c.name}: nobody left`);
    }
  } finally {
    net.partition(caio.where, false);
    for (const c of all) for (const k of ['part', 'back']) await L.stopSampling(c.page, k).catch(() => {});
  }
});
test('an older client without ICE restart still talks to a new one, and answers its restart', async () => {
  // Davi runs the older behaviour: ICE restart only on "failed", no reaction to network changes or to a
  // silent path, voice as plain Opus.
  await davi.page.evaluate(() => {
    window.onIceState = (r) => { if (r.pc.iceConnectionState === 'failed') r.pc.restartIce(); };
    window.onNetChange = () => {};
    window.watchSilence = () => {};
    window.preferRed = () => {};
  });
  try {
    await L.call(caio, davi);
    await flowsBothWays(caio, davi);
    const gap = await moveAndRecover(caio, davi);
    figure('older peer, address change: audio gap (ms), heard by the older / by the mover', `${gap.heard} / ${gap.back}`);
  } finally {
    await davi.page.reload();
    await L.until(davi.page, () => typeof me === 'string' && !!me);
  }
});
