'use strict';
// Network benchmark: Tagarel calls on the test network of tests/network (NAT routers, the coturn relay, loss,
// an address change, a partition), each beside a plain WebRTC pair with the browser's defaults
// (RTCPeerConnection({ iceServers }) with the room's ICE servers, getUserMedia({ audio: true })) running at the
// same time on the same links, between the same two browsers. Loss is measured three times for Tagarel: as it
// ships (Opus with in-band FEC, RED turned on where loss is measured), with RED on every connection from the
// start (the voice before it followed the path) and with no RED at all (Opus with FEC alone), each pass beside a
// plain pair of its own, so that RED's effect and its price stand side by side.
// Runs inside a fresh network namespace (bench/network/run.sh).

const { Net, sleep } = require('../../tests/lib/net.js');
const L = require('../../tests/lib/netcall.js');

const PASS = 'bench-' + Math.random().toString(36).slice(2);
const WINDOW_MS = Number(process.env.BENCH_WINDOW_MS || 20000);
const CALLS = Number(process.env.BENCH_CALLS || 3);   // calls per connect condition; time to audio is their median
const SETTLE_MS = 2000;    // after a change of the link: the encoder's first reaction to the loss reports
const PARTITION_MS = 15000;

// The voice as it went out before, for the comparison (the page's own functions, replaced before any
// connection): RED on every connection at a fixed 40 kbit/s; or plain Opus with FEC alone, never RED.
const VARIANTS = {
  adaptive: { who: 'Tagarel', plain: 'plain pair', set: null },
  fixed: { who: 'Tagarel, fixed RED', plain: 'plain pair (fixed-RED pass)', set: () => { window.tuneVoice = () => {}; window.orderVoice = (sdp) => sdp; } },
  none: { who: 'Tagarel, no RED', plain: 'plain pair (no-RED pass)', set: () => { window.tuneVoice = () => {}; window.preferRed = () => {}; } },
};

// One run of `fn` shared by every caller: the event both pairs live through.
const once = (fn) => { let p = null; return () => (p = p || fn()); };

// Times to audio of several calls: their median, and the range beside it.
const spread = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { ms: s[Math.floor(s.length / 2)], range: s.length > 1 ? `${s[0]}–${s[s.length - 1]}` : null };
};

// The first sample after `t` that saw a new audio packet: ms from `t`, or null when audio never came back.
function resumed(rows, t) {
  for (let i = 1; i < rows.length; i++) if (rows[i].t >= t && rows[i].rx !== rows[i - 1].rx) return rows[i].t - t;
  return null;
}

// Samples in `rx` (the receiver's page, from `fromId`, or the plain pair when null) and `tx` (the sender's
// page, to `toId`) while `during` runs; figures over that window. `during` may resolve with the time the link
// came back, after which the time to audio is the wait for the first packet.
async function measure(rx, fromId, tx, toId, key, during) {
  await L.sample(rx, fromId, key);
  await L.sample(tx, toId, key + 'tx');
  const from = Date.now();
  const back = await during();
  const got = (await L.samples(rx, key, from)).rows;
  const sent = (await L.samples(tx, key + 'tx', from)).rows;
  await L.stopSampling(rx, key);
  await L.stopSampling(tx, key + 'tx');
  const f = L.figures(got), up = L.figures(sent);
  const codec = sent.length ? sent[sent.length - 1].codec : null;
  const out = { gap: f.gap, concealed: f.concealed, kbps: up.kbps, voice: up.voiceKbps, codec };
  if (typeof back === 'number') out.ms = resumed(got, back) ?? 'never';
  return out;
}

// ---- mouth to ear ----

// A 300 ms tone every 2 s, silence between: its onsets time the path from one microphone to the other's output.
function makeTones(dir) {
  const f = require('node:path').join(dir, 'tones.wav');
  require('node:child_process').execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', f, 'synth', '0.3', 'sine', '440',
    'sine', '880', 'remix', '-', 'pad', '0', '1.7', 'repeat', '9', 'gain', '-n', '-6']);
  return f;
}

