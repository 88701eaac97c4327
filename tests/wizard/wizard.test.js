'use strict';
// The server wizard in chromium against the Cloudflare stand-in: a fresh account end to end, every failure of the
// run with its retry, an account that already has the room, and the keep-the-password question.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { WizardSuite, outcome, uploads, stored, invite, assertPagePublished, clientFiles, pageBuckets, TOKEN } = require('./lib.js');
const { eventually } = require('../lib/wait.js');
const { roomUpload } = require('../lib/source.js');

const S = new WizardSuite();
const T = { timeout: 400000 };
before(() => S.setup(), T);
after(() => S.teardown());
afterEach(async () => {
  S.proxy = S.cf.proxy;
  const errors = S.pageErrors();
  await S.closeContexts();
  assert.deepEqual(errors, [], 'page errors');
});

const OLD = 'senha-antiga-do-grupo';
const TOKEN_URL = 'https://dash.cloudflare.com/?to=/:account/api-tokens&name=Tagarel&permissionGroupKeys=' +
  '%5B%7B%22key%22%3A%22e086da7e2179491d91ee5f35b3ca210a%22%2C%22type%22%3A%22edit%22%7D%2C%7B%22key%22%3A%22de62b15d79cc4d8d9c7b443c656eadbd%22%2C%22type%22%3A%22edit%22%7D%2C%7B%22key%22%3A%22c1fde68c7bcc44588cbb6ddbc16d6480%22%2C%22type%22%3A%22read%22%7D%5D';

const bindingNames = (meta) => meta.bindings.map((b) => b.name);
const SFU = ['SFU_APP_ID', 'SFU_APP_SECRET'];
// The SFU app's two secrets as the room runs them, and the account's apps.
const sfuSecrets = (cf) => SFU.map((n) => (cf.script().bindings.get(n) || {}).text);
const sfuApps = (cf) => [...cf.state.sfuApps.values()];
const ROOM = roomUpload();  // as server/wrangler.jsonc states it

