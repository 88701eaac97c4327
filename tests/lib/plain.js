'use strict';
// The plain WebRTC pair that the network tests and the call benchmark measure the app against:
// RTCPeerConnection({ iceServers }), getUserMedia with the browser's defaults, nothing else (no DTX, no bitrate
// cap, no gate). PLAIN is page code, evaluated in each of the two pages as `(${PLAIN})(iceServers, calling)`.

// In a page: the connection, whose descriptions and candidates go out as they are made through the runner's
// relay (window.relay), as the app's go through the room. The answering side opens its microphone at once (a
// member already in the call); the calling side on window.start(), its time running from there like the app's
// from the click on "Entrar na call". window.first: when the first audio packet came. `agc` false opens the
// microphone with automatic gain off (the browser's default is on).
const PLAIN = async (iceServers, calling, agc = true) => {
  const pc = window.pc = new RTCPeerConnection({ iceServers });
  const early = [];
  pc.onicecandidate = (e) => { if (e.candidate) window.relay({ candidate: e.candidate.toJSON() }); };
  pc.ontrack = (e) => {
    const a = document.createElement('audio');
    a.autoplay = true;
    a.srcObject = window.heard = new MediaStream([e.track]);
    document.body.appendChild(a);
    a.play().catch(() => {});
  };
  const openMic = async () => {
    const mic = window.mic = await navigator.mediaDevices.getUserMedia({ audio: agc ? true : { autoGainControl: false } });
    for (const t of mic.getTracks()) pc.addTrack(t, mic);
  };
  window.onSignal = async (m) => {
    if (m.description) {
      await pc.setRemoteDescription(m.description);
      if (m.description.type === 'offer') {
        await pc.setLocalDescription();
        window.relay({ description: pc.localDescription.toJSON() });
      }
      for (const c of early.splice(0)) await pc.addIceCandidate(c);
    } else if (m.candidate) {
      if (pc.remoteDescription) await pc.addIceCandidate(m.candidate);
      else early.push(m.candidate);
    }
  };
  window.first = 0;
  const poll = setInterval(async () => {
    (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio' && s.packetsReceived > 0 && !window.first) window.first = Date.now(); });
    if (window.first) clearInterval(poll);
  }, 10);
  window.start = async () => {
    window.t0 = Date.now();
    await openMic();
    await pc.setLocalDescription();
    window.relay({ description: pc.localDescription.toJSON() });
  };
  if (!calling) await openMic();
};

module.exports = { PLAIN };
