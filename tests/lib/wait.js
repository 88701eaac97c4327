'use strict';
// Waiting for an outcome on a loaded machine: a check polled until it holds or a deadline passes. The one way
// tests and benchmarks wait; its Python twin, with the same contract, is wait_for in tests/lib/desk.py.

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs `check` (it throws, an assert for instance, while the outcome is not there yet) every `every` ms until
// it passes, and resolves to what it returned; once `timeout` ms have gone by, its last failure is the error.
// A predicate that answers false turns into such a check at the call site: `assert.ok(x, what)`, `assert.match`.
async function eventually(check, { timeout = 20000, every = 100 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() >= end) throw e;
    }
    await sleep(every);
  }
}

module.exports = { eventually, sleep };
