'use strict';
// The voice call between two real browsers on loopback: joining, the gate, mute and deafen, leaving.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Harness, until, join, meshUp } = require('../lib/call.js');
const { audioBytes, recvGrows } = require('./lib.js');
const { eventually } = require('../lib/wait.js');

let h, a, b;

// Records every level report with the state of the outgoing track right after it.
const recordGate = (page) => page.evaluate(() => {
  window.__gate = [];
  const orig = window.vadTick;
  window.vadTick = (level) => {
    orig(level);
    window.__gate.push({ t: performance.now(), level, vad: cfg.vad, on: !!(micTrack && micTrack.enabled) });
  };
});

// Samples, every 50 ms, whether the row of `id` shows the speaking ring; __ring counts the samples that did.
const watchRing = (page, id) => page.evaluate((id) => {
  window.__ring = { on: 0, n: 0 };
  clearInterval(window.__ringTimer);
  window.__ringTimer = setInterval(() => {
    const row = document.querySelector('.user[data-id="' + id + '"]');
    window.__ring.n++;
    if (row && row.classList.contains('speaking')) window.__ring.on++;
  }, 50);
}, id);

const offersAndAnswers = (page) => page.evaluate(() =>
  __sent.filter((m) => m.type === 'signal' && m.data && m.data.description).map((m) => m.data.description.type));

before(async () => {
  h = await new Harness().start();
  a = await h.client('Ana');
  b = await h.client('Bia');
});
after(() => h && h.stop());
// A case that fails midway leaves neither Ana muted or deafened nor anyone's signals held back for the next one.
afterEach(async () => {
  for (const c of h ? h.clients : []) {
    if (c.page.isClosed()) continue;
    await c.page.evaluate(() => {
      if (window.__hold) __release();
      if (inVoice && deaf) toggleDeaf();
      if (inVoice && muted) toggleMute();
    }).catch(() => {});
  }
});

test('joining: the later member calls, sends nothing before its first loud report, and audio flows both ways', async () => {
  await join(a);
  // Bia's threshold above any level: her gate can never open yet.
  await b.page.evaluate(() => { cfg.vad = 10; });
  await recordGate(b.page);
  await watchRing(a.page, b.id);
  await join(b);
  await meshUp([a, b]);
  await until(b.page, () => __gate.filter((g) => g.level > -20).length >= 40); // two bursts of tone heard

  assert.deepEqual([...new Set(await offersAndAnswers(b.page))], ['offer'], 'the joiner makes the offers');
  assert.deepEqual([...new Set(await offersAndAnswers(a.page))], ['answer'], 'the member already in the call only answers');

  const gate = await b.page.evaluate(() => __gate);
  assert.ok(gate.every((g) => !g.on), 'outgoing track stays disabled until a report is loud');
  assert.equal(await a.page.evaluate(() => __ring.on), 0, 'nobody hears the new member speak');

  // Now a normal threshold: the tone opens the gate and the other side hears it.
  await b.page.evaluate(() => { cfg.vad = -50; });
  await until(a.page, (id) => document.querySelector('.user[data-id="' + id + '"].speaking'), b.id);
  await until(b.page, (id) => document.querySelector('.user[data-id="' + id + '"].speaking'), a.id);

  const a1 = await audioBytes(a.page, b.id), b1 = await audioBytes(b.page, a.id);
  assert.ok(a1.sent > 0 && a1.recv > 0 && b1.sent > 0 && b1.recv > 0, 'bytes both ways');
  await recvGrows(a.page, b.id, a1.recv);
  await recvGrows(b.page, a.id, b1.recv);
  // The received description was tuned before it was applied (the browser's defaults carry neither).
  for (const [c, o] of [[a, b], [b, a]]) {
    const fmtp = await c.page.evaluate((id) => {
      const sdp = rtc.get(id).pc.remoteDescription.sdp;
      const pt = /^a=rtpmap:(\d+) opus\//m.exec(sdp)[1];
      return new RegExp('^a=fmtp:' + pt + ' .*$', 'm').exec(sdp)[0];
    }, o.id);
    assert.match(fmtp, /usedtx=1/);
    assert.match(fmtp, /maxaveragebitrate=40000/);
  }
});

