'use strict';
// The SFU stand-in (tests/lib/sfu.js) in a process of its own, so that its CPU, which stands for the SFU's edge and
// no member's, is read apart from the benchmark's.
//
//   const sfu = await forkSfu({ appId, secret });
//   sfu.url, sfu.pid    // the API base the room is given; the process to read CPU from (bench/lib/proc.js)
//   await sfu.stop();
//
// Run as a script, it is that process: the app's id and secret come by IPC (never on a command line).

const path = require('node:path');
const { fork } = require('node:child_process');

function forkSfu({ appId, secret, timeoutMs = 30000 }) {
  const child = fork(__filename, [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const exited = new Promise((r) => child.once('exit', r));
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => { child.kill(); reject(new Error('the SFU stand-in did not start')); }, timeoutMs);
    child.once('exit', (code) => { clearTimeout(t); reject(new Error(`the SFU stand-in ended (${code})`)); });
    child.once('message', (m) => {
      clearTimeout(t);
      if (m.error) { child.kill(); reject(new Error(m.error)); return; }
      resolve({
        url: m.url, pid: child.pid,
        async stop() {
          if (child.exitCode === null && child.connected) child.send({ stop: true });
          const kill = setTimeout(() => child.kill('SIGKILL'), 10000);
          await exited;
          clearTimeout(kill);
        },
      });
    });
    child.send({ appId, secret });
  });
}

if (require.main === module) {
  const { startSfu } = require(path.join(__dirname, '..', '..', 'tests', 'lib', 'sfu.js'));
  let sfu = null;
  const end = async () => {
    if (sfu) await sfu.stop().catch(() => {});
    process.exit(0);
  };
  process.on('message', async (m) => {
    if (m.stop) { await end(); return; }
    try {
      sfu = await startSfu({ appId: m.appId, secret: m.secret });
      process.send({ url: sfu.url });
    } catch (e) {
      process.send({ error: String(e && e.message ? e.message : e) });
    }
  });
  // The benchmark ended without stop(): go too.
  process.on('disconnect', end);
}

module.exports = { forkSfu };
