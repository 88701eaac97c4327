// Tagarel room server: one Worker, one Durable Object ("sala") per group.
// Keeps the last chat messages, tracks who is present and in the call, and relays WebRTC signaling.
import { DurableObject } from 'cloudflare:workers';

const VERSION = 8;
const MAX_MSGS = 200;
const MAX_TEXT = 2000;
const MAX_NAME = 24;
const MAX_FRAME = 64000;
// A call is a full mesh: everyone in it keeps a peer connection, with its own encoder and upload, to every
// other one. At 16 that is 15 voice uploads per member (near 1 Mbit/s) and 120 connections in all, about what
// browsers and home uplinks carry. 50 present is far above a group of friends and bounds what one presence
// change costs (a message to everyone) and how many sockets a flood can hold in the room.
const MAX_MEMBERS = 50;
const MAX_VOICE = 16;
const ROOM_NAME = 'sala';
// Close codes the page tells apart (4000, a logout, is the page's own): each ends the session for good.
const CLOSE_BAD_PASSWORD = 4001, CLOSE_REPLACED = 4002, CLOSE_FULL = 4003;
const STUN = { urls: ['stun:stun.cloudflare.com:3478', 'stun:stun.l.google.com:19302'] };
const TURN_API = 'https://rtc.live.cloudflare.com';
// TURN credentials are shared by the whole room and renewed after TURN_FRESH (after TURN_RETRY when the service
// failed), so it is asked a few times an hour however many /ice requests come, and every answer still has at
// least TURN_TTL - TURN_FRESH (3 h 45 min) to live; pages fetch new ones before the end. Four hours bounds the
// relay left to someone whose credentials revocation does not reach (the service down, or given before the room
// kept them), while an older page, which never refreshes its list, still gets hours of relayed call.
const TURN_TTL = 4 * 3600;
const TURN_FRESH = 15 * 60 * 1000;
const TURN_RETRY = 30 * 1000;
// While the service fails, an older answer is still better than none as long as it has this much left.
const TURN_MIN_LEFT = 3600 * 1000;
const TURN_TIMEOUT = 5000;
// Revocations per renewal: more than the answers one password can have alive (TURN_TTL / TURN_FRESH), and far
// below the runtime's limit of requests per event.
const MAX_REVOKE = 20;
// Cloudflare's Realtime SFU, for calls bigger than a mesh carries: the page's WebRTC session with it is set up
// through the room, which alone holds the app's secret and checks that every session a request names is the
// sender's own.
const SFU_API = 'https://rtc.live.cloudflare.com/v1';
const SFU_TIMEOUT = 10000;
// Sessions a member may act on (one in use, one replacing it; an older one is left to the SFU's timeout), requests
// of one member under way, tracks of one request: far above what the page asks and low enough that a member cannot
// make the room busy for the others.
const SFU_SESSIONS = 2, SFU_BUSY = 4, SFU_TRACKS = 32;
const SFU_ID = /^[A-Za-z0-9_-]{1,64}$/;
const SFU_NAME = /^[A-Za-z0-9_-]{1,32}$/;
const SFU_MID = /^[A-Za-z0-9_-]{1,16}$/;
const SDP_MAX = 48000;

function json(value, status = 200, extra = {}) {
  return new Response(JSON.stringify(value), {
    status,
    headers: { 'content-type': 'application/json', 'access-control-allow-origin': '*', ...extra },
  });
}

// Answers that depend on the password: their address holds it and the body may hold TURN credentials.
const NO_STORE = { 'cache-control': 'no-store' };

function text(body, status) {
  return new Response(body, { status, headers: { 'content-type': 'text/plain; charset=utf-8' } });
}

