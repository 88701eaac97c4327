'use strict';
// What only the network tests check on a call (tests/lib/netcall.js has the members and their statistics).

const { until, stats } = require('../lib/netcall.js');

// Audio keeps arriving on both sides of the pair.
async function flowsBothWays(a, b) {
  for (const [x, y] of [[a, b], [b, a]]) {
    const s0 = await stats(x.page, y.id);
    await until(x.page, ([id, n]) => rtc.has(id) && rtc.get(id).pc.getStats().then((st) => {
      let rx = 0;
      st.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') rx += s.packetsReceived; });
      return rx > n + 50;
    }), [y.id, s0.rx]);
  }
}

const figure = (what, v) => console.log(`# ${what}: ${v}`);

module.exports = { flowsBothWays, figure };
