'use strict';
// The owner's maintenance against the Cloudflare stand-in: the server brought up to the carried script once per page
// life, keeping its secrets and adding an SFU app where it has none; the password rotation and the SFU switch from
// the settings dialog; the owner row only for the owner.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { WizardSuite, uploads, invite, assertPagePublished, SOURCE } = require('./lib.js');
const { eventually } = require('../lib/wait.js');
const { roomUpload, constOf } = require('../lib/source.js');

const S = new WizardSuite();
const T = { timeout: 300000 };
before(() => S.setup(), T);
after(() => S.teardown());
afterEach(async () => {
  S.workerSource = SOURCE;
  S.proxy = S.cf.proxy;
  const errors = S.pageErrors();
  await S.closeContexts();
  assert.deepEqual(errors, [], 'page errors');
});

const OLD = 'senha-antiga-do-grupo';
const withVersion = (v) => SOURCE.replace(/const VERSION = \d+/, 'const VERSION = ' + v);
const CURRENT = Number(/const VERSION = (\d+)/.exec(SOURCE)[1]);  // the version the owner's page carries
const ROOM = roomUpload();  // as server/wrangler.jsonc states it
const CLIENT = path.join(__dirname, '..', '..', 'client');
const SFU_SINCE = constOf('client/app.js', 'SFU_SINCE');  // the first room version that takes an SFU app
const sfuApps = () => [...S.cf.state.sfuApps.values()];
const sfuBindings = (app) => [{ type: 'secret_text', name: 'SFU_APP_ID', text: app.uid }, { type: 'secret_text', name: 'SFU_APP_SECRET', text: app.secret }];
const running = (name) => (S.cf.script().bindings.get(name) || {}).text;

