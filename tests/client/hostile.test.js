'use strict';
// The page against a hostile member and hostile input: floods of chat and of call-state changes, invites
// that cannot be encoded, and names or texts that try to reorder what is around them.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, PASSWORD, LOCAL_IP: ROOM_IP, STATIC, invite, openSocket } = require('./lib.js');
const { rawSocket } = require('../lib/room.js');
const { eventually } = require('../lib/wait.js');

const S = new Suite();
const T = { timeout: 180000 };
const BAD_INVITE = 'Esse código não parece um convite do Tagarel. Copie de novo, inteiro.';

S.hooks(T);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const wsUrl = (q) => ROOM_IP.replace(/^http/, 'ws') + '/ws?' + new URLSearchParams({ ...q, pass: PASSWORD });

// Counts, from now on, the page's new sockets and how often its reconnection banner shows.
function watchDrops(page) {
  return page.evaluate(() => {
    window.__drops = { banner: 0, sockets: 0 };
    new MutationObserver(() => { if (!$('#banner').classList.contains('hidden')) __drops.banner++; })
      .observe($('#banner'), { attributes: true });
    const Orig = WebSocket;
    window.WebSocket = function (...a) { __drops.sockets++; return new Orig(...a); };
  });
}

// How long the page takes to answer an evaluate, every 200 ms for `ms`, pushed into `lags`.
async function answerTimes(page, ms, lags) {
  const t0 = Date.now();
  while (Date.now() - t0 < ms) {
    const s = Date.now();
    await page.evaluate(() => 0);
    lags.push(Date.now() - s);
    await sleep(200);
  }
}

// Sends `rate` frames a second for `ms` through `sock`, frame(i) making the i-th; resolves with the count.
// `room(n)` says whether frame n may go yet: a flood that outran the room would only queue in it, and a busy
// machine's room still draining that queue would fail the cases after this one.
async function pace(sock, rate, ms, frame, room = () => true) {
  const t0 = Date.now();
  let n = 0;
  while (Date.now() - t0 < ms) {
    const due = Math.floor((Date.now() - t0) * rate / 1000);
    while (n < due && room(n)) sock.send(frame(n++));
    await sleep(5);
  }
  return n;
}

