// Run by the host's test build in its page after every load: drives the wizard with the token of this run, enters the
// new room from the done view and chats; reports each stage on the console for tests/wizard/host.test.js.
(async () => {
  const TOKEN = '__TOKEN__';
  // The test holds these requests until it has looked at the screen.
  const gate = (stage) => fetch('__CONTROL__/go/' + stage, { cache: 'no-store' }).catch(() => null);
  const wait = async (f, ms = 120000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      try { const v = f(); if (v) return v; } catch (e) { /* not yet */ }
      await new Promise((r) => setTimeout(r, 100));
    }
    return null;
  };
  // The card widens with a transition: the picture waits until it has stopped moving.
  const settled = async () => {
    let last = -1;
    await wait(() => { const w = $('#start').getBoundingClientRect().width; const still = w === last; last = w; return still; });
  };
  const marks = () => Object.fromEntries([...document.querySelectorAll('#sProg li[data-id]')].map((li) => [li.dataset.id, li.className]));
  const say = (text) => {
    const t = $('#text');
    t.value = text;
    t.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  };
  await wait(() => cfg.cid && !$('#login').classList.contains('hidden'));
  $('[data-go="setup"]').click();
  await settled();
  await gate('setup');
  $('#sToken').value = TOKEN;
  // The first run meets a refusal; the test looks at the retry state and lets the second one through.
  $('#sCreate').click();
  await wait(() => $('#sErr').textContent && !$('#sCreate').disabled);
  console.log('FAILED-RUN ' + JSON.stringify({ err: $('#sErr').textContent, marks: marks() }));
  await gate('retry');
  $('#sCreate').click();
  await wait(() => document.querySelector('#sProg li[data-id="on"].run'));
  console.log('WAITING');
  await wait(() => document.querySelector('[data-view="done"].on') || $('#sErr').textContent);
  console.log('CREATED ' + JSON.stringify({
    err: $('#sErr').textContent,
    code: $('#dCode').value,
    link: inviteLink($('#dCode').value),
    marks: marks(),
    field: $('#sToken').value,
  }));
  await settled();
  await gate('done');
  $('#dName').value = 'Dono';
  $('#doneForm').requestSubmit();
  await wait(() => me && !$('#app').classList.contains('hidden'));
  // The servers come from /ice, fetched beside the socket: they may land after the welcome.
  await wait(() => iceServers.length === 3, 20000);
  console.log('ENTERED ' + JSON.stringify({ ice: iceServers.length, owner: isOwner(), sfu: roomSfu }));
  await wait(() => [...document.querySelectorAll('#log .b')].some((b) => b.textContent === 'oi, dono!'));
  say('oi, Bia!');
  console.log('HEARD');
})().catch((e) => console.log('FAILED ' + String(e && e.stack || e)));
