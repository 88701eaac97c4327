// Tagarel web client: the call (microphone and voice gate, peer mesh, screen sharing, settings dialog).
// A section of the page's main script; loaded before app.js, so nothing here runs until initMedia().

function joinVoice() {}
function leaveVoice() {}
function teardownVoice(keepWant) {}
function resyncVoice() {}
async function onSignal(from, data) {}
function onWatch(from) {}
function onUnwatch(from) {}
function stopWatching(notify) {}
function openSettings() {}
function initMedia() {}
