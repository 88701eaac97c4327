'use strict';
// Push-to-talk in the browser edition: the settings rows, the stored record, and the gate following the key
// while the page has the focus, as the other member receives it.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { inCall, until, join, meshUp } = require('../lib/call.js');
const { heardLevel, withAnalyser } = require('./lib.js');

let h, a, b;
before(async () => {
  ({ h, clients: [a, b] } = await inCall(['Ana', 'Bia']));
  // Every change of Ana's outgoing track, with the time it happened.
  await a.page.evaluate(() => {
    window.__track = [];
    const orig = applyMic;
    window.applyMic = () => { orig(); window.__track.push({ t: performance.now(), on: !!(micTrack && micTrack.enabled) }); };
  });
});
after(() => h && h.stop());

const stored = (c) => c.page.evaluate(() => JSON.parse(localStorage.getItem('qv')));
const openSettings = async (c) => {
  await c.page.click('#me [data-act="settings"]');
  await until(c.page, () => !$('#settings').classList.contains('hidden'));
};
// Whatever a case did, the next one starts with the dialog closed, the key up and voice detection on.
afterEach(async () => {
  await a.page.keyboard.up('KeyG').catch(() => {});
  await a.page.evaluate(() => {
    closeSettings();
    if (muted) toggleMute();
    cfg.micMode = 'vad';
    save();
    pttChanged();
  });
});

// Ana as Bia hears her: the level of Ana's audio on Bia's side, over `ms`.
const heard = (ms) => heardLevel(b.page, a.id, ms);

// Waits until Bia has heard nothing of Ana for half a second: what was already on its way when the gate closed has
// played out. (The tone's silent halves give such a stretch even with an open gate, which heard() then catches.)
/* global testAnalyser -- given to the page by withAnalyser */
const playedOut = async () => (await withAnalyser(b.page), b.page.evaluate(async (id) => {
  const end = performance.now() + 15000;
  let since = performance.now();
  while (performance.now() < end) {
    const an = testAnalyser(id);
    if (!an || levelOf(an) >= -70) since = performance.now();
    else if (performance.now() - since >= 500) return true;
    await new Promise((res) => setTimeout(res, 20));
  }
  return false;
}, a.id));

test('the settings rows: a record from before reads as voice detection; choosing push-to-talk asks for the key at once', async () => {
  // The seeded record is an older one, without the new fields.
  assert.equal(await a.page.evaluate(() => cfg.micMode), 'vad');
  await openSettings(a);
  assert.equal(await a.page.$eval('#sMode', (s) => s.value), 'vad');
  assert.deepEqual(await a.page.evaluate(() => [$('#sPtt').classList.contains('hidden'), $('#sVadBox').classList.contains('hidden')]), [true, false]);

  const below = () => a.page.evaluate(() => $('#sQualRow').getBoundingClientRect().top);
  const before = await below();
  await a.page.selectOption('#sMode', 'ptt');
  await until(a.page, () => $('#sKey').textContent === 'Aperte uma tecla…' && !$('#sPtt').classList.contains('hidden'));
  assert.equal(await below(), before, 'nothing below the mode moves');
  assert.deepEqual([await a.page.isVisible('#sPtt'), await a.page.isVisible('#sVadBox')], [true, false]);
  assert.ok(await a.page.evaluate(() => $('#sVadBox').classList.contains('hidden')), 'no sensitivity in push-to-talk');
  assert.equal(await a.page.$eval('#sPttHint', (e) => e.textContent), 'No navegador, a tecla só funciona com esta aba em foco.');
  // Escape gives up without closing the dialog or choosing a key; voice detection goes on meanwhile.
  await a.page.keyboard.press('Escape');
  await until(a.page, () => $('#sKey').textContent === 'Escolher tecla');
  assert.ok(await a.page.evaluate(() => !$('#settings').classList.contains('hidden') && !pttOn()));

  await a.page.click('#sKey');
  await until(a.page, () => $('#sKey').textContent === 'Aperte uma tecla…');
  await a.page.keyboard.press('KeyG');
  await until(a.page, () => $('#sKey').textContent === 'G');
  const rec = await stored(a);
  assert.deepEqual([rec.micMode, rec.pttKey, rec.pttName], ['ptt', 'KeyG', 'G']);
  // The key pressed to choose it typed nothing into the page.
  assert.equal(await a.page.$eval('#text', (t) => t.value), '');
});

