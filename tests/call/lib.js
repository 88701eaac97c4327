'use strict';
// What only the call tests read from their pages: audio bytes on a connection, and how loud a member plays.
// The harness itself is tests/lib/call.js.

const { until } = require('../lib/call.js');

// Audio bytes sent and received on the connection to `id`, from the connection's statistics.
async function audioBytes(page, id) {
  return page.evaluate(async (id) => {
    const r = rtc.get(id);
    if (!r) return null;
    let sent = 0, recv = 0;
    (await r.pc.getStats()).forEach((s) => {
      if (s.kind !== 'audio') return;
      if (s.type === 'outbound-rtp') sent += s.bytesSent;
      if (s.type === 'inbound-rtp') recv += s.bytesReceived;
    });
    return { sent, recv };
  }, id);
}

// Waits until the audio received from `id` exceeds `than` bytes.
const recvGrows = (page, id, than, timeout) => until(page, ([id, than]) => rtc.has(id) && rtc.get(id).pc.getStats().then((st) => {
  let recv = 0;
  st.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') recv += s.bytesReceived; });
  return recv > than;
}), [id, than], timeout);

// In a page: an analyser of the test's own on a member's audio element, made once per element (none before the
// member's audio has arrived).
function testAnalyser(id) {
  const r = rtc.get(id);
  if (!r || !r.audio) return null;
  if (!r.audio.testAnalyser) {
    const ctx = audioCtx(), an = ctx.createAnalyser();
    an.fftSize = 512;
    ctx.createMediaStreamSource(r.audio.srcObject).connect(an);
    r.audio.testAnalyser = an;
  }
  return r.audio.testAnalyser;
}
// Gives the page window.testAnalyser(id).
const withAnalyser = (page) => page.evaluate(`window.testAnalyser = ${testAnalyser}`);

// How loud a member's audio plays on this page over `ms`: the loudest of analyser reads 20 ms apart.
async function heardLevel(page, id, ms) {
  await withAnalyser(page);
  return page.evaluate(async ([id, ms]) => {
    let max = -120;
    const end = performance.now() + ms;
    while (performance.now() < end) {
      const an = testAnalyser(id);
      if (an) max = Math.max(max, levelOf(an));
      await new Promise((res) => setTimeout(res, 20));
    }
    return max;
  }, [id, ms]);
}

module.exports = { audioBytes, recvGrows, heardLevel, withAnalyser };
