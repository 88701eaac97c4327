'use strict';
// A local stand-in of Cloudflare's Realtime SFU, for the call tests: its Connection API (same paths, bodies, status
// codes and error bodies as the 2024-05-21 schema) over plain HTTP on loopback, and a real WebRTC end per session
// (werift, in this process) that forwards each published track's RTP to every session that pulls it. Test
// infrastructure only; runs inside the tests' own namespace, where only loopback exists.
//
//   const sfu = await startSfu({ appId, secret, trackTimeoutMs: 3000 });
//   sfu.url                  // http://127.0.0.1:<port>/v1, the API base the room is given
//   sfu.calls                // every API request: { method, path, body, status } (path relative to url)
//   sfu.sessions()           // { [sessionId]: { connectionState, tracks: [{ location, mid, trackName, kind, ... }] } }
//   await sfu.stop();        // closes every connection and the server
//
// What it models: one PeerConnection per session; a publication is (sessionId, trackName); pulls get a sending
// transceiver each and an SFU offer to answer through /renegotiate; per-track errors inside HTTP 200; mutations of a
// session run one at a time, and one that arrives while an SFU offer waits for its answer is refused (406); a
// session that negotiated but is not connected yet refuses new pulls (425); a publication without media packets for
// trackTimeoutMs is gone, for its pullers too, and so is a session whose connection stays lost that long. RTP is
// forwarded as it came, but for the SSRC, payload type and header-extension ids of each puller's negotiation;
// the audio level extension stays; PLI/FIR of pullers reach the publisher. Codecs: opus/48000/2 and VP8. ICE offers
// 127.0.0.1 host candidates only (chromium needs --allow-loopback-in-peer-connection).

const crypto = require('node:crypto');
const http = require('node:http');
const {
  RTCPeerConnection, RTCRtpHeaderExtensionParameters, useOPUS, useVP8, useSdesMid, useAudioLevelIndication,
} = require('werift');

const MAX_TRACKS = 64;           // tracks in one request, as the real API allows
const MAX_BODY = 1 << 20;        // a request body past this is refused (413)
// Extensions the forwarding sender writes itself (or that only make sense on one hop): never copied.
const OWN_EXTENSIONS = new Set([
  'urn:ietf:params:rtp-hdrext:sdes:mid',
  'urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id',
  'urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id',
  'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01',
  'http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time',
]);

// The real API's error body: errorCode and errorDescription at the top level.
class ApiError extends Error {
  constructor(status, code, description) {
    super(description);
    this.status = status;
    this.code = code;
  }
}
const bad = (description) => new ApiError(400, 'invalid_params', description);
const undecodable = (description) => new ApiError(400, 'decoding_error', description);
const badSdp = (description) => new ApiError(406, 'invalid_session_description', description);

// What a session's connection offers. A bundle's m-sections must agree on payload types: these are chromium's own,
// so an SFU offer's new sections fit beside the ones a browser's offer made.
// Made anew for each connection, which may change them.
// Opus with the parameters the real answer carries, so a client's tuning of them has a line to work on.
const codecs = () => ({
  audio: [useOPUS({ payloadType: 111, parameters: 'minptime=10;useinbandfec=1' })],
  video: [useVP8({ payloadType: 96 })],
});
const extensions = () => ({ audio: [useSdesMid(), useAudioLevelIndication()], video: [useSdesMid()] });

// One WebRTC end on loopback: host candidates on 127.0.0.1 only, no STUN, the description carries them.
function newPeer() {
  return new RTCPeerConnection({
    codecs: codecs(),
    headerExtensions: extensions(),
    iceInterfaceAddresses: { udp4: '127.0.0.1' },
    iceUseIpv6: false,
    iceUseTcp: false,
    iceUseDefaultStunServer: false,
    iceServers: [],
  });
}

const isObj = (v) => v && typeof v === 'object' && !Array.isArray(v);

function description(body, want) {
  const d = body.sessionDescription;
  if (d === undefined) return null;
  if (!isObj(d) || typeof d.sdp !== 'string' || typeof d.type !== 'string') {
    throw undecodable('sessionDescription must be an object with string sdp and type');
  }
  if (d.type !== 'offer' && d.type !== 'answer') throw undecodable(`unknown sessionDescription type ${d.type}`);
  if (want && d.type !== want) throw bad(`sessionDescription must be an ${want}`);
  if (!d.sdp.trim()) throw badSdp('empty SDP');
  return { type: d.type, sdp: d.sdp };
}

