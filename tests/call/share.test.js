'use strict';
// Screen sharing between two members: sent only to a watcher, on one reused transceiver.
// Ana runs the desktop edition (a stand-in host bridge), Bia the browser edition.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { inCall, until } = require('../lib/call.js');

let h, a, b;
before(async () => {
  ({ h, clients: [a, b] } = await inCall([['Ana', { host: 'linux' }], 'Bia']));
});
after(() => h && h.stop());
// Theater mode is left behind by no case, even one that fails inside it.
afterEach(async () => {
  for (const c of [a, b]) {
    if (!c || c.page.isClosed()) continue;
    await c.page.evaluate(() => { if (document.body.classList.contains('theater')) setTheater(false); }).catch(() => {});
  }
});

// The sharer's view of its connection to the watcher.
const sender = (id) => a.page.evaluate(async (id) => {
  const r = rtc.get(id);
  let video = 0;
  (await r.pc.getStats()).forEach((s) => { if (s.type === 'outbound-rtp' && s.kind === 'video') video += s.bytesSent; });
  const tx = r.screenTx;
  if (tx && !tx.__mark) tx.__mark = Math.random().toString(36).slice(2);
  return {
    transceivers: r.pc.getTransceivers().length, video, watchers: [...watchers],
    tx: tx && { mark: tx.__mark, direction: tx.direction, current: tx.currentDirection, track: !!tx.sender.track },
  };
}, id);

// Frames decoded by the watcher's viewer.
const frames = () => b.page.evaluate(() => { const v = $('#video'); return v.getVideoPlaybackQuality().totalVideoFrames; });
const unwatches = () => b.page.evaluate(() => __sent.filter((m) => m.type === 'unwatch').length);

test('sharing: nothing goes out until someone watches', async () => {
  await a.page.click('#me [data-act="share"]');
  await until(b.page, (id) => peers.get(id).sharing && document.querySelector('#shares [data-watch="' + id + '"]'), a.id);
  assert.ok(await a.page.evaluate(() => tagarelHost.calls.some(([c]) => c === 'hide_share_bar')), 'host asked to hide its sharing bar');
  const s = await sender(b.id);
  assert.deepEqual([s.transceivers, s.video, s.tx], [1, 0, null]);
  assert.match(await a.page.textContent('#shares'), /está compartilhando a tela · 0 assistindo/);
});

test('watching: frames reach the viewer; unwatch stops them; a second watch reuses the transceiver', async () => {
  await b.page.click(`#shares [data-watch="${a.id}"]`);
  assert.equal(await b.page.textContent('#vTitle'), 'Tela de Ana');
  await until(b.page, () => $('#video').videoWidth > 0 && $('#vWait').classList.contains('hidden') && !$('#viewer').classList.contains('hidden'));
  await until(a.page, () => /1 assistindo/.test($('#shares').textContent));
  const first = await sender(b.id);
  assert.deepEqual([first.transceivers, first.watchers, first.tx.direction, first.tx.track], [2, [b.id], 'sendonly', true]);
  assert.ok(first.video > 0);

  await b.page.click('#vClose');
  assert.equal(await unwatches(), 1);
  assert.ok(await b.page.evaluate(() => $('#viewer').classList.contains('hidden') && watching === null));
  await until(a.page, (id) => { const tx = rtc.get(id).screenTx; return tx.currentDirection === 'inactive' && !tx.sender.track; }, b.id);
  const stopped = await sender(b.id);
  assert.deepEqual(stopped.watchers, []);

  const f0 = await frames();
  await b.page.click(`#shares [data-watch="${a.id}"]`);
  await until(b.page, (f0) => $('#video').videoWidth > 0 && $('#video').getVideoPlaybackQuality().totalVideoFrames > f0 &&
    $('#vWait').classList.contains('hidden'), f0);
  const again = await sender(b.id);
  assert.equal(again.tx.mark, first.tx.mark, 'the same transceiver');
  assert.equal(again.transceivers, 2, 'no second screen transceiver');
  await until(a.page, (id) => rtc.get(id).screenTx.currentDirection === 'sendonly', b.id);
  const enc = await a.page.evaluate((id) => rtc.get(id).screenTx.sender.getParameters().encodings[0].maxBitrate, b.id);
  assert.equal(enc, 2500000);
});

test('theater mode: the full-screen button, its hint the first time, the ✕ and Escape, in the browser edition', async () => {
  if (!(await b.page.evaluate(() => watching))) await b.page.click(`#shares [data-watch="${a.id}"]`); // the case before failed
  await until(b.page, () => !$('#viewer').classList.contains('hidden'));
  await b.page.evaluate(() => { delete cfg.theaterSeen; save(); });
  await b.page.click('#vFull');
  await until(b.page, () => document.body.classList.contains('theater'));
  // The first time it says how to leave, and a close button stays on the picture.
  assert.equal(await b.page.textContent('#vHint'), 'Pra sair da tela cheia: Esc, dois cliques na tela ou o ✕.');
  assert.equal(await b.page.isVisible('#vHint'), true);
  await b.page.screenshot({ path: require('node:path').join(__dirname, '..', '..', 'build', 'screens', 'web-theater-first.png') });
  await b.page.keyboard.press('Escape');
  await until(b.page, () => !document.body.classList.contains('theater') && !document.fullscreenElement);
  await b.page.click('#vFull');
  await until(b.page, () => document.body.classList.contains('theater'));
  assert.equal(await b.page.isVisible('#vHint'), false, 'only the first time');
  // Escape closes the top layer only: the settings dialog opened over the theater, then the theater.
  await b.page.evaluate(() => openSettings());
  await until(b.page, () => !$('#settings').classList.contains('hidden'));
  await b.page.keyboard.press('Escape');
  await until(b.page, () => $('#settings').classList.contains('hidden'));
  assert.equal(await b.page.evaluate(() => document.body.classList.contains('theater')), true, 'the theater stays');
  await b.page.click('#vExit');
  await until(b.page, () => !document.body.classList.contains('theater') && !document.fullscreenElement);
});

test('the sharer stops: the viewer closes without sending unwatch', async () => {
  const before = await unwatches();
  await a.page.click('#me [data-act="share"]');
  await until(b.page, () => $('#viewer').classList.contains('hidden') && watching === null);
  assert.equal(await unwatches(), before);
  assert.equal(await a.page.evaluate(() => screenTrack === null && watchers.size === 0), true);
});

test('theater mode in the desktop edition sets the window full screen', async () => {
  await b.page.click('#me [data-act="share"]');
  await until(a.page, (id) => document.querySelector('#shares [data-watch="' + id + '"]'), b.id);
  await a.page.click(`#shares [data-watch="${b.id}"]`);
  await until(a.page, () => $('#video').videoWidth > 0);
  await a.page.dblclick('#video');
  await until(a.page, () => document.body.classList.contains('theater'));
  await a.page.keyboard.press('Escape');
  await until(a.page, () => !document.body.classList.contains('theater'));
  const fs = await a.page.evaluate(() => tagarelHost.calls.filter(([c]) => c === 'fullscreen').map(([, on]) => on));
  assert.deepEqual(fs, [true, false]);
});
