// Tagarel web client: boot, entry screens, signaling, chat, the main interface and the call (microphone
// behind a voice-activity gate, the peer mesh, screen sharing, the settings dialog).
// One classic script, run once top to bottom after config.js (QV_DEFAULT_SERVER).
'use strict';

// ===== Constants ==========================================================================================

const SITE = 'https://tagarel.app';                         // maker's website: the support page
const LEGACY_SERVER = 'https://tagarel.tagarel.workers.dev'; // the one server of installations from before invites
const STORE_KEY = 'qv';
const LEAVE_GRACE = 8000;       // a member in the call is announced gone only after this
const KEEPALIVE_TICK = 2000;
const PING_AFTER = 20000;       // send "ping" after this long without a pong
const PING_DEAD = 12000;        // an unanswered ping older than this means the socket died silently
const PROBE_DEAD = 2500;        // the same for a ping sent because a voice path was lost
const PROBE_SILENT = 1000;      // and for one sent because a voice path went silent (the room answers in ms)
const FIRST_TRIES = 5;          // extra attempts before the first welcome (a new server may still be propagating)
const FIRST_RETRY_MS = 2500;
const UPDATE_EVERY = 6 * 3600 * 1000;
const LOG_MAX = 260;            // children kept in the chat log
const TEXT_MAX = 2000;          // the room keeps this much of a message (the message box's own limit)
const TEXT_WARN = 1800;         // from here on the box shows what is left
const GROUP_MS = 5 * 60 * 1000; // same author within this: one block
const BAD_INVITE = 'Esse código não parece um convite do Tagarel. Copie de novo, inteiro.';
const NO_ROOM = 'Não consegui conectar ao servidor. Confira sua internet e o endereço do convite; se estiver tudo certo, ' +
  'o servidor pode estar fora do ar: avise o dono do grupo.';
const ROOM_FULL = 'O grupo está cheio: 50 pessoas é o máximo. Tente mais tarde.';
const CALL_FULL = 'A call está cheia: 16 pessoas é o máximo.';
// The room's close codes, and the page's own for a logout; each ends the session for good.
const CLOSE_LOGOUT = 4000, CLOSE_BAD_PASSWORD = 4001, CLOSE_REPLACED = 4002, CLOSE_FULL = 4003;
const SOUND_GAP = 300;          // at most one sound of a kind this often
const NOTIFY_GAP = 5000;        // at most one desktop notification this often
const DEFAULT_ICE = [{ urls: ['stun:stun.cloudflare.com:3478', 'stun:stun.l.google.com:19302'] }];
const PALETTE = ['#c0563b', '#3b7cc0', '#8a4fb8', '#c08a3b', '#2f9c80', '#c03b7a', '#5a6bd1', '#7a9c2e', '#b8443f', '#3a95b0'];
const SECRET_KEYS = ['pass', 'cf.token'];

// The call.
const GATE_HOLD = 450;          // the gate stays open this long after the last loud report
const SPEAKING_DB = -58;        // a remote member above this level shows as speaking
const LEVEL_STALE = 500;        // a remote level older than this is no longer heard
const MESH_TICK = 2000;
const CALL_LOWER = 3000, CALL_HIGHER = 12000;   // no connection yet: who calls, after how long
const REBUILD_AFTER = 8000, DROP_AFTER = 20000; // connection not connected: lower id rebuilds, higher drops
// The mesh's bounds. The room takes at most this many into the call, about what a full mesh of browser connections
// carries before upload and CPU give out, and far above a group of friends; the page builds no more either.
const MESH_MAX = 16;            // members in the call, oneself included
const CAND_MAX = 40;            // remote candidates taken per connection and ICE generation: a real side has a few
const REPLACE_EVERY = 1000;     // a member replaces its connection at most this often (a rebuild: every 8 s at most)
const LINK_LATE = 10000;        // a voice connection not up by then is shown as not getting through
// ICE "disconnected" this long: restart ICE, well before the rebuild. The lower id goes first, so that the two
// sides' restarts seldom cross; the higher one still restarts against a peer that never does.
const RESTART_LOWER = 1000, RESTART_HIGHER = 2000;
// A connection still "connected" that has brought no voice packet for SILENT_AFTER lost its path unannounced
// (the addresses changed under a link that stayed up): the browser calls it "disconnected" only 5-6 s later.
// A muted or quiet member still sends a packet at least every 450 ms (Opus DTX), so this is two missed in a
// row. The socket is probed sooner, since a ping costs nothing and only an unanswered one closes it.
const SILENCE_TICK = 250, SILENT_PROBE = 700, SILENT_AFTER = 1200;
const OPUS_TUNE = ';usedtx=1;maxaveragebitrate=40000';
// The voice on each connection follows its path (tuneVoice). On the test network (tests/network: a 64 kbit/s
// uplink behind a 1 s queue, random loss) a filling queue shows as a round trip hundreds of ms above the least
// seen, while random loss of 10 or 20 % leaves it within a few ms: the round trip tells congestion, where RED's
// second copy only adds to the queue, from loss, where it rebuilds what was lost.
const QUEUE_MS = 150;           // round trip this much above the least seen: a queue builds on the path
// Loss %, from the other side's reports (every 2.5-7.5 s). RED costs twice the codec's bytes, so it waits for a
// second report above RED_ON, or one above RED_ON_NOW; under RED_OFF for RED_OFF_AFTER ends it. At 1-2 % Opus
// in-band FEC alone conceals nearly all; above RED_MAX the loss is a full queue's, not the line's.
const RED_ON = 2, RED_ON_NOW = 6, RED_MAX = 30, RED_OFF = 0.5, RED_OFF_AFTER = 30000;
const TUNE_HOLD = 4000;         // after a change: by then the round trip and the reports show its effect
// The rate's ceiling per connection, bit/s. A queue sets it to VOICE_MIN at once: connections sharing one thin
// uplink each estimate the path alone, and one of them could keep the full rate while the other starved
// (measured: 0.58 of the samples concealed on one, 0.05 on the other). A clear path lifts it a quarter at a
// time, every TUNE_UP_AFTER, and not to the rate that last queued within CEIL_KEEP.
const VOICE_MAX = 40000, VOICE_MIN = 16000;
const TUNE_UP_AFTER = 10000, CEIL_KEEP = 60000;
const PTT_TAIL = 200;           // push-to-talk: the gate stays open this long after the key is let go

// The server wizard and owner maintenance: Cloudflare's public addresses, the script and its room binding.
const CF_DASH = 'https://dash.cloudflare.com';
const WORKERS_DOMAIN = 'workers.dev';
const SCRIPT = 'tagarel';
const DO_BINDING = { type: 'durable_object_namespace', name: 'ROOM', class_name: 'Room' };
const DO_MIGRATION = { new_tag: 'v1', new_sqlite_classes: ['Room'] };  // sent with the first upload only
const COMPAT_DATE = '2025-06-01';
// Cloudflare's error codes the wizard tells apart.
const CF_ACCOUNT_TOKEN = 1001;    // seen for account tokens that are fine otherwise: not a bad key
const CF_SCRIPT_MISSING = 10007;  // no script of that name on the account
const SFU_SINCE = 8;  // the room's first version that takes an SFU app (server/index.js's VERSION)
// The page's own files, published beside the room so that friends with only a browser get this very page.
const PAGE_FILES = ['index.html', 'app.js', 'style.css', 'config.js', 'logo.svg', 'icon-192.png', 'icon-512.png', 'manifest.webmanifest',
  'rnnoise.wasm', 'rnnoise-simd.wasm'];
// The room's routes reach the script even if a file of that name were ever published.
const ROOM_ROUTES = ['/v', '/ice', '/ws'];
// An account token with Workers Scripts (write), Realtime and Account Settings (read) already ticked.
const TOKEN_URL = CF_DASH + '/?to=/:account/api-tokens&name=Tagarel&permissionGroupKeys=' + encodeURIComponent(JSON.stringify([
  { key: 'e086da7e2179491d91ee5f35b3ca210a', type: 'edit' },
  { key: 'de62b15d79cc4d8d9c7b443c656eadbd', type: 'edit' },
  { key: 'c1fde68c7bcc44588cbb6ddbc16d6480', type: 'read' },
]));
const ONLINE_EVERY = 3000, ONLINE_LIMIT = 240000;  // a new subdomain takes a minute or two to exist

// ===== State ==============================================================================================

const $ = (sel) => document.querySelector(sel);
const HOST = window.tagarelHost || null;   // the desktop host's bridge; absent in a browser
const CAN_SHARE = !!(navigator.mediaDevices && navigator.mediaDevices.getDisplayMedia);
// A phone or tablet without a keyboard or mouse: push-to-talk is a button to hold instead of a key.
const TOUCH_ONLY = !!(window.matchMedia && matchMedia('(hover: none) and (pointer: coarse)').matches && !matchMedia('(any-pointer: fine)').matches);

// The stored record (see loadCfg). Secret fields live in the host's protected storage inside the host.
let cfg = defaults();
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
let roomRtt = 0;             // the last ping's round trip to the room, ms
let rttAt = 0, rttDone = 0;  // when the timed ping went out (0: none on its way); when its pong came
let linksBusy = false, shownLinks = ''; // measureLinks under way; the marks' states as last drawn
const notUp = new Map();     // member id -> since when it has been in the call without a working voice connection
let probeTimer = 0;         // pending check of a probe ping (probeSocket)
let silenceTimer = 0, silenceBusy = false;   // the voice connections' packet counts (watchSilence)
const pendingLeave = new Map(); // member id -> timer of its announced departure
let connTimer = 0;           // pending reconnect or first-connection retry
let iceRefresh = 0;          // pending fetch of new TURN credentials before the current ones end

// Chat.
let lastMsg = null;          // last message drawn, decides grouping
// Own messages not yet come back from the room, which broadcasts each one to its sender too: { text, at, sent, el }.
// Typed while the room is away they wait here; sent into a socket that turned out dead, the welcome's history says
// whether they arrived. Either way each goes once.
const outbox = [];
let clockSkew = 0;           // this clock minus the room's, from the last live message
const sysLines = [];         // the log's system lines ({ name, what, at }), drawn again after a reconnect
let unread = 0;
let notifiedAt = 0;          // when the last desktop notification went out
let hostFocused = null;      // the host's window has the focus (its events); null: no word from the host
let trayCall = 'false,false,false'; // the call's state as the host's tray menu knows it (out of the call at start)
let logPinned = true;        // the user is at the log's bottom, so the log follows it through resizes
let pinTop = 0;              // the log's scroll position when it was last at the bottom

// Page helpers.
let actx = null;             // the page's one AudioContext, made on first use
let toastTimer = 0;
let hintTimer = 0;           // hides the first full screen's hint
const soundAt = {};           // kind -> when it last played
let popId = null, popName = null; // member the volume pop-up acts on
let settingsOpener = null;   // what had the focus when the settings dialog opened; it gets it back
let askDone = null;          // the open question card's answer (ask)
let renderPending = false;   // the room's presence is drawn at the next frame (renderSoon)

// The call.
let inVoice = false;
let joining = false;            // a join is opening the microphone or waiting for the audio context
let mic = null, micTrack = null;
let vadTrack = null, vadAn = null, vadNode = null, vadSrc = null, vadModule = null, vadGen = 0;
let muted = false, deaf = false;
let vadOpen = false, lastLoud = 0, micLevel = -100;
let pttHeld = false, pttTimer = 0;  // push-to-talk key held; the tail after its release
let holdId = null;              // the pointer holding the touch screen's talk button
let pttWait = 0, pttRetry = 0;  // the host refused a key change until then; the timer that asks again
let pttGlobal = false;          // the host watches the key system-wide, so the page's own key events are not needed
let callGlobal = { mute: false, deaf: false };  // the same for the call's switch keys
let captureFor = 'ptt';         // the key the capture chooses: 'ptt', 'mute' or 'deaf'
let keyCapture = null;          // the settings dialog is waiting for the next key (its keydown handler)
let wakeLock = null, wantAwake = false;
const levelBuf = new Float32Array(512);  // the one buffer every analyser read uses

const rtc = new Map();          // member id -> connection record
const noRtc = new Map();        // member id -> when the watchdog first saw it in the call without a connection
const refused = new Map();      // member id -> connections to it the engine refused in a row

let screenStream = null, screenTrack = null;
const watchers = new Set();     // members who asked to watch the user's screen
let watching = null;            // member whose screen the user watches

// Live collections, looked up once so the indicator loop allocates nothing.
let userRows = null, liveMeters = null;
let indTimer = 0, meshTimer = 0, vadTimer = 0; // the call's loops, running only while needed (syncLoops)
let idleTimer = 0;              // pending suspension of the audio context after the call

// Owner maintenance: the version check runs at most once per page life.
let serverChecked = false;
// What the room says of its SFU app: 'on', 'off' (the owner keeps the group on the mesh) or 'none' (no app, or an older room).
let roomSfu = 'none';
// The owner's change of the SFU switch: the state it asked for and the welcome count when it went out; `done` once
// Cloudflare took it. The switch shows the change until a welcome after it.
let sfuChange = null;
let welcomes = 0;

// ===== Pure helpers =======================================================================================

function defaults() {
  return { server: '', name: '', pass: '', vad: -50, mic: '', out: '', quality: '720', vol: {}, hush: {}, micMode: 'vad', pttKey: '', pttName: '',
    muteKey: '', muteName: '', deafKey: '', deafName: '' };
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

// The group's own server serves the page, which opens the join form from the code in its fragment.
function inviteLink(code = makeInvite(), server = cfg.server) {
  return stripSlash(server || '') + '/#' + code;
}

// Finds an invite code anywhere in a text; the decoded object, or null.
function readInvite(text) {
  const m = /QV1\.([A-Za-z0-9_-]+)/.exec(text == null ? '' : String(text));
  if (!m) return null;
  let o;
  try { o = JSON.parse(unb64u(m[1])); } catch (e) { return null; }
  if (!o || typeof o !== 'object') return null;
  if (typeof o.s !== 'string' || !/^https?:\/\/[^\s/]/.test(o.s) || !wellFormed(o.s)) return null;
  if (typeof o.p !== 'string' || !o.p || !wellFormed(o.p)) return null;
  return o;
}

// No half of a surrogate pair on its own: such text has no UTF-8 form, so it cannot go into an address.
function wellFormed(s) { return !/\p{Cs}/u.test(s); }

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
// An address also ends at a direction control, so none inside it can show it reversed ("exe.png").
const URL_RE = /https?:\/\/[^\s<\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]+[^\s<.,;:!?)\]'"\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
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

// Stored volume of a name, 0..VOL_MAX %, and "Silenciar pra mim". Names are user input: own properties only, so
// "__proto__" or "constructor" are ordinary names here.
const VOL_MAX = 200;
function volOf(name) {
  const v = cfg.vol && Object.prototype.hasOwnProperty.call(cfg.vol, name) ? Number(cfg.vol[name]) : 100;
  return Number.isFinite(v) ? Math.max(0, Math.min(VOL_MAX, v)) : 100;
}

function hushOf(name) {
  return !!cfg.hush && Object.prototype.hasOwnProperty.call(cfg.hush, name) && cfg.hush[name] === true;
}

function setVol(name, v) {
  Object.defineProperty(cfg.vol, name, { value: v, writable: true, enumerable: true, configurable: true });
  save();
}

function setHush(name, on) {
  if (on) Object.defineProperty(cfg.hush, name, { value: true, writable: true, enumerable: true, configurable: true });
  else delete cfg.hush[name];
  save();
}

function newCid() {
  if (crypto.randomUUID) return crypto.randomUUID().replace(/-/g, '');
  // Plain-http pages on a LAN address are no secure context and lack randomUUID.
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40; b[8] = (b[8] & 0x3f) | 0x80;
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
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
  if (!cfg.hush || typeof cfg.hush !== 'object' || Array.isArray(cfg.hush)) cfg.hush = {};
  if (HOST) {
    if (typeof cfg.pass === 'string' && cfg.pass) legacyPlain.pass = cfg.pass;
    if (cfg.cf && typeof cfg.cf === 'object' && typeof cfg.cf.token === 'string' && cfg.cf.token) legacyPlain['cf.token'] = cfg.cf.token;
  }
  if (QV_DEFAULT_SERVER) cfg.server = QV_DEFAULT_SERVER;
  else if (String(cfg.server).includes('localhost:8787')) cfg.server = '';
}

// After the secrets are known: the migration that needs the password, then the installation id.
function finishCfg() {
  if (cfg.pass && !cfg.server) cfg.server = LEGACY_SERVER;
  if (!cfg.cid) { cfg.cid = newCid(); save(); }
}

function getSecret(key) { return key === 'pass' ? cfg.pass : (cfg.cf && cfg.cf.token); }

function save() {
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
    const v = getSecret(key), val = typeof v === 'string' ? v : '';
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

// The owner's client: inside the host, holding the Cloudflare token of the very server in use.
function isOwner() {
  return !!HOST && !!(cfg.cf && cfg.cf.token) && cfg.cf.url === cfg.server;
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
  warn: svg('<path d="M12 3.5l9.5 16.5h-19z"/><path d="M12 10v4.5M12 17.5v.01"/>'),
};

function toast(text) {
  const t = $('#toast');
  t.textContent = text;
  t.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.add('hidden'), 3500);
}

function audioCtx() {
  if (!actx) {
    actx = new (window.AudioContext || window.webkitAudioContext)();
    actx.addEventListener('statechange', syncLoops);
  }
  return actx;
}

// One note on the page's own output: a quick rise to `peak` in `attack` s, then a fall to silence at `len` s.
// The microphone track never carries it.
function tone(c, type, freq, t0, peak, attack, len) {
  const o = c.createOscillator(), g = c.createGain();
  o.type = type;
  o.frequency.value = freq;
  g.gain.setValueAtTime(0.0001, t0);
  g.gain.exponentialRampToValueAtTime(peak, t0 + attack);
  g.gain.exponentialRampToValueAtTime(0.0001, t0 + len);
  o.connect(g); g.connect(c.destination);
  o.start(t0); o.stop(t0 + len + 0.01);
}

// A short, quiet tick: the user hears it, the call does not.
function click(freq) {
  try {
    const c = audioCtx();
    tone(c, 'triangle', freq, c.currentTime, 0.05, 0.003, 0.03);
  } catch (e) { /* no audio: no sound */ }
}

function sound(kind) {
  if (kind === 'pttOn' || kind === 'pttOff') return click(kind === 'pttOn' ? 1800 : 1200);
  const notes = kind === 'join' ? [523, 784] : kind === 'leave' ? [784, 523] : null;
  if (!notes) return;
  // A member toggling its state fast must not turn the page into a buzzer.
  const now = performance.now();
  if (now - (soundAt[kind] || -Infinity) < SOUND_GAP) return;
  soundAt[kind] = now;
  try {
    const c = audioCtx();
    notes.forEach((f, i) => tone(c, 'sine', f, c.currentTime + 0.09 * i, 0.12, 0.01, 0.14));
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
    openSetup();
  }
  view(name);
}