async function startSfu({ appId, secret, host = '127.0.0.1', port = 0, trackTimeoutMs = 30000 } = {}) {
  if (!appId || !secret) throw new Error('startSfu needs an appId and a secret');
  const calls = [];
  const sessions = new Map();   // sessionId -> session
  let stopping = false;

  // ---- media ----

  // Header-extension ids of a transceiver's negotiation, by URI.
  const extIds = (tr) => new Map((tr.headerExtensions || []).map((e) => [e.uri, e.id]));

  // The puller's copy of a packet: its own extension ids (what the sender does not write itself), the rest as is.
  function forward(pull, rtp, fromIds) {
    const toIds = pull.extIds;
    const exts = [];
    for (const e of rtp.header.extensions) {
      const uri = fromIds.get(e.id);
      if (!uri || OWN_EXTENSIONS.has(uri)) continue;
      const id = toIds.get(uri);
      if (id !== undefined) exts.push({ id, payload: e.payload });
    }
    const copy = rtp.clone();
    copy.header.extensions = exts;
    pull.packets++;
    pull.transceiver.sender.sendRtp(copy).catch(() => {});
  }

  function publish(session, tr, trackName) {
    const pub = {
      location: 'local', mid: tr.mid, trackName, kind: tr.kind, transceiver: tr, status: 'active',
      packets: 0, lastPacketAt: Date.now(), ssrc: null, pulls: new Set(), subs: [], uriById: new Map(),
    };
    // The receiver's track may exist already or come later: it is listened to once.
    const seen = new Set();
    const onTrack = (track) => {
      if (seen.has(track)) return;
      seen.add(track);
      pub.subs.push(track.onReceiveRtp.subscribe((rtp) => {
        if (pub.status !== 'active') return;
        pub.packets++;
        pub.lastPacketAt = Date.now();
        pub.ssrc = rtp.header.ssrc;
        for (const pull of pub.pulls) if (pull.ready) forward(pull, rtp, pub.uriById);
      }));
    };
    // The publisher's ids are the ones of its own offer, known once the answer is set.
    pub.uriById = new Map([...extIds(tr)].map(([uri, id]) => [id, uri]));
    if (tr.receiver.track) onTrack(tr.receiver.track);
    pub.subs.push(tr.onTrack.subscribe(onTrack));
    session.tracks.push(pub);
    return pub;
  }

  // A new sending section takes the extension ids the session already uses (a bundle must agree on them), and ids
  // still free for the others.
  function alignExtensions(session, tr) {
    const used = new Map();
    for (const t of session.pc.getTransceivers()) for (const e of t.headerExtensions || []) if (!used.has(e.uri)) used.set(e.uri, e.id);
    const taken = new Set(used.values());
    let next = 1;
    tr.headerExtensions = extensions()[tr.kind].map(({ uri }) => {
      let id = used.get(uri);
      if (id === undefined) {
        while (taken.has(next)) next++;
        id = next;
        taken.add(id);
      }
      return new RTCRtpHeaderExtensionParameters({ uri, id });
    });
  }

  function keyframe(pub) {
    if (pub.status === 'active' && pub.kind === 'video' && pub.ssrc != null) {
      pub.transceiver.receiver.sendRtcpPLI(pub.ssrc).catch(() => {});
    }
  }

  function endPull(pull) {
    if (pull.status !== 'active') return;
    pull.status = 'inactive';
    pull.ready = false;
    if (pull.source) pull.source.pulls.delete(pull);
    for (const s of pull.subs.splice(0)) s.unSubscribe();
  }

  // A publication ends: no new pulls find it, and every puller's copy stops.
  function endPublication(pub) {
    if (pub.status !== 'active') return;
    pub.status = 'inactive';
    for (const s of pub.subs.splice(0)) s.unSubscribe();
    for (const pull of [...pub.pulls]) endPull(pull);
  }

  function findPublication(sessionId, trackName) {
    const s = sessions.get(sessionId);
    if (!s || s.dropped) return null;
    return s.tracks.find((t) => t.location === 'local' && t.trackName === trackName && t.status === 'active') || null;
  }

  function dropSession(session) {
    if (session.dropped) return;
    session.dropped = true;
    clearTimeout(session.lostTimer);
    for (const t of session.tracks) (t.location === 'local' ? endPublication : endPull)(t);
    session.pc.close().catch(() => {});
  }

  function newSession() {
    const id = crypto.randomBytes(16).toString('hex');
    const pc = newPeer();
    const session = { id, pc, tracks: [], queue: Promise.resolve(), pendingOffer: false, negotiated: false,
      connected: false, dropped: false, lostTimer: null };
    pc.connectionStateChange.subscribe((state) => {
      if (state === 'connected') {
        session.connected = true;
        clearTimeout(session.lostTimer);
        session.lostTimer = null;
      } else if (session.connected && (state === 'disconnected' || state === 'failed' || state === 'closed')) {
        // Lost: the session may come back within the window, else it and its publications are gone.
        session.connected = false;
        if (!session.lostTimer) session.lostTimer = setTimeout(() => dropSession(session), trackTimeoutMs);
      }
    });
    sessions.set(id, session);
    return session;
  }

  // Publications without media for the window are garbage-collected.
  const sweeper = setInterval(() => {
    const now = Date.now();
    for (const s of sessions.values()) {
      for (const t of s.tracks) {
        if (t.location === 'local' && t.status === 'active' && now - t.lastPacketAt >= trackTimeoutMs) endPublication(t);
      }
    }
  }, Math.max(100, Math.min(1000, trackTimeoutMs / 10)));
  sweeper.unref();

  // ---- operations ----

  async function answer(session, offer) {
    try {
      await session.pc.setRemoteDescription(offer);
      await session.pc.setLocalDescription(await session.pc.createAnswer());
    } catch (e) {
      throw badSdp(`the offer could not be applied: ${e.message}`);
    }
    session.negotiated = true;
    const d = session.pc.localDescription;
    return { type: d.type, sdp: d.sdp };
  }

  function trackList(body) {
    if (body.tracks === undefined) return [];
    if (!Array.isArray(body.tracks) || !body.tracks.every(isObj)) throw undecodable('tracks must be an array of objects');
    if (body.tracks.length > MAX_TRACKS) throw bad(`at most ${MAX_TRACKS} tracks in one request`);
    for (const t of body.tracks) {
      for (const k of ['location', 'mid', 'sessionId', 'trackName', 'kind']) {
        if (t[k] !== undefined && typeof t[k] !== 'string') throw undecodable(`tracks[].${k} must be a string`);
      }
    }
    return body.tracks;
  }

  async function tracksNew(session, body) {
    const tracks = trackList(body);
    const offer = description(body, 'offer');
    const locations = new Set(tracks.map((t) => t.location));
    if (!tracks.length) throw bad('tracks must name at least one track');
    if (locations.size !== 1) throw bad('every track of one request must be local, or every one remote');
    const [location] = locations;
    if (location !== 'local' && location !== 'remote') throw bad('location must be local or remote');
    if (session.pendingOffer) throw badSdp('an SFU offer is waiting for its answer on /renegotiate');

    if (location === 'local') {
      if (!offer) throw bad('publishing tracks needs the offer that carries them');
      for (const t of tracks) if (!t.mid || !t.trackName) throw bad('a local track needs its mid and a trackName');
      const sdp = await answer(session, offer);
      const out = [];
      for (const t of tracks) {
        const tr = session.pc.getTransceivers().find((x) => x.mid === t.mid);
        if (!tr) {
          out.push({ mid: t.mid, trackName: t.trackName, errorCode: 'invalid_params', errorDescription: `no media section with mid ${t.mid} in the offer` });
        } else if (findPublication(session.id, t.trackName)) {
          out.push({ mid: t.mid, trackName: t.trackName, errorCode: 'invalid_params', errorDescription: `track ${t.trackName} is already published` });
        } else {
          publish(session, tr, t.trackName);
          out.push({ mid: t.mid, trackName: t.trackName });
        }
      }
      return { status: 200, body: { requiresImmediateRenegotiation: false, sessionDescription: sdp, tracks: out } };
    }

    if (offer) throw bad('pulling tracks takes no offer: the SFU makes one');
    if (session.negotiated && !session.connected) {
      throw new ApiError(425, 'session_error', 'the session is not connected yet');
    }
    const out = [];
    const added = [];
    for (const t of tracks) {
      if (!t.sessionId || !t.trackName) throw bad('a remote track needs the sessionId of its publisher and its trackName');
      const pub = findPublication(t.sessionId, t.trackName);
      if (!pub) {
        out.push({ sessionId: t.sessionId, trackName: t.trackName, errorCode: 'not_found_track_error', errorDescription: 'Track not found' });
        continue;
      }
      const tr = session.pc.addTransceiver(pub.kind, { direction: 'sendonly' });
      alignExtensions(session, tr);
      const pull = { location: 'remote', sessionId: t.sessionId, trackName: t.trackName, kind: pub.kind, transceiver: tr,
        source: pub, status: 'active', ready: false, packets: 0, extIds: new Map(), subs: [] };
      // A puller that lost a picture asks the publisher for a keyframe.
      pull.subs.push(tr.sender.onKeyFrameRequest.subscribe(() => keyframe(pub)));
      pub.pulls.add(pull);
      session.tracks.push(pull);
      added.push(pull);
      out.push(pull);
    }
    if (!added.length) {
      return { status: 200, body: { requiresImmediateRenegotiation: false, tracks: out } };
    }
    await session.pc.setLocalDescription(await session.pc.createOffer());
    session.pendingOffer = true;
    const d = session.pc.localDescription;
    return {
      status: 200,
      body: {
        requiresImmediateRenegotiation: true,
        sessionDescription: { type: d.type, sdp: d.sdp },
        tracks: out.map((t) => (t.errorCode ? t : { mid: t.transceiver.mid, sessionId: t.sessionId, trackName: t.trackName })),
      },
    };
  }

  async function renegotiate(session, body) {
    const d = description(body, 'answer');
    if (!d) throw bad('renegotiate needs the answer as sessionDescription');
    if (!session.pendingOffer) throw badSdp('no SFU offer is waiting for an answer');
    try {
      await session.pc.setRemoteDescription(d);
    } catch (e) {
      throw badSdp(`the answer could not be applied: ${e.message}`);
    }
    session.pendingOffer = false;
    session.negotiated = true;
    for (const t of session.tracks) {
      if (t.location === 'remote' && t.status === 'active' && !t.ready) {
        t.extIds = extIds(t.transceiver);
        t.ready = true;
        keyframe(t.source);
      }
    }
    return { status: 200, body: {} };
  }

  async function tracksClose(session, body) {
    const tracks = trackList(body);
    if (body.force !== undefined && typeof body.force !== 'boolean') throw undecodable('force must be a boolean');
    const offer = description(body, 'offer');
    if (!tracks.length) throw bad('tracks must name at least one mid');
    for (const t of tracks) if (!t.mid) throw bad('each track to close is named by its mid');
    if (!body.force && !offer) throw bad('closing without force needs the offer that stops the transceivers');
    if (session.pendingOffer) throw badSdp('an SFU offer is waiting for its answer on /renegotiate');
    const out = [];
    for (const { mid } of tracks) {
      const t = session.tracks.find((x) => x.mid === mid && x.status === 'active');
      if (!t) {
        out.push({ mid, errorCode: 'close_track_error', errorDescription: "Track doesn't exist or was already closed" });
        continue;
      }
      (t.location === 'local' ? endPublication : endPull)(t);
      out.push({ mid });
    }
    const res = { requiresImmediateRenegotiation: false, tracks: out };
    if (offer && !body.force) res.sessionDescription = await answer(session, offer);
    return { status: 200, body: res };
  }

  function sessionState(session) {
    return {
      status: 200,
      body: {
        tracks: session.tracks.map((t) => (t.location === 'local'
          ? { location: 'local', mid: t.mid, trackName: t.trackName, status: t.status }
          : { location: 'remote', mid: t.transceiver.mid, sessionId: t.sessionId, trackName: t.trackName, status: t.status })),
      },
    };
  }

  // ---- HTTP ----

  function readBody(req) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on('data', (c) => {
        size += c.length;
        if (size > MAX_BODY) {
          reject(new ApiError(413, 'payload_too_large', 'the request body is too large'));
          req.destroy();
        } else {
          chunks.push(c);
        }
      });
      req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      req.on('error', reject);
    });
  }

  // A session's mutations run one after another, in arrival order.
  function serialized(session, fn) {
    const run = session.queue.then(fn, fn);
    session.queue = run.catch(() => {});
    return run;
  }

  async function route(req, raw) {
    const url = new URL(req.url, 'http://sfu');
    const m = url.pathname.match(/^\/v1\/apps\/([^/]+)\/sessions\/([^/]+)(\/.*)?$/);
    if (!m) throw new ApiError(404, 'not_found', 'Not found');
    const [, app, sid, rest = ''] = m;
    if (app !== appId) throw new ApiError(404, 'not_found', 'App not found');
    const auth = req.headers.authorization || '';
    if (auth !== `Bearer ${secret}`) throw new ApiError(401, 'unauthorized', 'Unauthorized');

    let body = {};
    if (raw.trim()) {
      try {
        body = JSON.parse(raw);
      } catch {
        throw undecodable('the body is not JSON');
      }
      if (!isObj(body)) throw undecodable('the body must be a JSON object');
    }
    const op = `${req.method} ${sid === 'new' && !rest ? 'new' : rest || '/'}`;
    if (op === 'POST new') {
      const offer = description(body, 'offer');
      const session = newSession();
      const res = { sessionId: session.id };
      if (offer) res.sessionDescription = await serialized(session, () => answer(session, offer));
      return { status: 201, body: res };
    }
    const session = sessions.get(sid);
    const ops = {
      'POST /tracks/new': tracksNew,
      'PUT /renegotiate': renegotiate,
      'PUT /tracks/close': tracksClose,
      'GET /': sessionState,
    };
    const fn = ops[op];
    if (!fn) throw new ApiError(404, 'not_found', 'Not found');
    if (!session || session.dropped) throw new ApiError(410, 'session_error', 'Session not found or expired');
    return op === 'GET /' ? fn(session) : serialized(session, () => (session.dropped
      ? Promise.reject(new ApiError(410, 'session_error', 'Session not found or expired'))
      : fn(session, body)));
  }

  const server = http.createServer(async (req, res) => {
    let raw = '';
    let result;
    try {
      raw = await readBody(req);
      result = await route(req, raw);
    } catch (e) {
      result = e instanceof ApiError
        ? { status: e.status, body: { errorCode: e.code, errorDescription: e.message } }
        : { status: 500, body: { errorCode: 'internal_error', errorDescription: String(e && e.message) } };
    }
    let logged = raw || null;
    try { logged = raw ? JSON.parse(raw) : null; } catch { /* kept as text */ }
    calls.push({ method: req.method, path: new URL(req.url, 'http://sfu').pathname.replace(/^\/v1/, ''), body: logged, status: result.status });
    res.writeHead(result.status, { 'content-type': 'application/json', vary: 'Origin' });
    res.end(JSON.stringify(result.body));
  });
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.once('close', () => sockets.delete(s)); });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });

  return {
    url: `http://${host}:${server.address().port}/v1`,
    appId,
    secret,
    calls,
    sessions() {
      const out = {};
      for (const s of sessions.values()) {
        out[s.id] = {
          connectionState: s.pc.connectionState,
          dropped: s.dropped,
          tracks: s.tracks.map((t) => ({
            location: t.location, mid: t.location === 'local' ? t.mid : t.transceiver.mid, trackName: t.trackName,
            kind: t.kind, direction: t.transceiver.direction, status: t.status, packets: t.packets,
            ...(t.location === 'remote' ? { sessionId: t.sessionId } : {}),
          })),
        };
      }
      return out;
    },
    async stop() {
      if (stopping) return;
      stopping = true;
      clearInterval(sweeper);
      for (const s of sessions.values()) dropSession(s);
      await Promise.all([...sessions.values()].map((s) => s.pc.close().catch(() => {})));
      const closed = new Promise((r) => server.close(r));
      for (const s of sockets) s.destroy();
      await Promise.race([closed, new Promise((r) => setTimeout(r, 5000).unref())]);
    },
  };
}

module.exports = { startSfu };
