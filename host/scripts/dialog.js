// window.__VORN__.dialog: file choosers and message boxes.
(function () {
  'use strict';
  const g = window.__VORN__, ipc = window.__VORN_INTERNALS__;
  if (!g || !ipc || Object.prototype.hasOwnProperty.call(g, 'dialog')) return;
  function opts(o) { return typeof o === 'string' ? { title: o } : Object.assign({}, o); }
  function message(text, options, buttons) {
    const o = opts(options);
    return ipc.invoke('plugin:dialog|message', {
      message: String(text), title: o.title, kind: o.kind, buttons: buttons || o.buttons || 'Ok',
      okLabel: o.okLabel, cancelLabel: o.cancelLabel,
    });
  }
  const api = Object.freeze({
    open: function (options) { return ipc.invoke('plugin:dialog|open', opts(options)); },
    save: function (options) { return ipc.invoke('plugin:dialog|save', opts(options)); },
    message: function (text, options) { return message(text, options).then(function () {}); },
    ask: function (text, options) { return message(text, options, 'YesNo').then(function (r) { return r === 'Yes'; }); },
    confirm: function (text, options) { return message(text, options, 'OkCancel').then(function (r) { return r === 'Ok'; }); },
  });
  Object.defineProperty(g, 'dialog', { value: api, enumerable: true, writable: false, configurable: false });
})
