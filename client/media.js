// Tagarel web client: the call — microphone behind a voice-activity gate, the peer mesh, screen sharing,
// and the settings dialog. A section of the page's script: loaded before app.js and using its state
// (cfg, save, peers, me, ws, send, setState, wantVoice, iceServers, pendingLeave, actx, audioCtx, sound,
// toast, render, esc, $, HOST); nothing here runs before app.js calls initMedia().

// ===== Call state =========================================================================================

const GATE_HOLD = 450;          // the gate stays open this long after the last loud report
const SPEAKING_DB = -58;        // a remote member above this level shows as speaking
const MESH_TICK = 2000;
const CALL_LOWER = 3000, CALL_HIGHER = 12000;   // no connection yet: who calls, after how long
const REBUILD_AFTER = 8000, DROP_AFTER = 20000; // connection not connected: lower id rebuilds, higher drops
const OPUS_TUNE = ';usedtx=1;maxaveragebitrate=40000';

let inVoice = false;
let joining = false;            // a join is opening the microphone or waiting for the audio context
let mic = null, micTrack = null;
let vadTrack = null, vadAn = null, vadNode = null, vadSrc = null, vadModule = null, vadGen = 0;
let muted = false, deaf = false;
let vadOpen = false, lastLoud = 0, micLevel = -100;
let wakeLock = null, wantAwake = false;
const levelBuf = new Float32Array(512);  // the one buffer every analyser read uses

const rtc = new Map();          // member id -> connection record
const noRtc = new Map();        // member id -> when the watchdog first saw it in the call without a connection

let screenStream = null, screenTrack = null;
const watchers = new Set();     // members who asked to watch the user's screen
let watching = null;            // member whose screen the user watches

