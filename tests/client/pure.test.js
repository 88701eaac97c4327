'use strict';
// Table tests of the page's pure helpers: app.js runs whole in a vm context (tests/lib/page.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { loadPage } = require('../lib/page.js');

const { ctx, run } = loadPage();
const firstRecord = ctx.localStorage.getItem('qv');
const b64 = (o) => Buffer.from(typeof o === 'string' ? o : JSON.stringify(o)).toString('base64url');

test('readInvite finds a valid code anywhere and refuses bad ones', () => {
  const good = 'QV1.' + b64({ s: 'https://g.example.workers.dev', p: 'pw' });
  const cases = [
    // [text, expected {s,p} or null]
    [good, { s: 'https://g.example.workers.dev', p: 'pw' }],
    ['olha o convite: ' + good + '\nvaleu!', { s: 'https://g.example.workers.dev', p: 'pw' }],
    ['(' + good + ').', { s: 'https://g.example.workers.dev', p: 'pw' }],
    ['QV1.' + b64({ s: 'http://x:8787/', p: 'p', extra: 1 }), { s: 'http://x:8787/', p: 'p' }],
    ['QV1.' + b64({ s: 'https://sérvidor.br', p: 'çãé 🎉' }), { s: 'https://sérvidor.br', p: 'çãé 🎉' }],
    ['QV1.' + b64({ s: 'g.example.workers.dev', p: 'pw' }), null],   // no scheme
    ['QV1.' + b64({ s: 'ftp://g.example', p: 'pw' }), null],        // another scheme
    ['QV1.' + b64({ s: 'HTTPS://G.EXAMPLE', p: 'pw' }), null],      // scheme in capitals
    ['QV1.' + b64({ s: 'https://', p: 'pw' }), null],               // nothing after the slashes
    ['QV1.' + b64({ s: 'https:// x', p: 'pw' }), null],
    ['QV1.' + b64({ s: 'https://x', p: '' }), null],                 // empty password
    ['QV1.' + b64({ s: 'https://x' }), null],                        // no password
    ['QV1.' + b64({ s: 'https://x', p: 'a\ud800b' }), null],          // half a surrogate pair
    ['QV1.' + b64({ s: 'https://x', p: '\udfff' }), null],
    ['QV1.' + b64({ s: 'https://x\udbff', p: 'pw' }), null],
    ['QV1.' + b64('[1,2]'), null],
    ['QV1.' + b64('not json'), null],
    [good.slice(0, 20) + ' ' + good.slice(20), null],                // split by a space
    ['QV1.', null], ['qv1.' + good.slice(4), null], ['', null], [null, null], [undefined, null],
  ];
  for (const [text, want] of cases) {
    const got = ctx.readInvite(text);
    if (want === null) assert.equal(got, null, String(text));
    else assert.deepEqual({ s: got.s, p: got.p }, want, String(text));
  }
});

test('makeInvite and readInvite round-trip; b64u has no padding and the url alphabet', () => {
  for (const [s, p] of [['https://a.b', 'x'], ['http://localhost:8787', 'sen há&=/?x'], ['https://ç.br', '>>>???~~~']]) {
    const code = ctx.makeInvite(s, p);
    assert.match(code, /^QV1\.[A-Za-z0-9_-]+$/);
    assert.equal(code, 'QV1.' + b64({ s, p }));
    const o = ctx.readInvite(code);
    assert.equal(o.s, s); assert.equal(o.p, p);
  }
  assert.equal(ctx.unb64u(ctx.b64u('ação ✓')), 'ação ✓');
  assert.throws(() => ctx.unb64u('ab*c'));
  assert.equal(ctx.unb64u('_-8'), Buffer.from('_-8', 'base64url').toString('utf8')); // invalid UTF-8 is replaced
  // The link is the group's own address: its server serves the page, which reads the code from the fragment.
  for (const [expr, link] of [
    ["inviteLink('QV1.abc', 'https://g.example.workers.dev')", 'https://g.example.workers.dev/#QV1.abc'],
    ["inviteLink('QV1.abc', 'https://g.example.workers.dev//')", 'https://g.example.workers.dev/#QV1.abc'],
    ["cfg.server = 'http://localhost:8787'; cfg.pass = 'pw'; inviteLink()", 'http://localhost:8787/#' + ctx.makeInvite('http://localhost:8787', 'pw')],
  ]) assert.equal(run(expr), link, expr);
  run("cfg.server = ''; cfg.pass = ''");
});

