// Link handling: a web link opened in a new window (target _blank, or Ctrl/Shift with the click) goes
// to the default browser through the opener instead of the web view.
(function () {
  'use strict';
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    let link = null;
    for (let i = 0; i < path.length; i++) {
      if (path[i] && path[i].nodeName === 'A') { link = path[i]; break; }
    }
    if (!link || !link.href || typeof link.href !== 'string') return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(link.href); } catch (err) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    const ipc = window.__VORN_INTERNALS__;
    if (!ipc) return;
    e.preventDefault();
    ipc.invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) {
      console.error('Could not open ' + url.href + ': ' + err);
    });
  });
})
