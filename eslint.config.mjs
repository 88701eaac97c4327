// Lint of every script: undefined names and unused variables, and the recommended checks that find real faults.
import fs from 'node:fs';
import js from '@eslint/js';
import * as espree from 'espree';
import globals from 'globals';

// The names client/app.js declares at its top level: the page's own globals, which tests read inside the page.
function topLevelNames() {
  const source = fs.readFileSync(new URL('client/app.js', import.meta.url), 'utf8');
  const ast = espree.parse(source, { ecmaVersion: 'latest' });
  const names = {};
  for (const node of ast.body) {
    const ids = node.type === 'VariableDeclaration' ? node.declarations.map((d) => d.id) : [node.id];
    for (const id of ids) if (id && id.type === 'Identifier') names[id.name] = 'writable';
  }
  return names;
}
const clientGlobals = topLevelNames();

// What the tests' page hooks (addInitScript, page.evaluate) leave on the page's window, and the host's bridge.
const testHooks = Object.fromEntries(
  ['__sent', '__sys', '__held', '__hold', '__release', '__mark', '__gate', '__track', '__ring', '__rx', '__host', '__eve',
    '__drops', '__osc', '__signalsFrom', '__built', '__added', '__refuse', '__ws', '__pcBefore', '__stall', '__stallTimer', '__notes', '__perm', 'tagarelHost']
    .map((n) => [n, 'readonly']));

export default [
  { ignores: ['node_modules/', 'build/', '**/.wrangler/', '.data/'] },
  js.configs.recommended,
  // An unused caught error is no fault, nor is a property left out by a rest pattern, nor is an escape a regular
  // expression does not need.
  {
    rules: {
      'no-unused-vars': ['error', { caughtErrors: 'none', ignoreRestSiblings: true }],
      'no-useless-escape': 'off',
    },
  },
  {
    // The page: classic scripts sharing one global scope. config.js defines what app.js reads.
    files: ['client/**/*.js'],
    languageOptions: { sourceType: 'script', globals: { ...globals.browser } },
  },
  { files: ['client/app.js'], languageOptions: { globals: { QV_DEFAULT_SERVER: 'readonly' } } },
  {
    files: ['client/config.js'],
    rules: { 'no-unused-vars': ['error', { vars: 'local', caughtErrors: 'none', ignoreRestSiblings: true }] },
  },
  {
    // The room and the benchmark's baseline room: Workers modules.
    files: ['server/**/*.js', 'bench/room/baseline.js', '**/*.mjs'],
    languageOptions: {
      sourceType: 'module',
      globals: { ...globals.serviceworker, WebSocketPair: 'readonly', WebSocketRequestResponsePair: 'readonly' },
    },
  },
  {
    // Node scripts whose page.evaluate callbacks run in the page, against its globals and the tests' hooks.
    files: ['tests/**/*.js', 'bench/**/*.js'],
    ignores: ['bench/room/baseline.js', 'tests/host/*.js'],
    languageOptions: {
      sourceType: 'commonjs',
      globals: { ...globals.node, ...globals.browser, ...clientGlobals, ...testHooks },
    },
  },
  {
    // Run by the host inside its loaded page: its bridge, and the test build's checks.
    files: ['host/**/*.js', 'tests/host/*.js'],
    languageOptions: { sourceType: 'script', globals: { ...globals.browser } },
  },
];
