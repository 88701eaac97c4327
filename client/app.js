// Tagarel web client: boot, entry screens, signaling, chat and the main interface.
// One classic script, run once top to bottom after config.js (QV_DEFAULT_SERVER). The call section
// (microphone, mesh, screen sharing, settings dialog) lives beside it and is reached through
// joinVoice, leaveVoice, teardownVoice, resyncVoice, onSignal, onWatch, onUnwatch, stopWatching, openSettings.
'use strict';

// ===== Constants ==========================================================================================

const SITE = 'https://tagarel.app';                         // maker's website: invite links, support page
const LEGACY_SERVER = 'https://tagarel.tagarel.workers.dev'; // the one server of installations from before invites
const STORE_KEY = 'qv';
const LEAVE_GRACE = 8000;       // a member in the call is announced gone only after this
const KEEPALIVE_TICK = 2000;
const PING_AFTER = 20000;       // send "ping" after this long without a pong
const PING_DEAD = 12000;        // an unanswered ping older than this means the socket died silently
const FIRST_TRIES = 5;          // extra attempts before the first welcome (a new server may still be propagating)
const FIRST_RETRY_MS = 2500;
const UPDATE_EVERY = 6 * 3600 * 1000;
const LOG_MAX = 260;            // children kept in the chat log
const GROUP_MS = 5 * 60 * 1000; // same author within this: one block
const DEFAULT_ICE = [{ urls: ['stun:stun.cloudflare.com:3478', 'stun:stun.l.google.com:19302'] }];
const PALETTE = ['#c0563b', '#3b7cc0', '#8a4fb8', '#c08a3b', '#2f9c80', '#c03b7a', '#5a6bd1', '#7a9c2e', '#b8443f', '#3a95b0'];
const SECRET_KEYS = ['pass', 'cf.token'];

// ===== State ==============================================================================================

const $ = (sel) => document.querySelector(sel);
const HOST = window.tagarelHost || null;   // the desktop host's bridge; absent in a browser
const CAN_SHARE = !!(navigator.mediaDevices && navigator.mediaDevices.getDisplayMedia);

// The stored record (see loadCfg). Secret fields live in the host's protected storage inside the host.
let cfg = defaults();
let cfgLoaded = false;
const legacyPlain = {};      // secrets found in plain text in an old record, kept there until stored protected
let secretsKnown = null;     // what the protected storage holds, as far as we know; null until read
let secretChain = Promise.resolve();

// Signaling (one WebSocket to the room).
let ws = null;               // current socket
let me = null;               // own member id, set by welcome
let retry = 0;               // reconnect attempts since the last welcome
let connecting = false;      // attempt under way, no welcome yet
let wantVoice = false;       // the user wants to be in the call (survives reconnects)
const peers = new Map();     // member id -> public member record, in arrival order, own record included
let iceServers = DEFAULT_ICE;
let firstTries = 0;          // failed attempts before the first welcome; reset only by a welcome
let lastPong = 0, pingAt = 0;
const pendingLeave = new Map(); // member id -> timer of its announced departure
let connTimer = 0;           // pending reconnect or first-connection retry

// Chat.
let lastMsg = null;          // last message drawn, decides grouping
let unread = 0;

// Page helpers.
let actx = null;             // the page's one AudioContext, made on first use
let toastTimer = 0;
let popId = null, popName = null; // member the volume pop-up acts on

// ===== Pure helpers =======================================================================================

function defaults() {
  return { server: '', name: '', pass: '', vad: -50, mic: '', out: '', quality: '720', vol: {} };
}

