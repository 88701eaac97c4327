'use strict';
// The settings dialog during a call: devices, sensitivity, quality, invite, and the two ways out.
// Ana runs the browser edition, Bia the desktop edition (a stand-in host bridge on Linux).

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { inCall, until, PASS } = require('../lib/call.js');
const { eventually } = require('../lib/wait.js');

let h, a, b;
before(async () => {
  ({ h, clients: [a, b] } = await inCall([['Ana', { context: { permissions: ['microphone', 'clipboard-read', 'clipboard-write'] } }],
    ['Bia', { host: 'linux' }]]));
});
after(() => h && h.stop());
// Whatever a case did and wherever it failed, the next one finds the dialog closed, the microphone on and the
// page's own isOwner: a dialog left open would take the clicks of every later case.
afterEach(async () => {
  for (const c of [a, b]) {
    if (!c || c.page.isClosed()) continue;
    await c.page.evaluate(() => {
      if (window.__isOwner) { window.isOwner = window.__isOwner; delete window.__isOwner; }
      if (!$('#settings').classList.contains('hidden')) closeSettings();
      if (inVoice && muted) toggleMute();
    }).catch(() => {});
  }
});

const open = async (c) => {
  await c.page.click('#me [data-act="settings"]');
  await until(c.page, () => !$('#settings').classList.contains('hidden'));
};
const close = (c) => c.page.click('#sClose');
const stored = (c) => c.page.evaluate(() => JSON.parse(localStorage.getItem('qv')));
const options = (c, sel) => c.page.$$eval(sel + ' option', (os) => os.map((o) => [o.value, o.textContent, o.selected]));

test('device lists come from the browser, after the edition\'s default entry', async () => {
  for (const [c, first] of [[a, 'Padrão do aparelho'], [b, 'Padrão do sistema']]) {
    await open(c);
    const devs = await c.page.evaluate(async () => (await navigator.mediaDevices.enumerateDevices())
      .map((d) => ({ kind: d.kind, id: d.deviceId, label: d.label })));
    for (const [sel, kind] of [['#sMic', 'audioinput'], ['#sOut', 'audiooutput']]) {
      const want = [['', first, true]].concat(devs.filter((d) => d.kind === kind && d.id && d.id !== 'default')
        .map((d) => [d.id, d.label, false]));
      assert.deepEqual(await options(c, sel), want, `${c.name} ${sel}`);
    }
    await close(c);
  }
  assert.ok((await options(a, '#sMic')).length >= 2, 'the fake microphones are listed');
});

test('sensitivity: the marker follows the slider, the value is stored, the big meter is live', async () => {
  await open(a);
  assert.equal(await a.page.$eval('#sMark', (m) => m.style.left), '50%');
  for (const [v, left] of [[-80, '0%'], [-50, '50%'], [-20, '100%']]) {
    await a.page.fill('#sVad', String(v));
    await eventually(async () => {
      assert.equal(await a.page.$eval('#sMark', (m) => m.style.left), left);
      assert.equal((await stored(a)).vad, v);
      assert.equal(await a.page.evaluate(() => cfg.vad), v);
    });
  }
  await a.page.fill('#sVad', '-50');
  await until(a.page, () => parseFloat($('#sMeter').style.getPropertyValue('--lv')) > 50 && $('#sMeter').parentElement.classList.contains('open'));
  await close(a);
});

test('choices are stored at once; a new microphone during the call replaces the track without renegotiating', async () => {
  await open(a);
  const mics = (await options(a, '#sMic')).map(([v]) => v).filter(Boolean);
  const before = await a.page.evaluate((id) => ({ track: micTrack.id, local: rtc.get(id).local, sdp: rtc.get(id).pc.localDescription.sdp }), b.id);
  await a.page.selectOption('#sMic', mics[mics.length - 1]);
  await eventually(async () => assert.equal((await stored(a)).mic, mics[mics.length - 1]));
  await until(a.page, (old) => micTrack.id !== old, before.track);
  const now = await a.page.evaluate((id) => {
    const r = rtc.get(id);
    const s = r.pc.getSenders().find((x) => x.track && x.track.kind === 'audio');
    // The meter measures the new track: a live clone on the audio thread, or the frames worker of its noise reduction.
    const meter = vadTrack ? vadTrack.readyState === 'live' : !!denoise && denoise.track === micTrack && !!denoise.levels;
    return { same: s.track === micTrack, local: r.local, sdp: r.pc.localDescription.sdp, meter };
  }, b.id);
  assert.deepEqual([now.same, now.local, now.sdp === before.sdp, now.meter], [true, before.local, true, true]);

  const outs = (await options(a, '#sOut')).map(([v]) => v).filter(Boolean);
  assert.ok(outs.length > 0, 'the fake outputs are listed');
  await a.page.selectOption('#sOut', outs[0]);
  await eventually(async () => assert.equal((await stored(a)).out, outs[0]));
  await until(a.page, ([id, out]) => rtc.get(id).audio.sinkId === out, [b.id, outs[0]]);
  await a.page.selectOption('#sQual', '1080');
  await eventually(async () => assert.equal((await stored(a)).quality, '1080'));

  // The toast comes once the clipboard's promise has settled.
  await a.page.evaluate(() => { $('#toast').textContent = ''; });
  await a.page.click('#sInvite');
  await until(a.page, () => $('#toast').textContent === 'Link de convite copiado. Mande pros amigos!');
  const link = await a.page.evaluate(() => navigator.clipboard.readText());
  assert.equal(link, await a.page.evaluate(() => inviteLink()));
  assert.ok(link.startsWith(await a.page.evaluate(() => base()) + '/#QV1.'), 'the link is the group server\'s own page: ' + link);
  await close(a);
});