test('a chat flood of 1,500 messages a second keeps the connection and ends with the room\'s newest messages', T, async () => {
  const { page } = await S.member('Ana', { origin: STATIC, record: { name: 'Ana', server: ROOM_IP, pass: PASSWORD } });
  await watchDrops(page);
  const sender = await rawSocket(wsUrl({ name: 'Flood', cid: 'f'.repeat(32) }), 10000);
  // The sender's own copies of the broadcast tell how far the room has got; at most a second's worth is ahead of it.
  let echoed = 0;
  sender.on('message', (d) => { if (typeof d === 'string' && d.startsWith('{"type":"chat"')) echoed++; });
  const text = (i) => (String(i).padStart(6, '0') + ' ').padEnd(2000, 'abcdefghij');
  let last;
  try {
    const t0 = Date.now();
    const sent = await pace(sender, 1500, 30000, (i) => JSON.stringify({ type: 'chat', text: text(i) }), (n) => n - echoed < 1500);
    await eventually(() => assert.ok(echoed >= sent, `the room has broadcast ${echoed} of ${sent}`), { timeout: 60000 });
    console.log(`# flood: ${sent} messages of 2,000 characters in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    last = text(sent - 1);
    await page.waitForFunction((t) => { const b = document.querySelectorAll('#log .b'); return b.length && b[b.length - 1].textContent === t; },
      last, { timeout: 90000, polling: 500 });
  } finally {
    sender.close(4000);  // the flooder leaves the room, pass or fail
  }

  const fresh = await openSocket(ROOM_IP, { name: 'Conferente', pass: PASSWORD });
  let history;
  try {
    history = (await fresh.next('welcome')).history.map((m) => m.text);
  } finally {
    await fresh.close(4000);
  }
  assert.equal(history.length, 200);
  assert.equal(history[199], last);
  const shown = await page.$$eval('#log .b', (els) => els.slice(-200).map((e) => e.textContent));
  assert.deepEqual(shown, history);
  assert.deepEqual(await page.evaluate(() => __drops), { banner: 0, sockets: 0 }, 'no drop, no reconnect');
  assert.ok(await page.$$eval('#log > *', (e) => e.length) <= 260);
});

test('a member toggling the call 200 times a second: the log stays capped, sounds are spaced, the page answers', T, async () => {
  const { page } = await S.member('Bia', { origin: STATIC, record: { name: 'Bia', server: ROOM_IP, pass: PASSWORD } });
  await watchDrops(page);
  // In the call as far as the log and the sounds go (this suite has no microphone); counts the oscillators.
  await page.evaluate(() => {
    inVoice = true;
    window.__osc = 0;
    const orig = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function () {
      window.__osc++;
      window.__oscSpan = [(window.__oscSpan || [performance.now()])[0], performance.now()];
      return orig.call(this);
    };
  });
  const t = await rawMember('Pisca', 'b'.repeat(32));
  const ms = 10000;
  const lags = [];
  let n, r;
  try {
    const probe = answerTimes(page, ms, lags);
    n = await pace(t.ws, 200, ms, (i) => JSON.stringify({ type: 'state', voice: i % 2 === 0 }));
    await probe;
    // The last state reached the page: out of the call after an even count of toggles.
    await page.waitForFunction((want) => document.querySelector('#voiceHdr').textContent === want,
      n % 2 ? 'Na call — 1' : 'Ninguém na call', { timeout: 30000 });
    r = await page.evaluate(() => ({
      children: document.querySelector('#log').children.length,
      sys: document.querySelectorAll('#log .sys').length,
      osc: __osc,
      span: window.__oscSpan ? window.__oscSpan[1] - window.__oscSpan[0] : 0,
    }));
  } finally {
    await page.evaluate(() => { inVoice = false; }).catch(() => {});
    t.close(4000);  // the toggler leaves the room, pass or fail
  }
  assert.ok(r.children <= 260, `log children: ${r.children}`);
  assert.ok(r.sys > 200, `system lines drawn: ${r.sys}`);
  // Two oscillators a sound; join and leave each at most once every 300 ms, over the time the page took to hear
  // every toggle (longer than the sending on a busy machine).
  assert.ok(r.osc <= 2 * 2 * (r.span / 300 + 2), `oscillators: ${r.osc} in ${Math.round(r.span)} ms`);
  assert.ok(Math.max(...lags) < 3000, `page answers within 3 s: ${Math.max(...lags)} ms`);
  assert.deepEqual(await page.evaluate(() => __drops), { banner: 0, sockets: 0 });
});

test('49 members outside the call changing their state 500 times a second between them: the lists keep up and the page never stalls', T, async () => {
  const { page } = await S.member('Duda', { origin: STATIC, record: { name: 'Duda', server: ROOM_IP, pass: PASSWORD } });
  await watchDrops(page);
  // The room holds 50: the page and 49 others.
  const members = [];
  try {
    for (let i = 0; i < 49; i++) members.push(await rawMember('Gente' + i, 'g' + String(i).padStart(31, '0')));
    await page.waitForFunction(() => document.querySelector('#onlineHdr').textContent === 'Online — 50', null, { timeout: 30000 });
    // The longest gap between the page's own timer ticks, meant every 20 ms: how long its main thread stalled.
    await page.evaluate(() => {
      window.__stall = 0;
      let last = performance.now();
      window.__stallTimer = setInterval(() => { const t = performance.now(); window.__stall = Math.max(__stall, t - last); last = t; }, 20);
    });
    // 500 a second: the room holds 50, and with that many rows this rate is what stalled the page for seconds.
    const ms = 10000, lags = [], RATE = 500;
    const probe = answerTimes(page, ms, lags);
    const t0 = Date.now();
    let n = 0;
    while (Date.now() - t0 < ms) {
      const due = Math.floor((Date.now() - t0) * RATE / 1000);
      for (; n < due; n++) members[n % 49].send({ type: 'state', mute: Math.floor(n / 49) % 2 === 0 });
      await sleep(5);
    }
    await probe;
    // The last state of every member is drawn.
    const want = Object.fromEntries(members.map((m, i) => ['Gente' + i, n > i && Math.floor((n - 1 - i) / 49) % 2 === 0]));
    await page.waitForFunction((want) => [...peers.values()].every((p) => !(p.name in want) || p.mute === want[p.name]) &&
      [...document.querySelectorAll('#onlineList .user')].length === 50, want, { timeout: 60000 });
    const stall = await page.evaluate(() => { clearInterval(__stallTimer); return Math.round(__stall); });
    console.log(`# presence flood: ${n} state changes in ${ms / 1000} s; longest stall ${stall} ms, slowest evaluate ${Math.max(...lags)} ms`);
    // Generous for a busy machine; unbatched, each change drew both lists and laid out every row.
    assert.ok(stall < 1000, `longest stall: ${stall} ms`);
    assert.ok(Math.max(...lags) < 2000, `slowest evaluate: ${Math.max(...lags)} ms`);
    assert.deepEqual(await page.evaluate(() => __drops), { banner: 0, sockets: 0 });

    // The room is full: one more is told so on the entry screen, and does not retry.
    const { page: late } = await S.open({ origin: STATIC, record: { name: 'Tarde', server: ROOM_IP, pass: PASSWORD } });
    await late.waitForFunction(() => document.querySelector('#fErr').textContent === 'O grupo está cheio: 50 pessoas é o máximo. Tente mais tarde.');
    assert.equal(await late.evaluate(() => [connTimer, !!ws, $('#fGo').disabled].join()), '0,false,false');
  } finally {
    for (const m of members) m.close(4000);
  }
});

function rawMember(name, cid) {
  return openSocket(ROOM_IP, { name, cid, pass: PASSWORD });
}

test('an invite or a stored password with half a surrogate pair is refused in words, and the form stays usable', T, async () => {
  const bad = 'QV1.' + Buffer.from(JSON.stringify({ s: ROOM_IP, p: 'ab\ud800' })).toString('base64url');
  const { page } = await S.open({ origin: STATIC });
  await page.click('[data-go="join"]');
  await page.fill('#jName', 'Caio');
  await page.fill('#jCode', bad);
  await page.click('#joinForm button[type=submit]');
  await page.waitForFunction((t) => document.querySelector('#jErr').textContent === t, BAD_INVITE);
  // A good invite afterwards still gets in.
  await page.fill('#jCode', invite(ROOM_IP, PASSWORD));
  await page.click('#joinForm button[type=submit]');
  await page.waitForSelector('#app:not(.hidden)');

  // Stored from before: the start shows the entry screen with the same words, "Entrar" enabled.
  for (const desktop of [false, { secrets: { pass: 'x\udc00y' } }]) {
    const record = desktop ? { name: 'Davi', server: ROOM_IP } : { name: 'Davi', server: ROOM_IP, pass: 'x\udc00y' };
    const o = await S.open({ origin: STATIC, record, desktop });
    await o.page.waitForFunction((t) => document.querySelector('#fErr').textContent === t, BAD_INVITE);
    assert.equal(await o.page.$eval('#fGo', (b) => b.disabled), false);
    await o.page.fill('#fPass', PASSWORD);
    await o.page.click('#fGo');
    await o.page.waitForSelector('#app:not(.hidden)');
  }
});

// Where each piece of a line lies on screen, left to right: the first character of each word.
const order = (page, sel, words) => page.$eval(sel, (el, words) => {
  const text = el.textContent;
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
  return words.map((w) => {
    let at = text.indexOf(w);
    for (const n of nodes) {
      if (at < n.length) {
        const r = document.createRange();
        r.setStart(n, at); r.setEnd(n, at + 1);
        return Math.round(r.getBoundingClientRect().left);
      }
      at -= n.length;
    }
    return null;
  });
}, words);
const increasing = (xs) => xs.every((x, i) => i === 0 || x > xs[i - 1]);

test('names and messages with direction controls reorder nothing around them', T, async () => {
  const evil = 'Eva\u202e';
  const { page } = await S.member('Fábio', { origin: STATIC, record: { name: 'Fábio', server: ROOM_IP, pass: PASSWORD } });
  const e = await rawMember('Eva', 'e'.repeat(32));
  try {
    e.send({ type: 'chat', text: 'baixa https://x.example/\u202egnp.exe agora' });
    await page.waitForSelector('#log .msg a');
    const link = await page.$eval('#log .msg a', (a) => [a.getAttribute('href'), a.textContent]);
    assert.deepEqual(link, ['https://x.example/', 'https://x.example/']);
    assert.ok(increasing(await order(page, '#log .msg a', ['https', 'x.example'])));
    // The room drops such characters from names; an older room may not, so the page isolates names too.
    await page.evaluate((n) => {
      inVoice = true;
      sys(n, 'entrou na call');
      peers.set('eeeeeeee', { id: 'eeeeeeee', name: n, voice: true, mute: false, deaf: false, sharing: true });
      render();
    }, evil);
    assert.ok(increasing(await order(page, '#log .sys', ['→', 'entrou', 'na', 'call'])));
    assert.ok(increasing(await order(page, '#shares .bar .bt', ['está', 'compartilhando', 'a tela'])));
    await page.evaluate(() => { $('#log').scrollTop = $('#log').scrollHeight; });
    await S.shot(page, 'web-bidi-isolated');
  } finally {
    await page.evaluate(() => { inVoice = false; peers.delete('eeeeeeee'); render(); });
    await e.close(4000);
  }
});
