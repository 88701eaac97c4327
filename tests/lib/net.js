'use strict';
// The test network for calls over real links. The test process's own network namespace (a fresh one with only
// loopback, tests/network.sh) is the "internet": a bridge with the room (wrangler dev), a real TURN relay
// (coturn, shared-secret REST credentials) and the local stand-in of the TURN-key service. Members live in
// named namespaces of their own, each running its own chromium:
//   public   one namespace on the bridge with a public address;
//   home     a host (10.N.0.2) behind a router namespace that masquerades onto the bridge: "cone" keeps source
//            ports (endpoint-independent mapping, the usual home router), "symmetric" picks a random port per
//            destination (carrier-grade NAT), so that two such members can only meet through the relay.
// Faults are nftables rules on a member's link (its router, or its own namespace when public): random loss,
// a partition. Names carry a random prefix per run; everything made here is removed by close(), and
// tests/network.sh removes what a crash left behind.
//
//   const net = await Net.create();
//   const turn = await net.turn();                       // coturn + TURN-key stand-in
//   const room = await net.room({ turn });               // room asking the stand-in for ICE servers
//   const a = net.home('ana', 'symmetric'), b = net.publicHost('bia');
//   const browser = await net.browser(a, wav);
//   net.loss(a, 10); net.partition(a, true); await net.moveAddress(a);
//   await net.close();

const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startRoom } = require('./room.js');

const PUBLIC_NET = '203.0.113';   // documentation range: only ever on our own bridge
const INET = `${PUBLIC_NET}.1`;   // the internet namespace: room, TURN relay
const ROOM_PORT = 8787;
const TURN_PORT = 3479;           // not coturn's default, so no other relay on the machine is ever confused with ours
const RELAY_PORTS = [49400, 49599];
const REALM = 'tagarel.test';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const run = (cmd, args, input) => execFileSync(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], input }).toString();
const inNs = (ns, cmd, ...args) => run('ip', ['netns', 'exec', ns, cmd, ...args]);
const ipBatch = (ns, lines) => run('ip', [...(ns ? ['-n', ns] : []), '-batch', '-'], lines.join('\n') + '\n');
const nft = (ns, script) => (ns ? run('ip', ['netns', 'exec', ns, 'nft', '-f', '-'], script) : run('nft', ['-f', '-'], script));

// coturn's REST credentials: user "expiry:name", password base64(HMAC-SHA1(secret, user)).
function turnCredential(secret, name, ttlS, now = Date.now()) {
  const username = `${Math.floor(now / 1000) + ttlS}:${name}`;
  return { username, credential: crypto.createHmac('sha1', secret).update(username).digest('base64') };
}

class Net {
  // NET_PREFIX: the run's prefix (tests/network.sh); each network of the run adds a suffix of its own.
  static async create(prefix = (process.env.NET_PREFIX || 'tg') + crypto.randomBytes(2).toString('hex')) {
    // Only in a namespace of our own: the bridge and its addresses must never land on the machine's network.
    const links = run('ip', ['-o', 'link', 'show']).trim().split('\n').map((l) => l.split(':')[1].trim());
    if (links.some((l) => l !== 'lo')) throw new Error(`net: run inside a fresh network namespace (found ${links.join(', ')})`);
    const n = new Net(prefix);
    run('ip', ['link', 'set', 'lo', 'up']);
    run('ip', ['link', 'add', 'br0', 'type', 'bridge']);
    run('ip', ['addr', 'add', `${INET}/24`, 'dev', 'br0']);
    run('ip', ['link', 'set', 'br0', 'up']);
    // The rest of the internet is silence: a default route out of a link whose other end drops every frame (they
    // are for a made-up neighbour). Without it a send to an address outside the bridge (ICE tries the members'
    // private host candidates through the relay) fails at once, an error no real server sees, and coturn then
    // closes the allocation that sent it.
    ipBatch(null, ['link add nowhere type veth peer name nowhere-end', 'link set nowhere up', 'link set nowhere-end up',
      'addr add 192.0.2.1/30 dev nowhere', 'neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev nowhere nud permanent',
      'route add default via 192.0.2.2 dev nowhere']);
    return n;
  }

