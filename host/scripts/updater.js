// window.__VORN__.updater: check for a release, download it with progress events, install it.
(function () {
  'use strict';
  const g = window.__VORN__, ipc = window.__VORN_INTERNALS__;
  if (!g || !ipc || Object.prototype.hasOwnProperty.call(g, 'updater')) return;
  function Update(meta) {
    this.rid = meta.rid;
    this.available = true;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
    this.rawJson = meta.rawJson;
    this.downloadedBytesRid = undefined;
  }
  Update.prototype.download = function (onEvent, options) {
    const self = this;
    return ipc.invoke('plugin:updater|download', Object.assign({}, options, { onEvent: ipc.channel(onEvent), rid: this.rid }))
      .then(function (rid) { self.downloadedBytesRid = rid; });
  };
  Update.prototype.install = function () {
    if (this.downloadedBytesRid === undefined) return Promise.reject('Update.install called before Update.download');
    const self = this;
    return ipc.invoke('plugin:updater|install', { updateRid: this.rid, bytesRid: this.downloadedBytesRid })
      .then(function () { self.downloadedBytesRid = undefined; });
  };
  Update.prototype.downloadAndInstall = function (onEvent, options) {
    return ipc.invoke('plugin:updater|download_and_install', Object.assign({}, options, { onEvent: ipc.channel(onEvent), rid: this.rid }));
  };
  Update.prototype.close = function () { return ipc.invoke('plugin:resources|close', { rid: this.rid }); };
  const api = Object.freeze({
    Update: Update,
    check: function (options) {
      return ipc.invoke('plugin:updater|check', Object.assign({}, options)).then(function (meta) {
        return meta ? new Update(meta) : null;
      });
    },
  });
  Object.defineProperty(g, 'updater', { value: api, enumerable: true, writable: false, configurable: false });
})