test('automatic gain: on by default; turned off during the call, the microphone opens again without it, on the same connection', async () => {
  await open(a);
  assert.equal(await a.page.isChecked('#sAgc'), true);
  // The device's track: the one sent may come out of noise reduction, which has no such setting.
  const gain = () => a.page.evaluate(() => mic.getAudioTracks()[0].getSettings().autoGainControl);
  assert.equal(await gain(), true);
  const before = await a.page.evaluate((id) => ({ track: micTrack.id, local: rtc.get(id).local, sdp: rtc.get(id).pc.localDescription.sdp }), b.id);
  await a.page.click('#sAgc');
  await eventually(async () => assert.equal((await stored(a)).agc, false));
  await until(a.page, (old) => micTrack.id !== old, before.track);
  assert.equal(await gain(), false);
  const now = await a.page.evaluate((id) => {
    const r = rtc.get(id);
    const s = r.pc.getSenders().find((x) => x.track && x.track.kind === 'audio');
    return { same: s.track === micTrack, local: r.local, sdp: r.pc.localDescription.sdp };
  }, b.id);
  assert.deepEqual([now.same, now.local, now.sdp === before.sdp], [true, before.local, true]);
  await a.page.click('#sAgc');
  await until(a.page, () => mic.getAudioTracks()[0].getSettings().autoGainControl === true);
  await close(a);
});

test('a microphone track that ends is replaced about half a second later, on the same connection', async () => {
  const before = await a.page.evaluate((id) => ({ track: micTrack.id, local: rtc.get(id).local }), b.id);
  await a.page.evaluate(() => { micTrack.stop(); micTrack.dispatchEvent(new Event('ended')); });
  await until(a.page, (old) => micTrack.id !== old && micTrack.readyState === 'live', before.track);
  const now = await a.page.evaluate((id) => {
    const s = rtc.get(id).pc.getSenders().find((x) => x.track && x.track.kind === 'audio');
    return { same: s.track === micTrack, local: rtc.get(id).local };
  }, b.id);
  assert.deepEqual(now, { same: true, local: before.local });
  await until(b.page, (id) => document.querySelector('.user[data-id="' + id + '"].speaking'), a.id);
});

test('a muted member who swaps microphones never puts an enabled track on a sender', async () => {
  await a.page.click('#me [data-act="mute"]');
  await until(a.page, () => muted && !micTrack.enabled);
  // Unmuted again by afterEach should an assertion fail here.
  const seen = await a.page.evaluate(async () => {
    const seen = [];
    const orig = RTCRtpSender.prototype.replaceTrack;
    RTCRtpSender.prototype.replaceTrack = function (t) { if (t && t.kind === 'audio') seen.push(t.enabled); return orig.call(this, t); };
    try { await swapMic(); } finally { RTCRtpSender.prototype.replaceTrack = orig; }
    return seen.concat(micTrack.enabled);
  });
  assert.deepEqual(seen, [false, false]);
  await a.page.click('#me [data-act="mute"]');
  await until(a.page, () => !muted);
});

