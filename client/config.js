// Default-server hook. Wrangler's local dev server serves this page and the room on one origin
// (localhost or 127.0.0.1, port 8787); everywhere else, inside the desktop host included, there is none.
var QV_DEFAULT_SERVER =
  (location.hostname === 'localhost' || location.hostname === '127.0.0.1') && location.port === '8787'
    ? location.origin : '';