function onJoinSubmit(e) {
  e.preventDefault();
  const inv = readInvite($('#jCode').value);
  const name = $('#jName').value.trim();
  if (!name) return;
  if (!inv) { $('#jErr').textContent = BAD_INVITE; return; }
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

// Whether it went out: a closed socket drops the message.
function send(obj) {
  if (!ws || ws.readyState !== 1) return false;
  ws.send(JSON.stringify(obj));
  return true;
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
  clearTimeout(probeTimer); probeTimer = 0;
  // A new entry (join form while start-up still waits on an old server) ends the earlier attempt: left
  // open, it would later enter its room unseen, or replace this very connection.
  endSocket();
  connecting = true;
  const b = base();
  if (!validServer(b)) { loginError('Endereço do servidor inválido'); return; }
  if (!wellFormed(cfg.pass || '')) { loginError(BAD_INVITE); return; }
  const passPart = 'pass=' + encodeURIComponent(cfg.pass || '');
  loadIce(b, passPart);
  const voicePart = inVoice
    ? '&voice=1&mute=' + (muted ? 1 : 0) + '&deaf=' + (deaf ? 1 : 0) + '&sharing=' + (screenTrack ? 1 : 0)
    : '';
  let sock;
  try {
    sock = new WebSocket(b.replace(/^http/, 'ws') + '/ws?name=' + encodeURIComponent(String(cfg.name || '').replace(/\p{Cs}/gu, '\ufffd')) +
      '&cid=' + cfg.cid + '&sfu=1' + voicePart + '&' + passPart);
  } catch (e) {
    loginError('Endereço do servidor inválido');
    return;
  }
  ws = sock;
  lastPong = Date.now();
  pingAt = 0;
  rttAt = 0;
  sock.onmessage = (ev) => {
    if (sock !== ws) return;
    // Any frame proves the socket alive: under a flood the pong may queue behind many messages.
    lastPong = Date.now();
    if (ev.data === 'pong' && rttAt) { roomRtt = Math.max(1, lastPong - rttAt); rttAt = 0; rttDone = lastPong; }  // under 1 ms on loopback
    pingAt = 0;
    if (ev.data === 'pong') return;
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
  const refused = code === CLOSE_BAD_PASSWORD || code === CLOSE_REPLACED || code === CLOSE_FULL;
  const final = refused || code === CLOSE_LOGOUT || (!wasIn && connecting && loginShown());
  if (!final) {
    $('#banner').classList.remove('hidden');
    const delay = Math.min(1000 * 2 ** retry, 10000);
    retry++;
    connTimer = setTimeout(connect, delay);
    return;
  }
  me = null;
  teardownVoice(true);
  peers.clear();
  clearLeaves();
  $('#banner').classList.add('hidden');
  if (refused) {
    wantVoice = false;
    loginError(code === CLOSE_BAD_PASSWORD ? 'Senha incorreta' : code === CLOSE_FULL ? ROOM_FULL : 'Você entrou em outro lugar (outra aba ou janela).');
    if (code === CLOSE_BAD_PASSWORD) $('#fPass').select();  // the one field to fix
  } else if (code === CLOSE_LOGOUT) {
    // logout by the user
  } else if (!wasIn && firstTries++ < FIRST_TRIES) {
    connecting = false;
    $('#fErr').innerHTML = '<span class="busy">Conectando…</span>';  // progress, not an error
    connTimer = setTimeout(connect, FIRST_RETRY_MS);
  } else {
    loginError(NO_ROOM);
  }
}

// The room's ICE servers; TURN credentials come with their lifetime (`ttl`, seconds) and are fetched anew well
// before they end, so that a long call keeps its relay.
function loadIce(b, passPart) {
  clearTimeout(iceRefresh);
  return fetch(b + '/ice?' + passPart, { cache: 'no-store' }) // the address holds the password
    .then((r) => (r.ok ? r.json() : null))
    .then((j) => {
      if (!j || !Array.isArray(j.iceServers) || base() !== b) return false;
      iceServers = j.iceServers;
      const ttl = Number(j.ttl);
      if (ttl > 0) iceRefresh = setTimeout(() => refreshIce(b, passPart), Math.max(60, ttl * 0.75) * 1000);
      return true;
    })
    .catch(() => false);
}

// New credentials reach every connection; one that runs through the relay restarts ICE onto a new allocation
// while the old one still works.
async function refreshIce(b, passPart) {
  if (!(await loadIce(b, passPart))) return;
  for (const r of [...rtc.values()]) {
    try {
      r.pc.setConfiguration({ ...r.pc.getConfiguration(), iceServers });
      if (await viaRelay(r.pc)) restartIce(r);
    } catch (e) { console.warn('[qv] servidores ICE de', r.id, e); }
  }
}

// The candidate pair in use: named by the transport (Chromium), or marked selected (Firefox).
function selectedPair(stats) {
  for (const s of stats.values()) if (s.type === 'transport' && s.selectedCandidatePairId) return stats.get(s.selectedCandidatePairId);
  for (const s of stats.values()) if (s.type === 'candidate-pair' && s.selected) return s;
  return null;
}

async function viaRelay(pc) {
  const stats = await pc.getStats();
  const pair = selectedPair(stats);
  const local = pair && stats.get(pair.localCandidateId);
  return !!(local && local.candidateType === 'relay');
}

function keepalive() {
  if (!ws || ws.readyState !== 1) return;
  const now = Date.now();
  if (pingAt && now - pingAt > PING_DEAD) {
    const s = ws;
    try { s.close(); } catch (e) { /* already closing */ }
    onSockClose(s, 1006);
  } else if ((!pingAt && now - lastPong > PING_AFTER) || (!rttAt && now - rttDone > PING_AFTER)) {
    // Also when other frames keep the socket busy: the own row shows the room's round trip.
    sendPing(ws);
  }
}

// The room answers "ping" with "pong" at once. pingAt, cleared by any frame, watches the socket; rttAt times
// the round trip, which only the pong ends.
function sendPing(s) {
  const now = Date.now();
  s.send('ping');
  if (!pingAt) pingAt = now;
  rttAt = now;
}

// A lost voice path may be our own network gone (a moved laptop): then the socket is dead too, though it looks
// open, and would be noticed only after PING_DEAD. A ping answered within PROBE_DEAD says it is alive.
function probeSocket(dead = PROBE_DEAD) {
  if (!ws || ws.readyState !== 1 || probeTimer) return;
  const s = ws, sent = Date.now();
  if (!pingAt) sendPing(s);
  probeTimer = setTimeout(() => {
    probeTimer = 0;
    if (s !== ws || lastPong >= sent) return;
    try { s.close(); } catch (e) { /* already closing */ }
    onSockClose(s, 1006);
    connect();                   // at once: the back-off is for a room that is down, not for a path that moved
  }, dead);
}

// Closes the current socket as a logout; its late events are not ours any more.
function endSocket() {
  const s = ws;
  ws = null;
  if (!s) return;
  s.onmessage = s.onclose = null;
  try { s.close(CLOSE_LOGOUT); } catch (e) { /* already closed */ }
}

function disconnect() {
  closeSettings();
  if (inVoice) leaveVoice();
  wantVoice = false;
  clearTimeout(connTimer); connTimer = 0;
  endSocket();
  me = null;
  connecting = false;
  peers.clear();
  clearLeaves();
  $('#banner').classList.add('hidden');
  // What was typed for this group and the log's lines stay with it.
  for (const item of outbox.splice(0)) item.el.remove();
  sysLines.length = 0;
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
      roomSfu = m.sfu === 'on' || m.sfu === 'off' ? m.sfu : 'none';
      maybeUpdateServer();
      renderHistory(Array.isArray(m.history) ? m.history : []);
      if (inVoice && sameMe) resyncVoice();
      else {
        if (inVoice) teardownVoice(true);
        if (wantVoice) joinVoice();
      }
      render();
      break;
    }
    case 'sfu':
      onSfuReply(m);
      break;
    case 'peer': {
      const p = m.peer;
      if (!p || typeof p.id !== 'string') break;
      const old = peers.get(p.id);
      const back = pendingLeave.has(p.id);
      if (back) { clearTimeout(pendingLeave.get(p.id)); pendingLeave.delete(p.id); }
      peers.set(p.id, p);
      if (p.id !== me) {
        const r = rtc.get(p.id);
        if (back && r && r.pc && (r.pc.connectionState === 'failed' || r.pc.connectionState === 'closed')) resetPeer(p.id);
        else if (r && old) peerBack(r);
        const wasVoice = !!(old && old.voice);
        if (wasVoice && !p.voice) closePeer(p.id);
        // After a room restart a member comes back as a new `peer` while its voice connection never stopped:
        // that is no entry to the call.
        if (inVoice && p.voice && !wasVoice && !voiceLinked(p.id)) { sound('join'); queueDraw({ name: p.name, what: 'entrou na call' }); }
        if (inVoice && !p.voice && wasVoice) { sound('leave'); queueDraw({ name: p.name, what: 'saiu da call' }); }
        if (watching === p.id && !p.sharing) stopWatching(false);
      }
      if (inVoice) sfuSync();
      renderSoon();
      break;
    }
    case 'leave': {
      const id = m.id;
      if (!peers.has(id) || pendingLeave.has(id)) break;
      const rec = peers.get(id);
      const finish = () => {
        pendingLeave.delete(id);
        const cur = peers.get(id) || rec;
        if (cur.voice && inVoice) { sound('leave'); queueDraw({ name: cur.name, what: 'saiu da call' }); }
        closePeer(id);
        peers.delete(id);
        sfuSync();
        if (watching === id) stopWatching(false);
        renderSoon();
      };
      if (rec.voice) pendingLeave.set(id, setTimeout(finish, LEAVE_GRACE));
      else finish();
      break;
    }
    case 'chat':
      if (m.msg && typeof m.msg === 'object') queueDraw({ msg: m.msg });
      break;
    case 'signal': onSignal(m.from, m.data); break;
    case 'watch': onWatch(m.from); break;
    case 'unwatch': onUnwatch(m.from); break;
    case 'error':
      // The room kept us out of a full call; other errors come before a close, whose code decides.
      if (m.reason === 'call cheia') callFull();
      break;
    default: break;
  }
}

// ===== Chat log ===========================================================================================

function atBottom(log) { return log.scrollHeight - log.scrollTop - log.clientHeight < 60; }

// Whether the user is at the bottom is kept by the log's own scrolling (logPinned): a resize around the log (lists
// drawn, share bars, the viewer, the message box growing, the window) moves no scroll position and fires no scroll
// event, so it is the state from before that change which says whether to follow the bottom.
function toBottom(log) {
  log.scrollTop = log.scrollHeight;
  logPinned = true;
  pinTop = log.scrollTop;
}

// At the bottom now, or was there and has not scrolled away since (only a resize came in between).
function stuck(log) {
  if (!log.clientHeight) return logPinned;
  return atBottom(log) || (logPinned && log.scrollTop >= pinTop - 1);
}

function pinLog() {
  const log = $('#log');
  log.addEventListener('scroll', () => {
    if (!log.clientHeight) return;  // hidden: no position to speak of
    // Our own scroll to the bottom may be reported after the log has shrunk: only moving up unpins it.
    const now = atBottom(log);
    logPinned = stuck(log);
    if (now) pinTop = log.scrollTop;
  }, { passive: true });
  new ResizeObserver(() => { if (logPinned && log.clientHeight) toBottom(log); }).observe(log);
}

function isOwn(name) { return me != null && peers.has(me) && name === peers.get(me).name; }

// A name set apart from the text around it, so that right-to-left letters or stray direction marks in it
// cannot reorder what follows (the time, "entrou na call").
function bdi(name) { return '<bdi>' + esc(name) + '</bdi>'; }

// batch: part of a rebuild or of a frame's drawing, which measure and scroll once for all; measuring here
// would lay the log out anew for every message.
function addMsg(m, live, batch) {
  const log = $('#log');
  const empty = log.querySelector(':scope > .empty');
  if (empty) empty.remove();
  const bottom = !batch && stuck(log);
  const name = String(m.name == null ? '' : m.name);
  const cont = lastMsg && lastMsg.name === name && m.ts - lastMsg.ts < GROUP_MS;
  const el = document.createElement('div');
  if (cont) {
    el.className = 'msg c';
    el.innerHTML = '<div class="b">' + fmtText(m.text) + '</div>';
  } else {
    el.className = 'msg';
    el.innerHTML = avatar(name) + '<div class="col"><div class="h"><bdi class="w" style="color:' + color(name) + '">' +
      esc(name) + '</bdi><span class="t">' + fmtTime(m.ts) + '</span></div><div class="b">' + fmtText(m.text) + '</div></div>';
  }
  logAppend(log, el);
  lastMsg = { name, ts: m.ts };
  trimLog(log);
  const own = isOwn(name);
  if (!batch && (bottom || own)) toBottom(log);
  if (live && countUnread(own)) {
    notifyAway(m);
    if (!batch) showUnread();
  }
  return own;
}

// New lines go above the own messages still on their way, which stay at the bottom.
function logAppend(log, el) {
  log.insertBefore(el, log.querySelector(':scope > .pend'));
}

function trimLog(log) {
  while (log.children.length > LOG_MAX) log.firstElementChild.remove();
}

// Away: hidden, or without the focus. Inside the host the page's own focus stays when another program takes it,
// so the window's word counts too.
function away() { return document.hidden || !document.hasFocus() || hostFocused === false; }

function countUnread(own) {
  if (own || !away()) return false;
  unread++;
  return true;
}

function showUnread() {
  document.title = unread ? '(' + unread + ') Tagarel' : 'Tagarel';
  if (!HOST) return;
  if (unread) hostCall(() => HOST.requestAttention());
  if (typeof HOST.setUnread === 'function') hostCall(() => HOST.setUnread(unread));
}

function notifyOn() { return typeof cfg.notify === 'boolean' ? cfg.notify : !!HOST; }

// A new message while away: who wrote what, on the desktop, at most one every NOTIFY_GAP (the host has its own
// bound as well). A click brings the window.
function notifyAway(msg) {
  if (!notifyOn() || Date.now() - notifiedAt < NOTIFY_GAP) return;
  const title = String(msg.name == null ? '' : msg.name).slice(0, 64);
  const body = String(msg.text == null ? '' : msg.text).replace(/\s+/g, ' ').trim().slice(0, 160);
  if (HOST) {
    if (typeof HOST.notify !== 'function') return;
    notifiedAt = Date.now();
    hostCall(() => HOST.notify(title, body));
  } else if (window.Notification && Notification.permission === 'granted') {
    notifiedAt = Date.now();
    try {
      const n = new Notification(title, { body, tag: 'tagarel', icon: 'icon-192.png' });
      n.onclick = () => { window.focus(); n.close(); };
    } catch (e) { /* a phone's browser shows them only from a service worker */ }
  }
}

function seen() {
  unread = 0;
  showUnread();
}

// The host's tray menu offers the call's switches while in a call.
function syncTray() {
  if (!HOST || typeof HOST.setCall !== 'function') return;
  const now = [inVoice, muted, deaf].join();
  if (now === trayCall) return;
  trayCall = now;
  hostCall(() => HOST.setCall(inVoice, muted, deaf));
}

function onTray(e) {
  const act = e.detail && e.detail.act;
  if (!inVoice) return;
  if (act === 'mute') toggleMute();
  else if (act === 'deaf') toggleDeaf();
  else if (act === 'leave') leaveVoice();
}

function onHostFocus(e) {
  hostFocused = !!(e.detail && e.detail.focused);
  if (hostFocused) seen();
  else pttBlur();  // where the key is seen only in focus, its release would be lost
}

// A system line about a member: "→ <name> <what>". Counts against the log's cap like a message.
function sys(name, what, batch, at = Date.now()) {
  const log = $('#log');
  const bottom = !batch && stuck(log);
  const el = document.createElement('div');
  el.className = 'sys';
  el.innerHTML = '→ ' + bdi(name) + ' ' + esc(what);
  logAppend(log, el);
  if (!sysLines.length || sysLines[sysLines.length - 1].at <= at) {
    sysLines.push({ name, what, at });
    if (sysLines.length > LOG_MAX) sysLines.shift();
  }
  lastMsg = null;
  trimLog(log);
  if (bottom) toBottom(log);
}

// Live messages and system lines wait for the next frame and are drawn together: a flood then costs one
// layout a frame instead of two a message, and the socket's handler stays quick enough for the keepalive.
// A hidden page gets no frames, hence the timer beside the frame request.
const drawQueue = [];
let drawPending = false;

function queueDraw(item) {
  drawQueue.push(item);
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(flushDraw);
  setTimeout(flushDraw, 250);
}

function flushDraw() {
  if (!drawPending) return;
  drawPending = false;
  const items = drawQueue.splice(0);
  const log = $('#log');
  const bottom = stuck(log);
  const before = unread;
  // Of a long burst only the newest LOG_MAX can stay in the log: the rest is counted, never built.
  const skip = items.length - LOG_MAX;
  let own = false;
  for (let i = 0; i < items.length; i++) {
    const { msg, name, what } = items[i];
    if (msg) {
      // A live message was stamped by the room a moment ago: the clocks' difference, within the delivery time.
      const skew = Date.now() - Number(msg.ts);
      if (Number.isFinite(skew)) clockSkew = skew;
      if (isOwn(String(msg.name == null ? '' : msg.name))) arrived(msg);
    }
    if (i >= skip) {
      if (msg) own = addMsg(msg, true, true) || own;
      else sys(name, what, true);
    } else if (msg) {
      lastMsg = { name: String(msg.name == null ? '' : msg.name), ts: msg.ts };
      if (countUnread(isOwn(lastMsg.name))) notifyAway(msg);
    } else {
      lastMsg = null;
    }
  }
  if (bottom || own) toBottom(log);
  if (unread !== before) showUnread();
}

function renderHistory(list) {
  // What waits to be drawn came before this welcome, and the history holds it; it still counts as unread.
  const before = unread;
  for (const { msg } of drawQueue.splice(0)) if (msg) countUnread(isOwn(String(msg.name == null ? '' : msg.name)));
  if (unread !== before) showUnread();
  drawPending = false;
  const log = $('#log');
  log.textContent = '';
  lastMsg = null;
  if (!list.length) {
    const el = document.createElement('div');
    el.className = 'empty';
    el.textContent = 'Nenhuma mensagem ainda. Manda um "salve"!';
    log.appendChild(el);
  }
  // The system lines of this page life go back among the messages, by time on this clock.
  const lines = sysLines.splice(0);
  let k = 0;
  for (const m of list) {
    if (!m || typeof m !== 'object') continue;
    for (; k < lines.length && lines[k].at <= Number(m.ts) + clockSkew; k++) sys(lines[k].name, lines[k].what, true, lines[k].at);
    addMsg(m, false, true);
  }
  for (; k < lines.length; k++) sys(lines[k].name, lines[k].what, true, lines[k].at);
  resumeOutbox(list);
  toBottom(log);
}

// The room's form of a text: trimmed, lone surrogate halves replaced, as it stores and broadcasts it.
function roomText(text) { return String(text).trim().replace(/\p{Cs}/gu, '\ufffd'); }

function sendChat(text) {
  const item = { text: roomText(text), at: Date.now(), sent: false, el: document.createElement('div') };
  item.el.className = 'msg c pend';
  // Not a `.b` until the room has it: whatever looks for the log's messages must not take this one for one.
  item.el.innerHTML = '<div class="pb">' + fmtText(item.text) + '</div><span class="t">enviando…</span>';
  outbox.push(item);
  item.sent = send({ type: 'chat', text: item.text });
  const log = $('#log');
  const empty = log.querySelector(':scope > .empty');
  if (empty) empty.remove();
  log.appendChild(item.el);
  toBottom(log);
}

// An own message came back: the first one sent with its text is done.
function arrived(msg) {
  const i = outbox.findIndex((it) => it.sent && it.text === msg.text);
  if (i < 0) return;
  const [item] = outbox.splice(i, 1);
  item.el.remove();
}

// After a welcome: what was sent but never came back is looked for in the history (from this installation's
// name, no earlier than it was sent, allowing for the clocks), and whatever is not there goes now, in order.
function resumeOutbox(history) {
  const mine = history.filter((m) => m && isOwn(String(m.name == null ? '' : m.name)));
  const log = $('#log');
  for (const item of [...outbox]) {
    if (item.sent) {
      const j = mine.findIndex((m) => m.text === item.text && Number(m.ts) + clockSkew >= item.at - 5000);
      if (j >= 0) { mine.splice(j, 1); outbox.splice(outbox.indexOf(item), 1); continue; }
    }
    item.sent = send({ type: 'chat', text: item.text });
    log.appendChild(item.el);
  }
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
  if (!t.value.trim() || !me) return;
  sendChat(t.value);
  t.value = '';
  grow();
  textLeft();
}

// Near the limit the box says how much is left.
function textLeft() {
  const n = $('#text').value.length, el = $('#left');
  el.classList.toggle('hidden', n < TEXT_WARN);
  el.textContent = n < TEXT_WARN ? '' : 'restam ' + Math.max(0, TEXT_MAX - n);
}

// The box's own limit would cut a long paste without a word: take what fits and say how much stayed out.
function onTextPaste(e) {
  const t = e.target;
  const add = e.clipboardData ? e.clipboardData.getData('text') : '';
  const room = TEXT_MAX - (t.value.length - (t.selectionEnd - t.selectionStart));
  if (add.length <= room) return;
  e.preventDefault();
  let fit = add.slice(0, Math.max(0, room));
  if (/[\ud800-\udbff]$/.test(fit)) fit = fit.slice(0, -1);  // no half of a pair at the cut
  t.setRangeText(fit, t.selectionStart, t.selectionEnd, 'end');
  grow();
  textLeft();
  const out = add.length - fit.length;
  toast('A mensagem passou do limite de ' + TEXT_MAX.toLocaleString('pt-BR') + ' caracteres: ' + out.toLocaleString('pt-BR') +
    (out === 1 ? ' caractere ficou de fora.' : ' caracteres ficaram de fora.'));
}

// ===== Main interface =====================================================================================

function userRow(p) {
  const mine = p.id === me;
  let st = '';
  if (p.sharing && !mine) st += '<button class="watch" type="button" data-watch="' + esc(p.id) + '" title="Assistir a tela">' + I.screen + '</button>';
  st += linkMark(p);
  if (p.deaf) st += '<span class="si off">' + I.headOff + '</span>';
  else if (p.mute) st += '<span class="si off">' + I.micOff + '</span>';
  // Another member's row takes the focus: the keyboard's way to its volume.
  return '<div class="user" data-id="' + esc(p.id) + '"' + (mine ? '' : ' tabindex="0"') + '>' + avatar(p.name) +
    '<span class="nm"><bdi class="n">' + esc(p.name) + '</bdi>' + (mine ? ' <span class="you">(você)</span>' : '') + '</span>' +
    '<span class="st">' + st + '</span></div>';
}

// ----- How each member's link is doing: in the call the voice connection, for oneself the room -----

// The quality from the link's own figures: 1 good, 2 fair, 3 poor.
function linkLevel(rtt, loss) {
  if (rtt > 400 || loss > 8) return 3;
  if (rtt > 200 || loss > 2) return 2;
  return 1;
}

function linkText(q) {
  const loss = q.loss.toLocaleString('pt-BR', { maximumFractionDigits: 1 }) + ' %';
  return q.rtt != null ? 'Ida e volta: ' + Math.round(q.rtt) + ' ms · perda: ' + loss : 'Perda: ' + loss;  // a browser may not say the time
}

// What the row shows beside the name: "conectando…", then a warning, while the voice connection is not up;
// a dot of its quality once it is (the figures on hover, or a tap); for oneself, the room's round trip.
function linkMark(p) {
  if (p.id === me) {
    if (!roomRtt || !ws || ws.readyState !== 1) return '';
    const t = 'Servidor: ' + roomRtt + ' ms de ida e volta';
    return '<span class="lk q' + linkLevel(roomRtt, 0) + '" title="' + t + '" data-tip="' + t + '"></span>';
  }
  if (!inVoice || !p.voice) return '';
  const r = heard(p.id);
  if (!voiceUp(r)) {
    const since = notUp.get(p.id);
    if (!(since && Date.now() - since > LINK_LATE)) return '<small class="lk wait">conectando…</small>';
    const t = 'O áudio não está passando: a conexão com essa pessoa não se completou. Pode ser a internet de um dos dois.';
    return '<span class="lk bad" title="' + t + '" data-tip="' + t + '">' + I.warn + '</span>';
  }
  if (!r.q) return '';
  const t = esc(linkText(r.q));
  return '<span class="lk q' + linkLevel(r.q.rtt, r.q.loss) + '" title="' + t + '" data-tip="' + t + '"></span>';
}

// A connection's round trip (of its selected pair) and the loss of received voice since the last reading, into
// rec.q; rec keeps the counts.
function linkFigures(rec, stats) {
  let rtt = null, lost = 0, got = 0;
  const pair = selectedPair(stats);
  if (pair && typeof pair.currentRoundTripTime === 'number') rtt = pair.currentRoundTripTime * 1000;
  stats.forEach((st) => {
    if (st.type === 'inbound-rtp' && st.kind === 'audio') { lost += st.packetsLost || 0; got += st.packetsReceived || 0; }
  });
  const dl = Math.max(0, lost - (rec.lost || 0)), dg = Math.max(0, got - (rec.got || 0));
  rec.lost = lost;
  rec.got = got;
  rec.q = { rtt, loss: dl + dg ? (100 * dl) / (dl + dg) : 0 };
}

// A voice record whose road is up: its mesh connection, or the SFU session it comes through.
function voiceUp(r) {
  if (!r) return false;
  if (r.pc) return r.pc.connectionState === 'connected';
  return r.live && !!sfu && sfu.pc.connectionState === 'connected';
}

// The marks' states, to redraw only when one changes; the figures in a title are updated in place.
function linkState() {
  let out = '';
  for (const p of peers.values()) out += linkMark(p).replace(/ (title|data-tip)="[^"]*"/g, '') + '|';
  return out;
}

// Every watchdog tick (2 s): the voice's tuning, and while the page shows the round trip of the selected pair
// and the loss since the last reading.
async function measureLinks() {
  // Since when each member of the call has had no working voice connection, rebuilds included.
  const now = Date.now();
  for (const p of peers.values()) {
    if (p.id === me || !p.voice || voiceUp(heard(p.id))) notUp.delete(p.id);
    else if (!notUp.has(p.id)) notUp.set(p.id, now);
  }
  if (linksBusy) return;
  linksBusy = true;
  try {
    for (const r of [...rtc.values()]) {
      if (r.pc.connectionState !== 'connected') { r.q = null; continue; }
      try {
        const stats = await r.pc.getStats();
        // Hidden too: the voice keeps fitting the path while the window is in the tray.
        tuneVoice(r, stats, Date.now());
        if (document.hidden) continue;
        linkFigures(r, stats);
      } catch (e) { continue; }
      const el = document.querySelector('.user[data-id="' + r.id + '"] .lk');
      if (el && el.title) el.title = el.dataset.tip = linkText(r.q);
    }
  } finally {
    linksBusy = false;
  }
  const marks = linkState();
  if (marks !== shownLinks) { shownLinks = marks; renderSoon(); }
}