// Runs in a page: the onsets of a stream's audio, on the audio thread, as times of the page's clock (ms since
// the epoch: every browser of the bench runs on this machine's one clock), under window.__on[key].
const ONSETS = async (stream, key) => {
  window.__on = window.__on || {};
  const list = window.__on[key] = [];
  const ctx = new AudioContext();
  const src = `class Onset extends AudioWorkletProcessor {
    constructor() { super(); this.on = false; this.quiet = 0; }
    process(inputs) {
      const ch = inputs[0][0];
      if (ch) {
        let m = 0;
        for (let i = 0; i < ch.length; i++) m = Math.max(m, Math.abs(ch[i]));
        if (!this.on && m > 0.05) { this.on = true; this.quiet = 0; this.port.postMessage(currentTime); }
        else if (this.on) { this.quiet = m < 0.01 ? this.quiet + 1 : 0; if (this.quiet > 150) this.on = false; }
      }
      return true;
    }
  }
  registerProcessor('onset', Onset);`;
  await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));
  const node = new AudioWorkletNode(ctx, 'onset');
  node.port.onmessage = (e) => list.push(Date.now() - (ctx.currentTime - e.data) * 1000);
  const mute = ctx.createGain();
  mute.gain.value = 0;
  ctx.createMediaStreamSource(stream).connect(node).connect(mute).connect(ctx.destination);
  (window.__onCtx = window.__onCtx || []).push(ctx);
};

// Each onset heard matched with the last one sent before it (tones are 2 s apart): median and range, ms.
function mouthToEar(sent, heard) {
  const d = [];
  for (const h of heard) {
    const s = sent.filter((x) => x <= h && h - x < 1500).pop();
    if (s != null) d.push(h - s);
  }
  d.sort((a, b) => a - b);
  return d.length ? { ms: d[Math.floor(d.length / 2)], min: d[0], max: d[d.length - 1], n: d.length } : null;
}

// Tagarel (sender's raw microphone, receiver's played stream) and the plain pair at the same time, over `ms`.
async function timeMouthToEar(a, b, plain, ms) {
  await a.page.evaluate(`(${ONSETS})(mic, 'tx')`);
  await b.page.evaluate(`(${ONSETS})(rtc.get(${JSON.stringify(a.id)}).audio.srcObject, 'rx')`);
  await plain.a.evaluate(`(${ONSETS})(window.mic, 'tx')`);
  await plain.b.evaluate(`(${ONSETS})(window.heard, 'rx')`);
  await sleep(ms);
  const get = (page, key) => page.evaluate((k) => window.__on[k], key);
  return { ours: mouthToEar(await get(a.page, 'tx'), await get(b.page, 'rx')), plain: mouthToEar(await get(plain.a, 'tx'), await get(plain.b, 'rx')) };
}

