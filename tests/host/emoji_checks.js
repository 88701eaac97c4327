// Run by the test build in the loaded page: how much of a few emoji, drawn in the page's own font, comes out in
// colour; then a message with them in the chat log, for the screenshot.
/* global cfg, $, showApp, addMsg */  // the page's own
(async () => {
  // Once the page has started (and shown its entry screen), so that the chat shown below stays.
  while (!(cfg.cid && !$('#login').classList.contains('hidden'))) await new Promise((r) => setTimeout(r, 100));
  await document.fonts.ready;
  const c = document.createElement('canvas');
  [c.width, c.height] = [400, 60];
  const g = c.getContext('2d');
  g.font = '40px ' + getComputedStyle(document.body).fontFamily;
  g.fillStyle = '#e6e7ea';
  g.textBaseline = 'top';
  g.fillText('😀😂⚡☔', 0, 5);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let ink = 0, colour = 0;
  for (let i = 0; i < d.length; i += 4) {
    if (d[i + 3] < 128) continue;
    ink++;
    if (Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) colour++;
  }
  showApp();
  addMsg({ name: 'Emi', text: 'boa noite 😀😂 ⚡☔ 👍🏽 👩‍💻 🇧🇷 ❤️ — 123 #5', ts: Date.now() }, false);
  for (let i = 0; i < 2; i++) await new Promise(requestAnimationFrame);  // on the screen before the answer
  console.log('RESULT ' + JSON.stringify({ ink, colour: ink ? colour / ink : 0 }));
})();
