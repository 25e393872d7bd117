// window.__VORN__.opener: URLs and files with their default programs, folders showing an item.
(function () {
  'use strict';
  const g = window.__VORN__, ipc = window.__VORN_INTERNALS__;
  if (!g || !ipc || Object.prototype.hasOwnProperty.call(g, 'opener')) return;
  const api = Object.freeze({
    openUrl: function (url, openWith) { return ipc.invoke('plugin:opener|open_url', { url: url, with: openWith }); },
    openPath: function (path, openWith) { return ipc.invoke('plugin:opener|open_path', { path: path, with: openWith }); },
    revealItemInDir: function (paths) {
      return ipc.invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(paths) ? paths : [paths] });
    },
  });
  Object.defineProperty(g, 'opener', { value: api, enumerable: true, writable: false, configurable: false });
})