// Holds for a while: for what must not happen after a step whose own end the test cannot see.
async function stays(what, fn, ms = 1500) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    assert.ok(await fn(), what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const uploadCalls = () => S.cf.calls.filter((c) => c.method === 'PUT' && /\/workers\/scripts\/tagarel$/.test(c.path)).length;
const versionChecks = () => S.cf.state.roomRequests.filter((r) => r.path === '/v').length;

async function owner(pass, opts = {}) {
  const r = await S.open({ ...S.ownerRecord(pass), ...opts });
  await r.page.waitForSelector('#app:not(.hidden)');
  return r;
}

async function friend(pass) {
  const f = await S.open({ desktop: false, hash: invite(S.cf.roomUrl(), pass) });
  await f.page.fill('#jName', 'Bia');
  await f.page.click('#joinForm button[type=submit]');
  await f.page.waitForFunction(() => !document.querySelector('#app').classList.contains('hidden') ||
    document.querySelector('#fErr').textContent);
  return f.page;
}

test('an older server without the page is brought up to the carried script once, with the page and a new SFU app, keeping its password and TURN', T, async () => {
  await S.cf.reset();
  await S.cf.install({ src: withVersion(4), pass: OLD, turn: true });
  const before = await S.visit(S.cf.roomUrl());
  assert.equal(await before.page.textContent('body'), 'não encontrado', 'a server from before serves no page');
  const { page } = await owner(OLD);
  await eventually(() => assert.equal(uploads(S.cf).length, 1, 'the upload'));
  const { assets, ...meta } = uploads(S.cf)[0].meta;
  // The app's secrets go up with the script: one deploy.
  assert.equal(sfuApps().length, 1, 'one SFU app');
  const [app] = sfuApps();
  assert.deepEqual(meta, { main_module: 'index.js', compatibility_date: ROOM.compatibility_date, bindings: [ROOM.binding, ...sfuBindings(app)],
    keep_bindings: ['secret_text'] });
  assert.deepEqual(assets.config, { run_worker_first: ROOM.routes });
  assert.equal(uploads(S.cf)[0].modules['index.js'], SOURCE);
  assertPagePublished(S.cf);
  await eventually(() => assert.ok(page.logs.some((l) => l === `[qv] servidor atualizado pra versão ${CURRENT} ok`), 'the console line'));
  assert.ok(!S.cf.calls.some((c) => c.path.endsWith('/subdomain') || c.path.endsWith('/secrets')), 'publication and secrets untouched');

  // The room now runs the new bytes and serves the page, with the old password and TURN still in place: a friend's
  // old invite, as a link to the group's address, enters.
  const { page: f } = await S.visit(S.cf.roomUrl() + '/#' + invite(S.cf.roomUrl(), OLD));
  await f.waitForSelector('#joinForm.on');
  await f.fill('#jName', 'Bia');
  await f.click('#joinForm button[type=submit]');
  await f.waitForSelector('#app:not(.hidden)');
  // The servers come from /ice, fetched beside the socket: they may land after the welcome.
  await eventually(async () => assert.equal((await f.evaluate(() => iceServers)).length, 3));
  assert.equal(await f.evaluate(async () => (await (await fetch(base() + '/v')).json()).v), CURRENT);
  assert.deepEqual([running('SFU_APP_ID'), running('SFU_APP_SECRET')], [app.uid, app.secret]);
  assert.equal(await f.evaluate(() => roomSfu), 'on');
  assert.ok(page.logs.every((l) => !l.includes(app.secret)), 'the app secret never reaches the console');

  // A second welcome in the same page life checks nothing; a reload checks again and finds the server current.
  // (The new deployment already dropped the owner's socket once; this is one more.)
  const connected = () => page.waitForFunction(() => ws && ws.readyState === 1 && me && !document.querySelector('#app').classList.contains('hidden'));
  await connected();
  const checks = versionChecks();
  await page.evaluate(() => ws.close());
  await connected();
  await page.reload();
  await page.waitForSelector('#app:not(.hidden)');
  await eventually(() => assert.equal(versionChecks(), checks + 1, 'the check after the reload'));
  await stays('exactly one upload and one app', () => uploadCalls() === 1 && sfuApps().length === 1);
});

test('no upload when the server is as new or newer and has its SFU app, states no readable version, or the script declares none; an app only where the room takes one and has none; a refused app, upload or host command is only logged', T, async () => {
  const rows = [
    { name: 'server at v 4, script at 4', installed: withVersion(4), carried: withVersion(4), uploads: 0, apps: 0 },
    { name: 'server newer than the script', installed: SOURCE, carried: withVersion(CURRENT - 1), uploads: 0, apps: 0 },
    { name: 'script without a version line', installed: withVersion(3), carried: SOURCE.replace('const VERSION = ', 'let VERSION = '),
      uploads: 0, apps: 0 },
    // What /v does not say is no version: nothing goes up over a room that may be newer.
    { name: 'server without /v', installed: withVersion(3).replace("case '/v':", "case '/v-none':"), carried: SOURCE,
      uploads: 0, apps: 0, log: '[qv] versão do servidor ilegível; nada enviado' },
    { name: '/v failing once', installed: SOURCE.replace("case '/v':", "case '/v':\n          return text('ocupado', 503);"),
      carried: withVersion(CURRENT - 1), uploads: 0, apps: 0, log: '[qv] versão do servidor ilegível; nada enviado' },
    { name: '/v without a number', installed: SOURCE.replace('json({ v: VERSION,', "json({ v: 'x',"), carried: SOURCE,
      uploads: 0, apps: 0, log: '[qv] versão do servidor ilegível; nada enviado' },
    { name: 'upload refused', installed: withVersion(3), carried: SOURCE, uploads: 1, apps: 1,
      cf: { uploadError: { status: 400, code: 10021, message: 'Validation failed' } },
      log: `[qv] servidor atualizado pra versão ${CURRENT} Validation failed (10021)` },
    { name: 'page refused', installed: withVersion(3), carried: SOURCE, uploads: 0, apps: 1,
      cf: { assetSessionError: { status: 403, code: 10000, message: 'Authentication error' } },
      log: `[qv] servidor atualizado pra versão ${CURRENT} Authentication error (10000)` },
    { name: 'host command fails', installed: withVersion(3), carried: SOURCE, uploads: 0, apps: 0, proxy: 'http://127.0.0.1:9',
      log: /^\[qv\] não deu pra atualizar o servidor sem conexão com a Cloudflare \(.+\)$/ },
    // The SFU app: made for a room that takes one and says it has none, its secrets in one upload of the same script.
    { name: 'current server without an app', installed: SOURCE, carried: SOURCE, uploads: 1, apps: 1, sfu: 'on',
      log: '[qv] app de calls grandes enviado ao servidor ok' },
    { name: 'current server with an app', installed: SOURCE, sfu: true, carried: SOURCE, uploads: 0, apps: 1 },
    { name: 'current server with an app, switched off', installed: SOURCE, sfu: true, off: true, carried: SOURCE, uploads: 0, apps: 1 },
    { name: 'current server, key without Realtime', installed: SOURCE, carried: SOURCE, uploads: 0, apps: 0, cf: { sfuApps: 'none' },
      log: '[qv] sem app de calls grandes (a chave não tem a permissão Realtime); as calls seguem diretas entre os amigos' },
    { name: 'older server, key without Realtime: the version alone', installed: withVersion(4), carried: SOURCE, uploads: 1, apps: 0,
      cf: { sfuApps: 'none' }, log: `[qv] servidor atualizado pra versão ${CURRENT} ok` },
    { name: 'older server, script before the SFU: no app', installed: withVersion(4), carried: withVersion(SFU_SINCE - 1), uploads: 1, apps: 0,
      log: `[qv] servidor atualizado pra versão ${SFU_SINCE - 1} ok` },
    { name: 'app refused on the Realtime path, made on the Calls one', installed: SOURCE, carried: SOURCE, uploads: 1, apps: 1, sfu: 'on',
      cf: { sfuApps: 'calls' }, log: '[qv] app de calls grandes enviado ao servidor ok' },
  ];
  for (const row of rows) {
    await S.cf.reset(row.cf);
    await S.cf.install({ src: row.installed, pass: OLD, sfu: row.sfu === true, secrets: row.off ? { SFU_OFF: '1' } : {} });
    S.workerSource = row.carried;
    S.proxy = row.proxy || S.cf.proxy;
    const { page } = await owner(OLD);
    await eventually(() => assert.equal(versionChecks(), 1, row.name + ': the version check'));
    const logged = (l) => (typeof row.log === 'string' ? l === row.log : row.log.test(l));
    if (row.log) await eventually(() => assert.ok(page.logs.some(logged), row.name + ': the console line'));
    await stays(row.name + ': uploads and apps', () => uploadCalls() === row.uploads && sfuApps().length === row.apps);
    if (row.sfu === 'on') {
      const [app] = sfuApps();
      const { bindings, keep_bindings: keep } = uploads(S.cf)[0].meta;
      assert.deepEqual([bindings, keep], [[ROOM.binding, ...sfuBindings(app)], ['secret_text']], row.name + ': the secrets go up with the script');
      // The room restarted with the app: the owner's page reconnects by itself and is told so.
      await page.waitForFunction(() => roomSfu === 'on');
      assert.equal(running('ROOM_PASSWORD'), OLD, row.name + ': the password kept');
    }
    assert.ok(!S.cf.calls.some((c) => c.path.endsWith('/secrets')), row.name + ': no secret on its own');
    assert.ok(await page.isVisible('#app'), row.name);
    await S.closeContexts();
  }
});

test('rotation: declined does nothing, refused keeps the password, accepted changes it and reloads into the room', T, async () => {
  await S.cf.reset();
  await S.cf.install({ src: SOURCE, pass: OLD, page: CLIENT });
  const { page } = await owner(OLD, { clipboard: true });
  await page.click('#me [data-act="settings"]');
  await page.waitForSelector('#sOwner:not(.hidden)');
  assert.equal(await page.textContent('#sOwner span'), 'Senha vazou? Gere outra (os amigos precisam de um convite novo)');
  await page.$eval('#sOwner', (el) => el.scrollIntoView({ block: 'nearest' }));
  await S.shot(page, 'owner-settings');
  const secretsCalls = () => S.cf.calls.filter((c) => c.path.endsWith('/secrets'));
  const secret = () => page.evaluate(() => window.__host.secrets().pass);

  await page.click('#sNewPass');
  await page.waitForSelector('#ask:not(.hidden)');
  assert.deepEqual(await page.evaluate(() => [$('#askText').textContent, $('#askYes').textContent]),
    ['Trocar a senha derruba todo mundo do grupo. Eles vão precisar do convite novo. Continuar?', 'Trocar senha']);
  await S.shot(page, 'owner-ask');
  await page.click('#askNo');
  await stays('declined: no call', async () => secretsCalls().length === 0 && (await secret()) === OLD);
  const accept = async () => { await page.waitForSelector('#ask:not(.hidden)'); await page.click('#askYes'); };

  S.cf.set({ secretsError: { status: 403, code: 10000, message: 'Authentication error' } });
  await page.click('#sNewPass');
  await accept();
  await page.waitForFunction(() => document.querySelector('#toast').textContent.startsWith('Não consegui'));
  assert.equal(await page.textContent('#toast'), 'Não consegui trocar a senha (Authentication error (10000))');
  assert.equal(await page.isEnabled('#sNewPass'), true);
  assert.equal(await secret(), OLD);
  assert.equal(S.cf.script().bindings.get('ROOM_PASSWORD').text, OLD);

  // The host command itself fails: its text stands in for the status.
  S.cf.set({ secretsError: null });
  S.proxy = 'http://127.0.0.1:9';
  await page.click('#sNewPass');
  await accept();
  await page.waitForFunction(() => document.querySelector('#toast').textContent.startsWith('Não consegui trocar a senha (erro '));
  assert.match(await page.textContent('#toast'), /^Não consegui trocar a senha \(erro sem conexão com a Cloudflare \(.+\)\)$/);
  assert.equal(await page.isEnabled('#sNewPass'), true);
  assert.equal(await secret(), OLD);
  S.proxy = S.cf.proxy;

  const reloaded = page.waitForEvent('load', { timeout: 20000 });
  await page.click('#sNewPass');
  await accept();
  await page.waitForFunction(() => document.querySelector('#toast').textContent === 'Senha trocada. Convite novo copiado!');
  const t0 = Date.now();
  await reloaded;
  const took = Date.now() - t0;
  assert.ok(took >= 1000, 'the reload waits about 1.5 s, not ' + took + ' ms');
  const fresh = S.cf.script().bindings.get('ROOM_PASSWORD').text;
  assert.notEqual(fresh, OLD);
  assert.match(fresh, /^[A-Za-z0-9_-]{20,40}$/);
  assert.deepEqual(secretsCalls().at(-1).body, { name: 'ROOM_PASSWORD', text: fresh, type: 'secret_text' });
  await page.waitForSelector('#app:not(.hidden)');
  assert.equal(await secret(), fresh);
  const link = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(link, S.cf.roomUrl() + '/#' + invite(S.cf.roomUrl(), fresh));

  const old = await friend(OLD);
  await eventually(async () => assert.equal(await old.textContent('#fErr'), 'Senha incorreta'));
  // The new secret left the page in place: the new link opens it and enters.
  const { page: now } = await S.visit(link);
  await now.waitForSelector('#joinForm.on');
  await now.fill('#jName', 'Caio');
  await now.click('#joinForm button[type=submit]');
  await now.waitForSelector('#app:not(.hidden)');
});

test('the SFU switch: absent without an app; off and on again through SFU_OFF, each shown by the next welcome on every page; a refusal puts it back', T, async () => {
  // No app, and none can be made: the owner row has no switch.
  await S.cf.reset({ sfuApps: 'none' });
  await S.cf.install({ src: SOURCE, pass: OLD });
  let { page } = await owner(OLD);
  await page.click('#me [data-act="settings"]');
  await page.waitForSelector('#sOwner:not(.hidden)');
  await eventually(async () => assert.equal(versionChecks(), 1));
  assert.equal(await page.isVisible('#sSfuRow'), false);
  await S.closeContexts();

  await S.cf.reset();
  await S.cf.install({ src: SOURCE, pass: OLD, sfu: true });
  ({ page } = await owner(OLD));
  const bia = await friend(OLD);
  await page.click('#me [data-act="settings"]');
  await page.waitForSelector('#sSfuRow:not(.hidden)');
  assert.deepEqual(await page.evaluate(() => [$('#sSfuRow > span').firstChild.textContent, $('#sSfuRow .hint').textContent]),
    ['Calls grandes pela Cloudflare', 'Desligado, a call fica direta entre os amigos, como nos grupos pequenos.']);
  assert.equal(await page.isChecked('#sSfu'), true);
  await page.$eval('#sOwner', (el) => el.scrollIntoView({ block: 'nearest' }));
  await S.shot(page, 'owner-sfu-switch');
  const secretsCalls = () => S.cf.calls.filter((c) => c.path.endsWith('/secrets'));
  // The switch as the room has it: from a welcome of the restarted room, and usable again.
  const shows = (on) => page.waitForFunction((want) => roomSfu === (want ? 'on' : 'off') && $('#sSfu').checked === want &&
    !$('#sSfu').disabled, on);

  await page.click('#sSfu');
  assert.equal(await page.isChecked('#sSfu'), false);
  await shows(false);
  assert.deepEqual(secretsCalls().map((c) => c.body), [{ name: 'SFU_OFF', text: '1', type: 'secret_text' }]);
  assert.equal(running('SFU_OFF'), '1');
  await bia.waitForFunction(() => roomSfu === 'off');

  S.cf.set({ secretsError: { status: 403, code: 10000, message: 'Authentication error' } });
  await page.click('#sSfu');
  await page.waitForFunction(() => document.querySelector('#toast').textContent.startsWith('Não consegui'));
  assert.equal(await page.textContent('#toast'), 'Não consegui ligar as calls grandes (Authentication error (10000))');
  await shows(false);
  assert.equal(running('SFU_OFF'), '1');
  S.cf.set({ secretsError: null });

  await page.click('#sSfu');
  await shows(true);
  assert.equal(running('SFU_OFF'), '0');
  await bia.waitForFunction(() => roomSfu === 'on');
  assert.equal(sfuApps().length, 1, 'no app made beside the room\'s');
  assert.equal(uploadCalls(), 0, 'the switch uploads no script');
});

test('the owner row is absent in a browser and for a member who did not create the server', T, async () => {
  await S.cf.reset();
  await S.cf.install({ src: SOURCE, pass: OLD });
  const { record, secrets } = S.ownerRecord(OLD);
  const cases = [
    { name: 'browser edition', desktop: false, record: { ...record, pass: OLD, cf: { ...record.cf, token: 'tok' } } },
    { name: 'member of this server', record: { name: 'Bia', server: record.server }, secrets: { pass: OLD } },
    { name: 'owner of another server in this one', record: { ...record, cf: { ...record.cf, url: 'https://tagarel.outro.workers.dev' } },
      secrets },
  ];
  for (const c of cases) {
    const { page } = await S.open(c);
    await page.waitForSelector('#app:not(.hidden)');
    await page.click('#me [data-act="settings"]');
    await page.waitForSelector('#settings:not(.hidden)');
    assert.equal(await page.isVisible('#sOwner'), false, c.name);
    await S.closeContexts();
  }
  await stays('no version check for a non-owner', () => versionChecks() === 0, 300);
});
