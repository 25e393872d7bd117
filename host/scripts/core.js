// The page's global API object, window.__VORN__, with its core, event, window, webview, app and path
// members; the plugins' scripts add their own members after it.
(function () {
  'use strict';
  if (window.__VORN__ || !window.__VORN_INTERNALS__) return;
  const I = window.__VORN_INTERNALS__;
  const label = I.metadata.currentWindow.label;
  function listen(event, handler) {
    const id = I.transformCallback(function (e) { handler(e); });
    return I.invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: id }).then(function (eventId) {
      return function () { I.unregisterCallback(id); return I.invoke('plugin:event|unlisten', { event: event, eventId: eventId }); };
    });
  }
  function once(event, handler) {
    let un = null;
    return listen(event, function (e) { if (un) un(); handler(e); }).then(function (u) { un = u; return u; });
  }
  const win = {};
  ['minimize', 'toggle_maximize', 'internal_toggle_maximize', 'close', 'destroy', 'start_dragging', 'is_maximized',
    'is_minimized', 'is_focused', 'is_visible', 'inner_size', 'outer_size', 'inner_position', 'outer_position',
    'scale_factor', 'title', 'theme', 'current_monitor', 'primary_monitor', 'available_monitors'].forEach(function (c) {
    win[c.replace(/_([a-z])/g, function (_, x) { return x.toUpperCase(); })] = function () { return I.invoke('plugin:window|' + c, { label: label }); };
  });
  win.setIcon = function (bytes) { return I.invoke('plugin:window|set_icon', { label: label, value: Array.from(bytes) }); };
  const api = {
    core: Object.freeze({ invoke: I.invoke, convertFileSrc: I.convertFileSrc, transformCallback: I.transformCallback }),
    event: Object.freeze({ listen: listen, once: once, emit: function (event, payload) { return I.invoke('plugin:event|emit', { event: event, payload: payload }); } }),
    window: Object.freeze({ getCurrentWindow: function () { return Object.freeze(Object.assign({ label: label }, win)); } }),
    webview: Object.freeze({ toggleDevtools: function () { return I.invoke('plugin:webview|internal_toggle_devtools', {}); } }),
    app: Object.freeze({
      getVersion: function () { return I.invoke('plugin:app|version', {}); },
      getName: function () { return I.invoke('plugin:app|name', {}); },
      getIdentifier: function () { return I.invoke('plugin:app|identifier', {}); },
    }),
    path: Object.freeze({
      resolveDirectory: function (directory) { return I.invoke('plugin:path|resolve_directory', { directory: directory }); },
    }),
  };
  Object.defineProperty(window, '__VORN__', { value: api, enumerable: false, configurable: false, writable: false });
})