test('the gate: the outgoing track is enabled during tone and disabled during silence', async () => {
  await recordGate(a.page);
  // Quiet reports past the 450 ms hold after a loud one (plus slack for our own clock reads), with how long after.
  // Those from before the first tone count for nothing, so enough quiet reports may come with no silence after a
  // tone at all.
  const pastHold = (gate) => {
    let lastLoud = -Infinity;
    const out = [];
    for (const g of gate) {
      if (g.level > g.vad) lastLoud = g.t;
      else if (g.t - lastLoud >= 500 && lastLoud > -Infinity) out.push({ ...g, after: g.t - lastLoud });
    }
    return out;
  };
  // Until 40 loud reports and 10 quiet ones past the hold.
  const gate = await eventually(async () => {
    const gate = await a.page.evaluate(() => __gate);
    assert.ok(gate.filter((g) => g.level > -20).length >= 40 && pastHold(gate).length >= 10, 'tone, then silence');
    return gate;
  }, { timeout: 30000 });
  for (const g of gate) {
    if (g.level > g.vad) assert.ok(g.on, `loud report (${g.level.toFixed(1)} dB) leaves the track enabled`);
  }
  const quiet = pastHold(gate);
  for (const g of quiet) assert.ok(!g.on, `report ${g.after.toFixed(0)} ms after the last loud one leaves the track disabled`);
  assert.ok(quiet.length >= 10, 'silence was seen with the gate closed');
});

test('mute and deafen: the four rows, as seen by both sides', async () => {
  const state = () => a.page.evaluate(() => [muted, deaf]);
  const click = (act) => a.page.click(`#me [data-act="${act}"]`);
  async function reach([m, d]) {
    let [cm, cd] = await state();
    if (cd) { await click('deaf'); [cm] = await state(); }
    if (cm) await click('mute');
    if (m) await click('mute');
    if (d) await click('deaf');
    await eventually(async () => assert.deepEqual(await state(), [m, d]));
  }
  const rows = [
    // before,         after mute,     after deaf
    [[false, false], [true, false], [false, true]],
    [[true, false], [false, false], [true, true]],
    [[false, true], [true, true], [false, false]],
    [[true, true], [false, false], [true, false]],
  ];
  for (const [before, afterMute, afterDeaf] of rows) {
    for (const [act, want] of [['mute', afterMute], ['deaf', afterDeaf]]) {
      await reach(before);
      await click(act);
      await eventually(async () => assert.deepEqual(await state(), want, `${act} from ${before}`));
      const [m, d] = want;
      // Invariant on the outgoing track, checked right after the next level report.
      await until(a.page, () => new Promise((res) => {
        const orig = window.vadTick;
        window.vadTick = (l) => { window.vadTick = orig; orig(l); res(true); };
      }));
      const tr = await a.page.evaluate(() => ({ on: micTrack.enabled, open: vadOpen }));
      assert.equal(tr.on, tr.open && !m && !d, `track after ${act} from ${before}`);
      // The other side's record follows, and the buttons say it: deafened, the microphone shows as off too, and the
      // own meter never takes the speaking colour.
      await until(b.page, ([id, m, d]) => peers.get(id).mute === m && peers.get(id).deaf === d, [a.id, m, d]);
      await eventually(async () => {
        assert.equal(await a.page.locator('#me [data-act="mute"].off').count(), m || d ? 1 : 0);
        assert.equal(await a.page.locator('#me [data-act="deaf"].off').count(), d ? 1 : 0);
      });
      if (m || d) {
        await a.page.evaluate(() => { vadOpen = true; indicators(); });
        assert.equal(await a.page.locator('#me .meter.open').count(), 0, `meter after ${act} from ${before}`);
      }
    }
  }
  await reach([false, false]);
});

test('each member\'s link shows: "conectando…", a warning when the voice does not get through, then a dot with its figures', async () => {
  const c = await h.client('Caio');
  try {
    // Caio's signals are held back: his connection with Ana cannot come up.
    await c.page.evaluate(() => { window.__hold = true; });
    await join(c);
    const mark = () => a.page.evaluate((id) => {
      const el = document.querySelector('.user[data-id="' + id + '"] .lk');
      return el && { cls: el.className, text: el.textContent, tip: el.getAttribute('title') };
    }, c.id);
    await until(a.page, (id) => { const el = document.querySelector('.user[data-id="' + id + '"] .lk'); return el && el.textContent === 'conectando…'; }, c.id);
    await until(a.page, (id) => !!document.querySelector('.user[data-id="' + id + '"] .lk.bad'), c.id, 30000);
    assert.deepEqual(await mark(), { cls: 'lk bad', text: '',
      tip: 'O áudio não está passando: a conexão com essa pessoa não se completou. Pode ser a internet de um dos dois.' });
    await a.page.screenshot({ path: require('node:path').join(__dirname, '..', '..', 'build', 'screens', 'web-link-warning.png') });
    // Let go: the connection comes up and the mark turns into the link's quality with its figures.
    await c.page.evaluate(() => __release());
    // (The first reading may come before the pair has timed a round trip; the figures follow at the next.)
    await until(a.page, (id) => {
      const el = document.querySelector('.user[data-id="' + id + '"] .lk.q1');
      return el && /^Ida e volta: \d+ ms · perda: [\d,]+ %$/.test(el.title);
    }, c.id, 45000);
    // Oneself: the room's round trip, once a ping has been answered.
    await a.page.evaluate(() => sendPing(ws));
    await until(a.page, () => { const el = document.querySelector('.user[data-id="' + me + '"] .lk'); return el && /^Servidor: \d+ ms de ida e volta$/.test(el.title); });
  } finally {
    await c.page.evaluate(() => { if (window.__hold) __release(); }).catch(() => {});
    await c.ctx.close();
    await until(a.page, (id) => !peers.has(id) || !peers.get(id).voice, c.id, 30000).catch(() => {});
  }
});

