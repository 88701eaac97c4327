'use strict';
// A member outside the call who offers a connection to a member in it, to listen in unseen.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Harness, until, join, ORIGIN, PASS } = require('../lib/call.js');

let h, a;
before(async () => {
  h = await new Harness().start();
  a = await h.client('Ana');
  await join(a);
});
after(() => h && h.stop());

// The outsider: a bare page of the room's origin with a socket and a receive-only connection of its own,
// speaking the signaling as a client would, but never saying it is in the call.
async function outsider(victim) {
  const ctx = await h.browser.newContext();
  const page = await ctx.newPage();
  await page.goto(ORIGIN + '/v');
  const id = await page.evaluate(async ({ pass, victim }) => {
    const ws = new WebSocket('ws://localhost:8787/ws?name=Eve&cid=' + 'e'.repeat(32) + '&pass=' + encodeURIComponent(pass));
    const pc = new RTCPeerConnection();
    pc.addTransceiver('audio', { direction: 'recvonly' });
    window.__eve = { pc, got: [] };
    const welcome = new Promise((res) => {
      ws.onmessage = async (ev) => {
        if (ev.data === 'pong') return;
        const m = JSON.parse(ev.data);
        if (m.type === 'welcome') res(m.you);
        if (m.type !== 'signal') return;
        __eve.got.push(m.data);
        try {
          if (m.data.description) await pc.setRemoteDescription(m.data.description);
          else if (m.data.candidate) await pc.addIceCandidate(m.data.candidate);
        } catch (e) { /* nothing to learn from it */ }
      };
    });
    const me = await welcome;
    const sig = (data) => ws.send(JSON.stringify({ type: 'signal', to: victim, data: { pc: 'eeeeeeee', ...data } }));
    pc.onicecandidate = (e) => { if (e.candidate) sig({ candidate: e.candidate }); };
    await pc.setLocalDescription();
    sig({ description: pc.localDescription });
    return me;
  }, { pass: PASS, victim });
  return { ctx, page, id };
}

test('an offer from a member outside the call gets no answer, and none of the call\'s audio', async () => {
  // The signals that reach Ana's page, whatever it makes of them.
  await a.page.evaluate(() => {
    window.__signalsFrom = {};
    const orig = onSignal;
    window.onSignal = (from, data) => { __signalsFrom[from] = (__signalsFrom[from] || 0) + 1; return orig(from, data); };
  });
  const e = await outsider(a.id);
  try {
    await until(a.page, (id) => peers.has(id) && __signalsFrom[id] > 0, e.id);
    // From the offer's arrival: long enough for an answer and a connection on loopback, many times over.
    await new Promise((r) => setTimeout(r, 8000));
    const eve = await e.page.evaluate(async () => {
      let bytes = 0;
      (await __eve.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp') bytes += s.bytesReceived; });
      return { signals: __eve.got.length, state: __eve.pc.connectionState, bytes };
    });
    assert.deepEqual(eve, { signals: 0, state: 'new', bytes: 0 });
    const victim = await a.page.evaluate((id) => ({
      rtc: rtc.has(id), sent: __sent.filter((m) => m.type === 'signal' && m.to === id).length,
    }), e.id);
    assert.deepEqual(victim, { rtc: false, sent: 0 });
  } finally {
    await e.ctx.close();
  }
});
