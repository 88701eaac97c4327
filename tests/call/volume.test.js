'use strict';
// What Ana hears: each friend's volume, above 100 % through the page's audio graph, "Silenciar pra mim" for one
// member alone, deafen over both, all of it kept across a reload; and herself, in "Testar microfone".

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { inCall, until, join, meshUp } = require('../lib/call.js');
const { withAnalyser, heardLevel } = require('./lib.js');

let h, a, b, c;
before(async () => {
  ({ h, clients: [a, b, c] } = await inCall(['Ana', 'Bia', 'Caio']));
  await withAnalyser(a.page);
});
after(() => h && h.stop());

// How loud a member plays on Ana's page over `ms` beside how loud it arrives, read together 20 ms apart (dB, the
// loudest of each): at the audio graph's gain when it plays the member, else as the element plays it (its
// volume, or silence when muted). The sender's level drifts (its automatic gain), so loudness is compared
// between the two at one time.
/* global testAnalyser -- withAnalyser's */
const played = (id, ms = 2500) => a.page.evaluate(async ([id, ms]) => {
  const probes = new Map();
  let out = -120, src = -120;
  const end = performance.now() + ms;
  while (performance.now() < end) {
    const r = rtc.get(id);
    const an = testAnalyser(id);
    const got = an ? levelOf(an) : -120;
    src = Math.max(src, got);
    if (r && r.boost) {
      if (!probes.has(r.boost.gain)) {
        const p = audioCtx().createAnalyser();
        p.fftSize = 512;
        r.boost.gain.connect(p);
        probes.set(r.boost.gain, p);
      }
      out = Math.max(out, levelOf(probes.get(r.boost.gain)));
    } else if (r && r.audio && !r.audio.muted && r.audio.volume > 0) {
      out = Math.max(out, got + 20 * Math.log10(r.audio.volume));
    }
    await new Promise((res) => setTimeout(res, 20));
  }
  return { out, src, gain: out - src };
}, [id, ms]);

// The pop-up of a member, as a right-click opens it, then a change of its slider or switch.
async function popSet(id, { vol, hush }) {
  await a.page.locator(`.user[data-id="${id}"]`).first().click({ button: 'right' });
  await a.page.waitForSelector('#pop:not(.hidden)');
  if (vol != null) await a.page.$eval('#popVol', (e, v) => { e.value = String(v); e.dispatchEvent(new Event('input', { bubbles: true })); }, vol);
  if (hush != null) await a.page.setChecked('#popHush', hush);
  await a.page.keyboard.press('Escape');
}

test('200 % plays about 6 dB above 100 %; "Silenciar pra mim" silences one member; deafen both; kept on reload', async () => {
  try {
    const at100 = await played(b.id);
    assert.ok(at100.src > -40, `Bia arrives (${at100.src.toFixed(1)} dB)`);
    assert.ok(Math.abs(at100.gain) < 0.5, `100 % plays as it arrives (${at100.gain.toFixed(1)} dB)`);
    await popSet(b.id, { vol: 200 });
    await until(a.page, (id) => !!rtc.get(id).boost, b.id);
    const at200 = await played(b.id);
    assert.ok(Math.abs(at200.gain - 6.02) < 1, `200 % plays 6 dB above what arrives (${at200.gain.toFixed(1)} dB)`);

    await popSet(c.id, { hush: true });
    const hushed = await played(c.id);
    assert.ok(hushed.src > -40 && hushed.out === -120, 'Caio arrives but is silenced for Ana');
    assert.ok((await played(b.id)).out > -40, 'Bia still heard');
    assert.equal(await c.page.evaluate((id) => rtc.get(id).audio.muted, a.id), false, 'Caio still hears Ana: only for me');

    await a.page.click('#me [data-act="deaf"]');
    for (const x of [b, c]) assert.equal((await played(x.id, 800)).out, -120, `deafened: ${x.name} silent`);
    await a.page.click('#me [data-act="deaf"]');
    await until(a.page, (id) => !!rtc.get(id).boost, b.id);

    await a.page.reload();
    await until(a.page, () => typeof me === 'string' && !!me);
    await join(a);
    await meshUp([a, b, c]);
    await withAnalyser(a.page);
    const rec = await a.page.evaluate(() => JSON.parse(localStorage.getItem('qv')));
    assert.deepEqual([rec.vol.Bia, rec.hush.Caio], [200, true], 'both stored by name');
    await until(a.page, ([bi, ci]) => rtc.get(bi).boost && rtc.get(bi).boost.gain.gain.value === 2 && rtc.get(ci).audio && rtc.get(ci).audio.muted, [b.id, c.id]);
    const again = await played(b.id);
    assert.ok(Math.abs(again.gain - 6.02) < 1, `Bia at 200 % again (${again.gain.toFixed(1)} dB)`);
    assert.equal((await played(c.id, 800)).out, -120, 'Caio still silenced');
  } finally {
    await a.page.evaluate(() => {
      cfg.vol = {};
      cfg.hush = {};
      save();
      if (deaf) toggleDeaf();
      for (const r of rtc.values()) playVolume(r);
    });
  }
});

