// window.__VORN__.shell: child programs (spawn with an output channel, execute, stdin, kill, open).
(function () {
  'use strict';
  const g = window.__VORN__, ipc = window.__VORN_INTERNALS__;
  if (!g || !ipc || Object.prototype.hasOwnProperty.call(g, 'shell')) return;
  function bytes(b) {
    if (b instanceof ArrayBuffer) return Array.from(new Uint8Array(b));
    if (ArrayBuffer.isView(b)) return Array.from(new Uint8Array(b.buffer, b.byteOffset, b.byteLength));
    return b;
  }
  const api = Object.freeze({
    spawn: function (program, args, options, onEvent) {
      const ch = ipc.channel(onEvent);
      return ipc.invoke('plugin:shell|spawn', {
        program: program, args: args === undefined ? [] : args, options: options || {}, onEvent: ch,
      }).catch(function (e) { ipc.unregisterCallback(ch.id); throw e; });
    },
    execute: function (program, args, options) {
      return ipc.invoke('plugin:shell|execute', { program: program, args: args === undefined ? [] : args, options: options || {} });
    },
    stdinWrite: function (pid, buffer) { return ipc.invoke('plugin:shell|stdin_write', { pid: pid, buffer: bytes(buffer) }); },
    kill: function (pid) { return ipc.invoke('plugin:shell|kill', { pid: pid }); },
    open: function (path, openWith) { return ipc.invoke('plugin:shell|open', { path: path, with: openWith }); },
  });
  Object.defineProperty(g, 'shell', { value: api, enumerable: true, writable: false, configurable: false });
})
