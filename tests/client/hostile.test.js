'use strict';
// The page against hostile input: invites that cannot be encoded.
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, PASSWORD, STATIC, invite } = require('./lib.js');

const S = new Suite();
const ROOM_IP = 'http://127.0.0.1:8787';
const T = { timeout: 180000 };
const BAD_INVITE = 'Esse código não parece um convite do Tagarel. Copie de novo, inteiro.';

before(() => S.setup(), T);
after(() => S.teardown());
afterEach(async () => {
  const errors = S.pageErrors();
  await S.closeContexts();
  assert.deepEqual(errors, [], 'uncaught page errors');
});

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