test('the gate follows the key: closed while up whatever the level, open while held and 200 ms after, muted wins', async () => {
  await a.page.evaluate(() => { cfg.micMode = 'ptt'; cfg.pttKey = 'KeyG'; cfg.pttName = 'G'; save(); pttChanged(); });
  await until(a.page, () => !micTrack.enabled);
  // The microphone plays tone half of the time: over 2.5 s without the key, nothing goes out.
  await a.page.evaluate(() => { window.__track.length = 0; });
  assert.ok(await playedOut(), 'Bia\'s side goes quiet');
  const quiet = await heard(2500);
  assert.ok(quiet < -70, `Bia hears nothing while the key is up (${quiet.toFixed(1)} dB)`);
  assert.ok(await a.page.evaluate(() => __track.every((x) => !x.on) && !vadOpen));

  await a.page.keyboard.down('KeyG');
  await until(a.page, () => micTrack.enabled && vadOpen);
  assert.ok(await heard(2500) > -40, 'Bia hears the tone while the key is held');
  await until(b.page, (id) => document.querySelector('.user.speaking[data-id="' + id + '"]'), a.id);

  const upAt = await a.page.evaluate(() => performance.now());
  await a.page.keyboard.up('KeyG');
  await until(a.page, () => !micTrack.enabled);
  const off = await a.page.evaluate((t) => __track.find((x) => x.t > t && !x.on).t - t, upAt);
  assert.ok(off >= 195 && off < 1500, `the track stays on ${off.toFixed(0)} ms after the release`);
  await until(b.page, (id) => !document.querySelector('.user.speaking[data-id="' + id + '"]'), a.id);

  // Muted wins over a held key; un-muting while it is held opens again.
  await a.page.evaluate(() => toggleMute());
  await a.page.keyboard.down('KeyG');
  await until(a.page, () => vadOpen);
  assert.equal(await a.page.evaluate(() => micTrack.enabled), false);
  await a.page.evaluate(() => toggleMute());
  await until(a.page, () => micTrack.enabled);
  await a.page.keyboard.up('KeyG');
  await until(a.page, () => !micTrack.enabled);
});

test('a key held while the microphone is swapped or lost keeps working afterwards', async () => {
  await a.page.evaluate(() => { cfg.micMode = 'ptt'; cfg.pttKey = 'KeyG'; cfg.pttName = 'G'; save(); pttChanged(); });
  await a.page.keyboard.down('KeyG');
  await until(a.page, () => micTrack.enabled);
  for (const lose of [false, true]) {
    const old = await a.page.evaluate((lose) => {
      const id = micTrack.id;
      if (lose) { micTrack.stop(); micTrack.dispatchEvent(new Event('ended')); } else swapMic();
      return id;
    }, lose);
    await until(a.page, (old) => micTrack.id !== old && micTrack.readyState === 'live', old);
    await until(a.page, () => micTrack.enabled);
    assert.ok(await heard(2500) > -40, `Bia hears the new microphone (${lose ? 'lost' : 'swapped'}) while the key is held`);
  }
  await a.page.keyboard.up('KeyG');
  await until(a.page, () => !micTrack.enabled);
  assert.ok(await playedOut(), 'Bia\'s side goes quiet');
  const after = await heard(2500);
  assert.ok(after < -70, `and nothing once it is let go (${after.toFixed(1)} dB)`);
});

