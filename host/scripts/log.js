// window.__VORN__.log: records at the five levels, written by the host's logger.
(function () {
  'use strict';
  const api = window.__VORN__;
  if (!api || api.log || !window.__VORN_INTERNALS__) return;
  const I = window.__VORN_INTERNALS__;
  function at(level) {
    return function (message, options) {
      return I.invoke('plugin:log|log', { level: level, message: String(message), target: options && options.target });
    };
  }
  Object.defineProperty(api, 'log', {
    value: Object.freeze({ error: at(1), warn: at(2), info: at(3), debug: at(4), trace: at(5) }),
    enumerable: true, configurable: false, writable: false,
  });
})