test('help opens the support page; the owner row shows only for the owner', async () => {
  await open(a);
  assert.equal(await a.page.$eval('#sOwner', (r) => r.classList.contains('hidden')), true);
  const site = await a.page.evaluate(() => SITE);
  await a.ctx.route(site + '/**', (r) => r.fulfill({ contentType: 'text/html', body: 'suporte' })); // no outside network here
  const [popup] = await Promise.all([a.ctx.waitForEvent('page'), a.page.click('#sHelp')]);
  try {
    await popup.waitForLoadState();
    assert.equal(popup.url(), site + '/suporte', 'the browser edition has no version to add');
  } finally {
    await popup.close();
    await a.ctx.unroute(site + '/**');
  }
  await close(a);
  // A global function cannot be deleted: afterEach puts the saved one back.
  await a.page.evaluate(() => { window.__isOwner = isOwner; window.isOwner = () => true; });
  await open(a);
  assert.equal(await a.page.$eval('#sOwner', (r) => r.classList.contains('hidden')), false);
  await close(a);
});

test('the dialog closes with its button or a press on the backdrop, never a press on the card', async () => {
  await open(a);
  await a.page.mouse.move(0, 0);
  const card = await a.page.$eval('#settings .dlg', (d) => { const r = d.getBoundingClientRect(); return { x: r.x + 10, y: r.y + 10 }; });
  await a.page.mouse.click(card.x, card.y);
  assert.equal(await a.page.$eval('#settings', (s) => s.classList.contains('hidden')), false);
  await a.page.mouse.click(3, 3);
  await until(a.page, () => $('#settings').classList.contains('hidden'));
});

test('"Trocar apelido": leaves the call and the room, keeps the group, and entering again needs no invite', async () => {
  await open(b);
  await b.page.click('#sLogout');
  await until(b.page, () => !$('#login').classList.contains('hidden') && $('#app').classList.contains('hidden'));
  await until(a.page, (id) => !peers.has(id) && !rtc.has(id), b.id);
  const rec = await b.page.evaluate(() => ({ server: cfg.server, pass: cfg.pass, inVoice, me }));
  assert.deepEqual(rec, { server: await b.page.evaluate(() => location.origin), pass: PASS, inVoice: false, me: null });
  assert.equal(await b.page.inputValue('#fName'), 'Bia');
  await b.page.fill('#fName', 'Beatriz');
  await b.page.click('#fGo');
  await until(a.page, () => [...peers.values()].some((p) => p.name === 'Beatriz'));
});

test('"Sair do grupo": the page\'s own question; Cancelar, Escape or the backdrop change nothing; Enter on the action forgets server and password only', async () => {
  const before = await stored(a);
  await open(a);
  const card = () => a.page.evaluate(() => ({ open: !$('#ask').classList.contains('hidden'), text: $('#askText').textContent,
    buttons: [...document.querySelectorAll('#ask button')].map((b) => b.textContent), focus: document.activeElement.id,
    settings: !$('#settings').classList.contains('hidden') }));
  for (const no of [() => a.page.click('#askNo'), () => a.page.keyboard.press('Escape'), () => a.page.mouse.click(5, 400)]) {
    await a.page.click('#sQuit');
    assert.deepEqual(await card(), { open: true, text: 'Sair do grupo? Pra voltar depois, é só colar o convite de novo.',
      buttons: ['Cancelar', 'Sair do grupo'], focus: 'askYes', settings: true });
    await no();
    // Only the question closes; the settings dialog under it stays, with the focus back on its button.
    assert.deepEqual(await card(), { open: false, text: 'Sair do grupo? Pra voltar depois, é só colar o convite de novo.',
      buttons: ['Cancelar', 'Sair do grupo'], focus: 'sQuit', settings: true });
    assert.equal(await a.page.evaluate(() => inVoice && !!me && $('#login').classList.contains('hidden')), true);
    assert.deepEqual(await stored(a), before);
  }
  await a.page.click('#sQuit');
  // The look, in the browser at the host's size and on a phone.
  const shots = require('node:path').join(__dirname, '..', '..', 'build', 'screens');
  await a.page.screenshot({ path: shots + '/ask-web.png' });
  const size = a.page.viewportSize();
  await a.page.setViewportSize({ width: 390, height: 844 });
  await a.page.screenshot({ path: shots + '/ask-phone.png' });
  await a.page.setViewportSize(size);
  await a.page.keyboard.press('Tab');
  await a.page.keyboard.press('Tab');   // the focus stays inside the card
  assert.equal(await a.page.evaluate(() => document.activeElement.id), 'askYes');
  await a.page.keyboard.press('Enter');
  await until(a.page, () => !$('#login').classList.contains('hidden') && me === null && !inVoice);
  const after = await stored(a);
  assert.deepEqual([after.server, after.pass], ['', '']);
  for (const k of ['name', 'cid', 'vad', 'mic', 'out', 'quality']) assert.deepEqual(after[k], before[k], k);
  await until(b.page, (id) => !peers.has(id), a.id);
});

