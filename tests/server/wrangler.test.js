'use strict';
// The room as `wrangler dev` runs it from server/wrangler.jsonc: page and room on one origin, state kept
// across a restart. Runs inside a network namespace, so the port is free.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRoom, openSocket, ROOT } = require('../lib/room.js');

describe('wrangler dev', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-wrangler-'));
  let room;
  before(async () => { room = await startRoom({ port: 8787, password: 'segredo', persistDir: dir }); });
  after(async () => {
    await room.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('serves the client beside the room routes', async () => {
    const page = await fetch(room.url + '/');
    assert.equal(page.status, 200);
    assert.equal(await page.text(), fs.readFileSync(path.join(ROOT, 'client/index.html'), 'utf8'));
    const v = await fetch(room.url + '/v');
    assert.deepEqual(await v.json(), { v: 8, app: 'tagarel' });
    assert.equal((await fetch(room.url + '/ice?pass=segredo')).status, 200);
    assert.equal((await fetch(room.url + '/ice?pass=segred')).status, 401);
    assert.equal((await fetch(room.url + '/ws')).status, 426);
    const missing = await fetch(room.url + '/nada-aqui');
    assert.equal(missing.status, 404);
  });

  it('keeps the chat across a restart on the persisted state', async () => {
    const a = await openSocket(room.url, { name: 'ana', pass: 'segredo' });
    await a.next('welcome');
    a.send({ type: 'chat', text: 'antes' });
    const before = (await a.next('chat')).msg;
    await room.stop();
    await room.start();
    const b = await openSocket(room.url, { name: 'bia', pass: 'segredo' });
    const w = await b.next('welcome');
    assert.deepEqual(w.history.at(-1), before);
    b.close();
  });
});

// What a browser-only owner runs to put the room on their own account (README): the config must stay deployable.
describe('wrangler deploy', () => {
  it('bundles the room with its Durable Object and the client as assets', () => {
    const { execFileSync } = require('node:child_process');
    const out = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-deploy-'));
    try {
      // The README's command, from the repository's root.
      const log = execFileSync('wrangler', ['deploy', '-c', 'server/wrangler.jsonc', '--dry-run', '--outdir', out], {
        cwd: ROOT, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 90000,
      });
      const clientFiles = fs.readdirSync(path.join(ROOT, 'client'), { recursive: true })
        .filter((f) => fs.statSync(path.join(ROOT, 'client', f)).isFile()).length;
      assert.match(log, new RegExp(`Read ${clientFiles} files from the assets directory .*client`));
      assert.match(log, /env\.ROOM \(Room\)\s+Durable Object/);
      assert.match(fs.readFileSync(path.join(out, 'index.js'), 'utf8'), /\bexport \{\s*Room,/);
    } finally {
      fs.rmSync(out, { recursive: true, force: true });
    }
  });
});
