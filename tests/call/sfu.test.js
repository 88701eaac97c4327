'use strict';
// Calls past the mesh's size go through the SFU (the local stand-in, behind the room): the move at the seventh
// member without a gap, twelve who all hear each other on one upload each, the way back, an older page that keeps
// the call on the mesh, and a member who tries to close another's tracks. The cases follow one call.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Harness, until } = require('../lib/call.js');
const { ROOT } = require('../lib/room.js');

// A microphone that never pauses, so that any hole in what a member receives is the road's.
function toneWav(dir) {
  const f = path.join(dir, 'tone.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', f, 'synth', '4', 'sine', '330', 'gain', '-8']);
  return f;
}

// Noise reduction has its own cases; here it would only load the machine. So would twelve voices at once: two
// members speak (the browser's fake microphone, a tone that never pauses); the others' microphones give digital
// silence, which the gate keeps closed.
const SPEAKER = { seed: { denoise: false } };
const MEMBER = {
  ...SPEAKER,
  // A running source of zeros, as a microphone in a quiet room gives frames (a stream without any would send no
  // packets at all).
  init: () => {
    const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = async (c) => {
      if (!c || !c.audio) return real(c);
      const ctx = new AudioContext(), osc = ctx.createOscillator(), gain = ctx.createGain(), out = ctx.createMediaStreamDestination();
      gain.gain.value = 0;
      osc.connect(gain).connect(out);
      osc.start();
      await ctx.resume();
      return out.stream;
    };
  },
};
// An older page: the same script, but it never tells the room that it can take the SFU.
const OLD_APP = fs.readFileSync(path.join(ROOT, 'client/app.js'), 'utf8').replace("'&sfu=1' + ", '');
assert.notEqual(OLD_APP.length, fs.readFileSync(path.join(ROOT, 'client/app.js'), 'utf8').length);

// In every page: the longest run of concealed (or missing) audio of each voice it plays, in ms, over the
// windows between two looks. The voice is read where the page plays it, whichever road that is.
function watchGaps() {
  window.__gap = {};
  const last = new Map();
  window.__gapTimer = setInterval(async () => {
    for (const p of [...peers.values()]) {
      if (p.id === me || !p.voice) continue;
      const h = heard(p.id), now = performance.now(), prev = last.get(p.id);
      const g = window.__gap[p.id] || (window.__gap[p.id] = { max: 0, run: 0 });
      let concealed = null;
      if (h && h.rx) {
        try {
          (await h.rx.getStats()).forEach((s) => { if (s.type === 'inbound-rtp') concealed = s.concealedSamples || 0; });
        } catch (e) { /* closed meanwhile */ }
      }
      last.set(p.id, { rx: h && h.rx, concealed, at: now });
      if (!prev) continue;
      const span = now - prev.at;
      const hole = !h || !h.rx ? span : prev.rx === h.rx && concealed != null ? (concealed - prev.concealed) / 48 : 0;
      g.run = hole > 0.8 * span ? g.run + hole : 0;
      g.max = Math.max(g.max, g.run);
    }
  }, 150);
}

// The longest gaps of the voices of `ids`, members that stayed all along.
function gaps(ids) {
  clearInterval(window.__gapTimer);
  return Object.fromEntries(ids.filter((id) => window.__gap[id]).map((id) => [id, Math.round(window.__gap[id].max)]));
}

// Every voice of the call plays through the SFU, and no mesh connection is left.
const onSfu = () => sfuRoad && rtc.size === 0 && [...peers.values()].every((p) => p.id === me || !p.voice ||
  (!!heard(p.id) && !heard(p.id).pc && heard(p.id).live));
// Every voice plays directly, and the SFU session is gone.
const onMesh = () => !sfu && [...peers.values()].every((p) => p.id === me || !p.voice ||
  (!!heard(p.id) && !!heard(p.id).pc && heard(p.id).pc.connectionState === 'connected'));

// Bytes per second this member sends as audio, over all its connections, across a few seconds.
async function upload(c, ms = 3000) {
  return c.page.evaluate(async (ms) => {
    const sent = async () => {
      let n = 0;
      for (const pc of allPcs()) {
        (await pc.getStats()).forEach((s) => { if (s.type === 'outbound-rtp' && s.kind === 'audio') n += s.bytesSent || 0; });
      }
      return n;
    };
    const a = await sent();
    await new Promise((r) => setTimeout(r, ms));
    return ((await sent()) - a) / (ms / 1000);
  }, ms);
}