test('randPass is 15 random bytes as UTF-8 in base64url: 20 to 40 characters', () => {
  for (const [byte, length] of [[0, 20], [127, 20], [128, 40], [255, 40]]) {
    const pass = loadPage({ random: byte }).run('randPass()');
    assert.equal(pass.length, length, 'byte ' + byte);
    assert.match(pass, /^[A-Za-z0-9_-]+$/);
    assert.equal(Buffer.from(pass, 'base64url').toString('utf8'), String.fromCharCode(byte).repeat(15));
  }
  for (let i = 0; i < 200; i++) assert.match(ctx.randPass(), /^[A-Za-z0-9_-]{20,40}$/);
});

test('cfErr lists each error with its code, or the status; the script version is the first "const VERSION = "', () => {
  const cases = [
    [{ st: 403, j: { errors: [{ code: 10000, message: 'Authentication error' }] } }, 'Authentication error (10000)'],
    [{ st: 400, j: { errors: [{ code: 6003, message: 'Invalid request headers' }, { code: 0, message: 'sem código' }] } },
      'Invalid request headers (6003); sem código'],
    [{ st: 200, j: { success: true, errors: [], result: [] } }, 'erro 200'],
    [{ st: 502, j: {} }, 'erro 502'],
    [{ st: 500, j: { errors: 'quebrado' } }, 'erro 500'],
  ];
  for (const [r, want] of cases) assert.equal(ctx.cfErr(r), want, JSON.stringify(r));
  const versions = [
    ['export const X = 1;\nconst VERSION = 12;\n', 12],
    ['const VERSION = 4; // const VERSION = 9', 4],
    ['let VERSION = 4;', 0],
    ['const VERSION = "4";', 0],
    ['', 0],
  ];
  for (const [src, want] of versions) assert.equal(ctx.scriptVersion(src), want, src);
});

test('esc, initial and color', () => {
  assert.equal(ctx.esc(`<a href="x">&'</a>`), '&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;');
  assert.equal(ctx.esc(null), '');
  for (const [name, want] of [['ana', 'A'], ['  bia ', 'B'], ['   ', '?'], ['', '?'], ['ßig', 'SS'], ['😀x', '😀'], ['<b>', '&lt;'], ['élio', 'É']]) {
    assert.equal(ctx.initial(name), want, name);
  }
  // h = h*31 + first UTF-16 unit of each code point, modulo 2^32
  const ref = (n) => { let h = 0; for (const ch of n) h = Number((BigInt(h) * 31n + BigInt(ch.charCodeAt(0))) % 4294967296n); return h % 10; };
  const palette = run('PALETTE');
  for (const name of ['a', 'ana', 'Ana', 'um nome bem comprido pra estourar', '😀😀', 'ç']) {
    assert.equal(ctx.color(name), palette[ref(name)], name);
  }
  assert.equal(ctx.color(''), '#c0563b');
  assert.match(ctx.avatar('<x>'), /^<div class="av" style="background:#[0-9a-f]{6}">&lt;<\/div>$/);
});