function esc(s) {
  return String(s == null ? '' : s).replace(/[&<>"']/g, (c) =>
    c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : c === '"' ? '&quot;' : '&#39;');
}

function color(name) {
  let h = 0;
  for (const ch of String(name)) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return PALETTE[h % 10];
}

function initial(name) {
  const t = String(name == null ? '' : name).trim();
  if (!t) return '?';
  return esc([...t][0].toUpperCase());
}

function avatar(name) {
  return '<div class="av" style="background:' + color(name) + '">' + initial(name) + '</div>';
}

function stripSlash(s) { return String(s).replace(/\/+$/, ''); }

function b64u(text) {
  const bytes = new TextEncoder().encode(String(text));
  let bin = '';
  for (let i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function unb64u(s) {
  s = String(s);
  if (!/^[A-Za-z0-9_-]*=*$/.test(s)) throw new Error('not base64url');
  let t = s.replace(/=+$/, '').replace(/-/g, '+').replace(/_/g, '/');
  while (t.length % 4) t += '=';
  const bin = atob(t);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

function makeInvite(s = cfg.server, p = cfg.pass) {
  return 'QV1.' + b64u(JSON.stringify({ s, p }));
}

function inviteLink(code = makeInvite()) {
  return SITE + '/convite#' + code;
}

// Finds an invite code anywhere in a text; the decoded object, or null.
function readInvite(text) {
  const m = /QV1\.([A-Za-z0-9_-]+)/.exec(text == null ? '' : String(text));
  if (!m) return null;
  let o;
  try { o = JSON.parse(unb64u(m[1])); } catch (e) { return null; }
  if (!o || typeof o !== 'object') return null;
  if (typeof o.s !== 'string' || !/^https?:\/\/[^\s/]/.test(o.s)) return null;
  if (typeof o.p !== 'string' || !o.p) return null;
  return o;
}

// An absolute http(s) address; anything else would be resolved against the page itself.
function validServer(s) {
  if (!/^https?:\/\/[^\s/]/.test(s)) return false;
  try { new URL(s); return true; } catch (e) { return false; }
}

function fmtTime(ts) {
  const d = new Date(ts), now = new Date();
  const p2 = (n) => String(n).padStart(2, '0');
  const hm = p2(d.getHours()) + ':' + p2(d.getMinutes());
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) return hm;
  return p2(d.getDate()) + '/' + p2(d.getMonth() + 1) + ' ' + hm;
}

// Message body: escaped text, web addresses as links, trailing punctuation left outside.
const URL_RE = /https?:\/\/[^\s<]+[^\s<.,;:!?)\]'"]/g;
function fmtText(text) {
  text = String(text == null ? '' : text);
  let out = '', at = 0;
  for (const m of text.matchAll(URL_RE)) {
    const u = esc(m[0]);
    out += esc(text.slice(at, m.index)) + '<a href="' + u + '" target="_blank" rel="noopener">' + u + '</a>';
    at = m.index + m[0].length;
  }
  return out + esc(text.slice(at));
}

// Stored volume of a name, 0..100. Names are user input: own properties only, so "__proto__" or
// "constructor" are ordinary names here.
function volOf(name) {
  const v = cfg.vol && Object.prototype.hasOwnProperty.call(cfg.vol, name) ? Number(cfg.vol[name]) : 100;
  return Number.isFinite(v) ? Math.max(0, Math.min(100, v)) : 100;
}

function setVol(name, v) {
  if (!cfg.vol || typeof cfg.vol !== 'object' || Array.isArray(cfg.vol)) cfg.vol = {};
  Object.defineProperty(cfg.vol, name, { value: v, writable: true, enumerable: true, configurable: true });
  save();
}

function newCid() {
  if (crypto.randomUUID) return crypto.randomUUID().replace(/-/g, '');
  // Plain-http pages on a LAN address are no secure context and lack randomUUID.
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40; b[8] = (b[8] & 0x3f) | 0x80;
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// ===== Call section seams =================================================================================
// The call section keeps inVoice, muted, deaf, screenTrack, watchers, watching and the mesh map rtc, and
// defines the call operations. They are read through these so that this script also runs without it.

function inCall() { return typeof inVoice !== 'undefined' && !!inVoice; }
function isMuted() { return typeof muted !== 'undefined' && !!muted; }
function isDeaf() { return typeof deaf !== 'undefined' && !!deaf; }
function isSharing() { return typeof screenTrack !== 'undefined' && !!screenTrack; }
function watchedId() { return typeof watching !== 'undefined' ? watching : null; }
function watcherCount() { return typeof watchers !== 'undefined' && watchers ? watchers.size : 0; }
function rtcOf(id) {
  if (typeof rtc === 'undefined' || !rtc) return null;
  return (rtc instanceof Map ? rtc.get(id) : rtc[id]) || null;
}
// Runs an operation of another section (call, server wizard) by name when that section defines it.
function seam(fn, ...args) {
  const f = window[fn];
  if (typeof f === 'function') return f(...args);
}

// ===== Stored record ======================================================================================

function loadCfg() {
  let stored = {};
  const raw = localStorage.getItem(STORE_KEY);
  try {
    const v = JSON.parse(raw == null ? '{}' : raw);
    if (v && typeof v === 'object' && !Array.isArray(v)) stored = v;
    else throw new Error('not an object');
  } catch (e) {
    // Keep the unreadable value aside rather than overwrite it with the defaults.
    console.warn('[qv] registro salvo ilegível; guardado em qv.bad');
    try { localStorage.setItem(STORE_KEY + '.bad', String(raw)); } catch (e2) { /* storage full */ }
  }
  cfg = Object.assign(defaults(), stored);
  if (!cfg.vol || typeof cfg.vol !== 'object' || Array.isArray(cfg.vol)) cfg.vol = {};
  if (HOST) {
    if (typeof cfg.pass === 'string' && cfg.pass) legacyPlain.pass = cfg.pass;
    if (cfg.cf && typeof cfg.cf === 'object' && typeof cfg.cf.token === 'string' && cfg.cf.token) legacyPlain['cf.token'] = cfg.cf.token;
  }
  if (QV_DEFAULT_SERVER) cfg.server = QV_DEFAULT_SERVER;
  else if (String(cfg.server).includes('localhost:8787')) cfg.server = '';
  cfgLoaded = true;
}

// After the secrets are known: the migration that needs the password, then the installation id.
function finishCfg() {
  if (cfg.pass && !cfg.server) cfg.server = LEGACY_SERVER;
  if (!cfg.cid) { cfg.cid = newCid(); save(); }
}

function getSecret(key) { return key === 'pass' ? cfg.pass : (cfg.cf && cfg.cf.token); }

function save() {
  if (!cfgLoaded) return;
  let rec = cfg;
  if (HOST) {
    rec = Object.assign({}, cfg);
    delete rec.pass;
    if (cfg.cf && typeof cfg.cf === 'object') { rec.cf = Object.assign({}, cfg.cf); delete rec.cf.token; }
    // A plain-text secret of an old record stays until the protected copy is confirmed.
    if (legacyPlain.pass !== undefined && legacyPlain.pass === cfg.pass) rec.pass = cfg.pass;
    if (legacyPlain['cf.token'] !== undefined && rec.cf && legacyPlain['cf.token'] === cfg.cf.token) rec.cf.token = cfg.cf.token;
  }
  try { localStorage.setItem(STORE_KEY, JSON.stringify(rec)); } catch (e) { console.warn('[qv] não consegui salvar as configurações'); }
  if (HOST) syncSecrets();
}

function syncSecrets() {
  if (!secretsKnown) return;
  for (const key of SECRET_KEYS) {
    const val = typeof getSecret(key) === 'string' ? getSecret(key) : '';
    if (secretsKnown[key] === val) continue;
    secretsKnown[key] = val;
    secretChain = secretChain
      .then(() => val ? HOST.invoke('secret_set', { key, value: val }) : HOST.invoke('secret_delete', { key }))
      .then(() => {
        if (legacyPlain[key] !== undefined && legacyPlain[key] === val) { delete legacyPlain[key]; save(); }
      }, (e) => {
        console.warn('[qv] armazenamento protegido falhou (' + key + '):', String(e));
        if (val) toast('Não consegui guardar a senha com segurança neste computador');
      });
  }
}

// Inside the host: read pass and cf.token from the protected storage before the entry decision.
async function loadSecrets() {
  const known = {};
  for (const key of SECRET_KEYS) {
    if (legacyPlain[key] !== undefined) { known[key] = undefined; continue; } // read as before; stored protected below
    let v = null;
    try { v = await HOST.invoke('secret_get', { key }); } catch (e) { console.warn('[qv] armazenamento protegido indisponível:', String(e)); }
    if (typeof v !== 'string') v = '';
    if (v) {
      if (key === 'pass') cfg.pass = v;
      else if (cfg.cf && typeof cfg.cf === 'object') cfg.cf.token = v;
    }
    known[key] = v;
  }
  secretsKnown = known;
  if (Object.keys(legacyPlain).length) save();
}

// ===== Page helpers =======================================================================================

const svg = (body) => '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">' + body + '</svg>';
const MIC = '<rect x="9" y="2.5" width="6" height="11.5" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7"/>';
const HEAD = '<path d="M4 15.5V12a8 8 0 0 1 16 0v3.5"/><rect x="3" y="14" width="4.5" height="7" rx="1.5"/><rect x="16.5" y="14" width="4.5" height="7" rx="1.5"/>';
const STRIKE = '<path d="M3 3l18 18"/>';
const I = {
  mic: svg(MIC),
  micOff: svg(MIC + STRIKE),
  head: svg(HEAD),
  headOff: svg(HEAD + STRIKE),
  screen: svg('<rect x="2.5" y="3.5" width="19" height="13" rx="2"/><path d="M8 21h8M12 16.5V21"/>'),
  leave: svg('<path d="M10 13.5a4.5 4.5 0 0 0 6.4.4l3-3a4.5 4.5 0 0 0-6.4-6.4l-1.7 1.7"/><path d="M14 10.5a4.5 4.5 0 0 0-6.4-.4l-3 3a4.5 4.5 0 0 0 6.4 6.4l1.7-1.7"/>'),
  gear: svg('<circle cx="12" cy="12" r="3"/><path d="M19.1 10.0 L21.7 10.5 L21.7 13.5 L19.1 14.0 L18.5 15.6 L19.9 17.8 L17.8 19.9 L15.6 18.5 L14.0 19.1 L13.5 21.7 L10.5 21.7 L10.0 19.1 L8.4 18.5 L6.2 19.9 L4.1 17.8 L5.5 15.6 L4.9 14.0 L2.3 13.5 L2.3 10.5 L4.9 10.0 L5.5 8.4 L4.1 6.2 L6.2 4.1 L8.4 5.5 L10.0 4.9 L10.5 2.3 L13.5 2.3 L14.0 4.9 L15.6 5.5 L17.8 4.1 L19.9 6.2 L18.5 8.4Z"/>'),
  call: svg('<path d="M3.5 9.5h3.5l5-4v13l-5-4H3.5z"/><path d="M15.5 9a4 4 0 0 1 0 6M18.5 6.5a7.5 7.5 0 0 1 0 11"/>'),
};

function toast(text) {
  const t = $('#toast');
  t.textContent = text;
  t.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.add('hidden'), 3500);
}

function audioCtx() {
  if (!actx) actx = new (window.AudioContext || window.webkitAudioContext)();
  return actx;
}

function sound(kind) {
  const notes = kind === 'join' ? [523, 784] : kind === 'leave' ? [784, 523] : null;
  if (!notes) return;
  try {
    const c = audioCtx();
    notes.forEach((f, i) => {
      const t0 = c.currentTime + 0.09 * i;
      const o = c.createOscillator(), g = c.createGain();
      o.type = 'sine';
      o.frequency.value = f;
      g.gain.setValueAtTime(0.0001, t0);
      g.gain.exponentialRampToValueAtTime(0.12, t0 + 0.01);
      g.gain.exponentialRampToValueAtTime(0.0001, t0 + 0.14);
      o.connect(g); g.connect(c.destination);
      o.start(t0); o.stop(t0 + 0.15);
    });
  } catch (e) { /* no audio: no sound */ }
}

// Calls through the bridge fail silently unless the caller says otherwise.
function hostCall(fn) {
  try { Promise.resolve(fn()).catch(() => {}); } catch (e) { /* ignored */ }
}

function openUrl(url) {
  if (HOST) hostCall(() => HOST.openUrl(url));
  else window.open(url, '_blank', 'noopener');
}

async function openHelp() {
  let v = '';
  if (HOST) { try { v = String((await HOST.version()) || ''); } catch (e) { v = ''; } }
  openUrl(SITE + '/suporte' + (v ? '?v=' + encodeURIComponent(v) : ''));
}

async function copy(text, msg = 'Copiado!') {
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.style.position = 'fixed'; ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand('copy'); } catch (e2) { /* nothing more to try */ }
    ta.remove();
  }
  toast(msg);
}

