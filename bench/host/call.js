'use strict';
// The desktop host in a call with a headless chromium member: the CPU of the host's process tree over
// BENCH_WINDOW_MS (default 15 s), for each way of starting it in BENCH_HOST_CALL, measured one after another in
// the same run and room. An entry is a Qt Quick backend ("software", "rhi") with an optional "+hidden" (the window
// closed: the page is hidden) or "+still" (the indicators' fades and the meter's animation switched off, to
// show what they cost). Needs the build with test hooks (fake microphone); run through bench/host/call.sh.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Harness, join, PASS } = require('../../tests/lib/call.js');
const { TICK, treeTicks } = require('../lib/proc.js');
const { startDesktop } = require('../../tests/lib/desktop.js');
const { eventually, sleep } = require('../../tests/lib/wait.js');

const ROOT = path.resolve(__dirname, '..', '..');
const APP = process.argv[2] || path.join(ROOT, 'build/host-test/tagarel');
const WINDOW_MS = Number(process.env.BENCH_WINDOW_MS || 15000);
const RUNS = (process.env.BENCH_HOST_CALL || 'software,rhi,software+hidden,software+still').split(',');

// The host's page signs in, joins the call, waits for the connection, then applies the run's option.
const pageScript = (opt) => `(async () => {
  const wait = async (f, ms = 40000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) { try { if (f()) return true; } catch (e) { /* not yet */ } await new Promise((r) => setTimeout(r, 100)); }
    return false;
  };
  await wait(() => cfg.cid && !$('#login').classList.contains('hidden'));
  $('#fName').value = 'Host';
  $('#fPass').value = ${JSON.stringify(PASS)};
  $('#fServer').value = 'http://127.0.0.1:8787';
  $('#fGo').click();
  await wait(() => !!me);
  $('[data-act="join"]').click();
  await wait(() => rtc.size === 1 && [...rtc.values()][0].pc.connectionState === 'connected');
  if (${JSON.stringify(opt)} === 'still') {
    const st = document.createElement('style');
    st.textContent = '.user .av::after, .meter > i::before { transition: none !important }';
    document.head.appendChild(st);
  }
  if (${JSON.stringify(opt)} === 'hidden') tagarelHost.close();
  console.log('IN CALL');
})();`;

(async () => {
  const h = await new Harness().start();
  const desk = await startDesktop({ size: '1600x1000' });
  const xenv = desk.env;
  const out = [];
  try {
    await join(await h.client('Bia'));
    for (const run of RUNS) {
      const [backend, opt = ''] = run.split('+');
      const home = fs.mkdtempSync(path.join(h.dir, 'home-')), xdg = path.join(home, 'run');
      fs.mkdirSync(xdg, { mode: 0o700 });
      const script = path.join(home, 'page.js');
      fs.writeFileSync(script, pageScript(opt));
      let log = '';
      const app = spawn(APP, [], {
        env: { ...xenv, HOME: home, XDG_RUNTIME_DIR: xdg, QT_QUICK_BACKEND: backend, TAGAREL_TEST_LOG: '1', TAGAREL_TEST_SCRIPT: script,
          TAGAREL_TEST_CHROMIUM_FLAGS: `--use-fake-device-for-media-stream --use-file-for-fake-audio-capture=${h.wav} --allow-loopback-in-peer-connection` },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      app.stdout.on('data', (d) => { log += d; });
      app.stderr.on('data', (d) => { log += d; });
      try {
        await eventually(() => { if (!/IN CALL/.test(log)) throw new Error(`${run}: the host never got into the call`); },
          { timeout: 90000, every: 200 });
        await sleep(4000);
        const a = treeTicks(app.pid), t0 = Date.now();
        await sleep(WINDOW_MS);
        const cpu = (treeTicks(app.pid) - a) / TICK / ((Date.now() - t0) / 1000) * 100;
        out.push([run, cpu]);
        console.log(`${run.padEnd(18)} ${cpu.toFixed(1).padStart(5)} % of a core`);
      } finally {
        app.kill('SIGTERM');
        await new Promise((r) => (app.exitCode !== null ? r() : app.once('exit', r)));
      }
      await sleep(9000); // the member sees the host leave (its grace) before the next one joins
    }
  } finally {
    await h.stop();
    await desk.stop();
  }
  console.log(`\nThe host in a call with one member (its tone bursts), the host's process tree over ${WINDOW_MS / 1000} s:`);
  for (const [run, cpu] of out) console.log(`  ${run.padEnd(18)} ${cpu.toFixed(1).padStart(5)} % of a core`);
})().catch((e) => { console.error(e); process.exit(1); });
