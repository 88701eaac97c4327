'use strict';
// The host's test build (build/host-test, the host-test preset, as tests/host.sh makes it), brought up to date for
// the tests that run the host: a no-op right after the host suite, and the client files it embeds otherwise.
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { ROOT } = require('./source.js');

const BUILD = path.join(ROOT, 'build', 'host-test');

// Builds `target` (tagarel, tagarel_cfapi_probe, …) and returns the build folder.
function buildHost(target) {
  const quiet = { cwd: ROOT, stdio: ['ignore', 'ignore', 'inherit'] };
  execFileSync('cmake', ['-S', 'host', '--preset', 'host-test'], quiet);
  execFileSync('cmake', ['--build', BUILD, '--target', target, '-j', String(Math.max(2, os.cpus().length))], quiet);
  return BUILD;
}

module.exports = { BUILD, buildHost };