test('fmtText links addresses, leaves trailing punctuation outside and escapes the rest', () => {
  const link = (u) => `<a href="${u}" target="_blank" rel="noopener">${u}</a>`;
  const cases = [
    ['veja https://a.com/x.', `veja ${link('https://a.com/x')}.`],
    ['(http://b.com/y)', `(${link('http://b.com/y')})`],
    ['"https://c.com/z", e', `&quot;${link('https://c.com/z')}&quot;, e`],
    ["'https://d.com'!?", `&#39;${link('https://d.com')}&#39;!?`],
    ['https://e.com/a?b=1&c=2;', `${link('https://e.com/a?b=1&amp;c=2')};`],
    ['https://f.com/<b>', `${link('https://f.com/')}&lt;b&gt;`],
    ['HTTPS://G.COM e Https://h.com', 'HTTPS://G.COM e Https://h.com'],
    ['http://a', 'http://a'],              // at least two characters after the slashes
    ['http://ab.', `${link('http://ab')}.`],
    ['<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['a\n  b', 'a\n  b'],
    ['https://x.com/a https://y.com/b]', `${link('https://x.com/a')} ${link('https://y.com/b')}]`],
    // A direction control ends the address, so none can show the link's own text reversed.
    ['https://x.com/\u202egnp.exe', `${link('https://x.com/')}\u202egnp.exe`],
    ['https://x.com/a\u2067b', `${link('https://x.com/a')}\u2067b`],
  ];
  for (const [text, want] of cases) assert.equal(ctx.fmtText(text), want, text);
});

test('fmtTime: hour and minute today, day and month before them otherwise', () => {
  const now = new Date();
  const at = (d, h, m) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), h, m).getTime();
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  const lastYear = new Date(now.getFullYear() - 1, 11, 24);
  assert.equal(ctx.fmtTime(at(now, 9, 5)), '09:05');
  assert.equal(ctx.fmtTime(at(now, 0, 0)), '00:00');
  const p2 = (n) => String(n).padStart(2, '0');
  assert.equal(ctx.fmtTime(at(yesterday, 23, 59)), `${p2(yesterday.getDate())}/${p2(yesterday.getMonth() + 1)} 23:59`);
  assert.equal(ctx.fmtTime(at(lastYear, 21, 30)), '24/12 21:30');
});

test('stored volumes treat every name as plain data', () => {
  for (const name of ['ana', '__proto__', 'constructor', 'toString']) {
    assert.equal(ctx.volOf(name), 100, name);
    ctx.setVol(name, 40);
    assert.equal(ctx.volOf(name), 40, name);
  }
  const rec = JSON.parse(ctx.localStorage.getItem('qv'));
  assert.deepEqual(Object.keys(rec.vol).sort(), ['__proto__', 'ana', 'constructor', 'toString']);
  assert.equal(Object.getPrototypeOf(run('cfg.vol')), run('Object.prototype'));
  // Up to 200 %; what a hand-edited record holds beyond is brought inside.
  for (const [v, want] of [[150, 150], [200, 200], [250, 200], [-5, 0], ['x', 100]]) {
    ctx.setVol('ana', v);
    assert.equal(ctx.volOf('ana'), want, String(v));
  }
  for (const name of ['bia', '__proto__', 'hasOwnProperty']) {
    assert.equal(ctx.hushOf(name), false, name);
    ctx.setHush(name, true);
    assert.equal(ctx.hushOf(name), true, name);
    ctx.setHush(name, false);
    assert.equal(ctx.hushOf(name), false, name);
  }
  ctx.setHush('bia', true);
  assert.deepEqual(JSON.parse(ctx.localStorage.getItem('qv')).hush, { bia: true });
  assert.equal(Object.getPrototypeOf(run('cfg.hush')), run('Object.prototype'));
});

test('first start: defaults plus a new installation id, stored at once', () => {
  const rec = JSON.parse(firstRecord);
  assert.match(rec.cid, /^[0-9a-f]{32}$/);
  assert.equal(rec.vad, -50);
  assert.equal(rec.quality, '720');
  assert.equal(rec.server, '');
});

test('config.js gives the page its own origin as default server only beside the local room', () => {
  const src = fs.readFileSync(path.join(__dirname, '../../client/config.js'), 'utf8');
  for (const [hostname, port, want] of [
    ['localhost', '8787', 'http://localhost:8787'], ['127.0.0.1', '8787', 'http://127.0.0.1:8787'],
    ['localhost', '8788', ''], ['localhost', '', ''], ['example.org', '8787', ''], ['localhost.example', '8787', ''],
    ['tagarel', '', ''],
  ]) {
    const c = { location: { hostname, port, origin: `http://${hostname}${port ? ':' + port : ''}` } };
    vm.createContext(c);
    vm.runInContext(src, c);
    assert.equal(c.QV_DEFAULT_SERVER, want, `${hostname}:${port}`);
  }
});

