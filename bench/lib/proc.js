'use strict';
// What the benchmarks read of running processes from /proc: the process table, a process's tree, and each thread's
// context switches (its wake-ups).
const fs = require('node:fs');

// Every process: pid -> { ppid, cpu }, cpu in clock ticks (user + system).
function procTable() {
  const t = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
      t.set(Number(d), { ppid: Number(f[1]), cpu: Number(f[11]) + Number(f[12]) });
    } catch { /* gone */ }
  }
  return t;
}

// Clock ticks per second of /proc/<pid>/stat (Linux's USER_HZ).
const TICK = 100;

// The processes whose parent is `ppid`.
const childPids = (ppid, table = procTable()) => [...table].filter(([, p]) => p.ppid === ppid).map(([pid]) => pid);

// `root` and its descendants that the table holds.
function treePids(root, table = procTable()) {
  const out = [];
  const stack = [root];
  while (stack.length) {
    const pid = stack.pop();
    if (!table.has(pid)) continue;
    out.push(pid);
    for (const [c, q] of table) if (q.ppid === pid) stack.push(c);
  }
  return out;
}

// CPU clock ticks of `root` and its descendants together.
function treeTicks(root) {
  const table = procTable();
  return treePids(root, table).reduce((n, pid) => n + table.get(pid).cpu, 0);
}

// Context switches of each thread of a process (each one a sleep that ended or a preemption), by thread id.
function threadSwitches(pid, into) {
  try {
    for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        const st = fs.readFileSync(`/proc/${pid}/task/${t}/status`, 'utf8');
        into.set(t, Number(/\nvoluntary_ctxt_switches:\s+(\d+)/.exec(st)[1]) + Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(st)[1]));
      } catch { /* thread ended */ }
    }
  } catch { /* gone */ }
  return into;
}

module.exports = { TICK, procTable, childPids, treePids, treeTicks, threadSwitches };
