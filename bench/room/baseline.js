// Baseline for the room benchmark: the same worker entry and hibernating sockets, but the object only
// relays each chat to everyone. No table, no attachments, no history: what is left of the cost is the runtime's.
import { DurableObject } from 'cloudflare:workers';

export default {
  async fetch(req, env) {
    if (new URL(req.url).pathname !== '/ws') return new Response('não encontrado', { status: 404 });
    if (req.headers.get('upgrade') !== 'websocket') return new Response('esperado websocket', { status: 426 });
    return env.ROOM.get(env.ROOM.idFromName('sala')).fetch(req);
  },
};

export class Room extends DurableObject {
  constructor(ctx, env) {
    super(ctx, env);
    this.n = 0;
  }

  async fetch() {
    const [client, server] = Object.values(new WebSocketPair());
    this.ctx.acceptWebSocket(server);
    server.send(JSON.stringify({ type: 'welcome', you: crypto.randomUUID().slice(0, 8), peers: [], history: [] }));
    return new Response(null, { status: 101, webSocket: client });
  }

  async webSocketMessage(ws, raw) {
    if (typeof raw !== 'string') return;
    let m;
    try { m = JSON.parse(raw); } catch { return; }
    if (!m || m.type !== 'chat') return;
    const s = JSON.stringify({ type: 'chat', msg: { id: ++this.n, name: 'x', text: String(m.text), ts: Date.now() } });
    for (const w of this.ctx.getWebSockets()) {
      try { w.send(s); } catch { /* closing */ }
    }
  }

  async webSocketClose(ws) {
    try { ws.close(1000, 'tchau'); } catch { /* already closed */ }
  }
}
