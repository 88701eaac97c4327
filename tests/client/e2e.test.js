'use strict';
// The web client in chromium against the real room (wrangler dev), inside one network namespace.
// Tests run in order: the first two need a room whose chat is still empty.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, PASSWORD, LOCAL, LOCAL_IP: ROOM_IP, STATIC, stored, invite, openSocket } = require('./lib.js');
const { eventually } = require('../lib/wait.js');

const S = new Suite();
const T = { timeout: 120000 };

S.hooks(T);

async function say(page, text) {
  await page.fill('#text', text);
  await page.press('#text', 'Enter');
}
const bodies = (page) => page.$$eval('#log .b', (els) => els.map((e) => e.textContent));
const waitBodies = (page, n) => page.waitForFunction((k) => document.querySelectorAll('#log .b').length === k, n);
const visible = (page, sel) => page.$eval(sel, (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length));
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const waitText = (page, sel, want, timeout) =>
  page.waitForFunction(([s, w]) => { const e = document.querySelector(s); return e && e.textContent === w; }, [sel, want], { timeout });
// Two frames gone by: whatever the page draws or refits on the next frame (queued log lines, resize observers) is done.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// A member driven by a raw socket, to show call states the page cannot reach by itself.
function rawMember(name, cid, extra = {}) {
  return openSocket(ROOM_IP, { name, cid, ...extra, pass: PASSWORD });
}

test('screens before anyone talks: entry views and the empty main interface, both editions', T, async () => {
  for (const [edition, desktop] of [['web', false], ['desktop', {}]]) {
    const { page } = await S.open({ origin: STATIC, desktop });
    await page.waitForSelector('#start .view.on[data-view="home"]');
    assert.equal(await page.evaluate(() => document.body.className), edition);
    assert.equal(await visible(page, '#titlebar'), edition === 'desktop');
    assert.equal(await visible(page, '.tagline'), edition === 'web');
    assert.equal(await visible(page, '[data-go="setup"]'), edition === 'desktop');
    // The card (with the tagline under it on the web) stands centred in the entry screen.
    const gaps = await page.evaluate(() => {
      const box = document.querySelector('#login').getBoundingClientRect();
      const top = document.querySelector('#start').getBoundingClientRect().top;
      const last = [...document.querySelectorAll('#login > *')].filter((e) => e.getClientRects().length).pop();
      return [top - box.top, box.bottom - last.getBoundingClientRect().bottom];
    });
    assert.ok(Math.abs(gaps[0] - gaps[1]) <= 2, `${edition}: ${gaps}`);
    await S.shot(page, `${edition}-home`);
    await page.click('[data-go="join"]');
    await S.shot(page, `${edition}-join`);
    await page.click('#joinForm [data-go="home"]');
    await page.click('[data-go="manual"]');
    assert.equal(await visible(page, '#fServer'), edition === 'desktop');
    if (edition === 'desktop') assert.equal(await page.$eval('#fAdv', (d) => d.open), true); // no server stored
    await S.shot(page, `${edition}-manual`);
  }
  const { page } = await S.member('Ana', { origin: LOCAL });
  await waitText(page, '#log .empty', 'Nenhuma mensagem ainda. Manda um "salve"!');
  assert.equal(await text(page, '#voiceHdr'), 'Ninguém na call');
  assert.equal(await text(page, '#onlineHdr'), 'Online — 1');
  assert.equal(await text(page, '#onlineList .user .nm'), 'Ana (você)');
  await S.shot(page, 'web-main-empty');
  const d = await S.member('Bia', { origin: STATIC, desktop: {}, record: { name: 'Bia', server: ROOM_IP, pass: PASSWORD } });
  await S.shot(d.page, 'desktop-main-empty');
});