test('start-up migrations of the stored record', async () => {
  const LEGACY = run('LEGACY_SERVER');
  const host = (secrets) => ({ invoke: (cmd, a) => cmd === 'secret_get' ? Promise.resolve(secrets[a.key] ?? null) : Promise.resolve(null) });
  const cases = [
    // [what, load options, expected server, expected pass]
    ['password without server: the legacy server', { stored: '{"pass":"x"}' }, LEGACY, 'x'],
    ['a saved local test address is dropped', { stored: '{"server":"http://localhost:8787"}' }, '', ''],
    ['inside the host too, then the legacy server', { stored: '{"server":"http://localhost:8787","pass":"x"}', host: host({}) }, LEGACY, 'x'],
    ['the local room always uses its own origin', { stored: '{"server":"https://a.example","pass":"x"}', defaultServer: 'http://127.0.0.1:8787' }, 'http://127.0.0.1:8787', 'x'],
    ['another server stays', { stored: '{"server":"https://a.example","pass":"x"}' }, 'https://a.example', 'x'],
    ['the host password comes from protected storage', { stored: '{"server":"https://a.example"}', host: host({ pass: 'p' }) }, 'https://a.example', 'p'],
    ['a plain-text password of an old record wins', { stored: '{"server":"https://a.example","pass":"old"}', host: host({ pass: 'p' }) }, 'https://a.example', 'old'],
    ['an unreadable record: the defaults', { stored: '{nope' }, '', ''],
  ];
  for (const [what, opts, server, pass] of cases) {
    const { ctx: c, run: r } = loadPage(opts);
    await new Promise((res) => setImmediate(res));
    assert.equal(r('cfg.server'), server, what);
    assert.equal(r('cfg.pass'), pass, what);
    assert.match(r('cfg.cid'), /^[0-9a-f]{32}$/, what);
    if (opts.stored === '{nope') assert.equal(c.localStorage.getItem('qv.bad'), '{nope');
  }
});

test('the page published beside the room is every file of the client folder', () => {
  assert.deepEqual([...run('PAGE_FILES')].sort(), fs.readdirSync(path.join(__dirname, '../../client')).sort());
  // The page's noise reduction builds are the locked packages' own files, byte for byte.
  for (const [file, from] of [['rnnoise.wasm', '@jitsi/rnnoise-wasm/dist/rnnoise.wasm'],
    ['rnnoise-simd.wasm', '@sapphi-red/web-noise-suppressor/rnnoise_simd.wasm']]) {
    assert.ok(fs.readFileSync(path.join(__dirname, '../../client', file)).equals(fs.readFileSync(require.resolve(from))),
      `client/${file} is the package's`);
  }
});

test('scripts/invite.sh makes the link the page reads, with the password from standard input', () => {
  const { execFileSync } = require('node:child_process');
  const script = path.join(__dirname, '../../scripts/invite.sh');
  for (const [addr, pass] of [['https://tagarel.g.workers.dev', 'Ab-_9x'], ['https://tagarel.g.workers.dev//', 'sen há ç/?#'], ['http://localhost:8787', 'pw']]) {
    const link = execFileSync(script, [addr], { input: pass + '\n' }).toString().trim();
    const server = addr.replace(/\/+$/, '');
    assert.equal(link, ctx.inviteLink(ctx.makeInvite(server, pass), server), addr);
    assert.deepEqual({ ...ctx.readInvite(link) }, { s: server, p: pass });
    assert.equal(execFileSync(script, ['--code', addr], { input: pass }).toString().trim(), ctx.makeInvite(server, pass));
  }
  for (const [args, input] of [[['tagarel.g.workers.dev'], 'pw'], [['https://x.example'], '']]) {
    assert.throws(() => execFileSync(script, args, { input, stdio: ['pipe', 'pipe', 'pipe'] }), (e) => e.status === 2, String(args));
  }
});