test('a fresh account: the server is created with the page beside it, its invite link opens that page on a phone, a friend chats with the owner', T, async () => {
  await S.cf.reset({ subdomain: null, subdomainTaken: 1, turn: 'calls', turnField: 'secret', sfuApps: 'calls' });
  const { page } = await S.wizard(TOKEN, { clipboard: true });
  await page.click('#sSignup');
  await page.click('#sTokenUrl');
  assert.deepEqual(await page.evaluate(() => window.__host.calls.filter((c) => c.cmd === 'openUrl').map((c) => c.args)),
    ['https://dash.cloudflare.com/sign-up', TOKEN_URL]);
  await S.shot(page, 'wizard-step1');
  const t0 = Date.now();
  await page.click('#sCreate');
  await page.waitForSelector('#sCreate:disabled', { state: 'attached' });
  assert.equal(await page.isVisible('#sBack'), false);
  const o = await outcome(page);
  const took = Date.now() - t0;
  console.log(`# creation against the stand-in: ${took} ms`);
  assert.equal(o.err, '');
  assert.ok(o.done);
  assert.deepEqual(o.marks, { acc: 'ok', sub: 'ok', turn: 'ok', sfu: 'ok', up: 'ok', on: 'ok' });

  // The calls, in order, as Cloudflare's schema has them.
  const seq = S.cf.calls.map((c) => c.method + ' ' + c.path.replace(S.cf.cfg.accountId, 'ACC'));
  assert.deepEqual(seq, ['GET /accounts?per_page=5', 'GET /accounts/ACC/workers/subdomain', 'PUT /accounts/ACC/workers/subdomain',
    'PUT /accounts/ACC/workers/subdomain', 'POST /accounts/ACC/realtime/turn_keys', 'POST /accounts/ACC/calls/turn_keys',
    'POST /accounts/ACC/realtime/sfu_apps', 'POST /accounts/ACC/calls/apps',
    'GET /accounts/ACC/workers/scripts/tagarel/settings', 'POST /accounts/ACC/workers/scripts/tagarel/assets-upload-session',
    ...Array(pageBuckets(S.cf)).fill('POST /accounts/ACC/workers/assets/upload?base64=true'), 'PUT /accounts/ACC/workers/scripts/tagarel',
    'POST /accounts/ACC/workers/scripts/tagarel/subdomain']);
  // The files go up with the session's token, in the buckets the session named; everything else with the owner's.
  const [session, ...files] = S.cf.calls.filter((c) => c.path.includes('/assets'));
  assert.ok(files.every((c) => c.auth === 'Bearer ' + session.answer.result.jwt && c.status < 300));
  assert.deepEqual(files.map((c) => c.assetFiles), session.answer.result.buckets);
  // Each bucket but the last is answered 202; the last, which completes the set, 201.
  assert.deepEqual(files.map((c) => c.status), [...Array(pageBuckets(S.cf) - 1).fill(202), 201]);
  assert.ok(S.cf.calls.filter((c) => !files.includes(c)).every((c) => c.auth === 'Bearer ' + TOKEN));
  assert.ok(S.cf.calls.every((c) => /^Tagarel\//.test(c.ua)));
  const names = S.cf.calls.filter((c) => c.method === 'PUT' && c.path.endsWith('/subdomain')).map((c) => c.body.subdomain);
  assert.equal(names.length, 2);
  for (const n of names) assert.match(n, /^tg-[0-9a-z]{1,7}$/);
  const sub = names[1];
  assert.equal(o.items.sub, `Reservando o endereço do servidor — tagarel.${sub}.workers.dev`);
  assert.deepEqual(S.cf.calls[4].body, { name: 'Tagarel' });
  assert.deepEqual(S.cf.calls[7].body, { name: 'Tagarel' });
  assert.deepEqual(S.cf.calls.at(-1).body, { enabled: true, previews_enabled: false });

  // The upload: exact multipart framing, metadata for a new script.
  const [up] = uploads(S.cf);
  assert.match(up.boundary, /^----qv[0-9a-f]{32}$/);
  assert.equal(up.types['index.js'], 'application/javascript+module');
  assert.equal(up.modules['index.js'], S.workerSource);
  const m = up.meta;
  assert.deepEqual(Object.keys(m), ['main_module', 'compatibility_date', 'bindings', 'migrations', 'assets']);
  assert.deepEqual(m.assets, { jwt: files.at(-1).answer.result.jwt, config: { run_worker_first: ROOM.routes } });
  assertPagePublished(S.cf);
  assert.equal(m.main_module, 'index.js');
  assert.equal(m.compatibility_date, ROOM.compatibility_date);
  assert.deepEqual(m.migrations, ROOM.migration);
  assert.deepEqual(bindingNames(m), [ROOM.binding.name, 'ROOM_PASSWORD', 'TURN_KEY_ID', 'TURN_KEY_TOKEN', ...SFU]);
  assert.deepEqual(m.bindings[0], ROOM.binding);
  const turnKey = S.cf.calls[5].answer.result;
  assert.equal(m.bindings[2].text, turnKey.uid);
  assert.equal(m.bindings[3].text, turnKey.secret);
  const app = S.cf.calls[7].answer.result;
  assert.deepEqual(sfuApps(S.cf).map((a) => a.uid), [app.uid]);
  assert.deepEqual(m.bindings.slice(4).map((b) => [b.type, b.text]), [['secret_text', app.uid], ['secret_text', app.secret]]);
  assert.deepEqual(sfuSecrets(S.cf), [app.uid, app.secret], 'the room runs with the app');
  const pass = m.bindings[1].text;
  assert.match(pass, /^[A-Za-z0-9_-]{20,40}$/);

  // Stored only now; the token lives in the protected storage, not in the record.
  const url = `https://tagarel.${sub}.workers.dev`;
  const rec = await stored(page);
  assert.equal(rec.server, url);
  assert.deepEqual(rec.cf, { acc: S.cf.cfg.accountId, url });
  assert.equal(rec.pass, undefined);
  assert.deepEqual(await page.evaluate(() => window.__host.secrets()), { pass, 'cf.token': TOKEN });
  assert.equal(await page.inputValue('#dCode'), invite(url, pass));
  assert.equal(await page.inputValue('#sToken'), '');
  await S.shot(page, 'wizard-done');
  await page.click('#dLink');
  await page.waitForFunction(() => document.querySelector('#toast').textContent === 'Link de convite copiado');
  const link = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(link, url + '/#' + invite(url, pass));

  // The done view's buttons, then into the new room, which runs the uploaded bytes with TURN.
  await page.click('#dGo');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dName');
  await page.fill('#dName', 'Dono');
  await page.click('#dGo');
  await page.waitForSelector('#app:not(.hidden)');
  // The servers come from /ice, fetched beside the socket: they may land after the welcome.
  await eventually(async () => {
    const ice = await page.evaluate(() => iceServers);
    assert.equal(ice.length, 3, JSON.stringify(ice));
  });
  assert.ok(S.cf.state.turnRequests.some((t) => t.uid === turnKey.uid && t.ttl === 14400));
  assert.equal(await page.evaluate(() => roomSfu), 'on', 'the welcome tells of the app');

  // A friend with only a phone opens the link: the group's own server serves the page, on the join form.
  const friend = await S.visit(link, { phone: true });
  await friend.page.waitForSelector('#joinForm.on');
  assert.equal(await friend.page.inputValue('#jCode'), invite(url, pass));
  assert.equal(await friend.page.evaluate(() => location.href), url + '/', 'the code leaves the address bar');
  await S.shot(friend.page, 'phone-invite-link');
  await friend.page.fill('#jName', 'Bia');
  await friend.page.click('#joinForm button[type=submit]');
  await friend.page.waitForSelector('#app:not(.hidden)');
  await S.shot(friend.page, 'phone-invite-room');
  await friend.page.fill('#text', 'oi, dono!');
  await friend.page.press('#text', 'Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('#log .b')].some((b) => b.textContent === 'oi, dono!'));
  assert.ok(page.logs.every((l) => !l.includes(TOKEN) && !l.includes(app.secret)), 'the token and the app secret never reach the console');
});

test('the group server serves the client: its files byte for byte, the home view at the bare address, the room behind its routes; a later upload sends no file Cloudflare holds', T, async () => {
  await S.cf.reset();
  let { page } = await S.wizard();
  await page.click('#sCreate');
  let o = await outcome(page);
  assert.ok(o.done, o.err);
  const url = S.cf.roomUrl();
  const { page: visitor } = await S.visit(url);
  await visitor.waitForSelector('[data-view="home"].on');
  assert.equal(await visitor.isVisible('[data-go="setup"]'), false, 'a browser cannot create a server');
  await S.shot(visitor, 'room-page-home');
  const files = clientFiles();
  const served = await visitor.evaluate(async (paths) => {
    const out = {};
    for (const p of paths) {
      const r = await fetch(p, { cache: 'no-store' });
      const d = new Uint8Array(await crypto.subtle.digest('SHA-256', await r.arrayBuffer()));
      out[p] = { status: r.status, type: r.headers.get('content-type'), sha: Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('') };
    }
    const v = await fetch('/v');
    const none = await fetch('/nada');
    return { files: out, v: [v.status, await v.json()], none: [none.status, await none.text()] };
  }, ['/', ...Object.keys(files)]);
  const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
  for (const [p, body] of Object.entries({ '/': files['/index.html'], ...files })) {
    assert.deepEqual([served.files[p].status, served.files[p].sha], [200, sha(body)], p);
  }
  assert.match(served.files['/'].type, /^text\/html/);
  assert.deepEqual(served.v, [200, { v: Number(/const VERSION = (\d+)/.exec(S.workerSource)[1]), app: 'tagarel' }]);
  assert.deepEqual(served.none, [404, 'não encontrado'], 'what is no file still reaches the room');
  await S.closeContexts();

  // Run again (the script exists; a new password): every file is there already, so the session's token completes it.
  S.cf.calls.length = 0;
  ({ page } = await S.wizard());
  await page.click('#sCreate');
  await page.click('#sFresh');
  o = await outcome(page);
  assert.ok(o.done, o.err);
  const session = S.cf.calls.find((c) => c.path.endsWith('/assets-upload-session'));
  assert.deepEqual(session.answer.result.buckets, []);
  assert.ok(!S.cf.calls.some((c) => c.path.includes('/assets/upload')), 'no file sent again');
  assert.equal(uploads(S.cf)[0].meta.assets.jwt, session.answer.result.jwt);
  assertPagePublished(S.cf);
});

test('each failure shows its text, marks its item, leaves the retry state, and a second run succeeds', T, async () => {
  const rows = [
    { name: 'refused key', cfg: { accountsError: { status: 403, code: 9109, message: 'Invalid access token' } }, token: TOKEN,
      item: 'acc', text: 'A Cloudflare recusou essa chave. Gere outra no botão “Gerar chave” e cole de novo.' },
    { name: 'token not authorised', cfg: { accountsError: { status: 401, code: 10000, message: 'Authentication error' } },
      item: 'acc', text: 'A Cloudflare recusou essa chave. Gere outra no botão “Gerar chave” e cole de novo.' },
    { name: 'unknown key', cfg: {}, token: 'chave-de-outra-conta',
      item: 'acc', text: 'A Cloudflare recusou essa chave. Gere outra no botão “Gerar chave” e cole de novo.' },
    { name: 'account token refused with 1001', cfg: { accountsError: { status: 400, code: 1001, message: 'Unable to authenticate request' } },
      item: 'acc', text: 'Não achei nenhuma conta com essa chave (Unable to authenticate request (1001)).' },
    { name: 'no account', cfg: { accounts: false }, fix: { accounts: true },
      item: 'acc', text: 'Não achei nenhuma conta com essa chave (erro 200).' },
    { name: 'subdomain taken four times', cfg: { subdomain: null, subdomainTaken: 4 }, fix: { subdomainTaken: 0 },
      item: 'sub', text: 'Não consegui criar o endereço workers.dev (Subdomain is unavailable. (10031)). Confirme o e-mail da conta Cloudflare e tente de novo.' },
    { name: 'unverified e-mail', cfg: { subdomain: null, subdomainRefused: true }, fix: { subdomainRefused: false },
      item: 'sub', text: 'Não consegui criar o endereço workers.dev (Please verify your email address before registering a workers.dev subdomain. (10034)). Confirme o e-mail da conta Cloudflare e tente de novo.' },
    { name: 'settings read fails', cfg: { settingsError: { status: 503, code: 10013, message: 'Service unavailable' } },
      item: 'up', text: 'Não consegui ver se o servidor já existe nesta conta (Service unavailable (10013)). Tente de novo.' },
    { name: 'upload refused', cfg: { uploadError: { status: 400, code: 10075, message: 'This feature requires a paid plan' } },
      item: 'up', text: 'A Cloudflare não aceitou o servidor (This feature requires a paid plan (10075)).' },
    { name: 'page refused', cfg: { assetUploadError: { status: 413, code: 10021, message: 'Asset too large' } },
      item: 'up', text: 'A Cloudflare não aceitou a página do grupo (Asset too large (10021)).' },
    { name: 'page session refused', cfg: { assetSessionError: { status: 403, code: 10000, message: 'Authentication error' } },
      item: 'up', text: 'A Cloudflare não aceitou a página do grupo (Authentication error (10000)).' },
    { name: 'publishing refused', cfg: { publishError: { status: 403, code: 10034, message: 'Email not verified' } },
      item: 'up', text: 'Não consegui publicar o endereço (Email not verified (10034)).' },
    { name: 'no connection', cfg: {}, proxy: 'http://127.0.0.1:9', item: 'acc', text: /^sem conexão com a Cloudflare \(.+\)$/ },
  ];
  for (const row of rows) {
    await S.cf.reset(row.cfg);
    S.proxy = row.proxy || S.cf.proxy;
    const { page } = await S.wizard(row.token || TOKEN);
    await page.click('#sCreate');
    const o = await outcome(page);
    assert.ok(!o.done, row.name);
    if (typeof row.text === 'string') assert.equal(o.err, row.text, row.name);
    else assert.match(o.err, row.text, row.name);
    assert.equal(o.marks[row.item], 'bad', row.name);
    const retry = await page.evaluate(() => ({
      steps: [...document.querySelectorAll('#setupView .step')].map((s) => s.className),
      back: !document.querySelector('#sBack').classList.contains('hidden'),
      enabled: !document.querySelector('#sCreate').disabled,
    }));
    assert.deepEqual(retry, { steps: ['step on', 'step on'], back: true, enabled: true }, row.name);
    if (row.name === 'upload refused') await S.shot(page, 'wizard-failed');
    if (row.name === 'page refused') await S.shot(page, 'wizard-page-refused');
    assert.equal(await stored(page).then((r) => r.server || ''), '', row.name + ': nothing stored');

    // The second run, with the fault gone, from the very first call.
    S.proxy = S.cf.proxy;
    S.cf.set({ accountsError: null, settingsError: null, uploadError: null, publishError: null, assetSessionError: null,
      assetUploadError: null, ...(row.fix || {}) });
    await page.fill('#sToken', TOKEN);
    await page.click('#sCreate');
    // A failure after the upload leaves the script: the second run asks about its password.
    if (['publishing refused'].includes(row.name)) {
      await page.waitForSelector('#sFresh');
      await page.click('#sFresh');
    }
    await page.waitForSelector('[data-view="done"].on', { timeout: 60000 });
    assert.equal(await page.textContent('#sErr'), '', row.name);
    assertPagePublished(S.cf);
    await S.closeContexts();
  }
});

test('a new account: the subdomain is retried with new names; a key without Realtime still makes a server that works, without TURN or SFU', T, async () => {
  await S.cf.reset({ subdomain: null, subdomainTaken: 3, turn: 'none', sfuApps: 'none' });
  const { page } = await S.wizard();
  await page.click('#sCreate');
  const o = await outcome(page);
  assert.ok(o.done, o.err);
  const names = S.cf.calls.filter((c) => c.method === 'PUT' && c.path.endsWith('/subdomain')).map((c) => c.body.subdomain);
  assert.equal(names.length, 4);
  assert.equal(o.marks.turn, 'skip');
  assert.equal(o.items.turn, 'Ligando o TURN (pra internet com CGNAT) — pulado (a chave não tem a permissão Realtime); a voz funciona pra maioria');
  assert.equal(o.marks.sfu, 'skip');
  assert.equal(o.items.sfu, 'Criando o app de calls grandes (SFU) — pulado (a chave não tem a permissão Realtime); as calls ficam diretas entre os amigos');
  assert.deepEqual(S.cf.calls.filter((c) => /sfu_apps|calls\/apps/.test(c.path)).map((c) => c.status), [403, 403]);
  assert.deepEqual(bindingNames(uploads(S.cf)[0].meta), [ROOM.binding.name, 'ROOM_PASSWORD']);
  // The group works as a mesh: the owner enters, and the welcome says the room has no app.
  await page.fill('#dName', 'Dono');
  await page.click('#dGo');
  await page.waitForSelector('#app:not(.hidden)');
  assert.equal(await page.evaluate(() => roomSfu), 'none');
});

test('a server that answers late is polled every 3 s; one that never answers fails after 240 s, stores nothing, and the next run replaces it', T, async () => {
  await S.cf.reset({ offlineFor: 1 });
  let { page } = await S.wizard();
  await page.click('#sCreate');
  await page.waitForSelector('#sProg li[data-id="on"].run');
  await S.shot(page, 'wizard-creating');
  let o = await outcome(page);
  assert.ok(o.done, o.err);
  const polls = S.cf.state.roomRequests.filter((r) => r.path.startsWith('/ice?'));
  assert.deepEqual(polls.map((r) => r.answered), [false, true]);
  assert.ok(polls[1].at - polls[0].at >= 2900, 'the second attempt waits 3 s, not ' + (polls[1].at - polls[0].at) + ' ms');
  await S.closeContexts();

  await S.cf.reset({ neverOnline: true });
  ({ page } = await S.wizard());
  await page.clock.install();
  await page.click('#sCreate');
  await page.waitForSelector('#sProg li[data-id="on"].run');
  await page.clock.runFor(243000);
  o = await outcome(page);
  assert.equal(o.err, 'O servidor foi criado mas ainda não respondeu. Espere uns minutos e clique em “Criar meu servidor” de novo.');
  assert.equal(o.marks.on, 'bad');
  assert.equal((await stored(page)).server || '', '');
  assert.equal(S.cf.state.uploads.length, 1);

  // The script is on the account now, with a password nobody saw: the next run asks, and a new one replaces it.
  const first = uploads(S.cf)[0].meta.bindings[1].text;
  S.cf.set({ neverOnline: false });
  await page.click('#sCreate');
  await page.click('#sFresh');
  o = await outcome(page);
  assert.ok(o.done, o.err);
  const m = uploads(S.cf)[1].meta;
  assert.equal(m.migrations, undefined);
  assert.equal(m.keep_bindings, undefined);
  assert.deepEqual(bindingNames(m), [ROOM.binding.name, 'ROOM_PASSWORD', 'TURN_KEY_ID', 'TURN_KEY_TOKEN', ...SFU]);
  assert.notEqual(m.bindings[1].text, first);
  assert.equal(await page.inputValue('#dCode'), invite(S.cf.roomUrl(), m.bindings[1].text));
});

test('the online wait counts its seconds and can be given up; the next run finds the server', T, async () => {
  await S.cf.reset({ neverOnline: true });
  const { page } = await S.wizard();
  await page.click('#sCreate');
  await page.waitForSelector('#sProg li[data-id="on"].run');
  assert.equal(await page.isVisible('#sStop'), true);
  await page.waitForFunction(() => /— \d+ s$/.test(document.querySelector('#sProg li[data-id="on"]').textContent) &&
    parseInt(document.querySelector('#sProg li[data-id="on"] .x').textContent, 10) >= 2, null, { timeout: 20000 });
  await S.shot(page, 'wizard-waiting');
  await page.click('#sStop');
  const o = await outcome(page);
  assert.equal(o.err, 'Você cancelou a espera. O servidor já está na sua conta: clique em “Criar meu servidor” pra continuar.');
  assert.equal(o.marks.on, 'bad');
  assert.equal(await page.isVisible('#sStop'), false);
  assert.equal((await stored(page)).server || '', '', 'nothing stored');
  // The way back and the error line are in view in the retry state.
  const inView = await page.evaluate(() => ['#sErr', '#sBack'].map((q) => {
    const r = document.querySelector(q).getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight;
  }));
  assert.deepEqual(inView, [true, true]);
  await S.shot(page, 'wizard-cancelled');
  S.cf.set({ neverOnline: false });
  await page.click('#sCreate');
  await page.click('#sFresh');
  assert.ok((await outcome(page)).done);
});

test('an existing server, password kept: no new password, keep_bindings, no migration, the new TURN and SFU secrets replace the old; old invites still enter', T, async () => {
  await S.cf.reset();
  await S.cf.install({ src: S.workerSource, pass: OLD, turn: true, sfu: true });
  const oldSfu = sfuSecrets(S.cf);
  const { page } = await S.wizard();
  await page.click('#sCreate');
  await page.waitForSelector('#sOld');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sOld');
  await S.shot(page, 'wizard-keep');
  await page.click('#sKeep');  // empty: only the focus
  assert.equal(await page.textContent('#sOldErr'), '');
  await page.fill('#sOld', 'não é essa');
  await page.press('#sOld', 'Enter');
  await page.waitForFunction(() => document.querySelector('#sOldErr').textContent);
  assert.equal(await page.textContent('#sOldErr'), 'Essa não é a senha do servidor. Confira ou gere uma nova.');
  await page.fill('#sOld', OLD);
  await page.click('#sKeep');
  const o = await outcome(page);
  assert.ok(o.done, o.err);
  const m = uploads(S.cf)[0].meta;
  assert.deepEqual(m.keep_bindings, ['secret_text']);
  assert.equal(m.migrations, undefined);
  assert.deepEqual(bindingNames(m), [ROOM.binding.name, 'TURN_KEY_ID', 'TURN_KEY_TOKEN', ...SFU]);
  // The Realtime paths answered first, naming the token `key` as the schema does.
  const turnCalls = S.cf.calls.filter((c) => c.path.endsWith('/turn_keys'));
  assert.deepEqual(turnCalls.map((c) => c.path.split('/')[3]), ['realtime']);
  const key = turnCalls[0].answer.result;
  const appCalls = S.cf.calls.filter((c) => /sfu_apps|calls\/apps/.test(c.path));
  assert.deepEqual(appCalls.map((c) => c.path.split('/').slice(3).join('/')), ['realtime/sfu_apps']);
  const app = appCalls[0].answer.result;
  assert.deepEqual(m.bindings.slice(1).map((b) => b.text), [key.uid, key.key, app.uid, app.secret]);
  // What the room runs: the kept password, the new secrets over the old ones of the same name.
  assert.equal(S.cf.script().bindings.get('ROOM_PASSWORD').text, OLD);
  assert.notDeepEqual(oldSfu, [app.uid, app.secret]);
  assert.deepEqual(sfuSecrets(S.cf), [app.uid, app.secret]);
  assert.equal(S.cf.script().bindings.get('TURN_KEY_ID').text, key.uid);
  assert.equal(await page.inputValue('#dCode'), invite(S.cf.roomUrl(), OLD));
  const old = await S.open({ desktop: false, hash: invite(S.cf.roomUrl(), OLD) });
  await old.page.fill('#jName', 'Velho');
  await old.page.click('#joinForm button[type=submit]');
  await old.page.waitForSelector('#app:not(.hidden)');
});

test('an existing server, new password: the upload carries it without keep_bindings or migration; old invites are refused', T, async () => {
  await S.cf.reset();
  await S.cf.install({ src: S.workerSource, pass: OLD });
  const { page } = await S.wizard();
  await page.click('#sCreate');
  await page.click('#sFresh');
  const o = await outcome(page);
  assert.ok(o.done, o.err);
  const m = uploads(S.cf)[0].meta;
  assert.equal(m.keep_bindings, undefined);
  assert.equal(m.migrations, undefined);
  assert.deepEqual(bindingNames(m), [ROOM.binding.name, 'ROOM_PASSWORD', 'TURN_KEY_ID', 'TURN_KEY_TOKEN', ...SFU]);
  const old = await S.open({ desktop: false, hash: invite(S.cf.roomUrl(), OLD) });
  await old.page.fill('#jName', 'Velho');
  await old.page.click('#joinForm button[type=submit]');
  await eventually(async () => assert.equal(await old.page.textContent('#fErr'), 'Senha incorreta'));
});
