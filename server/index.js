// Tagarel room server: one Worker, one Durable Object ("sala") per group.
// Keeps the last chat messages, tracks who is present and in the call, and relays WebRTC signaling.
import { DurableObject } from 'cloudflare:workers';

const VERSION = 6;
const MAX_MSGS = 200;
const MAX_TEXT = 2000;
const MAX_NAME = 24;
const MAX_FRAME = 64000;
const ROOM_NAME = 'sala';
const STUN = { urls: ['stun:stun.cloudflare.com:3478', 'stun:stun.l.google.com:19302'] };
const TURN_API = 'https://rtc.live.cloudflare.com';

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

// Characters that show nothing, so "ana" with one of them would pass as a second "ana": control characters
// (the white-space ones become spaces below), zero-width spaces and joiners, word joiners, invisible
// operators, soft hyphen, byte-order mark and direction controls. A zero-width joiner between two emoji
// builds one emoji and stays.
// eslint-disable-next-line no-control-regex -- control characters are what it removes
const INVISIBLE = /[\0-\x08\x0e-\x1f\x7f-\x9f\xad\u061c\u180e\u200b\u200c\u200e\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]|(?<![\p{Extended_Pictographic}\p{Emoji_Modifier}\ufe0f])\u200d|\u200d(?!\p{Extended_Pictographic})/gu;

function cleanName(raw) {
  const name = cut(String(raw).replace(INVISIBLE, '').trim().replace(/\s+/g, ' '), MAX_NAME);
  return name || 'Anônimo';
}

async function iceServers(env) {
  const list = [STUN];
  if (!env.TURN_KEY_ID || !env.TURN_KEY_TOKEN) return list;
  try {
    // TURN_API exists only in the tests, which point it at a local stand-in; deployments never set it,
    // so they always reach the real TURN service.
    const base = env.TURN_API || TURN_API;
    const r = await fetch(`${base}/v1/turn/keys/${env.TURN_KEY_ID}/credentials/generate-ice-servers`, {
      method: 'POST',
      headers: { authorization: `Bearer ${env.TURN_KEY_TOKEN}`, 'content-type': 'application/json' },
      body: JSON.stringify({ ttl: 86400 }),
    });
    if (r.status < 200 || r.status > 299) return list;
    const got = (await r.json())?.iceServers;
    for (const s of Array.isArray(got) ? got : [got]) if (s) list.push(s);
  } catch {
    // No TURN today: STUN alone still lets most pairs connect.
  }
  return list;
}

export default {
  async fetch(req, env) {
    try {
      const url = new URL(req.url);
      const ok = !!env.ROOM_PASSWORD && samePass(url.searchParams.get('pass') ?? '', env.ROOM_PASSWORD);
      switch (url.pathname) {
        case '/v':
          return json({ v: VERSION, app: 'tagarel' });
        case '/ice':
          if (!ok) return json({ error: 'senha' }, 401, NO_STORE);
          return json({ iceServers: await iceServers(env) }, 200, NO_STORE);
        case '/ws': {
          if (req.headers.get('upgrade') !== 'websocket') return text('esperado websocket', 426);
          if (!ok) {
            // Browsers hide the status of a failed handshake, so the refusal travels inside the socket.
            const [client, server] = Object.values(new WebSocketPair());
            server.accept();
            server.send(JSON.stringify({ type: 'error', reason: 'senha' }));
            server.close(4001, 'senha');
            return new Response(null, { status: 101, webSocket: client });
          }
          return env.ROOM.get(env.ROOM.idFromName(ROOM_NAME)).fetch(req);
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
    return { id: p.id, name: p.name, voice: p.voice, mute: p.mute, deaf: p.deaf, sharing: p.sharing };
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

  async fetch(req) {
    const q = new URL(req.url).searchParams;
    const name = cleanName(q.get('name') ?? '');
    const cid = (q.get('cid') ?? '').replace(/[^A-Za-z0-9_-]/g, '').slice(0, 40);

    // The short id is only 32 bits of the digest; the full digest (kept hidden in the attachment) decides
    // whether a newcomer really is the same installation, so a crafted cid with a colliding prefix cannot
    // push a member out and take its id.
    let id = null, key = null;
    if (cid.length >= 16) {
      const d = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('qv:' + cid)));
      key = [...d].map((b) => b.toString(16).padStart(2, '0')).join('');
      id = key.slice(0, 8);
    }

    // Nothing below waits, so the member list read here stays true until the welcome is out.
    if (id) {
      for (const { ws, p } of this.peers()) {
        if (p.id !== id) continue;
        if (p.key !== key) { id = null; key = null; break; }
        ws.serializeAttachment(null);
        try { ws.close(4002, 'substituida'); } catch { /* already closing */ }
      }
    }
    const present = this.peers();
    if (!id) {
      const taken = new Set(present.map((m) => m.p.id));
      do id = crypto.randomUUID().slice(0, 8); while (taken.has(id));
    }

    const names = new Set(present.map((m) => m.p.name.toLowerCase()));
    let final = name;
    for (let n = 2; names.has(final.toLowerCase()); n++) final = `${name} (${n})`;

    const [client, server] = Object.values(new WebSocketPair());
    this.ctx.acceptWebSocket(server);
    const voice = q.get('voice') === '1';
    const me = {
      id,
      name: final,
      voice,
      mute: q.get('mute') === '1',
      deaf: q.get('deaf') === '1',
      sharing: voice && q.get('sharing') === '1',
      key,
    };
    server.serializeAttachment(me);

    const history = this.sql
      .exec('SELECT id, name, text, ts FROM msgs ORDER BY id DESC LIMIT ?', MAX_MSGS)
      .toArray()
      .reverse();
    server.send(JSON.stringify({
      type: 'welcome',
      you: id,
      peers: this.peers().map((m) => this.pub(m.p)),
      history,
    }));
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
          for (const k of ['voice', 'mute', 'deaf', 'sharing']) if (k in m) me[k] = !!m[k];
          if (!me.voice) me.sharing = false;
          ws.serializeAttachment(me);
          this.broadcast({ type: 'peer', peer: this.pub(me) });
          return;
        }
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
