// ==UserScript==
// @include app://tagarel/*
// ==/UserScript==
// The page side of the host bridge, injected at document creation in the main world of our own origin.
//
// window.tagarelHost = { platform, invoke(cmd, args) -> Promise, minimize(), toggleMaximize(), close(),
// setFullscreen(on), requestAttention(), startDrag(), version(), openUrl(url), watchKeys(keys), watchKey(code),
// setUnread(count), notify(title, body), setCall(inCall, muted, deaf) }, and these events on window:
// - "tagarelkey" ({ key, down }) for a key watchKeys names: key is "ptt", "mute" or "deaf". watchKeys({ ptt, mute,
//   deaf }), each a KeyboardEvent.code or '' for none, resolves with { ptt, mute, deaf }: whether each is watched
//   system-wide. A choice that brings a new key counts as one change; beyond a few a minute it is refused and the
//   keys watched before stay; one that brings none (watchKeys({}) stops the watch) always goes through. The same
//   key for two of them is refused. watchKey(code) watches push-to-talk's key alone, resolving with { global };
// - "tagarelfocus" ({ focused }): whether the host has the system's focus, once when the document and the bridge
//   are both ready, then at each change (the page's own focus may stay when another program takes the system's);
// - "tagareltray" ({ act }): "mute", "deaf" or "leave", one of the call's items of the tray menu was chosen; the
//   menu's checks change only when the page calls setCall again.
// setUnread(count), count an integer >= 0: a badge on the tray icon and "Tagarel — N mensagens novas" as its tooltip
// while count > 0; 0 takes them off. notify(title, body), two texts: one desktop notification (control characters
// removed, the title cut to 64 characters, the body to 200; an empty title is refused); a click on it brings the
// window. At most one every 5 s: a call within that is refused, not queued ("notificações demais em pouco tempo;
// tente de novo em N s"), as is one the system's notification service did not take, with why. setCall(inCall,
// muted, deaf), three booleans: while inCall the tray menu has "Microfone mutado" and "Ensurdecido", checked as
// muted and deaf say, and "Sair da call". Each of the three resolves with null.
// tagarelHost exists synchronously; calls made before the web channel is up wait in a queue. Every promise settles:
// with the JSON result, or rejected with the error text. A mousedown in a [data-drag-region] that then moves starts
// a system move, and a double click there toggles maximise (buttons, inputs, links and [data-no-drag] inside a
// region are left alone).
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
  function emit(type, detail) { window.dispatchEvent(new CustomEvent(type, { detail: detail })); }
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
      native.key.connect(function (key, down) { emit('tagarelkey', { key: String(key), down: !!down }); });
      native.tray.connect(function (act) { emit('tagareltray', { act: String(act) }); });
      native.focusedChanged.connect(function (on) { emit('tagarelfocus', { focused: !!on }); });
      // The first word waits for the page's own scripts, which listen from their first run.
      var first = function () { emit('tagarelfocus', { focused: !!native.focused }); };
      if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', first, { once: true });
      else first();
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
    watchKeys: function (keys) {
      var k = keys || {};
      return send('window.watchKeys', { ptt: String(k.ptt || ''), mute: String(k.mute || ''), deaf: String(k.deaf || '') });
    },
    watchKey: function (code) { return send('window.watchKey', { code: String(code || '') }); },
    setUnread: function (count) { return send('window.setUnread', { count: count }); },
    notify: function (title, body) { return send('window.notify', { title: title, body: body }); },
    setCall: function (inCall, muted, deaf) {
      return send('window.setCall', { inCall: inCall, muted: muted, deaf: deaf });
    }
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
