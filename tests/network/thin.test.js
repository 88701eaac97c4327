'use strict';
// A member on a thin uplink joins a call: 64 kbit/s with a 1 s queue before it (wirefilter), as a mobile
// uplink or a busy home line. Two connections at the full 40 kbit/s need about 130 kbit/s on the wire; the voice
// has to fit the path, and the other members must not pay for it.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Net, sleep } = require('./net.js');
const L = require('./lib.js');

const PASS = 'senha-' + Math.random().toString(36).slice(2);
const UPLINK = 8000;               // bytes/s: 64 kbit/s
const QUEUE = 8000;                // bytes: a second of it
const WINDOW_MS = 15000;
let net, ana, bia, eva;

before(async () => {
  net = await Net.create();
  await net.room({ password: PASS });
  const wav = L.makeSpeech(net.dir);
  ana = await L.member(net, net.publicHost('ana'), wav, PASS);
  bia = await L.member(net, net.publicHost('bia'), wav, PASS);
  eva = await L.member(net, net.publicHost('eva'), wav, PASS);
  // Once her page is loaded: the call is what is measured.
  net.shape(eva.where, ['-b', `LR${UPLINK}`, '-c', `LR${QUEUE}`]);
});
after(() => net && net.close());

test('a member behind a 64 kbit/s uplink connects to both others, is heard, and hears them', async () => {
  await L.call(ana, bia);
  const at = await L.join(eva);
  await L.meshUp([ana, bia, eva], 30000);
  L.figure('thin uplink: time from "Entrar na call" to both connections (ms)', Date.now() - at);
  // The path is measured and the rate follows it within seconds; what matters is the call after that.
  await sleep(15000);
  const pairs = [[ana, eva], [bia, eva], [eva, ana], [eva, bia], [ana, bia], [bia, ana]];
  for (const [x, y] of pairs) await L.sample(x.page, y.id, 'thin-' + y.name);
  await sleep(WINDOW_MS);
  const f = {};
  for (const [x, y] of pairs) {
    f[x.name + '<' + y.name] = L.figures((await L.samples(x.page, 'thin-' + y.name)).rows);
    await L.stopSampling(x.page, 'thin-' + y.name);
  }
  const up = await L.stats(eva.page, ana.id);
  for (const [k, v] of Object.entries(f)) L.figure(`thin uplink: ${k}: packets, longest gap ms, concealed share`, `${v.packets}, ${v.gap}, ${v.concealed.toFixed(3)}`);
  L.figure('thin uplink: the capped member sends as', up.codec);
  for (const k of ['ana<eva', 'bia<eva']) {
    assert.ok(f[k].packets > 50 && f[k].gap < 1500, `${k}: the capped member is heard (${f[k].packets} packets, gap ${f[k].gap} ms)`);
    assert.ok(f[k].concealed < 0.15, `${k}: concealment bounded (${f[k].concealed.toFixed(3)})`);
  }
  for (const k of ['eva<ana', 'eva<bia']) assert.ok(f[k].packets > 300 && f[k].gap < 1000, `${k}: the capped member hears (${f[k].packets} packets)`);
  for (const k of ['ana<bia', 'bia<ana']) assert.ok(f[k].concealed < 0.01, `${k}: the others hear each other clean (${f[k].concealed.toFixed(3)})`);
  assert.ok(!/^red/.test(up.codec), `no RED into a full queue (${up.codec})`);
});
