'use strict';
// Members in the call who attack it through the signaling: sockets that claim the call and never answer, an
// offer stuffed with candidates and a candidate flood, offers under ever new connection ids. Ana and Bia hold a
// real call meanwhile; what they have must not suffer, and a member who joins during the attack gets in.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { inCall, until, join, meshUp, ORIGIN, PASS } = require('../lib/call.js');
const { recvGrows, audioBytes } = require('./lib.js');
const { openSocket } = require('../lib/room.js');

let h, a, b;
before(async () => {
  ({ h, clients: [a, b] } = await inCall(['Ana', 'Bia']));
  // What Ana's page builds and takes, counted from here on.
  await a.page.evaluate(() => {
    window.__built = {};
    window.__added = new Map();   // connection -> remote candidates handed to the engine
    const create = createPeer;
    window.createPeer = (id) => { __built[id] = (__built[id] || 0) + 1; return create(id); };
    const count = (pc, n) => __added.set(pc, (__added.get(pc) || 0) + n);
    const add = RTCPeerConnection.prototype.addIceCandidate;
    RTCPeerConnection.prototype.addIceCandidate = function (c) { count(this, 1); return add.call(this, c); };
    const setRemote = RTCPeerConnection.prototype.setRemoteDescription;
    RTCPeerConnection.prototype.setRemoteDescription = function (d) {
      count(this, String(d && d.sdp).split('a=candidate:').length - 1);
      return setRemote.call(this, d);
    };
  });
});
after(() => h && h.stop());
afterEach(() => a.page.evaluate(() => { window.__built = {}; window.__added = new Map(); }));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Ana keeps the connection to Bia that she had before the attack (window.__pcBefore), with Bia's audio arriving.
async function callHolds() {
  assert.equal(await a.page.evaluate((id) => rtc.get(id).pc === window.__pcBefore && rtc.get(id).pc.connectionState, b.id),
    'connected', 'Ana keeps her connection to Bia');
  const { recv } = await audioBytes(a.page, b.id);
  await recvGrows(a.page, b.id, recv, 10000);
}

// A page of the room's origin that speaks the signaling by hand from inside the call (voice=1), with one real
// connection of its own to make genuine offers from.
async function intruder(name, cid) {
  const ctx = await h.browser.newContext();
  const page = await ctx.newPage();
  await page.goto(ORIGIN + '/v');
  const id = await page.evaluate(async ({ pass, name, cid }) => {
    const ws = new WebSocket('ws://localhost:8787/ws?voice=1&name=' + name + '&cid=' + cid + '&pass=' + encodeURIComponent(pass));
    window.__ws = ws;
    return new Promise((res) => {
      ws.onmessage = (ev) => { if (ev.data !== 'pong') { const m = JSON.parse(ev.data); if (m.type === 'welcome') res(m.you); } };
    });
  }, { pass: PASS, name, cid });
  return { ctx, page, id };
}

test('sockets that claim the call and never answer: the page stays within the mesh\'s bound, backs off, never throws out of the watchdog, and a member who joins meanwhile gets in', { timeout: 240000 }, async () => {
  await a.page.evaluate((bia) => {
    window.__pcBefore = rtc.get(bia).pc;
    // The engine refuses some connections, as it does past its own limit.
    window.__refuse = new Set();
    const create = createPeer;
    window.createPeer = (id) => { if (__refuse.has(id)) { __built[id] = (__built[id] || 0) + 1; throw new Error('Cannot create so many PeerConnections'); } return create(id); };
  }, b.id);
  const mute = [];
  try {
    // 12 silent members in the call beside Ana and Bia: 14 of the room's 16 places.
    for (let i = 0; i < 12; i++) mute.push(await openSocket('http://localhost:8787', { name: 'Mudo' + i, cid: 'm' + String(i).padStart(31, '0'), pass: PASS, voice: '1' }));
    const ids = await Promise.all(mute.map(async (m) => (await m.next('welcome')).you));
    await a.page.evaluate((ids) => ids.slice(0, 3).forEach((id) => __refuse.add(id)), ids);
    await until(a.page, (ids) => ids.every((id) => peers.has(id) && peers.get(id).voice), ids);
    const errors = [];
    a.page.on('pageerror', (e) => errors.push(e.message));
    const t0 = Date.now();
    await sleep(40000);
    const built = await a.page.evaluate((ids) => ids.map((id) => __built[id] || 0), ids);
    console.log(`# connections built per silent member in ${((Date.now() - t0) / 1000).toFixed(0)} s: ${built.join(' ')}`);
    assert.deepEqual(errors, [], 'nothing thrown out of the page\'s loops');
    // Without the back-off the lower id builds a connection every 8 s: 5 or 6 in 40 s. With it: 8 s, 16 s, 20 s.
    assert.ok(Math.max(...built) <= 4, `at most 4 each: ${built}`);
    assert.ok(await a.page.evaluate(() => rtc.size <= MESH_MAX - 1), 'within the mesh\'s bound');

    // A real member joining now connects to both and is heard.
    const c = await h.client('Caio');
    const t1 = Date.now();
    await join(c);
    await meshUp([a, b, c], 30000);
    await recvGrows(a.page, c.id, 0, 10000);
    console.log(`# Caio heard by Ana ${Date.now() - t1} ms after joining`);
    await callHolds();
    await c.page.click('[data-act="leave"]');
    await until(a.page, (id) => !rtc.has(id), c.id);
  } finally {
    for (const m of mute) await m.close(4000).catch(() => {});
    await a.page.evaluate(() => { __refuse.clear(); }).catch(() => {});
  }
});

