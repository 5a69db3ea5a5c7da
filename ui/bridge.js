// bridge.js: the pages' one road to the desktop program. Publishes
// window.VornaBridge before any other script of the page runs.
//   host   - the program's host API: each operation is one named command
//   none   - opened outside the program: every service operation is refused
//   a test harness's window.VornaMockBridge, taken as it is
(function () {
  'use strict';

  const OUTSIDE = 'service_unavailable: 앱 셸 밖에서 열려 서비스에 연결할 수 없습니다';

  function hostBridge(invoke) {
    return {
      kind: 'webkitgtk',
      engine: (request) => invoke('engine', { request }),
      // bytes: a row's path_bytes, the real path of a name shown with U+FFFD.
      open: (path, bytes) => invoke('open_path', typeof bytes === 'string' ? { path, path_bytes: bytes } : { path }),
      reveal: (path, bytes) => invoke('reveal_path', typeof bytes === 'string' ? { path, path_bytes: bytes } : { path }),
      info: () => invoke('app_info', {}),
      getSettings: () => invoke('get_settings', {}),
      setSettings: (patch) => invoke('set_settings', { patch }),
    };
  }

  function fallbackBridge() {
    const refuse = () => Promise.reject(OUTSIDE);
    return {
      kind: 'none',
      engine: refuse,
      open: refuse,
      reveal: refuse,
      info: () => Promise.resolve({}),
      getSettings: refuse,
      setSettings: refuse,
    };
  }

  function choose() {
    if (window.VornaMockBridge) return window.VornaMockBridge;
    const host = window.__VORNA_HOST__;
    // Looked up once: later changes of the global do not reach the bridge.
    const invoke = host && host.invoke;
    if (typeof invoke === 'function') return hostBridge(invoke.bind(host));
    return fallbackBridge();
  }

  window.VornaBridge = choose();
})();
