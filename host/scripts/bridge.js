// The page side of the bridge, installed before any page script: window.__VORN_INTERNALS__.
// The host calls this function with { key, windowLabel, webviewLabel, fileOrigin } as JSON.
(function (config) {
  'use strict';
  if (window.__VORN_INTERNALS__) return;
  const KEY = config.key;
  const WINDOW_LABEL = config.windowLabel;
  const WEBVIEW_LABEL = config.webviewLabel;
  const FILE_ORIGIN = config.fileOrigin;
  const post = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornIpc;
  const callbacks = new Map();
  // Callback ids of this page load start at a random place of their own (below 2^51, so they stay
  // exact numbers): an answer still on its way to the page before a reload can never name a
  // callback of the page after it. The host drops such answers too; this holds even for one that
  // was already being evaluated.
  const firstId = () => {
    const r = new Uint32Array(1);
    crypto.getRandomValues(r);
    return (r[0] >>> 1) * 0x100000 + 1;
  };
  let nextId = firstId();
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
  // A channel: the host sends { index, message } deliveries and a closing { index, end: true }. They
  // are handed on in index order (a late or repeated index is dropped); the closing delivery
  // unregisters the callback. In a command's arguments a channel stands as "__CHANNEL__:<id>".
  function channel(onMessage) {
    const deliver = typeof onMessage === 'function' ? onMessage : function () {};
    let next = 0;
    const pending = new Map();
    const id = transformCallback(function (d) {
      if (!d || typeof d.index !== 'number' || d.index < next) return;
      pending.set(d.index, d);
      while (pending.has(next)) {
        const m = pending.get(next);
        pending.delete(next);
        next += 1;
        if (m.end) { unregisterCallback(id); return; }
        try { deliver(m.message); } catch (e) { console.error('a channel handler threw', e); }
      }
    });
    return Object.freeze({ id: id, toJSON: function () { return '__CHANNEL__:' + id; } });
  }
  function convertFileSrc(filePath, protocol) {
    return FILE_ORIGIN + '/' + (protocol || 'asset') + '/' + encodeURIComponent(String(filePath));
  }
  const internals = {
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    runCallback: runCallback,
    channel: channel,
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
})