function icBtn(act, icon, title, cls) {
  return '<button class="ic' + (cls ? ' ' + cls : '') + '" type="button" data-act="' + act + '" title="' + title + '">' + icon + '</button>';
}

function ownPanel() {
  const own = peers.get(me);
  const name = own ? own.name : cfg.name;
  if (inVoice) {
    const hold = TOUCH_ONLY && pttOn() ? '<button class="primary hold" type="button" data-hold>Segure pra falar</button>' : '';
    return '<div class="vline"><span>Voz</span><div class="meter live"><i></i></div></div>' + hold + '<div class="btns">' +
      // Deafened, nothing is sent either: the microphone shows as off.
      icBtn('mute', muted || deaf ? I.micOff : I.mic, muted ? 'Ativar microfone' : deaf ? 'Mutar microfone (ensurdecido: nada sai)' : 'Mutar microfone',
        muted || deaf ? 'off' : '') +
      icBtn('deaf', deaf ? I.headOff : I.head, deaf ? 'Voltar a ouvir' : 'Ensurdecer', deaf ? 'off' : '') +
      (CAN_SHARE ? icBtn('share', I.screen, screenTrack ? 'Parar de compartilhar' : 'Compartilhar tela', screenTrack ? 'on' : '') : '') +
      icBtn('settings', I.gear, 'Configurações', '') +
      icBtn('leave', I.leave, 'Sair da call', 'danger') + '</div>';
  }
  return '<div class="who">' + avatar(name) + '<div class="wn"><b>' + esc(name) + '</b><small>fora da call</small></div></div>' +
    '<div class="joinrow"><button class="primary join" type="button" data-act="join">' + I.call + '<span>Entrar na call</span></button>' +
    icBtn('settings', I.gear, 'Configurações', '') + '</div>';
}

function shareBars(voiced) {
  let out = '';
  if (screenTrack) {
    const own = peers.get(me);
    out += '<div class="bar"><span class="dot live"></span><span class="bt"><b>' + bdi(own ? own.name : cfg.name) +
      '</b>\u00a0está compartilhando a tela · ' + watchers.size + ' assistindo</span>' +
      '<button class="ghost" type="button" data-act="share">Parar compartilhamento</button></div>';
  }
  for (const p of voiced) {
    if (!p.sharing || p.id === me || p.id === watching) continue;
    out += '<div class="bar"><span class="dot live"></span><span class="bt"><b>' + bdi(p.name) +
      '</b>\u00a0está compartilhando a tela</span><button class="primary sm" type="button" data-watch="' + esc(p.id) + '">Assistir</button></div>';
  }
  return out;
}

// Presence comes in bursts (every state change of a member is one `peer`), so what the room says is drawn once a
// frame, as the chat log is, and the lists are laid out once per batch. The timer draws a hidden page too, where
// frames do not run.
function renderSoon() {
  if (renderPending) return;
  renderPending = true;
  requestAnimationFrame(flushRender);
  setTimeout(flushRender, 250);
}

function flushRender() { if (renderPending) render(); }

function render() {
  renderPending = false;
  if (!me) return;
  const all = [...peers.values()];
  const voiced = all.filter((p) => p.voice), others = all.filter((p) => !p.voice);
  $('#voiceHdr').textContent = voiced.length ? 'Na call — ' + voiced.length : 'Ninguém na call';
  drawRows($('#voiceList'), voiced);
  $('#onlineHdr').textContent = 'Online — ' + others.length;
  $('#onlineHdr').classList.toggle('hidden', !others.length);
  drawRows($('#onlineList'), others);
  drawHtml($('#me'), ownPanel());
  syncTray();
  drawHtml($('#shares'), shareBars(voiced));
  fitLists();
}

// What is drawn again only where it changed: a row under the pointer, a press half done or the keyboard's focus
// on one member survives every other member's change, and a busy call lays out only the rows that moved.
function drawHtml(el, html) {
  if (el.__html === html) return;
  el.__html = html;
  el.innerHTML = html;
}

let rowTpl = null;

function drawRows(box, list) {
  if (!rowTpl) rowTpl = document.createElement('template');
  const had = new Map();
  for (const el of box.children) if (el.__key) had.set(el.__key, el);
  let focused = document.activeElement;
  list.forEach((p, i) => {
    const html = userRow(p);
    let el = had.get(p.id);
    if (!el || el.__html !== html) {
      rowTpl.innerHTML = html;
      const fresh = rowTpl.content.firstElementChild;
      fresh.__key = p.id;
      fresh.__html = html;
      if (el) {
        if (el.classList.contains('speaking')) fresh.classList.add('speaking');  // till the next indicator tick
        el.replaceWith(fresh);
        if (el === focused) focused = fresh;
      }
      el = fresh;
    }
    if (box.children[i] !== el) box.insertBefore(el, box.children[i] || null);
  });
  while (box.children.length > list.length) box.lastElementChild.remove();
  // A row redrawn or moved loses the focus it had: it goes back to the row.
  if (focused && focused !== document.activeElement && focused.parentNode === box) focused.focus({ preventScroll: true });
}

// A narrow window caps the side lists' height (style sheet); the cap then falls after the last whole row, so no row
// shows cut in half.
function fitLists() {
  const box = $('.lists');
  box.style.maxHeight = '';
  const cap = parseFloat(getComputedStyle(box).maxHeight);
  if (!(cap > 0) || box.scrollHeight <= cap) return;
  let fit = 0;
  for (const el of box.querySelectorAll('.hdr, .user')) {
    if (!el.getClientRects().length) continue;
    const bottom = el.offsetTop + el.offsetHeight;  // from the top of .lists, its offset parent
    if (bottom > cap) break;
    if (el.classList.contains('user')) fit = bottom;
  }
  if (fit) box.style.maxHeight = fit + 'px';
}

function doAct(act) {
  if (act === 'join') joinVoice();
  else if (act === 'leave') leaveVoice();
  else if (act === 'mute') toggleMute();
  else if (act === 'deaf') toggleDeaf();
  else if (act === 'share') screenTrack ? stopShare() : startShare();
  else if (act === 'settings') openSettings();
}

// One handler for every click of the page: outside addresses first, then views, watch and actions.
function onClick(e) {
  const t = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
  if (!t) return;
  const u = t.closest('[data-url]');
  if (u) { e.preventDefault(); openUrl(u.getAttribute('data-url')); return; }
  const tip = t.closest('[data-tip]');
  if (tip) { toast(tip.getAttribute('data-tip')); return; }  // a tap shows what a pointer's hover would
  const a = t.closest('a[href]');
  if (a && HOST && !a.getAttribute('href').startsWith('#')) { e.preventDefault(); openUrl(a.href); return; }
  const g = t.closest('[data-go]');
  if (g) { e.preventDefault(); goView(g.dataset.go); return; }
  const d = t.closest('[data-act],[data-watch]');
  if (!d) return;
  if (d.hasAttribute('data-watch')) watch(d.getAttribute('data-watch'));
  else doAct(d.getAttribute('data-act'));
}

function onContextMenu(e) {
  const row = e.target instanceof Element && e.target.closest('.user');
  if (!row || !openPop(row.dataset.id, e.clientX, e.clientY)) return;
  e.preventDefault();
}

// The volume pop-up of a member at a point of the window: false for oneself or a member gone.
function openPop(id, x, y) {
  if (id === me || !peers.has(id)) return false;
  popId = id;
  popName = peers.get(id).name;
  $('#popName').textContent = 'Volume de ' + popName;
  $('#popVol').value = String(volOf(popName));
  $('#popHush').checked = hushOf(popName);
  popShow();
  const pop = $('#pop');
  pop.classList.remove('hidden');
  pop.style.left = Math.max(4, Math.min(x, window.innerWidth - pop.offsetWidth - 4)) + 'px';
  pop.style.top = Math.max(4, Math.min(y, window.innerHeight - pop.offsetHeight - 4)) + 'px';
  return true;
}

function popShow() {
  const v = Number($('#popVol').value);
  $('#popPct').textContent = v + '%';
  $('#popVol').setAttribute('aria-valuetext', v + '%');
}

function closePop() {
  const pop = $('#pop');
  if (pop.classList.contains('hidden')) return false;
  pop.classList.add('hidden');
  const row = popId && document.querySelector('.user[data-id="' + popId + '"]');
  if (row && pop.contains(document.activeElement)) row.focus();
  return true;
}

function onPopVol() {
  if (popName == null) return;
  setVol(popName, Number($('#popVol').value));
  popShow();
  const r = rtc.get(popId);
  if (r) playVolume(r);
}

function onPopHush() {
  if (popName == null) return;
  setHush(popName, $('#popHush').checked);
  const r = rtc.get(popId);
  if (r) playVolume(r);
}

// A member's row by keyboard: Enter, Space, the menu key or Shift+F10 open its volume, with the slider focused.
function onRowKey(e) {
  const row = e.target instanceof Element && e.target.classList.contains('user') ? e.target : null;
  if (!row) return;
  if (!(e.key === 'Enter' || e.key === ' ' || e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey))) return;
  const b = row.getBoundingClientRect();
  if (!openPop(row.dataset.id, b.left + 24, b.bottom)) return;
  e.preventDefault();
  $('#popVol').focus();
}

// A long press on a touch screen opens the volume too (where the browser sends no contextmenu for it).
const LONG_PRESS = 550;
let pressTimer = 0, pressAt = null;
function onRowPress(e) {
  if (e.pointerType !== 'touch') return;
  const row = e.target instanceof Element && e.target.closest('.user');
  if (!row || row.dataset.id === me) return;
  clearTimeout(pressTimer);
  pressAt = { x: e.clientX, y: e.clientY, id: row.dataset.id };
  pressTimer = setTimeout(() => { if (pressAt) openPop(pressAt.id, pressAt.x, pressAt.y); pressAt = null; }, LONG_PRESS);
}
function onRowPressEnd(e) {
  if (!pressAt) return;
  if (e.type === 'pointermove' && Math.hypot(e.clientX - pressAt.x, e.clientY - pressAt.y) < 10) return;
  clearTimeout(pressTimer);
  pressAt = null;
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
  if (inVoice && !(await ask('Atualizar agora vai te tirar da call por alguns segundos. Continuar?', 'Atualizar agora'))) return;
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

// ===== Microphone and the gate ============================================================================

// RNNoise, from one of the page's two builds compiled by the page and handed over: a function that cleans one frame
// of 480 samples at 48 kHz in place. rnnoise.wasm has minified names (imports a.a heap growth, a.b memcpy; exports
// c memory, d constructors, f create, g malloc, j process a frame); rnnoise-simd.wasm, for engines with SIMD, has
// emscripten's own. Both take int16 scale. Source text, for the audio thread's processor and for the frames worker.
const RNNOISE_JS = `function rnnoise(module) {
  let mem = null;
  const heap = (size) => {
    const need = size - mem.buffer.byteLength;
    if (need <= 0) return 1;
    try { mem.grow(Math.ceil(need / 65536)); return 1; } catch (e) { return 0; }
  };
  const copy = (to, from, n) => { new Uint8Array(mem.buffer).copyWithin(to, from, from + n); };
  const fail = () => { throw new Error('assert'); };
  const ex = new WebAssembly.Instance(module, { a: { a: heap, b: copy },
    env: { emscripten_resize_heap: heap, emscripten_memcpy_big: copy, __assert_fail: fail } }).exports;
  const named = !!ex.memory;
  mem = named ? ex.memory : ex.c;
  const fn = named ? [ex.__wasm_call_ctors, ex.rnnoise_create, ex.malloc, ex.rnnoise_process_frame] : [ex.d, ex.f, ex.g, ex.j];
  if (!(mem instanceof WebAssembly.Memory) || fn.some((f) => typeof f !== 'function')) throw new Error('exports');
  const [init, create, alloc, proc] = fn;
  if (named && typeof ex.emscripten_stack_init === 'function') ex.emscripten_stack_init();
  init();
  const st = create(0), buf = alloc(480 * 4);
  if (!st || !buf) throw new Error('memory');
  return (frame) => {
    const f = new Float32Array(mem.buffer, buf, 480);  // anew each time: a grown memory has a new buffer
    for (let k = 0; k < 480; k++) f[k] = frame[k] * 32768;
    proc(st, buf, buf);
    for (let k = 0; k < 480; k++) frame[k] = f[k] / 32768;
  };
}`;

// Runs on the audio thread: one mean-square level report per 1024 samples.
const LEVEL_PROC = `class QvLevel extends AudioWorkletProcessor {
  constructor() { super(); this.s = 0; this.n = 0; }
  process(inputs) {
    const ch = inputs[0] && inputs[0][0];
    if (ch) {
      for (let i = 0; i < ch.length; i++) this.s += ch[i] * ch[i];
      this.n += ch.length;
      if (this.n >= 1024) { this.port.postMessage(10 * Math.log10(this.s / this.n + 1e-12)); this.s = 0; this.n = 0; }
    }
    return true;
  }
}
registerProcessor('qv-level', QvLevel);

// Noise reduction on the audio thread, where the microphone's frames cannot be had as they are (below): the
// 128-sample blocks pass through two rings to RNNoise's frames of 480; the output starts one frame behind (10 ms),
// which keeps it from ever running dry. Without the module, or once it has failed, it passes the sound on
// untouched: a processor that throws would go silent.
${RNNOISE_JS}
class QvDenoise extends AudioWorkletProcessor {
  constructor(o) {
    super();
    this.run = null;
    this.fin = new Float32Array(480); this.nin = 0;
    this.ring = new Float32Array(2048); this.rd = 0; this.wr = 480;
    try {
      this.run = rnnoise(o.processorOptions.module);
    } catch (e) {
      this.port.postMessage(String(e && e.message || e));
    }
  }
  process(inputs, outputs) {
    const inp = inputs[0] && inputs[0][0], out = outputs[0] && outputs[0][0];
    if (!out) return true;
    if (!inp) { out.fill(0); return true; }
    if (!this.run) { out.set(inp); return true; }
    const ring = this.ring, m = ring.length, fin = this.fin;
    for (let i = 0; i < inp.length; i++) {
      fin[this.nin++] = inp[i];
      if (this.nin === 480) {
        if (this.run) {
          try { this.run(fin); } catch (e) { this.run = null; this.port.postMessage(String(e && e.message || e)); }
        }
        for (let k = 0; k < 480; k++) { ring[this.wr] = fin[k]; this.wr = (this.wr + 1) % m; }
        this.nin = 0;
      }
    }
    for (let i = 0; i < out.length; i++) { out[i] = ring[this.rd]; ring[this.rd] = 0; this.rd = (this.rd + 1) % m; }
    return true;
  }
}
registerProcessor('qv-denoise', QvDenoise);`;

// Where the browser hands a track's audio out as frames and takes frames back as a track (Chromium), the
// microphone's 10 ms frames at 48 kHz, RNNoise's own size, go through it in a worker: no audio graph runs and
// nothing waits in a ring, which costs less and adds no delay but the work. Any other frame passes untouched.
// The worker also posts the level of what it sends, as the audio thread's meter does (mean square, dB, every
// 960 samples or more), so the gate hears the voice as soon as it is sent, with no second trip through a graph.
// A frame it cannot read counts as loud: the gate rather stays open than silences the call. RNNoise failing on a
// frame leaves that frame and all after it untouched, as a throw would end the stream and the call's voice.
const DENOISE_WORKER = `${RNNOISE_JS}
onmessage = ({ data: { module, readable, writable } }) => {
  let run = null;
  try { run = rnnoise(module); } catch (e) { postMessage(String(e && e.message || e)); }
  const pcm = new Float32Array(480);
  let sum = 0, n = 0;
  const measure = (x, len) => {
    for (let i = 0; i < len; i++) sum += x[i] * x[i];
    n += len;
    if (n >= 960) { postMessage(10 * Math.log10(sum / n + 1e-12)); sum = 0; n = 0; }
  };
  readable.pipeThrough(new TransformStream({
    transform(a, out) {
      if (!run || a.numberOfFrames !== 480 || a.numberOfChannels !== 1 || a.sampleRate !== 48000 ||
        (a.format !== 'f32-planar' && a.format !== 'f32')) {
        if (String(a.format).startsWith('f32')) {
          const x = new Float32Array(a.allocationSize({ planeIndex: 0 }) / 4);
          a.copyTo(x, { planeIndex: 0 });
          measure(x, x.length);
        } else postMessage(0);
        out.enqueue(a);
        return;
      }
      a.copyTo(pcm, { planeIndex: 0 });
      try { run(pcm); } catch (e) { run = null; postMessage(String(e && e.message || e)); }  // untouched from now on
      measure(pcm, 480);
      out.enqueue(new AudioData({ format: 'f32-planar', sampleRate: 48000, numberOfFrames: 480, numberOfChannels: 1,
        timestamp: a.timestamp, data: pcm }));
      a.close();
    },
  })).pipeTo(writable).catch(() => {});
};`;
const FRAMES = typeof MediaStreamTrackProcessor === 'function' && typeof MediaStreamTrackGenerator === 'function' &&
  typeof AudioData === 'function' && typeof Worker === 'function';

// The compiled noise reduction, once loaded (loadDenoise); the audio context of the audio thread's road, made
// when a microphone needs it (denoiseReady); and the road the call's microphone goes through now. On that road
// RNNoise runs at 48 kHz: in the page's own context where the output device runs at that rate, else in a context
// of its own at 48 kHz, into which the browser resamples the microphone. (Forcing the page's context to 48 kHz
// instead cost more: bench/call at N = 2 measured 20.2 % of a core against 17.5 %.)
let denoiseLoad = null, denoiseModule = null, dctx = null, dctxLoad = null;
let denoise = null;   // { track, close } while the call sends the microphone through noise reduction

// The smallest module with one SIMD instruction: engines that validate it run the SIMD build (about a fifth less
// work per frame).
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);

function loadDenoise() {
  if (!denoiseLoad) {
    denoiseLoad = (async () => {
      // The plain build stands in for a SIMD build that would not load.
      let err = null;
      for (const file of WebAssembly.validate(SIMD_PROBE) ? ['rnnoise-simd.wasm', 'rnnoise.wasm'] : ['rnnoise.wasm']) {
        const r = await readOwn(file);
        try {
          if (!r) throw new Error(file);
          denoiseModule = await WebAssembly.compile(r.buf);
          return true;
        } catch (e) { err = e; }
      }
      throw err;
    })().catch((e) => {
      console.warn('[qv] redução de ruído indisponível:', e);
      return false;
    });
  }
  return denoiseLoad;
}

function denoiseCtx() {
  if (!dctxLoad) {
    dctxLoad = (async () => {
      let c = audioCtx();
      if (c.sampleRate !== 48000 || !(await vadWorklet())) {
        c = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
        await c.audioWorklet.addModule(URL.createObjectURL(new Blob([LEVEL_PROC], { type: 'text/javascript' })));
      }
      c.addEventListener('statechange', denoiseStalled);
      dctx = c;
      return true;
    })().catch((e) => {
      console.warn('[qv] redução de ruído indisponível:', e);
      return false;
    });
  }
  return dctxLoad;
}

// The microphone's frames as they are: Chromium's capture hands out 10 ms at 48 kHz, one channel, as asked.
const framesFit = (track) => FRAMES && !!track && track.getSettings().sampleRate === 48000;

// A context the system stopped (a phone's call, another app taking the audio) sends nothing: in a call it is
// resumed, and where it will not run the call goes back to the microphone as it is.
function denoiseStalled() {
  if (!inVoice || !denoise || !denoise.ctx || dctx.state === 'running') return;
  const d = denoise;
  dctx.resume().catch(() => {}).then(() => {
    if (denoise === d && dctx.state !== 'running') swapMic().catch(() => {});
  });
}

// Loaded, and for a microphone whose frames do not fit its context running, within `ms` at most: a slow load is
// not waited for.
function denoiseReady(ms, stream) {
  const wait = (async () => (await loadDenoise()) && (framesFit(stream.getAudioTracks()[0]) ||
    ((await denoiseCtx()) && (await dctx.resume().then(() => true, () => false)))))();
  return Promise.race([wait, new Promise((res) => setTimeout(() => res(false), ms))]);
}

// The track the call sends for a microphone stream: through noise reduction where it runs ("Redução de ruído"
// on, the module compiled, its frames or its context at hand), else the microphone's own. The browser's own
// suppressor stays on in both. `graph` is the road taken, to close when the track is done with.
function sendTrack(stream) {
  const raw = stream.getAudioTracks()[0];
  const plain = { track: raw, graph: null };
  if (!raw || cfg.denoise === false || !denoiseModule) return plain;
  try {
    if (framesFit(raw)) return framesRoad(raw);
    if (dctx && dctx.state === 'running') return ctxRoad(raw);
  } catch (e) {
    console.warn('[qv] redução de ruído indisponível:', e);
  }
  return plain;
}

function framesRoad(raw) {
  const proc = new MediaStreamTrackProcessor({ track: raw });
  const gen = new MediaStreamTrackGenerator({ kind: 'audio' });
  const url = URL.createObjectURL(new Blob([DENOISE_WORKER], { type: 'text/javascript' }));
  const w = new Worker(url);
  URL.revokeObjectURL(url);
  const graph = { track: gen, ctx: null, levels: null, close: () => { w.terminate(); gen.stop(); } };
  w.onmessage = (e) => {
    if (typeof e.data !== 'number') console.warn('[qv] redução de ruído parada:', e.data);
    else if (graph.levels) graph.levels(e.data);
  };
  try {
    w.postMessage({ module: denoiseModule, readable: proc.readable, writable: gen.writable }, [proc.readable, gen.writable]);
  } catch (e) {
    w.terminate();
    gen.stop();
    throw e;
  }
  return { track: gen, graph };
}

function ctxRoad(raw) {
  const c = dctx;
  const src = c.createMediaStreamSource(new MediaStream([raw]));
  const node = new AudioWorkletNode(c, 'qv-denoise', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
    processorOptions: { module: denoiseModule } });
  node.port.onmessage = (e) => console.warn('[qv] redução de ruído parada:', e.data);
  const dest = c.createMediaStreamDestination();
  src.connect(node).connect(dest);
  const track = dest.stream.getAudioTracks()[0];
  const close = () => {
    try { src.disconnect(); node.disconnect(); } catch (e) { /* apart already */ }
    node.port.onmessage = null;
    track.stop();
  };
  return { track, graph: { track, ctx: c, close } };
}

// The road the call sent through until now, closed; `next` (or none) from now on.
function setDenoise(next) {
  const d = denoise;
  denoise = next;
  if (d) d.close();
}

