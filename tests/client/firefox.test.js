'use strict';
// The page in Firefox (Debian's firefox-esr over WebDriver BiDi) against the real room: an invite link, the join
// form, chat both ways with a chromium member, the settings dialog and its question card, a phone-sized screen.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { Suite, LOCAL, PASSWORD, invite } = require('./lib.js');
const { ROOT } = require('../lib/room.js');

const S = new Suite();
const T = { timeout: 180000 };
let ff;
before(async () => {
  await S.setup();
  ff = await puppeteer.launch({ browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true, protocol: 'webDriverBiDi' });
}, T);
after(async () => {
  if (ff) await ff.close().catch(() => {});
  await S.teardown();
});

// Runs in a page and in node: 2 s of a tone in noise through RNNoise, the output's sum of squares.
function cleanSome(rnnoise, module) {
  const run = rnnoise(module), f = new Float32Array(480);
  let seed = 1, e = 0;
  for (let i = 0; i < 200; i++) {
    for (let k = 0; k < 480; k++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const ph = ((i * 480 + k) % 218) / 218;   // a 220 Hz triangle: no engine's own sine in what is compared
      f[k] = (i % 50 < 25 ? 0.2 * (Math.abs(4 * ph - 2) - 1) : 0) + 0.02 * (seed / 2 ** 32 - 0.5);
    }
    run(f);
    for (let k = 0; k < 480; k++) e += f[k] * f[k];
  }
  return e;
}

const waitFor = (page, fn, arg, timeout = 20000) => page.waitForFunction(fn, { timeout, polling: 100 }, arg);
const says = (page, t) => waitFor(page, (t) => [...document.querySelectorAll('#log .b')].some((b) => b.textContent === t), t);

test('Firefox: an invite link, the join form, chat both ways, the settings and their question, on a phone-sized screen', T, async () => {
  const page = await ff.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  try {
    await page.setViewport({ width: 390, height: 844 });
    const code = invite(LOCAL, PASSWORD);
    await page.goto(LOCAL + '/#' + code);
    await waitFor(page, () => document.querySelector('#joinForm.on'));
    assert.equal(await page.$eval('#jCode', (t) => t.value), code);
    assert.equal(await page.evaluate(() => location.hash), '', 'the code leaves the address bar');
    await page.type('#jName', 'Raposa');
    await page.click('#joinForm button[type=submit]');
    await waitFor(page, () => !document.querySelector('#app').classList.contains('hidden') && me);
    await page.screenshot({ path: path.join(ROOT, 'build', 'screens', 'firefox-phone-room.png') });

    const c = await S.member('Cromo');
    await waitFor(page, () => [...peers.values()].some((p) => p.name === 'Cromo'));
    await c.page.fill('#text', 'oi do chromium');
    await c.page.press('#text', 'Enter');
    await says(page, 'oi do chromium');
    await page.type('#text', 'oi do firefox');
    await page.keyboard.press('Enter');
    await says(page, 'oi do firefox');
    await c.page.waitForFunction(() => [...document.querySelectorAll('#log .b')].some((b) => b.textContent === 'oi do firefox'));

    // The settings dialog and the page's own question: declined, nothing changes.
    await page.click('#me [data-act="settings"]');
    await waitFor(page, () => !document.querySelector('#settings').classList.contains('hidden'));
    await page.click('#sQuit');
    await waitFor(page, () => !document.querySelector('#ask').classList.contains('hidden'));
    assert.equal(await page.$eval('#askYes', (b) => b.textContent), 'Sair do grupo');
    await page.screenshot({ path: path.join(ROOT, 'build', 'screens', 'firefox-phone-ask.png') });
    await page.keyboard.press('Escape');
    await waitFor(page, () => document.querySelector('#ask').classList.contains('hidden') && !document.querySelector('#settings').classList.contains('hidden'));
    await page.keyboard.press('Escape');
    await waitFor(page, () => document.querySelector('#settings').classList.contains('hidden'));
    assert.equal(await page.evaluate(() => !!me && cfg.server), LOCAL);
    // Noise reduction loads its SIMD build here too, and the page's glue cleans frames with it exactly as node's
    // engine does with the same file.
    const simd = fs.readFileSync(path.join(ROOT, 'client', 'rnnoise-simd.wasm'));
    const here = await page.evaluate(`(async () => {
      if (!(await loadDenoise())) return 'not loaded';
      return [WebAssembly.Module.exports(denoiseModule).some((x) => x.name === 'rnnoise_process_frame'),
        (${cleanSome})(new Function(RNNOISE_JS + '; return rnnoise;')(), denoiseModule)];
    })()`);
    const rnnoise = new Function(/const RNNOISE_JS = `([^`]*)`;/.exec(fs.readFileSync(path.join(ROOT, 'client', 'app.js'), 'utf8'))[1] + '; return rnnoise;')();
    assert.deepEqual(here, [true, cleanSome(rnnoise, new WebAssembly.Module(simd))]);
    assert.deepEqual(errors, [], 'no page errors');
  } finally {
    await page.close().catch(() => {});
    await S.closeContexts();
  }
});
