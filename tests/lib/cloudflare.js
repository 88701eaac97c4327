'use strict';
// A local stand-in of the Cloudflare API v4, for the server wizard's tests: the calls the wizard and the owner's
// maintenance make, with Cloudflare's envelope, error codes and bearer checks, and a real deployment of what is
// uploaded: the module and its bindings run in workerd (Miniflare), published at https://tagarel.<sub>.workers.dev
// once the script is enabled on the subdomain. Test infrastructure only; runs inside the tests' own namespace.
//
//   const cf = await startCloudflare({ dir });
//   cf.reset({ subdomain: null, turn: 'calls', ... });   // one account, configured per test (see DEFAULTS)
//   cf.calls                                            // every API request: { method, path, body, upload, ... }
//   cf.asset(path)                                      // the published file at path: { body, type }, or null
//   cf.state.sfuApps                                    // the account's SFU apps: uid -> { uid, secret, name, ... }
//   cf.state.roomRequests                               // every request to a workers.dev name
//   cf.chromiumArgs                                     // resolver rule and trusted test key for chromium
//   cf.proxy                                            // http://127.0.0.1:<port>, a CONNECT proxy to the stand-in
//   cf.ca                                               // the test CA, for libcurl
//   await cf.stop();
//
// Everything of the test's "internet" ends at one TLS port: the API host and every workers.dev name. Certificates
// come from a CA made at start, one per name, all for the same key, so chromium can trust that key alone.

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');
const { Miniflare, Log, LogLevel } = require('miniflare');
const { roomUpload } = require('./source.js');

const API_HOST = 'api.cloudflare.com';
const API_PREFIX = '/client/v4';
const TURN_HOST = 'rtc.live.cloudflare.com';
const SCRIPT_NAME = /^[a-z0-9_][a-z0-9-_]*$/;
const SUBDOMAIN_NAME = /^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$/;

// One account and its token. Failures are opt-in per test.
const DEFAULTS = {
  token: 'tok-dono-123',
  accountId: '0123456789abcdef0123456789abcdef',
  accounts: true,           // false: GET /accounts lists nothing
  accountsError: null,      // { status, code, message }: GET /accounts refuses the token
  subdomain: 'grupo',       // null: the account has none yet
  subdomainTaken: 0,        // the first N names asked for are taken (10031)
  subdomainRefused: false,  // every PUT of a subdomain fails: e-mail not verified (10034)
  turn: 'realtime',         // 'realtime' (both paths work), 'calls' (only the older path), 'none' (no permission)
  turnField: 'key',         // the TURN token's field in the answer: 'key' (the schema) or 'secret' (seen live)
  sfuApps: 'realtime',      // SFU apps: 'realtime' (both paths work), 'calls' (only the older path), 'none' (no permission)
  settingsError: null,      // { status, code, message }: the script's settings read fails (not a "missing")
  uploadError: null,        // { status, code, message }: the upload is refused
  publishError: null,       // the script-subdomain POST is refused
  assetSessionError: null,  // the assets-upload session is refused
  assetUploadError: null,   // the upload of the assets' files is refused
  bucketSize: 3,            // files per bucket that an upload session names
  secretsError: null,       // the secrets PUT is refused
  offlineFor: 0,            // after publishing, this many requests to the new name find nothing yet
  neverOnline: false,       // workers.dev never answers (the name does not resolve)
};

const ASSET_MAX = 25 << 20;          // Cloudflare's limit for one asset file
const JWT_LIFE = 3600 * 1000;         // upload and completion tokens are valid for an hour
const PAGE_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.webmanifest': 'application/manifest+json' };

// Cloudflare's asset hash: SHA-256 over the base64 content followed by the extension, 32 hex digits.
function assetHash(b64, p) {
  const ext = path.posix.extname(p).slice(1);
  return crypto.createHash('sha256').update(b64 + ext).digest('hex').slice(0, 32);
}

const envelope = (result, extra = {}) => ({ success: true, errors: [], messages: [], result, ...extra });
const failure = (code, message, extra = {}) => ({ success: false, errors: [{ code, message, ...extra }], messages: [], result: null });