// Live collections, looked up once so the indicator loop allocates nothing.
let userRows = null, liveMeters = null;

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
registerProcessor('qv-level', QvLevel);`;

// ===== Microphone and the gate ============================================================================

async function getMic() {
  const audio = { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 };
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
  if (vadTrack) vadTrack.stop();
  if (vadNode) { vadNode.port.onmessage = null; try { vadNode.disconnect(); } catch (e) { /* gone */ } }
  if (vadSrc) { try { vadSrc.disconnect(); } catch (e) { /* gone */ } }
  vadTrack = vadNode = vadSrc = vadAn = null;
}

// The meter listens to an always-enabled clone, so the gate closing micTrack never silences the measurement.
function setupVad() {
  stopVad();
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
    } catch (e) { console.warn('[qv] medidor no áudio falhou:', e); }
  });
}

function vadTick(level) {
  micLevel = level;
  const now = performance.now();
  if (micLevel > cfg.vad) lastLoud = now;
  // A stalled context measures nothing, so the microphone stays open rather than going silent.
  const open = !ctxRunning() || now - lastLoud < GATE_HOLD;
  if (open !== vadOpen) { vadOpen = open; applyMic(); }
}

function applyMic() {
  if (micTrack) micTrack.enabled = vadOpen && !muted && !deaf;
}

function applyDeaf() {
  for (const r of rtc.values()) if (r.audio) r.audio.muted = deaf;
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
      return;
    }
    mic = stream;
    micTrack = stream.getAudioTracks()[0];
    watchMic();
    keepAwake(true);
    const ctx = audioCtx();
    await Promise.race([ctx.resume().catch(() => {}), new Promise((res) => setTimeout(res, 1500))]);
    if (!me || mic !== stream) { // the room was left while the microphone was opening
      stopStream(stream);
      if (mic === stream) mic = micTrack = null;
      keepAwake(false);
      return;
    }
    setupVad();
    inVoice = true;
    wantVoice = true;
    vadOpen = false;
    lastLoud = -Infinity;
    applyMic();
    setState({ voice: true, mute: muted, deaf });
    for (const p of peers.values()) if (p.id !== me && p.voice && !rtc.has(p.id)) createPeer(p.id);
    sound('join');
  } finally {
    joining = false;
  }
}

function watchMic() {
  const t = micTrack;
  if (!t) return;
  t.onended = () => {
    if (!inVoice || t !== micTrack) return;
    setTimeout(() => {
      if (!inVoice || t !== micTrack) return;
      swapMic().catch(() => toast('O microfone caiu e não consegui pegar de novo'));
    }, 500);
  };
}

// One swap at a time: two quick picks in the settings must not leave the senders and micTrack disagreeing.
let swapQueue = Promise.resolve();
function swapMic() {
  const run = swapQueue.then(swapMicNow, swapMicNow);
  swapQueue = run.catch(() => {});
  return run;
}

async function swapMicNow() {
  const stream = await getMic();
  const t = stream.getAudioTracks()[0];
  if (!inVoice || !t) { stopStream(stream); return; }
  const old = micTrack;
  for (const r of [...rtc.values()]) {
    for (const s of r.pc.getSenders()) {
      const st = s.track;
      if (st && (st === old || (st.kind === 'audio' && st.readyState === 'ended'))) {
        try { await s.replaceTrack(t); } catch (e) { console.warn('[qv] troca do microfone:', e); }
      }
    }
  }
  if (!inVoice) { stopStream(stream); return; }
  stopStream(mic);
  mic = stream;
  micTrack = t;
  watchMic();
  setupVad();
  applyMic();
}

function teardownVoice(keepWant) {
  if (!inVoice) return;
  stopShare();
  stopWatching(false);
  for (const id of [...rtc.keys()]) closePeer(id);
  noRtc.clear();
  stopStream(mic);
  stopVad();
  mic = micTrack = null;
  inVoice = false;
  if (!keepWant) wantVoice = false;
  render();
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

// Every 100 ms: speaking rings and live meters. Only toggles classes and widths, never redraws.
function indicators() {
  if (document.hidden) return;
  const ownOn = inVoice && vadOpen && !muted && !deaf;
  for (let i = 0; i < userRows.length; i++) {
    const row = userRows[i];
    const id = row.getAttribute('data-id');
    let on = false;
    if (id === me) on = ownOn;
    else if (!deaf) {
      const r = rtc.get(id);
      on = !!(r && r.an) && levelOf(r.an) > SPEAKING_DB;
    }
    if (row.classList.contains('speaking') !== on) row.classList.toggle('speaking', on);
  }
  const w = (inVoice ? pct(micLevel) : 0) + '%';
  const open = vadOpen && inVoice;
  for (let i = 0; i < liveMeters.length; i++) {
    const m = liveMeters[i];
    const bar = m.firstElementChild;
    if (bar && bar.style.width !== w) bar.style.width = w;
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

function sendSignal(to, data) { send({ type: 'signal', to, data }); }

function createPeer(id) {
  const pc = new RTCPeerConnection({ iceServers });
  const r = {
    id, pc, polite: me < id, makingOffer: false, ignoreOffer: false, local: hex8(), remote: null,
    audio: null, an: null, anSrc: null, video: null, vstream: null, screenTx: null, badSince: 0,
  };
  rtc.set(id, r);
  if (micTrack) pc.addTrack(micTrack, mic);
  pc.onnegotiationneeded = async () => {
    try {
      r.makingOffer = true;
      await pc.setLocalDescription();
      sendSignal(id, { pc: r.local, description: pc.localDescription });
    } catch (e) {
      console.warn('[qv] oferta para', id, e);
    } finally {
      r.makingOffer = false;
    }
  };
  pc.onicecandidate = (e) => { if (e.candidate) sendSignal(id, { pc: r.local, candidate: e.candidate }); };
  pc.oniceconnectionstatechange = () => {
    if (pc.iceConnectionState === 'failed') { try { pc.restartIce(); } catch (e) { /* closed */ } }
  };
  pc.ontrack = (e) => onTrack(r, e);
  if (screenTrack && watchers.has(id)) attachScreen(r);
  return r;
}

function closePeer(id) {
  const r = rtc.get(id);
  if (!r) return;
  try { r.pc.close(); } catch (e) { /* already closed */ }
  if (r.anSrc) { try { r.anSrc.disconnect(); } catch (e) { /* gone */ } }
  if (r.audio) { r.audio.srcObject = null; r.audio.remove(); }
  rtc.delete(id);
  watchers.delete(id);
}

// Close a connection but keep the member's watcher mark, so a rebuilt connection carries the screen again.
function dropPeer(id) {
  const w = watchers.has(id);
  closePeer(id);
  if (w) watchers.add(id);
}

function resetPeer(id) {
  dropPeer(id);
  const p = peers.get(id);
  return inVoice && p && p.voice ? createPeer(id) : null;
}

// A live voice connection to this member: a `peer` saying it is in the call is then no new entry.
function voiceLinked(id) {
  const r = rtc.get(id);
  if (!r) return false;
  const st = r.pc.connectionState;
  return st !== 'failed' && st !== 'closed';
}

async function onSignal(from, data) {
  if (typeof from !== 'string' || !data || typeof data !== 'object') return;
  const desc = data.description && typeof data.description === 'object' ? data.description : null;
  const offer = !!desc && desc.type === 'offer';
  let r = rtc.get(from);
  if (r && data.pc && data.pc !== r.remote) {
    if (!desc) return;                 // candidate of a replaced connection, or ahead of its description
    if (r.remote) {
      if (!offer) return;              // answer of a replaced connection
      dropPeer(from);                  // the other side replaced its connection
      r = null;
    }
  }
  if (!r) {
    if (!inVoice || (data.pc && !offer)) return;
    r = createPeer(from);              // this side answers
  }
  if (data.pc && desc && !r.remote) r.remote = String(data.pc);
  const pc = r.pc;
  try {
    if (desc) {
      const collision = offer && (r.makingOffer || pc.signalingState !== 'stable');
      r.ignoreOffer = !r.polite && collision;
      if (r.ignoreOffer) return;       // the impolite side keeps its own offer
      await pc.setRemoteDescription({ type: desc.type, sdp: mungeOpus(String(desc.sdp == null ? '' : desc.sdp)) });
      if (offer) {
        await pc.setLocalDescription();
        sendSignal(from, { pc: r.local, description: pc.localDescription });
      }
    } else if (data.candidate) {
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

function onTrack(r, e) {
  const t = e.track;
  if (t.kind === 'audio') {
    if (r.audio) return;
    const a = document.createElement('audio');
    a.autoplay = true;
    a.srcObject = new MediaStream([t]);
    const p = peers.get(r.id);
    a.volume = (p ? volOf(p.name) : 100) / 100;
    a.muted = deaf;
    if (cfg.out && a.setSinkId) a.setSinkId(cfg.out).catch(() => {});
    document.body.appendChild(a);
    a.play().catch(() => {});
    r.audio = a;
    try {
      const ctx = audioCtx();
      r.anSrc = ctx.createMediaStreamSource(a.srcObject);
      r.an = ctx.createAnalyser();
      r.an.fftSize = 512;
      r.anSrc.connect(r.an);
    } catch (err) { console.warn('[qv] analisador:', err); }
  } else if (t.kind === 'video') {
    r.video = t;
    r.vstream = new MediaStream([t]);
    t.onunmute = () => { if (watching === r.id && rtc.get(r.id) === r) showVideo(r); };
    if (watching === r.id) showVideo(r);
  }
}

// Every 2 s. Does nothing while the signaling socket is down: a drop never touches the call.
function meshWatchdog() {
  if (!inVoice || !ws || ws.readyState !== 1) return;
  const now = Date.now();
  for (const id of noRtc.keys()) if (!peers.has(id)) noRtc.delete(id);
  for (const p of peers.values()) {
    const id = p.id;
    if (id === me || !p.voice || rtc.has(id) || pendingLeave.has(id)) { noRtc.delete(id); continue; }
    const since = noRtc.get(id);
    if (since === undefined) noRtc.set(id, now);
    else if (now - since > (me < id ? CALL_LOWER : CALL_HIGHER)) {
      noRtc.delete(id);
      console.log('[qv] chamando', id);
      createPeer(id);
    }
  }
  for (const r of [...rtc.values()]) {
    const pc = r.pc;
    if (pc.connectionState === 'connected') { r.badSince = 0; continue; }
    if (pc.signalingState === 'closed') { dropPeer(r.id); continue; }
    if (!r.badSince) r.badSince = now;
    const bad = now - r.badSince;
    if (me < r.id && bad > REBUILD_AFTER) {
      console.log('[qv] refazendo conexão com', r.id, pc.connectionState);
      resetPeer(r.id);
    } else if (me > r.id && bad > DROP_AFTER) {
      console.log('[qv] largando conexão morta com', r.id, pc.connectionState);
      dropPeer(r.id);
    }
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
  }
  for (const p of peers.values()) if (p.id !== me && p.voice && !rtc.has(p.id)) createPeer(p.id);
  setState({ voice: true, mute: muted, deaf, sharing: !!screenTrack });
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
  if (!screenTrack || typeof from !== 'string') return;
  watchers.add(from);
  const r = rtc.get(from);
  if (r) attachScreen(r);
  render();
}

function onUnwatch(from) {
  watchers.delete(from);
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
  const r = rtc.get(id);
  if (r && r.video && !r.video.muted) showVideo(r);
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
  $('#video').srcObject = null;
  $('#viewer').classList.add('hidden');
  setTheater(false);
  render();
}

function setTheater(on) {
  const was = document.body.classList.contains('theater');
  document.body.classList.toggle('theater', on);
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
  placeMark();
  $('#sMeter').parentElement.classList.add('live');
  $('#sOwner').classList.toggle('hidden', !(typeof isOwner === 'function' && isOwner()));
  $('#settings').classList.remove('hidden');
}

function closeSettings() { $('#settings').classList.add('hidden'); }

function wireSettings() {
  $('#sMic').addEventListener('change', () => {
    cfg.mic = $('#sMic').value;
    save();
    if (inVoice) swapMic().catch(() => toast('Não consegui trocar o microfone'));
  });
  $('#sOut').addEventListener('change', () => {
    cfg.out = $('#sOut').value;
    save();
    for (const r of rtc.values()) {
      if (r.audio && r.audio.setSinkId) r.audio.setSinkId(cfg.out).catch(() => {});
    }
  });
  $('#sVad').addEventListener('input', () => {
    const v = Number($('#sVad').value);
    if (!Number.isFinite(v)) return;
    cfg.vad = v;
    placeMark();
    save();
  });
  $('#sQual').addEventListener('change', () => {
    cfg.quality = $('#sQual').value === '1080' ? '1080' : '720';
    save();
  });
  $('#sInvite').addEventListener('click', () => copy(inviteLink(), 'Link de convite copiado. Mande pros amigos!'));
  $('#sHelp').addEventListener('click', () => openHelp());
  $('#sClose').addEventListener('click', closeSettings);
  $('#settings').addEventListener('mousedown', (e) => { if (e.target === e.currentTarget) closeSettings(); });
  $('#sLogout').addEventListener('click', () => { disconnect(); showLogin(); });
  $('#sQuit').addEventListener('click', () => {
    if (!confirm('Sair do grupo? Pra voltar depois, é só colar o convite de novo.')) return;
    disconnect();
    cfg.server = '';
    cfg.pass = '';
    save();
    showLogin();
  });
}

// ===== Start ==============================================================================================

function initMedia() {
  userRows = document.getElementsByClassName('user');
  liveMeters = document.getElementsByClassName('meter live');
  setInterval(() => {
    if (vadAn && (!vadNode || !ctxRunning())) vadTick(levelOf(vadAn));
  }, 25);
  setInterval(indicators, 100);
  setInterval(meshWatchdog, MESH_TICK);
  document.addEventListener('visibilitychange', () => { if (!document.hidden && inVoice) keepAwake(true); });

  $('#video').addEventListener('playing', () => $('#vWait').classList.add('hidden'));
  $('#video').addEventListener('dblclick', () => setTheater(!document.body.classList.contains('theater')));
  $('#vFull').addEventListener('click', () => setTheater(!document.body.classList.contains('theater')));
  $('#vClose').addEventListener('click', () => stopWatching(true));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && document.body.classList.contains('theater')) setTheater(false);
  });
  document.addEventListener('fullscreenchange', () => {
    if (!HOST && !document.fullscreenElement) document.body.classList.remove('theater');
  });
  wireSettings();
}