test('two members chat: order, grouping, literal markup, links, Enter and Shift+Enter, history for a late joiner', T, async () => {
  const evil = '<svg onload=__x=1>';
  const a = await S.member('Alice');
  const b = await S.member(evil);
  await waitText(a.page, '#log .empty', 'Nenhuma mensagem ainda. Manda um "salve"!');
  await a.page.waitForFunction(() => document.querySelectorAll('#onlineList .user').length === 2);
  await say(a.page, 'oi');
  await waitBodies(b.page, 1);
  await say(a.page, 'tudo bem?');
  await waitBodies(b.page, 2);
  await say(b.page, `<script>window.__x=2</script> & "aspas" 'x' <b>negrito</b>`);
  await waitBodies(a.page, 3);
  await say(a.page, 'veja https://a.example/x, (http://b.example/y) e "https://c.example/z". HTTPS://D.EXAMPLE');
  await waitBodies(b.page, 4);

  // Nothing goes out for an empty box or spaces only; the spaces stay in the box.
  await b.page.press('#text', 'Enter');
  await b.page.fill('#text', '   ');
  await b.page.press('#text', 'Enter');
  assert.equal(await b.page.inputValue('#text'), '   ');
  await b.page.fill('#text', 'linha 1');
  await b.page.keyboard.press('Shift+Enter');
  await b.page.keyboard.type('linha 2');
  await b.page.keyboard.press('Enter');
  // Each side shows a message once the room has passed it on, its sender too.
  await waitBodies(a.page, 5);
  await waitBodies(b.page, 5);
  assert.equal(await b.page.inputValue('#text'), '');

  for (const page of [a.page, b.page]) {
    assert.equal(await page.$('#log .empty'), null);
    assert.deepEqual(await bodies(page), ['oi', 'tudo bem?', `<script>window.__x=2</script> & "aspas" 'x' <b>negrito</b>`,
      'veja https://a.example/x, (http://b.example/y) e "https://c.example/z". HTTPS://D.EXAMPLE', 'linha 1\nlinha 2']);
    const blocks = await page.$$eval('#log > *', (els) => els.map((e) => [e.className, (e.querySelector('.w') || {}).textContent || '']));
    assert.deepEqual(blocks, [['msg', 'Alice'], ['msg c', ''], ['msg', evil], ['msg', 'Alice'], ['msg', evil]]);
    const links = await page.$$eval('#log a', (els) => els.map((e) => [e.getAttribute('href'), e.textContent, e.target, e.rel]));
    assert.deepEqual(links, [
      ['https://a.example/x', 'https://a.example/x', '_blank', 'noopener'],
      ['http://b.example/y', 'http://b.example/y', '_blank', 'noopener'],
      ['https://c.example/z', 'https://c.example/z', '_blank', 'noopener']]);
    assert.equal(await page.$$eval('#log svg, #log script, #log b, [onload]', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    const multi = await page.$eval('#log > :last-child .b', (e) => e.getBoundingClientRect().height);
    const single = await page.$eval('#log > :first-child .b', (e) => e.getBoundingClientRect().height);
    assert.ok(multi > single * 1.5, 'the line break shows as two lines');
  }
  // The markup name shows literally in the member list too.
  assert.ok((await a.page.$$eval('#onlineList .user .n', (e) => e.map((x) => x.textContent))).includes(evil));

  const c = await S.member('Caio');
  await waitBodies(c.page, 5);
  assert.deepEqual(await bodies(c.page), await bodies(a.page));
});

test('chat log rules: five-minute groups, names by case, system lines, the 260 cap, scrolling and unread count', T, async () => {
  const { page } = await S.open({ origin: STATIC, desktop: {} });
  await page.waitForSelector('#login:not(.hidden)');
  const r = await page.evaluate(() => {
    const out = {};
    const kinds = () => [...document.querySelectorAll('#log > *')].map((e) => e.className);
    showApp();
    const t0 = Date.now() - 3600e3;
    renderHistory([]);
    sys('bia', 'entrou na call');
    out.emptyKept = !!document.querySelector('#log .empty');
    renderHistory([
      { id: 1, name: 'ana', text: 'a', ts: t0 },
      { id: 2, name: 'ana', text: 'b', ts: t0 + 299999 },
      { id: 3, name: 'ana', text: 'c', ts: t0 + 299999 + 300000 },
      { id: 4, name: 'Ana', text: 'd', ts: t0 + 600000 },
    ]);
    sys('bia', 'saiu da call');
    addMsg({ id: 5, name: 'Ana', text: 'e', ts: t0 + 600001 }, false);
    out.kinds = kinds();
    out.sysText = [...document.querySelectorAll('#log .sys')].map((e) => e.textContent);
    for (let i = 0; i < 300; i++) addMsg({ id: 10 + i, name: 'x' + (i % 2), text: 'm' + i, ts: t0 }, false);
    const log = document.querySelector('#log');
    out.count = log.children.length;
    out.first = log.firstElementChild.querySelector('.b').textContent;
    out.atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 2;
    log.scrollTop = 0;
    document.hasFocus = () => false;
    addMsg({ id: 400, name: 'y', text: 'novo', ts: t0 }, true);
    out.stayed = log.scrollTop === 0;
    addMsg({ id: 401, name: 'y', text: 'n2', ts: t0 }, true);
    addMsg({ id: 402, name: 'y', text: 'n3', ts: t0 }, true);
    renderHistory([{ id: 1, name: 'ana', text: 'a', ts: t0 }]); // history never counts
    out.title = document.title;
    out.attention = __host.calls.filter((c) => c.cmd === 'requestAttention').length;
    window.dispatchEvent(new Event('focus'));
    out.title2 = document.title;
    return out;
  });
  assert.equal(r.emptyKept, true);
  // A system line outlives a redraw of the history (a reconnect's welcome), placed by its time.
  assert.deepEqual(r.kinds, ['msg', 'msg c', 'msg', 'msg', 'sys', 'sys', 'msg']);
  assert.deepEqual(r.sysText, ['→ bia entrou na call', '→ bia saiu da call']);
  assert.equal(r.count, 260);
  assert.equal(r.first, 'm40'); // 7 + 300 children, the oldest 47 gone
  assert.equal(r.atBottom, true);
  assert.equal(r.stayed, true);
  assert.equal(r.title, '(3) Tagarel');
  assert.equal(r.attention, 3);
  assert.equal(r.title2, 'Tagarel');
  // A long message grows the box up to 140 pixels.
  await page.fill('#text', 'x\n'.repeat(40));
  assert.equal(await page.$eval('#text', (e) => e.getBoundingClientRect().height), 140);
  await page.fill('#text', 'x');
  assert.ok(await page.$eval('#text', (e) => e.getBoundingClientRect().height) < 40);
});

// How far the log's view is from its very bottom, in pixels.
const gap = (page) => page.$eval('#log', (l) => l.scrollHeight - l.scrollTop - l.clientHeight);
const waitPinned = (page, what) => page.waitForFunction(() => {
  const l = document.querySelector('#log');
  return l.clientHeight > 0 && l.scrollHeight - l.scrollTop - l.clientHeight < 2;
}, null, { timeout: 10000 }).catch(async () => assert.fail(`${what}: the log stopped ${await gap(page)} px short of the bottom`));

test('the chat log stays at the bottom whatever changes size around it, and stays put while the user reads', T, async () => {
  const talk = await rawMember('Tito', 'f'.repeat(32));
  const sharers = [];
  try {
    await talk.next('welcome');
    for (let i = 0; i < 40; i++) talk.send({ type: 'chat', text: `conversa ${i}\nsegunda linha` });
    for (let i = 0; i < 40; i++) await talk.next('chat');
    // A phone entering: the lists drawn above the log after the history must not push the newest out of view.
    const phone = await S.member('Fone', { viewport: { width: 390, height: 844 } });
    await waitPinned(phone.page, 'phone, after entering');
    await S.shot(phone.page, 'web-phone-log-entered');
    await phone.page.reload();
    await phone.page.waitForSelector('#app:not(.hidden)');
    await waitPinned(phone.page, 'phone, after a reload');
    talk.send({ type: 'chat', text: 'chegou no fone?' });
    await phone.page.waitForFunction(() => /chegou no fone/.test(document.querySelector('#log > :last-child').textContent));
    await waitPinned(phone.page, 'phone, a friend\'s message');

    // Two share bars already there at entry, then the viewer, a taller message box and a resize.
    for (const n of [1, 2]) sharers.push(await rawMember('Tela' + n, String(n).repeat(32), { voice: 1, sharing: 1 }));
    const { page } = await S.member('Dani');
    await page.waitForFunction(() => document.querySelectorAll('#shares .bar').length === 2);
    await waitPinned(page, 'desktop, two share bars at entry');
    await page.fill('#text', 'x\n'.repeat(40));
    await waitPinned(page, 'the message box at its 140 px');
    await page.evaluate(() => document.querySelector('#viewer').classList.remove('hidden'));
    await waitPinned(page, 'the viewer opened');
    await page.setViewportSize({ width: 760, height: 500 });
    await waitPinned(page, 'a smaller window');
    await S.shot(page, 'web-log-pinned-viewer');
    // Reading older messages: nothing moves the view, neither a resize nor a friend's message.
    await page.evaluate(() => { document.querySelector('#log').scrollTop = 100; });
    await page.waitForFunction(() => !logPinned); // the scroll event has run, as after a hand's scroll
    await page.evaluate(() => document.querySelector('#viewer').classList.add('hidden'));
    await page.fill('#text', '');
    await page.setViewportSize({ width: 1000, height: 640 });
    talk.send({ type: 'chat', text: 'mais uma' });
    await page.waitForFunction(() => /mais uma/.test(document.querySelector('#log > :last-child').textContent));
    await frames(page);
    assert.equal(await page.$eval('#log', (l) => l.scrollTop), 100);
    // Back at the bottom, it sticks again.
    await page.evaluate(() => { const l = document.querySelector('#log'); l.scrollTop = l.scrollHeight; });
    await page.waitForFunction(() => logPinned);
    await page.fill('#text', 'x\n'.repeat(40));
    await waitPinned(page, 'back at the bottom, the box grows');
    await page.fill('#text', '');
  } finally {
    await talk.close();
    for (const s of sharers) await s.close();
  }
});

// How much of a rectangle of the page is drawn in colour (pixels well away from grey), and whether it is drawn at all.
async function inkIn(page, clip) {
  const png = (await page.screenshot({ clip })).toString('base64');
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    [c.width, c.height] = [img.width, img.height];
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let colour = 0, ink = 0;
    for (let i = 0; i < d.length; i += 4) {
      const hi = Math.max(d[i], d[i + 1], d[i + 2]), lo = Math.min(d[i], d[i + 1], d[i + 2]);
      if (hi - lo > 60) colour++;
      if (hi > 90) ink++;  // the log's background is dark grey
    }
    return { colour: colour / (d.length / 4), ink: ink / (d.length / 4) };
  }, png);
}