async function getMic() {
  const audio = { echoCancellation: true, noiseSuppression: true, autoGainControl: cfg.agc !== false, channelCount: 1 };
  if (cfg.mic) {
    try {
      return await navigator.mediaDevices.getUserMedia({ audio: Object.assign({ deviceId: { exact: cfg.mic } }, audio), video: false });
    } catch (e) { /* unplugged, refused or busy: the default microphone below */ }
  }
  return navigator.mediaDevices.getUserMedia({ audio, video: false });
}

function levelOf(an) {
  an.getFloatTimeDomainData(levelBuf);
  let s = 0;
  for (let i = 0; i < levelBuf.length; i++) s += levelBuf[i] * levelBuf[i];
  return 10 * Math.log10(s / levelBuf.length + 1e-12);
}

// A remote member's level as its sender measured it, carried in the header of every audio packet and read off
// the receiver: no decoding into the page's audio graph and no analyser per member. Packets that stopped coming
// (a lost path, a paused sender) leave their last level behind, so a level older than LEVEL_STALE is silence.
function remoteLevel(r) {
  const now = performance.timeOrigin + performance.now(); // the clock of the sources' timestamps
  for (const s of r.rx ? r.rx.getSynchronizationSources() : []) {
    if (s.audioLevel !== undefined && now - s.timestamp < LEVEL_STALE) return 20 * Math.log10(s.audioLevel + 1e-6);
  }
  return -120;
}

function pct(db) {
  return Math.max(0, Math.min(100, (db + 80) / 60 * 100));
}

function ctxRunning() { return !!actx && actx.state === 'running'; }

function vadWorklet() {
  if (!vadModule) {
    const ctx = audioCtx();
    if (!ctx.audioWorklet) vadModule = Promise.resolve(false);
    else {
      const url = URL.createObjectURL(new Blob([LEVEL_PROC], { type: 'text/javascript' }));
      vadModule = ctx.audioWorklet.addModule(url).then(() => true, (e) => {
        console.warn('[qv] medidor no áudio indisponível:', e);
        return false;
      });
    }
  }
  return vadModule;
}

function stopVad() {
  if (denoise) denoise.levels = null;
  if (vadTrack) vadTrack.stop();
  if (vadNode) { vadNode.port.onmessage = null; try { vadNode.disconnect(); } catch (e) { /* gone */ } }
  if (vadSrc) { try { vadSrc.disconnect(); } catch (e) { /* gone */ } }
  vadTrack = vadNode = vadSrc = vadAn = null;
  syncLoops();
}

// The meter listens to an always-enabled clone, so the gate closing micTrack never silences the measurement.
// On the frames road the worker measures what it sends, before the gate.
function setupVad() {
  stopVad();
  if (denoise && denoise.track === micTrack && !denoise.ctx) { denoise.levels = (l) => vadTick(l); return; }
  vadTrack = micTrack.clone();
  vadTrack.enabled = true;
  const ctx = audioCtx();
  const src = ctx.createMediaStreamSource(new MediaStream([vadTrack]));
  const an = ctx.createAnalyser();
  an.fftSize = 512;
  src.connect(an);
  vadSrc = src;
  vadAn = an;
  const gen = ++vadGen;
  vadWorklet().then((ok) => {
    if (!ok || gen !== vadGen || !vadAn) return;
    try {
      const node = new AudioWorkletNode(ctx, 'qv-level', { numberOfInputs: 1, numberOfOutputs: 0 });
      node.port.onmessage = (e) => vadTick(e.data);
      src.connect(node);
      vadNode = node;
      syncLoops();
    } catch (e) { console.warn('[qv] medidor no áudio falhou:', e); }
  });
  syncLoops();
}

function vadTick(level) {
  micLevel = level;
  if (pttOn()) return; // the key drives the gate; the level only feeds the meters
  const now = performance.now();
  if (micLevel > cfg.vad) lastLoud = now;
  // A stalled context measures nothing, so the microphone stays open rather than going silent (levels from the
  // frames road need no context).
  const frames = !!denoise && !!denoise.levels;
  const open = (!frames && !ctxRunning()) || now - lastLoud < GATE_HOLD;
  if (open !== vadOpen) { vadOpen = open; applyMic(); }
}

function applyMic() {
  if (micTrack) micTrack.enabled = vadOpen && !muted && !deaf && !micTest;
}

// ----- "Testar microfone": a few seconds recorded and played back; nothing goes to the call meanwhile -----

const MIC_TEST_MS = 3000;
let micTest = null;   // { stream, graph, src, rec, audio, url, timer, meter } while a test runs

// In a call the test records a clone of the call's own track (the same device, processing and noise reduction)
// and holds the outgoing gate closed; out of a call it opens the microphone and its noise reduction as a call
// would. The button stops it.
async function testMic() {
  if (micTest) { endMicTest(); return; }
  if (typeof MediaRecorder === 'undefined') { toast('Este navegador não consegue gravar o microfone'); return; }
  let stream, graph = null;
  try {
    if (inVoice && micTrack) stream = new MediaStream([micTrack.clone()]);
    else {
      const dev = await getMic();
      if (cfg.denoise !== false) await denoiseReady(1500, dev);
      const sent = sendTrack(dev);
      graph = sent.graph;
      stream = graph ? new MediaStream([sent.track, ...dev.getTracks()]) : dev;
    }
  } catch (e) {
    console.warn('[qv] teste do microfone:', e);
    toast('Não consegui acessar o microfone');
    return;
  }
  const rec = graph ? new MediaStream([graph.track]) : stream;
  if (micTest || $('#settings').classList.contains('hidden')) { stopTest(stream, graph); return; } // a twin click, or closed
  for (const tr of stream.getAudioTracks()) tr.enabled = true;
  const t = micTest = { stream, graph, src: null, rec: null, audio: null, url: '', timer: 0, meter: 0 };
  applyMic();
  $('#sTest').textContent = 'Gravando… fale algo';
  // Out of a call no level reaches the meter: the test feeds it.
  if (!inVoice) {
    try {
      const c = audioCtx(), an = c.createAnalyser();
      c.resume().catch(() => {});
      an.fftSize = 512;
      t.src = c.createMediaStreamSource(rec);
      t.src.connect(an);
      t.meter = setInterval(() => testLevel(levelOf(an)), 100);
    } catch (e) { console.warn('[qv] medidor do teste:', e); }
  }
  const chunks = [];
  try {
    t.rec = new MediaRecorder(rec);
    t.rec.ondataavailable = (e) => { if (e.data && e.data.size) chunks.push(e.data); };
    t.rec.onstop = () => { if (micTest === t) playTest(t, new Blob(chunks, { type: t.rec.mimeType || 'audio/webm' })); };
    t.rec.start();
  } catch (e) {
    console.warn('[qv] gravação do teste:', e);
    endMicTest();
    toast('Não consegui gravar o microfone');
    return;
  }
  t.timer = setTimeout(() => { if (t.rec.state !== 'inactive') t.rec.stop(); }, MIC_TEST_MS);
}

// The test's tracks, and the noise reduction it opened out of a call.
function stopTest(stream, graph) {
  for (const tr of stream.getTracks()) tr.stop();
  if (graph) graph.close();
}

function playTest(t, blob) {
  stopTest(t.stream, t.graph);
  t.url = URL.createObjectURL(blob);
  const a = t.audio = new Audio(t.url);
  if (cfg.out && a.setSinkId) a.setSinkId(cfg.out).catch(() => {});
  a.onended = () => { if (micTest === t) endMicTest(); };
  $('#sTest').textContent = 'Tocando a gravação…';
  a.play().catch((e) => {
    console.warn('[qv] reprodução do teste:', e);
    if (micTest === t) endMicTest();
    toast('Não consegui tocar a gravação');
  });
}

function testLevel(db) {
  const bar = $('#sMeter');
  bar.style.setProperty('--lv', String(Math.round(pct(db) / 4) * 4));
  bar.parentElement.classList.toggle('open', db > cfg.vad);
}

function endMicTest() {
  const t = micTest;
  if (!t) return;
  micTest = null;
  clearTimeout(t.timer);
  clearInterval(t.meter);
  if (t.rec && t.rec.state !== 'inactive') { t.rec.onstop = null; try { t.rec.stop(); } catch (e) { /* stopped */ } }
  stopTest(t.stream, t.graph);
  if (t.src) { try { t.src.disconnect(); } catch (e) { /* gone */ } }
  if (t.audio) { t.audio.onended = null; t.audio.pause(); }
  if (t.url) URL.revokeObjectURL(t.url);
  if (!inVoice) testLevel(-120);
  $('#sTest').textContent = 'Testar microfone';
  applyMic();
  sleepAudio();   // the contexts the test woke
}

// Out of a call a running context keeps its audio thread busy for nothing.
function sleepAudio() {
  if (inVoice || joining) return;
  if (actx) actx.suspend().catch(() => {});
  if (dctx && dctx !== actx) dctx.suspend().catch(() => {});
}

// ----- Push-to-talk: the gate is open while the chosen key is held, and PTT_TAIL after -----

// Without a chosen key the mode cannot be used, so the voice gate stays in charge rather than a mute microphone.
function pttOn() { return cfg.micMode === 'ptt' && (!!cfg.pttKey || TOUCH_ONLY); }

function setGate(open) {
  if (open !== vadOpen) { vadOpen = open; applyMic(); }
}

function pttKey(down) {
  if (!pttOn() || down === pttHeld) return;
  pttHeld = down;
  clearTimeout(pttTimer);
  pttTimer = 0;
  if (down) setGate(true);
  else pttTimer = setTimeout(() => { pttTimer = 0; if (!pttHeld) setGate(false); }, PTT_TAIL);
  if (inVoice && !deaf) sound(down ? 'pttOn' : 'pttOff');
}

// The page's own key events: all there is in a browser, and in the host where it cannot watch the key globally.
function onPttKey(e) {
  if (keyCapture || !pttOn() || !cfg.pttKey || e.code !== cfg.pttKey) return;
  e.preventDefault();  // the key is for talking: held in the message box, it must not type there
  if (pttGlobal) return;
  if (e.type === 'keydown') pttKey(true);
  else pttKey(false);
}

// Where only the page sees the key, its release is lost once the focus goes elsewhere.
function pttBlur() { if (!pttGlobal) pttKey(false); }

// After a change of mode or key: the gate starts closed (no key is held yet) and the host watches the new key.
function pttChanged() {
  clearTimeout(pttTimer);
  pttTimer = 0;
  pttHeld = false;
  if (pttOn()) setGate(false);
  else lastLoud = -Infinity; // the voice gate opens again at the next loud report
  watchHostKeys();
  pttRow();
}

// The keys the host watches: push-to-talk's while that mode is on, and the call's switches where it has them.
function hostKeys() {
  return { ptt: pttOn() ? cfg.pttKey : '', mute: (CALL_KEYS && cfg.muteKey) || '', deaf: (CALL_KEYS && cfg.deafKey) || '' };
}

function watchHostKeys() {
  if (!CALL_KEYS && (!HOST || typeof HOST.watchKey !== 'function')) { pttGlobal = false; return; }
  const keys = hostKeys(), asked = JSON.stringify(keys);
  clearTimeout(pttRetry);
  pttRetry = 0;
  // A host from before the call's switches watches push-to-talk's key alone.
  const watched = CALL_KEYS ? HOST.watchKeys(keys) : HOST.watchKey(keys.ptt).then((r) => ({ ptt: r && r.global }));
  watched.then((r) => {
    if (asked !== JSON.stringify(hostKeys())) return; // a later change asked again
    pttGlobal = !!(r && r.ptt);
    callGlobal = { mute: !!(r && r.mute), deaf: !!(r && r.deaf) };
    pttWait = 0;
    pttRow();
  }, (e) => {
    console.warn('[qv] tecla global:', String(e));
    pttGlobal = false;
    callGlobal = { mute: false, deaf: false };
    // The host takes only a few key changes a minute; it names when the next one goes through.
    const m = /em (\d+) s/.exec(String(e));
    pttWait = m ? Date.now() + Number(m[1]) * 1000 : 0;
    if (m) pttRetry = setTimeout(watchHostKeys, Number(m[1]) * 1000 + 250);
    pttRow();
  });
}

// Host key events, system-wide: { key, down }, key 'ptt', 'mute' or 'deaf' (a host from before the call's
// switches names none: push-to-talk's).
function onHostKey(e) {
  const d = e.detail;
  if (!d) return;
  const key = d.key || 'ptt';
  if (key === 'ptt') { if (pttGlobal) pttKey(!!d.down); }
  else if ((key === 'mute' || key === 'deaf') && callGlobal[key] && d.down) callKey(key);
}

// ----- The call's switch keys (desktop app): one toggles mute, one deafen, as their buttons do, in the call only -----

// A host that watches more than push-to-talk's key; without it (a browser, an older host) there are no such keys.
const CALL_KEYS = !!(HOST && typeof HOST.watchKeys === 'function');

function callKey(key) {
  if (!inVoice) return;
  if (key === 'mute') toggleMute();
  else toggleDeaf();
}

// The page's own key events, for a switch key the host cannot watch system-wide: with the window in focus only.
function onCallKey(e) {
  if (keyCapture || !CALL_KEYS || !inVoice || !e.code) return;
  const key = e.code === cfg.muteKey ? 'mute' : e.code === cfg.deafKey ? 'deaf' : '';
  if (!key) return;
  e.preventDefault();  // in the call the key is a switch: it must not type into the message box as well
  if (!callGlobal[key] && !e.repeat) callKey(key);
}

// The hold-to-talk button of a touch screen: held, the gate opens; let go anywhere (or taken by the system), it
// closes after the tail. The own panel may be redrawn under the finger, hence the document's listeners.
function onHoldDown(e) {
  const b = e.target instanceof Element && e.target.closest('[data-hold]');
  if (!b || !pttOn()) return;
  e.preventDefault();
  holdId = e.pointerId;
  pttKey(true);
}
function onHoldUp(e) {
  if (holdId === null || (e.pointerId !== undefined && e.pointerId !== holdId)) return;
  holdId = null;
  pttKey(false);
}

// The key as the user knows it: what the key types, or a name for the ones that type nothing.
const KEY_NAMES = {
  Space: 'Espaço', Enter: 'Enter', Tab: 'Tab', Backspace: 'Backspace', CapsLock: 'Caps Lock',
  ShiftLeft: 'Shift esquerdo', ShiftRight: 'Shift direito', ControlLeft: 'Ctrl esquerdo', ControlRight: 'Ctrl direito',
  AltLeft: 'Alt', AltRight: 'Alt Gr', MetaLeft: 'Tecla do sistema', MetaRight: 'Tecla do sistema direita',
  ContextMenu: 'Menu', Insert: 'Insert', Delete: 'Delete', Home: 'Home', End: 'End', PageUp: 'Page Up',
  PageDown: 'Page Down', ArrowUp: 'Seta pra cima', ArrowDown: 'Seta pra baixo', ArrowLeft: 'Seta pra esquerda',
  ArrowRight: 'Seta pra direita', Pause: 'Pause', ScrollLock: 'Scroll Lock', PrintScreen: 'Print Screen',
  NumLock: 'Num Lock',
};
// Signs too small to read on a button, by what they type (the layout decides which key that is), and the dead
// keys of a Brazilian keyboard, which type nothing by themselves, by where they are.
const SIGN_NAMES = {
  '`': 'Crase', "'": 'Apóstrofo', '"': 'Aspas', '´': 'Acento agudo', '~': 'Til', '^': 'Circunflexo', '¨': 'Trema',
  ',': 'Vírgula', '.': 'Ponto', ';': 'Ponto e vírgula', ':': 'Dois-pontos', '/': 'Barra', '\\': 'Barra invertida',
  '-': 'Hífen', '=': 'Igual', '+': 'Mais', '[': 'Colchete esquerdo', ']': 'Colchete direito', '|': 'Barra vertical',
};
const DEAD_NAMES = { BracketLeft: 'Acento agudo', Quote: 'Til', Backquote: 'Crase', Equal: 'Acento agudo' };
function keyLabel(code, key) {
  if (KEY_NAMES[code]) return KEY_NAMES[code];
  if (SIGN_NAMES[key]) return SIGN_NAMES[key];
  if (key === 'Dead') return DEAD_NAMES[code] || code;
  if (/^Numpad/.test(code)) return 'Teclado numérico ' + code.slice(6).replace(/^Add$/, '+').replace(/^Subtract$/, '-')
    .replace(/^Multiply$/, '*').replace(/^Divide$/, '/').replace(/^Decimal$/, ',').replace(/^Enter$/, 'Enter');
  if (key && key.length === 1 && key !== ' ') return key.toUpperCase();
  return code;
}

function applyDeaf() {
  for (const r of allVoices()) playVolume(r);
}

function stopStream(s) {
  if (s) for (const t of s.getTracks()) { t.onended = null; t.stop(); }
}

async function joinVoice() {
  if (inVoice || joining || !me) return;
  joining = true;
  try {
    let stream;
    try { stream = await getMic(); } catch (e) {
      console.warn('[qv] microfone:', e);
      wantVoice = false;
      toast('Não consegui acessar o microfone');
      // A rejoin after a welcome under a new id: the room took us in with voice=1, so say we are out, or the
      // others keep calling a member who is not in the call.
      const own = me && peers.get(me);
      if (own && own.voice) setState({ voice: false, sharing: false });
      return;
    }
    mic = stream;
    micTrack = stream.getAudioTracks()[0];
    watchMic();
    keepAwake(true);
    const ctx = audioCtx();
    await Promise.race([ctx.resume().catch(() => {}), new Promise((res) => setTimeout(res, 1500))]);
    if (cfg.denoise !== false) await denoiseReady(1500, stream);
    if (!me || mic !== stream) { // the room was left while the microphone was opening
      stopStream(stream);
      if (mic === stream) mic = micTrack = null;
      keepAwake(false);
      return;
    }
    const sent = sendTrack(stream);
    setDenoise(sent.graph);
    micTrack = sent.track;
    watchMic();
    setupVad();
    inVoice = true;
    wantVoice = true;
    vadOpen = pttOn() && pttHeld;
    lastLoud = -Infinity;
    applyMic();
    syncLoops();
    setState({ voice: true, mute: muted, deaf });
    // A call already on the SFU is joined there alone.
    for (const p of peers.values()) if (p.id !== me && p.voice && !rtc.has(p.id) && !wantSfu()) openPeer(p.id);
    sfuSync();
    sound('join');
  } finally {
    joining = false;
  }
}

// The device's own track and the one sent, when they differ: a track through noise reduction does not end when
// the microphone goes, and its own end (the graph gone) silences the call as well.
function watchMic() {
  const raw = mic && mic.getAudioTracks()[0];
  for (const t of new Set([raw, micTrack])) {
    if (!t) continue;
    const live = () => inVoice && (t === micTrack || (!!mic && mic.getAudioTracks()[0] === t));
    t.onended = () => {
      if (!live()) return;
      setTimeout(() => {
        if (!live()) return;
        swapMic().catch(() => toast('O microfone caiu e não consegui pegar de novo'));
      }, 500);
    };
  }
}

// One swap at a time: two quick picks in the settings must not leave the senders and micTrack disagreeing.
let swapQueue = Promise.resolve();
// The browser shares one capture of a device, with its processing, among all its tracks: new processing takes
// only once the old tracks are gone, at the cost of a moment of silence.
function reopenMic() {
  stopStream(mic);
  stopVad();
  return swapMic();
}

function swapMic() {
  const run = swapQueue.then(swapMicNow, swapMicNow);
  swapQueue = run.catch(() => {});
  return run;
}

async function swapMicNow() {
  const stream = await getMic();
  if (cfg.denoise !== false) await denoiseReady(1500, stream);
  const sent = sendTrack(stream), t = sent.track;
  if (!inVoice || !t) { stopStream(stream); if (sent.graph) sent.graph.close(); return; }
  // Senders take the new track one by one; it must not carry sound meanwhile that the old one would not.
  t.enabled = vadOpen && !muted && !deaf && !micTest;
  const old = micTrack;
  for (const pc of allPcs()) {
    for (const s of pc.getSenders()) {
      const st = s.track;
      if (st && (st === old || (st.kind === 'audio' && st.readyState === 'ended'))) {
        try { await s.replaceTrack(t); } catch (e) { console.warn('[qv] troca do microfone:', e); }
      }
    }
  }
  if (!inVoice) { stopStream(stream); if (sent.graph) sent.graph.close(); return; }
  stopStream(mic);
  setDenoise(sent.graph);
  mic = stream;
  micTrack = t;
  // A connection made while the senders were being swapped took the old track.
  for (const pc of allPcs()) {
    for (const s of pc.getSenders()) if (s.track === old) s.replaceTrack(t).catch(() => {});
  }
  watchMic();
  setupVad();
  applyMic();
}

function teardownVoice(keepWant) {
  if (!inVoice) return;
  stopShare();
  stopWatching(false);
  sfuStop();
  for (const id of [...rtc.keys()]) closePeer(id);
  noRtc.clear();
  notUp.clear();
  refused.clear();
  stopStream(mic);
  setDenoise(null);
  stopVad();
  mic = micTrack = null;
  inVoice = false;
  if (!keepWant) wantVoice = false;
  render();
  syncLoops();
  indicators();  // the settings dialog's meter drops to 0
  // The leave note plays first.
  clearTimeout(idleTimer);
  idleTimer = setTimeout(sleepAudio, 1000);
}

function callFull() {
  if (!inVoice && !joining) { wantVoice = false; return; }
  keepAwake(false);
  teardownVoice(false);
  toast(CALL_FULL);
}

function leaveVoice() {
  keepAwake(false);
  teardownVoice(false);
  sound('leave');
  setState({ voice: false, sharing: false });
}

function toggleMute() {
  muted = !muted;
  if (!muted && deaf) deaf = false; // un-muting always makes the user hear again
  applyMic();
  applyDeaf();
  setState({ mute: muted, deaf });
}

function toggleDeaf() {
  deaf = !deaf;
  applyMic();
  applyDeaf();
  setState({ deaf, mute: muted });
}

// The call's loops run only while their result is used: the indicators while the call is on screen, the
// watchdog while in the call, the fallback meter while the worklet cannot measure. Out of the call the page
// keeps only the signaling keepalive.
function syncLoops() {
  indTimer = loop(indTimer, inVoice && !document.hidden, indicators, 100);
  meshTimer = loop(meshTimer, inVoice, meshWatchdog, MESH_TICK);
  silenceTimer = loop(silenceTimer, inVoice, watchSilence, SILENCE_TICK);
  vadTimer = loop(vadTimer, !!vadAn && (!vadNode || !ctxRunning()), fallbackMeter, 25);
}

function loop(id, on, fn, ms) {
  if (on) return id || setInterval(fn, ms);
  clearInterval(id);
  return 0;
}

function fallbackMeter() {
  if (vadAn) vadTick(levelOf(vadAn));
}

