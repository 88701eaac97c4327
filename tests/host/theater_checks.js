// Run by the test build in the loaded page: theater mode on, then a report when Escape has taken it off again.
/* global cfg, $, setTheater */  // the page's own
(async () => {
  const wait = async (f) => { while (!f()) await new Promise((r) => setTimeout(r, 50)); };
  await wait(() => cfg.cid && !$('#login').classList.contains('hidden'));
  setTheater(true);
  console.log('THEATER on');
  await wait(() => !document.body.classList.contains('theater'));
  console.log('THEATER off');
})();