async function main() {
  const net = await Net.create();
  const rows = [], mouth = [];
  const row = (cond, who, f) => rows.push({ cond, who, ...f });
  try {
    const turn = await net.turn();
    await net.room({ password: PASS, turn });
    const wav = L.makeSpeech(net.dir);
    const ana = await L.member(net, net.home('ana', 'symmetric'), wav, PASS);
    const bia = await L.member(net, net.home('bia', 'symmetric'), wav, PASS);
    const caio = await L.member(net, net.home('caio', 'cone'), wav, PASS);
    const davi = await L.member(net, net.publicHost('davi'), wav, PASS);
    const ice = await caio.page.evaluate(() => iceServers);
    const tones = makeTones(net.dir);
    const eva = await L.member(net, net.publicHost('eva'), tones, PASS);
    const fabio = await L.member(net, net.publicHost('fabio'), tones, PASS);

    // A Tagarel call and a plain pair between the same two members; `body` runs while both are up.
    async function pair(a, b, body) {
      const ms = await L.call(a, b);
      const plain = await L.plainPair(a, b, ice);
      try {
        return await body({ ms, plain });
      } finally {
        await plain.close();
        for (const c of [a, b]) await L.leave(c).catch(() => {});
      }
    }
    // Both pairs measured at once, `a` sending, `b` receiving.
    const both = (a, b, plain, key, ours, theirs) => Promise.all([
      measure(b.page, a.id, a.page, b.id, key, ours),
      measure(plain.b, null, plain.a, null, key, theirs),
    ]);
    const reload = async (cs) => {
      for (const c of cs) await c.page.reload();
      for (const c of cs) await L.until(c.page, () => typeof me === 'string' && !!me);
    };

    // CALLS calls in a row; the last one lives through `body`. The times to audio are the calls' medians.
    async function calls(a, b, body) {
      const ours = [], theirs = [];
      for (let i = 0; i < CALLS; i++) {
        await pair(a, b, async ({ ms, plain }) => {
          ours.push(ms);
          theirs.push(plain.ms);
          if (i === CALLS - 1) await body(plain, ours, theirs);
        });
      }
    }

    for (const [cond, a, b] of [['direct', caio, davi], ['relay', ana, bia]]) {
      await calls(a, b, async (plain, ms, plainMs) => {
        const wait = () => sleep(WINDOW_MS / 2);
        const [o, p] = await both(a, b, plain, 'w', wait, wait);
        const kinds = await L.stats(a.page, b.id);
        row(cond, `Tagarel (${kinds.local}/${kinds.remote})`, { ...o, ...spread(ms), relay: kinds.local === 'relay' || kinds.remote === 'relay' });
        row(cond, 'plain pair', { ...p, ...spread(plainMs) });
      });
    }

    // Loss on the sender's link (Caio's router), both ways, from before the calls; Davi receives.
    for (const v of Object.values(VARIANTS)) {
      if (v.set) {
        await reload([caio, davi]);
        for (const c of [caio, davi]) await c.page.evaluate(v.set);
      }
      for (const pct of [10, 20]) {
        net.loss(caio.where, pct);
        try {
          await calls(caio, davi, async (plain, ms, plainMs) => {
            // As shipped, RED waits for the other side's loss reports: the window starts once the page has turned
            // it on and the exchange that does it is through, or after 40 s without, which the targets then say.
            // (The negotiated codecs alone named RED seconds before the page had turned it on.)
            let redLate = false;
            if (!v.set) {
              await L.until(caio.page, (id) => !!rtc.get(id) && rtc.get(id).tune.red, davi.id, 40000)
                .then(() => L.sendsAs(caio.page, davi.id, 'red+fec', 20000)).catch(() => { redLate = true; });
            }
            await sleep(SETTLE_MS);
            const wait = () => sleep(WINDOW_MS);
            const [o, p] = await both(caio, davi, plain, 'l', wait, wait);
            row(`${pct} % loss`, v.who, { ...o, ...spread(ms), redLate });
            row(`${pct} % loss`, v.plain, { ...p, ...spread(plainMs) });
          });
        } finally {
          net.loss(caio.where, 0);
        }
      }
    }
    await reload([caio, davi]);

    // Caio's laptop leaves Wi-Fi for mobile data: with the link going down (the browser goes offline and back),
    // and with only the addresses changing (the browser is told nothing). Davi's side of each pair listens.
    for (const [cond, how] of [['address change', { linkDown: true }], ['address change, addresses only', { linkDown: false }]]) {
      await pair(caio, davi, async ({ plain }) => {
        const event = once(async () => {
          await net.moveAddress(caio.where, how);
          const back = Date.now();
          await sleep(WINDOW_MS);
          return back;
        });
        const [o, p] = await both(caio, davi, plain, 'm', event, event);
        row(cond, 'Tagarel', o);
        row(cond, 'plain pair', p);
      });
    }

    // Caio cut off for 15 s: the gap is the partition plus the time to come back.
    await pair(caio, davi, async ({ plain }) => {
      const event = once(async () => {
        net.partition(caio.where, true);
        await sleep(PARTITION_MS);
        net.partition(caio.where, false);
        const back = Date.now();
        await sleep(Math.max(WINDOW_MS - PARTITION_MS, 5000));
        return back;
      });
      const [o, p] = await both(caio, davi, plain, 'p', event, event);
      row('15 s partition', 'Tagarel', o);
      row('15 s partition', 'plain pair', p);
    });

    // Mouth to ear between Eva and Fabio on a direct link, then with 200 ms ± 30 ms each way on Fabio's; as
    // shipped, and with noise reduction off (the microphone through the page's audio graph, or straight).
    for (const [cond, wf] of [['direct', null], ['200 ± 30 ms', ['-d', '200+30']]]) {
      if (wf) net.shape(fabio.where, wf);
      for (const denoise of [true, false]) {
        for (const c of [eva, fabio]) await c.page.evaluate((on) => { cfg.denoise = on; save(); }, denoise);
        await pair(eva, fabio, async ({ plain }) => {
          await sleep(SETTLE_MS);
          const m = await timeMouthToEar(eva, fabio, plain, WINDOW_MS);
          mouth.push({ cond: cond + (denoise ? '' : ', no noise reduction'), ...m });
        });
      }
    }
  } finally {
    await net.close();
  }
  report(rows);
  console.log('\nMouth to ear, ms: a tone\'s onset at the sender\'s microphone to its onset in what the receiver plays');
  console.log('(both on the audio thread, one machine\'s clock); median (range) over the tones of one window.');
  const m2 = (x) => (x ? `${Math.round(x.ms)} (${Math.round(x.min)}–${Math.round(x.max)}, ${x.n} tones)` : '—');
  for (const m of mouth) {
    console.log(`  ${m.cond.padEnd(36)} Tagarel ${m2(m.ours).padEnd(26)} plain pair ${m2(m.plain)}`);
    if (m.ours && m.plain) console.log(`    no worse than the plain pair's: ${m.ours.ms <= m.plain.ms ? 'met' : 'NOT met'} (${Math.round(m.ours.ms - m.plain.ms)} ms)`);
  }
}