// Every 100 ms: speaking rings and live meters. Only toggles classes and sets the fill's level, which the
// stylesheet turns into a transform, so the meter's motion never lays the page out nor repaints it.
function indicators() {
  if (document.hidden) return;
  const ownOn = inVoice && vadOpen && !muted && !deaf;
  for (let i = 0; i < userRows.length; i++) {
    const row = userRows[i];
    const id = row.getAttribute('data-id');
    let on = false;
    if (id === me) on = ownOn;
    else if (!deaf) {
      const r = heard(id);
      on = !!(r && r.audio) && remoteLevel(r) > SPEAKING_DB;
    }
    if (row.classList.contains('speaking') !== on) row.classList.toggle('speaking', on);
  }
  // In steps of 4 %: a flicker of noise draws no new frame.
  const lv = String(inVoice ? Math.round(pct(micLevel) / 4) * 4 : 0);
  // Muted or deafened nothing goes out: the level shows in the muted colour, never the speaking one.
  const open = vadOpen && inVoice && !muted && !deaf;
  for (let i = 0; i < liveMeters.length; i++) {
    const m = liveMeters[i];
    const bar = m.firstElementChild;
    if (bar && bar.style.getPropertyValue('--lv') !== lv) bar.style.setProperty('--lv', lv);
    if (m.classList.contains('open') !== open) m.classList.toggle('open', open);
  }
}

// Browser edition only: keep the screen on during the call.
async function keepAwake(on) {
  wantAwake = on;
  if (HOST || !navigator.wakeLock) return;
  try {
    if (on) {
      if (wakeLock) return;
      const l = await navigator.wakeLock.request('screen');
      if (!wantAwake || wakeLock) { l.release().catch(() => {}); return; } // left meanwhile, or a twin request won
      wakeLock = l;
      l.addEventListener('release', () => { if (wakeLock === l) wakeLock = null; });
    } else if (wakeLock) {
      const l = wakeLock;
      wakeLock = null;
      await l.release();
    }
  } catch (e) { /* refused: the screen may sleep */ }
}

// ===== Peer mesh ==========================================================================================

