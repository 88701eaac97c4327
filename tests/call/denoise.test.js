'use strict';
// Noise reduction on the microphone: a voice with a fan's steady noise and keyboard clicks under it, as the
// other member receives it with "Redução de ruído" on and off, on both of its roads (the microphone's frames through
// a worker, where the browser has them; the page's audio thread elsewhere, here by hiding the frames API); and a
// call that goes on when the module is missing.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { inCall, until, join, meshUp } = require('../lib/call.js');
const { withAnalyser } = require('./lib.js');

// 2 s of a voiced, syllable-like sound, 2 s without, five times; pink noise and four clicks a second throughout.
function noisyVoice(dir) {
  const f = (n) => path.join(dir, n);
  const sox = (...a) => execFileSync('sox', a);
  sox('-n', '-r', '48000', '-c', '1', '-b', '16', f('voice.wav'), 'synth', '2', 'sine', '140', 'sine', '280', 'sine', '420',
    'sine', '700', 'sine', '1100', 'sine', '2300', 'remix', '-', 'tremolo', '4', '70', 'gain', '-n', '-10', 'pad', '0', '2', 'repeat', '4');
  sox('-n', '-r', '48000', '-c', '1', '-b', '16', f('pink.wav'), 'synth', '20', 'pinknoise', 'gain', '-n', '-22');
  sox('-n', '-r', '48000', '-c', '1', '-b', '16', f('clicks.wav'), 'synth', '0.008', 'whitenoise', 'gain', '-n', '-14', 'pad', '0', '0.242', 'repeat', '79');
  sox('-m', f('voice.wav'), f('pink.wav'), f('clicks.wav'), f('mic.wav'));
  return f('mic.wav');
}

// A browser without the microphone's frames as a stream (Firefox, Safari): noise reduction on the audio thread.
const NO_FRAMES = () => { delete window.MediaStreamTrackGenerator; };

let h, a, e, b;
before(async () => {
  // The gate always open: the noise between the words must reach the other side to be measured.
  ({ h, clients: [a, e, b] } = await inCall([['Ana', { vad: -100 }], ['Eva', { vad: -100, init: NO_FRAMES }], 'Bia'], { wav: noisyVoice }));
  await withAnalyser(b.page);
});
after(() => h && h.stop());

// Bia's levels of a member's voice over 12 s, every 20 ms: the voice is the loudest stretches, the noise the
// quietest (the medians of the top and bottom 35 % of the reads).
/* global testAnalyser */
const levels = (from) => b.page.evaluate(async (id) => {
  const got = [];
  const end = performance.now() + 12000;
  while (performance.now() < end) {
    const an = testAnalyser(id);
    if (an) got.push(levelOf(an));
    await new Promise((res) => setTimeout(res, 20));
  }
  got.sort((x, y) => x - y);
  const n = Math.floor(got.length * 0.35);
  const mid = (xs) => xs[Math.floor(xs.length / 2)];
  return { noise: mid(got.slice(0, n)), voice: mid(got.slice(-n)) };
}, from.id);

// Runs in a page: whether the compiled noise reduction is the SIMD build (emscripten's own export names; the plain
// build's are minified).
const simdBuild = () => WebAssembly.Module.exports(denoiseModule).some((x) => x.name === 'rnnoise_process_frame');

// The road the member's microphone goes through after the change: null without noise reduction.
const setDenoise = (c, on) => c.page.evaluate(async (on) => {
  cfg.denoise = on;
  save();
  await swapMic();
  return !denoise ? null : denoise.ctx ? 'audio thread' : 'frames';
}, on);

for (const [road, who] of [['frames', () => a], ['audio thread', () => e]]) {
  test(`noise reduction takes the noise between the words down by 15 dB or more and keeps the voice (${road})`, async () => {
    const c = who();
    try {
      assert.equal(await setDenoise(c, false), null);
      const off = await levels(c);
      assert.equal(await setDenoise(c, true), road, 'the microphone goes through noise reduction');
      assert.equal(await c.page.evaluate(simdBuild), true, 'an engine with SIMD runs that build');
      // On the frames road the worker's levels drive the gate; on the other the audio thread's meter does.
      await until(c.page, () => !!denoise && !!denoise.levels !== !!vadNode);
      // RNNoise learns the noise in its first seconds.
      await new Promise((res) => setTimeout(res, 4000));
      const on = await levels(c);
      console.log(`# ${road}: noise between words: ${off.noise.toFixed(1)} → ${on.noise.toFixed(1)} dB; voice: ${off.voice.toFixed(1)} → ${on.voice.toFixed(1)} dB`);
      assert.ok(off.noise - on.noise >= 15, `noise down by ${(off.noise - on.noise).toFixed(1)} dB`);
      assert.ok(off.voice - on.voice <= 3, `voice down by ${(off.voice - on.voice).toFixed(1)} dB`);
    } finally {
      await setDenoise(c, true);
    }
  });
}