// Constant-time over the whole length, so the answer time says nothing about where a guess goes wrong.
function samePass(a, b) {
  a = String(a ?? '');
  b = String(b ?? '');
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

// Cuts to n UTF-16 units without leaving half of a surrogate pair behind, and makes any other lone surrogate
// U+FFFD: SQLite would store each as several replacement characters, so the history would differ from what
// was broadcast and could exceed the limit.
function cut(s, n) {
  if (s.length > n) {
    const c = s.charCodeAt(n - 1);
    s = s.slice(0, c >= 0xd800 && c <= 0xdbff ? n - 1 : n);
  }
  return s.toWellFormed();
}

// Characters that draw nothing or only blank space, so that "ana" with one of them would pass for a second
// "ana": every default-ignorable code point (zero-width spaces and joiners, direction controls, variation
// selectors, tags, fillers, ...), control characters (the white-space ones become spaces below), the Hangul
// fillers, the braille blank and the interlinear annotation marks.
const HIDDEN =
  String.raw`[\p{Default_Ignorable_Code_Point}\0-\x08\x0e-\x1f\x7f-\x9f\u115f\u1160\u2800\u3164\uffa0\ufff9-\ufffb]`;
// Except where they build one emoji: the tags of a subdivision flag, a presentation selector after an emoji, a
// zero-width joiner between two emoji.
const EMOJI_PART = [
  String.raw`\u{1f3f4}[\u{e0020}-\u{e007e}]+\u{e007f}`,
  String.raw`(?<=\p{Emoji})[\ufe0e\ufe0f]`,
  String.raw`(?<=[\p{Extended_Pictographic}\p{Emoji_Modifier}]\ufe0f?)\u200d(?=\p{Extended_Pictographic})`,
].join('|');
const NAME_HIDDEN = new RegExp(`(${EMOJI_PART})|${HIDDEN}`, 'gu');
const ALL_HIDDEN = new RegExp(HIDDEN, 'gu');

// Stored in NFC, so "José" typed precomposed or decomposed is one name.
function cleanName(raw) {
  const shown = String(raw).replace(NAME_HIDDEN, (c, keep) => keep ?? '');
  const name = cut(shown.trim().replace(/\s+/g, ' ').normalize('NFC'), MAX_NAME);
  return name || 'Anônimo';
}

// What the duplicate check compares: without the emoji pieces kept above either, since two emoji with a joiner
// between them draw as the two apart wherever no joined emoji exists. A false match costs only a "(2)".
function nameKey(name) {
  return name.replace(ALL_HIDDEN, '').normalize('NFC').toLowerCase();
}

async function sha256(s) {
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(s)));
  return [...d].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// Browsers hide the status of a failed handshake, so a refusal travels inside the socket: one error, then the
// close with its own code.
function refuse(reason, code) {
  const [client, server] = Object.values(new WebSocketPair());
  server.accept();
  server.send(JSON.stringify({ type: 'error', reason }));
  server.close(code, reason);
  return new Response(null, { status: 101, webSocket: client });
}

const hasTurn = (env) => !!(env.TURN_KEY_ID && env.TURN_KEY_TOKEN);
// TURN_API exists only in the tests, which point it at a local stand-in; deployments never set it, so they always
// reach the real TURN service.
const turnBase = (env) => `${env.TURN_API || TURN_API}/v1/turn/keys/`;
const isTurn = (s) => [].concat(s && s.urls).some((u) => /^turns?:/i.test(String(u)));

// The service's entries (it answers an array or a single object), or null when it gives none.
async function generateTurn(env) {
  try {
    const r = await fetch(`${turnBase(env)}${env.TURN_KEY_ID}/credentials/generate-ice-servers`, {
      method: 'POST',
      headers: { authorization: `Bearer ${env.TURN_KEY_TOKEN}`, 'content-type': 'application/json' },
      body: JSON.stringify({ ttl: TURN_TTL }),
      signal: AbortSignal.timeout(TURN_TIMEOUT),
    });
    if (r.status < 200 || r.status > 299) return null;
    const got = (await r.json())?.iceServers;
    const list = (Array.isArray(got) ? got : [got]).filter(Boolean);
    return list.length ? list : null;
  } catch {
    // No TURN for now: STUN alone still lets most pairs connect.
    return null;
  }
}