test('emoji in the chat are drawn in colour, one picture per sequence, and digits and signs stay in the text font', T, async () => {
  const { page } = await S.member('Emi');
  // The share of each picture in colour, at least: faces, the bolt and the umbrella are in the text font too, in black
  // and white, so the colour font must come first; the font draws the family in grey.
  const cases = [['😀', 0.3], ['😂', 0.3], ['⚡', 0.2], ['☔', 0.2], ['⭐', 0.3], ['👍🏽', 0.3], ['👩‍💻', 0.3], ['👨‍👩‍👧', 0],
    ['🇧🇷', 0.3], ['🏴󠁧󠁢󠁳󠁣󠁴󠁿', 0.3], ['❤️', 0.3]];
  const emoji = cases.map(([e]) => e);
  await say(page, emoji.join(' '));
  const last = '#log > .msg:last-child .b';
  await waitText(page, last, emoji.join(' '));
  const boxes = await page.$eval(last, (b) => {
    const t = b.firstChild, out = [];
    const seg = new Intl.Segmenter('pt', { granularity: 'grapheme' });
    for (const { segment, index } of seg.segment(t.data)) {
      if (segment === ' ') continue;
      const r = document.createRange();
      r.setStart(t, index);
      r.setEnd(t, index + segment.length);
      const box = r.getBoundingClientRect();
      out.push({ segment, x: box.x, y: box.y, width: box.width, height: box.height });
    }
    return out;
  });
  const size = await page.$eval(last, (b) => parseFloat(getComputedStyle(b).fontSize));
  await S.shot(page, 'web-emoji');
  assert.deepEqual(boxes.map((b) => b.segment), emoji);
  for (const [i, b] of boxes.entries()) {
    assert.ok(b.width < size * 1.6, `${b.segment}: one picture, not its parts side by side (${b.width} px wide)`);
    const { colour, ink } = await inkIn(page, { x: b.x, y: b.y, width: b.width, height: b.height });
    assert.ok(ink > 0.1, `${b.segment}: drawn, not an empty box`);
    assert.ok(colour >= cases[i][1], `${b.segment}: in colour (${(colour * 100).toFixed(1)}% of its box)`);
  }
  // Digits, "#", "*" and the signs the colour font also carries are still drawn by the text font.
  const widths = await page.evaluate(() => {
    const probe = (family) => {
      const s = document.createElement('span');
      s.textContent = '0123456789 #* © ® ™ ♥ → ✓';
      if (family) s.style.fontFamily = family;
      document.querySelector('#log').appendChild(s);
      const w = s.getBoundingClientRect().width;
      s.remove();
      return w;
    };
    return [probe(''), probe('"Segoe UI", system-ui, -apple-system, sans-serif')];
  });
  assert.equal(widths[0], widths[1]);
});

test('invites: a code inside pasted text, the refusals, and a code in the page address', T, async () => {
  // Pasted inside a longer message, with a trailing slash on the address.
  const { page } = await S.open({ origin: LOCAL });
  await page.waitForSelector('#start .view.on[data-view="manual"]'); // the local room is the default server
  await page.click('#loginForm [data-go="home"]');
  await page.click('[data-go="join"]');
  const bad = [
    'oi, segue: QV1.' + Buffer.from(JSON.stringify({ s: 'localhost:8787', p: PASSWORD })).toString('base64url'),
    invite('http://localhost:8787', ''),
    'sem código nenhum',
    invite('HTTP://localhost:8787', PASSWORD),
  ];
  const before = await stored(page);
  await page.fill('#jName', 'Davi');
  for (const code of bad) {
    await page.fill('#jCode', code);
    await page.click('#joinForm button[type=submit]');
    await waitText(page, '#jErr', 'Esse código não parece um convite do Tagarel. Copie de novo, inteiro.');
    assert.deepEqual(await stored(page), before);
    await page.$eval('#jErr', (e) => { e.textContent = ''; });
  }
  await page.fill('#jCode', 'Salve! Entra no grupo:\n' + invite('http://localhost:8787//', PASSWORD) + '\nabraço');
  await page.click('#joinForm button[type=submit]');
  await page.waitForSelector('#app:not(.hidden)');
  const rec = await stored(page);
  assert.equal(rec.server, 'http://localhost:8787');
  assert.equal(rec.pass, PASSWORD);
  assert.equal(rec.name, 'Davi');

  // In the page address, for another group: the join form filled in, nothing stored, no connection.
  const mine = { name: 'Eva', server: ROOM_IP, pass: PASSWORD };
  const other = invite('https://outro.example.workers.dev/', 'xyz');
  const o = await S.open({ origin: STATIC, record: mine, hash: 'convite=' + other });
  let sockets = 0;
  o.page.on('websocket', () => sockets++);
  await o.page.waitForSelector('#start .view.on[data-view="join"]');
  assert.equal(await o.page.inputValue('#jCode'), other);
  assert.equal(await o.page.inputValue('#jName'), 'Eva');
  assert.equal(await o.page.evaluate(() => document.activeElement.id), 'jName');
  assert.equal(await o.page.evaluate(() => location.hash + location.search), '');
  assert.equal((await stored(o.page)).server, ROOM_IP);
  assert.equal((await stored(o.page)).pass, PASSWORD);
  assert.equal(sockets, 0);

  // For the stored group: straight in, and the address loses its fragment.
  const s = await S.open({ origin: STATIC, record: mine, hash: invite(ROOM_IP + '/', PASSWORD) });
  await s.page.waitForSelector('#app:not(.hidden)');
  assert.equal(await s.page.evaluate(() => location.hash), '');
});

test('an invite entered while start-up still waits on a silent old server ends that attempt', T, async () => {
  // A server that accepts connections and never answers: the page's socket to it stays connecting.
  const net = require('node:net');
  const wsConns = [];
  const silent = net.createServer((c) => {
    c.once('data', (d) => { if (String(d).startsWith('GET /ws?')) wsConns.push(c); });
    c.on('error', () => {});
  });
  await new Promise((r) => silent.listen(8090, '127.0.0.1', r));
  try {
    const record = { name: 'Ivo', server: 'http://127.0.0.1:8090', pass: 'velha' };
    const { page } = await S.open({ origin: STATIC, record });
    await page.waitForSelector('#start .view.on[data-view="manual"]');
    while (!wsConns.length) await new Promise((r) => setTimeout(r, 50));
    const ended = new Promise((r) => wsConns[0].on('close', r));
    await page.click('#loginForm [data-go="home"]');
    await page.click('[data-go="join"]');
    await page.fill('#jCode', invite(ROOM_IP, PASSWORD));
    await page.click('#joinForm button[type=submit]');
    await page.waitForSelector('#app:not(.hidden)');
    await ended;
  } finally {
    silent.close();
  }
});

test('manual form: missing address, wrong password, invalid address, and the host edition with its protected password', T, async () => {
  // Browser page without a default server: no address field, so nothing to connect to.
  const w = await S.open({ origin: STATIC });
  await w.page.click('[data-go="manual"]');
  assert.equal(await visible(w.page, '#fServer'), false);
  await w.page.fill('#fName', 'Fabi');
  await w.page.fill('#fPass', 'qualquer');
  await w.page.click('#fGo');
  await waitText(w.page, '#fErr', 'Falta o endereço do servidor. Peça um convite pro dono do grupo.');
  assert.equal((await stored(w.page)).pass, '');

  // Wrong password against the local room.
  const l = await S.open({ origin: LOCAL });
  await l.page.fill('#fName', 'Fabi');
  await l.page.fill('#fPass', 'errada');
  await l.page.click('#fGo');
  await waitText(l.page, '#fErr', 'Senha incorreta');
  assert.equal(await l.page.evaluate(() => document.activeElement.id), 'fPass'); // the field to fix
  assert.equal(await l.page.inputValue('#fName'), 'Fabi');
  assert.equal(await l.page.inputValue('#fPass'), 'errada');
  assert.equal(await l.page.$eval('#fGo', (b) => b.disabled), false);

  // Inside the host: the address typed by hand, the password kept in protected storage only.
  const d = await S.open({ origin: STATIC, desktop: { secretDelayMs: 300 } });
  await d.page.click('[data-go="manual"]');
  await d.page.fill('#fName', 'Gabi');
  await d.page.fill('#fPass', PASSWORD);
  await d.page.fill('#fServer', 'localhost:8787');
  await d.page.click('#fGo');
  await waitText(d.page, '#fErr', 'Endereço do servidor inválido');
  assert.equal(await d.page.$eval('#fGo', (b) => b.disabled), false);
  await d.page.fill('#fServer', ' http://127.0.0.1:8787/ ');
  await d.page.click('#fGo');
  await d.page.waitForSelector('#app:not(.hidden)');
  await d.page.waitForFunction((p) => __host.secrets().pass === p, PASSWORD);
  let rec = await stored(d.page);
  assert.equal(rec.server, ROOM_IP);
  assert.equal('pass' in rec, false);
  // Restart: the boot waits for the secret, then connects without a click.
  await d.page.reload();
  await d.page.waitForSelector('#app:not(.hidden)');
  // "Trocar apelido"-like logout keeps the group; an emptied address field keeps the stored server.
  await d.page.evaluate(() => { disconnect(); showLogin(); });
  await d.page.waitForSelector('#start .view.on[data-view="manual"]');
  assert.equal(await text(d.page, '#fGroup'), 'Grupo: 127.0.0.1:8787');
  await d.page.click('#fAdv summary');
  await d.page.fill('#fServer', '');
  await d.page.click('#fGo');
  await d.page.waitForSelector('#app:not(.hidden)');
  rec = await stored(d.page);
  assert.equal(rec.server, ROOM_IP);
});