function report(rows) {
  const f = (v, d = 0) => (v == null ? '—' : typeof v === 'number' ? v.toFixed(d) : String(v));
  const head = ['condition', 'who', 'time to audio ms', 'longest audio gap ms', 'concealed share', 'upload kbit/s', 'codec kbit/s', 'sent as'];
  const lines = [head, ...rows.map((r) => [r.cond, r.who, f(r.ms) + (r.range ? ` (${r.range})` : ''), f(r.gap), f(r.concealed, 3), f(r.kbps, 1), f(r.voice, 1), f(r.codec)])];
  const w = head.map((_, i) => Math.max(...lines.map((l) => l[i].length)));
  console.log(`\nNetwork benchmark — the test network of tests/network, a headless chromium per member; windows of ${WINDOW_MS / 1000} s.`);
  console.log('Tagarel and the plain pair run at the same time on the same links. Time to audio: for direct, relay and loss');
  console.log(`the median (range) of ${CALLS} calls on that link, Tagarel from "Entrar na call", the plain pair from its start (its`);
  console.log('microphone and offer; candidates sent as found, like the app\'s); after an address change or a partition, from the link being back');
  console.log('to the first packet. Gap and concealment at the receiver; upload of the sender on the wire (IP/UDP headers');
  console.log('included; under loss the browser adds padding of its bandwidth probes); codec kbit/s: the codec\'s own bytes');
  console.log('(Opus, or RED around it: about twice the bytes). Loss is on the sender\'s link, both ways. "sent as": the codec');
  console.log('the microphone goes out as at the end of the window, +fec when Opus in-band FEC is on. As shipped, the loss');
  console.log('window starts once RED is on (it waits for the other side\'s loss reports); time to audio counts from the click.\n');
  for (const l of lines) console.log(l.map((c, i) => (i < 2 || i === 7 ? c.padEnd(w[i]) : c.padStart(w[i]))).join('  ').trimEnd());
  const get = (cond, who) => rows.find((r) => r.cond === cond && r.who === who);
  const relay = rows.find((r) => r.cond === 'relay' && r.who.startsWith('Tagarel'));
  const verdict = (ok) => (ok ? 'met' : 'NOT met');
  console.log('\nTargets:');
  console.log(`  the relay call connects through the relay: ${verdict(relay && relay.relay)} (${relay ? relay.who : 'no call'})`);
  const l20 = get('20 % loss', 'Tagarel'), p20 = get('20 % loss', 'plain pair');
  if (l20 && p20 && p20.concealed > 0) {
    const x = l20.concealed / p20.concealed;
    console.log(`  20 % loss, concealment at most 0.3× the plain pair's: ${x.toFixed(2)}× — ${verdict(x <= 0.3)}`);
    for (const r of rows.filter((y) => y.redLate)) console.log(`    ${r.cond}, ${r.who}: RED was not on 40 s after the call connected; the window began without it`);
  }
  for (const cond of ['address change', 'address change, addresses only']) {
    const mv = get(cond, 'Tagarel'), pm = get(cond, 'plain pair');
    if (mv) console.log(`  ${cond}: at most 2 s of audio lost: ${mv.gap} ms — ${verdict(mv.gap <= 2000)}`);
    if (pm) console.log(`    the plain pair: ${typeof pm.ms === 'number' ? `audio back ${pm.ms} ms after the link (gap ${pm.gap} ms)` : 'never recovered in the window'}`);
  }
  console.log('\nRED for voice:');
  for (const pct of [10, 20]) {
    const n = get(`${pct} % loss`, 'Tagarel, no RED');
    for (const who of ['Tagarel', 'Tagarel, fixed RED']) {
      const r = get(`${pct} % loss`, who);
      if (r && n && n.concealed > 0 && n.voice > 0) {
        console.log(`  ${pct} % loss, ${who}: concealed ${r.concealed.toFixed(3)}, without RED ${n.concealed.toFixed(3)} (${(r.concealed / n.concealed).toFixed(2)}×); codec bytes ${(r.voice / n.voice).toFixed(2)}×`);
      }
    }
  }
  const d = get('direct', 'Tagarel') || rows.find((r) => r.cond === 'direct' && r.who.startsWith('Tagarel'));
  if (d) console.log(`  clean direct link, as shipped: sent as ${d.codec}, ${f(d.voice, 1)} kbit/s of codec bytes`);
}

main().catch((e) => { console.error(e); process.exit(1); });