// What the microphone test plays: the recording it hands to the player, decoded, its loudest 20 ms (dB) and the
// strongest frequency there. Read from the recording rather than from the player's output, which a starved machine
// can have finished before anything listens to it. `keep` wraps playTest to hold the recording; `recording` reads it
// and puts playTest back.
const keep = (page = a.page) => page.evaluate(() => {
  window.__playTest = window.__playTest || playTest;
  window.playTest = (t, blob) => { window.__played = blob; return window.__playTest(t, blob); };
});
const recording = (page = a.page) => page.evaluate(async () => {
  window.playTest = window.__playTest;
  const blob = window.__played;
  window.__played = null;
  if (!blob) return { max: -120, freq: 0 };
  const x = (await audioCtx().decodeAudioData(await blob.arrayBuffer())).getChannelData(0), rate = audioCtx().sampleRate;
  const step = Math.round(rate / 50);
  let max = -120, at = 0;
  for (let i = 0; i + step <= x.length; i += step) {
    let e = 0;
    for (let k = i; k < i + step; k++) e += x[k] * x[k];
    const db = 10 * Math.log10(e / step + 1e-12);
    if (db > max) { max = db; at = i; }
  }
  // The strongest of the frequencies up to 2 kHz, in 10 Hz steps, over 4096 samples from there.
  const w = x.subarray(at, Math.min(x.length, at + 4096));
  let best = 0, freq = 0;
  for (let f = 50; f <= 2000; f += 10) {
    let re = 0, im = 0;
    for (let k = 0; k < w.length; k++) { const ph = 2 * Math.PI * f * k / rate; re += w[k] * Math.cos(ph); im += w[k] * Math.sin(ph); }
    if (re * re + im * im > best) { best = re * re + im * im; freq = f; }
  }
  return { max, freq };
});

test('"Testar microfone" plays the microphone back and sends nothing to the call meanwhile', async () => {
  await a.page.click('#me [data-act="settings"]');
  await until(a.page, () => !$('#settings').classList.contains('hidden'));
  try {
    assert.ok(await heardLevel(b.page, a.id, 2500) > -40, 'Bia hears Ana before the test');
    await keep();
    await a.page.click('#sTest');
    await until(a.page, () => !!micTest && !!micTest.rec);
    assert.equal(await a.page.textContent('#sTest'), 'Gravando… fale algo');
    // What was on its way when the gate closed plays out first.
    await new Promise((res) => setTimeout(res, 500));
    const leaked = await heardLevel(b.page, a.id, 2000);
    assert.ok(leaked < -60, `nothing reaches Bia while Ana records (${leaked.toFixed(1)} dB)`);
    assert.equal(await a.page.evaluate(() => micTrack.enabled), false, 'the outgoing track is off');
    await until(a.page, () => !!micTest && !!micTest.audio && !micTest.audio.paused, undefined, 10000);
    assert.equal(await a.page.textContent('#sTest'), 'Tocando a gravação…');
    const back = await recording();
    assert.ok(back.max > -40 && Math.abs(back.freq - 440) < 30, `the microphone's 440 Hz tone plays back (${back.max.toFixed(1)} dB at ${back.freq.toFixed(0)} Hz)`);
    await until(a.page, () => !micTest, undefined, 10000);
    assert.equal(await a.page.textContent('#sTest'), 'Testar microfone');
    await until(b.page, (id) => remoteLevel(rtc.get(id)) > -40, a.id, 10000);
  } finally {
    await a.page.evaluate(() => { if (window.__playTest) window.playTest = window.__playTest; closeSettings(); });
  }
});

test('out of a call, "Testar microfone" opens the microphone with its noise reduction and plays it back', async () => {
  await a.page.click('#me [data-act="leave"]');
  await until(a.page, () => !inVoice);
  await a.page.click('#me [data-act="settings"]');
  await until(a.page, () => !$('#settings').classList.contains('hidden'));
  try {
    await keep();
    await a.page.click('#sTest');
    await until(a.page, () => !!micTest && !!micTest.rec);
    assert.equal(await a.page.evaluate(() => !!micTest.graph), true, 'recorded through noise reduction, as a call sends it');
    await until(a.page, () => !!micTest && !!micTest.audio && !micTest.audio.paused, undefined, 10000);
    const back = await recording();
    assert.ok(back.max > -40 && Math.abs(back.freq - 440) < 30, `the microphone's tone plays back (${back.max.toFixed(1)} dB at ${back.freq.toFixed(0)} Hz)`);
    await until(a.page, () => !micTest, undefined, 10000);
    assert.equal(await a.page.evaluate(() => mic), null, 'no microphone left open');
  } finally {
    await a.page.evaluate(() => { if (window.__playTest) window.playTest = window.__playTest; closeSettings(); });
    await join(a);
  }
});
