// The settings window's script. In every window it first publishes
// window.VornaSettings (open and close the settings window); in the settings
// window (body id "settings-page") it then drives the page: the settings,
// the update controls and the read-only diagnosis of the index service.
//
// It talks to the host API directly (not through the page bridge). Every
// value that reaches markup goes through escapeHtml or is written as text.
'use strict';
(function () {
  // The shell's command call, looked up at each call: a page opened outside
  // the program fails at once with a script error, as the bridge's settings
  // calls do.
  const call = (cmd, args) => window.__VORNA_HOST__.invoke(cmd, args === undefined ? {} : args);

  window.VornaSettings = Object.freeze({
    open: () => call('open_settings'),
    close: () => call('close_settings'),
  });
  if (!document.body || document.body.id !== 'settings-page') return;

  const $ = (id) => document.getElementById(id);
  const nf = new Intl.NumberFormat('ko-KR');
  const DIAG_PERIOD_MS = 5000;
  // The installed service's socket (a development service has one of its own).
  const PRODUCT_SOCKET = '/run/vornafile/vornafile-engine.sock';
  // The pages' shared texts (this script is no module: it loads them itself).
  const format = import('./format.js');
  format.catch(() => {});

  const STATE_TEXT = { ready: '완료', indexing: '수집 중', queued: '대기', error: '실패' };
  const SYNC_TEXT = {
    watching: '최신 · 감시 중', applying: '반영 중', rescanning: '다시 확인 중',
    offline: '오프라인', unwatched: '감시 안 함', error: '감시 오류',
  };

  let S = null;

  function escapeHtml(s) {
    return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  }

  // A rejection's text: the shell rejects with a text; anything else is shown
  // as its message or as text.
  const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

  function say(id, text, cls) {
    const el = $(id);
    el.textContent = text || '';
    el.className = 'msg ' + (cls || '');
  }

  const two = (n) => String(n).padStart(2, '0');
  function clock(ms) {
    if (!ms) return '—';
    const d = new Date(ms);
    if (Number.isNaN(d.getTime())) return '—';
    return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  }

  function render(s) {
    S = s;
    const st = (s && s.settings) || {};
    const up = (s && s.update) || {};
    $('ver').textContent = 'v' + (s.version ?? '');
    $('autostart').checked = s.autostart === true;
    $('autostart').title = s.autostart_command == null ? '' : String(s.autostart_command);
    $(st.close_to_tray === true ? 'close-tray' : 'close-exit').checked = true;
    $('auto-check').checked = st.update_auto_check === true;
    // A re-render never overwrites what the user is typing.
    if (document.activeElement !== $('update-url')) {
      $('update-url').value = st.update_url == null ? '' : String(st.update_url);
    }
    const enabled = up.enabled === true;
    const last = up.last || null;
    $('check').disabled = !enabled;
    let text;
    if (!enabled) text = '업데이트 주소가 없어 비활성입니다.';
    else if (!last) text = '아직 확인하지 않았습니다.';
    else if (last.unavailable) text = `지금은 업데이트를 확인할 수 없습니다(현재 v${last.current ?? ''}). 나중에 다시 확인합니다.`;
    else if (last.available && last.apt_command) {
      // Installed from the package: apt installs the update, not this page.
      text = `새 버전 v${last.version ?? ''}이 있습니다(현재 v${last.current ?? ''}). 설치: ${last.apt_command}`;
    } else if (last.available) text = `새 버전 v${last.version ?? ''}이 있습니다(현재 v${last.current ?? ''}).`;
    else text = `최신 버전입니다(v${last.current ?? ''}).`;
    say('update-state', text, '');
    $('update-state').title = last && last.unavailable && last.reason != null ? String(last.reason) : '';
    $('update-actions').hidden = !(enabled && last && last.available === true && !last.apt_command);
    $('install').hidden = up.ready !== true;
    $('download').disabled = up.ready === true;
  }

  async function reload() {
    render(await call('get_settings'));
  }

  async function save(patch, msgId) {
    try {
      render(await call('set_settings', { patch }));
      say(msgId, '저장했습니다', 'ok');
    } catch (e) {
      say(msgId, '저장하지 못했습니다: ' + errText(e), 'warn');
      try { await reload(); } catch { /* the controls keep what they show */ }
    }
  }

  $('autostart').addEventListener('change', () => save({ autostart: $('autostart').checked }, 'general-msg'));
  for (const id of ['close-tray', 'close-exit']) {
    $(id).addEventListener('change', () => save({ close_to_tray: $('close-tray').checked }, 'general-msg'));
  }
  $('auto-check').addEventListener('change', () => save({ update_auto_check: $('auto-check').checked }, 'general-msg'));
  $('save-url').addEventListener('click', () => {
    const url = $('update-url').value.trim();
    if (url !== '' && !url.startsWith('https://')) {
      say('update-state', 'https:// 주소만 쓸 수 있습니다.', 'warn');
      return;
    }
    save({ update_url: url }, 'general-msg');
  });

  $('check').addEventListener('click', async () => {
    $('check').disabled = true;
    say('update-state', '확인하는 중…', '');
    try { await call('update_check'); } catch { /* the shell records it in update.last */ }
    try { await reload(); } catch (e) { say('general-msg', '설정을 읽지 못했습니다: ' + errText(e), 'warn'); }
  });
  $('download').addEventListener('click', async () => {
    $('download').disabled = true;
    say('update-state', '내려받아 검증하는 중…', '');
    let r;
    try {
      r = await call('update_download');
    } catch (e) {
      say('update-state', '내려받기 · 검증 실패: ' + errText(e), 'warn');
      $('download').disabled = false;
      return;
    }
    try { await reload(); } catch { /* the state line below still tells */ }
    say('update-state', `v${(r && r.version) ?? ''} 검증을 마쳤습니다(SHA-256 · 서명).`, 'ok');
  });
  $('install').addEventListener('click', () => {
    const last = S && S.update && S.update.last;
    $('confirm-text').textContent = `보르나파일을 닫고 v${(last && last.version) ?? ''} 설치를 시작할까요?`;
    $('confirm').hidden = false;
    $('confirm-yes').focus();
  });
  $('confirm-no').addEventListener('click', () => { $('confirm').hidden = true; });
  $('confirm-yes').addEventListener('click', async () => {
    $('confirm').hidden = true;
    try {
      await call('update_install');
      say('update-state', '설치를 시작했습니다. 보르나파일이 닫힙니다.', 'ok');
    } catch (e) {
      say('update-state', '설치를 시작하지 못했습니다: ' + errText(e), 'warn');
    }
  });

  const num = (v) => (typeof v === 'number' ? nf.format(v) : String(v ?? ''));

  // The installed service always runs; a development service runs only as
  // long as what started it.
  function serviceHint(info) {
    if (!info || typeof info !== 'object') return;
    let t = '빠른 검색 서비스는 이 설정과 관계없이 항상 실행됩니다(끄는 스위치 없음).';
    if (info.spawned_service_pid != null) {
      t = '지금은 이 프로그램이 띄운 개발용 서비스(pid ' + info.spawned_service_pid + ')를 씁니다: ' +
        '이 설정과 관계없이 보르나파일을 끝내면 함께 끝납니다.';
    } else if (typeof info.pipe === 'string' && info.pipe !== PRODUCT_SOCKET) {
      t = '지금은 따로 실행한 개발용 서버(' + info.pipe + ')를 씁니다: 이 설정과 관계없이 그 서버를 띄운 쪽에서 끝냅니다.';
    }
    $('service-hint').textContent = t;
  }

  async function diag() {
    let info = null;
    try { info = await call('app_info'); } catch { info = null; }
    serviceHint(info);
    const rows = [];
    const vols = $('vols');
    const body = vols.tBodies[0];
    try {
      const r = await call('engine', { request: { type: 'status' } });
      if (r && r.ok === true) {
        rows.push(['상태', '<span class="ok">정상</span>']);
        rows.push(['서비스 PID', escapeHtml(r.pid ?? '')]);
        rows.push(['프로토콜', escapeHtml(r.protocol ?? '')]);
        rows.push(['시작', escapeHtml(clock(r.started_ms))]);
        rows.push(['항목', escapeHtml(num(r.entries_total))]);
        const list = Array.isArray(r.volumes) ? r.volumes : [];
        body.replaceChildren(...list.map((v) => {
          const tr = document.createElement('tr');
          const state = String(v.state ?? '');
          let sync = '—';
          if (state === 'ready' && v.sync != null && v.sync !== '') sync = SYNC_TEXT[v.sync] ?? String(v.sync);
          for (const t of [String(v.mount ?? ''), STATE_TEXT[state] ?? state, sync, clock(v.last_checked_ms)]) {
            const td = document.createElement('td');
            td.textContent = t;
            tr.append(td);
          }
          return tr;
        }));
        vols.hidden = list.length === 0;
      } else {
        rows.push(['상태', `<span class="warn">상태 확인 실패</span> (${escapeHtml((r && r.code) ?? '')})`]);
        vols.hidden = true;
      }
    } catch (e) {
      // The shell's reason, and the command that starts an installed
      // service, as the main window shows them.
      // The head says what happens next, by the kind the rejection carries.
      let why = '';
      let head = '<span class="warn">응답 없음</span> — 서비스에 연결할 수 없습니다. 자동으로 다시 연결합니다.';
      try {
        const f = await format;
        why = f.unreachableHTML(errText(e));
        const t = f.unavailableText(f.unavailableKind(e));
        head = '<span class="warn">' + escapeHtml(t.diag[0]) + '</span> — ' + escapeHtml(t.diag[1]);
      } catch { why = escapeHtml(errText(e)); }
      rows.push(['상태', head + (why ? '<br>' + why : '')]);
      vols.hidden = true;
    }
    if (info && typeof info === 'object' && ('pipe' in info || 'pid' in info)) {
      // The engine's socket: the path of the socket the program connects to.
      rows.push(['소켓', escapeHtml(info.pipe ?? '')]);
      rows.push(['앱 PID', escapeHtml(info.pid ?? '')]);
    }
    $('diag').innerHTML = rows.map(([k, v]) => `<dt>${escapeHtml(k)}</dt><dd>${v}</dd>`).join('');
  }

  (async () => {
    try { await reload(); } catch (e) { say('general-msg', '설정을 읽지 못했습니다: ' + errText(e), 'warn'); }
  })();
  diag();
  setInterval(diag, DIAG_PERIOD_MS);
  $('refresh').addEventListener('click', diag);
})();