// ===== Entry screens ======================================================================================

function loginShown() { return !$('#login').classList.contains('hidden'); }

function view(name) {
  for (const v of document.querySelectorAll('#start .view')) v.classList.toggle('on', v.dataset.view === name);
  $('#start').classList.toggle('wide', name === 'setup' || name === 'done');
  const cur = document.querySelector('#start .view.on');
  const f = cur && cur.querySelector('input:not([readonly]):not([type=range]):not([type=checkbox]):not([type=radio]):not([type=hidden]), textarea:not([readonly])');
  if (f) f.focus();
}

function fillManual() {
  $('#fName').value = cfg.name || '';
  $('#fPass').value = cfg.pass || '';
  $('#fServer').value = cfg.server || '';
  let group = '';
  if (cfg.server && cfg.pass) { try { group = 'Grupo: ' + new URL(cfg.server).host; } catch (e) { group = ''; } }
  $('#fGroup').textContent = group;
  $('#fGo').disabled = false;
}

function showLogin() {
  $('#app').classList.add('hidden');
  $('#login').classList.remove('hidden');
  $('#fErr').textContent = '';
  if (cfg.server && (cfg.pass || QV_DEFAULT_SERVER)) {
    fillManual();
    view('manual');
    (cfg.name ? $('#fGo') : $('#fName')).focus();
  } else {
    view('home');
  }
}