test('the focus leaving the page lets the key go, so the microphone cannot stay open unseen', async () => {
  await a.page.evaluate(() => { cfg.micMode = 'ptt'; cfg.pttKey = 'KeyG'; cfg.pttName = 'G'; save(); pttChanged(); });
  await a.page.keyboard.down('KeyG');
  await until(a.page, () => micTrack.enabled);
  await a.page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await until(a.page, () => !micTrack.enabled && !pttHeld);
});

test('the held key never types into the message box, whatever it types', async () => {
  await a.page.evaluate(() => { cfg.micMode = 'ptt'; cfg.pttKey = 'Backquote'; cfg.pttName = 'Crase'; save(); pttChanged(); });
  await a.page.fill('#text', 'oi');
  await a.page.focus('#text');
  await a.page.keyboard.down('Backquote');
  await until(a.page, () => micTrack.enabled);
  await a.page.keyboard.up('Backquote');
  await a.page.keyboard.type('!');
  assert.equal(await a.page.inputValue('#text'), 'oi!');
  await openSettings(a);
  assert.equal(await a.page.textContent('#sKey'), 'Crase');
  await a.page.fill('#text', '');
});

test('a touch screen without a keyboard holds a button to talk, and has no key row', async () => {
  const phone = await h.client('Cel', { context: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true } });
  try {
    assert.equal(await phone.page.evaluate(() => TOUCH_ONLY), true);
    await phone.page.evaluate(() => { cfg.micMode = 'ptt'; save(); pttChanged(); });
    await openSettings(phone);
    assert.equal(await phone.page.evaluate(() => $('#sPtt').classList.contains('hidden') && pttOn()), true);
    await phone.page.evaluate(() => closeSettings());
    await join(phone);
    await meshUp([a, phone]);
    const hold = '#me [data-hold]';
    assert.equal(await phone.page.textContent(hold), 'Segure pra falar');
    await phone.page.screenshot({ path: require('node:path').join(__dirname, '..', '..', 'build', 'screens', 'phone-hold-to-talk.png') });
    assert.equal(await phone.page.evaluate(() => micTrack.enabled), false);
    // Held: the gate opens; let go: it closes after the tail.
    const box = await phone.page.locator(hold).boundingBox();
    await phone.page.evaluate(([x, y]) => {
      const el = document.elementFromPoint(x, y);
      el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true, pointerId: 7, pointerType: 'touch', clientX: x, clientY: y }));
    }, [box.x + box.width / 2, box.y + box.height / 2]);
    await until(phone.page, () => micTrack.enabled && pttHeld);
    // A redraw of the own panel under the finger changes nothing.
    await phone.page.evaluate(() => render());
    assert.equal(await phone.page.evaluate(() => micTrack.enabled), true);
    const t0 = await phone.page.evaluate(() => {
      document.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, pointerId: 7, pointerType: 'touch' }));
      return performance.now();
    });
    const closed = await phone.page.evaluate(async () => {
      while (micTrack.enabled) await new Promise((r) => setTimeout(r, 10));
      return performance.now();
    });
    assert.ok(closed - t0 >= 150, `the tail keeps the gate open about 200 ms: ${Math.round(closed - t0)} ms`);
    await phone.page.click('[data-act="leave"]');
  } finally {
    await phone.ctx.close();
  }
});

test('back to voice detection: the level opens the gate again', async () => {
  await a.page.evaluate(() => { cfg.micMode = 'ptt'; cfg.pttKey = 'KeyG'; save(); pttChanged(); });
  await until(a.page, () => !micTrack.enabled);
  await openSettings(a);
  await a.page.selectOption('#sMode', 'vad');
  assert.equal((await stored(a)).micMode, 'vad');
  await until(a.page, () => micTrack.enabled); // the tone comes round within 2 s
  assert.ok(await a.page.evaluate(() => $('#sPtt').classList.contains('hidden') && !$('#sVadBox').classList.contains('hidden')));
});
