// The duplicate review pane: pages through the service's duplicate
// candidates 100 paths at a time, shows them grouped, and keeps the list of
// excluded paths in the desktop program's settings. It never compares
// contents and never changes a file.
//
// normalizePaths is the pane's pre-check of an exclusion list. It applies the
// service's own rules for excluded paths (absolute POSIX paths, taken as they
// are; the service stays the final judge), so that what the pane shows as
// applied is what the service will echo:
//   "/srv//data/./x/../y/"  => "/srv/data/y"
//   "/a /b "                => "/a /b "        (a Linux name may end in blanks)
//   "/"                     => "/"
//   "relative", "/..", "/a\tb"  => refused
'use strict';

import { posix } from './paths.js';

export const PAGE = 100;
const MAX_ENTRIES = 64;
const MAX_UTF16_UNITS = 32768;

export const MSG = Object.freeze({
  notList: '제외 경로는 목록이어야 합니다.',
  tooMany: '제외 경로는 최대 64개입니다.',
  notText: '제외 경로는 문자열이어야 합니다.',
  tooLong: '제외 경로 목록 전체 합계는 32,768자까지입니다.',
  badPath: '/로 시작하는 절대 경로를 입력하세요.',
  nothingToAdd: '추가할 절대 경로를 입력하세요.',
  unreadable: '경로 제외 설정을 읽을 수 없습니다. 앱 업데이트 후 다시 확인하세요.',
  echo: '제외 설정을 적용할 수 없습니다. 서비스 업데이트가 필요합니다.',
});

// Control characters as the service counts them: C0, DEL and C1.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

// One entry in normalised form, or null when the service would refuse it.
function normalizeOne(entry) {
  const sep = posix.SEP;
  if (CONTROL.test(entry) || !entry.startsWith(sep)) return null;
  const kept = [];
  for (const part of entry.split(sep)) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (kept.length === 0) return null; // climbs above the root
      kept.pop();
      continue;
    }
    kept.push(part);
  }
  return sep + kept.join(sep);
}

const units = (list) => list.reduce((n, s) => n + s.length, 0);

// Checks and normalises an exclusion list: {ok: true, paths} with each
// normalised path once (first occurrence kept, order kept), or {ok: false,
// error} with the first failure's text.
export function normalizePaths(list) {
  if (!Array.isArray(list)) return { ok: false, error: MSG.notList };
  if (list.length > MAX_ENTRIES) return { ok: false, error: MSG.tooMany };
  if (list.some((s) => typeof s !== 'string')) return { ok: false, error: MSG.notText };
  if (units(list) > MAX_UTF16_UNITS) return { ok: false, error: MSG.tooLong };
  const paths = [];
  for (const entry of list) {
    const p = normalizeOne(entry);
    if (p === null) return { ok: false, error: MSG.badPath };
    if (!paths.some((q) => posix.samePath(q, p))) paths.push(p);
  }
  if (units(paths) > MAX_UTF16_UNITS) return { ok: false, error: MSG.tooLong };
  return { ok: true, paths };
}

// Same entries in the same order, compared as the path module compares.
export function samePaths(a, b) {
  return a.length === b.length && a.every((p, i) => posix.samePath(p, b[i]));
}

// The editor's lines: split at line feeds (a carriage return before one
// goes too), each trimmed, empty ones dropped.
export function editorLines(text) {
  return String(text).split(/\r?\n/).map((s) => s.trim()).filter((s) => s !== '');
}

// A rejection's text without the transport prefix.
const reasonOf = (e) =>
  String(e && typeof e === 'object' && 'message' in e ? e.message : e).replace(/^service_unavailable:\s*/, '');