function loginError(text) {
  connecting = false;
  showLogin();
  $('#fErr').textContent = text;
}

function showApp() {
  $('#login').classList.add('hidden');
  $('#app').classList.remove('hidden');
  $('#text').focus();
}

function goView(name) {
  if (name === 'join') {
    $('#jName').value = cfg.name || '';
    $('#jErr').textContent = '';
  } else if (name === 'manual') {
    fillManual();
    $('#fAdv').open = !cfg.server;
  } else if (name === 'setup') {
    // The server wizard comes with its own section; until then the button only says so.
    if (typeof openSetup !== 'function') { toast('A criação do servidor pelo app chega na próxima versão.'); return; }
    openSetup();
  }
  view(name);
}

function onJoinSubmit(e) {
  e.preventDefault();
  const inv = readInvite($('#jCode').value);
  const name = $('#jName').value.trim();
  if (!name) return;
  if (!inv) { $('#jErr').textContent = 'Esse código não parece um convite do Tagarel. Copie de novo, inteiro.'; return; }
  cfg.name = name;
  cfg.server = stripSlash(inv.s);
  cfg.pass = inv.p;
  save();
  $('#jErr').textContent = '';
  fillManual();
  view('manual');
  $('#fGo').disabled = true;
  connect();
}

function onManualSubmit(e) {
  e.preventDefault();
  if ($('#fGo').disabled) return;
  cfg.name = $('#fName').value.trim();
  cfg.pass = $('#fPass').value;
  cfg.server = stripSlash($('#fServer').value.trim()) || QV_DEFAULT_SERVER || cfg.server;
  if (!cfg.name) return;
  if (!cfg.server) { $('#fErr').textContent = 'Falta o endereço do servidor. Peça um convite pro dono do grupo.'; return; }
  save();
  $('#fErr').textContent = '';
  $('#fGo').disabled = true;
  connect();
}

