// Run by the test build in the loaded page: enters the room of window_tests.py, chooses the call's switch keys in
// the settings dialog as a person does, then reports every key the host tells it of, with the page's state right
// after the page has acted on it. The first key out of the call makes it join the call; once __PRESSES__ keys in
// the call are let go, it clears the keys and leaves the group, leaving the page as it found it.
/* global cfg, $, me, inVoice, muted, deaf, callGlobal, hostKeys, openSettings, closeSettings, leaveVoice, disconnect,
   save, secretChain, STORE_KEY */  // the page's own
(async () => {
  const wait = async (f, ms = 40000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      try { if (f()) return true; } catch (e) { /* not yet */ }
      await new Promise((r) => setTimeout(r, 50));
    }
    return false;
  };
  await wait(() => cfg.cid && !$('#login').classList.contains('hidden'));
  $('#fName').value = 'Host';
  $('#fPass').value = '__PASS__';
  $('#fServer').value = 'http://127.0.0.1:8787';
  $('#fGo').click();
  const out = { welcomed: await wait(() => !!me) };

  const row = () => ({ mute: $('#sMuteKey').textContent, deaf: $('#sDeafKey').textContent,
    clear: [$('#sMuteClear'), $('#sDeafClear')].map((b) => !b.classList.contains('hidden')),
    hint: $('#sCallHint').textContent });
  const press = (code) => window.dispatchEvent(new KeyboardEvent('keydown', { code, key: code, cancelable: true }));
  openSettings();
  await wait(() => !$('#settings').classList.contains('hidden'));
  out.shown = !$('#sCallKeys').classList.contains('hidden');
  out.before = row();
  $('#sMuteKey').click();
  out.capturing = $('#sMuteKey').textContent;
  press('F9');
  $('#sDeafKey').click();
  press('F9');  // the mute key: refused, and the row listens on
  out.refused = $('#toast').textContent;
  press('F10');
  out.global = await wait(() => callGlobal.mute && callGlobal.deaf, 15000);
  out.after = row();
  const rec = JSON.parse(localStorage.getItem(STORE_KEY));
  out.stored = [rec.muteKey, rec.muteName, rec.deafKey, rec.deafName];
  closeSettings();

  const presses = Number('__PRESSES__');
  let doms = 0, inCall = 0;
  document.addEventListener('keydown', () => { doms++; }, true);
  window.addEventListener('tagarelkey', async (e) => {
    console.log('KEY ' + JSON.stringify({ key: e.detail.key, down: e.detail.down, inVoice, muted, deaf, doms }));
    if (e.detail.down && !inVoice) {
      $('[data-act="join"]').click();
      console.log('INCALL ' + JSON.stringify(await wait(() => inVoice)));
      return;
    }
    if (e.detail.down) inCall++;
    if (e.detail.down || inCall < presses) return;
    leaveVoice();
    openSettings();
    await wait(() => !$('#settings').classList.contains('hidden'));
    $('#sMuteClear').click();
    $('#sDeafClear').click();
    const cleared = row();
    closeSettings();
    disconnect();
    cfg.server = '';
    cfg.pass = '';
    save();
    await secretChain;
    console.log('DONE ' + JSON.stringify({ cleared, keys: hostKeys() }));
  });
  console.log('RESULT ' + JSON.stringify(out));
})();