test('host edition: an old record with plain-text secrets is moved to protected storage, never lost', T, async () => {
  const record = { name: 'Hugo', server: ROOM_IP, pass: PASSWORD, cf: { token: 'tok-123', acc: 'acc1', url: ROOM_IP }, extra: { keep: 1 } };
  const d = await S.open({ origin: STATIC, record, desktop: {} });
  await d.page.waitForSelector('#app:not(.hidden)');
  await d.page.waitForFunction(() => !('pass' in JSON.parse(localStorage.getItem('qv'))));
  const rec = await stored(d.page);
  assert.deepEqual(rec.cf, { acc: 'acc1', url: ROOM_IP });
  assert.deepEqual(rec.extra, { keep: 1 });
  assert.deepEqual(await d.page.evaluate(() => __host.secrets()), { pass: PASSWORD, 'cf.token': 'tok-123' });

  // Without a working secret store: the plain-text copy stays and the user is told.
  const f = await S.open({ origin: STATIC, record, desktop: { failSecrets: true } });
  await f.page.waitForSelector('#app:not(.hidden)');
  await waitText(f.page, '#toast', 'Não consegui guardar a senha com segurança neste computador');
  const kept = await stored(f.page);
  assert.equal(kept.pass, PASSWORD);
  assert.equal(kept.cf.token, 'tok-123');
});

test('the same installation entering from a second tab', T, async () => {
  const a = await S.member('Iara');
  const second = await S.newPage(a.ctx);
  await second.goto(LOCAL + '/');
  await second.waitForSelector('#app:not(.hidden)');
  await waitText(a.page, '#fErr', 'Você entrou em outro lugar (outra aba ou janela).');
  assert.equal(await visible(a.page, '#login'), true);
  assert.equal(await a.page.$eval('#fGo', (b) => b.disabled), false);
  // The keep-awake lock: held by the first page for its whole life, the second one waits for it.
  const locks = await second.evaluate(async () => {
    const q = await navigator.locks.query();
    return [q.held.map((l) => l.name + ':' + l.mode), q.pending.map((l) => l.name + ':' + l.mode)];
  });
  assert.deepEqual(locks, [['qv-acordado:exclusive'], ['qv-acordado:exclusive']]);
});

test('the member lists: online, in the call with its states and share bar, and members leaving', T, async () => {
  const a = await S.member('Jade');
  const b = await S.member('Kim');
  await a.page.waitForFunction(() => document.querySelector('#onlineHdr').textContent === 'Online — 2');
  const gil = await rawMember('Gil', 'c'.repeat(32), { voice: 1, mute: 1, deaf: 0, sharing: 0 });
  try {
    await a.page.waitForFunction(() => document.querySelector('#voiceHdr').textContent === 'Na call — 1');
    assert.equal(await a.page.$$eval('#voiceList .user .si.off', (e) => e.length), 1);
    // The row in focus (Kim's) is not drawn again when another member changes: it keeps the keyboard's focus.
    const kim = '#onlineList .user[tabindex]';
    await a.page.focus(kim);
    await a.page.$eval(kim, (e) => { e.__mark = 'kept'; });
    gil.send({ type: 'state', sharing: true, mute: false, deaf: true });
    await a.page.waitForSelector('#shares .bar [data-watch]');
    assert.equal(await text(a.page, '#shares .bar .bt'), 'Gil\u00a0está compartilhando a tela');
    assert.equal(await a.page.$$eval('#voiceList .user .watch[title="Assistir a tela"]', (e) => e.length), 1);
    assert.deepEqual(await a.page.evaluate(() => [document.activeElement.__mark, document.activeElement.querySelector('.n').textContent]), ['kept', 'Kim']);

    // A member not in the call disappears at once.
    await b.ctx.close();
    await a.page.waitForFunction(() => document.querySelector('#onlineHdr').textContent === 'Online — 1');
    assert.deepEqual(await a.page.$$eval('#onlineList .user .n', (e) => e.map((x) => x.textContent)), ['Jade']);
    // One in the call only after the grace time, and without a line while we are out of the call.
    await gil.close();
    await a.page.waitForFunction(() => document.querySelector('#voiceHdr').textContent === 'Ninguém na call', null, { timeout: 30000 });
    await frames(a.page);  // system lines are drawn on the frame after the lists
    assert.equal(await a.page.$('#log .sys'), null);
    assert.equal(await a.page.$('#shares .bar'), null);
  } finally {
    await gil.close();
  }
});

test('own panel in and out of the call, the own share bar, and the leave-page warning', T, async () => {
  const { page } = await S.member('Rita');
  const panel = () => page.$$eval('#me button', (bs) => bs.map((b) => [b.dataset.act, b.title, b.className]));
  assert.deepEqual(await panel(), [['join', '', 'primary join'], ['settings', 'Configurações', 'ic']]);
  assert.equal(await text(page, '#me .wn'), 'Ritafora da call');
  // The call section's state, as it is while in the call: muted, sharing with two watchers.
  await page.evaluate(() => { inVoice = true; muted = true; screenTrack = {}; watchers.add('a').add('b'); render(); });
  assert.deepEqual(await panel(), [
    ['mute', 'Ativar microfone', 'ic off'], ['deaf', 'Ensurdecer', 'ic'], ['share', 'Parar de compartilhar', 'ic on'],
    ['settings', 'Configurações', 'ic'], ['leave', 'Sair da call', 'ic danger']]);
  assert.equal(await page.$$eval('#me .meter.live > i', (e) => e.length), 1);
  assert.equal(await text(page, '#shares .bar .bt'), 'Rita\u00a0está compartilhando a tela · 2 assistindo');
  assert.equal(await text(page, '#shares .bar button[data-act="share"]'), 'Parar compartilhamento');
  await S.shot(page, 'web-own-panel-call');
  // Deafened, nothing is sent either: the microphone shows as off.
  await page.evaluate(() => { muted = false; deaf = true; screenTrack = null; render(); });
  assert.deepEqual((await panel()).slice(0, 3), [
    ['mute', 'Mutar microfone (ensurdecido: nada sai)', 'ic off'], ['deaf', 'Voltar a ouvir', 'ic off'], ['share', 'Compartilhar tela', 'ic']]);
  // In the call the browser asks before the page goes away.
  const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.type()); d.dismiss(); }));
  await page.mouse.click(600, 300); // the page needs a user gesture before it may ask
  await page.close({ runBeforeUnload: true });
  assert.equal(await asked, 'beforeunload');
  await page.evaluate(() => { inVoice = false; muted = false; deaf = false; watchers.clear(); });

  // Without screen capture there is no share button.
  const n = await S.open({ record: { name: 'Sol', pass: PASSWORD } });
  await n.ctx.addInitScript(() => { Object.defineProperty(MediaDevices.prototype, 'getDisplayMedia', { value: undefined }); });
  await n.page.reload();
  await n.page.waitForSelector('#app:not(.hidden)');
  await n.page.evaluate(() => { inVoice = true; render(); });
  assert.deepEqual(await n.page.$$eval('#me button', (bs) => bs.map((b) => b.dataset.act)), ['mute', 'deaf', 'settings', 'leave']);
  // Nor a screen quality to choose.
  await n.page.click('#me [data-act="settings"]');
  await n.page.waitForSelector('#settings:not(.hidden)');
  assert.equal(await visible(n.page, '#sQual'), false);
  await n.page.keyboard.press('Escape');
  await n.page.evaluate(() => { inVoice = false; });
});

