'use strict';
// Run by window_tests.py: the room under wrangler dev on 127.0.0.1:8787, and one member of it ("Bia") on a plain
// socket, which prints "UP" once it is in, then "PEER {record}" for every record of another member the room shows
// it. SIGTERM ends both; so does a failure, after saying why.
//   node tests/host/room_member.js STATE_DIR PASSWORD
/* global require, process */  // a Node script among the page's
const { startRoom, openSocket } = require('../lib/room.js');

let room = null;
const end = (code) => (room ? room.stop() : Promise.resolve()).finally(() => process.exit(code));
process.on('SIGTERM', () => end(0));

(async () => {
  const [dir, pass] = process.argv.slice(2);
  room = await startRoom({ port: 8787, password: pass, persistDir: dir });
  const bia = await openSocket(room.url, { name: 'Bia', cid: 'b'.repeat(32), pass });
  const { you } = await bia.next('welcome');
  console.log('UP');
  for (;;) {
    const m = await bia.next('peer', 3600000);
    if (m.peer.id !== you) console.log('PEER ' + JSON.stringify(m.peer));
  }
})().catch((e) => {
  console.error(e);
  end(1);
});