test('deafened: remote audio is muted and no speaking ring shows', async () => {
  await a.page.click('#me [data-act="deaf"]');
  // The rings are redrawn on a 100 ms timer: Bia's may still show from before the click.
  await until(a.page, (id) => deaf && !document.querySelector('.user[data-id="' + id + '"].speaking'), b.id);
  await watchRing(a.page, b.id);
  await recordGate(b.page);
  // Wait for two bursts of Bia's tone while Ana is deafened.
  await until(b.page, () => __gate.filter((g) => g.on).length >= 40);
  const seen = await a.page.evaluate(() => ({
    muted: [...rtc.values()].every((r) => r.audio && r.audio.muted), ring: __ring.on,
    own: document.querySelector('.user[data-id="' + me + '"].speaking') != null,
  }));
  assert.deepEqual(seen, { muted: true, ring: 0, own: false });
  await a.page.click('#me [data-act="deaf"]');
  await until(a.page, (id) => !rtc.get(id).audio.muted && document.querySelector('.user[data-id="' + id + '"].speaking'), b.id);
});

test('a connection closed on one side is repaired by the watchdog, and audio comes back', async () => {
  const [lo, hi] = a.id < b.id ? [a, b] : [b, a];
  const old = { lo: await lo.page.evaluate((id) => rtc.get(id).local, hi.id), hi: await hi.page.evaluate((id) => rtc.get(id).local, lo.id) };
  const logs = [];
  const onLo = (m) => logs.push('lo ' + m.text()), onHi = (m) => logs.push('hi ' + m.text());
  lo.page.on('console', onLo);
  hi.page.on('console', onHi);
  try {
    await hi.page.evaluate((id) => rtc.get(id).pc.close(), lo.id);
    // The closed side forgets it at its next watchdog run. Then whichever comes first: the lower id sees its
    // connection bad for 8 s and rebuilds it, or the higher id, with no connection for 12 s, calls; the other
    // side takes the offer with the new connection id in place of its own.
    await until(hi.page, ([id, old]) => rtc.has(id) && rtc.get(id).local !== old && rtc.get(id).pc.connectionState === 'connected', [lo.id, old.hi], 45000);
    await until(lo.page, ([id, old]) => rtc.has(id) && rtc.get(id).local !== old && rtc.get(id).pc.connectionState === 'connected', [hi.id, old.lo], 45000);
  } finally {
    lo.page.off('console', onLo);
    hi.page.off('console', onHi);
  }
  for (const [c, o] of [[lo, hi], [hi, lo]]) await recvGrows(c.page, o.id, 0);
  assert.ok(logs.some((l) => l.startsWith('hi [qv] chamando ' + lo.id) || l.startsWith('lo [qv] refazendo conexão com ' + hi.id)),
    'the watchdog repaired it: ' + logs.join(' | '));
  assert.deepEqual([await lo.page.evaluate(() => rtc.size), await hi.page.evaluate(() => rtc.size)], [1, 1], 'no leftovers');
});