function hex8() {
  const b = crypto.getRandomValues(new Uint8Array(4));
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// Opus receiver parameters in the other side's description set our encoder towards it: DTX, 40 kbit/s.
function mungeOpus(sdp) {
  const rm = /^a=rtpmap:(\d+) opus\/48000(?=[\/\r\n]|$)/im.exec(sdp);
  if (!rm) return sdp;
  const fm = new RegExp('^a=fmtp:' + rm[1] + ' ([^\\r\\n]*)', 'm').exec(sdp);
  if (!fm || fm[1].includes('usedtx')) return sdp;
  const end = fm.index + fm[0].length;
  return sdp.slice(0, end) + OPUS_TUNE + sdp.slice(end);
}

// The encoder sends the first codec the other side lists: the received description lists RED first only while
// this connection's tuning has it on (tuneVoice). Only the first audio section, the microphone's.
function orderVoice(sdp, t) {
  const m = /^m=audio (\S+) (\S+)((?: \d+)+)(\r?\n)/m.exec(sdp);
  if (!m) return sdp;
  const from = m.index + m[0].length;
  const next = sdp.slice(from).search(/^m=/m);
  const sec = sdp.slice(from, next < 0 ? sdp.length : from + next);
  const pts = m[3].trim().split(' ');
  const red = /^a=rtpmap:(\d+) red\/48000/im.exec(sec), opus = /^a=rtpmap:(\d+) opus\/48000/im.exec(sec);
  if (!red || !opus || !pts.includes(red[1]) || !pts.includes(opus[1])) return sdp;
  const rest = pts.filter((x) => x !== red[1] && x !== opus[1]);
  const order = t.red ? [red[1], opus[1], ...rest] : [opus[1], red[1], ...rest];
  return sdp.slice(0, m.index) + 'm=audio ' + m[1] + ' ' + m[2] + ' ' + order.join(' ') + m[4] + sdp.slice(from);
}

function sendSignal(to, data) { send({ type: 'signal', to, data }); }

function createPeer(id) {
  const pc = new RTCPeerConnection({ iceServers });
  const r = {
    id, pc, polite: me < id, makingOffer: false, ignoreOffer: false, local: hex8(), remote: null, remoteAt: 0,
    audio: null, rx: null, video: null, vstream: null, screenTx: null, badSince: 0,
    q: null,                     // the link's figures, { rtt, loss }, while connected (measureLinks)
    tries: 0,                    // rebuilds in a row of a connection that never came up: the back-off's exponent
    lost: 0, got: 0,             // received voice packets lost and got at the last reading (measureLinks)
    iceTimer: 0,                 // the restart waiting on "disconnected" (onIceState)
    restartDue: false,           // an ICE restart waits for the room's welcome (restartIce)
    restartedAt: 0,              // the last ICE restart
    rxCount: -1, rxAt: 0,        // voice packets received at the last look, and when that count last grew (watchSilence)
    silent: false, probed: false,  // no voice for SILENT_AFTER; the socket probed for this silence
    cands: new Map(),            // remote ICE generation (ufrag) -> the candidates taken
    ufrag: '',                   // the remote description's, for candidates that do not name theirs
    voiceTx: null,               // the microphone's sender
    boost: null,                 // { src, gain } of the audio graph playing this voice above 100 % (playVolume)
    // What the voice goes out as and what tuneVoice knows of the path: RED on, a new exchange waiting, the rate
    // adapting, the least round trip, readings in a row above it, the other side's last loss report and reports
    // in a row above RED_ON, since when it has been clean, the last change; the rate's ceiling, since when the
    // round trip has been clear, the ceiling that last queued and when.
    tune: { red: false, again: false, adaptive: false, rttMin: Infinity, queued: 0, reports: -1, loss: 0, lossy: 0,
      cleanSince: 0, changedAt: 0, cap: VOICE_MAX, clearSince: 0, ceil: Infinity, ceilAt: 0 },
  };
  rtc.set(id, r);
  if (micTrack) preferRed(r.voiceTx = pc.addTrack(micTrack, mic), pc);
  pc.onnegotiationneeded = () => makeOffer(r);
  // A new tuning waits for the exchange under way.
  pc.onsignalingstatechange = () => {
    if (pc.signalingState === 'stable' && r.tune.again) { r.tune.again = false; makeOffer(r); }
  };
  pc.onicecandidate = (e) => { if (e.candidate) sendSignal(id, { pc: r.local, candidate: e.candidate }); };
  pc.oniceconnectionstatechange = () => onIceState(r);
  pc.ontrack = (e) => onTrack(r, e);
  if (screenTrack && watchers.has(id)) attachScreen(r);
  return r;
}

async function makeOffer(r) {
  try {
    r.makingOffer = true;
    await r.pc.setLocalDescription();
    sendSignal(r.id, { pc: r.local, description: r.pc.localDescription });
  } catch (e) {
    console.warn('[qv] oferta para', r.id, e);
  } finally {
    r.makingOffer = false;
  }
}

// A codec or packet time comes from the other side's description: a fresh exchange sets it again.
function retune(r) {
  if (r.pc.signalingState === 'stable' && !r.makingOffer) makeOffer(r);
  else r.tune.again = true;
}

// The bitrate follows the path through the browser's own adaptation (Chromium's adaptivePtime): the encoder
// follows the connection's bandwidth estimate from the description's 40 kbit/s down to about 12, in packets of up
// to 120 ms when the estimate is low, so that headers stop filling a thin uplink. On a clean path it stays at
// 40 kbit/s in 20 ms packets. The ceiling (tune.cap) goes in the same parameters. Both are set on the sender,
// with no new exchange, which a full uplink could hold up for many seconds. Browsers without adaptivePtime
// follow the ceiling alone.
async function setVoiceParams(r) {
  try {
    const prm = r.voiceTx.getParameters();
    const enc = prm.encodings && prm.encodings[0];
    if (!enc) return;
    // Not under RED: on a line that loses packets at random without queueing, the estimate falls with the loss
    // and the packets would grow to 60 ms or more, each one lost then a longer hole than RED's next copy mends.
    if ('adaptivePtime' in enc) enc.adaptivePtime = !r.tune.red;
    if (r.tune.cap < VOICE_MAX) enc.maxBitrate = r.tune.cap;
    else delete enc.maxBitrate;
    await r.voiceTx.setParameters(prm);
  } catch (e) {
    console.warn('[qv] taxa da voz para', r.id, e);
  }
}

// Every watchdog tick, for a connected connection: the rate's adaptation on, its ceiling down at a queue and back
// up on a clear path, RED on for loss without a queue (for this connection alone), off again when the path
// queues or after RED_OFF_AFTER clean. RED comes from the other side's description: a new exchange sets it (retune).
function tuneVoice(r, stats, now) {
  const t = r.tune;
  if (!r.voiceTx) return;
  if (!t.adaptive) { t.adaptive = true; setVoiceParams(r); }
  const pair = selectedPair(stats);
  let rin = null;
  stats.forEach((s) => { if (s.type === 'remote-inbound-rtp' && s.kind === 'audio') rin = s; });
  // The connection checks' round trip and the last report's: a queue shows in both, while under heavy random
  // loss a check answered only on its retransmission can read long, so the shorter of the two counts.
  const rtts = [pair && pair.currentRoundTripTime, rin && rin.roundTripTime].filter((x) => typeof x === 'number').map((x) => x * 1000);
  for (const x of rtts) t.rttMin = Math.min(t.rttMin, x);
  // Two readings in a row: a single slow answer is no queue.
  t.queued = rtts.length && Math.min(...rtts) - t.rttMin > QUEUE_MS ? t.queued + 1 : 0;
  let fresh = false;
  if (rin && typeof rin.fractionLost === 'number') {
    const n = rin.roundTripTimeMeasurements != null ? rin.roundTripTimeMeasurements : rin.packetsLost;
    if (n !== t.reports) { t.reports = n; t.loss = rin.fractionLost * 100; fresh = true; }
  }
  if (fresh) {
    t.lossy = t.loss > RED_ON ? t.lossy + 1 : 0;
    if (t.loss > RED_OFF) t.cleanSince = 0;
    else if (!t.cleanSince) t.cleanSince = now;
  }
  if (t.queued) t.clearSince = 0;
  else if (!t.clearSince) t.clearSince = now;
  if (now - t.changedAt < TUNE_HOLD) return;
  if (t.queued >= 2 && t.cap > VOICE_MIN) {
    t.ceil = t.cap;
    t.ceilAt = now;
    t.cap = VOICE_MIN;
    t.changedAt = now;
    setVoiceParams(r);
  } else if (t.clearSince && now - t.clearSince >= TUNE_UP_AFTER && t.cap < VOICE_MAX) {
    const up = Math.min(VOICE_MAX, Math.round(t.cap * 1.25));
    if (up < t.ceil || now - t.ceilAt > CEIL_KEEP) {
      t.cap = up;
      t.clearSince = now;
      setVoiceParams(r);
    }
  }
  const set = (on) => { t.changedAt = now; t.red = on; t.cleanSince = 0; setVoiceParams(r); retune(r); };
  if (t.red) {
    if (t.queued >= 2 || (t.cleanSince && now - t.cleanSince > RED_OFF_AFTER)) set(false);
  } else if (fresh && !t.queued && rin.roundTripTime != null && t.loss <= RED_MAX && (t.lossy >= 2 || t.loss > RED_ON_NOW)) {
    set(true);
  }
}

// A connection to this member within the mesh's bound, or null: past the bound, or when the engine refuses one
// ("Cannot create so many PeerConnections"), which must not throw out of the watchdog or the signal handler.
function openPeer(id) {
  if (!rtc.has(id) && rtc.size >= MESH_MAX - 1) return null;
  try {
    const r = createPeer(id);
    refused.delete(id);
    return r;
  } catch (e) {
    console.warn('[qv] conexão com', id, e);
    closePeer(id);
    refused.set(id, (refused.get(id) || 0) + 1);
    return null;
  }
}

// RED: each packet also carries the frame before it, so a lost packet is rebuilt from the next one. On the test
// network (bench/network) it cut the concealed share at 10 % and 20 % loss to a fifth or less of Opus in-band
// FEC alone, for twice the codec's bytes, so this side sends it only where loss is measured (tuneVoice). Our own
// descriptions still list it first: that is what older clients send, and they always sent RED.
function preferRed(sender, pc) {
  try {
    const t = pc.getTransceivers().find((x) => x.sender === sender);
    const codecs = RTCRtpReceiver.getCapabilities('audio').codecs;
    const red = codecs.filter((c) => /^audio\/red$/i.test(c.mimeType));
    if (t && t.setCodecPreferences && red.length) t.setCodecPreferences([...red, ...codecs.filter((c) => !red.includes(c))]);
  } catch (e) {
    console.warn('[qv] RED:', e);
  }
}

// A lost path (a moved laptop, a cut link) shows first as "disconnected": restarting ICE then finds the new
// path within a second or two, where the watchdog's rebuild would wait 8 s and drop the connection.
function onIceState(r) {
  clearTimeout(r.iceTimer);
  const st = r.pc.iceConnectionState;
  if (st === 'failed') restartIce(r);
  else if (st === 'disconnected') {
    // If our own address went away the socket is dead too: find out while the restart waits, not after it.
    probeSocket();
    r.iceTimer = setTimeout(() => {
      if (r.pc.iceConnectionState === 'disconnected') restartIce(r);
    }, me < r.id ? RESTART_LOWER : RESTART_HIGHER);
  }
}

// Through the ordinary negotiation: restartIce makes the next offer an ICE restart. Without signaling the offer
// would be lost, so it waits for the welcome (resyncVoice); sent into a socket that turns out dead, the resync
// sends it again.
function restartIce(r) {
  if (rtc.get(r.id) !== r || r.pc.signalingState === 'closed') return;
  if (!ws || ws.readyState !== 1) { r.restartDue = true; return; }
  r.restartDue = false;
  r.restartedAt = Date.now();
  probeSocket();
  r.pc.restartIce();
}

function iceLost(r) {
  const st = r.pc.iceConnectionState;
  return r.silent || st === 'disconnected' || st === 'failed';
}

// Voice packets counted on every connection that says it is connected. One that stops gets what
// "disconnected" gets, seconds earlier: the socket probed (faster: a moved laptop's socket is as dead as its
// path), then the path counted as lost, so that the room taking either side back restarts it, and an ICE
// restart, the higher id a second later as in onIceState. Once per silence: a member whose microphone sends
// nothing at all (none, or unplugged) costs one restart, not one per tick; one that never sent a packet none.
async function watchSilence() {
  if (silenceBusy) return;
  silenceBusy = true;
  try {
    for (const r of [...rtc.values()]) {
      const st = r.pc.iceConnectionState;
      if (st !== 'connected' && st !== 'completed') { r.rxAt = 0; continue; }   // onIceState has it
      const rx = r.pc.getReceivers().find((x) => x.track && x.track.kind === 'audio');
      if (!rx) continue;
      let n = 0;
      try {
        (await rx.getStats()).forEach((s) => { if (s.type === 'inbound-rtp') n += s.packetsReceived || 0; });
      } catch (e) { continue; }      // closed meanwhile
      if (rtc.get(r.id) !== r) continue;
      const now = Date.now();
      if (n !== r.rxCount) {
        r.rxCount = n;
        r.rxAt = n > 0 ? now : 0;
        r.silent = r.probed = false;
        continue;
      }
      const quiet = r.rxAt ? now - r.rxAt : 0;
      if (quiet < SILENT_PROBE) continue;
      if (!r.probed) { r.probed = true; probeSocket(PROBE_SILENT); }
      if (quiet >= SILENT_AFTER) r.silent = true;
      if (quiet >= SILENT_AFTER + (me < r.id ? 0 : RESTART_HIGHER - RESTART_LOWER) && !(r.restartedAt > r.rxAt)) {
        console.log('[qv] sem áudio de', r.id, 'há', quiet, 'ms: reiniciando ICE');
        restartIce(r);
      }
    }
  } finally {
    silenceBusy = false;
  }
}

// A member whose path was lost is back in the room, maybe from a new address: what we sent it while its socket
// was dead never arrived. Offer again, or restart now instead of waiting for the timers.
function peerBack(r) {
  if (!iceLost(r)) return;
  if (r.pc.signalingState === 'have-local-offer') sendSignal(r.id, { pc: r.local, description: r.pc.localDescription });
  else restartIce(r);
}

// The browser is online again or changed networks: the socket and every candidate pair may be bound to an
// address that is gone. Reconnect now instead of after the back-off or a dead ping, and restart ICE everywhere
// once the room has taken us back.
function onNetChange() {
  if (!me) return;                   // not in a room, or a first connection that keeps its own pace
  for (const r of rtc.values()) r.restartDue = true;
  $('#banner').classList.remove('hidden');
  retry = 0;
  connect();
}

function closePeer(id) {
  const r = rtc.get(id);
  if (!r) return;
  clearTimeout(r.iceTimer);
  try { r.pc.close(); } catch (e) { /* already closed */ }
  unboost(r);
  if (r.audio) { r.audio.srcObject = null; r.audio.remove(); }
  rtc.delete(id);
  watchers.delete(id);
  if (sfu && sfu.pulls.has(id)) playVolume(sfu.pulls.get(id));
}

// Close a connection but keep the member's watcher mark, so a rebuilt connection carries the screen again.
function dropPeer(id) {
  const w = watchers.has(id);
  closePeer(id);
  if (w) watchers.add(id);
}

function resetPeer(id) {
  const old = rtc.get(id);
  dropPeer(id);
  const p = peers.get(id);
  const r = inVoice && p && p.voice && !wantSfu() ? openPeer(id) : null;
  if (r && old) r.tries = old.tries + 1;
  return r;
}

// A live voice connection to this member: a `peer` saying it is in the call is then no new entry.
function voiceLinked(id) {
  if (sfu && sfu.pulls.has(id) && sfu.pulls.get(id).live) return true;
  const r = rtc.get(id);
  if (!r) return false;
  const st = r.pc.connectionState;
  return st !== 'failed' && st !== 'closed';
}

// A member in the call by its record: only with such a member do we negotiate, answer or send media.
// Anyone else could offer from outside the call and listen to it unseen.
function inCall(id) {
  const p = peers.get(id);
  return !!p && !!p.voice;
}

// Takes a remote candidate within its ICE generation's share: at most CAND_MAX different ones, false past that.
// A flood of candidates would make the engine probe every one of them, at the cost of the other connections.
// Only the newest two generations are counted; an older one no longer matters.
function takeCandidate(r, c, gen) {
  const line = String(c && typeof c === 'object' ? c.candidate : c);
  if (gen === undefined) gen = c && typeof c.usernameFragment === 'string' && c.usernameFragment ? c.usernameFragment : r.ufrag;
  let seen = r.cands.get(gen);
  if (!seen) {
    if (r.cands.size >= 2) r.cands.delete(r.cands.keys().next().value);
    r.cands.set(gen, (seen = new Set()));
  }
  if (seen.has(line)) return true;   // the same one again (a description sent anew): no new work
  if (seen.size >= CAND_MAX) return false;
  seen.add(line);
  return true;
}

// The same bound for the candidates inside a description, counted for its generation.
function capCandidates(r, sdp) {
  const uf = /^a=ice-ufrag:(\S+)/m.exec(sdp);
  r.ufrag = uf ? uf[1] : '';
  return sdp.split(/\r?\n/).filter((line) => !line.startsWith('a=candidate:') || takeCandidate(r, line.slice(2), r.ufrag)).join('\r\n');
}

async function onSignal(from, data) {
  if (typeof from !== 'string' || !data || typeof data !== 'object' || !inCall(from)) return;
  if (data.sfu === 'ouço' || data.sfu === 'vejo') {
    (data.sfu === 'ouço' ? hearsMe : seesMe).add(from);
    sfuSync();
    return;
  }
  const desc = data.description && typeof data.description === 'object' ? data.description : null;
  const offer = !!desc && desc.type === 'offer';
  let r = rtc.get(from);
  if (r && data.pc && data.pc !== r.remote) {
    if (!desc) return;                 // candidate of a replaced connection, or ahead of its description
    if (r.remote) {
      if (!offer) return;              // answer of a replaced connection
      // Offers under ever new ids would each build a connection: faster than a rebuild, they are dropped.
      if (Date.now() - r.remoteAt < REPLACE_EVERY) return;
      dropPeer(from);                  // the other side replaced its connection
      r = null;
    }
  }
  if (!r) {
    if (!inVoice || (data.pc && !offer)) return;
    hearsMe.delete(from);              // it counts on this connection, not on the SFU
    r = openPeer(from);                // this side answers
    if (!r) return;
  }
  if (data.pc && desc && !r.remote) { r.remote = String(data.pc); r.remoteAt = Date.now(); }
  const pc = r.pc;
  try {
    if (desc) {
      const collision = offer && (r.makingOffer || pc.signalingState !== 'stable');
      r.ignoreOffer = !r.polite && collision;
      if (r.ignoreOffer) return;       // the impolite side keeps its own offer
      const sdp = capCandidates(r, orderVoice(mungeOpus(String(desc.sdp == null ? '' : desc.sdp)), r.tune));
      await pc.setRemoteDescription({ type: desc.type, sdp });
      if (offer) {
        await pc.setLocalDescription();
        sendSignal(from, { pc: r.local, description: pc.localDescription });
      }
    } else if (data.candidate) {
      if (!takeCandidate(r, data.candidate)) return;
      try {
        await pc.addIceCandidate(data.candidate);
      } catch (e) {
        if (!r.ignoreOffer) console.warn('[qv] candidato de', from, e);
      }
    }
  } catch (e) {
    console.warn('[qv] sinal de', from, e);
  }
}

// A member's voice as this page plays it: its volume (0..VOL_MAX %) and "Silenciar pra mim", under deafen. Up to
// 100 % the audio element plays it, on the chosen output; above, the page's audio graph plays it through a gain,
// since an element stops at 1, and the element stays muted (Chromium feeds a received stream to the graph only
// while an element plays it).
function playVolume(r) {
  const h = heard(r.id);
  for (const x of voicesOf(r.id)) playOne(x, x === h);
}

// One of a member's voices: `on` where it is the one this page plays (heard).
function playOne(r, on) {
  const a = r.audio;
  if (!a) return;
  const p = peers.get(r.id);
  const v = p ? volOf(p.name) : 100;
  const off = deaf || !on || (!!p && hushOf(p.name));
  if (v > 100 && !off) {
    if (!r.boost) {
      try {
        const c = audioCtx();
        const src = c.createMediaStreamSource(a.srcObject), gain = c.createGain();
        src.connect(gain).connect(c.destination);
        if (cfg.out && c.setSinkId) c.setSinkId(cfg.out).catch(() => {});
        r.boost = { src, gain };
      } catch (e) {
        console.warn('[qv] volume acima de 100%:', e);
      }
    }
    if (r.boost) {
      r.boost.gain.gain.value = v / 100;
      a.muted = true;
      return;
    }
  } else unboost(r);
  a.volume = Math.min(v, 100) / 100;
  a.muted = off;
}

function unboost(r) {
  if (!r.boost) return;
  try { r.boost.src.disconnect(); r.boost.gain.disconnect(); } catch (e) { /* already apart */ }
  r.boost = null;
}

function onTrack(r, e) {
  const t = e.track;
  if (t.kind === 'audio') {
    if (r.audio) return;
    const a = document.createElement('audio');
    a.autoplay = true;
    a.srcObject = new MediaStream([t]);
    a.muted = true;             // playVolume decides, once the element is the connection's
    if (cfg.out && a.setSinkId) a.setSinkId(cfg.out).catch(() => {});
    document.body.appendChild(a);
    a.play().catch(() => {});
    r.audio = a;
    r.rx = e.receiver;
    playVolume(r);
  } else if (t.kind === 'video') {
    r.video = t;
    r.vstream = new MediaStream([t]);
    t.onunmute = () => { if (watching === r.id && rtc.get(r.id) === r && screenOf(r.id) === r) showVideo(r); };
    if (watching === r.id && screenOf(r.id) === r) showVideo(r);
  }
}

// Every 2 s. Does nothing while the signaling socket is down: a drop never touches the call.
// Each member is one step of its own: whatever one of them throws, the others and the repair pass still run.
function meshWatchdog() {
  if (!inVoice || !ws || ws.readyState !== 1) return;
  const now = Date.now();
  for (const id of noRtc.keys()) if (!peers.has(id)) noRtc.delete(id);
  for (const p of peers.values()) {
    const id = p.id;
    // On the SFU road this side starts no mesh connection (one that exists closes once both ends hear each other
    // there). One offered to it is still taken: its sender cannot use the SFU just now.
    if (id === me || !p.voice || rtc.has(id) || pendingLeave.has(id) || wantSfu()) { noRtc.delete(id); continue; }
    const since = noRtc.get(id);
    if (since === undefined) noRtc.set(id, now);
    // A connection the engine refused is tried again ever later too, up to the 20 s of a drop.
    else if (now - since > Math.min((me < id ? CALL_LOWER : CALL_HIGHER) * 2 ** (refused.get(id) || 0), DROP_AFTER) &&
        rtc.size < MESH_MAX - 1) {
      noRtc.delete(id);
      console.log('[qv] chamando', id);
      openPeer(id);
    }
  }
  for (const r of [...rtc.values()]) {
    try { watchPeer(r, now); } catch (e) { console.warn('[qv] vigia da conexão com', r.id, e); }
  }
  try { sfuSync(); } catch (e) { console.warn('[qv] SFU:', e); }
  measureLinks();
  measureSfu();
}

// A member that never answers is rebuilt ever later (8 s, 16 s, then every 20 s), not every 8 s for good.
function watchPeer(r, now) {
  const pc = r.pc;
  if (pc.connectionState === 'connected') { r.badSince = 0; r.tries = 0; return; }
  if (pc.signalingState === 'closed') { dropPeer(r.id); return; }
  if (!r.badSince) r.badSince = now;
  const bad = now - r.badSince;
  if (me < r.id && bad > Math.min(REBUILD_AFTER * 2 ** r.tries, DROP_AFTER)) {
    console.log('[qv] refazendo conexão com', r.id, pc.connectionState);
    resetPeer(r.id);
  } else if (me > r.id && bad > DROP_AFTER) {
    console.log('[qv] largando conexão morta com', r.id, pc.connectionState);
    dropPeer(r.id);
  }
}

// After a signaling reconnect under the same member id. The voice connections kept running; repair only
// what the drop broke. After a room restart the first welcome may list almost nobody, because the others
// have not reconnected yet: a member who is merely absent keeps its connection and comes back through its
// own reconnect (or the watchdog clears the dead connection later).
function resyncVoice() {
  for (const [id, r] of [...rtc]) {
    const p = peers.get(id);
    const st = r.pc.connectionState;
    const dead = st === 'failed' || st === 'closed';
    if (p && !p.voice) closePeer(id);
    else if (!p) { if (dead) dropPeer(id); }
    else if (dead || !r.remote) resetPeer(id);
    // An offer sent just before the drop may never have left; sent twice, the answer is just the same.
    else if (r.pc.signalingState === 'have-local-offer') sendSignal(id, { pc: r.local, description: r.pc.localDescription });
    else if (r.restartDue || iceLost(r)) restartIce(r);
  }
  // The room takes the session along to the new socket; one it no longer knows is replaced.
  const own = peers.get(me);
  if (sfu && sfu.out.has(SFU_VOICE) && !publishes(own, SFU_VOICE)) sfuStop();
  for (const p of peers.values()) if (p.id !== me && p.voice && !rtc.has(p.id) && !wantSfu()) openPeer(p.id);
  setState({ voice: true, mute: muted, deaf, sharing: !!screenTrack });
}

// ===== The SFU road =======================================================================================

// Past SFU_AT members a mesh costs every member one upload, and one encoder, per other member; through Cloudflare's
// SFU each sends its voice once and gets the others' from the edge. A screen with more than SCREEN_MESH watchers
// goes there too: the sharer sends it once however many watch. Every member decides from the same records (who is
// in the call, who can take the SFU, who already publishes there), so the whole call moves together, and one member
// that cannot (an older page) keeps it all on the mesh. A move never breaks before it makes: a voice or a screen
// plays from the new road once its packets arrive there, a mesh connection (or a mesh screen) stops only once the
// other end says it has the SFU's copy, and going back the SFU stays until the mesh carries everything.
const SFU_AT = 6, SFU_BACK = 5;   // to the SFU above SFU_AT members; back to the mesh at SFU_BACK or fewer
const SCREEN_MESH = 3, SCREEN_BACK = 2;  // the same for a screen's watchers while the voices stay on the mesh
const SFU_VOICE = 'voz', SFU_SCREEN = 'tela';  // the track names a member publishes
const SFU_OP_MS = 15000;          // an operation the room has not answered by then failed
const SFU_RETRY = 30000;          // after a failed session, the call stays on the mesh this long
const SFU_SETTLE = 3000;          // going back: everything plays directly this long before the SFU copy ends,
const SFU_DRAIN = 20000;          // or this long at most after the way back began
const SFU_LIVE = 10000;           // a voice pulled that brings no packet in this long is pulled again
const SFU_TELL = 5000;            // "I hear you through the SFU" again after this, while the mesh connection lasts

let sfu = null;                   // the session (sfuStart)
let sfuRoad = false;              // the voices go through the SFU (sfuSync's last decision)
let sfuFailed = 0;                // when a session failed again soon after another
let sfuLastFail = 0;              // when the last session failed
let sfuRid = 0;
const sfuWait = new Map();        // request id -> its answer's handler
const hearsMe = new Set();        // members that said they hear this one through the SFU
const seesMe = new Set();         // watchers that said they get this one's screen through the SFU

// One Connection API operation through the room, which adds the app's secret: resolves with { status, body }.
function sfuOp(op, session, body) {
  return new Promise((resolve, reject) => {
    if (!ws || ws.readyState !== 1) { reject(new Error('sem sala')); return; }
    const rid = String(++sfuRid);
    const t = setTimeout(() => { sfuWait.delete(rid); reject(new Error('o SFU não respondeu')); }, SFU_OP_MS);
    sfuWait.set(rid, (m) => { clearTimeout(t); resolve(m); });
    send({ type: 'sfu', rid, op, session, body });
  });
}

function onSfuReply(m) {
  const w = sfuWait.get(String(m.rid));
  if (!w) return;
  sfuWait.delete(String(m.rid));
  w({ status: Number(m.status) || 0, body: m.body && typeof m.body === 'object' ? m.body : {} });
}

function sfuOk(r, what) {
  if (r.status >= 200 && r.status < 300 && !r.body.errorCode) return r.body;
  throw new Error(what + ': ' + r.status + ' ' + (r.body.errorCode || '') + ' ' + (r.body.errorDescription || ''));
}

// A session's operations one after another, as the SFU wants them. A failure ends the session: a new one takes
// its place at once, and after a second failure within SFU_RETRY this member keeps to the mesh for that long.
function sfuQueue(s, fn) {
  const run = s.chain.then(() => (sfu === s ? fn() : null));
  s.chain = run.catch((e) => { if (sfu === s) sfuFail(String(e && e.message ? e.message : e)); });
  return run;
}

function sfuFail(why) {
  console.warn('[qv] SFU:', why);
  const now = Date.now();
  if (now - sfuLastFail < SFU_RETRY) sfuFailed = now;
  sfuLastFail = now;
  sfuStop();
}

const publishes = (p, name) => !!p && !!p.ses && Array.isArray(p.pubs) && p.pubs.includes(name);

// The SFU may carry this call: the room has it on, and every member in the call can take it.
function sfuAllowed() {
  if (roomSfu !== 'on' || !inVoice || !micTrack || Date.now() - sfuFailed < SFU_RETRY) return false;
  return [...peers.values()].every((p) => !p.voice || p.sfu);
}

function wantSfu() {
  if (!sfuAllowed()) return false;
  const call = [...peers.values()].filter((p) => p.voice);
  const moved = call.some((p) => publishes(p, SFU_VOICE));
  return call.length > (moved ? SFU_BACK : SFU_AT);
}

// This member's screen goes through the SFU: on the SFU road always, on the mesh past SCREEN_MESH watchers.
function wantScreenSfu(road) {
  if (!screenTrack || !sfuAllowed()) return false;
  return road || watchers.size > (sfu && sfu.out.has(SFU_SCREEN) ? SCREEN_BACK : SCREEN_MESH);
}

// The voice of a member as it reaches this page: its SFU copy on the SFU road once packets come, its mesh
// connection otherwise, and whichever plays where only one does.
function heard(id) {
  const r = rtc.get(id), x = sfu && sfu.pulls.get(id);
  const sfuUp = !!x && x.live;
  if (sfuUp && (sfuRoad || !meshUp(r))) return x;
  return r || (sfuUp ? x : null);
}

function meshUp(r) {
  const t = r && r.audio && r.audio.srcObject && r.audio.srcObject.getAudioTracks()[0];
  return !!t && !t.muted && r.pc.connectionState === 'connected';
}

// A member's screen as this page shows it: the SFU's copy once it has frames, else the mesh's.
function screenOf(id) {
  const x = sfu && sfu.screens.get(id);
  if (x && x.live) return x;
  const r = rtc.get(id);
  return r && r.video ? r : null;
}

// A member's voice records on both roads.
function voicesOf(id) {
  const out = [];
  if (rtc.has(id)) out.push(rtc.get(id));
  if (sfu && sfu.pulls.has(id)) out.push(sfu.pulls.get(id));
  return out;
}

// Every connection of the call: the mesh's and the SFU session's.
function allPcs() {
  return [...rtc.values()].map((r) => r.pc).concat(sfu ? [sfu.pc] : []);
}

function allVoices() {
  return [...rtc.values()].concat(sfu ? [...sfu.pulls.values()] : []);
}

// Every watchdog tick and every change of the records: the road, the session, what it publishes and pulls, and
// which mesh connections and mesh screens it has made unneeded.
function sfuSync() {
  if (!inVoice) return;
  const now = Date.now();
  const road = wantSfu();
  const shareSfu = wantScreenSfu(road);
  const watchSfu = !!watching && publishes(peers.get(watching), SFU_SCREEN) && sfuAllowed();
  if ((road || shareSfu || watchSfu) && !sfu) sfuStart();
  sfuRoad = road && !!sfu;
  const s = sfu;
  if (!s) return;
  // What to pull: the voice of every member in the call that publishes one, the screen being watched.
  const voices = new Map(), screens = new Map();
  for (const p of peers.values()) {
    if (p.id === me || !p.voice) continue;
    if (publishes(p, SFU_VOICE)) voices.set(p.id, p.ses);
    if (p.id === watching && watchSfu) screens.set(p.id, p.ses);
  }
  // The way back: the SFU's voices play on until every voice of the call plays directly.
  if (!road && s.out.has(SFU_VOICE)) {
    if (!s.drainAt) s.drainAt = now;
    const direct = [...peers.values()].every((p) => p.id === me || !p.voice || meshUp(rtc.get(p.id)));
    if (!direct) s.meshSince = 0;
    else if (!s.meshSince) s.meshSince = now;
    if ((s.meshSince && now - s.meshSince >= SFU_SETTLE) || now - s.drainAt > SFU_DRAIN) {
      sfuUnpublish(s, SFU_VOICE);
      for (const x of [...s.pulls.values()]) sfuUnpull(s, s.pulls, x);
    }
  } else if (road) {
    s.drainAt = s.meshSince = 0;
  }
  if (road && !s.out.has(SFU_VOICE) && !s.publishing) sfuPublish(s, SFU_VOICE, micTrack, {});
  // A voice always brings packets (a silent one too, now and then): one that never did missed its publisher
  // (a session that was being replaced, say) and is pulled again.
  for (const [id, x] of [...s.pulls]) {
    if (voices.get(id) !== x.ses || (x.mid && !x.live && now - x.at > SFU_LIVE)) sfuUnpull(s, s.pulls, x);
  }
  for (const [id, x] of [...s.screens]) if (screens.get(id) !== x.ses) sfuUnpull(s, s.screens, x);
  // The SFU takes pulls once the session's own connection is up, or on a session that has none yet.
  const canPull = s.pc.connectionState === 'connected' || (!s.out.size && !s.publishing);
  if (canPull) {
    const add = [];
    if (road || s.out.has(SFU_VOICE)) for (const [id, ses] of voices) if (!s.pulls.has(id)) add.push([s.pulls, id, ses, SFU_VOICE]);
    for (const [id, ses] of screens) if (!s.screens.has(id)) add.push([s.screens, id, ses, SFU_SCREEN]);
    if (add.length) sfuPull(s, add);
  }
  // The screen: published while wanted; on the way back every watcher gets the mesh's copy again first.
  if (shareSfu) {
    s.screenBack = 0;
    if (!s.out.has(SFU_SCREEN) && !s.publishing) {
      sfuPublish(s, SFU_SCREEN, screenTrack, { streams: [screenStream], sendEncodings: [{ maxBitrate: bitrate(), maxFramerate: 30 }] });
    }
    for (const id of seesMe) { const r = rtc.get(id); if (r && r.screenTx && r.screenTx.sender.track) detachScreen(r); }
  } else if (s.out.has(SFU_SCREEN)) {
    if (!s.screenBack) {
      s.screenBack = now;
      seesMe.clear();
      for (const id of watchers) { const r = rtc.get(id); if (r) attachScreen(r); }
    } else if (now - s.screenBack >= SFU_SETTLE || !screenTrack) {
      sfuUnpublish(s, SFU_SCREEN);
    }
  }
  if (sfuRoad) {
    for (const x of s.pulls.values()) {
      if (!x.live) continue;
      if (!rtc.has(x.id)) continue;
      // Said again now and then: a signal sent into a dying socket is lost.
      if (now - x.told > SFU_TELL) { x.told = now; sendSignal(x.id, { sfu: 'ouço' }); }
      if (hearsMe.has(x.id)) { console.log('[qv] voz de', x.id, 'pelo SFU; fechando a conexão direta'); closePeer(x.id); }
    }
  }
  for (const p of peers.values()) if (p.id !== me && voicesOf(p.id).length) playVolume(voicesOf(p.id)[0]);
  if (!road && !shareSfu && !watchSfu && !s.out.size && !s.publishing && !s.pulls.size) sfuStop();
}

function sfuStart() {
  const pc = new RTCPeerConnection({ iceServers, bundlePolicy: 'max-bundle' });
  // out: name -> transceiver of what it publishes; pulls and screens: member id -> what it receives.
  const s = sfu = { pc, session: '', chain: Promise.resolve(), out: new Map(), publishing: '', pulls: new Map(),
    screens: new Map(), q: null, meshSince: 0, drainAt: 0, screenBack: 0, lost: 0, got: 0 };
  pc.onconnectionstatechange = () => {
    if (sfu !== s) return;
    if (pc.connectionState === 'connected') sfuSync();
    if (pc.connectionState === 'failed') sfuFail('a conexão caiu');
  };
  console.log('[qv] sessão no SFU');
  sfuQueue(s, async () => {
    s.session = String(sfuOk(await sfuOp('new'), 'sessão').sessionId || '');
  });
}

function sfuPublish(s, name, track, init) {
  s.publishing = name;
  sfuQueue(s, async () => {
    try { await publishNow(s, name, track, init); } finally { if (s.publishing === name) s.publishing = ''; }
  });
}

async function publishNow(s, name, track, init) {
  const pc = s.pc;
  const tx = pc.addTransceiver(track, { direction: 'sendonly', ...init });
  await pc.setLocalDescription(await pc.createOffer());
  const a = sfuOk(await sfuOp('tracks', s.session, {
    sessionDescription: { type: 'offer', sdp: pc.localDescription.sdp },
    tracks: [{ location: 'local', mid: tx.mid, trackName: name }],
  }), 'publicar');
  if (sfu !== s) return;
  // The same voice as on the mesh: in-band FEC, DTX and its ceiling.
  await pc.setRemoteDescription({ type: 'answer', sdp: mungeOpus(String(a.sessionDescription && a.sessionDescription.sdp)) });
  s.out.set(name, tx);
  console.log('[qv] publicado no SFU:', name);
}

// Ends a publication without a new exchange; its transceiver stays, silent.
function sfuUnpublish(s, name) {
  const tx = s.out.get(name);
  if (!tx) return;
  s.out.delete(name);
  tx.sender.replaceTrack(null).catch(() => {});
  sfuClose(s, tx.mid);
}

// A close the SFU refuses (the track already gone after its timeout) leaves nothing to undo: the session goes on.
function sfuClose(s, mid) {
  sfuQueue(s, async () => {
    const r = await sfuOp('close', s.session, { tracks: [{ mid }], force: true }).catch((e) => ({ status: 0, body: { errorCode: String(e) } }));
    if (r.status < 200 || r.status > 299 || r.body.errorCode) console.log('[qv] SFU: fechar', mid, r.status, r.body.errorCode || '');
  });
}

// add: [map, member id, its session, track name] of what to pull, in one request.
function sfuPull(s, add) {
  for (const [map, id, ses, name] of add) {
    map.set(id, { id, ses, name, mid: null, at: 0, audio: null, rx: null, boost: null, vstream: null, live: false, told: 0, q: null });
  }
  sfuQueue(s, async () => {
    const ask = add.filter(([map, id, ses]) => map.has(id) && map.get(id).ses === ses && !map.get(id).mid);
    if (!ask.length) return;
    const r = await sfuOp('tracks', s.session, { tracks: ask.map(([, , ses, name]) => ({ location: 'remote', sessionId: ses, trackName: name })) });
    if (sfu !== s) return;
    // A refusal (a session not connected yet, a publisher that has just moved to a new session) is asked again
    // at the next tick. A session gone, one whose offer still waits, or no answer (the SFU may have taken the
    // request) leaves its state not known here: a new session replaces it.
    if (r.status === 406 || r.status === 410 || r.status >= 500) sfuOk(r, 'receber');
    if (r.status < 200 || r.status > 299) {
      for (const [map, id, ses] of ask) if (map.has(id) && map.get(id).ses === ses) map.delete(id);
      console.warn('[qv] SFU: receber', r.status, r.body.errorCode || '');
      return;
    }
    const got = Array.isArray(r.body.tracks) ? r.body.tracks : [];
    for (const [map, id, ses, name] of ask) {
      const x = map.get(id), t = got.find((g) => g && g.sessionId === ses && g.trackName === name);
      const ok = !!t && !t.errorCode && t.mid != null;
      if (!x || x.ses !== ses) { if (ok) sfuClose(s, String(t.mid)); continue; }   // let go of meanwhile
      if (ok) Object.assign(x, { mid: String(t.mid), at: Date.now() });
      else map.delete(id);
    }
    if (r.body.requiresImmediateRenegotiation && r.body.sessionDescription) {
      // The SFU's offer describes this side's own voice too: the same tuning as the first answer gave it.
      await s.pc.setRemoteDescription({ type: 'offer', sdp: mungeOpus(String(r.body.sessionDescription.sdp)) });
      await s.pc.setLocalDescription(await s.pc.createAnswer());
      sfuOk(await sfuOp('renegotiate', s.session, { sessionDescription: { type: 'answer', sdp: s.pc.localDescription.sdp } }), 'renegociar');
    }
    for (const x of [...s.pulls.values(), ...s.screens.values()]) {
      if (x.rx || !x.mid) continue;
      const tr = s.pc.getTransceivers().find((t) => t.mid === x.mid);
      if (tr) sfuAttach(s, x, tr);
    }
  });
}

function sfuAttach(s, x, tr) {
  const t = tr.receiver.track;
  x.rx = tr.receiver;
  const map = x.name === SFU_SCREEN ? s.screens : s.pulls;
  if (t.kind === 'audio') {
    const a = document.createElement('audio');
    a.autoplay = true;
    a.srcObject = new MediaStream([t]);
    a.muted = true;             // playVolume decides
    if (cfg.out && a.setSinkId) a.setSinkId(cfg.out).catch(() => {});
    document.body.appendChild(a);
    a.play().catch(() => {});
    x.audio = a;
  } else {
    x.vstream = new MediaStream([t]);
  }
  const live = () => {
    if (sfu !== s || map.get(x.id) !== x) return;
    x.live = true;
    if (x.name === SFU_SCREEN) {
      if (watching === x.id) showVideo(x);
      sendSignal(x.id, { sfu: 'vejo' });
    }
    sfuSync();
  };
  if (!t.muted) live();
  else t.onunmute = live;
}

function dropVoice(x) {
  unboost(x);
  if (x.audio) { x.audio.srcObject = null; x.audio.remove(); x.audio = null; }
}

function sfuUnpull(s, map, x) {
  map.delete(x.id);
  dropVoice(x);
  if (map === s.pulls) {
    hearsMe.delete(x.id);
    if (rtc.has(x.id)) playVolume(rtc.get(x.id));
  } else if (watching === x.id) {
    const r = screenOf(x.id);
    if (r) showVideo(r);
  }
  if (x.mid) sfuClose(s, x.mid);
}

function sfuStop() {
  const s = sfu;
  if (!s) return;
  sfu = null;
  sfuRoad = false;
  hearsMe.clear();
  seesMe.clear();
  for (const x of s.pulls.values()) dropVoice(x);
  const mids = [...s.out.values()].map((tx) => ({ mid: tx.mid }));
  if (s.session && mids.length && ws && ws.readyState === 1) sfuOp('close', s.session, { tracks: mids, force: true }).catch(() => {});
  try { s.pc.close(); } catch (e) { /* already closed */ }
  console.log('[qv] fim da sessão no SFU');
  for (const r of rtc.values()) playVolume(r);
  // Watchers of this screen, and the screen watched here, go back to the mesh's copy.
  for (const id of watchers) { const r = rtc.get(id); if (r) attachScreen(r); }
  if (watching) { const r = screenOf(watching); if (r) showVideo(r); }
}

// The SFU session's round trip and loss, for the link marks of the members heard through it.
async function measureSfu() {
  const s = sfu;
  if (!s || s.pc.connectionState !== 'connected' || document.hidden) return;
  try { linkFigures(s, await s.pc.getStats()); } catch (e) { return; }
  for (const x of s.pulls.values()) x.q = s.q;
}

// ===== Screen sharing and viewing =========================================================================

function bitrate() { return cfg.quality === '1080' ? 4500000 : 2500000; }

async function startShare() {
  if (!inVoice) { toast('Entre na call para compartilhar a tela'); return; }
  if (screenTrack) return;
  const h = cfg.quality === '1080' ? 1080 : 720;
  let s;
  try {
    s = await navigator.mediaDevices.getDisplayMedia({
      video: { height: { ideal: h, max: h }, frameRate: { ideal: 30, max: 30 } }, audio: false,
    });
  } catch (e) { return; } // picker cancelled or capture failed
  const t = s.getVideoTracks()[0];
  if (!inVoice || screenTrack || !t) { stopStream(s); return; } // left the call while the picker was open
  screenStream = s;
  screenTrack = t;
  if (HOST) hostCall(() => HOST.invoke('hide_share_bar', {}));
  try { t.contentHint = 'motion'; } catch (e) { /* older engine */ }
  t.onended = () => stopShare();
  setState({ sharing: true });
}

function stopShare() {
  if (!screenTrack) return;
  stopStream(screenStream);
  screenStream = screenTrack = null;
  for (const id of watchers) { const r = rtc.get(id); if (r) detachScreen(r); }
  watchers.clear();
  if (inVoice) setState({ sharing: false });
}

async function attachScreen(r) {
  const track = screenTrack;
  if (!track) return;
  try {
    if (r.screenTx) {
      const tx = r.screenTx;
      await tx.sender.replaceTrack(track);
      if (screenTrack !== track || rtc.get(r.id) !== r || !watchers.has(r.id)) return; // changed meanwhile
      tx.direction = 'sendonly';
      try {
        const prm = tx.sender.getParameters();
        if (prm.encodings && prm.encodings[0]) {
          prm.encodings[0].maxBitrate = bitrate();
          await tx.sender.setParameters(prm);
        }
      } catch (e) { /* the transceiver keeps its previous limits */ }
    } else {
      r.screenTx = r.pc.addTransceiver(track, {
        direction: 'sendonly', streams: [screenStream], sendEncodings: [{ maxBitrate: bitrate(), maxFramerate: 30 }],
      });
    }
  } catch (e) {
    console.warn('[qv] tela para', r.id, e);
  }
}

function detachScreen(r) {
  if (!r.screenTx || r.pc.signalingState === 'closed') return;
  r.screenTx.sender.replaceTrack(null).catch(() => {});
  try { r.screenTx.direction = 'inactive'; } catch (e) { /* stopped */ }
}

function onWatch(from) {
  if (!screenTrack || typeof from !== 'string' || !inCall(from)) return;
  watchers.add(from);
  const r = rtc.get(from);
  if (r) attachScreen(r);
  render();
}

function onUnwatch(from) {
  watchers.delete(from);
  seesMe.delete(from);
  const r = rtc.get(from);
  if (r) detachScreen(r);
  render();
}

function watch(id) {
  if (!inVoice) { toast('Entre na call para assistir'); return; }
  if (watching && watching !== id) stopWatching(true);
  watching = id;
  send({ type: 'watch', to: id });
  const p = peers.get(id);
  $('#vTitle').textContent = 'Tela de ' + (p ? p.name : '?');
  $('#vWait').classList.remove('hidden');
  $('#video').srcObject = null;
  $('#viewer').classList.remove('hidden');
  const r = screenOf(id);
  if (r && (r.live || (r.video && !r.video.muted))) showVideo(r);
  sfuSync();
  render();
}

function showVideo(r) {
  const v = $('#video');
  if (v.srcObject !== r.vstream) v.srcObject = r.vstream;
  v.play().catch(() => {});
}

function stopWatching(notify = true) {
  if (!watching) return;
  if (notify) send({ type: 'unwatch', to: watching });
  watching = null;
  sfuSync();
  $('#video').srcObject = null;
  $('#viewer').classList.add('hidden');
  setTheater(false);
  render();
}

function setTheater(on) {
  const was = document.body.classList.contains('theater');
  document.body.classList.toggle('theater', on);
  theaterHint(on && !was);
  if (HOST) {
    if (on !== was) hostCall(() => HOST.setFullscreen(on));
    return;
  }
  if (on) {
    const vw = $('#viewer'), v = $('#video');
    if (vw.requestFullscreen) vw.requestFullscreen().catch(() => {});
    else if (v.webkitEnterFullscreen) {
      try { v.webkitEnterFullscreen(); } catch (e) { /* refused */ }
      document.body.classList.remove('theater'); // the phone's own player covers everything
    }
  } else if (document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
  }
}

// The first time full screen says how to leave it; the ✕ stays.
function theaterHint(first) {
  const h = $('#vHint');
  clearTimeout(hintTimer);
  if (!first || cfg.theaterSeen) { h.classList.add('hidden'); return; }
  cfg.theaterSeen = true;
  save();
  h.textContent = TOUCH_ONLY ? 'Pra sair da tela cheia, toque no ✕ ou duas vezes na tela.'
    : 'Pra sair da tela cheia: Esc, dois cliques na tela ou o ✕.';
  h.classList.remove('hidden');
  hintTimer = setTimeout(() => h.classList.add('hidden'), 5000);
}

// The invite box grows with its code, so that a phone's narrow box shows it whole.
function fitCode() {
  const t = $('#jCode');
  t.style.height = 'auto';
  if (t.scrollHeight) t.style.height = t.scrollHeight + (t.offsetHeight - t.clientHeight) + 'px';
}

// ===== Call wiring ========================================================================================

// The call's handlers: the network changes that restart its connections, the page's visibility that paces its
// loops, the keys and holds that open the gate or switch mute and deafen, and the screen view's controls.
function initMedia() {
  userRows = document.getElementsByClassName('user');
  liveMeters = document.getElementsByClassName('meter live');
  window.addEventListener('online', () => onNetChange());
  const nc = navigator.connection;
  if (nc && 'type' in nc) {
    // Only a change of the connection's type is a new network; its speed estimates change all the time.
    let type = nc.type;
    nc.addEventListener('change', () => { if (nc.type !== type) { type = nc.type; onNetChange(); } });
  }
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) indicators();
    syncLoops();
    if (!document.hidden && inVoice) keepAwake(true);
  });
  document.addEventListener('keydown', onPttKey, true);
  document.addEventListener('keyup', onPttKey, true);
  document.addEventListener('keydown', onCallKey, true);
  document.addEventListener('pointerdown', onHoldDown);
  for (const ev of ['pointerup', 'pointercancel']) document.addEventListener(ev, onHoldUp);
  document.addEventListener('contextmenu', (e) => { if (e.target instanceof Element && e.target.closest('[data-hold]')) e.preventDefault(); });
  window.addEventListener('blur', pttBlur);
  window.addEventListener('tagarelkey', onHostKey);
  watchHostKeys();

  $('#video').addEventListener('playing', () => $('#vWait').classList.add('hidden'));
  $('#video').addEventListener('dblclick', () => setTheater(!document.body.classList.contains('theater')));
  $('#vFull').addEventListener('click', () => setTheater(!document.body.classList.contains('theater')));
  $('#vExit').addEventListener('click', () => setTheater(false));
  $('#vClose').addEventListener('click', () => stopWatching(true));
  document.addEventListener('fullscreenchange', () => {
    if (!HOST && !document.fullscreenElement) document.body.classList.remove('theater');
  });
}