function openssl(dir, ...args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A CA and one key for every leaf; leaves are made on demand for each name a client asks for (SNI).
function makePki(dir) {
  openssl(dir, 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key',
    '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Tagarel test CA (stand-in)');
  openssl(dir, 'genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-out', 'leaf.key');
  const key = fs.readFileSync(path.join(dir, 'leaf.key'));
  const spki = crypto.createHash('sha256')
    .update(crypto.createPublicKey(key).export({ type: 'spki', format: 'der' })).digest('base64');
  const contexts = new Map();
  let n = 0;
  function context(name) {
    name = String(name || '127.0.0.1').toLowerCase();
    if (!/^[a-z0-9.-]+$/.test(name)) name = '127.0.0.1';
    if (contexts.has(name)) return contexts.get(name);
    const id = 'leaf' + (++n);
    const san = /^\d+\.\d+\.\d+\.\d+$/.test(name) ? `IP:${name}` : `DNS:${name}`;
    fs.writeFileSync(path.join(dir, id + '.cnf'), `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
    openssl(dir, 'req', '-new', '-key', 'leaf.key', '-out', id + '.csr', '-subj', '/CN=' + name);
    openssl(dir, 'x509', '-req', '-in', id + '.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-out', id + '.pem', '-days', '2', '-extfile', id + '.cnf');
    const ctx = { key, cert: fs.readFileSync(path.join(dir, id + '.pem')) };
    ctx.secure = tls.createSecureContext(ctx);
    contexts.set(name, ctx);
    return ctx;
  }
  return { ca: path.join(dir, 'ca.pem'), spki, context };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

async function startCloudflare({ dir, port = 8443, proxyPort = 8480, log = false } = {}) {
  if (!dir) throw new Error('startCloudflare: dir is required');
  fs.mkdirSync(dir, { recursive: true });
  const pki = makePki(dir);
  let cfg, state;
  const calls = [];
  const turnKeys = new Map();  // uid -> token, every key ever made (a run may make several)
  const jwtKey = crypto.randomBytes(32);

  // Upload and completion tokens: signed, with their session, kind and expiry inside, as Cloudflare's are.
  function signJwt(claims) {
    const enc = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
    const head = enc({ alg: 'HS256', typ: 'JWT' }) + '.' + enc({ ...claims, exp: Date.now() + JWT_LIFE });
    return head + '.' + crypto.createHmac('sha256', jwtKey).update(head).digest('base64url');
  }
  function readJwt(token, kind) {
    const [h, p, sig] = String(token || '').split('.');
    if (!h || !p || !sig) return null;
    const want = crypto.createHmac('sha256', jwtKey).update(h + '.' + p).digest();
    const got = Buffer.from(sig, 'base64url');
    if (got.length !== want.length || !crypto.timingSafeEqual(got, want)) return null;
    let claims;
    try { claims = JSON.parse(Buffer.from(p, 'base64url').toString('utf8')); } catch { return null; }
    if (claims.kind !== kind || !(claims.exp > Date.now())) return null;
    const session = state.assetSessions.get(claims.session);
    return session && session.account === cfg.accountId ? session : null;
  }

  // ----- Deployment in workerd -----

  async function deploy(script) {
    if (script.mf) { await script.mf.dispose().catch(() => {}); script.mf = null; }
    const bindings = {};
    const durableObjects = {};
    for (const b of script.bindings.values()) {
      if (b.type === 'secret_text' || b.type === 'plain_text') bindings[b.name] = String(b.text);
      if (b.type === 'durable_object_namespace') durableObjects[b.name] = { className: b.class_name, useSQLite: true };
    }
    const mf = new Miniflare({
      modulesRoot: path.join(dir, 'deployed'),
      modules: [{ type: 'ESModule', path: path.join(dir, 'deployed', script.mainModule), contents: script.modules.get(script.mainModule) }],
      compatibilityDate: script.compatibilityDate,
      bindings,
      durableObjects,
      durableObjectsPersist: path.join(dir, 'do-storage'),
      cf: false,
      host: '127.0.0.1',
      port: 0,
      outboundService: turnService,
      log: new Log(log ? LogLevel.DEBUG : LogLevel.NONE),
    });
    script.url = new URL((await mf.ready).href);
    script.mf = mf;
  }

  // Cloudflare Realtime's credentials call, which the deployed room makes for /ice.
  async function turnService(request) {
    const u = new URL(request.url);
    const m = /^\/v1\/turn\/keys\/([^/]+)\/credentials\/generate-ice-servers$/.exec(u.pathname);
    if (u.hostname !== TURN_HOST || !m || request.method !== 'POST') return new Response('no route', { status: 502 });
    const token = turnKeys.get(m[1]);
    if (!token || request.headers.get('authorization') !== 'Bearer ' + token) return new Response('{}', { status: 401 });
    const body = await request.json().catch(() => ({}));
    state.turnRequests.push({ uid: m[1], ttl: body.ttl });
    return new Response(JSON.stringify({ iceServers: [
      { urls: ['stun:stun.cloudflare.com:3478'] },
      { urls: ['turn:turn.cloudflare.com:3478?transport=udp'], username: 'u-' + m[1].slice(0, 8), credential: 'c-' + body.ttl },
    ] }), { status: 201, headers: { 'content-type': 'application/json' } });
  }

  // ----- The API -----

  function authorise(req) {
    const h = req.headers.authorization || '';
    const m = /^Bearer ([^\s]+)$/.exec(h);
    if (!m) return [400, { ...failure(6003, 'Invalid request headers', { error_chain: [{ code: 6111, message: 'Invalid format for Authorization header' }] }) }];
    if (m[1] !== cfg.token) return [400, failure(9109, 'Invalid access token')];
    return null;
  }

  function newSfuApp(name) {
    const now = new Date().toISOString();
    const app = { uid: crypto.randomBytes(16).toString('hex'), secret: crypto.randomBytes(32).toString('hex'), name, created: now, modified: now };
    state.sfuApps.set(app.uid, app);
    return app;
  }

  const notFound = (p) => [404, failure(7003, `Could not route to ${p}, perhaps your object identifier is invalid?`)];
  const refused = (e) => [e.status || 400, failure(e.code || 10000, e.message || 'Authentication error')];
  const noScript = () => [404, failure(10007, 'This Worker does not exist on your account.')];

  async function api(req, p, body, call) {
    const [pathname, query] = p.split('?');
    // The files of an asset upload are authorised by the session's token, not by the account's.
    if (pathname === `/accounts/${cfg.accountId}/workers/assets/upload` && req.method === 'POST') return assetUpload(req, query, body, call);
    const denied = authorise(req);
    if (denied) return denied;
    const q = new URLSearchParams(query || '');
    const m = req.method;
    if (pathname === '/accounts' && m === 'GET') {
      if (cfg.accountsError) return refused(cfg.accountsError);
      const perPage = Number(q.get('per_page') || 20);
      if (!(perPage >= 5 && perPage <= 50)) return [400, failure(7003, 'per_page must be between 5 and 50')];
      const list = cfg.accounts ? [{ id: cfg.accountId, name: 'Conta do dono', type: 'standard' }] : [];
      return [200, envelope(list, { result_info: { page: 1, per_page: perPage, count: list.length, total_count: list.length } })];
    }
    const am = /^\/accounts\/([^/]+)(\/.*)$/.exec(pathname);
    if (!am || !cfg.accounts || am[1] !== cfg.accountId) return notFound(pathname);
    const rest = am[2];
    const json = () => { try { return JSON.parse(body.toString('utf8')); } catch { return null; } };

    if (rest === '/workers/subdomain' && m === 'GET') {
      if (!state.subdomain) return [404, failure(10007, 'This subdomain does not exist.')];
      return [200, envelope({ subdomain: state.subdomain })];
    }
    if (rest === '/workers/subdomain' && m === 'PUT') {
      const b = json();
      if (!b || typeof b.subdomain !== 'string' || !SUBDOMAIN_NAME.test(b.subdomain)) return [400, failure(10021, 'Invalid subdomain name.')];
      if (cfg.subdomainRefused) return [403, failure(10034, 'Please verify your email address before registering a workers.dev subdomain.')];
      if (state.subdomainTries++ < cfg.subdomainTaken) return [409, failure(10031, 'Subdomain is unavailable.')];
      state.subdomain = b.subdomain;
      return [200, envelope({ subdomain: b.subdomain })];
    }
    const tk = /^\/(realtime|calls)\/turn_keys$/.exec(rest);
    if (tk && m === 'POST') {
      if (cfg.turn === 'none') return [403, failure(10000, 'Authentication error')];
      if (tk[1] === 'realtime' && cfg.turn === 'calls') return notFound(pathname);
      const b = json() || {};
      const uid = crypto.randomBytes(16).toString('hex');
      const token = crypto.randomBytes(32).toString('hex');
      turnKeys.set(uid, token);
      const now = new Date().toISOString();
      return [201, envelope({ uid, [cfg.turnField]: token, name: String(b.name || ''), created: now, modified: now })];
    }
    // SFU apps: the Realtime path and the older Calls one, the secret only in the answer that makes the app.
    const sa = /^\/(realtime\/sfu_apps|calls\/apps)$/.exec(rest);
    if (sa && (m === 'POST' || m === 'GET')) {
      if (cfg.sfuApps === 'none') return [403, failure(10000, 'Authentication error')];
      if (sa[1] !== 'calls/apps' && cfg.sfuApps === 'calls') return notFound(pathname);
      if (m === 'GET') return [200, envelope([...state.sfuApps.values()].map(({ secret, ...app }) => app))];
      const b = json() || {};
      const app = newSfuApp(String(b.name || ''));
      return [201, envelope(app)];
    }
    const sm = /^\/workers\/scripts\/([^/]+)(\/[a-z_-]+)?$/.exec(rest);
    if (!sm || !SCRIPT_NAME.test(sm[1])) return notFound(pathname);
    const [, name, sub = ''] = sm;
    const script = state.scripts.get(name);
    if (sub === '/settings' && m === 'GET') {
      if (cfg.settingsError) return refused(cfg.settingsError);
      if (!script) return noScript();
      const bindings = [...script.bindings.values()].map((b) => (b.type === 'secret_text' ? { type: b.type, name: b.name } : b));
      return [200, envelope({ bindings, compatibility_date: script.compatibilityDate, compatibility_flags: [], usage_model: 'standard' })];
    }
    if (sub === '' && m === 'PUT') return upload(req, name, script, body, call);
    if (sub === '/assets-upload-session' && m === 'POST') return assetSession(name, json(), call);
    if (sub === '/subdomain' && m === 'POST') {
      if (cfg.publishError) return refused(cfg.publishError);
      if (!script) return noScript();
      const b = json();
      if (!b || typeof b.enabled !== 'boolean') return [400, failure(10021, 'enabled is required')];
      if (b.enabled && !script.published) state.offline = cfg.offlineFor;
      script.published = b.enabled;
      return [200, envelope({ enabled: b.enabled, previews_enabled: !!b.previews_enabled })];
    }
    if (sub === '/secrets' && m === 'PUT') {
      if (cfg.secretsError) return refused(cfg.secretsError);
      if (!script) return noScript();
      const b = json();
      if (!b || typeof b.name !== 'string' || typeof b.text !== 'string' || b.type !== 'secret_text') return [400, failure(10021, 'Invalid secret.')];
      script.bindings.set(b.name, { type: 'secret_text', name: b.name, text: b.text });
      await deploy(script);
      return [200, envelope({ name: b.name, type: 'secret_text' })];
    }
    return notFound(pathname);
  }

  // ----- Static assets: a session with the manifest, the missing files in buckets, a completion token -----

  function assetSession(script, b, call) {
    if (cfg.assetSessionError) return refused(cfg.assetSessionError);
    const manifest = b && b.manifest;
    if (!manifest || typeof manifest !== 'object' || Array.isArray(manifest) || !Object.keys(manifest).length) {
      return [400, failure(10021, 'manifest is required')];
    }
    for (const [p, f] of Object.entries(manifest)) {
      if (!p.startsWith('/') || !f || !/^[0-9a-f]{32}$/.test(f.hash) || !Number.isInteger(f.size) || f.size < 0 || f.size > ASSET_MAX) {
        return [400, failure(10021, `Invalid manifest entry for ${p}.`)];
      }
    }
    const missing = [...new Set(Object.values(manifest).map((f) => f.hash))].filter((h) => !state.assetFiles.has(h));
    const id = crypto.randomBytes(8).toString('hex');
    state.assetSessions.set(id, { id, account: cfg.accountId, script, manifest, missing: new Set(missing) });
    call.manifest = manifest;
    const buckets = [];
    for (let i = 0; i < missing.length; i += cfg.bucketSize) buckets.push(missing.slice(i, i + cfg.bucketSize));
    // Nothing to send: the session's token is the completion token at once.
    const jwt = signJwt({ session: id, kind: buckets.length ? 'upload' : 'complete' });
    return [200, envelope({ jwt, buckets })];
  }

  async function assetUpload(req, query, body, call) {
    const m = /^Bearer ([^\s]+)$/.exec(req.headers.authorization || '');
    const session = m && readJwt(m[1], 'upload');
    if (!session) return [401, failure(10000, 'Authentication error: the upload token is invalid or expired.')];
    if (cfg.assetUploadError) return refused(cfg.assetUploadError);
    if (new URLSearchParams(query || '').get('base64') !== 'true') return [400, failure(10021, 'base64 must be true')];
    const ctype = req.headers['content-type'] || '';
    let form;
    try { form = await new Response(body, { headers: { 'content-type': ctype } }).formData(); } catch (e) {
      return [400, failure(10021, 'Could not parse the multipart body: ' + e.message)];
    }
    const byHash = new Map(Object.entries(session.manifest).map(([p, f]) => [f.hash, { path: p, size: f.size }]));
    const got = [];
    for (const [hash, v] of form.entries()) {
      const b64 = typeof v === 'string' ? v : await v.text();
      const entry = byHash.get(hash);
      if (!entry || !session.missing.has(hash)) return [400, failure(10021, `Unexpected file ${hash} for this upload session.`)];
      const content = Buffer.from(b64, 'base64');
      if (content.toString('base64') !== b64 || content.length !== entry.size || assetHash(b64, entry.path) !== hash) {
        return [400, failure(10021, `The content of ${entry.path} does not match its hash and size.`)];
      }
      got.push([hash, { body: content, type: typeof v === 'string' ? '' : v.type }]);
    }
    for (const [hash, f] of got) { state.assetFiles.set(hash, f); session.missing.delete(hash); }
    call.assetFiles = got.map(([h]) => h);
    if (session.missing.size) return [202, envelope({})];
    return [201, envelope({ jwt: signJwt({ session: session.id, kind: 'complete' }) })];
  }

  // The script's asset set after an upload: the completed session's files, the old set kept, or none.
  function uploadedAssets(meta, old, name) {
    if (meta.assets && meta.assets.jwt) {
      const session = readJwt(meta.assets.jwt, 'complete');
      if (!session || session.script !== name || session.missing.size) return { error: 'Invalid or expired assets completion token.' };
      const cfgIn = meta.assets.config || {};
      return { manifest: session.manifest, runWorkerFirst: Array.isArray(cfgIn.run_worker_first) ? cfgIn.run_worker_first : [] };
    }
    if (meta.keep_assets === true) return { keep: old ? old.assets : null };
    return { keep: null };
  }

  // The script upload: multipart with the metadata and the modules, checked the way Cloudflare does, then run.
  async function upload(req, name, old, body, call) {
    if (cfg.uploadError) return refused(cfg.uploadError);
    if (!state.subdomain) return [400, failure(10063, 'You need a workers.dev subdomain in order to proceed.')];
    const ctype = req.headers['content-type'] || '';
    if (!/^multipart\/form-data;\s*boundary=/.test(ctype)) return [400, failure(10001, 'Content-Type must be multipart/form-data.')];
    let form;
    try { form = await new Response(body, { headers: { 'content-type': ctype } }).formData(); } catch (e) {
      return [400, failure(10021, 'Could not parse the multipart body: ' + e.message)];
    }
    let meta;
    try { meta = JSON.parse(String(form.get('metadata'))); } catch { return [400, failure(10021, 'metadata is not JSON')]; }
    const modules = new Map();
    const types = {};
    for (const [k, v] of form.entries()) {
      if (k === 'metadata' || typeof v === 'string') continue;
      modules.set(k, await v.text());
      types[k] = v.type;
    }
    const record = { meta, modules: Object.fromEntries(modules), types, boundary: ctype.split('boundary=')[1] };
    state.uploads.push(record);
    call.upload = record;
    if (!meta.main_module || !modules.has(meta.main_module)) return [400, failure(10021, `No such module "${meta.main_module}".`)];
    if (types[meta.main_module] !== 'application/javascript+module') return [400, failure(10021, 'main_module must be an ES module.')];
    const bindings = new Map();
    if (Array.isArray(meta.keep_bindings) && old) {
      for (const b of old.bindings.values()) if (meta.keep_bindings.includes(b.type)) bindings.set(b.name, b);
    }
    for (const b of Array.isArray(meta.bindings) ? meta.bindings : []) bindings.set(b.name, b);
    // Durable Object classes exist only through a migration; tags must follow on from the script's own.
    const mig = meta.migrations;
    const classes = new Set(old ? old.classes : []);
    let tag = old ? old.tag : null;
    if (mig) {
      if (mig.old_tag !== undefined && mig.old_tag !== tag) return [400, failure(10079, `Migration tag precondition failed; current tag is ${tag}.`)];
      if (mig.old_tag === undefined && tag) return [400, failure(10079, `Migration tag precondition failed; current tag is ${tag}, no old_tag given.`)];
      for (const c of [...(mig.new_classes || []), ...(mig.new_sqlite_classes || [])]) classes.add(c);
      tag = mig.new_tag || tag;
    }
    for (const b of bindings.values()) {
      if (b.type === 'durable_object_namespace' && !classes.has(b.class_name)) {
        return [400, failure(10061, `Cannot create binding for class ${b.class_name} that is not exported by the script`)];
      }
    }
    const assets = uploadedAssets(meta, old, name);
    if (assets.error) return [400, failure(10021, assets.error)];
    const script = old || { name, published: false, mf: null };
    const before = old && { bindings: old.bindings, modules: old.modules, mainModule: old.mainModule, compatibilityDate: old.compatibilityDate };
    Object.assign(script, { bindings, modules, mainModule: meta.main_module, compatibilityDate: meta.compatibility_date || '2021-11-02', classes, tag,
      assets: 'keep' in assets ? assets.keep : assets });
    try {
      await deploy(script);
    } catch (e) {
      if (before) { Object.assign(script, before); await deploy(script).catch(() => {}); }
      return [400, failure(10021, 'Uncaught error at startup: ' + String(e.message || e).split('\n')[0])];
    }
    state.scripts.set(name, script);
    const now = new Date().toISOString();
    return [200, envelope({ id: name, etag: crypto.randomBytes(8).toString('hex'), handlers: ['fetch'], startup_time_ms: 1,
      created_on: now, modified_on: now, migration_tag: tag, compatibility_date: script.compatibilityDate, usage_model: 'standard' })];
  }

  // ----- The TLS front: the API host and the workers.dev names -----

  function workersHost(host) {
    const m = /^([a-z0-9_-]+)\.([a-z0-9-]+)\.workers\.dev$/.exec(host);
    return m && { script: m[1], sub: m[2] };
  }

  // The published script that answers for this host right now, or why none does.
  function target(host) {
    const w = workersHost(host);
    if (!w || w.sub !== state.subdomain) return 'none';
    const s = state.scripts.get(w.script);
    if (!s || !s.published || !s.url) return 'none';
    if (cfg.neverOnline) return 'unresolved';
    if (state.offline > 0) { state.offline--; return 'unresolved'; }
    return s;
  }

  // Cloudflare serves a matching asset before the Worker runs: the exact path, or index.html for a folder.
  function assetFor(script, method, url) {
    const a = script.assets;
    if (!a || (method !== 'GET' && method !== 'HEAD')) return null;
    let p;
    try { p = decodeURIComponent(new URL(url, 'https://x').pathname); } catch { return null; }
    if (a.runWorkerFirst.includes(p)) return null;
    const f = a.manifest[p] || (p.endsWith('/') ? a.manifest[p + 'index.html'] : null);
    return f ? state.assetFiles.get(f.hash) || null : null;
  }

  const ip = pki.context('127.0.0.1');  // for clients that send no name
  const server = https.createServer({ key: ip.key, cert: ip.cert, SNICallback: (n, cb) => cb(null, pki.context(n).secure) });
  server.on('request', async (req, res) => {
    const host = String(req.headers.host || '').replace(/:\d+$/, '').toLowerCase();
    try {
      if (host === API_HOST || host === '127.0.0.1') {
        const body = await readBody(req);
        const p = req.url.startsWith(API_PREFIX) ? req.url.slice(API_PREFIX.length) : null;
        const call = { method: req.method, path: p, auth: req.headers.authorization || '', ctype: req.headers['content-type'] || null,
          ua: req.headers['user-agent'] || '' };
        if (body.length && !/^multipart/.test(call.ctype || '')) { try { call.body = JSON.parse(body.toString('utf8')); } catch { call.body = body.toString('utf8'); } }
        calls.push(call);
        const [status, payload] = p === null ? notFound(req.url) : await api(req, p, body, call);
        call.status = status;
        call.answer = payload;
        const data = Buffer.from(JSON.stringify(payload));
        res.writeHead(status, { 'content-type': 'application/json', 'content-length': data.length });
        res.end(data);
        return;
      }
      const t = target(host);
      state.roomRequests.push({ method: req.method, host, path: req.url, answered: typeof t !== 'string', at: Date.now() });
      if (t === 'unresolved') { req.socket.destroy(); return; }
      if (t === 'none') { res.writeHead(404, { 'content-type': 'text/plain' }); res.end('There is nothing here yet.'); return; }
      const file = assetFor(t, req.method, req.url);
      if (file) {
        res.writeHead(200, { 'content-type': file.type || 'application/octet-stream', 'content-length': file.body.length });
        res.end(req.method === 'HEAD' ? undefined : file.body);
        return;
      }
      const up = http.request({ host: t.url.hostname, port: t.url.port, method: req.method, path: req.url,
        headers: { ...req.headers, host: t.url.host } }, (ur) => { res.writeHead(ur.statusCode, ur.headers); ur.pipe(res); });
      up.on('error', () => res.destroy());
      req.pipe(up);
    } catch (e) {
      res.writeHead(500, { 'content-type': 'application/json' });
      res.end(JSON.stringify(failure(10002, 'internal: ' + e.message)));
    }
  });
  // WebSockets to a published room go through as bytes.
  server.on('upgrade', (req, sock, head) => {
    const host = String(req.headers.host || '').replace(/:\d+$/, '').toLowerCase();
    const t = target(host);
    if (typeof t === 'string') { sock.destroy(); return; }
    const up = track(net.connect(Number(t.url.port), t.url.hostname, () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) {
        const k = req.rawHeaders[i];
        lines.push(k.toLowerCase() === 'host' ? `Host: ${t.url.host}` : `${k}: ${req.rawHeaders[i + 1]}`);
      }
      up.write(lines.join('\r\n') + '\r\n\r\n');
      if (head && head.length) up.write(head);
      sock.pipe(up).pipe(sock);
    }));
    up.on('error', () => sock.destroy());
    sock.on('error', () => up.destroy());
  });
  const sockets = new Set();  // every socket of either server and every upstream one, for stop()
  const track = (sock) => { sockets.add(sock); sock.once('close', () => sockets.delete(sock)); return sock; };
  server.on('connection', track);
  await new Promise((r) => server.listen(port, '127.0.0.1', r));

  // A CONNECT proxy whose every tunnel ends at the TLS front: the "internet" of libcurl in the tests.
  const proxy = http.createServer((req, res) => { res.writeHead(405); res.end(); });
  proxy.on('connect', (req, sock, head) => {
    const up = track(net.connect(port, '127.0.0.1', () => {
      sock.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head && head.length) up.write(head);
      sock.pipe(up).pipe(sock);
    }));
    state.tunnels.push(req.url);
    up.on('error', () => sock.destroy());
    sock.on('error', () => up.destroy());
  });
  proxy.on('connection', track);
  await new Promise((r) => proxy.listen(proxyPort, '127.0.0.1', r));

  async function reset(opts = {}) {
    if (state) for (const s of state.scripts.values()) if (s.mf) await s.mf.dispose().catch(() => {});
    fs.rmSync(path.join(dir, 'do-storage'), { recursive: true, force: true });
    cfg = { ...DEFAULTS, ...opts };
    state = { subdomain: cfg.subdomain, subdomainTries: 0, scripts: new Map(), offline: 0, uploads: [], turnRequests: [], tunnels: [], roomRequests: [],
      assetSessions: new Map(), assetFiles: new Map(), sfuApps: new Map() };
    calls.length = 0;
  }
  await reset();

  return {
    port,
    ca: pki.ca,
    spki: pki.spki,
    proxy: `http://127.0.0.1:${proxyPort}`,
    chromiumArgs: [`--host-resolver-rules=MAP ${API_HOST} 127.0.0.1:${port}, MAP *.workers.dev 127.0.0.1:${port}`,
      `--ignore-certificate-errors-spki-list=${pki.spki}`],
    calls,
    get cfg() { return cfg; },
    get state() { return state; },
    reset,
    set(opts) { Object.assign(cfg, opts); },
    script(name = 'tagarel') { return state.scripts.get(name) || null; },
    asset(p, name = 'tagarel') {
      const s = state.scripts.get(name);
      const f = s && s.assets && s.assets.manifest[p];
      return f ? state.assetFiles.get(f.hash) || null : null;
    },
    // The room's address on the stand-in, as the wizard makes it.
    roomUrl(sub = state.subdomain) { return `https://tagarel.${sub}.workers.dev`; },
    // An account that already runs a room, deployed as server/wrangler.jsonc says: uploads src with the password
    // (and TURN secrets, or an SFU app's, when asked; secrets: more of them by name), published; page: a folder whose
    // files are published beside it as the script's assets.
    async install({ src, pass, turn = false, sfu = false, secrets = {}, page = null }) {
      const room = roomUpload();
      const bindings = [room.binding,
        { type: 'secret_text', name: 'ROOM_PASSWORD', text: pass }];
      if (turn) {
        const uid = crypto.randomBytes(16).toString('hex'), token = crypto.randomBytes(32).toString('hex');
        turnKeys.set(uid, token);
        bindings.push({ type: 'secret_text', name: 'TURN_KEY_ID', text: uid }, { type: 'secret_text', name: 'TURN_KEY_TOKEN', text: token });
      }
      if (sfu) {
        const app = newSfuApp('Tagarel');
        bindings.push({ type: 'secret_text', name: 'SFU_APP_ID', text: app.uid }, { type: 'secret_text', name: 'SFU_APP_SECRET', text: app.secret });
      }
      for (const [name, text] of Object.entries(secrets)) bindings.push({ type: 'secret_text', name, text });
      const script = { name: 'tagarel', published: true, mf: null, bindings: new Map(bindings.map((b) => [b.name, b])),
        modules: new Map([['index.js', src]]), mainModule: 'index.js', compatibilityDate: room.compatibility_date,
        classes: new Set(room.migration.new_sqlite_classes), tag: room.migration.new_tag,
        assets: page && { manifest: {}, runWorkerFirst: room.routes } };
      for (const f of page ? fs.readdirSync(page) : []) {
        const body = fs.readFileSync(path.join(page, f));
        const hash = assetHash(body.toString('base64'), '/' + f);
        script.assets.manifest['/' + f] = { hash, size: body.length };
        state.assetFiles.set(hash, { body, type: PAGE_TYPES[path.extname(f)] || 'application/octet-stream' });
      }
      await deploy(script);
      state.scripts.set('tagarel', script);
      return script;
    },
    async stop() {
      for (const s of state.scripts.values()) if (s.mf) await s.mf.dispose().catch(() => {});
      // Tunnels and WebSockets are no longer the servers' own connections: end every socket by hand.
      const closed = [server, proxy].map((srv) => new Promise((r) => srv.close(r)));
      for (const sock of sockets) sock.destroy();
      await Promise.race([Promise.all(closed), new Promise((r) => setTimeout(r, 5000).unref())]);
    },
  };
}

module.exports = { startCloudflare, DEFAULTS };
