'use strict';
// Shared set-up of the client's browser tests: one room (wrangler dev on 8787), one static server of
// client/ on another port (a page there has no default server), one chromium, a context per test.
// Everything runs inside one loopback-only network namespace (tests/client.sh).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startRoom, openSocket, ROOT } = require('../lib/room.js');
const { serveStatic } = require('../lib/static.js');
const { appVersion } = require('../lib/source.js');

const PASSWORD = 'sen há&=/?x';            // characters that need encoding in a query
const LOCAL = 'http://localhost:8787';     // the room's own origin: the default-server hook applies
const LOCAL_IP = 'http://127.0.0.1:8787';  // same room, another origin (separate storage)
const STATIC_PORT = 8080;
const STATIC = `http://127.0.0.1:${STATIC_PORT}`; // no default server there
const SHOTS = path.join(ROOT, 'build', 'screens');

const serveClient = (port) => serveStatic(path.join(ROOT, 'client'), port);

// Stand-in for the desktop host's bridge (window.tagarelHost), injected before the page's scripts.
// Secrets persist in the origin's storage under a key of their own, so reloads keep them. Every call is
// recorded in window.__host.calls. opts: { update, failInstall, failSecrets, secretDelayMs, secrets, relay, version }.
function fakeHost(opts) {
  const KEY = '__fakehost';
  const st = JSON.parse(localStorage.getItem(KEY) || 'null') || { secrets: opts.secrets || {} };
  const persist = () => localStorage.setItem(KEY, JSON.stringify(st));
  persist();
  const calls = [];
  const later = (v, ms) => new Promise((r) => setTimeout(() => r(v), ms || 0));
  window.__host = { calls, secrets: () => st.secrets };
  const rec = (cmd, args) => calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
  window.tagarelHost = {
    platform: 'linux',
    invoke(cmd, args) {
      rec(cmd, args);
      if (cmd.startsWith('secret_') && opts.failSecrets) return Promise.reject('sem cofre de senhas');
      if (cmd === 'secret_get') return later(Object.prototype.hasOwnProperty.call(st.secrets, args.key) ? st.secrets[args.key] : null, opts.secretDelayMs);
      if (cmd === 'secret_set') { st.secrets[args.key] = args.value; persist(); return later(null); }
      if (cmd === 'secret_delete') { delete st.secrets[args.key]; persist(); return later(null); }
      if (cmd === 'check_update') return later(opts.update || '');
      if (cmd === 'install_update') return opts.failInstall ? Promise.reject('falhou') : new Promise(() => {});
      // The rest (cf_api, worker_source) goes to the test process, which answers like the host does.
      if (opts.relay) return window.__relay(cmd, args).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
      return Promise.reject('comando desconhecido: ' + cmd);
    },
    minimize() { rec('minimize'); return later(null); },
    toggleMaximize() { rec('toggleMaximize'); return later(null); },
    close() { rec('close'); return later(null); },
    setFullscreen(on) { rec('setFullscreen', on); return later(null); },
    requestAttention() { rec('requestAttention'); return later(null); },
    startDrag() { rec('startDrag'); return later(null); },
    version() { rec('version'); return later(opts.version); },
    openUrl(url) { rec('openUrl', url); return later(null); },
    setUnread(count) { rec('setUnread', count); return later(null); },
    notify(title, body) { rec('notify', [title, body]); return later(null); },
    setCall(inCall, muted, deaf) { rec('setCall', [inCall, muted, deaf]); return later(null); },
  };
}
// The stand-in in a browser context, reporting the app's version as the host does.
const withFakeHost = (ctx, opts) => ctx.addInitScript(fakeHost, { version: appVersion(), ...opts });

class Suite {
  async setup() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-client-'));
    this.room = await startRoom({ port: 8787, password: PASSWORD, persistDir: path.join(this.dir, 'room') });
    this.static = await serveClient(STATIC_PORT);
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
    fs.mkdirSync(SHOTS, { recursive: true });
    this.contexts = [];
  }

  async teardown() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.static) this.static.close();
    if (this.room) await this.room.stop().catch(() => {});
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  async closeContexts() {
    for (const c of this.contexts.splice(0)) await c.close().catch(() => {});
    this.pages = [];
  }

  pageErrors() { return (this.pages || []).flatMap((p) => p.errors); }

  // A test file's hooks: the room and the browser before its cases (within opts.timeout), gone after them; after
  // each case its browser contexts are closed, and an uncaught error of one of its pages fails it.
  hooks(opts) {
    before(() => this.setup(), opts);
    after(() => this.teardown());
    afterEach(async () => {
      const errors = this.pageErrors();
      await this.closeContexts();
      assert.deepEqual(errors, [], 'uncaught page errors');
    });
  }

  // A fresh browser profile. record: stored "qv" value (object) written before the page loads;
  // desktop: fake host options (object) or false; hash: page address fragment.
  // beforeGoto(page): runs before the first navigation (to watch sockets from the very start).
  async open({ origin = LOCAL, record, desktop = false, hash = '', viewport = { width: 1000, height: 640 }, beforeGoto } = {}) {
    const ctx = await this.browser.newContext({ viewport });
    this.contexts.push(ctx);
    if (desktop) await withFakeHost(ctx, desktop);
    if (record) await seedRecord(ctx, origin, record);
    const page = await this.newPage(ctx);
    if (beforeGoto) beforeGoto(page);
    await page.goto(origin + '/' + (hash ? '#' + hash : ''));
    return { ctx, page };
  }

  async newPage(ctx) {
    const page = await ctx.newPage();
    page.setDefaultTimeout(20000);
    page.errors = [];
    (this.pages = this.pages || []).push(page);
    page.on('pageerror', (e) => page.errors.push(e.message));
    return page;
  }

  // A page that has entered the room as `name`.
  async member(name, opts = {}) {
    const r = await this.open({ record: { name, pass: PASSWORD }, ...opts });
    await r.page.waitForSelector('#app:not(.hidden)');
    return r;
  }

  shot(page, name) { return page.screenshot({ path: path.join(SHOTS, name + '.png') }); }
}

// Writes the stored "qv" record of origin in a browser context before any page of it loads (a blank page of that
// origin, served by the context itself, does the write).
async function seedRecord(ctx, origin, record) {
  await ctx.route(origin + '/__seed', (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html>' }));
  const p = await ctx.newPage();
  await p.goto(origin + '/__seed');
  await p.evaluate((rec) => localStorage.setItem('qv', JSON.stringify(rec)), record);
  await p.close();
  await ctx.unroute(origin + '/__seed');
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('qv') || 'null'));
const invite = (s, p) => 'QV1.' + Buffer.from(JSON.stringify({ s, p })).toString('base64url');

module.exports = { Suite, PASSWORD, LOCAL, LOCAL_IP, STATIC, STATIC_PORT, seedRecord, stored, invite, openSocket, withFakeHost,
  serveClient };