// ===== Settings dialog ====================================================================================

function defaultDevice() {
  if (!HOST) return 'Padrão do aparelho';
  return HOST.platform === 'windows' ? 'Padrão do Windows' : 'Padrão do sistema';
}

function deviceOptions(devs, kind, chosen) {
  let html = '<option value="">' + esc(defaultDevice()) + '</option>', n = 0;
  for (const d of devs) {
    if (!d || d.kind !== kind || !d.deviceId || d.deviceId === 'default') continue;
    n++;
    html += '<option value="' + esc(d.deviceId) + '"' + (d.deviceId === chosen ? ' selected' : '') + '>' +
      esc(d.label || 'Dispositivo ' + n) + '</option>';
  }
  return html;
}

function placeMark() {
  $('#sMark').style.left = pct(Number(cfg.vad)) + '%';
}

async function openSettings() {
  let devs = [];
  try { devs = (await navigator.mediaDevices.enumerateDevices()) || []; } catch (e) { devs = []; }
  $('#sMic').innerHTML = deviceOptions(devs, 'audioinput', cfg.mic);
  $('#sOut').innerHTML = deviceOptions(devs, 'audiooutput', cfg.out);
  $('#sVad').value = String(cfg.vad);
  $('#sQual').value = cfg.quality === '1080' ? '1080' : '720';
  $('#sMode').value = cfg.micMode === 'ptt' ? 'ptt' : 'vad';
  $('#sAgc').checked = cfg.agc !== false;
  $('#sDenoise').checked = cfg.denoise !== false;
  $('#sDenoiseRow').classList.toggle('hidden', typeof AudioWorkletNode === 'undefined' || typeof WebAssembly === 'undefined');
  $('#sNotify').checked = notifyOn();
  pttRow();
  placeMark();
  $('#sMeter').parentElement.classList.add('live');
  $('#sOwner').classList.toggle('hidden', !isOwner());
  sfuRow();
  const opener = document.activeElement;
  settingsOpener = opener && opener !== document.body ? opener : null;
  $('#settings').classList.remove('hidden');
  $('#sMic').focus();
}

function closeSettings() {
  endCapture();
  endMicTest();
  const dlg = $('#settings');
  if (dlg.classList.contains('hidden')) return;
  const had = dlg.contains(document.activeElement);
  dlg.classList.add('hidden');
  // Focus goes back where it came from; render() may have redrawn the own panel's button meanwhile.
  let back = settingsOpener;
  settingsOpener = null;
  if (back && !back.isConnected && back.dataset && back.dataset.act === 'settings') back = $('#me [data-act="settings"]');
  if (had && back && back.isConnected && back.getClientRects().length) back.focus();
}

// Tab and Shift+Tab go round the dialog's own controls while it is open.
function trapTab(e, dlg = $('#settings .dlg')) {
  const all = [...dlg.querySelectorAll('button, select, input, textarea, a[href]')]
    .filter((el) => !el.disabled && el.getClientRects().length);
  if (!all.length) return;
  const first = all[0], last = all[all.length - 1];
  const inside = dlg.contains(document.activeElement);
  if (e.shiftKey && (!inside || document.activeElement === first)) { e.preventDefault(); last.focus(); }
  else if (!e.shiftKey && (!inside || document.activeElement === last)) { e.preventDefault(); first.focus(); }
}

// The page's own question card instead of the engine's confirm(): the question, "Cancelar" and the action.
// Answers true for the action. Enter takes the focused button (the action at first), Escape and the backdrop
// cancel; while it is open no other key handler of the page sees a key.
function ask(question, action) {
  if (askDone) askDone(false);
  const box = $('#ask');
  $('#askText').textContent = question;
  $('#askYes').textContent = action;
  const back = document.activeElement;
  box.classList.remove('hidden');
  $('#askYes').focus();
  return new Promise((resolve) => {
    askDone = (yes) => {
      askDone = null;
      box.classList.add('hidden');
      if (back && back.isConnected && back.getClientRects().length) back.focus();
      resolve(yes);
    };
  });
}

function wireAsk() {
  $('#askYes').addEventListener('click', () => askDone && askDone(true));
  $('#askNo').addEventListener('click', () => askDone && askDone(false));
  $('#ask').addEventListener('mousedown', (e) => { if (e.target === e.currentTarget && askDone) { e.preventDefault(); askDone(false); } });
  document.addEventListener('keydown', (e) => {
    if (!askDone) return;
    e.stopImmediatePropagation();
    if (e.key === 'Escape') { e.preventDefault(); askDone(false); }
    else if (e.key === 'Tab') trapTab(e, $('#ask .dlg'));
  }, true);
}

// The settings rows of the microphone mode: the key row only for push-to-talk, the sensitivity only without it.
function pttRow() {
  const ptt = cfg.micMode === 'ptt';
  $('#sPtt').classList.toggle('hidden', !ptt || TOUCH_ONLY);  // a touch screen holds its button, it has no key
  $('#sVadBox').classList.toggle('hidden', ptt);
  $('#sKey').textContent = keyCapture && captureFor === 'ptt' ? 'Aperte uma tecla…' : cfg.pttKey ? (cfg.pttName || cfg.pttKey) : 'Escolher tecla';
  $('#sPttHint').textContent = !HOST ? 'No navegador, a tecla só funciona com esta aba em foco.'
    : pttGlobal ? 'Funciona mesmo com o Tagarel em segundo plano.'
    : pttWait > Date.now() ? 'Muitas trocas de tecla seguidas: por um minuto, ela só funciona com a janela do Tagarel em foco.'
    : 'Neste sistema, a tecla só funciona com a janela do Tagarel em foco.';
  callKeyRows();
}

// Where each chosen key lives: its fields in the stored record, its chooser and what it is, for a refusal.
const KEY_SLOTS = {
  ptt: { code: 'pttKey', name: 'pttName', button: '#sKey', what: 'a tecla de apertar para falar' },
  mute: { code: 'muteKey', name: 'muteName', button: '#sMuteKey', clear: '#sMuteClear', what: 'o atalho para mutar' },
  deaf: { code: 'deafKey', name: 'deafName', button: '#sDeafKey', clear: '#sDeafClear', what: 'o atalho para ensurdecer' },
};

// The rows of the call's switch keys: only where the host watches them; "Nenhum" until one is chosen.
function callKeyRows() {
  $('#sCallKeys').classList.toggle('hidden', !CALL_KEYS);
  for (const k of ['mute', 'deaf']) {
    const slot = KEY_SLOTS[k], code = cfg[slot.code];
    $(slot.button).textContent = keyCapture && captureFor === k ? 'Aperte uma tecla…' : code ? (cfg[slot.name] || code) : 'Nenhum';
    $(slot.clear).classList.toggle('hidden', !code);
  }
  const local = ['mute', 'deaf'].some((k) => cfg[KEY_SLOTS[k].code] && !callGlobal[k]);
  $('#sCallHint').textContent = !local ? 'Valem durante a call, mesmo com o Tagarel em segundo plano.'
    : pttWait > Date.now() ? 'Muitas trocas de tecla seguidas: por um minuto, os atalhos só funcionam com a janela do Tagarel em foco.'
    : 'Neste sistema, os atalhos só funcionam com a janela do Tagarel em foco.';
}

// In a browser, turning notifications on asks for its permission; refused, the setting stays off and says why.
async function onNotifySetting() {
  const box = $('#sNotify');
  let on = box.checked;
  if (on && !HOST) {
    let p = window.Notification ? Notification.permission : 'denied';
    if (p === 'default') { try { p = await Notification.requestPermission(); } catch (e) { p = 'denied'; } }
    if (p !== 'granted') {
      on = false;
      toast('O navegador não deixou o Tagarel mostrar notificações. Libere nas configurações do site.');
    }
  }
  box.checked = on;
  cfg.notify = on;
  save();
}

// The next key pressed becomes the key of which ('ptt', 'mute' or 'deaf'); Escape, a click elsewhere or closing
// the dialog gives up. A key one of the others has is refused, as it would do both; push-to-talk's only counts
// while that mode is on, and otherwise moves, unused.
function startCapture(which = 'ptt') {
  endCapture();
  const slot = KEY_SLOTS[which];
  // Listening while it has the focus: a press elsewhere gives up. Focused first, so that the focus leaving another
  // chooser ends that one's capture, not this one.
  $(slot.button).focus();
  captureFor = which;
  keyCapture = (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.key === 'Escape') return endCapture();
    if (!e.code || e.code === 'Unidentified') return; // a key the browser cannot name cannot be watched either
    const taken = Object.keys(KEY_SLOTS).find((k) => k !== which && cfg[KEY_SLOTS[k].code] === e.code &&
      (k !== 'ptt' || cfg.micMode === 'ptt'));
    if (taken) return toast('Essa tecla já é ' + KEY_SLOTS[taken].what + '.');
    if (which !== 'ptt' && cfg.pttKey === e.code) { cfg.pttKey = ''; cfg.pttName = ''; }
    cfg[slot.code] = e.code;
    cfg[slot.name] = keyLabel(e.code, e.key);
    save();
    endCapture();
    if (which === 'ptt') pttChanged();
    else watchHostKeys();
  };
  window.addEventListener('keydown', keyCapture, true);
  pttRow();
}

function clearCallKey(which) {
  const slot = KEY_SLOTS[which];
  endCapture();
  cfg[slot.code] = '';
  cfg[slot.name] = '';
  save();
  watchHostKeys();
  pttRow();
  $(slot.button).focus();  // the clear button hides itself
}

function endCapture() {
  if (!keyCapture) return;
  window.removeEventListener('keydown', keyCapture, true);
  keyCapture = null;
  pttRow();
}

function wireSettings() {
  // Automatic gain, on unless turned off: in a call the microphone opens again with the new choice, on the same
  // connections.
  $('#sAgc').addEventListener('change', () => {
    cfg.agc = $('#sAgc').checked;
    save();
    if (inVoice) reopenMic().catch(() => toast('Não consegui reabrir o microfone'));
  });
  $('#sTest').addEventListener('click', testMic);
  // Noise reduction, on unless turned off: in a call the microphone goes through it, or stops, at once.
  $('#sDenoise').addEventListener('change', () => {
    cfg.denoise = $('#sDenoise').checked;
    save();
    if (inVoice) swapMic().catch(() => toast('Não consegui reabrir o microfone'));
  });
  $('#sMic').addEventListener('change', () => {
    cfg.mic = $('#sMic').value;
    save();
    if (inVoice) swapMic().catch(() => toast('Não consegui trocar o microfone'));
  });
  $('#sOut').addEventListener('change', () => {
    cfg.out = $('#sOut').value;
    save();
    for (const r of allVoices()) {
      if (r.audio && r.audio.setSinkId) r.audio.setSinkId(cfg.out).catch(() => {});
    }
    // Voices above 100 % play through the page's audio graph.
    if (actx && actx.setSinkId && allVoices().some((r) => r.boost)) actx.setSinkId(cfg.out).catch(() => {});
  });
  $('#sVad').addEventListener('input', () => {
    const v = Number($('#sVad').value);
    if (!Number.isFinite(v)) return;
    cfg.vad = v;
    placeMark();
    save();
  });
  $('#sMode').addEventListener('change', () => {
    cfg.micMode = $('#sMode').value === 'ptt' ? 'ptt' : 'vad';
    save();
    pttChanged();
    if (cfg.micMode === 'ptt' && !cfg.pttKey && !TOUCH_ONLY) startCapture();
  });
  $('#sKey').addEventListener('click', () => startCapture('ptt'));
  for (const k of ['mute', 'deaf']) {
    $(KEY_SLOTS[k].button).addEventListener('click', () => startCapture(k));
    $(KEY_SLOTS[k].button).addEventListener('blur', endCapture);
    $(KEY_SLOTS[k].clear).addEventListener('click', () => clearCallKey(k));
  }
  $('#sNotify').addEventListener('change', onNotifySetting);
  $('#sKey').addEventListener('blur', endCapture);
  if (!CAN_SHARE) $('#sQualRow').classList.add('hidden');  // nothing to share here
  $('#sQual').addEventListener('change', () => {
    cfg.quality = $('#sQual').value === '1080' ? '1080' : '720';
    save();
  });
  $('#sInvite').addEventListener('click', () => copy(inviteLink(), 'Link de convite copiado. Mande pros amigos!'));
  $('#sSfu').addEventListener('change', setSfu);
  $('#sHelp').addEventListener('click', () => openHelp());
  $('#sClose').addEventListener('click', closeSettings);
  $('#settings').addEventListener('mousedown', (e) => {
    if (e.target !== e.currentTarget) return;
    e.preventDefault();  // the press would take the focus from the opener it goes back to
    closeSettings();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Tab' && !$('#settings').classList.contains('hidden')) trapTab(e);
  });
  $('#sLogout').addEventListener('click', () => { disconnect(); showLogin(); });
  $('#sQuit').addEventListener('click', async () => {
    if (!(await ask('Sair do grupo? Pra voltar depois, é só colar o convite de novo.', 'Sair do grupo'))) return;
    disconnect();
    cfg.server = '';
    cfg.pass = '';
    save();
    showLogin();
  });
}

// ===== Server wizard ======================================================================================

const PROGRESS = [
  ['acc', 'Conferindo a conta Cloudflare'],
  ['sub', 'Reservando o endereço do servidor'],
  ['turn', 'Ligando o TURN (pra internet com CGNAT)'],
  ['sfu', 'Criando o app de calls grandes (SFU)'],
  ['up', 'Enviando o servidor'],
  ['on', 'Esperando ficar online (na primeira vez pode levar 1–2 min)'],
];
function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
function secretText(name, text) { return { type: 'secret_text', name, text }; }

function openSetup() {
  $('#sErr').textContent = '';
  $('#sProg').innerHTML = '';
  $('#sBack').classList.remove('hidden');
  step(1);
}

function step(n) {
  document.querySelectorAll('#setupView .step').forEach((el, i) => {
    el.classList.toggle('on', i + 1 === n);
    el.classList.toggle('ok', i + 1 < n);
  });
}

// Builds the list anew; the returned function marks one item: run, ok, skip or bad, with an optional extra text.
function progress(items) {
  $('#sProg').innerHTML = items.map(([id, text]) => '<li data-id="' + esc(id) + '">' + esc(text) + '</li>').join('');
  return (id, cls, extra) => {
    const li = $('#sProg li[data-id="' + id + '"]');
    if (!li) return;
    li.className = cls;
    const own = (items.find((it) => it[0] === id) || [id, ''])[1].split(' — ')[0];
    li.innerHTML = esc(own) + (extra ? ' — <span class="x">' + esc(extra) + '</span>' : '');
  };
}

// One Cloudflare API call through the host, which adds the API base and the token; a failing command rejects.
async function cfCall(token, method, path, body, ctype) {
  if (body != null && typeof body !== 'string') body = JSON.stringify(body);
  const res = await HOST.invoke('cf_api', { method, path, token, body: body == null ? null : body, ctype: ctype == null ? null : ctype });
  const st = Number(Array.isArray(res) ? res[0] : 0) || 0;
  let j = null;
  try { j = JSON.parse(Array.isArray(res) ? res[1] : ''); } catch (e) { j = null; }
  if (!j || typeof j !== 'object') j = {};
  return { st, j, ok: st >= 200 && st < 300 && j.success !== false };
}

// An account's part of the API's paths.
const accountPath = (acc) => '/accounts/' + encodeURIComponent(acc);

function cfErr(r) {
  const errs = r && r.j && Array.isArray(r.j.errors) ? r.j.errors : [];
  const text = errs.map((e) => {
    const m = e && e.message != null ? String(e.message) : '';
    return e && e.code && Number(e.code) !== 0 ? m + ' (' + e.code + ')' : m;
  }).join('; ');
  return text || 'erro ' + (r ? r.st : '');
}

