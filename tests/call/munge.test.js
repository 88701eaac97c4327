'use strict';
// The Opus tuning of received descriptions and the meter scale, on the page's own functions (tests/lib/page.js).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('../lib/page.js');

const { ctx, run } = loadPage();
const { mungeOpus, orderVoice, pct } = ctx;
const TUNE = run('OPUS_TUNE');

test('the Opus tuning turns DTX on and caps the average bit rate within what Opus allows', () => {
  const m = /^;usedtx=1;maxaveragebitrate=(\d+)$/.exec(TUNE);
  assert.ok(m, TUNE);
  assert.ok(Number(m[1]) >= 6000 && Number(m[1]) <= 510000, TUNE);
});

test('mungeOpus changes exactly the first fmtp line of the Opus payload type', () => {
  const sdp = (lines) => lines.join('\r\n') + '\r\n';
  const audio = ['v=0', 'm=audio 9 UDP/TLS/RTP/SAVPF 111 63', 'a=rtpmap:111 opus/48000/2', 'a=fmtp:111 minptime=10;useinbandfec=1',
    'a=rtpmap:63 red/48000/2', 'a=fmtp:63 111/111'];
  const cases = [
    ['no Opus at all', sdp(['v=0', 'a=rtpmap:0 PCMU/8000', 'a=fmtp:0 x=1']), null],
    ['already names usedtx', sdp(['a=rtpmap:111 opus/48000/2', 'a=fmtp:111 minptime=10;usedtx=0']), null],
    ['typical offer', sdp(audio), sdp(audio.map((l) => l === 'a=fmtp:111 minptime=10;useinbandfec=1' ? l + TUNE : l))],
    ['upper-case codec name, LF only', 'a=rtpmap:109 OPUS/48000/2\na=fmtp:109 stereo=0\na=fmtp:109 again\n',
      'a=rtpmap:109 OPUS/48000/2\na=fmtp:109 stereo=0' + TUNE + '\na=fmtp:109 again\n'],
    ['fmtp of another type with the same digits first', 'a=rtpmap:11 opus/48000/2\r\na=fmtp:111 x=1\r\na=fmtp:11 y=2\r\n',
      'a=rtpmap:11 opus/48000/2\r\na=fmtp:111 x=1\r\na=fmtp:11 y=2' + TUNE + '\r\n'],
    ['Opus without fmtp line', 'a=rtpmap:111 opus/48000/2\r\n', null],
    ['second video section untouched', sdp(audio.concat(['m=video 9 UDP/TLS/RTP/SAVPF 96', 'a=rtpmap:96 VP8/90000', 'a=fmtp:96 x=1'])),
      sdp(audio.concat(['m=video 9 UDP/TLS/RTP/SAVPF 96', 'a=rtpmap:96 VP8/90000', 'a=fmtp:96 x=1'])
        .map((l) => l === 'a=fmtp:111 minptime=10;useinbandfec=1' ? l + TUNE : l))],
  ];
  for (const [what, input, want] of cases) assert.equal(mungeOpus(input), want == null ? input : want, what);
});

test('orderVoice lists RED first only while it is on, in the microphone\'s section alone', () => {
  const sdp = (...lines) => lines.join('\r\n') + '\r\n';
  const sec = (pts, red = 'a=rtpmap:63 red/48000/2') => ['m=audio 9 UDP/TLS/RTP/SAVPF ' + pts, 'c=IN IP4 0.0.0.0',
    'a=rtpmap:111 opus/48000/2', red, 'a=rtpmap:0 PCMU/8000'];
  const video = ['m=video 9 UDP/TLS/RTP/SAVPF 96 63', 'a=rtpmap:96 VP8/90000', 'a=rtpmap:63 red/90000'];
  const cases = [
    ['RED first, off: Opus first', sdp('v=0', ...sec('63 111 0')), false, sdp('v=0', ...sec('111 63 0'))],
    ['Opus first, on: RED first', sdp('v=0', ...sec('111 0 63')), true, sdp('v=0', ...sec('63 111 0'))],
    ['already as wanted', sdp('v=0', ...sec('111 63 0')), false, null],
    ['no RED offered', sdp('v=0', ...sec('111 0', 'a=rtpmap:13 CN/8000')), true, null],
    ['RED mapped but not listed', sdp('v=0', ...sec('111 0')), true, null],
    ['video section after it untouched', sdp('v=0', ...sec('63 111 0'), ...video), false, sdp('v=0', ...sec('111 63 0'), ...video)],
    ['video only', sdp('v=0', ...video), true, null],
    ['LF only', 'm=audio 9 RTP/AVP 111 63\na=rtpmap:111 opus/48000/2\na=rtpmap:63 red/48000/2\n', true,
      'm=audio 9 RTP/AVP 63 111\na=rtpmap:111 opus/48000/2\na=rtpmap:63 red/48000/2\n'],
  ];
  for (const [what, input, red, want] of cases) assert.equal(orderVoice(input, { red }), want == null ? input : want, what);
});

test('pct maps the level to the meter scale', () => {
  for (const [db, want] of [[-90, 0], [-80, 0], [-50, 50], [-20, 100], [-10, 100]]) assert.equal(pct(db), want, String(db));
});
