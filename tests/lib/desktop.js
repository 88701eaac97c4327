'use strict';
// A desktop of its own for the tests and benchmarks that run the host's window: Xvfb on a display it picks itself
// (-displayfd, so runs side by side never race for a number), and on request a window manager (openbox), a tray
// (trayer) and an unlocked secret store (gnome-keyring in the caller's D-Bus session). Its Python twin is
// desktop() in tests/lib/desk.py.

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const { eventually } = require('./wait.js');

const TRAYER = ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '64', '--height', '32',
  '--SetDockType', 'true', '--transparent', 'false'];

const exited = (p, ms) => new Promise((resolve) => {
  if (p.exitCode !== null || p.signalCode !== null) return resolve();
  const t = setTimeout(resolve, ms);
  p.once('exit', () => { clearTimeout(t); resolve(); });
});

// The display number Xvfb writes on its fd 3 once it accepts clients.
function displayOf(xvfb, timeout) {
  return new Promise((resolve, reject) => {
    let got = '';
    const t = setTimeout(() => reject(new Error('Xvfb named no display')), timeout);
    xvfb.stdio[3].on('data', (d) => {
      got += d;
      if (got.includes('\n')) { clearTimeout(t); xvfb.stdio[3].destroy(); resolve(':' + got.trim()); }
    });
    xvfb.once('error', (e) => { clearTimeout(t); reject(e); });
    xvfb.once('exit', (code) => { clearTimeout(t); reject(new Error(`Xvfb ended (${code}) before naming its display`)); });
  });
}

// size: 'WIDTHxHEIGHT'; keyring: the variables (HOME, XDG_RUNTIME_DIR) the secret store runs with, or null for
// none (it needs a D-Bus session).
// Resolves to { display, env (a program's environment on this display), stop() (ends, by pid, only what this
// started, newest first) }; when a part does not come up, it ends the others and rejects.
async function startDesktop({ size = '1600x1000', wm = true, tray = false, keyring = null, timeout = 30000 } = {}) {
  const mine = [];  // the child processes, in the order they started
  const stop = async () => {
    for (const p of mine.splice(0).reverse()) {
      try { process.kill(p.pid, 'SIGTERM'); } catch { /* gone */ }
      await exited(p, 5000);
    }
  };
  try {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    mine.push(xvfb);
    const display = await displayOf(xvfb, timeout);
    const env = { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1' };
    const x = (cmd, ...args) => execFileSync(cmd, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    await eventually(() => x('xdpyinfo'), { timeout });
    if (wm) {
      mine.push(spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' }));
      await eventually(() => assert.match(x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK'), /window id/, 'openbox'), { timeout });
    }
    if (tray) {
      mine.push(spawn('trayer', TRAYER, { env, stdio: 'ignore' }));
      await eventually(() => assert.ok(x('xdotool', 'search', '--name', '^panel$').trim(), 'trayer'), { timeout });
    }
    if (keyring) {
      // In the foreground, so that it stays a child of ours to end; up once its login collection is unlocked.
      const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
        { env: { ...env, ...keyring }, stdio: ['pipe', 'ignore', 'ignore'] });
      mine.push(daemon);
      daemon.stdin.end('test');
      // Asked through the bus itself first: a call to the store's name before it is taken would have the bus
      // start another one.
      const bus = (...args) => x('dbus-send', '--session', '--print-reply', ...args);
      await eventually(() => assert.match(bus('--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.freedesktop.secrets'),
      new RegExp(`uint32 ${daemon.pid}\\b`), 'the keyring on the bus'), { timeout });
      await eventually(() => assert.match(bus('--dest=org.freedesktop.secrets', '/org/freedesktop/secrets/collection/login',
        'org.freedesktop.DBus.Properties.Get', 'string:org.freedesktop.Secret.Collection', 'string:Locked'),
      /boolean false/, 'the unlocked keyring'), { timeout });
    }
    return { display, env, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

module.exports = { startDesktop };