function cfCode(r, code) {
  return !!(r && r.j && Array.isArray(r.j.errors) && r.j.errors.some((e) => e && Number(e.code) === code));
}

// 15 random bytes as character codes, UTF-8 encoded, base64url: 20 to 40 characters.
function randPass() {
  return b64u(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(15))));
}

function bytesB64(buf) {
  const u = new Uint8Array(buf);
  let bin = '';
  for (let i = 0; i < u.length; i += 0x8000) bin += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
  return btoa(bin);
}

// Cloudflare's asset hash: the first 32 hex digits of SHA-256 over the base64 content followed by the extension.
async function assetHash(b64, name) {
  const dot = name.lastIndexOf('.');
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(b64 + (dot < 0 ? '' : name.slice(dot + 1)))));
  return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('').slice(0, 32);
}

// One file of the page from its own origin, or null. XMLHttpRequest, since the host's engine lets fetch() reach
// only http(s), not the host's own scheme.
function readOwn(name) {
  return new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open('GET', name);
    x.responseType = 'arraybuffer';
    x.onload = () => resolve(x.status >= 200 && x.status < 300 && x.response ? { buf: x.response, type: x.getResponseHeader('content-type') } : null);
    x.onerror = () => resolve(null);
    x.send();
  });
}

// The page's files as this page gets them from its own origin (the host serves them from its executable), so the
// page that friends get is the one the owner runs.
async function readPage() {
  const files = [];
  for (const name of PAGE_FILES) {
    const r = await readOwn(name);
    if (!r) throw new Error('Não consegui ler a página do app pra enviar (' + name + ').');
    const b64 = bytesB64(r.buf);
    // Cloudflare serves each file with the type its part was uploaded with.
    files.push({ path: '/' + name, b64, size: r.buf.byteLength, hash: await assetHash(b64, name), type: r.type || 'application/octet-stream' });
  }
  return files;
}

const refusal = (r, message) => ({ st: r ? r.st : 0, j: { errors: [{ message }] }, ok: false });

// Publishes the page as the Worker's static assets: a session with the manifest, then the files Cloudflare does
// not hold yet, in the buckets it names, each authorised by the session's token. The result carries `jwt`, the
// completion token that the script upload redeems.
async function uploadPage(token, acc) {
  const files = await readPage();
  const manifest = {};
  for (const f of files) manifest[f.path] = { hash: f.hash, size: f.size };
  let r = await cfCall(token, 'POST', accountPath(acc) + '/workers/scripts/' + SCRIPT + '/assets-upload-session', { manifest });
  if (!r.ok) return r;
  const session = r.j.result || {};
  const buckets = Array.isArray(session.buckets) ? session.buckets : [];
  // With every file already there, the session's token is the completion token itself.
  let done = buckets.length ? '' : String(session.jwt || '');
  for (const bucket of buckets) {
    const boundary = '----qv' + newCid();
    const parts = [];
    for (const hash of bucket) {
      const f = files.find((x) => x.hash === hash);
      if (!f) return refusal(r, 'a Cloudflare pediu um arquivo que a página não tem');
      parts.push('--' + boundary, 'Content-Disposition: form-data; name="' + hash + '"; filename="' + hash + '"',
        'Content-Type: ' + f.type, '', f.b64);
    }
    parts.push('--' + boundary + '--', '');
    r = await cfCall(String(session.jwt || ''), 'POST', accountPath(acc) + '/workers/assets/upload?base64=true',
      parts.join('\r\n'), 'multipart/form-data; boundary=' + boundary);
    if (!r.ok) return r;
    if (r.j.result && r.j.result.jwt) done = String(r.j.result.jwt);
  }
  if (!done) return refusal(r, 'a Cloudflare não confirmou os arquivos da página');
  return { ...r, jwt: done };
}

// Uploads the room server script with the page beside it: every upload publishes the page, so the page on the
// server is always the version of the script. A refused page comes back with `page` set.
async function uploadWorker(token, acc, meta) {
  const page = await uploadPage(token, acc);
  if (!page.ok) return { ...page, page: true };
  meta = { ...meta, assets: { jwt: page.jwt, config: { run_worker_first: ROOM_ROUTES } } };
  const src = String(await HOST.invoke('worker_source', {}));
  const boundary = '----qv' + newCid();
  const body = [
    '--' + boundary,
    'Content-Disposition: form-data; name="metadata"',
    'Content-Type: application/json',
    '',
    JSON.stringify(meta),
    '--' + boundary,
    'Content-Disposition: form-data; name="index.js"; filename="index.js"',
    'Content-Type: application/javascript+module',
    '',
    src,
    '--' + boundary + '--',
    '',
  ].join('\r\n');
  return cfCall(token, 'PUT', accountPath(acc) + '/workers/scripts/' + SCRIPT, body, 'multipart/form-data; boundary=' + boundary);
}

// Whether the server at url takes this password: its /ice answers 2xx. A network error is a no.
async function takesPass(url, pass) {
  try {
    const r = await fetch(url + '/ice?pass=' + encodeURIComponent(pass), { cache: 'no-store' });
    return r.status >= 200 && r.status < 300;
  } catch (e) { return false; }
}

// The server is already on the account: keep its password (and with it the friends' invites) or make a new one.
function askKeepPass(url) {
  return new Promise((resolve) => {
    const box = document.createElement('li');
    box.className = 'ask';
    box.innerHTML = '<b>Achei o servidor do seu grupo nesta conta.</b>' +
      '<p class="hint">Digite a senha atual pra manter os convites que seus amigos já têm. Não lembra? Gere uma nova (aí os amigos precisam de um convite novo).</p>' +
      '<input id="sOld" type="password" placeholder="senha atual do grupo" spellcheck="false" autocomplete="off">' +
      '<div class="row"><button id="sKeep" class="primary sm" type="button">Manter esta senha</button>' +
      '<button id="sFresh" class="sec" type="button">Gerar senha nova</button></div>' +
      '<div id="sOldErr" class="err"></div>';
    $('#sProg').appendChild(box);
    const field = box.querySelector('#sOld'), keep = box.querySelector('#sKeep');
    const done = (v) => { box.remove(); resolve(v); };
    box.querySelector('#sFresh').addEventListener('click', () => done(null));
    keep.addEventListener('click', async () => {
      const typed = field.value;
      if (!typed) { field.focus(); return; }
      keep.disabled = true;
      const ok = await takesPass(url, typed);
      keep.disabled = false;
      if (ok) done(typed);
      else box.querySelector('#sOldErr').textContent = 'Essa não é a senha do servidor. Confira ou gere uma nova.';
    });
    field.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); keep.click(); } });
    field.focus();
  });
}

// Each step of "Criar meu servidor" throws its message (an Error) for the progress list, or returns what the
// next steps need.
const fail = (text) => { throw new Error(text); };

// The account the token reaches: its id.
async function findAccount(token) {
  const r = await cfCall(token, 'GET', '/accounts?per_page=5');
  if ((r.st === 400 || r.st === 401 || r.st === 403) && !cfCode(r, CF_ACCOUNT_TOKEN)) {
    fail('A Cloudflare recusou essa chave. Gere outra no botão “Gerar chave” e cole de novo.');
  }
  const first = Array.isArray(r.j.result) ? r.j.result[0] : null;
  const acc = first && first.id ? String(first.id) : '';
  if (!acc) fail('Não achei nenhuma conta com essa chave (' + cfErr(r) + ').');
  return acc;
}

// The account's workers subdomain, reserved under a random name when it has none: the server's host name.
async function reserveSubdomain(token, at) {
  let sub = '';
  let r = await cfCall(token, 'GET', at + '/workers/subdomain');
  if (r.ok && r.j.result && r.j.result.subdomain) sub = String(r.j.result.subdomain);
  for (let i = 0; !sub && i < 4; i++) {
    const name = 'tg-' + crypto.getRandomValues(new Uint32Array(1))[0].toString(36);
    r = await cfCall(token, 'PUT', at + '/workers/subdomain', { subdomain: name });
    if (r.ok) sub = String((r.j.result && r.j.result.subdomain) || name);
  }
  if (!sub) fail('Não consegui criar o endereço ' + WORKERS_DOMAIN + ' (' + cfErr(r) + '). Confirme o e-mail da conta Cloudflare e tente de novo.');
  return SCRIPT + '.' + sub + '.' + WORKERS_DOMAIN;
}

// A TURN key as the script's two secrets, or none where the token lacks the permission (STUN alone then).
async function makeTurnKey(token, at) {
  for (const p of ['/realtime/turn_keys', '/calls/turn_keys']) {
    const r = await cfCall(token, 'POST', at + p, { name: 'Tagarel' });
    const k = r.j.result && typeof r.j.result === 'object' ? r.j.result : r.j;
    const id = k.uid || k.id, key = k.key || k.secret;  // the live answer has been seen naming the token `secret`
    if (r.st < 300 && id && key) return [secretText('TURN_KEY_ID', String(id)), secretText('TURN_KEY_TOKEN', String(key))];
  }
  return [];
}

// An SFU app as the script's two secrets, or none where Cloudflare refuses it (the group then calls over the mesh):
// the empty list says why in `why`. The Realtime path first, the Calls one that it replaces after it.
async function makeSfuApp(token, at) {
  let r;
  for (const p of ['/realtime/sfu_apps', '/calls/apps']) {
    r = await cfCall(token, 'POST', at + p, { name: 'Tagarel' });
    const a = r.j.result && typeof r.j.result === 'object' ? r.j.result : {};
    const id = a.uid || a.id;
    if (r.ok && id && a.secret) return [secretText('SFU_APP_ID', String(id)), secretText('SFU_APP_SECRET', String(a.secret))];
  }
  const why = r.st === 401 || r.st === 403 || cfCode(r, 10000) ? 'a chave não tem a permissão Realtime' : 'a Cloudflare recusou: ' + cfErr(r);
  return Object.assign([], { why });
}

// Uploads the script with the page and publishes its address; returns the room's password, the one it already
// had where the owner keeps it. The secrets given replace those of the same name that the script keeps.
async function uploadServer(token, acc, url, secrets) {
  const scriptAt = accountPath(acc) + '/workers/scripts/' + SCRIPT;
  let r = await cfCall(token, 'GET', scriptAt + '/settings');
  // Only "not found" means no script: after any other failure a new password and a migration would be
  // sent over a running server.
  if (!r.ok && !cfCode(r, CF_SCRIPT_MISSING)) fail('Não consegui ver se o servidor já existe nesta conta (' + cfErr(r) + '). Tente de novo.');
  const exists = r.ok;
  const kept = exists ? await askKeepPass(url) : null;
  const pass = kept != null ? kept : randPass();
  const meta = {
    main_module: 'index.js',
    compatibility_date: COMPAT_DATE,
    bindings: [DO_BINDING].concat(kept != null ? [] : [secretText('ROOM_PASSWORD', pass)], secrets),
  };
  if (kept != null) meta.keep_bindings = ['secret_text'];
  if (!exists) meta.migrations = DO_MIGRATION;
  r = await uploadWorker(token, acc, meta);
  if (!r.ok && r.page) fail('A Cloudflare não aceitou a página do grupo (' + cfErr(r) + ').');
  if (!r.ok) fail('A Cloudflare não aceitou o servidor (' + cfErr(r) + ').');
  r = await cfCall(token, 'POST', scriptAt + '/subdomain', { enabled: true, previews_enabled: false });
  if (!r.ok) fail('Não consegui publicar o endereço (' + cfErr(r) + ').');
  return pass;
}

// Waits until the new server takes the password. It may take minutes: the line counts the seconds, and the
// owner can give up (the server stays on the account, and the next run finds it).
async function waitOnline(url, pass, mark) {
  const t0 = Date.now();
  let stop;
  const stopped = new Promise((res) => { stop = res; });
  const stopBtn = $('#sStop');
  stopBtn.onclick = () => stop(true);
  stopBtn.classList.remove('hidden');
  const clock = setInterval(() => mark('on', 'run', Math.floor((Date.now() - t0) / 1000) + ' s'), 1000);
  try {
    while (!(await Promise.race([takesPass(url, pass), stopped]))) {
      if (Date.now() - t0 > ONLINE_LIMIT) fail('O servidor foi criado mas ainda não respondeu. Espere uns minutos e clique em “Criar meu servidor” de novo.');
      if (await Promise.race([sleep(ONLINE_EVERY), stopped])) break;
    }
    if (await Promise.race([stopped, Promise.resolve(false)])) {
      fail('Você cancelou a espera. O servidor já está na sua conta: clique em “Criar meu servidor” pra continuar.');
    }
  } finally {
    clearInterval(clock);
    stopBtn.classList.add('hidden');
    stopBtn.onclick = null;
  }
}

// The "Criar meu servidor" run: account, subdomain, TURN, SFU app, upload and publishing, online, stored, done view.
async function createServer() {
  const token = $('#sToken').value.trim();
  if (!token) return;
  const btn = $('#sCreate');
  btn.disabled = true;
  $('#sErr').textContent = '';
  $('#sBack').classList.add('hidden');
  step(2);
  const mark = progress(PROGRESS);
  let cur = '';
  const begin = (id) => { cur = id; mark(id, 'run'); };
  try {
    begin('acc');
    const acc = await findAccount(token);
    mark('acc', 'ok');
    const at = accountPath(acc);
    begin('sub');
    const host = await reserveSubdomain(token, at);
    const url = 'https://' + host;
    mark('sub', 'ok', host);
    begin('turn');
    const turn = await makeTurnKey(token, at);
    if (turn.length) mark('turn', 'ok');
    else mark('turn', 'skip', 'pulado (a chave não tem a permissão Realtime); a voz funciona pra maioria');
    begin('sfu');
    const app = await makeSfuApp(token, at);
    if (app.length) mark('sfu', 'ok');
    else mark('sfu', 'skip', 'pulado (' + app.why + '); as calls ficam diretas entre os amigos');
    begin('up');
    const pass = await uploadServer(token, acc, url, turn.concat(app));
    mark('up', 'ok');
    begin('on');
    await waitOnline(url, pass, mark);
    mark('on', 'ok');

    cfg.server = url;
    cfg.pass = pass;
    cfg.cf = { token, acc, url };
    save();
    $('#sToken').value = '';
    $('#dCode').value = makeInvite(url, pass);
    $('#dName').value = cfg.name || '';
    view('done');
  } catch (e) {
    if (cur) mark(cur, 'bad');
    $('#sErr').textContent = e instanceof Error ? e.message : String(e);
    $('#sBack').classList.remove('hidden');
    step(1);
    $('#setupView .step:nth-child(2)').classList.add('on');
    // Both panels open: the card is taller than the window. The error and the way back show; the rest scrolls.
    $('#sBack').scrollIntoView({ block: 'nearest' });
  } finally {
    btn.disabled = false;
  }
}

function onDoneSubmit(e) {
  e.preventDefault();
  const name = $('#dName').value.trim();
  if (!name) { $('#dName').focus(); return; }
  cfg.name = name;
  save();
  fillManual();
  view('manual');
  $('#fGo').disabled = true;
  connect();
}

function wireSetup() {
  $('#sSignup').addEventListener('click', () => openUrl(CF_DASH + '/sign-up'));
  $('#sTokenUrl').addEventListener('click', () => openUrl(TOKEN_URL));
  $('#sCreate').addEventListener('click', createServer);
  $('#sToken').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); $('#sCreate').click(); } });
  $('#dCopy').addEventListener('click', () => copy($('#dCode').value, 'Convite copiado'));
  $('#dLink').addEventListener('click', () => copy(inviteLink($('#dCode').value), 'Link de convite copiado'));
  $('#doneForm').addEventListener('submit', onDoneSubmit);
  $('#sNewPass').addEventListener('click', rotatePass);
}

// ===== Owner maintenance ==================================================================================

// The number after the first "const VERSION = " of the script text; 0 without one.
function scriptVersion(src) {
  const i = src.indexOf('const VERSION = ');
  const m = i < 0 ? null : /^\d+/.exec(src.slice(i + 16));
  return m ? Number(m[0]) : 0;
}

// Uploads the carried script, and the page with it, when the owner's server runs an older one, keeping its
// password and TURN secrets. A room that can take an SFU app but has none (a group made before, or with a key that
// lacked the permission) gets one in the same upload: one deploy, one restart. Where the room already has one, as
// another device of the owner may have made it, it says so in the welcome and nothing is made.
async function maybeUpdateServer() {
  welcomes++;
  sfuRow();
  if (serverChecked || !isOwner()) return;
  serverChecked = true;
  try {
    const want = scriptVersion(String(await HOST.invoke('worker_source', {})));
    // Only a version the server states counts: a failed or unreadable /v (a room restarting, a 503) says nothing,
    // and an upload on it could put an older script over a newer room. The next page life asks again.
    let have = null;
    try {
      const r = await fetch(base() + '/v', { cache: 'no-store' });
      const v = r.status >= 200 && r.status < 300 ? (await r.json()).v : null;
      if (typeof v === 'number' && Number.isFinite(v)) have = v;
    } catch (e) { have = null; }
    if (have == null) { console.log('[qv] versão do servidor ilegível; nada enviado'); return; }
    if (have > want) return;
    // A room older than SFU_SINCE cannot say whether it has an app: it has none, since only this page makes one.
    let app = [];
    if (want >= SFU_SINCE && roomSfu === 'none') {
      app = await makeSfuApp(cfg.cf.token, accountPath(cfg.cf.acc));
      if (!app.length) console.warn('[qv] sem app de calls grandes (' + app.why + '); as calls seguem diretas entre os amigos');
    }
    if (have === want && !app.length) return;
    const r = await uploadWorker(cfg.cf.token, cfg.cf.acc, {
      main_module: 'index.js', compatibility_date: COMPAT_DATE, bindings: [DO_BINDING].concat(app), keep_bindings: ['secret_text'],
    });
    if (have < want) console.log('[qv] servidor atualizado pra versão', want, r.ok ? 'ok' : cfErr(r));
    else console.log('[qv] app de calls grandes enviado ao servidor', r.ok ? 'ok' : cfErr(r));
  } catch (e) {
    console.warn('[qv] não deu pra atualizar o servidor', String(e));
  }
}

// The owner's switch of the SFU, in the owner row: only where the room has an app, showing what the last welcome
// said, or the change the owner made until a welcome after it.
function sfuRow() {
  const box = $('#sSfu');
  $('#sSfuRow').classList.toggle('hidden', roomSfu === 'none');
  if (sfuChange && sfuChange.done && welcomes > sfuChange.since) sfuChange = null;
  box.checked = sfuChange ? !sfuChange.off : roomSfu !== 'off';
  box.disabled = !!sfuChange;
}

// The switch writes SFU_OFF as rotatePass writes the password; the room restarts with it and everyone reconnects.
async function setSfu() {
  const off = !$('#sSfu').checked;
  sfuChange = { off, since: welcomes, done: false };
  sfuRow();
  let r;
  try {
    r = await cfCall(cfg.cf.token, 'PUT', accountPath(cfg.cf.acc) + '/workers/scripts/' + SCRIPT + '/secrets',
      { name: 'SFU_OFF', text: off ? '1' : '0', type: 'secret_text' });
  } catch (e) {
    r = { st: String(e), j: {}, ok: false };
  }
  if (r.ok) sfuChange.done = true;
  else {
    sfuChange = null;
    toast((off ? 'Não consegui desligar' : 'Não consegui ligar') + ' as calls grandes (' + cfErr(r) + ')');
  }
  sfuRow();
}

async function rotatePass() {
  if (!(await ask('Trocar a senha derruba todo mundo do grupo. Eles vão precisar do convite novo. Continuar?', 'Trocar senha'))) return;
  const pass = randPass();
  const btn = $('#sNewPass');
  btn.disabled = true;
  let r;
  try {
    r = await cfCall(cfg.cf.token, 'PUT', accountPath(cfg.cf.acc) + '/workers/scripts/' + SCRIPT + '/secrets',
      { name: 'ROOM_PASSWORD', text: pass, type: 'secret_text' });
  } catch (e) {
    r = { st: String(e), j: {}, ok: false };
  }
  btn.disabled = false;
  if (!r.ok) { toast('Não consegui trocar a senha (' + cfErr(r) + ')'); return; }
  cfg.pass = pass;
  save();
  copy(inviteLink(makeInvite(cfg.server, pass)), 'Senha trocada. Convite novo copiado!');
  // The reload enters with the new password, so it waits for the protected storage to hold it.
  setTimeout(() => secretChain.then(() => location.reload()), 1500);
}

// ===== Wiring =============================================================================================

// Escape closes the top layer only: the volume pop-up, else the settings dialog, else the theater. The question
// card and a key being chosen sit above all three and take every key themselves, before this sees it.
function onEscape(e) {
  if (e.key !== 'Escape') return;
  if (!$('#pop').classList.contains('hidden')) closePop();
  else if (!$('#settings').classList.contains('hidden')) closeSettings();
  else if (document.body.classList.contains('theater')) setTheater(false);
  else return;
  e.preventDefault();
}

function wire() {
  document.addEventListener('click', onClick);
  document.addEventListener('contextmenu', onContextMenu);
  document.addEventListener('mousedown', (e) => {
    const pop = $('#pop');
    if (!pop.classList.contains('hidden') && !pop.contains(e.target)) pop.classList.add('hidden');
  }, true);
  document.addEventListener('keydown', onEscape);
  document.addEventListener('keydown', onRowKey);
  document.addEventListener('pointerdown', onRowPress);
  for (const t of ['pointerup', 'pointercancel', 'pointermove']) document.addEventListener(t, onRowPressEnd);
  $('#popVol').addEventListener('input', onPopVol);
  $('#popHush').addEventListener('change', onPopHush);
  $('#joinForm').addEventListener('submit', onJoinSubmit);
  $('#jCode').addEventListener('input', fitCode);
  window.addEventListener('resize', fitCode);
  $('#loginForm').addEventListener('submit', onManualSubmit);
  wireSetup();
  wireAsk();
  $('#text').addEventListener('keydown', onTextKey);
  $('#text').addEventListener('input', () => { grow(); textLeft(); });
  $('#text').addEventListener('paste', onTextPaste);
  pinLog();
  window.addEventListener('resize', fitLists);
  window.addEventListener('focus', seen);
  window.addEventListener('tagareltray', onTray);
  window.addEventListener('tagarelfocus', onHostFocus);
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
      if (inVoice) { e.preventDefault(); e.returnValue = ''; }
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
    fitCode();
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
  initMedia();
  wireSettings();
  try {
    if (navigator.locks && navigator.locks.request) {
      navigator.locks.request('qv-acordado', { mode: 'exclusive' }, () => new Promise(() => {})).catch(() => {});
    }
  } catch (e) { /* no Web Locks: the page may be throttled while hidden */ }
  if (HOST) await loadSecrets();
  finishCfg();
  entry();
}

start();