test('the keyboard: Escape closes the dialog and the pop-up, Tab stays in the dialog, focus returns to its opener; the host title bar stays usable', T, async () => {
  for (const [edition, desktop, origin] of [['web', false, LOCAL], ['desktop', {}, STATIC]]) {
    const record = { name: edition === 'web' ? 'Teca' : 'Tuca', server: ROOM_IP, pass: PASSWORD };
    const { page } = await S.member(record.name, { origin, desktop, record });
    const focused = () => page.evaluate(() => {
      const a = document.activeElement;
      return { id: a.id, act: a.dataset.act || '', inDialog: !!a.closest('#settings') };
    });
    await page.focus('#me [data-act="settings"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#settings:not(.hidden)');
    assert.equal((await focused()).id, 'sMic');
    const seen = new Set();
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press('Tab');
      const f = await focused();
      assert.equal(f.inDialog, true, `Tab ${i + 1} left the dialog: ${JSON.stringify(f)}`);
      seen.add(f.id);
    }
    assert.ok(seen.has('sClose') && seen.has('sMic'), [...seen].join());
    await page.focus('#sMic');
    await page.keyboard.press('Shift+Tab');
    assert.equal((await focused()).id, 'sClose');
    // render() redraws the own panel while the dialog is open; focus still finds the settings button.
    await page.evaluate(() => render());
    if (edition === 'desktop') {
      // The backdrop leaves the title bar alone: its buttons and drag region are reachable.
      const hit = await page.evaluate(() => {
        const at = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2); };
        return [at('#wMin').closest('#wMin') !== null, at('#wClose').closest('#wClose') !== null, at('#titlebar .brand').hasAttribute('data-drag-region')];
      });
      assert.deepEqual(hit, [true, true, true]);
      await page.click('#wMin');
      assert.equal(await page.evaluate(() => __host.calls.some((c) => c.cmd === 'minimize')), true);
      await S.shot(page, 'desktop-settings-titlebar');
      await page.focus('#sClose');
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('#settings.hidden', { state: 'attached' });
    assert.deepEqual(await focused(), { id: '', act: 'settings', inDialog: false });
    // The backdrop closes it too, and focus goes back the same way.
    await page.keyboard.press('Enter');
    await page.waitForSelector('#settings:not(.hidden)');
    await page.mouse.click(5, 300);
    await page.waitForSelector('#settings.hidden', { state: 'attached' });
    assert.equal((await focused()).act, 'settings');
  }
  // Escape closes the volume pop-up.
  const a = await S.member('Vivi');
  await S.member('Xavi');
  await a.page.locator('#onlineList .user', { hasText: 'Xavi' }).click({ button: 'right' });
  await a.page.waitForSelector('#pop:not(.hidden)');
  await a.page.keyboard.press('Escape');
  assert.equal(await visible(a.page, '#pop'), false);
});

test('the volume pop-up stores vol by name', T, async () => {
  const a = await S.member('Lia');
  await S.member('Moa');
  const row = a.page.locator('#onlineList .user', { hasText: 'Moa' });
  await row.click({ button: 'right' });
  await a.page.waitForSelector('#pop:not(.hidden)');
  assert.equal(await text(a.page, '#popName'), 'Volume de Moa');
  assert.equal(await a.page.inputValue('#popVol'), '100');
  await a.page.$eval('#popVol', (e) => { e.value = '40'; e.dispatchEvent(new Event('input', { bubbles: true })); });
  assert.equal((await stored(a.page)).vol.Moa, 40);
  await a.page.mouse.click(600, 300);
  assert.equal(await visible(a.page, '#pop'), false);
  // Own row and empty space: no pop-up.
  await a.page.click('#onlineList .user:has(.you)', { button: 'right' });
  await a.page.click('#log', { button: 'right' });
  assert.equal(await visible(a.page, '#pop'), false);
  // Near the right and bottom edges the pop-up stays inside the window.
  const box = await row.evaluate((r) => {
    r.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: innerWidth - 5, clientY: innerHeight - 5 }));
    const b = document.querySelector('#pop').getBoundingClientRect();
    return { right: innerWidth - b.right, bottom: innerHeight - b.bottom };
  });
  assert.ok(box.right >= 0 && box.right < 20 && box.bottom >= 0 && box.bottom < 20, JSON.stringify(box));
  // Above 100 % and "Silenciar pra mim", stored by name too.
  await a.page.$eval('#popVol', (e) => { e.value = '150'; e.dispatchEvent(new Event('input', { bubbles: true })); });
  assert.equal(await text(a.page, '#popPct'), '150%');
  await a.page.setChecked('#popHush', true);
  assert.deepEqual([(await stored(a.page)).vol.Moa, (await stored(a.page)).hush.Moa], [150, true]);
  await S.shot(a.page, 'web-volume-popup');
  await a.page.keyboard.press('Escape');
  // After a restart the stored settings come back.
  await a.page.reload();
  await row.click({ button: 'right' });
  assert.equal(await a.page.inputValue('#popVol'), '150');
  assert.equal(await a.page.isChecked('#popHush'), true);
  await a.page.keyboard.press('Escape');
  // By keyboard: the row takes the focus, Enter opens the pop-up on the slider, arrows move it, Escape closes
  // it and gives the focus back to the row.
  await row.focus();
  await a.page.keyboard.press('Enter');
  await a.page.waitForSelector('#pop:not(.hidden)');
  assert.equal(await a.page.evaluate(() => document.activeElement.id), 'popVol');
  await a.page.keyboard.press('ArrowRight');
  assert.equal((await stored(a.page)).vol.Moa, 155);
  await a.page.keyboard.press('Escape');
  assert.equal(await visible(a.page, '#pop'), false);
  assert.equal(await a.page.evaluate(() => document.activeElement.classList.contains('user')), true);
  // A long press of a finger opens it; a short one or one that moves does not.
  const press = (ms, move) => row.evaluate(async (r, [ms, move]) => {
    const b = r.getBoundingClientRect(), x = b.left + 20, y = b.top + 10;
    const ev = (type, dx) => r.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerType: 'touch', clientX: x + dx, clientY: y }));
    ev('pointerdown', 0);
    if (move) ev('pointermove', 30);
    await new Promise((res) => setTimeout(res, ms));
    ev('pointerup', move ? 30 : 0);
  }, [ms, move]);
  for (const [ms, move, open] of [[150, false, false], [900, true, false], [900, false, true]]) {
    await press(ms, move);
    assert.equal(await visible(a.page, '#pop'), open, `press of ${ms} ms${move ? ', moving' : ''}`);
  }
  await a.page.keyboard.press('Escape');
});

