'use strict';
// What several files state alike: the room's Workers settings in server/wrangler.jsonc (wrangler dev and deploy,
// the room tests) and in the page's own upload (client/app.js); the close codes of the room and the page; the app's
// version in every file that names it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, constOf, roomUpload, appVersion } = require('../lib/source.js');

test('server/wrangler.jsonc and the page\'s upload agree on compatibility date, Durable Object, migration and routes', () => {
  const app = (name) => constOf('client/app.js', name);
  assert.deepEqual(roomUpload(), { compatibility_date: app('COMPAT_DATE'), binding: app('DO_BINDING'), migration: app('DO_MIGRATION'),
    routes: app('ROOM_ROUTES') });
});

test('the room and the page give the same numbers to the close codes both name', () => {
  for (const name of ['CLOSE_BAD_PASSWORD', 'CLOSE_REPLACED', 'CLOSE_FULL']) {
    assert.equal(constOf('client/app.js', name), constOf('server/index.js', name), name);
  }
});

test('every manifest of the app names the version of the host\'s CMake project', () => {
  const v = appVersion();
  const text = (f) => fs.readFileSync(path.join(ROOT, f), 'utf8');
  const json = (f) => JSON.parse(text(f));
  assert.match(v, /^\d+\.\d+\.\d+$/);
  assert.equal(json('package.json').version, v, 'package.json');
  const lock = json('package-lock.json');
  assert.deepEqual([lock.version, lock.packages[''].version], [v, v], 'package-lock.json');
  assert.equal(json('host/vcpkg.json')['version-string'], v, 'host/vcpkg.json');
  assert.equal(/^tagarel \(([^)]+)\)/.exec(text('host/data/changelog'))[1], v, 'host/data/changelog');
  assert.equal(/^\.TH TAGAREL 1 "[^"]*" "Tagarel ([^"]+)"/m.exec(text('host/data/tagarel.1'))[1], v, 'host/data/tagarel.1');
});