// ===== Signaling ==========================================================================================

function base() { return stripSlash(cfg.server || ''); }

function send(obj) {
  if (ws && ws.readyState === 1) ws.send(JSON.stringify(obj));
}

function setState(patch) {
  const own = peers.get(me);
  if (own) Object.assign(own, patch);
  send(Object.assign({ type: 'state' }, patch));
  render();
}

function clearLeaves() {
  for (const t of pendingLeave.values()) clearTimeout(t);
  pendingLeave.clear();
}

function connect() {
  clearTimeout(connTimer); connTimer = 0;
  // A new entry (join form while start-up still waits on an old server) ends the earlier attempt: left
  // open, it would later enter its room unseen, or replace this very connection.
  if (ws) {
    const old = ws;
    ws = null;
    old.onmessage = old.onclose = null;
    try { old.close(4000); } catch (e) { /* already closed */ }
  }
  connecting = true;
  const b = base();
  const passPart = 'pass=' + encodeURIComponent(cfg.pass || '');
  if (!validServer(b)) { loginError('Endereço do servidor inválido'); return; }
  fetch(b + '/ice?' + passPart)
    .then((r) => (r.ok ? r.json() : null))
    .then((j) => { if (j && Array.isArray(j.iceServers)) iceServers = j.iceServers; })
    .catch(() => {});
  const voicePart = inCall()
    ? '&voice=1&mute=' + (isMuted() ? 1 : 0) + '&deaf=' + (isDeaf() ? 1 : 0) + '&sharing=' + (isSharing() ? 1 : 0)
    : '';
  let sock;
  try {
    sock = new WebSocket(b.replace(/^http/, 'ws') + '/ws?name=' + encodeURIComponent(cfg.name || '') +
      '&cid=' + cfg.cid + voicePart + '&' + passPart);
  } catch (e) {
    loginError('Endereço do servidor inválido');
    return;
  }
  ws = sock;
  lastPong = Date.now();
  pingAt = 0;
  sock.onmessage = (ev) => {
    if (sock !== ws) return;
    if (ev.data === 'pong') { lastPong = Date.now(); pingAt = 0; return; }
    let m;
    try { m = JSON.parse(ev.data); } catch (e) { return; }
    if (m && typeof m === 'object') onMsg(m);
  };
  sock.onclose = (ev) => onSockClose(sock, ev.code);
}

function onSockClose(sock, code) {
  if (sock !== ws) return;
  sock.onmessage = sock.onclose = null;
  const wasIn = !!me;
  ws = null;
  console.log('[qv] conexão do chat caiu', code);
  const final = code === 4001 || code === 4002 || code === 4000 || (!wasIn && connecting && loginShown());
  if (!final) {
    $('#banner').classList.remove('hidden');
    const delay = Math.min(1000 * 2 ** retry, 10000);
    retry++;
    connTimer = setTimeout(connect, delay);
    return;
  }
  me = null;
  seam('teardownVoice', true);
  peers.clear();
  clearLeaves();
  $('#banner').classList.add('hidden');
  if (code === 4001) {
    wantVoice = false;
    loginError('Senha incorreta');
  } else if (code === 4002) {
    wantVoice = false;
    connecting = false;
    showLogin();
    $('#fErr').textContent = 'Você entrou em outro lugar (outra aba ou janela).';
  } else if (code === 4000) {
    // logout by the user
  } else if (!wasIn && firstTries++ < FIRST_TRIES) {
    connecting = false;
    $('#fErr').textContent = 'Conectando…';
    connTimer = setTimeout(connect, FIRST_RETRY_MS);
  } else {
    loginError('Não consegui conectar ao servidor');
  }
}

function keepalive() {
  if (!ws || ws.readyState !== 1) return;
  const now = Date.now();
  if (pingAt && now - pingAt > PING_DEAD) {
    const s = ws;
    try { s.close(); } catch (e) { /* already closing */ }
    onSockClose(s, 1006);
  } else if (!pingAt && now - lastPong > PING_AFTER) {
    ws.send('ping');
    pingAt = now;
  }
}

function disconnect() {
  $('#settings').classList.add('hidden');
  if (inCall()) seam('leaveVoice');
  wantVoice = false;
  clearTimeout(connTimer); connTimer = 0;
  const s = ws;
  ws = null;
  me = null;
  connecting = false;
  if (s) {
    s.onmessage = s.onclose = null;
    try { s.close(4000); } catch (e) { /* already closed */ }
  }
  peers.clear();
  clearLeaves();
  $('#banner').classList.add('hidden');
}

