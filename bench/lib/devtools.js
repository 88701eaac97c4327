'use strict';
// A browser's page driven through DevTools, for the benchmarks that start a browser (or the host's engine) of
// their own: Playwright keeps every page it drives focused and visible, which a background tab must not be.
const { eventually } = require('../../tests/lib/wait.js');

// Opens DevTools on the first page target whose address starts with urlPrefix ('' for any), waiting for it until
// the deadline. call(method, params) sends a command; ask(expression) evaluates in the page; until(expression, ms,
// what) waits for a truthy value (a page that is navigating answers nothing: not yet, as a false one).
async function devtools(port, deadline, urlPrefix = '') {
  const target = await eventually(async () => {
    const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
    const t = list.find((x) => x.type === 'page' && x.url.startsWith(urlPrefix));
    if (!t) throw new Error('no page target on port ' + port);
    return t;
  }, { timeout: Math.max(0, deadline - Date.now()), every: 20 });
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((r, j) => { ws.onopen = r; ws.onerror = j; });
  let id = 0;
  const waiting = new Map();
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (waiting.has(msg.id)) { waiting.get(msg.id)(msg); waiting.delete(msg.id); }
  };
  const call = (method, params = {}) => new Promise((resolve) => {
    const my = ++id;
    waiting.set(my, resolve);
    ws.send(JSON.stringify({ id: my, method, params }));
  });
  const ask = async (expression) => {
    const msg = await call('Runtime.evaluate', { expression, returnByValue: true });
    return msg.result && msg.result.result && msg.result.result.value;
  };
  const until = (expression, ms, what) => eventually(async () => {
    const v = await ask(expression);
    if (!v) throw new Error(what);
    return v;
  }, { timeout: ms, every: 20 });
  return { call, ask, until, close: () => ws.close() };
}

module.exports = { devtools };
