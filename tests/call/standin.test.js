'use strict';
// The SFU stand-in (tests/lib/sfu.js) against the rules a real client relies on, through real chromium pages: the
// test plays the room (it makes the API calls with the app secret) and each page is a member's one connection.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, makeWav, until } = require('../lib/call.js');
const { startSfu } = require('../lib/sfu.js');
const { eventually, sleep } = require('../lib/wait.js');

const APP = '0123456789abcdef0123456789abcdef';
const TRACK_TIMEOUT = 3000;
const ORIGIN = 'http://localhost:8790';   // never served: each page's request for it is answered by the test

let dir, sfu, browser;
const pages = [];
before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-sfu-'));
  sfu = await startSfu({ appId: APP, secret: 'segredo-do-app', trackTimeoutMs: TRACK_TIMEOUT });
  browser = await launch(makeWav(dir));
});
after(async () => {
  for (const p of pages) await p.context().close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  if (sfu) await sfu.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The Connection API as the room calls it; resolves { status, body }.
async function api(method, p, body, secret = sfu.secret) {
  const headers = { 'content-type': 'application/json' };
  if (secret) headers.authorization = `Bearer ${secret}`;
  const res = await fetch(sfu.url + `/apps/${APP}` + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

/* global pc, received, offerTrack, answerOffer -- given to each page by client() */
// In a page: one connection to the SFU and what a client does with it.
function client() {
  window.pc = new RTCPeerConnection();
  // Played, as a member's page does: chromium counts a source's levels only for audio that plays out.
  pc.ontrack = (e) => {
    const el = document.createElement(e.track.kind);
    el.srcObject = new MediaStream([e.track]);
    el.muted = e.track.kind === 'video';
    document.body.append(el);
    el.play().catch(() => {});
  };
  const gathered = () => new Promise((r) => {
    if (pc.iceGatheringState === 'complete') return r();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
  });
  // A new local track, sent only; resolves the offer that carries it and its mid.
  window.offerTrack = async (kind) => {
    const stream = await navigator.mediaDevices.getUserMedia({ [kind]: true });
    const tr = pc.addTransceiver(stream.getTracks()[0], { direction: 'sendonly' });
    await pc.setLocalDescription();
    await gathered();
    return { offer: { type: 'offer', sdp: pc.localDescription.sdp }, mid: tr.mid };
  };
  window.answerOffer = async (offer) => {
    await pc.setRemoteDescription(offer);
    await pc.setLocalDescription();
    await gathered();
    return { type: 'answer', sdp: pc.localDescription.sdp };
  };
  // What arrives on the transceiver of `mid`: packets, decoded frames and the loudest level heard so far.
  let loudest = 0;
  window.received = async (mid) => {
    const tr = pc.getTransceivers().find((t) => t.mid === mid);
    let packets = 0, frames = 0;
    (await tr.receiver.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp') { packets += s.packetsReceived; frames += s.framesDecoded || 0; }
    });
    for (const s of tr.receiver.getSynchronizationSources()) loudest = Math.max(loudest, s.audioLevel || 0);
    return { packets, frames, loudest };
  };
}

async function member() {
  const ctx = await browser.newContext({ permissions: ['microphone', 'camera'] });
  const page = await ctx.newPage();
  pages.push(page);
  await page.route(ORIGIN + '/', (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html><title>sfu</title>' }));
  await page.goto(ORIGIN + '/');
  await page.evaluate(client);
  const { status, body } = await api('POST', '/sessions/new');
  assert.equal(status, 201);
  assert.match(body.sessionId, /^[0-9a-f]{32}$/);
  return { page, session: body.sessionId };
}

// Publishes a new track of `kind` as `name`; resolves its mid once the connection is up.
async function publish(m, kind, name) {
  const { offer, mid } = await m.page.evaluate((k) => offerTrack(k), kind);
  const r = await api('POST', `/sessions/${m.session}/tracks/new`, { sessionDescription: offer, tracks: [{ location: 'local', mid, trackName: name }] });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.deepEqual(r.body.tracks, [{ mid, trackName: name }]);
  assert.equal(r.body.requiresImmediateRenegotiation, false);
  assert.equal(r.body.sessionDescription.type, 'answer');
  await m.page.evaluate((d) => pc.setRemoteDescription(d), r.body.sessionDescription);
  await until(m.page, () => pc.connectionState === 'connected');
  return mid;
}

// Pulls the given remote tracks and answers the SFU's offer; resolves the per-track results.
async function pull(m, tracks) {
  const r = await api('POST', `/sessions/${m.session}/tracks/new`, { tracks: tracks.map((t) => ({ location: 'remote', ...t })) });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  if (r.body.requiresImmediateRenegotiation) {
    assert.equal(r.body.sessionDescription.type, 'offer');
    const answer = await m.page.evaluate((o) => answerOffer(o), r.body.sessionDescription);
    const done = await api('PUT', `/sessions/${m.session}/renegotiate`, { sessionDescription: answer });
    assert.deepEqual(done, { status: 200, body: {} });
  }
  return r.body.tracks;
}

// Waits until what arrives on `mid` satisfies `ok` (packets, frames, loudest).
const arrives = (m, mid, ok) => eventually(async () => {
  const r = await m.page.evaluate((mid) => received(mid), mid);
  assert.ok(ok(r), JSON.stringify(r));
}, { timeout: 30000, every: 250 });

const state = async (m) => (await api('GET', `/sessions/${m.session}`)).body.tracks;
const packets = (m, mid) => m.page.evaluate((mid) => received(mid).then((r) => r.packets), mid);

// Holds once nothing arrives on `mid` for a second.
async function stopsArriving(m, mid) {
  await eventually(async () => {
    const before = await packets(m, mid);
    await sleep(1000);
    assert.equal(await packets(m, mid), before, 'packets still arrive');
  }, { timeout: 20000 });
}

let a, b;
test('a pulled microphone arrives with its speaking levels; bad secrets and missing tracks get the API\'s errors', async () => {
  a = await member();
  b = await member();
  await publish(a, 'audio', 'mic');

  const results = await pull(b, [{ sessionId: a.session, trackName: 'mic' }, { sessionId: a.session, trackName: 'nenhuma' }]);
  assert.equal(results.length, 2);
  assert.deepEqual({ ...results[0], mid: undefined }, { mid: undefined, sessionId: a.session, trackName: 'mic' });
  assert.equal(typeof results[0].mid, 'string');
  assert.equal(results[1].errorCode, 'not_found_track_error');
  assert.equal(typeof results[1].errorDescription, 'string');

  await arrives(b, results[0].mid, (r) => r.packets > 100 && r.loudest > 0.01);
  assert.deepEqual((await state(b)).map((t) => [t.location, t.trackName, t.status]), [['remote', 'mic', 'active']]);

  for (const secret of ['errado', null]) {
    const r = await api('GET', `/sessions/${b.session}`, undefined, secret);
    assert.equal(r.status, 401);
    assert.equal(r.body.errorCode, 'unauthorized');
  }
  // Malformed requests and an unknown session, as the real API answers them.
  const raw = await fetch(sfu.url + `/apps/${APP}/sessions/${b.session}/tracks/new`, { method: 'POST', headers: { authorization: `Bearer ${sfu.secret}` }, body: '{' });
  assert.equal(raw.status, 400);
  assert.equal((await raw.json()).errorCode, 'decoding_error');
  assert.equal((await api('PUT', '/sessions/' + 'f'.repeat(32) + '/renegotiate', {})).status, 410);
  assert.equal((await api('PUT', `/sessions/${b.session}/renegotiate`, { sessionDescription: { type: 'answer', sdp: 'v=0' } })).status, 406);
  assert.deepEqual(sfu.calls.at(-1), { method: 'PUT', path: `/apps/${APP}/sessions/${b.session}/renegotiate`,
    body: { sessionDescription: { type: 'answer', sdp: 'v=0' } }, status: 406 });
});

test('a closed track ends for its puller, and so does one whose publisher stops sending', async () => {
  const [{ mid: mic }] = (await state(b)).filter((t) => t.trackName === 'mic');
  const [{ mid: aMic }] = (await state(a)).filter((t) => t.trackName === 'mic');
  const closed = await api('PUT', `/sessions/${a.session}/tracks/close`, { tracks: [{ mid: aMic }, { mid: '99' }], force: true });
  assert.equal(closed.status, 200);
  assert.deepEqual(closed.body.tracks[0], { mid: aMic });
  assert.equal(closed.body.tracks[1].errorCode, 'close_track_error');
  await stopsArriving(b, mic);
  assert.deepEqual((await state(b)).map((t) => t.status), ['inactive']);
  const [again] = await pull(b, [{ sessionId: a.session, trackName: 'mic' }]);
  assert.equal(again.errorCode, 'not_found_track_error');

  // A second microphone, pulled, then silenced at its source: after the timeout it is gone for both ends.
  const aMic2 = await publish(a, 'audio', 'mic2');
  const [{ mid: mic2 }] = await pull(b, [{ sessionId: a.session, trackName: 'mic2' }]);
  await arrives(b, mic2, (r) => r.packets > 50);
  await a.page.evaluate((mid) => pc.getTransceivers().find((t) => t.mid === mid).sender.replaceTrack(null), aMic2);
  await eventually(async () => {
    const t = (await state(a)).find((x) => x.trackName === 'mic2');
    assert.equal(t.status, 'inactive');
  }, { timeout: TRACK_TIMEOUT * 5 });
  assert.equal((await state(b)).find((t) => t.mid === mic2).status, 'inactive');
  const [gone] = await pull(b, [{ sessionId: a.session, trackName: 'mic2' }]);
  assert.equal(gone.errorCode, 'not_found_track_error');
});

test('a pulled video track gets decoded frames beside published audio; a lost session goes, with its tracks', async () => {
  // Ana's session carries her own published sections: the SFU's new one must fit in the same bundle.
  await publish(b, 'video', 'tela');
  const [{ mid }] = await pull(a, [{ sessionId: b.session, trackName: 'tela' }]);
  await arrives(a, mid, (r) => r.frames > 30);
  const fwd = sfu.sessions()[a.session].tracks.find((t) => t.trackName === 'tela');
  assert.equal(fwd.kind, 'video');
  assert.ok(fwd.packets > 0);

  // Bruno's page goes away without a word: his session is dropped once the window passes, his tracks with it.
  await b.page.context().close();
  await eventually(async () => assert.equal((await state(a)).find((t) => t.mid === mid).status, 'inactive'), { timeout: 60000 });
  await eventually(async () => assert.equal((await api('GET', `/sessions/${b.session}`)).status, 410), { timeout: 60000 });
});