test('crossing offers: the lower id gives way and answers, one connection results', async () => {
  const [lo, hi] = a.id < b.id ? [a, b] : [b, a];
  // Both forget the connection, then both call at once with their offers held back until both exist.
  for (const [c, o] of [[lo, hi], [hi, lo]]) {
    await c.page.evaluate((id) => { window.__mark = __sent.length; window.__hold = true; closePeer(id); }, o.id);
  }
  for (const [c, o] of [[lo, hi], [hi, lo]]) await c.page.evaluate((id) => { createPeer(id); }, o.id);
  for (const [c, o] of [[lo, hi], [hi, lo]]) {
    await until(c.page, (id) => rtc.get(id).pc.signalingState === 'have-local-offer' && __held.length > 0, o.id);
  }
  await Promise.all([lo.page.evaluate(() => __release()), hi.page.evaluate(() => __release())]);
  await meshUp([lo, hi]);
  const ids = async (c, o) => c.page.evaluate((id) => ({ local: rtc.get(id).local, remote: rtc.get(id).remote }), o.id);
  const l = await ids(lo, hi), g = await ids(hi, lo);
  assert.deepEqual([l.remote, g.remote], [g.local, l.local], 'each side knows the other\'s connection');
  const answeredBy = async (c) => c.page.evaluate(() => __sent.slice(__mark)
    .filter((m) => m.type === 'signal' && m.data.description).map((m) => m.data.description.type));
  assert.deepEqual(await answeredBy(lo), ['offer', 'answer'], 'the lower id rolled back its offer and answered');
  assert.deepEqual(await answeredBy(hi), ['offer'], 'the higher id\'s offer stood');
  for (const [c, o] of [[lo, hi], [hi, lo]]) await recvGrows(c.page, o.id, 0);
});

test('a member who leaves the call: the connection closes on the other side', async () => {
  await b.page.click('#me [data-act="leave"]');
  await until(a.page, (id) => !rtc.has(id) && !peers.get(id).voice, b.id);
  await eventually(async () => {
    assert.equal(await b.page.evaluate(() => rtc.size + (micTrack ? 1 : 0) + (inVoice ? 1 : 0)), 0);
    assert.equal(await a.page.locator('audio').count(), 0, 'the audio element went with the connection');
    assert.ok((await a.page.evaluate(() => __sys)).includes('→ Bia saiu da call'));
  });
});

test('out of the call the page rests: no indicator work, the audio context suspended; a rejoin wakes both', async () => {
  await until(b.page, () => actx.state === 'suspended');
  const quiet = await b.page.evaluate(() => new Promise((res) => {
    const changes = [];
    const mo = new MutationObserver((ms) => { for (const m of ms) changes.push(m.attributeName); });
    mo.observe(document.body, { attributes: true, subtree: true });
    setTimeout(() => { mo.disconnect(); res(changes); }, 2500);
  }));
  assert.deepEqual(quiet, [], 'nothing on the page changes while idle');

  await recordGate(b.page);
  await join(b);
  await meshUp([a, b]);
  await until(b.page, () => __gate.some((g) => g.on) && __gate.some((g) => !g.on && g.level < -90));
  assert.equal(await b.page.evaluate(() => actx.state), 'running');
  await until(b.page, () => document.querySelector('#me .meter.live.open'));
  await b.page.click('#me [data-act="leave"]');
  await until(a.page, (id) => !rtc.has(id), b.id);
});

test('audio that arrives later takes the stored volume of the name and the deafened state', async () => {
  if (await b.page.evaluate(() => inVoice)) { // the case before failed before Bia left
    await b.page.click('#me [data-act="leave"]');
    await until(a.page, (id) => !rtc.has(id), b.id);
  }
  await a.page.evaluate(() => { setVol('Bia', 40); });
  await a.page.click('#me [data-act="deaf"]');
  await join(b);
  await meshUp([a, b]);
  await until(a.page, (id) => rtc.get(id).audio, b.id);
  assert.deepEqual(await a.page.evaluate((id) => [rtc.get(id).audio.volume, rtc.get(id).audio.muted], b.id), [0.4, true]);
  await a.page.click('#me [data-act="deaf"]');
  await until(a.page, (id) => !deaf && rtc.get(id).audio.muted === false, b.id);
});

test('a member who closes the page: "saiu da call" appears after the grace', async () => {
  const left = () => __sys.filter((s) => s === '→ Bia saiu da call').length;
  const before = await a.page.evaluate(left);
  const closedAt = Date.now();
  await b.page.close();
  await until(a.page, `(${left})() === ${before + 1}`, null, 30000);
  assert.ok(Date.now() - closedAt >= 7000, 'not before the grace');
  assert.equal(await a.page.evaluate((id) => rtc.has(id) || peers.has(id), b.id), false);
});

test('a rejoin whose microphone fails tells the room the member is out of the call', async () => {
  const c = await h.client('Caio');
  if (!(await a.page.evaluate(() => inVoice))) await join(a);
  await join(c);
  await meshUp([a, c]);
  // What a welcome under a new member id does: the room already holds the member in the call.
  await c.page.evaluate(async () => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('busy', 'NotReadableError'));
    teardownVoice(true);
    await joinVoice();
  });
  await until(c.page, () => $('#toast').textContent === 'Não consegui acessar o microfone');
  await until(a.page, (id) => peers.get(id) && !peers.get(id).voice && !rtc.has(id), c.id);
});