function create(deps) {
  const { bridge, state, esc, fmtBytes, fmtDate, icon, openRow, copyPath } = deps;
  const chipOf = typeof deps.scopeSyncChip === 'function' ? deps.scopeSyncChip : () => '';
  // A few words for why the service cannot be used (the page knows).
  const downWord = typeof deps.downWord === 'function' ? deps.downWord : () => '서비스 연결 끊김';
  const $ = (id) => document.getElementById(id);
  const el = {
    scope: $('d-scope'), refresh: $('d-refresh'), count: $('d-exclusion-count'), input: $('d-exclusion-input'),
    add: $('d-exclusion-add'), list: $('d-exclusion-list'), apply: $('d-exclusion-apply'),
    status: $('d-exclusion-status'), selpath: $('d-selpath'), open: $('d-open'), reveal: $('d-reveal'),
    copy: $('d-copy'), band: $('d-band'), groups: $('d-groups'), prev: $('d-prev'), page: $('d-page'), next: $('d-next'),
  };

  const D = {
    scope: null, offset: 0, next: 0, gen: null, total: 0, groups: 0, rows: [], sel: null,
    busy: false, stale: true, error: null, token: 0, scroll: 0,
  };
  const E = {
    ready: false, loading: false, saving: false, loaded: false, applied: [], draft: [],
    message: '', failed: false, listKey: null,
  };
  let previousConn = state.conn;
  let scopesHTML = null;

  const active = () => state.mode === 'dup';
  const usable = () => E.ready && !E.loading && !E.saving && !D.busy && !D.stale && !D.error && state.conn === 'ok';
  const PENDING = '아직 적용하지 않은 변경이 있습니다. 적용을 눌러 저장하세요.';

  function resetResults() {
    D.token++;
    Object.assign(D, { offset: 0, next: 0, gen: null, rows: [], sel: null, total: 0, groups: 0, busy: false, stale: true, error: null, scroll: 0 });
  }

  // The applied list out of a settings view, or a thrown failure text.
  function listOf(view) {
    const raw = view && view.settings && view.settings.duplicate_excluded_paths;
    if (!Array.isArray(raw)) throw MSG.unreadable;
    const n = normalizePaths(raw);
    if (!n.ok) throw n.error;
    return n.paths;
  }

  async function readSettings(force = false) {
    if (E.loading || E.saving) return;
    E.loading = true;
    E.ready = false;
    E.failed = false;
    if (active()) {
      el.groups.innerHTML = '';
      band();
    }
    try {
      const list = listOf(await bridge.getSettings());
      const changed = !E.loaded || !samePaths(list, E.applied);
      if (changed) {
        E.applied = list;
        E.draft = list.slice();
        resetResults();
      }
      E.ready = true;
      E.loaded = true;
      E.message = samePaths(E.draft, E.applied)
        ? '추가·제거 후 적용을 누르면 저장하고 후보를 다시 확인합니다.'
        : '아직 적용하지 않은 변경이 있습니다.';
      if (active()) {
        if (changed || force || D.stale || D.error) {
          load(D.offset, !changed, true);
        } else {
          render();
          el.groups.scrollTop = D.scroll;
        }
      }
    } catch (e) {
      E.failed = true;
      E.message = '설정을 불러오지 못했습니다: ' + reasonOf(e) + ' · 새로 확인을 눌러 다시 시도하세요.';
      if (active()) el.groups.innerHTML = '';
    } finally {
      E.loading = false;
      exclusions();
      if (active()) band();
    }
  }

  function addExclusions() {
    if (!E.ready || E.saving) return;
    const lines = editorLines(el.input.value);
    if (lines.length === 0) {
      E.failed = true;
      E.message = MSG.nothingToAdd;
    } else {
      const n = normalizePaths(E.draft.concat(lines));
      if (n.ok) {
        E.draft = n.paths;
        el.input.value = '';
        E.failed = false;
        E.message = PENDING;
      } else {
        E.failed = true;
        E.message = n.error;
      }
    }
    exclusions();
  }

  function removeExclusion(i) {
    if (!E.ready || E.saving || !(i >= 0 && i < E.draft.length)) return;
    E.draft = E.draft.filter((_, k) => k !== i);
    E.failed = false;
    E.message = PENDING;
    exclusions();
  }

  async function applyExclusions() {
    if (!E.ready || E.saving) return;
    E.saving = true;
    E.failed = false;
    band();
    try {
      const n = normalizePaths(E.draft);
      if (!n.ok) throw n.error;
      const list = listOf(await bridge.setSettings({ duplicate_excluded_paths: n.paths }));
      E.applied = list;
      E.draft = list.slice();
      resetResults();
      E.message = `저장했습니다 · 현재 제외 ${list.length}개 · 하위 포함`;
      E.saving = false;
      if (active()) {
        render();
        load(0, false, true);
      }
    } catch (e) {
      E.failed = true;
      E.message = '저장하지 못했습니다. 기존 적용값을 유지합니다: ' + reasonOf(e);
    } finally {
      E.saving = false;
      exclusions();
      if (active()) band();
    }
  }

  async function load(offset, keepScroll = false, fresh = false) {
    if (!E.ready || E.saving) return;
    const token = ++D.token;
    D.busy = true;
    D.error = null;
    const sent = E.applied.slice();
    const req = { type: 'duplicates', scope: D.scope, offset, limit: PAGE, exclude_paths: sent };
    if (!fresh && D.gen !== null) req.generation = D.gen;
    band();
    const fail = (text) => {
      if (token !== D.token) return;
      Object.assign(D, { busy: false, error: reasonOf(text), rows: [], sel: null, total: 0, groups: 0 });
      render();
    };
    let r;
    try {
      r = await bridge.engine(req);
    } catch (e) {
      fail(e);
      return;
    }
    if (token !== D.token) return;
    if (!r || r.ok !== true) {
      if (r && r.code === 'restart_required') {
        D.gen = null;
        load(0, false, true);
        return;
      }
      fail((r && (r.message || r.code)) || '');
      return;
    }
    // A service that ignored the exclusions must not look as if it had
    // applied them.
    if (sent.length > 0 || Object.hasOwn(r, 'exclude_paths')) {
      if (!Array.isArray(r.exclude_paths)) return fail(MSG.echo);
      const echo = normalizePaths(r.exclude_paths);
      if (!echo.ok) return fail(echo.error);
      if (!samePaths(echo.paths, sent)) return fail(MSG.echo);
    }
    if (r.newer === true) {
      D.gen = null;
      load(offset, keepScroll, true);
      return;
    }
    const total = Number(r.total) || 0;
    if (offset >= total && offset > 0) {
      load(total > 0 ? Math.floor((total - 1) / PAGE) * PAGE : 0, false, true);
      return;
    }
    D.offset = offset;
    // A page the service cut at its byte bound holds only its first
    // `cut.rows` rows: the next page begins after them.
    D.next = offset + (r.cut ? Number(r.cut.rows) || 0 : PAGE);
    D.gen = r.generation ?? null;
    D.total = total;
    D.groups = Number(r.total_groups) || 0;
    D.rows = Array.isArray(r.rows) ? r.rows : [];
    D.sel = D.sel ? D.rows.find((x) => x.path === D.sel.path) || null : null;
    D.stale = false;
    D.busy = false;
    render();
    el.groups.scrollTop = keepScroll ? D.scroll : 0;
  }

  function render() {
    scopes();
    if (!E.ready) {
      el.groups.innerHTML = '';
      band();
      return;
    }
    const order = [];
    const byKey = new Map();
    D.rows.forEach((r, i) => {
      let g = byKey.get(r.group_key);
      if (!g) {
        g = [];
        byKey.set(r.group_key, g);
        order.push(g);
      }
      g.push(i);
    });
    let h = '';
    for (const g of order) {
      const first = D.rows[g[0]];
      h += '<section class="dup-group"><h3>' + esc(first.name) + ' · ' + esc(fmtBytes(first.size)) + ' · ' +
        esc(first.group_count) + '개 경로';
      if (g.length < first.group_count) h += '<span class="mini">이 페이지 ' + g.length + '개 · 다른 페이지에 이어짐</span>';
      h += '</h3>';
      for (const i of g) {
        const r = D.rows[i];
        const p = esc(r.path);
        h += '<div class="grid-row" role="row" data-i="' + i + '" aria-selected="false">' +
          '<span class="cell name" title="' + p + '">' + icon(r) + '<em>' + esc(r.name) + '</em></span>' +
          '<span class="cell loc" title="' + p + '">' + esc(r.location) + '</span>' +
          '<span class="cell date num">' + esc(fmtDate(r.mtime_ms)) + '</span></div>';
      }
      h += '</section>';
    }
    if (!order.length) {
      const msg = D.busy ? '후보를 확인하고 있습니다.' : D.error ? '새로 확인을 눌러 다시 시도하세요.'
        : '이 범위에 같은 이름과 알려진 크기의 파일 후보가 없습니다.';
      h = '<p class="dup-message">' + msg + '</p>';
    }
    el.groups.innerHTML = h;
    band();
  }

  function bandText() {
    if (!E.ready) return E.failed ? '제외 설정을 확인하지 못해 후보를 조회하지 않았습니다' : '제외 경로 설정을 불러오는 중…';
    if (E.saving) return '기존 제외값 유지 · 새 제외 설정을 저장하는 중…';
    if (state.conn === 'down') {
      return downWord() + ' · 이전 후보는 최신 여부를 확인할 수 없습니다';
    }
    if (D.error) return '후보를 불러오지 못했습니다 · ' + D.error;
    if (D.stale && !D.busy) return '변경된 후보를 다시 확인해야 합니다';
    if (D.busy) return '후보를 확인하는 중…';
    const nf = new Intl.NumberFormat('ko-KR');
    return `${nf.format(D.groups)}개 후보 그룹 · ${nf.format(D.total)}개 파일 경로`;
  }

  function band() {
    const text = bandText() + ' · ' + (D.scope === null ? '모든 색인된 저장소' : D.scope);
    const chip = chipOf(D.scope) || '';
    el.band.innerHTML = esc(text) + (chip ? ' ' + chip : '');
    el.groups.setAttribute('aria-busy', D.busy ? 'true' : 'false');
    const pageable = E.ready && !E.saving && !D.busy && state.conn !== 'down';
    el.prev.disabled = !(pageable && D.offset > 0);
    el.next.disabled = !(pageable && D.next > D.offset && D.next < D.total);
    if (D.total > 0) {
      const nf = new Intl.NumberFormat('ko-KR');
      const last = Math.min(D.offset + D.rows.length, D.total);
      el.page.textContent = `${D.offset + 1}–${last} / ${nf.format(D.total)} 경로`;
    } else {
      el.page.textContent = '';
    }
    exclusions();
    selLine();
  }

  function exclusions() {
    el.scope.disabled = !(E.ready && !E.loading && !E.saving);
    el.refresh.disabled = E.loading || E.saving;
    const editable = E.ready && !E.saving;
    el.input.disabled = !editable;
    el.add.disabled = !editable;
    el.apply.disabled = !(editable && !samePaths(E.draft, E.applied));
    el.count.textContent = E.loaded ? `현재 제외 ${E.applied.length}개 · 경로 자신·하위 포함` : '설정 확인 전';
    el.status.textContent = E.loading ? '제외 경로 설정을 불러오는 중…' : E.saving ? '제외 경로를 저장하는 중…' : E.message;
    el.status.classList.toggle('warn', E.failed && !E.loading && !E.saving);
    const key = JSON.stringify([E.draft, E.ready, E.saving]);
    if (key !== E.listKey) {
      E.listKey = key;
      el.list.innerHTML = E.draft.map((p, i) =>
        '<li><code>' + esc(p) + '</code><button type="button" class="btn" data-i="' + i + '" aria-label="' +
        esc(p + ' 제외 목록에서 제거') + '"' + (editable ? '' : ' disabled') + '>제거</button></li>').join('');
    }
  }

  function scopes() {
    const ready = ((state.status && state.status.volumes) || []).filter((v) => v.state === 'ready');
    let h = '<option value="">모든 색인된 저장소</option>';
    for (const v of ready) h += '<option value="' + esc(v.mount) + '">' + esc(v.mount + (v.label ? ' · ' + v.label : '')) + '</option>';
    if (D.scope !== null && !ready.some((v) => v.mount === D.scope)) {
      h += '<option value="' + esc(D.scope) + '">' + esc(D.scope + ' · 이전 범위') + '</option>';
    }
    if (h !== scopesHTML) {
      scopesHTML = h;
      el.scope.innerHTML = h;
    }
    el.scope.value = D.scope ?? '';
  }

  function selLine() {
    const p = D.sel ? D.sel.path : null;
    el.selpath.textContent = p ?? '빈 영역은 선택 · 이름과 아이콘은 열기';
    el.selpath.title = p ?? '';
    const on = p !== null && usable();
    el.open.disabled = el.reveal.disabled = el.copy.disabled = !on;
    for (const row of el.groups.querySelectorAll('.grid-row')) {
      const sel = p !== null && D.rows[Number(row.dataset.i)] && D.rows[Number(row.dataset.i)].path === p;
      row.classList.toggle('sel', !!sel);
      row.setAttribute('aria-selected', sel ? 'true' : 'false');
    }
  }

  function act(reveal) {
    if (usable() && D.sel) openRow(D.sel, reveal);
  }

  el.groups.addEventListener('click', (e) => {
    const row = e.target instanceof Element ? e.target.closest('.grid-row') : null;
    if (!row || !el.groups.contains(row) || e.detail > 1) return;
    el.groups.focus({ preventScroll: true });
    if (!usable()) return;
    const r = D.rows[Number(row.dataset.i)];
    if (!r) return;
    D.sel = r;
    selLine();
    if (e.target.closest('.name > em, .name > .ico')) act(false);
  });
  el.groups.addEventListener('keydown', (e) => {
    if (e.isComposing || e.keyCode === 229 || !usable()) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      act(e.ctrlKey);
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (!D.rows.length) return;
      const at = D.sel ? D.rows.findIndex((x) => x.path === D.sel.path) : -1;
      const i = at < 0 ? 0 : Math.max(0, Math.min(D.rows.length - 1, at + (e.key === 'ArrowDown' ? 1 : -1)));
      D.sel = D.rows[i];
      selLine();
      const rowEl = el.groups.querySelector('.grid-row[data-i="' + i + '"]');
      if (rowEl) rowEl.scrollIntoView({ block: 'nearest' });
    }
  });
  el.open.addEventListener('click', () => act(false));
  el.reveal.addEventListener('click', () => act(true));
  el.copy.addEventListener('click', () => {
    if (usable() && D.sel) copyPath(D.sel);
  });
  el.scope.addEventListener('change', () => {
    if (!E.ready || E.loading || E.saving) {
      el.scope.value = D.scope ?? '';
      return;
    }
    D.scope = el.scope.value === '' ? null : el.scope.value;
    D.sel = null;
    D.gen = null;
    load(0, false, true);
  });
  el.refresh.addEventListener('click', () => {
    D.scroll = el.groups.scrollTop;
    readSettings(true);
  });
  el.prev.addEventListener('click', () => load(Math.max(0, D.offset - PAGE)));
  el.next.addEventListener('click', () => load(D.next));
  el.add.addEventListener('click', addExclusions);
  el.apply.addEventListener('click', applyExclusions);
  el.list.addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('button[data-i]') : null;
    if (b) removeExclusion(Number(b.dataset.i));
  });

  return {
    enter() {
      scopes();
      readSettings();
      el.groups.focus({ preventScroll: true });
    },
    leave() {
      D.scroll = el.groups.scrollTop;
    },
    invalidate() {
      D.stale = true;
      if (active()) {
        D.scroll = el.groups.scrollTop;
        load(D.offset, true, true);
      }
    },
    statusChanged() {
      const conn = state.conn;
      if (previousConn === 'down' && conn === 'ok') {
        D.stale = true;
        if (active()) load(D.offset, true, true);
      }
      previousConn = conn;
      if (active()) {
        scopes();
        band();
      }
    },
    // For inspection by tests; nothing in the page reads it.
    state: { D, E },
  };
}

if (typeof window !== 'undefined') window.VornaDup = Object.freeze({ create });