test('narrow layout at 700 pixels, both editions, with the screens of a busy room', T, async () => {
  const gil = await rawMember('Gil', 'd'.repeat(32), { voice: 1, mute: 0, deaf: 0, sharing: 1 });
  const edu = await rawMember('Um nome comprido demais!', 'e'.repeat(32), { voice: 1, mute: 1, deaf: 1, sharing: 0 });
  try {
    for (const [edition, desktop, origin] of [['web', false, LOCAL], ['desktop', {}, STATIC]]) {
      const record = { name: edition === 'web' ? 'Nina' : 'Otto', server: ROOM_IP, pass: PASSWORD };
      const wide = await S.member(record.name, { origin, desktop, record, viewport: { width: 1000, height: 640 } });
      await wide.page.waitForSelector('#shares .bar');
      await S.shot(wide.page, `${edition}-main-members`);
      const nameBox = await wide.page.locator('#voiceList .user', { hasText: 'Um nome comprido' }).evaluate((r) => {
        const n = r.querySelector('.n');
        return { cut: n.scrollWidth > n.clientWidth, inside: r.querySelector('.st').getBoundingClientRect().right <= r.getBoundingClientRect().right };
      });
      assert.deepEqual(nameBox, { cut: true, inside: true });
      const beside = await wide.page.evaluate(() => [document.querySelector('.side').getBoundingClientRect().right, document.querySelector('.main').getBoundingClientRect().left]);
      assert.ok(beside[0] <= beside[1], String(beside));
      for (const width of [701, 700, 390]) {
        await wide.page.setViewportSize({ width, height: width === 390 ? 844 : 640 });
        // The page refits its lists on the resize event, which runs before the next frame's callbacks.
        await frames(wide.page);
        const g = await wide.page.evaluate(() => {
          const side = document.querySelector('.side').getBoundingClientRect();
          const main = document.querySelector('.main').getBoundingClientRect();
          const box = document.querySelector('.lists');
          const b = box.getBoundingClientRect();
          // Every row is wholly in view or wholly out of it, never cut.
          const cut = [...box.querySelectorAll('.user')].map((r) => r.getBoundingClientRect())
            .filter((r) => r.top < b.bottom - 0.5 && r.bottom > b.bottom + 0.5).length;
          return { above: side.bottom <= main.top + 0.5, beside: side.right <= main.left + 0.5,
            lists: b.height, cut, scrolls: box.scrollHeight > box.clientHeight,
            font: getComputedStyle(document.querySelector('#text')).fontSize };
        });
        await wide.page.click('#me [data-act="settings"]');
        await wide.page.waitForSelector('#settings:not(.hidden)');
        const dlg = await wide.page.evaluate(() => ({ width: document.querySelector('#settings .dlg').getBoundingClientRect().width,
          fonts: ['#sMic', '#sOut', '#sQual'].map((s) => getComputedStyle(document.querySelector(s)).fontSize) }));
        assert.equal(dlg.width, Math.min(400, width - 24), `dialog at ${width}`);
        if (width === 390) await S.shot(wide.page, `${edition}-phone-settings`);
        await wide.page.keyboard.press('Escape');
        const field = edition === 'web' && width <= 700 ? '16px' : '14px';
        assert.deepEqual(dlg.fonts, [field, field, field]);
        if (width === 701) assert.equal(g.beside, true);
        else {
          assert.equal(g.above, true);
          // Capped to leave the log its room (a phone standing up gets more rows), and no row is ever cut.
          const height = width === 390 ? 844 : 640;
          assert.ok(g.lists <= Math.max(150, Math.min(0.36 * height, 320)) + 0.5, `lists ${g.lists} px high at ${width}`);
          assert.equal(g.cut, 0);
          assert.equal(g.font, field);
          await S.shot(wide.page, `${edition}-narrow-${width}`);
          // Theater at this width too: the viewer alone, edge to edge.
          const v = await wide.page.evaluate(() => {
            const viewer = document.querySelector('#viewer');
            viewer.classList.remove('hidden');
            document.body.classList.add('theater');
            const r = viewer.getBoundingClientRect();
            document.body.classList.remove('theater');
            viewer.classList.add('hidden');
            return [r.left, r.top, r.width, r.height, innerWidth, innerHeight];
          });
          assert.deepEqual(v.slice(0, 4), [0, 0, v[4], v[5]]);
        }
      }
    }
  } finally {
    await gil.close();
    await edu.close();
  }
});

test('host edition: title bar buttons, update banner, outside links', T, async () => {
  const record = { name: 'Pia', server: ROOM_IP, pass: PASSWORD };
  const { page } = await S.member('Pia', { origin: STATIC, record, desktop: { update: '0.6.0', failInstall: true } });
  await waitText(page, '#upText', 'Nova versão do Tagarel disponível (0.6.0).');
  await S.shot(page, 'desktop-update-banner');
  for (const id of ['wMin', 'wMax', 'wClose']) await page.click('#' + id);
  await page.click('#upGo');
  await waitText(page, '#upGo', 'Tentar de novo');
  await waitText(page, '#toast', 'Não consegui atualizar agora');
  assert.equal(await page.$eval('#upGo', (b) => b.disabled), false);
  await page.click('#upLater');
  assert.equal(await visible(page, '#update'), false);
  await say(page, 'link: https://tagarel.example/ajuda');
  await page.click('#log > :last-child a');
  await page.evaluate(() => { const d = document.createElement('span'); d.dataset.url = 'https://x.example/'; d.id = 'du'; d.textContent = 'x'; document.body.append(d); });
  await page.click('#du');
  const calls = await page.evaluate(() => __host.calls.filter((c) => c.cmd !== 'secret_get' && c.cmd !== 'secret_set'));
  assert.deepEqual(calls.map((c) => c.cmd), ['check_update', 'minimize', 'toggleMaximize', 'close', 'install_update', 'openUrl', 'openUrl']);
  assert.deepEqual(calls.slice(-2).map((c) => c.args), ['https://tagarel.example/ajuda', 'https://x.example/']);
  assert.equal(S.contexts[0].pages().length, 1); // no window or tab left the page
  assert.equal(await page.evaluate(() => location.origin), STATIC);
});

