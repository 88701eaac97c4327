'use strict';
// Members of a call on the test network (net.js), and what the network tests and benchmark read from their pages:
// the selected candidate pair, received audio sampled every 50 ms (gaps, concealment), upload, time to audio.
// A plain WebRTC pair with the browser's defaults runs on the same links as the yardstick.

const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { until, meshUp } = require('./call.js');
const { PLAIN } = require('./plain.js');

// Speech-like and never silent, so the gate stays open and every gap in what arrives is the network's.
function makeSpeech(dir) {
  const f = path.join(dir, 'speech.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', f, 'synth', '20', 'sine', '180', 'sine', '360',
    'sine', '720', 'remix', '-', 'tremolo', '4', '60', 'gain', '-n', '-8']);
  return f;
}

let cidCount = 0;
const newCid = () => (Date.now().toString(16) + (++cidCount).toString(16).padStart(4, '0') + 'c'.repeat(32)).slice(0, 32);

// Records the system lines of the chat log as they appear (the log is redrawn at each welcome), every toast
// and every welcome the page receives.
function probe(seed) {
  if (localStorage.getItem('qv') == null) localStorage.setItem('qv', JSON.stringify(seed));
  window.__sys = [];
  window.__toasts = [];
  window.__welcomes = 0;
  const Orig = WebSocket;
  window.WebSocket = function (...a) {
    const s = new Orig(...a);
    s.addEventListener('message', (e) => { if (typeof e.data === 'string' && e.data.includes('"welcome"')) window.__welcomes++; });
    return s;
  };
  window.WebSocket.prototype = Orig.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  new MutationObserver((muts) => {
    for (const m of muts) if (m.target.id === 'toast' && m.addedNodes.length) window.__toasts.push(m.target.textContent);
    for (const m of muts) for (const n of m.addedNodes) {
      if (n.nodeType === 1 && n.classList.contains('sys')) window.__sys.push(n.textContent);
    }
  }).observe(document, { childList: true, subtree: true });
}

// A member in the room, in its own chromium inside its namespace.
async function member(net, where, wav, pass) {
  const browser = await net.browser(where, wav);
  const ctx = await browser.newContext({ permissions: ['microphone'] });
  // Noise reduction off: these cases are about the links, it has its own in the call suite, and on two busy cores
  // its CPU (about 4.5 points a member) starved every pair at once in the network cases.
  await ctx.addInitScript(probe, { name: where.name, pass, cid: newCid(), server: net.origin, vad: -60, denoise: false });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => { errors.push(e.message); console.error(`[${where.name}] page error:`, e.message); });
  if (process.env.CALL_DEBUG) page.on('console', (m) => console.log(`[${where.name}]`, m.text()));
  await page.goto(net.origin + '/');
  await page.waitForFunction(() => typeof me === 'string' && !!me, null, { timeout: 30000 });
  return { name: where.name, where, browser, ctx, page, errors, id: await page.evaluate(() => me) };
}

// Enters the call; resolves with the time of the click (page clock, ms since the epoch).
async function join(c) {
  const at = await c.page.evaluate(() => { document.querySelector('[data-act="join"]').click(); return Date.now(); });
  await until(c.page, () => inVoice);
  return at;
}

async function leave(c) {
  await c.page.evaluate(() => { if (inVoice) document.querySelector('[data-act="leave"]').click(); });
  await until(c.page, () => !inVoice && rtc.size === 0);
}

