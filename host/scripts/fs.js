// window.__VORN__.fs: thin bindings over the fs commands, with the same argument shapes. Byte answers
// become Uint8Array, times become Date, watches take a callback and answer a stop function.
// The host calls this function with { baseDirectories: { Audio: 1, ... } }, its own table.
(function (config) {
  'use strict';
  const I = window.__VORN_INTERNALS__;
  const root = window.__VORN__;
  if (!I || !root || root.fs || !Object.isExtensible(root)) return;
  function call(cmd, args) { return I.invoke('plugin:fs|' + cmd, args); }
  function text(p) { return p instanceof URL ? p.toString() : String(p); }
  function date(ms) { return typeof ms === 'number' ? new Date(ms) : null; }
  const BaseDirectory = Object.freeze(Object.assign({}, config.baseDirectories));
  function FileHandle(rid) { this.rid = rid; }
  FileHandle.prototype.read = function (buffer) {
    if (buffer.byteLength === 0) return Promise.resolve(0);
    return call('read', { rid: this.rid, len: buffer.byteLength }).then(function (b) {
      const bytes = new Uint8Array(b);
      buffer.set(bytes);
      return bytes.length === 0 ? null : bytes.length;
    });
  };
  FileHandle.prototype.close = function () { return I.invoke('plugin:resources|close', { rid: this.rid }); };
  function watchWith(paths, cb, options, delayMs) {
    const o = options || {};
    const ch = I.channel(cb);
    const list = Array.isArray(paths) ? paths.map(text) : [text(paths)];
    return call('watch', { paths: list, options: { baseDir: o.baseDir, recursive: !!o.recursive, delayMs: delayMs }, onEvent: ch })
      .then(function (rid) { return function () { return call('unwatch', { rid: rid }); }; },
        function (e) { I.unregisterCallback(ch.id); throw e; });
  }
  const fs = {
    BaseDirectory: BaseDirectory,
    exists: function (path, options) { return call('exists', { path: text(path), options: options }); },
    stat: function (path, options) {
      return call('stat', { path: text(path), options: options }).then(function (s) {
        return Object.assign({}, s, { mtime: date(s.mtime), atime: date(s.atime), birthtime: date(s.birthtime) });
      });
    },
    mkdir: function (path, options) { return call('mkdir', { path: text(path), options: options }); },
    readDir: function (path, options) { return call('read_dir', { path: text(path), options: options }); },
    readFile: function (path, options) {
      return call('read_file', { path: text(path), options: options }).then(function (b) { return new Uint8Array(b); });
    },
    readTextFile: function (path, options) { return call('read_text_file', { path: text(path), options: options }); },
    writeTextFile: function (path, data, options) { return call('write_text_file', { path: text(path), data: String(data), options: options }); },
    rename: function (oldPath, newPath, options) { return call('rename', { oldPath: text(oldPath), newPath: text(newPath), options: options }); },
    remove: function (path, options) { return call('remove', { path: text(path), options: options }); },
    open: function (path, options) { return call('open', { path: text(path), options: options }).then(function (rid) { return new FileHandle(rid); }); },
    watch: function (paths, cb, options) {
      const delay = options && typeof options.delayMs === 'number' ? options.delayMs : 2000;
      return watchWith(paths, cb, options, delay);
    },
    watchImmediate: function (paths, cb, options) { return watchWith(paths, cb, options, undefined); },
  };
  Object.defineProperty(root, 'fs', { value: Object.freeze(fs), enumerable: true, configurable: false, writable: false });
})