test('room outage: the reconnect banner, and first-connection retries ending in failure', { timeout: 180000 }, async () => {
  const a = await S.member('Quim');
  const c = await S.member('Tom');
  let down = true;
  await S.room.stop();
  try {
    await a.page.waitForSelector('#banner:not(.hidden)');
    assert.equal(await text(a.page, '#banner'), 'Reconectando…');
    assert.equal(await visible(a.page, '#app'), true);
    // Logging out while a reconnection waits: nothing is left to run later.
    await c.page.waitForSelector('#banner:not(.hidden)');
    await c.page.waitForFunction(() => connTimer !== 0);
    await c.page.evaluate(() => { disconnect(); showLogin(); });
    let late = 0;
    c.page.on('websocket', () => late++);
    assert.deepEqual(await c.page.evaluate(() => [connTimer, ws, me, $('#banner').classList.contains('hidden')]), [0, null, null, true]);

    let attempts = 0;
    const b = await S.open({ origin: STATIC, record: { name: 'Rui', server: ROOM_IP, pass: PASSWORD },
      beforeGoto: (p) => p.on('websocket', () => attempts++) });
    await waitText(b.page, '#fErr', 'Conectando…');
    const colour = () => b.page.$eval('#fErr', (e) => getComputedStyle(e.firstChild.nodeType === 1 ? e.firstChild : e).color);
    assert.equal(await colour(), 'rgb(149, 154, 163)'); // progress in the muted colour, not the error colour
    await waitText(b.page, '#fErr', 'Não consegui conectar ao servidor. Confira sua internet e o endereço do convite; se estiver tudo certo, ' +
      'o servidor pode estar fora do ar: avise o dono do grupo.', 60000);
    await S.shot(b.page, 'login-no-room');
    // The browser edition offers no server of its own.
    assert.equal(await text(b.page, '#loginForm [data-go="home"]'), 'Usar um convite ou criar servidor');
    assert.equal(await b.page.$eval('#loginForm [data-go="home"]', (e) => e.innerText), 'Usar um convite');
    assert.equal(await colour(), 'rgb(240, 122, 125)');
    await eventually(() => assert.equal(attempts, 6)); // the events reach us over a channel of their own
    assert.equal(await b.page.$eval('#fGo', (e) => e.disabled), false);

    await S.room.start();
    down = false;
    await a.page.waitForSelector('#banner.hidden', { state: 'attached', timeout: 60000 });
    assert.equal(await visible(a.page, '#app'), true);
    await say(a.page, 'voltei');
    await a.page.waitForFunction(() => [...document.querySelectorAll('#log .b')].some((e) => e.textContent === 'voltei'));
    assert.equal(late, 0);
    assert.equal(await c.page.evaluate(() => ws), null);
  } finally {
    if (down) await S.room.start(); // the room stays up for whatever runs after
  }
});

test('chat that loses no words: what is left near the limit, a long paste, messages typed in an outage or into a dead socket arrive once, system lines survive a reconnect', { timeout: 240000 }, async () => {
  const a = await S.member('Lia');
  const history = async () => {
    const s = await openSocket(ROOM_IP, { name: 'Conferente', pass: PASSWORD });
    try { return (await s.next('welcome')).history.map((m) => m.text); } finally { await s.close(4000); }
  };
  const once = async (t) => eventually(async () => assert.equal((await history()).filter((x) => x === t).length, 1, t));
  const arrivedOnce = async (t) => {
    await a.page.waitForFunction((t) => [...document.querySelectorAll('#log .msg:not(.pend) .b')].filter((e) => e.textContent === t).length === 1 &&
      !document.querySelector('#log .pend'), t, { timeout: 60000 });
    await once(t);
  };
  const dropSocket = () => a.page.evaluate(() => { const s = ws; s.close(); });
  const back = () => a.page.waitForFunction(() => ws && ws.readyState === 1 && me && $('#banner').classList.contains('hidden'), null, { timeout: 60000 });

  // Near the limit the box says what is left.
  await a.page.fill('#text', 'x'.repeat(1799));
  assert.equal(await visible(a.page, '#left'), false);
  await a.page.fill('#text', 'x'.repeat(1850));
  assert.equal(await text(a.page, '#left'), 'restam 150');
  // A paste past the limit keeps what fits and says how much stayed out.
  await a.page.fill('#text', 'abc');
  await a.page.evaluate(() => {
    const t = $('#text');
    t.setSelectionRange(3, 3);
    const dt = new DataTransfer();
    dt.setData('text/plain', 'y'.repeat(2500));
    t.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  assert.deepEqual(await a.page.evaluate(() => [$('#text').value.length, $('#text').value.slice(0, 4)]), [2000, 'abcy']);
  await waitText(a.page, '#toast', 'A mensagem passou do limite de 2.000 caracteres: 503 caracteres ficaram de fora.');
  assert.equal(await text(a.page, '#left'), 'restam 0');
  await a.page.fill('#text', '');
  assert.equal(await visible(a.page, '#left'), false);

  // Typed while the room is down: shown as on its way, sent once the room takes the page back.
  let down = true;
  await S.room.stop();
  try {
    await a.page.waitForSelector('#banner:not(.hidden)');
    await say(a.page, 'durante a queda');
    assert.equal(await a.page.inputValue('#text'), '');
    assert.deepEqual(await a.page.$$eval('#log .pend', (els) => els.map((e) => e.textContent)), ['durante a queda' + 'enviando…']);
    await S.shot(a.page, 'chat-pending');
    await S.room.start();
    down = false;
  } finally {
    if (down) await S.room.start();
  }
  await back();
  await arrivedOnce('durante a queda');

  // Sent into a socket that was already dead: the history after the reconnect lacks it, so it goes again, once.
  await a.page.evaluate(() => { const s = ws, orig = s.send.bind(s); s.send = (d) => { if (!String(d).includes('"chat"')) orig(d); }; });
  await say(a.page, 'no vazio');
  await a.page.waitForSelector('#log .pend');
  await dropSocket();
  await back();
  await arrivedOnce('no vazio');

  // It did arrive, but its copy back was lost with the socket: the history has it, so it is not sent again.
  await a.page.evaluate(() => { const s = ws, orig = s.onmessage; s.onmessage = (ev) => { if (!String(ev.data).includes('chegou sim')) orig(ev); }; });
  await say(a.page, 'chegou sim');
  await eventually(async () => assert.ok((await history()).includes('chegou sim')));
  assert.equal(await a.page.$$eval('#log .pend', (els) => els.length), 1);
  await dropSocket();
  await back();
  await arrivedOnce('chegou sim');

  // The call's system lines stay in the log through a reconnect, where they were.
  await a.page.evaluate(() => { inVoice = true; });
  const z = await rawMember('Zeca', 'z'.repeat(32), { voice: '1' });
  try {
    await a.page.waitForFunction(() => [...document.querySelectorAll('#log .sys')].some((e) => e.textContent === '→ Zeca entrou na call'));
    await dropSocket();
    await back();
    await frames(a.page);
    const log = await a.page.$$eval('#log > *', (els) => els.map((e) => e.textContent).slice(-2));
    assert.deepEqual(log, ['chegou sim', '→ Zeca entrou na call']);
  } finally {
    await a.page.evaluate(() => { inVoice = false; }).catch(() => {});
    await z.close(4000);
  }
});

test('a phone standing up: a call of six shows every member without scrolling, and the invite code shows whole', T, async () => {
  const phone = { viewport: { width: 390, height: 844 } };
  const raws = [];
  try {
    for (let i = 0; i < 6; i++) raws.push(await rawMember('Amigo ' + i, String(i).repeat(32), { voice: '1' }));
    const { page } = await S.open({ record: { name: 'Nina', pass: PASSWORD }, ...phone });
    await page.waitForFunction(() => document.querySelector('#voiceHdr').textContent === 'Na call — 6');
    await frames(page);
    const fit = await page.evaluate(() => {
      const box = $('.lists').getBoundingClientRect();
      return [...document.querySelectorAll('#voiceList .user')].map((r) => { const b = r.getBoundingClientRect(); return b.top >= box.top && b.bottom <= box.bottom; });
    });
    assert.deepEqual(fit, Array(6).fill(true), 'every member of the call in view');
    await S.shot(page, 'phone-call-of-six');
  } finally {
    for (const r of raws) await r.close(4000);
  }
  const code = invite('https://tagarel.um-grupo-com-nome-comprido.workers.dev', 'Xb7-kQ2_pL9mN4vR8tY1wZ3s');
  const { page } = await S.open({ origin: STATIC, hash: code, ...phone });
  await page.waitForSelector('#joinForm.on');
  assert.equal(await page.inputValue('#jCode'), code);
  assert.ok(await page.$eval('#jCode', (t) => t.scrollHeight <= t.clientHeight), 'the whole code shows');
  await S.shot(page, 'phone-join-code');
});

test('away from the window: the tray counts, a notification says who wrote what (one every 5 s), the tray\'s call switches act', T, async () => {
  const record = { name: 'Vera', server: ROOM_IP, pass: PASSWORD };
  const { page } = await S.member('Vera', { origin: STATIC, record, desktop: {} });
  const calls = (cmd) => page.evaluate((cmd) => __host.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
  const friend = await rawMember('Bia', 'b'.repeat(32));
  try {
    // Another program takes the focus: the host says so, the page's own focus notwithstanding.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('tagarelfocus', { detail: { focused: false } })));
    friend.send({ type: 'chat', text: 'oi, Vera!' });
    friend.send({ type: 'chat', text: 'tá aí?' });
    await eventually(async () => assert.deepEqual((await calls('setUnread')).slice(-1), [2]));
    assert.deepEqual(await calls('notify'), [['Bia', 'oi, Vera!']], 'one notification within 5 s');
    assert.equal(await page.title(), '(2) Tagarel');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('tagarelfocus', { detail: { focused: true } })));
    await eventually(async () => assert.deepEqual((await calls('setUnread')).slice(-1), [0]));
    assert.equal(await page.title(), 'Tagarel');

    // Turned off in the settings: nothing more.
    await page.click('#me [data-act="settings"]');
    await page.waitForSelector('#settings:not(.hidden)');
    assert.equal(await page.isChecked('#sNotify'), true, 'on by default in the host');
    await page.click('#sNotify');
    await page.keyboard.press('Escape');
    assert.equal((await stored(page)).notify, false);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('tagarelfocus', { detail: { focused: false } })));
    await page.evaluate(() => { notifiedAt = 0; });
    friend.send({ type: 'chat', text: 'ninguém?' });
    await eventually(async () => assert.deepEqual((await calls('setUnread')).slice(-1), [1]));
    assert.equal((await calls('notify')).length, 1);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('tagarelfocus', { detail: { focused: true } })));

    // In the call the tray menu has its switches, and choosing one acts as the panel's buttons do.
    await page.evaluate(() => { inVoice = true; render(); });
    await eventually(async () => assert.deepEqual((await calls('setCall')).slice(-1), [[true, false, false]]));
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('tagareltray', { detail: { act: 'mute' } })));
    await eventually(async () => assert.deepEqual((await calls('setCall')).slice(-1), [[true, true, false]]));
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('tagareltray', { detail: { act: 'deaf' } })));
    await eventually(async () => assert.deepEqual((await calls('setCall')).slice(-1), [[true, true, true]]));
  } finally {
    await page.evaluate(() => { inVoice = false; muted = false; deaf = false; render(); }).catch(() => {});
    await friend.close(4000);
  }
});

