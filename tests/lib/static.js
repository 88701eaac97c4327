'use strict';
// A static server of one folder (client/, for the browser tests and the host benchmark): each file with its
// content type, never cached (a test sees the files as they are now), and nothing outside the folder.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.webmanifest': 'application/manifest+json', '.wasm': 'application/wasm',
  '.json': 'application/json' };

// The file under root that the request's path names, or null: a `..` step, an absolute path (`//etc/passwd`),
// a bad escape or anything that is not a plain file is refused.
function fileOf(root, url) {
  let rel;
  try { rel = decodeURIComponent(new URL(url, 'http://x').pathname).slice(1) || 'index.html'; } catch { return null; }
  if (path.isAbsolute(rel) || rel.split(/[/\\]/).includes('..') || rel.includes('\0')) return null;
  const file = path.join(root, rel);
  if (!file.startsWith(root + path.sep)) return null;
  try { return fs.statSync(file).isFile() ? file : null; } catch { return null; }
}

// Serves root on host:port; resolves to the listening http.Server.
function serveStatic(root, port, host = '127.0.0.1') {
  const dir = path.resolve(root);
  const srv = http.createServer((req, res) => {
    const file = fileOf(dir, req.url);
    if (!file) { res.writeHead(404, { 'cache-control': 'no-store' }); res.end('no'); return; }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    srv.once('error', reject);
    srv.listen(port, host, () => resolve(srv));
  });
}

module.exports = { serveStatic };
