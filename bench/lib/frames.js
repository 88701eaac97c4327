'use strict';
// Frames a chromium draws per second while a page runs, from a trace of `ms` (tracing costs CPU of its own, so
// take it after a CPU window): the display compositor's draws, the page compositor's frames, and the frames the
// page's main thread committed. On this engine a transition restarted every 100 ms commits about three times per
// run even when it animates only a transform on the compositor.
async function framesPerSecond(browser, page, ms = 3000) {
  await browser.startTracing(page, { categories: ['viz', 'cc'] });
  await new Promise((r) => setTimeout(r, ms));
  const events = JSON.parse(await browser.stopTracing()).traceEvents;
  const count = (name) => events.filter((e) => e.name === name && (e.ph === 'X' || e.ph === 'B')).length / (ms / 1000);
  return { draws: count('Display::DrawAndSwap'), frames: count('ProxyImpl::ScheduledActionDraw'), commits: count('ProxyMain::BeginMainFrame::commit') };
}

module.exports = { framesPerSecond };