test('the browser edition: notifications are off until the user turns them on and the browser allows it', T, async () => {
  const { page, ctx } = await S.member('Lua');
  await page.click('#me [data-act="settings"]');
  await page.waitForSelector('#settings:not(.hidden)');
  assert.equal(await page.isChecked('#sNotify'), false);
  // Refused by the browser: the switch stays off and says why.
  await page.evaluate(() => {
    window.__perm = Object.getOwnPropertyDescriptor(Notification, 'permission');
    Object.defineProperty(Notification, 'permission', { value: 'denied', configurable: true });
  });
  await page.click('#sNotify');
  await waitText(page, '#toast', 'O navegador não deixou o Tagarel mostrar notificações. Libere nas configurações do site.');
  assert.equal(await page.isChecked('#sNotify'), false);
  // Allowed: on, and a message while away becomes a notification.
  await ctx.grantPermissions(['notifications'], { origin: LOCAL });
  await page.evaluate(() => {
    Object.defineProperty(Notification, 'permission', window.__perm);
    window.__notes = [];
    const Orig = Notification;
    window.Notification = class extends Orig { constructor(t, o) { super(t, o); window.__notes.push([t, o.body]); } };
    Object.defineProperty(window.Notification, 'permission', { get: () => Orig.permission });
  });
  await page.click('#sNotify');
  await eventually(async () => assert.equal((await stored(page)).notify, true));
  await page.keyboard.press('Escape');
  await page.evaluate(() => { document.hasFocus = () => false; });
  const friend = await rawMember('Rui', 'r'.repeat(32));
  try {
    friend.send({ type: 'chat', text: 'olá, Lua' });
    await eventually(async () => assert.deepEqual(await page.evaluate(() => window.__notes), [['Rui', 'olá, Lua']]));
  } finally {
    await friend.close(4000);
  }
});

test('dialogs that fit: every control of the settings and of the wizard is in view or reachable by scrolling, at the host\'s size and on a phone', T, async () => {
  // Each control scrolled into view by its own scroll container must then lie inside the window and inside every
  // box around it that clips; a control cut off for good fails.
  const reachable = (page, root) => page.evaluate((root) => {
    const out = [];
    for (const el of document.querySelectorAll(root + ' button, ' + root + ' input, ' + root + ' select, ' + root + ' textarea, ' + root + ' a[href]')) {
      if (!el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = el.getBoundingClientRect();
      let ok = r.top >= -0.5 && r.left >= -0.5 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5;
      for (let p = el.parentElement; p && ok; p = p.parentElement) {
        const st = getComputedStyle(p);
        if (st.overflowY === 'visible' && st.overflowX === 'visible') continue;
        // A box that clips without a scrollbar can be scrolled by the script, never by the user.
        if (/hidden|clip/.test(st.overflowY + st.overflowX) && (p.scrollTop || p.scrollLeft)) { ok = false; break; }
        const b = p.getBoundingClientRect();
        ok = r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 && r.left >= b.left - 0.5 && r.right <= b.right + 0.5;
      }
      if (!ok) out.push(el.id || el.textContent.trim() || el.outerHTML.slice(0, 60));
    }
    return out;
  }, root);
  for (const viewport of [{ width: 1000, height: 640 }, { width: 390, height: 844 }]) {
    const where = viewport.width + ' × ' + viewport.height;
    const record = { name: 'Gaia', server: ROOM_IP, pass: PASSWORD, cf: { acc: 'a', url: ROOM_IP } };
    const { page } = await S.member('Gaia', { origin: STATIC, record, desktop: { secrets: { pass: PASSWORD, 'cf.token': 't' } }, viewport });
    await page.evaluate(() => { cfg.micMode = 'ptt'; pttRow(); });
    await page.click('#me [data-act="settings"]');
    await page.waitForSelector('#settings:not(.hidden)');
    assert.equal(await page.isVisible('#sOwner'), true, 'the owner row is there to be reached');
    assert.deepEqual(await reachable(page, '#settings'), [], 'settings at ' + where);
    await page.keyboard.press('Escape');
    await page.evaluate(() => { cfg.micMode = 'vad'; pttRow(); disconnect(); showLogin(); });
    // The wizard: its first step, the retry state with both panels open, and the done view.
    await page.evaluate(() => { view('setup'); openSetup(); });
    assert.deepEqual(await reachable(page, '#start'), [], 'wizard step 1 at ' + where);
    await page.evaluate(() => {
      step(1);
      $('#setupView .step:nth-child(2)').classList.add('on');
      const mark = progress(PROGRESS);
      mark('acc', 'ok'); mark('sub', 'bad');
      $('#sErr').textContent = 'Não consegui criar o endereço workers.dev (um erro comprido da Cloudflare, com código). Confirme o e-mail da conta Cloudflare e tente de novo.';
    });
    assert.deepEqual(await reachable(page, '#start'), [], 'wizard retry at ' + where);
    await page.evaluate(() => { $('#dCode').value = makeInvite('https://tagarel.grupo.workers.dev', 'x'.repeat(30)); view('done'); });
    assert.deepEqual(await reachable(page, '#start'), [], 'wizard done at ' + where);
    await S.closeContexts();
  }
});