// A module with the plain build's names whose frame call traps: RNNoise failing as it runs.
const TRAPS = (() => {
  const sec = (id, ...b) => [id, b.length, ...b];
  const fn = (...b) => [b.length, ...b];
  return [0, 97, 115, 109, 1, 0, 0, 0,
    ...sec(1, 3, 0x60, 0, 0, 0x60, 1, 0x7f, 1, 0x7f, 0x60, 3, 0x7f, 0x7f, 0x7f, 1, 0x7d),  // () ; (i32)→i32 ; (i32×3)→f32
    ...sec(3, 4, 0, 1, 1, 2),                                       // d, f, g, j
    ...sec(5, 1, 0, 1),                                             // one page of memory
    ...sec(7, 5, 1, 99, 2, 0, 1, 100, 0, 0, 1, 102, 0, 1, 1, 103, 0, 2, 1, 106, 0, 3),
    ...sec(10, 4, ...fn(0, 0x0b), ...fn(0, 0x41, 8, 0x0b), ...fn(0, 0x41, 16, 0x0b), ...fn(0, 0x00, 0x0b))];
})();

test('noise reduction that fails as it runs lets the voice through as it is, on both roads', async () => {
  for (const c of [a, e]) {
    try {
      await c.page.evaluate((bytes) => { window.__good = denoiseModule; denoiseModule = new WebAssembly.Module(new Uint8Array(bytes)); }, TRAPS);
      assert.notEqual(await setDenoise(c, true), null, c.name);
      await c.page.evaluate(() => { window.__road = denoise; });
      // Past the levels of packets sent before the change: the voice keeps coming, on the same road.
      await new Promise((res) => setTimeout(res, 1500));
      await until(b.page, (id) => remoteLevel(rtc.get(id)) > -40, c.id, 15000);
      await new Promise((res) => setTimeout(res, 2000));
      await until(b.page, (id) => remoteLevel(rtc.get(id)) > -40, c.id, 15000);
      assert.equal(await c.page.evaluate(() => denoise === window.__road), true, `${c.name}: the same road`);
    } finally {
      await c.page.evaluate(() => { denoiseModule = window.__good; });
      await setDenoise(c, true);
    }
  }
});

test('a noise reduction context the system stops is resumed, and the voice goes on', async () => {
  await until(b.page, (id) => remoteLevel(rtc.get(id)) > -60, e.id, 15000);
  await e.page.evaluate(() => dctx.suspend());
  await until(e.page, () => dctx.state === 'running' && !!denoise, undefined, 10000);
  // What Bia gets from now on: levels of packets newer than the suspension.
  await new Promise((res) => setTimeout(res, 1000));
  await until(b.page, (id) => remoteLevel(rtc.get(id)) > -60, e.id, 10000);
});

test('where the page\'s own context runs at 48 kHz, noise reduction runs in it', async () => {
  const c = await h.client('Davi', { vad: -100, init: NO_FRAMES });
  try {
    // An output device at 48 kHz: the page's context is made at that rate.
    await c.page.evaluate(() => {
      const C = window.AudioContext;
      window.AudioContext = function (o) { return new C(Object.assign({ sampleRate: 48000 }, o)); };
      window.AudioContext.prototype = C.prototype;
    });
    await join(c);
    await meshUp([a, e, b, c]);
    assert.deepEqual(await c.page.evaluate(() => [actx.sampleRate, dctx === actx, !!denoise]), [48000, true, true]);
    await until(b.page, (id) => remoteLevel(rtc.get(id)) > -60, c.id, 15000);
  } finally {
    await c.page.evaluate(() => { if (inVoice) leaveVoice(); }).catch(() => {});
    await c.ctx.close().catch(() => {});
  }
});

test('without the SIMD build the plain one runs; without either the call goes on as it is, and says nothing', async () => {
  const c = await h.client('Caio', { vad: -100 });
  try {
    for (const [blocked, want] of [['**/rnnoise-simd.wasm', 'plain'], ['**/rnnoise*.wasm', 'none']]) {
      await c.page.unrouteAll();
      await c.page.route(blocked, (r) => r.abort());
      await c.page.reload();
      await until(c.page, () => typeof me === 'string' && !!me);
      await join(c);
      await meshUp([a, e, b, c]);
      assert.equal(await c.page.evaluate(`!denoise ? 'none' : (${simdBuild})() ? 'simd' : 'plain'`), want, blocked);
      await until(b.page, (id) => remoteLevel(rtc.get(id)) > -60, c.id, 15000);
      assert.equal(await c.page.evaluate(() => $('#toast').classList.contains('hidden') ? '' : $('#toast').textContent), '', 'no toast');
      await c.page.evaluate(() => leaveVoice());
      await until(b.page, (id) => !rtc.has(id), c.id, 15000);
    }
  } finally {
    await c.page.evaluate(() => { if (inVoice) leaveVoice(); }).catch(() => {});
  }
});