function onMsg(m) {
  switch (m.type) {
    case 'welcome': {
      const sameMe = me === m.you;
      me = m.you;
      retry = 0; firstTries = 0; connecting = false;
      peers.clear();
      for (const p of Array.isArray(m.peers) ? m.peers : []) if (p && typeof p.id === 'string') peers.set(p.id, p);
      for (const [id, t] of pendingLeave) if (peers.has(id)) { clearTimeout(t); pendingLeave.delete(id); }
      $('#banner').classList.add('hidden');
      showApp();
      seam('maybeUpdateServer');
      renderHistory(Array.isArray(m.history) ? m.history : []);
      if (inCall() && sameMe) seam('resyncVoice');
      else {
        if (inCall()) seam('teardownVoice', true);
        if (wantVoice) seam('joinVoice');
      }
      render();
      break;
    }
    case 'peer': {
      const p = m.peer;
      if (!p || typeof p.id !== 'string') break;
      const old = peers.get(p.id);
      const back = pendingLeave.has(p.id);
      if (back) { clearTimeout(pendingLeave.get(p.id)); pendingLeave.delete(p.id); }
      peers.set(p.id, p);
      if (p.id !== me) {
        const r = rtcOf(p.id);
        if (back && r && r.pc && (r.pc.connectionState === 'failed' || r.pc.connectionState === 'closed')) seam('resetPeer', p.id);
        const wasVoice = !!(old && old.voice);
        if (wasVoice && !p.voice) seam('closePeer', p.id);
        // After a room restart a member comes back as a new `peer` while its voice connection never stopped:
        // that is no entry to the call.
        if (inCall() && p.voice && !wasVoice && !seam('voiceLinked', p.id)) { sound('join'); sys(p.name + ' entrou na call'); }
        if (inCall() && !p.voice && wasVoice) { sound('leave'); sys(p.name + ' saiu da call'); }
        if (watchedId() === p.id && !p.sharing) seam('stopWatching', false);
      }
      render();
      break;
    }
    case 'leave': {
      const id = m.id;
      if (!peers.has(id) || pendingLeave.has(id)) break;
      const rec = peers.get(id);
      const finish = () => {
        pendingLeave.delete(id);
        const cur = peers.get(id) || rec;
        if (cur.voice && inCall()) { sound('leave'); sys(cur.name + ' saiu da call'); }
        seam('closePeer', id);
        peers.delete(id);
        if (watchedId() === id) seam('stopWatching', false);
        render();
      };
      if (rec.voice) pendingLeave.set(id, setTimeout(finish, LEAVE_GRACE));
      else finish();
      break;
    }
    case 'chat':
      if (m.msg && typeof m.msg === 'object') addMsg(m.msg, true);
      break;
    case 'signal': seam('onSignal', m.from, m.data); break;
    case 'watch': seam('onWatch', m.from); break;
    case 'unwatch': seam('onUnwatch', m.from); break;
    default: break; // "error" and unknown types: the close code that follows decides
  }
}

// ===== Chat log ===========================================================================================

function atBottom(log) { return log.scrollHeight - log.scrollTop - log.clientHeight < 60; }

function addMsg(m, live) {
  const log = $('#log');
  const empty = log.querySelector(':scope > .empty');
  if (empty) empty.remove();
  const bottom = atBottom(log);
  const name = String(m.name == null ? '' : m.name);
  const cont = lastMsg && lastMsg.name === name && m.ts - lastMsg.ts < GROUP_MS;
  const el = document.createElement('div');
  if (cont) {
    el.className = 'msg c';
    el.innerHTML = '<div class="b">' + fmtText(m.text) + '</div>';
  } else {
    el.className = 'msg';
    el.innerHTML = avatar(name) + '<div class="col"><div class="h"><span class="w" style="color:' + color(name) + '">' +
      esc(name) + '</span><span class="t">' + fmtTime(m.ts) + '</span></div><div class="b">' + fmtText(m.text) + '</div></div>';
  }
  log.appendChild(el);
  lastMsg = { name, ts: m.ts };
  while (log.children.length > LOG_MAX) log.firstElementChild.remove();
  const own = me != null && peers.has(me) && name === peers.get(me).name;
  if (bottom || own) log.scrollTop = log.scrollHeight;
  if (live && !own && (document.hidden || !document.hasFocus())) {
    unread++;
    document.title = '(' + unread + ') Tagarel';
    if (HOST) hostCall(() => HOST.requestAttention());
  }
}

function sys(text) {
  const log = $('#log');
  const bottom = atBottom(log);
  const el = document.createElement('div');
  el.className = 'sys';
  el.textContent = '→ ' + text;
  log.appendChild(el);
  lastMsg = null;
  if (bottom) log.scrollTop = log.scrollHeight;
}

function renderHistory(list) {
  const log = $('#log');
  log.textContent = '';
  lastMsg = null;
  if (!list.length) {
    const el = document.createElement('div');
    el.className = 'empty';
    el.textContent = 'Nenhuma mensagem ainda. Manda um "salve"!';
    log.appendChild(el);
  }
  for (const m of list) if (m && typeof m === 'object') addMsg(m, false);
  log.scrollTop = log.scrollHeight;
}