// True when nothing is left to do: revoked, or refused for good (unknown, already ended, another key's token).
// A busy or failing service is asked again at the next renewal.
async function revokeTurn(env, kid, username) {
  try {
    const r = await fetch(`${turnBase(env)}${kid}/credentials/${encodeURIComponent(username)}/revoke`, {
      method: 'POST',
      headers: { authorization: `Bearer ${env.TURN_KEY_TOKEN}` },
      signal: AbortSignal.timeout(TURN_TIMEOUT),
    });
    await r.body?.cancel();
    return r.status < 500 && r.status !== 408 && r.status !== 429;
  } catch {
    return false;
  }
}

const hasSfu = (env) => !!(env.SFU_APP_ID && env.SFU_APP_SECRET);
// What the welcome tells pages: 'off' where the owner keeps the group on the mesh.
const sfuState = (env) => (!hasSfu(env) ? 'none' : env.SFU_OFF === '1' ? 'off' : 'on');

// A description as the SFU takes it, or null: only its two fields go on.
function sdpOf(d, type) {
  if (!d || typeof d !== 'object' || d.type !== type || typeof d.sdp !== 'string' || d.sdp.length > SDP_MAX) return null;
  return { type, sdp: d.sdp };
}

// The body of an operation, rebuilt from the fields the Connection API knows, or a reason to refuse it. `own`
// says whether a session id is the sender's; `pulled` whether another present member publishes there.
function sfuBody(op, m, own, pulled) {
  if (op === 'new') return {};
  if (!own(m.session)) return 'sessão alheia';
  const b = m.body && typeof m.body === 'object' ? m.body : {};
  if (op === 'renegotiate') {
    const sd = sdpOf(b.sessionDescription, 'answer');
    return sd ? { sessionDescription: sd } : 'descrição inválida';
  }
  const list = Array.isArray(b.tracks) ? b.tracks : [];
  if (!list.length || list.length > SFU_TRACKS) return 'faixas inválidas';
  const out = {};
  if (b.sessionDescription != null) {
    out.sessionDescription = sdpOf(b.sessionDescription, 'offer');
    if (!out.sessionDescription) return 'descrição inválida';
  }
  if (op === 'close') {
    if (!list.every((t) => t && SFU_MID.test(String(t.mid)))) return 'faixas inválidas';
    out.tracks = list.map((t) => ({ mid: String(t.mid) }));
    out.force = b.force === true;
    return out;
  }
  out.tracks = [];
  for (const t of list) {
    if (!t || !SFU_NAME.test(String(t.trackName))) return 'faixas inválidas';
    if (t.location === 'local' && SFU_MID.test(String(t.mid)) && out.sessionDescription) {
      out.tracks.push({ location: 'local', mid: String(t.mid), trackName: String(t.trackName) });
    } else if (t.location === 'remote' && pulled(t.sessionId)) {
      out.tracks.push({ location: 'remote', sessionId: String(t.sessionId), trackName: String(t.trackName) });
    } else {
      return 'faixas inválidas';
    }
  }
  return out;
}

const SFU_ROUTES = {
  new: () => ['POST', 'sessions/new'],
  tracks: (s) => ['POST', `sessions/${s}/tracks/new`],
  renegotiate: (s) => ['PUT', `sessions/${s}/renegotiate`],
  close: (s) => ['PUT', `sessions/${s}/tracks/close`],
};

// The Connection API's answer as { status, body }; a network failure or timeout is a 502 of our own.
async function sfuFetch(env, method, route, body) {
  try {
    const r = await fetch(`${env.SFU_API || SFU_API}/apps/${env.SFU_APP_ID}/${route}`, {
      method,
      headers: { authorization: `Bearer ${env.SFU_APP_SECRET}`, 'content-type': 'application/json' },
      body: method === 'POST' && route === 'sessions/new' ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(SFU_TIMEOUT),
    });
    let got = null;
    try { got = await r.json(); } catch { /* no body */ }
    return { status: r.status, body: got && typeof got === 'object' ? got : {} };
  } catch {
    return { status: 502, body: { errorCode: 'unreachable', errorDescription: 'SFU fora do ar' } };
  }
}

