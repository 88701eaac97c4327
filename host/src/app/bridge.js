// ==UserScript==
// @include app://tagarel/*
// ==/UserScript==
// The page side of the host bridge, injected at document creation in the main world of our own origin.
//
// window.tagarelHost = { platform, invoke(cmd, args) -> Promise, minimize(), toggleMaximize(), close(),
// setFullscreen(on), requestAttention(), startDrag(), version(), openUrl(url), watchKey(code) }, and the event
// "tagarelkey" ({ down }) on window for the key watchKey names (a change of key beyond a few a minute is refused,
// the key watched before staying; watchKey('') always stops the watch). It exists synchronously; calls made
// before the web channel is up wait in a queue. Every promise settles: with the JSON result, or rejected with the
// error text. A mousedown in a [data-drag-region] that then moves starts a system move, and a double click there
// toggles maximise (buttons, inputs, links and [data-no-drag] inside a region are left alone).
//
// The host replaces the two markers below: the platform's name, and Qt's qwebchannel.js (which defines
// QWebChannel, kept local to this function).
/* global qt, QWebChannel */
(function () {
  'use strict';
  if (location.protocol !== 'app:' || location.host !== 'tagarel' || window.tagarelHost) return;
  var platform = '@PLATFORM@';
  // eslint-disable-next-line no-unused-vars
  var module;
  /*@QWEBCHANNEL@*/
  var pending = new Map(), queue = [], next = 1, native = null, failed = null;
  function settle(id, ok, json) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var v;
    try { v = JSON.parse(json); } catch (e) { v = String(json); }
    if (ok) p.resolve(v); else p.reject(typeof v === 'string' ? v : JSON.stringify(v));
  }
  function send(name, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) {
        return reject('argumento inválido para ' + name + ': ' + e.message);
      }
      if (failed) return reject(failed);
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      if (native) native.call(id, name, text); else queue.push([id, name, text]);
    });
  }
  function fail(why) {
    failed = why;
    queue.splice(0).forEach(function (c) { settle(c[0], false, JSON.stringify(why)); });
  }
  var tries = 0;
  (function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      if (++tries > 500) return fail('ponte com o host indisponível');
      return setTimeout(connect, 10);
    }
    new QWebChannel(qt.webChannelTransport, function (ch) {
      native = ch.objects.tagarelBridge;
      if (!native) return fail('ponte com o host indisponível');
      native.settled.connect(settle);
      native.key.connect(function (down) {
        window.dispatchEvent(new CustomEvent('tagarelkey', { detail: { down: !!down } }));
      });
      queue.splice(0).forEach(function (c) { native.call(c[0], c[1], c[2]); });
    });
  })();
  var host = {
    platform: platform,
    invoke: function (cmd, args) {
      if (typeof cmd !== 'string') return Promise.reject('comando inválido');
      if (args !== undefined && (args === null || typeof args !== 'object' || Array.isArray(args)))
        return Promise.reject('argumento inválido para ' + cmd + ': esperado um objeto JSON');
      return send(cmd, args);
    },
    minimize: function () { return send('window.minimize'); },
    toggleMaximize: function () { return send('window.toggleMaximize'); },
    close: function () { return send('window.close'); },
    setFullscreen: function (on) { return send('window.setFullscreen', { on: on }); },
    requestAttention: function () { return send('window.requestAttention'); },
    startDrag: function () { return send('window.startDrag'); },
    version: function () { return send('window.version'); },
    openUrl: function (url) { return send('window.openUrl', { url: url }); },
    watchKey: function (code) { return send('window.watchKey', { code: String(code || '') }); }
  };
  Object.freeze(host);
  Object.defineProperty(window, 'tagarelHost', { value: host, writable: false, configurable: false, enumerable: true });

  function dragRegion(e) {
    var t = e.target;
    if (!(t instanceof Element) || e.button !== 0) return null;
    var region = t.closest('[data-drag-region]');
    if (!region) return null;
    var skip = t.closest('button, input, textarea, select, a, label, [contenteditable], [data-no-drag]');
    if (skip && region.contains(skip)) return null;
    return region;
  }
  var press = null;
  document.addEventListener('mousedown', function (e) {
    press = dragRegion(e) && e.detail < 2 ? { x: e.screenX, y: e.screenY } : null;
  }, true);
  document.addEventListener('mousemove', function (e) {
    if (!press) return;
    if (!(e.buttons & 1)) { press = null; return; }
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 3) return;
    press = null;
    host.startDrag();
  }, true);
  document.addEventListener('mouseup', function () { press = null; }, true);
  document.addEventListener('dblclick', function (e) { if (dragRegion(e)) host.toggleMaximize(); }, true);
})();
