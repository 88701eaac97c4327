'use strict';
// Shared set-up of the server wizard's browser tests: the Cloudflare stand-in (tests/lib/cloudflare.js), the
// client's files on a static port, one chromium that reaches the stand-in's workers.dev names through a resolver
// rule and trusts its test key. The owner's page runs with a stand-in host bridge whose cf_api is the host's own
// C++ code (the probe binary, through libcurl and the stand-in's proxy) and whose worker_source is the file the
// host embeds. Everything runs inside one loopback-only network namespace (tests/wizard.sh).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { Suite, STATIC, STATIC_PORT, withFakeHost, serveClient, seedRecord, stored, invite } = require('../client/lib.js');
const { startCloudflare } = require('../lib/cloudflare.js');
const { ROOT } = require('../lib/room.js');
const { BUILD, buildHost } = require('../lib/hostbuild.js');

const PROBE = path.join(BUILD, 'tagarel_cfapi_probe');
const API_BASE = 'https://api.cloudflare.com/client/v4';  // the host's own constant
const SOURCE = fs.readFileSync(path.join(ROOT, 'server', 'index.js'), 'utf8');
const TOKEN = 'tok-dono-123';

// The probe is part of the host's test build; make sure it is current (a no-op after the host suite).
function buildProbe() {
  buildHost('tagarel_cfapi_probe');
}

class WizardSuite extends Suite {
  async setup() {
    buildProbe();
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-wizard-'));
    this.cf = await startCloudflare({ dir: path.join(this.dir, 'cf') });
    this.static = await serveClient(STATIC_PORT);
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
        ...this.cf.chromiumArgs],
    });
    fs.mkdirSync(path.join(ROOT, 'build', 'screens'), { recursive: true });
    this.contexts = [];
    this.proxy = this.cf.proxy;
    this.workerSource = SOURCE;
  }

  async teardown() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.static) this.static.close();
    if (this.cf) await this.cf.stop().catch(() => {});
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // The host's cf_api, run by the probe binary against the real API base; libcurl reaches the stand-in
  // through its proxy and trusts its CA. The arguments go in on standard input: a page's files outgrow argv.
  cfApi(args) {
    const env = { PATH: process.env.PATH, HTTPS_PROXY: this.proxy };
    return new Promise((resolve) => {
      const child = execFile(PROBE, [API_BASE, this.cf.ca, '-'], { env, timeout: 60000, maxBuffer: 16 << 20 }, (err, out) => {
        if (err) resolve({ ok: false, error: 'probe: ' + err.message });
        else resolve(JSON.parse(out));
      });
      child.stdin.end(JSON.stringify(args));
    });
  }

  // A desktop page (stand-in bridge) or, with desktop false, a plain browser page, on the static origin.
  async open({ record, desktop = true, secrets, clipboard = false, hash = '' } = {}) {
    const ctx = await this.browser.newContext({ viewport: { width: 1000, height: 640 } });
    this.contexts.push(ctx);
    if (clipboard) await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: STATIC });
    if (desktop) {
      await ctx.exposeBinding('__relay', (src, cmd, args) => {
        if (cmd === 'cf_api') return this.cfApi(args);
        if (cmd === 'worker_source') return { ok: true, value: this.workerSource };
        return { ok: false, error: 'comando desconhecido: ' + cmd };
      });
      await withFakeHost(ctx, { relay: true, secrets: secrets || {} });
    }
    if (record) await seedRecord(ctx, STATIC, record);
    const page = await this.newPage(ctx);
    page.logs = [];
    page.on('console', (m) => page.logs.push(m.text()));
    await page.goto(STATIC + '/' + (hash ? '#' + hash : ''));
    return { ctx, page };
  }

  // A plain browser page at any address, such as an invite link to a room on the stand-in; phone: a touch phone's
  // 390 × 844 screen.
  async visit(url, { phone = false } = {}) {
    const ctx = await this.browser.newContext(phone
      ? { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true }
      : { viewport: { width: 1000, height: 640 } });
    this.contexts.push(ctx);
    const page = await this.newPage(ctx);
    await page.goto(url);
    return { ctx, page };
  }

  // An owner on a fresh installation, at the wizard's first step with the token pasted.
  async wizard(token = TOKEN, opts = {}) {
    const r = await this.open(opts);
    await r.page.waitForSelector('#login:not(.hidden)');
    await r.page.click('[data-go="setup"]');
    await r.page.fill('#sToken', token);
    return r;
  }

  // The owner of a room on the stand-in's account, as the wizard leaves an installation.
  ownerRecord(pass, extra = {}) {
    const url = this.cf.roomUrl();
    return {
      record: { name: 'Dono', server: url, cf: { acc: this.cf.cfg.accountId, url }, ...extra },
      secrets: { pass, 'cf.token': TOKEN },
    };
  }
}

// Waits for the run to end: the done view, or the error line.
async function outcome(page) {
  await page.waitForFunction(() => document.querySelector('[data-view="done"].on') || document.querySelector('#sErr').textContent, null, { timeout: 60000 });
  return page.evaluate(() => ({
    done: !!document.querySelector('[data-view="done"].on'),
    err: document.querySelector('#sErr').textContent,
    marks: Object.fromEntries([...document.querySelectorAll('#sProg li[data-id]')].map((li) => [li.dataset.id, li.className])),
    items: Object.fromEntries([...document.querySelectorAll('#sProg li[data-id]')].map((li) => [li.dataset.id, li.textContent])),
  }));
}

const uploads = (cf) => cf.calls.filter((c) => c.upload).map((c) => c.upload);

// The client's files as the room must serve them, by path.
const CLIENT = path.join(ROOT, 'client');
const clientFiles = () => Object.fromEntries(fs.readdirSync(CLIENT).map((f) => ['/' + f, fs.readFileSync(path.join(CLIENT, f))]));
// The upload calls that publishing the whole page takes: the stand-in names the missing files in buckets.
const pageBuckets = (cf) => Math.ceil(fs.readdirSync(CLIENT).length / cf.cfg.bucketSize);

// Asserts that the stand-in publishes exactly the client's files, byte for byte, beside the script.
function assertPagePublished(cf) {
  const want = clientFiles();
  assert.deepEqual(Object.keys(cf.script().assets.manifest).sort(), Object.keys(want).sort(), 'the published paths');
  for (const [p, body] of Object.entries(want)) assert.ok(cf.asset(p).body.equals(body), p + ' as published');
}

module.exports = { WizardSuite, outcome, uploads, stored, invite, assertPagePublished, clientFiles, pageBuckets, TOKEN, SOURCE, STATIC };
