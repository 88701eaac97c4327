'use strict';
/* global require, process, __dirname -- a node script, which the lint setup has no block for */
// The page's own invite and password formats for the scripts: client/app.js runs whole in a vm context whose
// browser objects absorb whatever the page does with them while it starts, and its makeInvite, inviteLink and
// randPass answer. Used by scripts/invite.sh and scripts/run.sh:
//   node scripts/invite.js link|code SERVER   (the password in $INVITE_PASS)
//   node scripts/invite.js password           (a new group password, in the form the app makes them)
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { randomFillSync, randomUUID } = require('node:crypto');
const { TextEncoder, TextDecoder } = require('node:util');
const { atob, btoa } = require('node:buffer');
const { URL } = require('node:url');

// Every property, call and construction of it gives itself again; it reads as '' and iterates as empty, and is
// not a promise: nothing the page sets going at its start (timers, requests, storage) happens.
const inert = new Proxy(function () {}, {
  get: (_, k) => (k === Symbol.toPrimitive ? () => '' : k === Symbol.iterator ? function* () {} : k === 'then' ? undefined : inert),
  set: () => true,
  apply: () => inert,
  construct: () => inert,
});

function loadApp() {
  const ctx = {
    TextEncoder, TextDecoder, atob, btoa, URL,
    // The page's typed arrays belong to its own context, which node's getRandomValues refuses.
    crypto: { getRandomValues: (a) => randomFillSync(a), randomUUID },
    QV_DEFAULT_SERVER: '',
  };
  for (const name of ['document', 'navigator', 'location', 'localStorage', 'history', 'console', 'fetch', 'matchMedia',
    'setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'addEventListener', 'ResizeObserver']) {
    ctx[name] = inert;
  }
  ctx.window = ctx;
  vm.createContext(ctx);
  const file = path.join(__dirname, '../client/app.js');
  vm.runInContext(fs.readFileSync(file, 'utf8'), ctx, { filename: file });
  return ctx;
}

const [what, server] = process.argv.slice(2);
const app = loadApp();
if (what === 'password') {
  process.stdout.write(app.randPass() + '\n');
} else if ((what === 'link' || what === 'code') && server && process.env.INVITE_PASS) {
  const s = app.stripSlash(server);
  const code = app.makeInvite(s, process.env.INVITE_PASS);
  process.stdout.write((what === 'code' ? code : app.inviteLink(code, s)) + '\n');
} else {
  process.stderr.write('usage: node scripts/invite.js link|code SERVER (password in $INVITE_PASS) | password\n');
  process.exit(2);
}