// Runs in the page: the statistics of one connection that the tests read. `pc` is an RTCPeerConnection.
const READ = async (pc) => {
  const st = await pc.getStats();
  const o = { rx: 0, concealed: 0, samples: 0, sent: 0, voice: 0, local: null, remote: null, codec: null };
  st.forEach((s) => {
    // The codec's own bytes: the headers' count also holds the padding of the browser's bandwidth probes.
    if (s.type === 'outbound-rtp' && s.kind === 'audio') o.voice += s.bytesSent || 0;
    if (s.type === 'inbound-rtp' && s.kind === 'audio') {
      o.rx += s.packetsReceived || 0; o.concealed += s.concealedSamples || 0; o.samples += s.totalSamplesReceived || 0;
    }
    if (s.type === 'transport') {
      // On the wire, with IPv4 and UDP headers; the transport's counters, unlike a candidate pair's, run on
      // when ICE moves to another pair.
      o.sent += (s.bytesSent || 0) + 28 * (s.packetsSent || 0);
      const p = s.selectedCandidatePairId && st.get(s.selectedCandidatePairId);
      if (p) {
        const l = st.get(p.localCandidateId), r = st.get(p.remoteCandidateId);
        o.local = l && l.candidateType; o.remote = r && r.candidateType;
      }
    }
  });
  // What the microphone goes out as: the first of the negotiated codecs (the statistics name Opus inside RED),
  // and whether the other side asked for Opus in-band FEC.
  const tx = pc.getSenders().find((x) => x.track && x.track.kind === 'audio');
  const sent = (tx && tx.getParameters().codecs) || [];
  const opus = sent.find((c) => /opus$/i.test(c.mimeType));
  o.codec = sent.length ? sent[0].mimeType.replace(/^audio\//, '') + (opus && /useinbandfec=1/.test(opus.sdpFmtpLine || '') ? '+fec' : '') : null;
  return o;
};

// The connection to `id` of the app, or the plain pair's `window.pc` when id is null.
const pcOf = (id) => (id ? `(rtc.get(${JSON.stringify(id)}) || {}).pc` : 'window.pc');

function stats(page, id) {
  return page.evaluate(`(async () => { const pc = ${pcOf(id)}; return pc ? (${READ})(pc) : null; })()`);
}

// Waits until the connection to `id` (a rebuilt one too) sends voice as `want`, READ's name for it.
function sendsAs(page, id, want, timeout = 20000) {
  return until(page, `(async () => { const pc = ${pcOf(id)}; return !!pc && (await (${READ})(pc)).codec === ${JSON.stringify(want)}; })()`, undefined, timeout);
}

// Starts sampling the connection to `id` every 50 ms inside the page, under `key`; rows of { t, ...READ }.
// The connection is looked up at each sample, so a rebuilt one is followed too.
function sample(page, id, key) {
  return page.evaluate(`(() => {
    window.__samples = window.__samples || {};
    const rows = window.__samples[${JSON.stringify(key)}] = [];
    clearInterval(window['__timer' + ${JSON.stringify(key)}]);
    let busy = false;
    window['__timer' + ${JSON.stringify(key)}] = setInterval(async () => {
      const pc = ${pcOf(id)};
      if (!pc || busy) return;
      busy = true;
      try { rows.push(Object.assign({ t: Date.now(), pc }, await (${READ})(pc))); } finally { busy = false; }
      if (rows.length > 4000) rows.splice(0, 1000);
    }, 50);
  })()`);
}

// The samples taken since `from` (ms since the epoch), as plain rows; `same` says whether one connection
// object carried them all.
function samples(page, key, from = 0) {
  return page.evaluate(([key, from]) => {
    const rows = (window.__samples[key] || []).filter((r) => r.t >= from);
    const same = rows.every((r) => r.pc === rows[0].pc);
    return { same, rows: rows.map(({ pc, ...r }) => r) };
  }, [key, from]);
}

function stopSampling(page, key) {
  return page.evaluate((key) => { clearInterval(window['__timer' + key]); }, key);
}

// Figures over sampled rows: the longest time without a new audio packet (ms), the concealed share of the
// samples played, packets received; on the sender's rows, upload on the wire and of the codec's bytes (kbit/s).
function figures(rows) {
  let gap = 0, last = null, lastT = rows.length ? rows[0].t : 0;
  for (const r of rows) {
    // Counters restart on a new connection: any change of the count is news.
    if (last !== null && r.rx !== last) { gap = Math.max(gap, r.t - lastT); lastT = r.t; }
    last = r.rx;
  }
  if (rows.length) gap = Math.max(gap, rows[rows.length - 1].t - lastT);
  const a = rows[0], b = rows[rows.length - 1];
  const ms = b ? b.t - a.t : 0;
  const ds = b ? b.samples - a.samples : 0;
  return {
    gap,
    concealed: ds > 0 ? (b.concealed - a.concealed) / ds : null,
    kbps: ms > 0 && b.sent >= a.sent ? (b.sent - a.sent) * 8 / ms : null,
    voiceKbps: ms > 0 && b.voice >= a.voice ? (b.voice - a.voice) * 8 / ms : null,
    packets: b ? b.rx - a.rx : 0,
  };
}

// Time from the click to the first audio packet from `fromId` on `page`: polled every 20 ms in the page.
function watchFirstAudio(page, fromId, key = 'first') {
  return page.evaluate(`(() => {
    window.__first = window.__first || {};
    window.__first[${JSON.stringify(key)}] = 0;
    const t = setInterval(async () => {
      const pc = ${pcOf(fromId)};
      if (!pc) return;
      const o = await (${READ})(pc);
      if (o.rx > 0 && !window.__first[${JSON.stringify(key)}]) { window.__first[${JSON.stringify(key)}] = Date.now(); clearInterval(t); }
    }, 20);
  })()`);
}
const firstAudio = (page, key = 'first') => until(page, (k) => window.__first && window.__first[k] > 0, key, 60000)
  .then(() => page.evaluate((k) => window.__first[k], key));

// Joins a then b (b calls), waits for the pair; returns the time from b's click to audio both ways. b joins
// once it knows a is in the call: two members who enter at the same instant miss each other's entry and meet
// only through the watchdog's call, seconds later.
async function call(a, b) {
  await join(a);
  await until(b.page, (id) => peers.has(id) && peers.get(id).voice, a.id);
  await watchFirstAudio(a.page, b.id);
  await watchFirstAudio(b.page, a.id);
  const at = await join(b);
  await meshUp([a, b]);
  return Math.max(await firstAudio(a.page), await firstAudio(b.page)) - at;
}

// ---- the plain pair: RTCPeerConnection({ iceServers }), getUserMedia({ audio: true }), nothing else ----

// Two pages of the members' browsers, on the room's origin (a page of the room's own, so the microphone is
// allowed). Resolves { a, b, ms, close }: ms from a's start until audio arrived both ways, on the pages' clock.
/* global pc -- what PLAIN leaves on the page */
async function plainPair(ca, cb, iceServers) {
  const pages = [];
  for (const c of [ca, cb]) {
    const ctx = await c.browser.newContext({ permissions: ['microphone'] });
    const page = await ctx.newPage();
    await page.goto(c.page.url().replace(/\/[^/]*$/, '/v'));
    pages.push({ ctx, page });
  }
  const [a, b] = pages.map((p) => p.page);
  // Each page's messages go to the other as they come.
  await a.exposeBinding('relay', (_, m) => { b.evaluate((m) => window.onSignal(m), m).catch(() => {}); });
  await b.exposeBinding('relay', (_, m) => { a.evaluate((m) => window.onSignal(m), m).catch(() => {}); });
  await a.evaluate(`(${PLAIN})(${JSON.stringify(iceServers)}, true)`);
  await b.evaluate(`(${PLAIN})(${JSON.stringify(iceServers)}, false)`);
  await a.evaluate(() => window.start());
  for (const p of [a, b]) await until(p, () => pc.connectionState === 'connected' && window.first > 0, undefined, 60000);
  const t0 = await a.evaluate(() => window.t0);
  const ms = Math.max(await a.evaluate(() => window.first), await b.evaluate(() => window.first)) - t0;
  return { a, b, ms, close: async () => { for (const p of pages) await p.ctx.close().catch(() => {}); } };
}

module.exports = {
  makeSpeech, member, until, join, leave, meshUp, stats, sendsAs, sample, samples, stopSampling, figures,
  watchFirstAudio, firstAudio, plainPair, call,
};
