'use strict';
// The own level meter alone: what it costs a browser to show a speaking user's level, on a page with nothing
// else, beside the same page with the meter standing still. One headless chromium; each variant in a fresh page,
// the variants alternated over ROUNDS rounds of WINDOW_MS, medians printed.
// Variants: the meter as the stylesheet draws it (each level at once, in steps of 4 %), the same with the 0.08 s
// slide it had before, with whole percents, and set only every 300 ms.

const path = require('node:path');
const { chromium } = require('playwright-core');
const { TICK, childPids, treeTicks } = require('../lib/proc.js');
const { framesPerSecond } = require('../lib/frames.js');

const WINDOW_MS = Number(process.env.BENCH_WINDOW_MS || 8000), ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const CSS = path.join(__dirname, '../../client/style.css');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// A level like the indicator loop's in speech: whole percents of a syllable-shaped envelope with some noise,
// written only when it changes, every `every` ms (0: never).
const DRIVE = ([every, step]) => {
  const bar = document.querySelector('.meter > i');
  if (!every) return;
  let t = 0, seed = 7;
  setInterval(() => {
    seed = (seed * 16807) % 2147483647;
    const level = Math.max(0, 55 + 30 * Math.sin((t += every / 1000) * 2 * Math.PI * 4) + (seed % 11) - 5);
    const lv = String(Math.round(level / step) * step);
    if (bar.style.getPropertyValue('--lv') !== lv) bar.style.setProperty('--lv', lv);
  }, every);
};

const SLIDE = '.meter > i::before { transition: transform .08s; }';
const VARIANTS = [
  { name: 'meter standing still (baseline)', every: 0, step: 4 },
  { name: 'meter as drawn (steps of 4 %, no slide), every 100 ms', every: 100, step: 4 },
  { name: 'meter as drawn before (whole percents, 0.08 s slide), every 100 ms', every: 100, step: 1, css: SLIDE },
  { name: 'whole percents without the slide, every 100 ms', every: 100, step: 1 },
  { name: 'meter as drawn, every 300 ms', every: 300, step: 4 },
];

async function measure(browser, root, v) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.setContent('<body><div id="me" style="width:220px;padding:10px"><div class="vline">' +
      '<div class="meter live"><i></i></div></div></div></body>');
    await page.addStyleTag({ path: CSS });
    if (v.css) await page.addStyleTag({ content: v.css });
    await page.evaluate(DRIVE, [v.every, v.step]);
    await sleep(1500);
    const a = treeTicks(root), start = Date.now();
    await sleep(WINDOW_MS);
    const cpu = (treeTicks(root) - a) / TICK / ((Date.now() - start) / 1000) * 100;
    return { cpu, frames: await framesPerSecond(browser, page) };
  } finally {
    await page.close();
  }
}

(async () => {
  const before = new Set(childPids(process.pid));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--no-first-run'] });
  const root = childPids(process.pid).find((p) => !before.has(p));
  const runs = VARIANTS.map(() => []);
  try {
    for (let r = 0; r < ROUNDS; r++) for (let i = 0; i < VARIANTS.length; i++) runs[i].push(await measure(browser, root, VARIANTS[i]));
  } finally {
    await browser.close();
  }
  console.log(`\nLevel meter benchmark — headless chromium, one page, ${ROUNDS} rounds of ${WINDOW_MS / 1000} s, medians.`);
  console.log('CPU: the browser\'s process tree, % of one core. Frames per second: display draws / page frames / main-thread commits.\n');
  const base = median(runs[0].map((x) => x.cpu));
  console.log(`${'variant'.padEnd(46)} ${'CPU %'.padStart(6)} ${'− baseline'.padStart(11)}   frames`);
  VARIANTS.forEach((v, i) => {
    const cpu = median(runs[i].map((x) => x.cpu));
    const f = (k) => median(runs[i].map((x) => x.frames[k])).toFixed(0);
    console.log(`${v.name.padEnd(46)} ${cpu.toFixed(1).padStart(6)} ${(i ? '+' + (cpu - base).toFixed(1) : '—').padStart(11)}   ${f('draws')} / ${f('frames')} / ${f('commits')}`);
  });
})().catch((e) => { console.error(e); process.exit(1); });
