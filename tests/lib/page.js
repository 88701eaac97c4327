'use strict';
// The page's script for tests of its pure helpers: app.js run whole in a vm context over a minimal document stub,
// as the browser would run it. Its functions are properties of the context (ctx.readInvite); run(code) evaluates
// in it, which also reaches the script's top-level constants (run('OPUS_TUNE')).
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const APP = path.join(__dirname, '..', '..', 'client', 'app.js');

// opts: stored (the "qv" value, a string), host (a stand-in bridge or undefined), loc (page address parts),
// defaultServer (QV_DEFAULT_SERVER), random (every random byte takes this value).
function loadPage(opts = {}) {
  const el = () => ({
    classList: { add() {}, remove() {}, toggle() {}, contains: () => false },
    addEventListener() {}, focus() {}, querySelector: () => null, style: {}, dataset: {},
    value: '', textContent: '', innerHTML: '', disabled: false, open: false,
  });
  const els = new Map();
  const store = new Map(opts.stored === undefined ? [] : [['qv', opts.stored]]);
  const ctx = {
    document: {
      body: el(),
      querySelector: (s) => (els.has(s) ? els.get(s) : (els.set(s, el()), els.get(s))),
      querySelectorAll: () => [],
      getElementsByClassName: () => [],
      addEventListener() {},
      hasFocus: () => true,
    },
    localStorage: { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)) },
    location: { hash: '', hostname: 'example.org', port: '', pathname: '/', origin: 'https://example.org', ...opts.loc },
    history: { replaceState() {} },
    navigator: {},
    crypto: opts.random === undefined ? globalThis.crypto
      : { getRandomValues: (a) => a.fill(opts.random), randomUUID: () => globalThis.crypto.randomUUID() },
    console: { log() {}, warn() {} },
    setInterval: () => 0, setTimeout: opts.setTimeout || (() => 0), clearTimeout() {},
    TextEncoder, TextDecoder, atob, btoa, URL,
    ResizeObserver: class { observe() {} },
    fetch: opts.fetch || (() => Promise.reject(new Error('offline'))),
    QV_DEFAULT_SERVER: opts.defaultServer || '',
    addEventListener() {},
  };
  ctx.window = ctx;
  if (opts.host) ctx.tagarelHost = opts.host;
  vm.createContext(ctx);
  vm.runInContext(fs.readFileSync(APP, 'utf8'), ctx, { filename: 'app.js' });
  return { ctx, run: (code) => vm.runInContext(code, ctx) };
}

module.exports = { loadPage };