  constructor(prefix) {
    this.prefix = prefix;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `${prefix}-`));
    this.namespaces = [];
    this.procs = [];
    this.browsers = [];
    this.next = 10;       // next member number: public address .N, home subnet 10.N.0.0/24
  }

  ns(name) {
    const full = `${this.prefix}-${name}`;
    run('ip', ['netns', 'add', full]);
    this.namespaces.push(full);
    inNs(full, 'ip', 'link', 'set', 'lo', 'up');
    return full;
  }

  // A veth from the bridge into namespace `ns`, named eth0 there, with a public address.
  plug(ns, tag, addr) {
    run('ip', ['link', 'add', `v${tag}`, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', ns]);
    run('ip', ['link', 'set', `v${tag}`, 'master', 'br0', 'up']);
    inNs(ns, 'ip', 'addr', 'add', `${addr}/24`, 'dev', 'eth0');
    inNs(ns, 'ip', 'link', 'set', 'eth0', 'up');
  }

  // Every member's fault rules sit in one table of the namespace that carries its traffic.
  faultTable(ns, hooks) {
    nft(ns, `table inet faults {\n${hooks.map((h) => `  chain ${h} { type filter hook ${h} priority -10; }\n`).join('')}}\n`);
  }

  publicHost(name) {
    const k = this.next++;
    const ns = this.ns(name);
    const addr = `${PUBLIC_NET}.${k}`;
    this.plug(ns, k, addr);
    this.faultTable(ns, ['input', 'output']);
    return { name, k, ns, linkNs: ns, hooks: ['input', 'output'], addr, wan: addr, nat: null };
  }

  home(name, nat = 'cone') {
    const k = this.next++;
    const router = this.ns(`${name}-r`), host = this.ns(name);
    const wan = `${PUBLIC_NET}.${k}`;
    this.plug(router, k, wan);
    inNs(router, 'sysctl', '-qw', 'net.ipv4.ip_forward=1');
    run('ip', ['netns', 'exec', router, 'ip', 'link', 'add', 'lan', 'type', 'veth', 'peer', 'name', 'eth0', 'netns', host]);
    inNs(router, 'ip', 'addr', 'add', `10.${k}.0.1/24`, 'dev', 'lan');
    inNs(router, 'ip', 'link', 'set', 'lan', 'up');
    inNs(host, 'ip', 'addr', 'add', `10.${k}.0.2/24`, 'dev', 'eth0');
    inNs(host, 'ip', 'link', 'set', 'eth0', 'up');
    inNs(host, 'ip', 'route', 'add', 'default', 'via', `10.${k}.0.1`);
    // Only what goes out to the bridge is translated; the router has no route anywhere else.
    // What arrives unasked from outside is dropped without an answer, as home routers do.
    nft(router, `table ip nat {\n  chain post { type nat hook postrouting priority 100; oifname "eth0" masquerade${nat === 'symmetric' ? ' random' : ''}; }\n}\n` +
      'table inet fw {\n  chain input { type filter hook input priority 0; iifname "eth0" ct state new drop; }\n}\n');
    this.faultTable(router, ['forward']);
    return { name, k, ns: host, router, linkNs: router, hooks: ['forward'], addr: `10.${k}.0.2`, wan, nat, gen: 2 };
  }

  // Random loss of `pct` % of the member's packets, both ways; 0 ends it.
  loss(m, pct) {
    this.clearFaults(m);
    if (pct > 0) for (const h of m.hooks) nft(m.linkNs, `add rule inet faults ${h} numgen random mod 100 < ${pct} drop\n`);
  }

  // Every packet of the member dropped while on.
  partition(m, on) {
    this.clearFaults(m);
    const rule = { forward: 'drop', input: 'iifname != "lo" drop', output: 'oifname != "lo" drop' };
    if (on) for (const h of m.hooks) nft(m.linkNs, `add rule inet faults ${h} ${rule[h]}\n`);
  }

  clearFaults(m) {
    for (const h of m.hooks) nft(m.linkNs, `flush chain inet faults ${h}\n`);
  }

  // The member's link through a wirefilter (this kernel has no netem): its veth leaves the bridge for a bridge of
  // its own with tap A, which a VDE hub joins to the wirefilter, whose other end is tap B on the bridge.
  // `wf` is wirefilter's options; LR is the member's upload, RL its download (e.g. ['-b', 'LR8000']).
  shape(m, wf) {
    const k = m.k, sock = path.join(this.dir, `vde-${k}`);
    ipBatch(null, [`link add bs${k} type bridge`, `tuntap add ta${k} mode tap`, `tuntap add tb${k} mode tap`,
      `link set v${k} master bs${k}`, `link set ta${k} master bs${k} up`, `link set tb${k} master br0 up`, `link set bs${k} up`]);
    // Both read commands on stdin and end at its end: a pipe that never closes keeps them running.
    const q = (a) => a.map((x) => `'${String(x).replace(/'/g, `'\\''`)}'`).join(' ');
    this.spawn('sh', ['-c', `sleep infinity | exec vde_switch --hub --tap ta${k} --sock ${q([sock])}`]);
    const ready = Date.now() + 10000;
    while (!fs.existsSync(path.join(sock, 'ctl'))) {
      if (Date.now() > ready) throw new Error('net: vde_switch did not start\n' + this.log('sh-'));
      execFileSync('sleep', ['0.05']);
    }
    this.spawn('sh', ['-c', `sleep infinity | exec wirefilter -v ${q([`${sock}:tap://tb${k}`])} ${q(wf)}`]);
  }

  // The member's host moves to another network, as when a laptop leaves Wi-Fi for mobile data: its link goes
  // down with its address, and `gapMs` later comes up with a new one, behind a router that has a new public
  // address too (the old one's mappings go with it). With linkDown false only the addresses change, which the
  // browser does not report as going offline.
  async moveAddress(m, { gapMs = 300, linkDown = true } = {}) {
    if (!m.router) throw new Error('moveAddress: home members only');
    const gen = ++m.gen;
    ipBatch(m.ns, [...(linkDown ? ['link set eth0 down'] : []), `addr del ${m.addr}/24 dev eth0`]);
    await sleep(gapMs);
    const newWan = `${PUBLIC_NET}.${m.wan === `${PUBLIC_NET}.${m.k}` ? m.k + 100 : m.k}`;
    // Old address out first: dropping a primary address takes its secondaries with it.
    ipBatch(m.router, [`addr del ${m.wan}/24 dev eth0`, `addr add ${newWan}/24 dev eth0`]);
    m.wan = newWan;
    m.addr = `10.${m.k}.0.${gen}`;
    // One process for all three, so that the route is there before the page hears it is online again.
    ipBatch(m.ns, [`addr add ${m.addr}/24 dev eth0`, 'link set eth0 up', `route replace default via 10.${m.k}.0.1`]);
  }

  spawn(cmd, args, opts = {}) {
    const log = fs.openSync(path.join(this.dir, `${path.basename(cmd)}-${this.procs.length}.log`), 'w');
    const c = spawn(cmd, args, { detached: true, stdio: ['ignore', log, log], ...opts });
    fs.closeSync(log);
    this.procs.push(c);
    return c;
  }

  // coturn on the bridge with a fresh shared secret, and the TURN-key service's stand-in on loopback, which
  // answers like the real service: coturn's address with time-limited credentials made from that secret.
  // turn.mode: 'ok', 'wrong' (a credential made with another secret) or 'expired'.
  async turn() {
    const secret = crypto.randomBytes(18).toString('base64url');
    const db = path.join(this.dir, 'turndb');
    const proc = this.spawn('turnserver', ['-n', '--log-file=stdout', '--simple-log', '--no-cli', '--no-tls', '--no-dtls',
      `--listening-ip=${INET}`, `--relay-ip=${INET}`, `--listening-port=${TURN_PORT}`,
      `--min-port=${RELAY_PORTS[0]}`, `--max-port=${RELAY_PORTS[1]}`, '--use-auth-secret',
      `--static-auth-secret=${secret}`, `--realm=${REALM}`, `--userdb=${db}`, `--pidfile=${path.join(this.dir, 'turn.pid')}`,
      '--fingerprint', ...(process.env.TURN_VERBOSE ? ['--verbose'] : []), '--no-software-attribute', '--no-multicast-peers']);
    const turn = { secret, mode: 'ok', requests: 0, proc, urls: [`turn:${INET}:${TURN_PORT}?transport=udp`, `turn:${INET}:${TURN_PORT}?transport=tcp`] };
    const srv = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        turn.requests++;
        let ttl = 86400;
        try { ttl = JSON.parse(body).ttl || ttl; } catch { /* default */ }
        const cred = turn.mode === 'wrong' ? turnCredential('not-' + secret, 'tagarel', ttl)
          : turn.mode === 'expired' ? turnCredential(secret, 'tagarel', -60) : turnCredential(secret, 'tagarel', ttl);
        res.writeHead(201, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ iceServers: [{ urls: turn.urls, ...cred }] }));
      });
    });
    await new Promise((r) => srv.listen(0, '127.0.0.1', r));
    turn.api = `http://127.0.0.1:${srv.address().port}`;
    turn.close = () => new Promise((r) => srv.close(r));
    this.turnSrv = turn;
    // coturn is up when its port answers a STUN binding request.
    const deadline = Date.now() + 15000;
    while (!(await stunAnswers(INET, TURN_PORT))) {
      if (Date.now() > deadline || proc.exitCode != null) throw new Error('net: coturn did not start\n' + this.log('turnserver-'));
      await sleep(100);
    }
    return turn;
  }

  async room({ password, turn } = {}) {
    const vars = turn ? { TURN_KEY_ID: 'kid-' + this.prefix, TURN_KEY_TOKEN: 'tok-' + this.prefix, TURN_API: turn.api } : {};
    this.roomSrv = await startRoom({ host: INET, port: ROOM_PORT, password, persistDir: path.join(this.dir, 'room'), vars });
    return this.roomSrv;
  }

  // A chromium of the member's own, run inside its namespace. The room's address is not loopback, so it is
  // named a secure origin for the microphone, as a real deployment's https address would be.
  async browser(m, wav, extra = []) {
    const wrap = path.join(this.dir, `chromium-${m.name}`);
    fs.writeFileSync(wrap, `#!/bin/sh\nexec ip netns exec ${m.ns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
    const b = await chromium.launch({ executablePath: wrap, headless: true, args: [
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`,
      `--unsafely-treat-insecure-origin-as-secure=${this.origin}`,
      // Only addresses: no name is looked up, so no query ever heads for the machine's resolver.
      `--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE ${INET}`, '--autoplay-policy=no-user-gesture-required',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows',
      ...extra] });
    this.browsers.push(b);
    return b;
  }

  get origin() { return `http://${INET}:${ROOM_PORT}`; }

  log(prefix) {
    return fs.readdirSync(this.dir).filter((f) => f.startsWith(prefix)).map((f) => fs.readFileSync(path.join(this.dir, f), 'utf8').slice(-3000)).join('\n');
  }

  async close() {
    for (const b of this.browsers.splice(0)) await b.close().catch(() => {});
    if (this.roomSrv) await this.roomSrv.stop().catch(() => {});
    if (this.turnSrv) await this.turnSrv.close().catch(() => {});
    for (const c of this.procs.splice(0)) { try { process.kill(-c.pid, 'SIGKILL'); } catch { /* gone */ } }
    for (const ns of this.namespaces.splice(0)) cleanNs(ns);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Ends what still runs in a namespace of ours, then removes it.
function cleanNs(ns) {
  try {
    for (const pid of run('ip', ['netns', 'pids', ns]).split(/\s+/).filter(Boolean)) {
      try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone */ }
    }
  } catch { /* no such namespace */ }
  try { run('ip', ['netns', 'del', ns]); } catch { /* already gone */ }
}

// One STUN binding request (RFC 5389) over UDP; true when anything answers within 300 ms.
function stunAnswers(host, port) {
  const dgram = require('node:dgram');
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    const msg = Buffer.alloc(20);
    msg.writeUInt16BE(0x0001, 0); msg.writeUInt16BE(0, 2); msg.writeUInt32BE(0x2112a442, 4);
    crypto.randomBytes(12).copy(msg, 8);
    const done = (v) => { clearTimeout(t); try { s.close(); } catch { /* closed */ } resolve(v); };
    const t = setTimeout(() => done(false), 300);
    s.on('message', () => done(true));
    s.on('error', () => done(false));
    s.send(msg, port, host);
  });
}

module.exports = { Net, turnCredential, INET, ROOM_PORT, sleep };
