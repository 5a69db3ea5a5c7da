// The test page's own script: records what the desktop tests look at.
(function () {
  'use strict';
  window.VornaTest = { navigations: [] };
  const host = window.__VORNA_HOST__;
  if (host) {
    host.listen('vorna://navigate', (e) => { window.VornaTest.navigations.push(e.payload); });
  }
  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('status').textContent = '준비됨: ' + window.VornaBridge.kind;
  });
})();