test('an offer stuffed with 993 candidates and a flood of 1,000 candidates a second: the engine takes a few dozen, the call goes on untouched', { timeout: 120000 }, async () => {
  await a.page.evaluate((id) => { window.__pcBefore = rtc.get(id).pc; }, b.id);
  const e = await intruder('Eve', 'e'.repeat(32));
  try {
    await until(a.page, (id) => peers.has(id) && peers.get(id).voice, e.id);
    const sent = await e.page.evaluate(async (victim) => {
      const pc = new RTCPeerConnection();
      pc.addTransceiver('audio');
      await pc.setLocalDescription();
      let sdp = pc.localDescription.sdp;
      const ufrag = /a=ice-ufrag:(\S+)/.exec(sdp)[1];
      let stuffed = '';
      for (let i = 0; i < 993; i++) stuffed += `a=candidate:${i} 1 udp 2122260223 10.${(i >> 8) & 255}.${i & 255}.1 ${10000 + i} typ host\r\n`;
      sdp = sdp.replace(/(a=ice-ufrag:[^\r\n]*\r\n)/, '$1' + stuffed);
      const sig = (data) => __ws.send(JSON.stringify({ type: 'signal', to: victim, data: { pc: 'eeeeeeee', ...data } }));
      sig({ description: { type: 'offer', sdp } });
      let n = 0;
      const t0 = performance.now();
      while (performance.now() - t0 < 5000) {
        for (let k = 0; k < 20; k++, n++) {
          sig({ candidate: { candidate: `candidate:${n} 1 udp 2122260223 172.16.${(n >> 8) & 255}.${n & 255} ${20000 + (n % 40000)} typ host`,
            sdpMid: '0', sdpMLineIndex: 0, usernameFragment: ufrag } });
        }
        await new Promise((r) => setTimeout(r, 20));
      }
      return n;
    }, a.id);
    // All of it has reached Ana once the counts stop moving.
    const taken = () => a.page.evaluate(() => [...__added.values()]);
    let last = '', now = [];
    for (let i = 0; i < 60; i++) {
      now = await taken();
      if (JSON.stringify(now) === last) break;
      last = JSON.stringify(now);
      await sleep(1000);
    }
    const most = Math.max(0, ...now);
    console.log(`# Eve sent 993 candidates in her offer and ${sent} after it; the most one connection took: ${most}`);
    assert.ok(most >= 1 && most <= 40, `candidates taken by one connection: ${now}`);
    await callHolds();
  } finally {
    await e.ctx.close();
  }
});

test('offers under a new connection id 100 times a second: at most about one connection a second, and a member who joins meanwhile is heard', { timeout: 120000 }, async () => {
  await a.page.evaluate((id) => { window.__pcBefore = rtc.get(id).pc; }, b.id);
  const e = await intruder('Eva', 'f'.repeat(32));
  try {
    await until(a.page, (id) => peers.has(id) && peers.get(id).voice, e.id);
    const flood = e.page.evaluate(async (victim) => {
      const pc = new RTCPeerConnection();
      pc.addTransceiver('audio');
      await pc.setLocalDescription();
      const description = { type: 'offer', sdp: pc.localDescription.sdp };
      let n = 0;
      const t0 = performance.now();
      while (performance.now() - t0 < 15000) {
        __ws.send(JSON.stringify({ type: 'signal', to: victim, data: { pc: 'x' + String(n++).padStart(7, '0'), description } }));
        await new Promise((r) => setTimeout(r, 10));
      }
      return n;
    }, a.id);
    await sleep(3000);
    const c = await h.client('Caio');
    const t1 = Date.now();
    await join(c);
    await meshUp([a, c], 30000);
    await recvGrows(a.page, c.id, 0, 10000);
    const heard = Date.now() - t1;
    const sent = await flood;
    const built = await a.page.evaluate((id) => __built[id] || 0, e.id);
    console.log(`# Eva sent ${sent} offers in 15 s; Ana built ${built} connections for her; Caio heard ${heard} ms after joining`);
    assert.ok(built <= 20, `connections built for the flooder: ${built}`);
    await callHolds();
    await c.page.click('[data-act="leave"]');
    await until(a.page, (id) => !rtc.has(id), c.id);
  } finally {
    await e.ctx.close();
  }
});

test('a full call: the 17th member is told so, stays out, and the call goes on', { timeout: 120000 }, async () => {
  await a.page.evaluate((id) => { window.__pcBefore = rtc.get(id).pc; }, b.id);
  const mute = [];
  try {
    for (let i = 0; i < 14; i++) mute.push(await openSocket('http://localhost:8787', { name: 'Cheio' + i, cid: 'k' + String(i).padStart(31, '0'), pass: PASS, voice: '1' }));
    await until(a.page, () => [...peers.values()].filter((p) => p.voice).length === 16);
    const c = await h.client('Caio');
    await c.page.click('[data-act="join"]');
    await until(c.page, () => $('#toast').textContent === 'A call está cheia: 16 pessoas é o máximo.');
    await until(c.page, () => !inVoice && !joining && !wantVoice && !mic);
    assert.equal(await a.page.evaluate((id) => peers.get(id).voice || rtc.has(id), c.id), false);
    await callHolds();
    await c.ctx.close();
  } finally {
    for (const m of mute) await m.close(4000).catch(() => {});
  }
});
