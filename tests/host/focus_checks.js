// Run by the test build in the loaded page: reports each word of the host about the system's focus, with what the
// page's own document thinks of it.
window.addEventListener('tagarelfocus', (e) => {
  console.log('FOCUS ' + JSON.stringify({ focused: e.detail.focused, page: document.hasFocus() }));
});
console.log('RESULT {}');