function grow() {
  const t = $('#text');
  t.style.height = 'auto';
  t.style.height = Math.min(t.scrollHeight, 140) + 'px';
}

function onTextKey(e) {
  if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
  e.preventDefault();
  const t = $('#text');
  const text = t.value.trim();
  if (!text || !ws || ws.readyState !== 1) return;
  send({ type: 'chat', text });
  t.value = '';
  grow();
}

// ===== Main interface =====================================================================================

function userRow(p) {
  const mine = p.id === me;
  let st = '';
  if (p.sharing && !mine) st += '<button class="watch" type="button" data-watch="' + esc(p.id) + '" title="Assistir a tela">' + I.screen + '</button>';
  if (p.deaf) st += '<span class="si off">' + I.headOff + '</span>';
  else if (p.mute) st += '<span class="si off">' + I.micOff + '</span>';
  return '<div class="user" data-id="' + esc(p.id) + '">' + avatar(p.name) +
    '<span class="nm"><span class="n">' + esc(p.name) + '</span>' + (mine ? ' <span class="you">(você)</span>' : '') + '</span>' +
    '<span class="st">' + st + '</span></div>';
}

function icBtn(act, icon, title, cls) {
  return '<button class="ic' + (cls ? ' ' + cls : '') + '" type="button" data-act="' + act + '" title="' + title + '">' + icon + '</button>';
}

function ownPanel() {
  const own = peers.get(me);
  const name = own ? own.name : cfg.name;
  if (inCall()) {
    const sharing = isSharing(), mu = isMuted(), de = isDeaf();
    return '<div class="vline"><span>Voz</span><div class="meter live"><i></i></div></div><div class="btns">' +
      icBtn('mute', mu ? I.micOff : I.mic, mu ? 'Ativar microfone' : 'Mutar microfone', mu ? 'off' : '') +
      icBtn('deaf', de ? I.headOff : I.head, de ? 'Voltar a ouvir' : 'Ensurdecer', de ? 'off' : '') +
      (CAN_SHARE ? icBtn('share', I.screen, sharing ? 'Parar de compartilhar' : 'Compartilhar tela', sharing ? 'on' : '') : '') +
      icBtn('settings', I.gear, 'Configurações', '') +
      icBtn('leave', I.leave, 'Sair da call', 'danger') + '</div>';
  }
  return '<div class="who">' + avatar(name) + '<div class="wn"><b>' + esc(name) + '</b><small>fora da call</small></div></div>' +
    '<div class="joinrow"><button class="primary join" type="button" data-act="join">' + I.call + '<span>Entrar na call</span></button>' +
    icBtn('settings', I.gear, 'Configurações', '') + '</div>';
}

function shareBars(voiced) {
  let out = '';
  if (isSharing()) {
    const own = peers.get(me);
    out += '<div class="bar"><span class="dot live"></span><span class="bt"><b>' + esc(own ? own.name : cfg.name) +
      '</b>\u00a0está compartilhando a tela · ' + watcherCount() + ' assistindo</span>' +
      '<button class="ghost" type="button" data-act="share">Parar compartilhamento</button></div>';
  }
  const w = watchedId();
  for (const p of voiced) {
    if (!p.sharing || p.id === me || p.id === w) continue;
    out += '<div class="bar"><span class="dot live"></span><span class="bt"><b>' + esc(p.name) +
      '</b>\u00a0está compartilhando a tela</span><button class="primary sm" type="button" data-watch="' + esc(p.id) + '">Assistir</button></div>';
  }
  return out;
}

function render() {
  if (!me) return;
  const all = [...peers.values()];
  const voiced = all.filter((p) => p.voice), others = all.filter((p) => !p.voice);
  $('#voiceHdr').textContent = voiced.length ? 'Na call — ' + voiced.length : 'Ninguém na call';
  $('#voiceList').innerHTML = voiced.map(userRow).join('');
  $('#onlineHdr').textContent = 'Online — ' + others.length;
  $('#onlineHdr').classList.toggle('hidden', !others.length);
  $('#onlineList').innerHTML = others.map(userRow).join('');
  $('#me').innerHTML = ownPanel();
  $('#shares').innerHTML = shareBars(voiced);
}

function doAct(act) {
  if (act === 'join') seam('joinVoice');
  else if (act === 'leave') seam('leaveVoice');
  else if (act === 'mute') seam('toggleMute');
  else if (act === 'deaf') seam('toggleDeaf');
  else if (act === 'share') seam(isSharing() ? 'stopShare' : 'startShare');
  else if (act === 'settings') seam('openSettings');
}