describe('calls through the SFU', () => {
  let h;
  const members = [];
  let meshUpload = 0;
  // With a dozen members the list is drawn anew at every change of anyone's record, faster than a starved machine
  // lets a click find its button in place: the call's own actions are taken directly, the share (which needs a
  // user's gesture) with a click where the button is.
  const add = async (name, opts = MEMBER) => {
    const c = await h.client(name, opts);
    await c.page.evaluate(() => doAct('join'));
    await until(c.page, () => inVoice);
    members.push(c);
    return c;
  };
  const leave = async (c) => {
    members.splice(members.indexOf(c), 1);
    await c.ctx.close();
  };
  // Waits for fn in every member's page; one that times out says where its road stands.
  const all = (fn, timeout = 90000, arg) => Promise.all(members.map((c) => until(c.page, fn, arg, timeout).catch(async (e) => {
    const st = await c.page.evaluate(() => ({
      road: sfuRoad, want: wantSfu(), mesh: [...rtc.keys()], session: sfu && sfu.session, state: sfu && sfu.pc.connectionState,
      out: sfu ? [...sfu.out.keys()] : [], publishing: sfu && sfu.publishing, hearsMe: [...hearsMe],
      pulls: sfu ? [...sfu.pulls.values()].map((x) => [x.id, x.mid, x.live]) : [],
      publishers: [...peers.values()].filter((p) => p.voice).map((p) => [p.id, p.sfu, p.pubs]),
    })).catch(() => null);
    throw new Error(`${c.name} (${c.id}): ${e.message}\n${JSON.stringify(st)}`);
  })));
  const speakers = () => members.slice(0, 2).map((c) => c.id);
  // The screen a page shows comes through the SFU (or the mesh, with `direct`) and its frames keep coming.
  const showing = (c, id, direct) => until(c.page, async ([id, direct]) => {
    const x = screenOf(id), v = $('#video');
    if (!x || !!x.pc !== direct || v.srcObject !== x.vstream || !v.videoWidth) return false;
    const n = v.getVideoPlaybackQuality().totalVideoFrames;
    await new Promise((r) => setTimeout(r, 500));
    return v.getVideoPlaybackQuality().totalVideoFrames > n;
  }, [id, direct], 60000);
  // Video the page sends, over all its connections: negotiated sending transceivers that carry a live track.
  // Counted from the transceivers rather than from bytes grown over a window, since a starved machine can capture
  // no frame of a still screen for seconds. Polls until the count is the one expected, and returns the last.
  const videoOut = async (c, want) => {
    const count = () => c.page.evaluate(() => allPcs().reduce((n, pc) => n + pc.getTransceivers().filter((t) => {
      const tr = t.sender.track;
      return tr && tr.kind === 'video' && tr.readyState === 'live' && /send/.test(t.currentDirection || '');
    }).length, 0));
    let n;
    for (const end = Date.now() + 30000; (n = await count()) !== want && Date.now() < end;) await new Promise((r) => setTimeout(r, 250));
    return n;
  };
  const share = async (sharer, watchers) => {
    await until(sharer.page, () => !!screenTrack || !!document.querySelector('#me [data-act="share"]'));
    for (let i = 0; i < 60 && !(await sharer.page.evaluate(() => !!screenTrack)); i++) {
      const at = await sharer.page.evaluate(() => {
        const r = document.querySelector('#me [data-act="share"]').getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      });
      await sharer.page.mouse.click(at.x, at.y);
      await until(sharer.page, () => !!screenTrack, undefined, 2000).catch(() => {});
    }
    for (const w of watchers) {
      await until(w.page, (id) => !!peers.get(id).sharing, sharer.id);
      await w.page.evaluate((id) => watch(id), sharer.id);
    }
  };
  const unshare = async (sharer, watchers) => {
    for (const w of watchers) await w.page.evaluate(() => stopWatching(true));
    await sharer.page.evaluate(() => stopShare());
  };

  before(async () => { h = await new Harness().start({ wav: toneWav, sfu: {} }); });
  after(() => h && h.stop());

  it('six stay on the mesh; the seventh moves the call to the SFU with no gap over 300 ms', async () => {
    await add('ana', SPEAKER);
    await add('bia', SPEAKER);
    for (const n of ['caio', 'duda', 'edu', 'fabi']) await add(n);
    await all(() => rtc.size === 5 && [...rtc.values()].every((r) => r.pc.connectionState === 'connected' && !!r.audio));
    for (const c of members) assert.equal(await c.page.evaluate(() => !!sfu), false, c.name);
    meshUpload = await upload(members[0]);
    for (const c of members) await c.page.evaluate(watchGaps);
    const first = members.slice();
    await add('gui');
    await all(onSfu);
    for (const c of first) {
      const g = await c.page.evaluate(gaps, speakers());
      console.log(`# ${c.name}: longest gap per voice ${JSON.stringify(Object.values(g))} ms`);
      assert.ok(Object.values(g).every((ms) => ms <= 300), `${c.name}: ${JSON.stringify(g)}`);
    }
  });

  it('twelve: each hears every speaker, on one upload each', async () => {
    for (const n of ['hugo', 'iara', 'joão', 'kaio', 'lia']) await add(n);
    await all(onSfu, 180000);
    // Every speaker's ring lights for everyone: the levels come in the packets the SFU forwards.
    await all((ids) => ids.every((id) => id === me || (!!heard(id) && remoteLevel(heard(id)) > SPEAKING_DB)), 90000, speakers());
    const up = await upload(members[0]);
    assert.ok(up > 0 && up < meshUpload / 3, `upload at 12: ${up} B/s; at 6 on the mesh: ${meshUpload} B/s`);
  });

  it('a screen watched by eight goes up once', async () => {
    const [sharer, ...rest] = members;
    const eight = rest.slice(0, 8);
    await share(sharer, eight);
    try {
      for (const w of eight) await showing(w, sharer.id, false);
      assert.equal(await videoOut(sharer, 1), 1);
    } finally {
      await unshare(sharer, eight);   // the cases after this one start from a call with no screen
    }
  });

  it('a member cannot close another member\'s tracks through the room', async () => {
    const [a, b, c] = members;
    const bSes = await b.page.evaluate(() => sfu.session);
    const r = await a.page.evaluate((ses) => sfuOp('close', ses, { tracks: [{ mid: '0' }], force: true }), bSes);
    assert.equal(r.status, 400);
    // b's voice still reaches c through the SFU, from the session a named.
    await until(c.page, async ([id, ses]) => {
      const x = heard(id);
      if (!x || x.pc || x.ses !== ses || !x.rx) return false;
      let n = 0;
      (await x.rx.getStats()).forEach((s) => { if (s.type === 'inbound-rtp') n = s.packetsReceived; });
      if (window.__n0 == null || window.__n0[0] !== ses) window.__n0 = [ses, n];
      return n > window.__n0[1] + 50;
    }, [b.id, bSes]);
  });

  it('the call moves back to the mesh when it shrinks to five, with no gap over 300 ms', async () => {
    const stay = members.slice(0, 5);
    // Watched from once the pages are closed (the room says they left some seconds later): closing seven pages
    // at once is no part of the road's move, and on two cores it could starve the others' audio for a moment.
    for (const c of members.slice(5)) await leave(c);
    for (const c of stay) await c.page.evaluate(watchGaps);
    await all(onMesh, 120000);
    for (const c of stay) {
      const g = await c.page.evaluate(gaps, speakers());
      console.log(`# ${c.name}: longest gap per voice ${JSON.stringify(Object.values(g))} ms`);
      assert.ok(Object.values(g).every((ms) => ms <= 300), `${c.name}: ${JSON.stringify(g)}`);
    }
  });

  it('on the mesh, a screen with four watchers goes through the SFU, and back to the mesh with two', async () => {
    const [sharer, ...four] = members;
    await share(sharer, four);
    for (const w of four) await showing(w, sharer.id, false);
    // Once each watcher has the SFU's copy the mesh sends it no more; the voices stay on the mesh.
    await until(sharer.page, () => [...watchers].every((id) => !rtc.get(id).screenTx || !rtc.get(id).screenTx.sender.track));
    assert.equal(await videoOut(sharer, 1), 1);
    for (const c of members) assert.equal(await c.page.evaluate(() => rtc.size === 4 && !sfuRoad), true, c.name);
    for (const w of four.slice(2)) await w.page.evaluate(() => stopWatching(true));
    for (const w of four.slice(0, 2)) await showing(w, sharer.id, true);
    await until(sharer.page, () => !sfu);
    assert.equal(await videoOut(sharer, 2), 2);
    await unshare(sharer, four.slice(0, 2));
  });

  it('an older page in the call keeps it on the mesh; once it leaves, the call moves', async () => {
    const older = await h.client('velha', {
      ...MEMBER,
      setup: (ctx) => ctx.route('**/app.js', (route) => route.fulfill({ body: OLD_APP, contentType: 'text/javascript' })),
    });
    assert.equal(await older.page.evaluate(() => !!peers.get(me).sfu), false);
    await older.page.evaluate(() => doAct('join'));
    await until(older.page, () => inVoice);
    members.push(older);
    await add('maria');
    // Seven in the call, one of them older: all on the mesh, every pair connected.
    await all(() => rtc.size === 6 && [...rtc.values()].every((r) => r.pc.connectionState === 'connected'), 150000);
    await all(() => !sfu);
    // Once it has left, the seventh new page moves the call.
    await leave(older);
    await add('nina');
    await all(onSfu, 150000);
  });
});
