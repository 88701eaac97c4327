'use strict';
// Values the tests share with the programs, read from the file that owns each rather than copied: a top-level
// constant of a script, the room's Workers settings (server/wrangler.jsonc, read by wrangler itself) and the app's
// version (the host's CMake project, which the host reports and the packages carry).
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const espree = require('espree');

const ROOT = path.resolve(__dirname, '..', '..');
const WRANGLER_CONFIG = path.join(ROOT, 'server', 'wrangler.jsonc');
const read = (file) => fs.readFileSync(path.join(ROOT, file), 'utf8');

// What a constant may be for a test to read it: a literal, a sum of literals, or an array or object of them.
function literal(n) {
  switch (n.type) {
    case 'Literal': return true;
    case 'TemplateLiteral': return n.expressions.length === 0;
    case 'UnaryExpression': return n.operator === '-' && literal(n.argument);
    case 'BinaryExpression': return n.operator === '+' && literal(n.left) && literal(n.right);
    case 'ArrayExpression': return n.elements.every((e) => e && literal(e));
    case 'ObjectExpression': return n.properties.every((p) => p.type === 'Property' && p.kind === 'init' && !p.computed && !p.method
      && !p.shorthand && literal(p.value));
    default: return false;
  }
}

// The value of the top-level `const NAME = …` of a source file (relative to the repository root); one declaration
// may name several (`const A = 1, B = 2`). Only a literal value is read: a test never runs the file for it.
const parsed = new Map();
function constOf(file, name) {
  if (!parsed.has(file)) {
    const src = read(file);
    let ast;
    try { ast = espree.parse(src, { ecmaVersion: 'latest', sourceType: 'script', range: true }); }
    catch { ast = espree.parse(src, { ecmaVersion: 'latest', sourceType: 'module', range: true }); }
    parsed.set(file, { src, ast });
  }
  const { src, ast } = parsed.get(file);
  for (const st of ast.body) {
    const decl = st.type === 'ExportNamedDeclaration' ? st.declaration : st;
    if (!decl || decl.type !== 'VariableDeclaration' || decl.kind !== 'const') continue;
    const d = decl.declarations.find((x) => x.id.type === 'Identifier' && x.id.name === name);
    if (!d) continue;
    if (!d.init || !literal(d.init)) throw new Error(`${file}: ${name} is not a literal`);
    return vm.runInThisContext(`(${src.slice(...d.init.range)})`);
  }
  throw new Error(`${file}: no top-level const ${name}`);
}

let wrangler = null;
const wranglerApi = () => (wrangler = wrangler || require('wrangler'));  // loaded only by those who need it

// server/wrangler.jsonc as written (compatibility_date, durable_objects, migrations, assets).
const workerConfig = () => wranglerApi().experimental_readRawConfig({ config: WRANGLER_CONFIG }).rawConfig;

// What an upload of the room carries by server/wrangler.jsonc, in the Workers API's terms: compatibility_date, the
// Durable Object's binding, its first migration and the routes that reach the worker before the page's files.
function roomUpload() {
  const w = workerConfig();
  const [{ name, class_name }] = w.durable_objects.bindings, [{ tag, new_sqlite_classes }] = w.migrations;
  return { compatibility_date: w.compatibility_date, binding: { type: 'durable_object_namespace', name, class_name },
    migration: { new_tag: tag, new_sqlite_classes }, routes: w.assets.run_worker_first };
}

// Miniflare's options for the room as wrangler.jsonc declares it: its compatibility date and Durable Object.
function roomRuntime() {
  const { compatibilityDate, durableObjects } = wranglerApi().unstable_getMiniflareWorkerOptions(WRANGLER_CONFIG).workerOptions;
  return { compatibilityDate, durableObjects };
}

// The app's version, "major.minor.patch".
function appVersion() {
  const m = /^project\(tagarel VERSION (\d+\.\d+\.\d+)\b/m.exec(read('host/CMakeLists.txt'));
  if (!m) throw new Error('host/CMakeLists.txt: no project version');
  return m[1];
}

module.exports = { ROOT, constOf, workerConfig, roomUpload, roomRuntime, appVersion };
