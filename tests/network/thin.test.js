'use strict';
// Members on thin lines (wirefilter): Eva behind a 64 kbit/s uplink with a 1 s queue, as a mobile uplink or a
// busy home line, where two connections at the full 40 kbit/s would need about 130 kbit/s on the wire: the voice
// has to fit the path, and the other members must not pay for it. Davi behind a 512 kbit/s downlink, a fifth of
// a shared screen's cap, watching it.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Net, sleep } = require('../lib/net.js');
const L = require('../lib/netcall.js');
const { figure } = require('./lib.js');

const PASS = 'senha-' + Math.random().toString(36).slice(2);
const UPLINK = 8000;               // bytes/s: 64 kbit/s
const QUEUE = 8000;                // bytes: a second of it
const DOWNLINK = 64000;            // bytes/s: 512 kbit/s, with a second's queue
const WINDOW_MS = 15000;
let net, ana, bia, eva, davi;

before(async () => {
  net = await Net.create();
  await net.room({ password: PASS });
  const wav = L.makeSpeech(net.dir);
  ana = await L.member(net, net.publicHost('ana'), wav, PASS);
  bia = await L.member(net, net.publicHost('bia'), wav, PASS);
  eva = await L.member(net, net.publicHost('eva'), wav, PASS);
  davi = await L.member(net, net.publicHost('davi'), wav, PASS);
  // Once the pages are loaded: the call is what is measured.
  net.shape(eva.where, ['-b', `LR${UPLINK}`, '-c', `LR${QUEUE}`]);
  net.shape(davi.where, ['-b', `RL${DOWNLINK}`, '-c', `RL${DOWNLINK}`]);
});
after(() => net && net.close());

test('a member behind a 64 kbit/s uplink connects to both others, is heard, and hears them', async () => {
  await L.call(ana, bia);
  const at = await L.join(eva);
  await L.meshUp([ana, bia, eva], 30000);
  figure('thin uplink: time from "Entrar na call" to both connections (ms)', Date.now() - at);
  // The path is measured and the rate follows it within 10-20 s; what matters is the call after that.
  await sleep(20000);
  const pairs = [[ana, eva], [bia, eva], [eva, ana], [eva, bia], [ana, bia], [bia, ana]];
  for (const [x, y] of pairs) await L.sample(x.page, y.id, 'thin-' + y.name);
  await sleep(WINDOW_MS);
  const f = {};
  for (const [x, y] of pairs) {
    f[x.name + '<' + y.name] = L.figures((await L.samples(x.page, 'thin-' + y.name)).rows);
    await L.stopSampling(x.page, 'thin-' + y.name);
  }
  const up = await L.stats(eva.page, ana.id);
  for (const [k, v] of Object.entries(f)) figure(`thin uplink: ${k}: packets, longest gap ms, concealed share`, `${v.packets}, ${v.gap}, ${v.concealed.toFixed(3)}`);
  figure('thin uplink: the capped member sends as', up.codec);
  for (const k of ['ana<eva', 'bia<eva']) {
    assert.ok(f[k].packets > 50 && f[k].gap < 1500, `${k}: the capped member is heard (${f[k].packets} packets, gap ${f[k].gap} ms)`);
    assert.ok(f[k].concealed < 0.15, `${k}: concealment bounded (${f[k].concealed.toFixed(3)})`);
  }
  for (const k of ['eva<ana', 'eva<bia']) assert.ok(f[k].packets > 300 && f[k].gap < 1000, `${k}: the capped member hears (${f[k].packets} packets)`);
  for (const k of ['ana<bia', 'bia<ana']) assert.ok(f[k].concealed < 0.01, `${k}: the others hear each other clean (${f[k].concealed.toFixed(3)})`);
  assert.ok(!/^red/.test(up.codec), `no RED into a full queue (${up.codec})`);
});

// A screen that does not compress: fresh noise in every frame, so the sender's cap, not the picture, sets its rate.
const NOISY_SCREEN = () => {
  navigator.mediaDevices.getDisplayMedia = async () => {
    const c = document.createElement('canvas');
    c.width = 640; c.height = 360;
    const g = c.getContext('2d'), img = g.createImageData(c.width, c.height), px = new Uint32Array(img.data.buffer);
    setInterval(() => {
      for (let i = 0; i < px.length; i++) px[i] = (Math.random() * 0xffffff) | 0xff000000;
      g.putImageData(img, 0, 0);
    }, 66);
    return c.captureStream(15);
  };
};

// What a watcher's viewer gets of the screen from `id` over the window: frames a second and kbit/s.
async function watched(c, id, ms) {
  const read = () => c.page.evaluate(async (id) => {
    let bytes = 0;
    (await rtc.get(id).pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') bytes += s.bytesReceived; });
    return { t: Date.now(), bytes, frames: $('#video').getVideoPlaybackQuality().totalVideoFrames };
  }, id);
  const a = await read();
  await sleep(ms);
  const b = await read();
  return { fps: (b.frames - a.frames) / ((b.t - a.t) / 1000), kbps: (b.bytes - a.bytes) * 8 / (b.t - a.t) };
}

test('a watcher on a thin downlink gets a lower-rate picture, not a frozen one', async () => {
  await L.join(davi);
  await L.meshUp([ana, davi]);
  await ana.page.evaluate(NOISY_SCREEN);
  await ana.page.click('#me [data-act="share"]');
  try {
    for (const c of [davi, bia]) {
      await L.until(c.page, (id) => !!document.querySelector('#shares [data-watch="' + id + '"]'), ana.id);
      await c.page.click(`#shares [data-watch="${ana.id}"]`);
      await L.until(c.page, () => $('#video').videoWidth > 0, undefined, 30000);
    }
    // The sender's estimates of both paths have settled by now.
    await sleep(10000);
    const [thin, wide] = await Promise.all([watched(davi, ana.id, WINDOW_MS), watched(bia, ana.id, WINDOW_MS)]);
    figure('the screen as watched: frames a second, kbit/s, thin downlink / open link',
      `${thin.fps.toFixed(1)}, ${thin.kbps.toFixed(0)} / ${wide.fps.toFixed(1)}, ${wide.kbps.toFixed(0)}`);
    assert.ok(thin.fps >= 2, `the picture keeps moving on the thin link (${thin.fps.toFixed(1)} frames a second)`);
    assert.ok(thin.kbps < DOWNLINK * 8 / 1000, `within the link (${thin.kbps.toFixed(0)} kbit/s)`);
    assert.ok(wide.kbps > 2 * thin.kbps, `at a lower rate than on an open link (${thin.kbps.toFixed(0)} / ${wide.kbps.toFixed(0)} kbit/s)`);
  } finally {
    await ana.page.evaluate(() => { if (screenTrack) document.querySelector('#me [data-act="share"]').click(); });
  }
});
