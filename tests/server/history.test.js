'use strict';
// The chat history: the newest 200 kept in the table, sent oldest first, and kept across a restart.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRoom } = require('./harness.js');

async function chats(s, texts) {
  for (const text of texts) s.send({ type: 'chat', text });
  const got = [];
  for (let i = 0; i < texts.length; i++) got.push((await s.next('chat')).msg);
  return got;
}

describe('history', () => {
  it('after 201 messages the table holds messages 2 to 201, and a newcomer gets them oldest first', async () => {
    const room = await startRoom();
    try {
      const a = await room.member({ name: 'ana' });
      const texts = Array.from({ length: 201 }, (_, i) => `m${i + 1}`);
      const sent = await chats(a, texts);
      assert.deepEqual(sent.map((m) => m.text), texts);
      const ids = sent.map((m) => m.id);
      assert.deepEqual(await room.table(), { n: 200, lo: ids[1], hi: ids[200] });

      const b = await room.member({ name: 'bia' });
      assert.deepEqual(b.welcome.history, sent.slice(1));

      // One more pushes out the next oldest; ids keep rising.
      const [m202] = await chats(b, ['m202']);
      assert.ok(m202.id > ids[200]);
      assert.deepEqual(await room.table(), { n: 200, lo: ids[2], hi: m202.id });
    } finally {
      await room.dispose();
    }
  });

  it('survives a restart of the runtime on persisted state, and ids are never reused', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tagarel-room-'));
    try {
      let room = await startRoom({ persist: dir });
      const a = await room.member({ name: 'ana' });
      const sent = await chats(a, ['oi', 'tudo bem?', 'ção 😀']);
      await room.dispose();

      room = await startRoom({ persist: dir });
      try {
        const b = await room.member({ name: 'bia' });
        assert.deepEqual(b.welcome.history, sent);
        const [next] = await chats(b, ['de volta']);
        assert.ok(next.id > sent[2].id);
      } finally {
        await room.dispose();
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