// One handler for every click of the page: outside addresses first, then views, watch and actions.
function onClick(e) {
  const t = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
  if (!t) return;
  const u = t.closest('[data-url]');
  if (u) { e.preventDefault(); openUrl(u.getAttribute('data-url')); return; }
  const a = t.closest('a[href]');
  if (a && HOST && !a.getAttribute('href').startsWith('#')) { e.preventDefault(); openUrl(a.href); return; }
  const g = t.closest('[data-go]');
  if (g) { e.preventDefault(); goView(g.dataset.go); return; }
  const d = t.closest('[data-act],[data-watch]');
  if (!d) return;
  if (d.hasAttribute('data-watch')) seam('watch', d.getAttribute('data-watch'));
  else doAct(d.getAttribute('data-act'));
}

function onContextMenu(e) {
  const row = e.target instanceof Element && e.target.closest('.user');
  if (!row) return;
  const id = row.dataset.id;
  if (id === me || !peers.has(id)) return;
  e.preventDefault();
  popId = id;
  popName = peers.get(id).name;
  $('#popName').textContent = 'Volume de ' + popName;
  $('#popVol').value = String(volOf(popName));
  const pop = $('#pop');
  pop.style.left = Math.min(e.clientX, window.innerWidth - 220) + 'px';
  pop.style.top = e.clientY + 'px';
  pop.classList.remove('hidden');
}

function onPopVol() {
  if (popName == null) return;
  const v = Number($('#popVol').value);
  setVol(popName, v);
  const r = rtcOf(popId);
  if (r && r.audio) r.audio.volume = v / 100;
}

async function checkUpdate() {
  if (!HOST) return;
  let v;
  try { v = await HOST.invoke('check_update', {}); } catch (e) { return; }
  if (!v) return;
  $('#upText').textContent = 'Nova versão do Tagarel disponível (' + String(v) + ').';
  $('#update').classList.remove('hidden');
}

async function installUpdate() {
  const b = $('#upGo');
  if (inCall() && !confirm('Atualizar agora vai te tirar da call por alguns segundos. Continuar?')) return;
  b.disabled = true;
  b.textContent = 'Baixando…';
  try {
    await HOST.invoke('install_update', {});
  } catch (e) {
    b.disabled = false;
    b.textContent = 'Tentar de novo';
    toast('Não consegui atualizar agora');
  }
}

// ===== Wiring =============================================================================================

function wire() {
  document.addEventListener('click', onClick);
  document.addEventListener('contextmenu', onContextMenu);
  document.addEventListener('mousedown', (e) => {
    const pop = $('#pop');
    if (!pop.classList.contains('hidden') && !pop.contains(e.target)) pop.classList.add('hidden');
  }, true);
  $('#popVol').addEventListener('input', onPopVol);
  $('#joinForm').addEventListener('submit', onJoinSubmit);
  $('#loginForm').addEventListener('submit', onManualSubmit);
  $('#text').addEventListener('keydown', onTextKey);
  $('#text').addEventListener('input', grow);
  window.addEventListener('focus', () => { unread = 0; document.title = 'Tagarel'; });
  setInterval(keepalive, KEEPALIVE_TICK);
  if (HOST) {
    $('#wMin').addEventListener('click', () => hostCall(() => HOST.minimize()));
    $('#wMax').addEventListener('click', () => hostCall(() => HOST.toggleMaximize()));
    $('#wClose').addEventListener('click', () => hostCall(() => HOST.close()));
    $('#upGo').addEventListener('click', installUpdate);
    $('#upLater').addEventListener('click', () => $('#update').classList.add('hidden'));
    checkUpdate();
    setInterval(checkUpdate, UPDATE_EVERY);
  } else {
    window.addEventListener('beforeunload', (e) => {
      if (inCall()) { e.preventDefault(); e.returnValue = ''; }
    });
  }
}

// The page address may carry an invite: for another group it opens the join form filled in.
function entry() {
  const inv = readInvite(location.hash);
  if (inv) history.replaceState(null, '', location.pathname);
  if (inv && !(stripSlash(inv.s) === cfg.server && inv.p === cfg.pass)) {
    showLogin();
    view('join');
    $('#jCode').value = makeInvite(inv.s, inv.p);
    $('#jName').value = cfg.name || '';
    $('#jErr').textContent = '';
    $('#jName').focus();
    return;
  }
  if (cfg.name && cfg.pass && cfg.server) {
    showLogin();
    $('#fGo').disabled = true;
    connect();
    return;
  }
  showLogin();
}

// ===== Start ==============================================================================================

async function start() {
  document.body.classList.add(HOST ? 'desktop' : 'web');
  loadCfg();
  wire();
  seam('initMedia');
  try {
    if (navigator.locks && navigator.locks.request) {
      navigator.locks.request('qv-acordado', { mode: 'exclusive' }, () => new Promise(() => {})).catch(() => {});
    }
  } catch (e) { /* no Web Locks: the page may be throttled while hidden */ }
  if (HOST) await loadSecrets();
  else secretsKnown = {};
  finishCfg();
  entry();
}

start();
