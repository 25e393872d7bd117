// The page side of the bridge, installed before any page script: __VORN_INTERNALS__ and __VORN__.
#include "bridge.hpp"

#include "host/json.hpp"

namespace host {

std::string bridge_bootstrap_script(const std::string& invoke_key, const std::string& window_label,
                                    const std::string& webview_label, const std::string& file_origin) {
  // Values go in as JSON literals, so no label or origin can break out of the script.
  std::string s = "(function(){\n'use strict';\n";
  s += "const KEY=" + Json(invoke_key).dump() + ";\n";
  s += "const WINDOW_LABEL=" + Json(window_label).dump() + ";\n";
  s += "const WEBVIEW_LABEL=" + Json(webview_label).dump() + ";\n";
  s += "const FILE_ORIGIN=" + Json(file_origin).dump() + ";\n";
  s += R"JS(
if (window.__VORN_INTERNALS__) return;
const post = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornIpc;
const callbacks = new Map();
let nextId = 1;
function transformCallback(fn, once) {
  const id = nextId++;
  callbacks.set(id, { fn: typeof fn === 'function' ? fn : function () {}, once: !!once });
  return id;
}
function unregisterCallback(id) { callbacks.delete(id); }
function runCallback(id, data) {
  const entry = callbacks.get(id);
  if (!entry) return;
  if (entry.once) callbacks.delete(id);
  entry.fn(data);
}
function toBase64(bytes) {
  let bin = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
  return btoa(bin);
}
function invoke(cmd, args, options) {
  return new Promise(function (resolve, reject) {
    let errorId = 0;
    const okId = transformCallback(function (v) { unregisterCallback(errorId); resolve(v); }, true);
    errorId = transformCallback(function (e) { unregisterCallback(okId); reject(typeof e === 'string' ? e : String(e)); }, true);
    const msg = { cmd: String(cmd), callback: okId, error: errorId, key: KEY };
    if (args instanceof ArrayBuffer) msg.raw = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) msg.raw = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else msg.payload = args === undefined ? {} : args;
    if (options && options.headers) msg.headers = options.headers;
    let text;
    try { text = JSON.stringify(msg); } catch (e) { unregisterCallback(okId); unregisterCallback(errorId); reject(String(e)); return; }
    if (!post) { unregisterCallback(okId); unregisterCallback(errorId); reject('the desktop bridge is not available'); return; }
    post.postMessage(text);
  });
}
function convertFileSrc(filePath, protocol) {
  return FILE_ORIGIN + '/' + (protocol || 'asset') + '/' + encodeURIComponent(String(filePath));
}
const internals = {
  invoke: invoke,
  transformCallback: transformCallback,
  unregisterCallback: unregisterCallback,
  runCallback: runCallback,
  convertFileSrc: convertFileSrc,
  fileOrigin: FILE_ORIGIN,
  metadata: Object.freeze({
    currentWindow: Object.freeze({ label: WINDOW_LABEL }),
    currentWebview: Object.freeze({ windowLabel: WINDOW_LABEL, label: WEBVIEW_LABEL }),
  }),
};
Object.defineProperty(window, '__VORN_INTERNALS__', { value: Object.freeze(internals), enumerable: false, configurable: false, writable: false });
Object.defineProperty(window, '__VORN_DESKTOP__', { value: true, enumerable: false, configurable: false, writable: false });
// Drag regions: a press on an element marked data-vorn-drag-region moves the window; a double press toggles maximise.
document.addEventListener('mousedown', function (e) {
  if (e.button !== 0) return;
  const t = e.target;
  if (!(t instanceof Element) || !t.hasAttribute('data-vorn-drag-region')) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize', { label: WINDOW_LABEL }).catch(function () {});
  else invoke('plugin:window|start_dragging', { label: WINDOW_LABEL }).catch(function () {});
}, true);
})();
)JS";
  return s;
}

std::string core_global_api_script() {
  return R"JS((function(){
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
})();
)JS";
}

}  // namespace host
