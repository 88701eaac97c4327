'use strict';
// The room goes away for 30 s in the middle of a three-member call and comes back: the call never notices.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Harness, until, join, meshUp } = require('../lib/call.js');

let h, all;
before(async () => {
  h = await new Harness().start();
  all = [await h.client('Ana'), await h.client('Bia'), await h.client('Caio')];
});
after(() => h && h.stop());

// Every second: the audio bytes received from each member, and whether the reconnect banner shows.
const sample = (page) => page.evaluate(() => {
  window.__rx = [];
  setInterval(async () => {
    const row = { t: Date.now(), banner: !document.querySelector('#banner').classList.contains('hidden'), rx: {} };
    for (const [id, r] of rtc) {
      let n = 0;
      (await r.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') n += s.bytesReceived; });
      row.rx[id] = n;
    }
    window.__rx.push(row);
  }, 1000);
});

// Which connection objects carry the call now: each gets a mark, and its own connection id.
const connections = (page) => page.evaluate(() => {
  const out = {};
  for (const [id, r] of rtc) {
    if (!r.pc.__mark) r.pc.__mark = Math.random().toString(36).slice(2);
    out[id] = r.local + '/' + r.pc.__mark + '/' + r.pc.connectionState;
  }
  return out;
});

test('a 30 s room outage during a call: audio keeps flowing, no leave or join lines, no connection rebuilt', async () => {
  for (const c of all) await join(c);
  await meshUp(all);
  const before = {};
  for (const c of all) before[c.name] = await connections(c.page);
  // The log's join and leave lines: those from before are drawn again after the reconnect, no new one may come.
  const callLines = (page) => page.evaluate(() => [...document.querySelectorAll('#log .sys')].map((e) => e.textContent)
    .filter((l) => /saiu da call|entrou na call/.test(l)));
  const sysBefore = {};
  for (const c of all) sysBefore[c.name] = await callLines(c.page);
  for (const c of all) await sample(c.page);

  await h.room.stop();
  for (const c of all) await until(c.page, () => !document.querySelector('#banner').classList.contains('hidden'));
  await new Promise((res) => setTimeout(res, 30000)); // the outage itself
  await h.room.start();

  // Everyone is back in the room, sees the other two in the call, and the banner is gone.
  for (const c of all) {
    await until(c.page, () => peers.size === 3 && [...peers.values()].every((p) => p.voice) &&
      document.querySelector('#banner').classList.contains('hidden'), null, 90000);
  }
  // A few more seconds of call, so watchdogs and resyncs have had their turns.
  for (const c of all) await until(c.page, () => __rx.filter((r) => !r.banner).length >= 5 && __rx.length > 0);

  for (const c of all) {
    assert.deepEqual(await connections(c.page), before[c.name], `${c.name}: the same connections, still connected`);
    assert.deepEqual(await callLines(c.page), sysBefore[c.name], `${c.name}: no leave or join lines`);
    const rx = await c.page.evaluate(() => __rx);
    assert.ok(rx.some((r) => r.banner) && rx.length >= 35, `${c.name}: samples cover the outage`);
    for (const o of all.filter((o) => o !== c)) {
      // Received audio grows over every two-second window, during the outage and after it.
      for (let i = 2; i < rx.length; i++) {
        assert.ok(rx[i].rx[o.id] > rx[i - 2].rx[o.id],
          `${c.name} from ${o.name}: ${rx[i - 2].rx[o.id]} -> ${rx[i].rx[o.id]} bytes at sample ${i} (banner ${rx[i].banner})`);
      }
    }
  }
});