function parseList(text) {
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

const room = (env) => env.ROOM.get(env.ROOM.idFromName(ROOM_NAME));

export default {
  async fetch(req, env) {
    try {
      const url = new URL(req.url);
      const ok = !!env.ROOM_PASSWORD && samePass(url.searchParams.get('pass') ?? '', env.ROOM_PASSWORD);
      switch (url.pathname) {
        case '/v':
          return json({ v: VERSION, app: 'tagarel' });
        case '/ice': {
          if (!ok) return json({ error: 'senha' }, 401, NO_STORE);
          let answer = { iceServers: [STUN] };
          // The room keeps the credentials, so that every isolate hands out the same ones.
          if (hasTurn(env)) {
            try { answer = await room(env).ice(); } catch { /* STUN alone still lets most pairs connect */ }
          }
          return json(answer, 200, NO_STORE);
        }
        case '/ws': {
          if (req.headers.get('upgrade') !== 'websocket') return text('esperado websocket', 426);
          if (!ok) return refuse('senha', CLOSE_BAD_PASSWORD);
          return room(env).fetch(req);
        }
        default:
          return text('não encontrado', 404);
      }
    } catch (e) {
      console.error('room server:', e && e.message);
      return text('erro interno', 500);
    }
  },
};

export class Room extends DurableObject {
  constructor(ctx, env) {
    super(ctx, env);
    this.sql = ctx.storage.sql;
    this.sql.exec(`CREATE TABLE IF NOT EXISTS msgs (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      name TEXT NOT NULL,
      text TEXT NOT NULL,
      ts INTEGER NOT NULL
    )`);
    // Every TURN answer still alive: the newest one under the current password and key is handed out; the
    // usernames of those given under another password are revoked. `pass` is a digest, never the password.
    this.sql.exec(`CREATE TABLE IF NOT EXISTS turn (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      pass TEXT NOT NULL,
      kid TEXT NOT NULL,
      servers TEXT NOT NULL,
      users TEXT NOT NULL,
      issued INTEGER NOT NULL,
      expires INTEGER NOT NULL
    )`);
    this.renewing = null;
    this.retryAt = 0;
    // The runtime answers keepalives itself, so a room whose members only ping can hibernate.
    ctx.setWebSocketAutoResponse(new WebSocketRequestResponsePair('ping', 'pong'));
  }

  // Members present, read afresh every time: the object may have been evicted since the last event.
  peers() {
    const out = [];
    for (const ws of this.ctx.getWebSockets()) {
      let p = null;
      try { p = ws.deserializeAttachment(); } catch { /* not a member */ }
      if (p) out.push({ ws, p });
    }
    return out;
  }

  pub(p) {
    // `sfu`: the page can take the SFU road; `ses` and `pubs`: the session and the track names it publishes there.
    const pubs = Object.values(p.pubs || {});
    return {
      id: p.id, name: p.name, voice: p.voice, mute: p.mute, deaf: p.deaf, sharing: p.sharing,
      sfu: !!p.sfu, ses: pubs.length ? p.ses : '', pubs,
    };
  }

  broadcast(obj, except) {
    const s = JSON.stringify(obj);
    for (const { ws } of this.peers()) {
      if (ws === except) continue;
      try { ws.send(s); } catch { /* that member is going away; the rest still get theirs */ }
    }
  }

  find(id) {
    for (const m of this.peers()) if (m.p.id === id) return m.ws;
    return null;
  }

  inCall(except) {
    return this.peers().filter((m) => m.ws !== except && m.p.voice).length;
  }

  // The ICE list for /ice. A password change restarts the object with the new secret, so its digest differs
  // from the one the stored credentials were given under.
  async ice() {
    const pass = await (this.passDigest ??= sha256('qv-pass:' + this.env.ROOM_PASSWORD));
    const kid = String(this.env.TURN_KEY_ID);
    let cur = this.latestTurn(pass, kid);
    if (!cur || Date.now() - cur.issued >= TURN_FRESH) {
      // One renewal at a time, however many requests arrive while the service answers.
      this.renewing ??= this.renewTurn(pass, kid).finally(() => { this.renewing = null; });
      await this.renewing;
      cur = this.latestTurn(pass, kid);
    }
    const left = cur ? cur.expires - Date.now() : 0;
    if (left < TURN_MIN_LEFT) return { iceServers: [STUN] };
    const servers = parseList(cur.servers);
    const out = { iceServers: [STUN, ...servers] };
    if (servers.some(isTurn)) out.ttl = Math.floor(left / 1000);
    return out;
  }

  latestTurn(pass, kid) {
    return this.sql
      .exec('SELECT servers, issued, expires FROM turn WHERE pass = ? AND kid = ? ORDER BY id DESC LIMIT 1', pass, kid)
      .toArray()[0];
  }

  async renewTurn(pass, kid) {
    const now = Date.now();
    // However a renewal ends, the next one waits: a failing service is not asked at the rate of requests.
    if (now < this.retryAt) return;
    this.retryAt = now + TURN_RETRY;
    this.sql.exec('DELETE FROM turn WHERE expires <= ?', now);
    await this.revokeOld(pass);
    const servers = await generateTurn(this.env);
    if (!servers) return;
    const users = [...new Set(servers.map((e) => e.username).filter((u) => typeof u === 'string' && u))];
    // Counted from before the request, so the lifetime told to pages never outlasts the real one.
    this.sql.exec(
      'INSERT INTO turn (pass, kid, servers, users, issued, expires) VALUES (?, ?, ?, ?, ?, ?)',
      pass, kid, JSON.stringify(servers), JSON.stringify(users), now, now + TURN_TTL * 1000,
    );
  }

  // Whoever was left out by a password change keeps no relay: what was given under another password ends now.
  async revokeOld(pass) {
    let budget = MAX_REVOKE;
    const jobs = [];
    for (const r of this.sql.exec('SELECT id, kid, users FROM turn WHERE pass != ? ORDER BY id', pass).toArray()) {
      const users = parseList(r.users);
      const batch = users.slice(0, Math.max(budget, 0));
      budget -= batch.length;
      jobs.push(Promise.all(batch.map((u) => revokeTurn(this.env, r.kid, u))).then((done) => {
        const left = users.filter((u, i) => !done[i]);
        if (left.length) this.sql.exec('UPDATE turn SET users = ? WHERE id = ?', JSON.stringify(left), r.id);
        else this.sql.exec('DELETE FROM turn WHERE id = ?', r.id);
      }));
    }
    await Promise.all(jobs);
  }

  async fetch(req) {
    const q = new URL(req.url).searchParams;
    const name = cleanName(q.get('name') ?? '');
    const cid = (q.get('cid') ?? '').replace(/[^A-Za-z0-9_-]/g, '').slice(0, 40);

    // The short id is only 32 bits of the digest; the full digest (kept hidden in the attachment) decides
    // whether a newcomer really is the same installation, so a crafted cid with a colliding prefix cannot
    // push a member out and take its id.
    let id = null, key = null, carried = null;
    if (cid.length >= 16) {
      key = await sha256('qv:' + cid);
      id = key.slice(0, 8);
    }

    // Nothing below waits, so the member list read here stays true until the welcome is out.
    if (id) {
      for (const { ws, p } of this.peers()) {
        if (p.id !== id) continue;
        if (p.key !== key) { id = null; key = null; break; }
        // The same installation on a new socket keeps its SFU session: its voice goes on reaching the others.
        carried = { sess: p.sess || [], ses: p.ses || '', pubs: p.pubs || {} };
        ws.serializeAttachment(null);
        try { ws.close(CLOSE_REPLACED, 'substituida'); } catch { /* already closing */ }
      }
    }
    const present = this.peers();
    // A returning installation has just left its place above, so it always finds one.
    if (present.length >= MAX_MEMBERS) return refuse('cheia', CLOSE_FULL);
    if (!id) {
      const taken = new Set(present.map((m) => m.p.id));
      do id = crypto.randomUUID().slice(0, 8); while (taken.has(id));
    }

    const names = new Set(present.map((m) => nameKey(m.p.name)));
    let final = name;
    for (let n = 2; names.has(nameKey(final)); n++) final = `${name} (${n})`;

    const [client, server] = Object.values(new WebSocketPair());
    this.ctx.acceptWebSocket(server);
    const askedVoice = q.get('voice') === '1';
    const voice = askedVoice && present.filter((m) => m.p.voice).length < MAX_VOICE;
    const me = {
      id,
      name: final,
      voice,
      mute: q.get('mute') === '1',
      deaf: q.get('deaf') === '1',
      sharing: voice && q.get('sharing') === '1',
      sfu: q.get('sfu') === '1',
      key,
      sess: [],     // SFU sessions this member opened
      ses: '',      // the one it publishes on, and there mid -> track name
      pubs: {},
      ...carried,
    };
    server.serializeAttachment(me);

    const history = this.sql
      .exec('SELECT id, name, text, ts FROM msgs ORDER BY id DESC LIMIT ?', MAX_MSGS)
      .toArray()
      .reverse();
    server.send(JSON.stringify({
      type: 'welcome',
      you: id,
      sfu: sfuState(this.env),
      peers: this.peers().map((m) => this.pub(m.p)),
      history,
    }));
    if (askedVoice && !voice) server.send(JSON.stringify({ type: 'error', reason: 'call cheia' }));
    this.broadcast({ type: 'peer', peer: this.pub(me) }, server);
    return new Response(null, { status: 101, webSocket: client });
  }

  async webSocketMessage(ws, raw) {
    if (typeof raw !== 'string' || raw.length > MAX_FRAME) return;
    let m;
    try { m = JSON.parse(raw); } catch { return; }
    if (!m || typeof m !== 'object') return;
    const me = ws.deserializeAttachment();
    if (!me) return;
    try {
      switch (m.type) {
        case 'chat': {
          const t = cut(String(m.text || '').trim(), MAX_TEXT);
          if (!t) return;
          const ts = Date.now();
          const { id } = this.sql
            .exec('INSERT INTO msgs (name, text, ts) VALUES (?, ?, ?) RETURNING id', me.name, t, ts)
            .one();
          this.sql.exec(
            'DELETE FROM msgs WHERE id <= (SELECT id FROM msgs ORDER BY id DESC LIMIT 1 OFFSET ?)',
            MAX_MSGS,
          );
          this.broadcast({ type: 'chat', msg: { id, name: me.name, text: t, ts } });
          return;
        }
        case 'state': {
          const was = me.voice;
          for (const k of ['voice', 'mute', 'deaf', 'sharing']) if (k in m) me[k] = !!m[k];
          // Only a member coming into the call can find it full; those in it stay.
          const full = me.voice && !was && this.inCall(ws) >= MAX_VOICE;
          if (full) me.voice = false;
          if (!me.voice) me.sharing = false;
          ws.serializeAttachment(me);
          this.broadcast({ type: 'peer', peer: this.pub(me) });
          if (full) try { ws.send(JSON.stringify({ type: 'error', reason: 'call cheia' })); } catch { /* gone */ }
          return;
        }
        case 'sfu':
          await this.sfu(ws, m);
          return;
        case 'signal':
        case 'watch':
        case 'unwatch': {
          const to = this.find(String(m.to ?? ''));
          if (!to) return;
          try { to.send(JSON.stringify({ type: m.type, from: me.id, data: m.data })); } catch { /* gone */ }
          return;
        }
      }
    } catch (e) {
      // A fault in one frame must not take the room down; the sender just gets no effect.
      console.error('room message:', e && e.message);
    }
  }

  // One Connection API operation for the member on ws; the answer goes back with the request's `rid`.
  async sfu(ws, m) {
    const rid = String(m.rid ?? '').slice(0, 16);
    const reply = (status, body) => {
      try { ws.send(JSON.stringify({ type: 'sfu', rid, status, body })); } catch { /* gone */ }
    };
    const route = Object.hasOwn(SFU_ROUTES, m.op) ? SFU_ROUTES[m.op] : null;
    if (!route) return reply(400, { errorCode: 'bad_op', errorDescription: 'operação desconhecida' });
    if (sfuState(this.env) !== 'on') return reply(403, { errorCode: 'sfu_off', errorDescription: 'sem SFU nesta sala' });
    const me = ws.deserializeAttachment();
    const sess = me.sess || [];
    const session = String(m.session ?? '');
    const own = (s) => SFU_ID.test(s) && sess.includes(s);
    const pulled = (s) => typeof s === 'string' && SFU_ID.test(s) &&
      this.peers().some((x) => x.ws !== ws && x.p.ses === s && Object.keys(x.p.pubs || {}).length);
    const body = sfuBody(m.op, m, own, pulled);
    if (typeof body === 'string') return reply(400, { errorCode: 'refused', errorDescription: body });
    this.sfuBusy ??= new Map();
    const busy = this.sfuBusy.get(me.id) || 0;
    if (busy >= SFU_BUSY) return reply(429, { errorCode: 'busy', errorDescription: 'pedidos demais' });
    this.sfuBusy.set(me.id, busy + 1);
    let got;
    try {
      got = await sfuFetch(this.env, ...route(session), body);
    } finally {
      const left = (this.sfuBusy.get(me.id) || 1) - 1;
      if (left) this.sfuBusy.set(me.id, left); else this.sfuBusy.delete(me.id);
    }
    // Read again: the member may have sent other operations, or left, while this one was under way.
    const now = ws.deserializeAttachment();
    if (!now || now.id !== me.id) return;
    const ok = got.status >= 200 && got.status < 300;
    let changed = false;
    if (ok && m.op === 'new' && SFU_ID.test(String(got.body.sessionId ?? ''))) {
      now.sess = (now.sess || []).concat(String(got.body.sessionId)).slice(-SFU_SESSIONS);
      if (now.ses && !now.sess.includes(now.ses)) { now.ses = ''; now.pubs = {}; changed = true; }
    } else if (ok && m.op === 'tracks' && body.tracks.some((t) => t.location === 'local')) {
      // Published: named by the answer's tracks that carry no error of their own.
      if (now.ses !== session) { now.ses = session; now.pubs = {}; }
      const done = Array.isArray(got.body.tracks) ? got.body.tracks : [];
      for (const t of body.tracks) {
        const a = done.find((d) => d && String(d.mid) === t.mid);
        if (t.location === 'local' && a && !a.errorCode) now.pubs[t.mid] = t.trackName;
      }
      changed = true;
    } else if (ok && m.op === 'close' && now.ses === session) {
      for (const t of body.tracks) delete now.pubs[t.mid];
      changed = true;
    }
    ws.serializeAttachment(now);
    reply(got.status, got.body);
    if (changed) this.broadcast({ type: 'peer', peer: this.pub(now) });
  }

  async webSocketClose(ws) {
    this.gone(ws);
  }

  async webSocketError(ws) {
    this.gone(ws);
  }

  gone(ws) {
    let p = null;
    try { p = ws.deserializeAttachment(); ws.serializeAttachment(null); } catch { /* already finished */ }
    try { ws.close(1000, 'tchau'); } catch { /* already closed */ }
    if (p) this.broadcast({ type: 'leave', id: p.id }, ws);
  }
}