test('TURN credentials are fetched anew before their ttl ends, and a connection on the relay restarts onto them', async () => {
  const TURN = { urls: ['turn:t.example:3478'], username: 'u', credential: 'c' };
  for (const [name, answer, due] of [
    ['four hours', { iceServers: [TURN], ttl: 14400 }, 10800000],
    ['a short ttl still waits a minute', { iceServers: [TURN], ttl: 20 }, 60000],
    ['no ttl: no refresh', { iceServers: [TURN] }, null],
  ]) {
    const timers = [];
    const { run } = loadPage({
      fetch: () => Promise.resolve({ ok: true, json: () => Promise.resolve(answer) }),
      setTimeout: (fn, ms) => { timers.push([fn, ms]); return timers.length; },
    });
    run("cfg.server = 'https://g.example.workers.dev'");
    assert.equal(await run("loadIce('https://g.example.workers.dev', 'pass=x')"), true, name);
    assert.deepEqual(JSON.parse(run('JSON.stringify(iceServers)')), [TURN], name);
    assert.deepEqual(timers.map(([, ms]) => ms), due === null ? [] : [due], name);
  }

  // The refresh: both connections get the new servers; only the one whose selected pair is relayed restarts.
  const timers = [];
  let n = 0;
  const { run } = loadPage({
    fetch: () => Promise.resolve({ ok: true, json: () => Promise.resolve({ iceServers: [{ ...TURN, username: 'u' + ++n }], ttl: 14400 }) }),
    setTimeout: (fn, ms) => { timers.push([fn, ms]); return timers.length; },
  });
  run(`cfg.server = 'https://g.example.workers.dev';
    window.fakePc = (type) => ({ config: {}, restarted: 0, signalingState: 'stable',
      getConfiguration() { return { bundlePolicy: 'balanced', iceServers: [] }; },
      setConfiguration(c) { this.config = c; },
      restartIce() { this.restarted++; },
      getStats: async () => new Map([['T', { type: 'transport', selectedCandidatePairId: 'P' }],
        ['P', { type: 'candidate-pair', localCandidateId: 'L' }], ['L', { type: 'local-candidate', candidateType: type }]]) });
    ws = { readyState: 1, send() {} };
    rtc.set('aaaaaaaa', { id: 'aaaaaaaa', pc: fakePc('relay') });
    rtc.set('bbbbbbbb', { id: 'bbbbbbbb', pc: fakePc('host') });`);
  await run("loadIce('https://g.example.workers.dev', 'pass=x')");
  await run("refreshIce('https://g.example.workers.dev', 'pass=x')");
  const seen = JSON.parse(run("JSON.stringify([...rtc.values()].map((r) => [r.pc.config.iceServers[0].username, r.pc.config.bundlePolicy, r.pc.restarted]))"));
  assert.deepEqual(seen, [['u2', 'balanced', 1], ['u2', 'balanced', 0]]);
  run("rtc.clear(); ws = null; cfg.server = ''");
});

test('push-to-talk keys are named as people say them', () => {
  for (const [code, key, name] of [
    ['Backquote', '`', 'Crase'], ['Backquote', "'", 'Apóstrofo'], ['BracketLeft', 'Dead', 'Acento agudo'], ['Quote', 'Dead', 'Til'],
    ['Slash', ';', 'Ponto e vírgula'], ['IntlBackslash', '\\', 'Barra invertida'], ['F8', 'F8', 'F8'], ['Space', ' ', 'Espaço'],
    ['ControlLeft', 'Control', 'Ctrl esquerdo'], ['KeyG', 'g', 'G'], ['Semicolon', 'ç', 'Ç'], ['Numpad5', '5', 'Teclado numérico 5'],
  ]) assert.equal(ctx.keyLabel(code, key), name, code + ' ' + key);
});

test('a key change the host refuses for its rate: the page says so, keeps the key in the window, and asks again when told', async () => {
  const timers = [];
  const asked = [];
  const host = { invoke: () => Promise.reject(new Error('none')), watchKey: (code) => {
    if (!code) return Promise.resolve({ global: true });
    asked.push(code);
    return asked.length === 1 ? Promise.reject(new Error('trocas de tecla demais em pouco tempo; tente de novo em 42 s')) : Promise.resolve({ global: true });
  } };
  const { run } = loadPage({ host, setTimeout: (fn, ms) => { timers.push([fn, ms]); return timers.length; } });
  run("cfg.micMode = 'ptt'; cfg.pttKey = 'KeyG'; pttChanged()");
  await new Promise((r) => setImmediate(r));
  assert.equal(run('pttGlobal'), false);
  assert.equal(run("$('#sPttHint').textContent"), 'Muitas trocas de tecla seguidas: por um minuto, ela só funciona com a janela do Tagarel em foco.');
  const retry = timers.find(([, ms]) => ms === 42250);
  assert.ok(retry, 'asks again once the host allows it: ' + timers.map(([, ms]) => ms));
  retry[0]();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(asked, ['KeyG', 'KeyG']);
  assert.equal(run('pttGlobal'), true);
  assert.equal(run("$('#sPttHint').textContent"), 'Funciona mesmo com o Tagarel em segundo plano.');
});
