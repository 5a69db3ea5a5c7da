// The capacity explorer: where the space of the indexed volumes goes. Its
// scope is all volumes, one volume or one folder; for a scope it shows the
// space map of the direct children above their list, the folder list alone,
// or the largest files. One `size` request answers each view; the last answer
// is reused while its view kind, scope and global generation still hold.
//
// Scopes are written as the path module writes them: a volume's root is its
// mount with one trailing "/" (the crumb, the up step, the chip and the
// request all use that one text), and a folder below it is the mount without
// its trailing "/", then "/" and the segments:
//   crumbsOf("/home/u/docs")  on /home/u/  => 전체 저장소 › /home/u/ › docs
//   parentScope("/home/u/docs")            => "/home/u/"
//   parentScope("/home/u/")                => null (all volumes)
//   crumbsOf("/etc") on /                  => 전체 저장소 › / › etc ("/etc", never "//etc")
'use strict';

import { posix } from './paths.js';
import { esc, fmtBytes, fmtDate, icon, sizeText, sizeHTML, nf, unreachableHTML, unreachableTitle, unavailableKind } from './format.js';
import { VList } from './vlist.js';
import { createAtlas } from './spacemap.js';

export const BIG_LIMIT = 1000;
export const COLS_SHARE = 'minmax(220px, 2.4fr) 112px minmax(160px, 1.6fr) 136px';
// The search pane's columns, for the largest files.
export const COLS_SEARCH = 'minmax(220px, 2fr) 112px minmax(240px, 3fr) 136px';

const { SEP } = posix;

// The volume root that holds path: the longest of the mounts that holds it;
// else the file system's root for an absolute path; else the path itself.
export function volumeRootOf(path, mounts) {
  const m = posix.volumeOf(path, mounts);
  if (m !== null) return m;
  return path.startsWith(SEP) ? SEP : path;
}

// The breadcrumbs of a scope: all volumes, the root, then one crumb per
// segment behind the root, each pointing at the root without its trailing
// separator followed by the segments up to it.
export function crumbsOf(scope, mounts) {
  const out = [{ label: '전체 저장소', path: null }];
  if (scope === null || scope === undefined) return out;
  const root = volumeRootOf(scope, mounts);
  out.push({ label: root, path: root });
  const base = posix.trimSep(root) === SEP ? '' : posix.trimSep(root);
  const rest = posix.samePath(scope, root) ? '' : scope.slice(posix.trimSep(root).length);
  let path = base;
  for (const seg of rest.split(SEP)) {
    if (seg === '') continue;
    path += SEP + seg;
    out.push({ label: seg, path });
  }
  return out;
}

// One step up: null above a volume's root (all volumes); a volume's root
// itself, with its trailing separator, when the step lands on it; else the
// scope cut at its last separator.
export function parentScope(scope, mounts) {
  if (scope === null || scope === undefined) return null;
  const root = volumeRootOf(scope, mounts);
  if (posix.samePath(scope, root)) return null;
  const t = posix.trimSep(scope);
  const i = t.lastIndexOf(SEP);
  const up = i <= 0 ? SEP : t.slice(0, i);
  return posix.samePath(up, root) ? root : up;
}

const sizeKnown = (r) => r.size !== null && r.size !== undefined && r.size_state !== 'unknown';

// The share of a row in the scope: null ("—") or {bar (percent width of the
// fill, two decimals), text}.
export function share(r, total) {
  if (!sizeKnown(r) || !(total > 0)) return null;
  const pct = (r.size / total) * 100;
  const bar = r.size > 0 ? Math.max(pct, 1.5) : 0;
  const text = pct > 0 && pct < 0.1 ? '<0.1' : pct.toFixed(1);
  return { bar: bar.toFixed(2), text: text + '%' };
}

// The remainder aggregate as one line.
export function remainderText(r, fmtBytes, nf) {
  let t = `나머지 ${nf.format(r.count)}개 · `;
  t += r.size_state === 'unknown' ? '크기 미확인' : (r.size_state === 'partial' ? '확인된 ' : '') + fmtBytes(r.known_size);
  if (r.unknown_children) t += ` · 크기 미확인 ${nf.format(r.unknown_children)}개`;
  if (r.partial_children) t += ` · 일부 미확인 ${nf.format(r.partial_children)}개`;
  if (r.zero_children) t += ` · 0 B ${nf.format(r.zero_children)}개`;
  return t;
}

// The list rows of one reply: volume rows at the all-volumes level of the
// map, else the entry rows and the remainder row when some were omitted.
export function buildRows(res, scope, kind, volLabel, nf) {
  if (scope === null && kind === 'map') {
    const vols = (res.volumes || []).map((v) => ({
      ...v, vol: true, location: '', mtime_ms: null, label: volLabel(v.path),
    }));
    return vols.sort((a, b) => (b.size || 0) - (a.size || 0));
  }
  const rows = (res.rows || []).slice();
  const om = res.children && res.children.omitted;
  if (om) {
    rows.push({
      count: om.count, size: om.size, size_state: om.size_state, known_size: om.known_size,
      unknown_children: om.unknown_children, partial_children: om.partial_children, zero_children: om.zero_children,
      is_remainder: true, path: null, is_dir: false, name: `나머지 ${nf.format(om.count)}개 (개별 행 생략)`,
    });
  }
  return rows;
}

const PANE_HTML = `
<div class="toolbar">
  <button type="button" id="c-back" class="btn icon" title="뒤로 (Alt ←)" aria-label="뒤로" disabled>←</button>
  <button type="button" id="c-up" class="btn icon" title="상위 범위 (Alt ↑)" aria-label="상위 범위" disabled>↑</button>
  <nav id="c-crumbs" class="crumbs" aria-label="현재 범위"></nav>
  <div class="seg" role="group" aria-label="용량 보기">
    <button type="button" data-view="map" aria-pressed="true">▧ 지도</button>
    <button type="button" data-view="folders" aria-pressed="false">▤ 폴더별</button>
    <button type="button" data-view="bigfiles" aria-pressed="false">☷ 큰 파일</button>
  </div>
  <button type="button" id="c-find" class="btn bridge">⌕ 여기서 찾기</button>
</div>
<div id="c-summary" class="summary"></div>
<div class="selbar">
  <span id="c-selpath" class="sel-path"></span>
  <button type="button" id="c-zoom" class="btn" disabled>이 폴더로 확대 <kbd>Enter</kbd></button>
  <button type="button" id="c-open" class="btn" disabled>열기</button>
  <button type="button" id="c-reveal" class="btn" disabled>위치 열기</button>
  <button type="button" id="c-copy" class="btn" disabled>경로 복사</button>
</div>
<div id="cap-body" class="cap-body">
  <div id="c-atlas-wrap" class="atlas-wrap">
    <div class="atlas-head"><b>공간 지도</b> <span>면적: 현재 범위의 확인된 파일 크기</span><span id="c-map-caption" class="atlas-caption"></span></div>
    <div id="c-map" class="atlas" tabindex="0" role="listbox" aria-label="파일 크기 공간 지도"></div>
    <div id="c-map-note" class="atlas-note"></div>
  </div>
  <div id="c-wrap" class="grid-wrap cap-list">
    <div id="c-head" class="grid-head" role="row"></div>
    <div id="c-grid" class="grid" tabindex="0" role="grid" aria-label="용량 목록"></div>
    <div id="c-state" class="list-state" hidden></div>
  </div>
</div>`;

// Binds the explorer to the page. deps:
//   state, history, capacity  the page state S, back stacks H, capacity result C
//   bridge                    the page bridge
//   view                      the state-reading helpers of format.js (makeView)
//   connOk, connDown, retryNow, errText, openRow, copyPath, toast, goBack,
//   bridgeToSearch, snapCap   the main page's operations
// C is filled in place, so the page's QA state sees it. The page reads S.cap
// anew at each use: a back step replaces the object.
export function createCapacity(deps) {
  const { state: S, history: H, capacity: C, bridge, view } = deps;
  Object.assign(C, {
    token: 0, key: null, gen: null, ggen: null, res: null, rows: [], error: null,
    loading: false, stale: C.stale || false, selGone: null, selOmitted: false,
  });

  const pane = document.getElementById('cap-pane');
  if (!pane.querySelector('#c-grid')) pane.innerHTML = PANE_HTML;
  const $ = (id) => document.getElementById(id);
  const el = {
    back: $('c-back'), up: $('c-up'), crumbs: $('c-crumbs'), find: $('c-find'), summary: $('c-summary'),
    selpath: $('c-selpath'), zoom: $('c-zoom'), open: $('c-open'), reveal: $('c-reveal'), copy: $('c-copy'),
    atlasWrap: $('c-atlas-wrap'), map: $('c-map'), caption: $('c-map-caption'), note: $('c-map-note'),
    wrap: $('c-wrap'), head: $('c-head'), grid: $('c-grid'), state: $('c-state'),
    views: [...pane.querySelectorAll('[data-view]')],
  };

  const mounts = () => ((S.status && S.status.volumes) || []).map((v) => v.mount);
  const capKind = () => (S.cap.view === 'bigfiles' ? 'bigfiles' : 'map');
  const selPath = () => (S.cap.sel && S.cap.sel.path) || null;
  const rowIndexOf = (p) => (p === null ? -1 : C.rows.findIndex((r) => r.path === p));

  function volLabel(path) {
    const v = ((S.status && S.status.volumes) || []).find((x) => x.mount === path);
    return v ? [v.label, v.fs, v.media].filter((x) => x).join(' · ') : '';
  }

  const remText = (r) => remainderText(r, fmtBytes, nf);
  const omitted = () => (C.res && C.res.children && C.res.children.omitted) || null;
  function remainderNote() {
    const om = omitted();
    return om ? ' ' + remText(om) + '는 집계 칸이며 실제 경로가 없습니다. 개별 항목은 파일 검색에서 찾을 수 있습니다.' : '';
  }

  const list = new VList(el.grid, {
    count: () => C.rows.length,
    row: (i) => C.rows[i],
    isSel: (r) => isSelRow(r),
    html: (r) => capRowHTML(r),
    click: (i) => selectCap(C.rows[i], true),
    activate: (i) => activateCap(C.rows[i]),
  });

  function isSelRow(r) {
    const s = S.cap.sel;
    if (!s) return false;
    if (r.is_remainder) return !!s.is_remainder;
    return r.path !== null && r.path === s.path;
  }

  const atlas = createAtlas({
    els: { wrap: el.atlasWrap, map: el.map, caption: el.caption, note: el.note },
    S, C, esc, fmtBytes, nf, sizeText,
    hardlinkChip: (scope) => view.hardlinkChip(scope),
    volSets: () => view.volSets(),
    short: posix.short,
    volLabel: (r) => r.label || volLabel(r.path),
    remainderNote,
    selectCap: (r) => selectCap(r, false),
    zoomTo,
    toast: deps.toast,
    showListRow: (r) => {
      const i = C.rows.indexOf(r);
      if (i >= 0) list.scrollToIndex(i);
    },
  });

  // --- load ---------------------------------------------------------------

  async function loadCap(force) {
    const key = capKind() + '|' + (S.cap.scope ?? '');
    if (!force && key === C.key && C.ggen === S.gen && C.res && !C.error) {
      renderCap();
      return;
    }
    const token = ++C.token;
    C.loading = true;
    C.stale = false;
    renderCapChrome();
    renderCapSel();
    const req = { type: 'size', scope: S.cap.scope, view: capKind() };
    if (req.view === 'bigfiles') req.limit = BIG_LIMIT;
    let r;
    try {
      r = await bridge.engine(req);
    } catch (e) {
      if (token !== C.token) return;
      C.loading = false;
      C.error = { code: 'service_unavailable', message: deps.errText(e), kind: unavailableKind(e) };
      deps.connDown(e);
      renderCap();
      return;
    }
    if (token !== C.token) return;
    C.loading = false;
    if (!r || r.ok !== true) {
      C.error = { code: (r && r.code) || '', message: (r && r.message) || '' };
      C.res = null;
      C.rows = [];
      C.key = null;
      renderCap();
      list.setVirtTop(0);
      return;
    }
    deps.connOk();
    const sameKey = key === C.key;
    const prevRows = C.rows;
    if (!sameKey) C.selGone = null;
    C.error = null;
    C.key = key;
    C.gen = r.generation ?? null;
    C.res = r;
    C.ggen = r.global_generation ?? r.generation ?? null;
    C.rows = buildRows(r, S.cap.scope, capKind(), volLabel, nf);

    let found = -1;
    const sel = S.cap.sel;
    if (sel && sel.is_remainder) {
      found = C.rows.findIndex((x) => x.is_remainder);
      S.cap.sel = found >= 0 ? C.rows[found] : null;
    } else if (sel && sel.path) {
      found = rowIndexOf(sel.path);
      if (found >= 0) {
        S.cap.sel = C.rows[found];
      } else if (sameKey && prevRows.some((x) => x.path === sel.path)) {
        C.selGone = sel.vol ? sel.path : sel.name || posix.baseName(sel.path);
        C.selOmitted = !!omitted();
        S.cap.sel = null;
      }
    }
    renderCap();
    if (S.cap.vt) {
      list.setVirtTop(S.cap.vt);
      S.cap.vt = 0;
    } else if (found >= 0) {
      list.setVirtTop(0);
      list.scrollToIndex(found);
    } else {
      list.setVirtTop(0);
    }
  }

  // --- rendering ----------------------------------------------------------

  function renderCapChrome() {
    el.back.disabled = H.capacity.length === 0;
    el.up.disabled = S.cap.scope === null;
    const crumbs = crumbsOf(S.cap.scope, mounts());
    el.crumbs.innerHTML = crumbs.map((c, i) => {
      const last = i === crumbs.length - 1;
      return (i ? '<span class="sep" aria-hidden="true">›</span>' : '') +
        '<button type="button" class="crumb" data-path="' + esc(c.path ?? '') + '" title="' + esc(c.path ?? '모든 저장소') + '"' +
        (last ? ' aria-current="location"' : '') + '>' + esc(c.label) + '</button>';
    }).join('');
    for (const b of el.views) b.setAttribute('aria-pressed', b.dataset.view === S.cap.view ? 'true' : 'false');
    const map = S.cap.view === 'map';
    el.atlasWrap.hidden = !map;
    el.wrap.classList.toggle('full', !map);
    const big = S.cap.view === 'bigfiles';
    el.wrap.style.setProperty('--cols', big ? COLS_SEARCH : COLS_SHARE);
    const heads = big ? ['이름', '크기', '위치', '수정일'] : ['이름', '크기', '현재 범위 안 비율', '수정일'];
    const headHTML = heads.map((t, i) => i === 1
      ? '<span class="r" aria-sort="descending">' + t + '</span>' : '<span>' + t + '</span>').join('');
    if (el.head.innerHTML !== headHTML) el.head.innerHTML = headHTML;
  }

  function renderCapSummary() {
    let h = '';
    const res = C.res;
    if (!res) {
      h = C.loading ? '<span class="part">불러오는 중…</span>' : '';
    } else {
      const s = res.summary || {};
      const big = s.size_state === 'unknown' ? '크기 미확인' : fmtBytes(s.size);
      h += '<span class="total num">' + esc(big) + '</span>';
      h += '<span class="part">' + esc(view.scopeLabel(S.cap.scope)) + '</span>';
      if (s.size_state === 'partial') {
        h += '<span class="chip warn" title="읽지 못한 폴더나 크기를 모르는 파일이 있어 확인된 합계만 표시합니다">확인된 합계 · 일부 미확인</span>';
      }
      h += '<span class="part">' + esc(`파일 ${nf.format(s.files || 0)}개 · 폴더 ${nf.format(s.dirs || 0)}개`) + '</span>';
      if (s.unreadable_dirs) h += '<span class="part">' + esc(`읽지 못한 폴더 ${nf.format(s.unreadable_dirs)}개`) + '</span>';
      if (s.zero_files) h += '<span class="part">' + esc(`0 B 파일 ${nf.format(s.zero_files)}개`) + '</span>';
      if (view.indexingVolumes().length) h += '<span class="chip info">수집 중 · 확인된 합계</span>';
      h += view.scopeSyncChip(S.cap.scope) + view.hardlinkChip(S.cap.scope);
      const om = omitted();
      if (om) {
        const ch = res.children;
        h += '<span class="part">' + esc(`직계 항목 ${nf.format(ch.shown)} / ${nf.format(ch.total)}개 표시 · ` + remText(om) +
          ' · 개별 항목은 파일 검색에서 찾을 수 있습니다') + '</span>';
      }
      if (S.cap.scope === null) h += '<span id="c-scope-note" class="scope-note"></span>';
    }
    el.summary.innerHTML = h;
    const note = $('c-scope-note');
    if (note) view.paintNote(note);
    atlas.paintMapCaption();
  }

  function renderCapState() {
    let h = '';
    let err = false;
    if (C.error) {
      err = true;
      if (C.error.code === 'service_unavailable') {
        // While down, the latest poll's reason is the one that holds.
        const poll = S.conn === 'down' && S.downWhy;
        const text = poll ? S.downWhy : C.error.message;
        const t = unreachableTitle(poll ? S.downKind : C.error.kind);
        const why = unreachableHTML(text);
        h = '<div class="state-title">' + t.title + '</div><div>' + t.line + '</div>' +
          (why ? '<div class="state-why">' + why + '</div>' : '') +
          (t.retry ? '<button type="button" id="c-retry" class="btn">지금 다시 연결</button>' : '');
      } else if (C.error.code === 'not_found') {
        h = '<div class="state-title">이 폴더를 찾을 수 없습니다</div><div>' + esc((S.cap.scope ?? '') + ' — 마지막 색인 이후 바뀌었을 수 있습니다.') + '</div>' +
          '<button type="button" id="c-retry-up" class="btn">상위 범위로</button>';
      } else {
        h = '<div class="state-title">요청을 처리하지 못했습니다</div><div>' + esc(C.error.message || C.error.code) + '</div>';
      }
    } else if (C.res && C.rows.length === 0) {
      let t;
      if (capKind() === 'bigfiles') t = '이 범위에 파일이 없습니다';
      else if (S.cap.scope !== null) t = '빈 폴더입니다';
      else t = view.indexingVolumes().length ? '수집 중입니다' : '색인된 저장소가 없습니다';
      h = '<div class="state-title">' + t + '</div>';
    }
    el.state.innerHTML = h;
    el.state.hidden = h === '';
    el.state.classList.toggle('err', err);
  }

  function renderCapSel() {
    const s = S.cap.sel;
    let h;
    let title = '';
    if (s && s.is_remainder) {
      title = remText(s) + ' · 집계 전용, 실제 경로 없음 · 개별 항목은 파일 검색에서 찾을 수 있습니다';
      h = esc(title);
    } else if (s && s.path) {
      title = s.path;
      h = '<b>' + esc(s.vol ? s.path : s.name || posix.baseName(s.path)) + '</b> · ' + esc(s.path) +
        ('size' in s ? ' · ' + esc(sizeText(s)) : '');
    } else if (C.selGone !== null) {
      h = esc(C.selOmitted
        ? `선택했던 ${C.selGone}이(가) 현재 상위 목록에 없어 선택을 해제했습니다(삭제되었거나 나머지에 포함될 수 있음)`
        : `선택했던 ${C.selGone}이(가) 변경 반영으로 사라져 선택을 해제했습니다`);
    } else {
      h = '현재 범위 <b>' + esc(view.scopeLabel(S.cap.scope)) + '</b> · 지도 드라이브·폴더는 한 번 눌러 진입, 파일 칸은 선택 · 목록은 선택 후 Enter 또는 이름 클릭';
    }
    el.selpath.innerHTML = h;
    el.selpath.title = title;
    const withPath = !!(s && s.path);
    el.zoom.disabled = !(withPath && (s.is_dir || s.vol));
    el.copy.disabled = !withPath;
    el.open.disabled = el.reveal.disabled = !(withPath && !C.loading);
  }

  function capRowHTML(r) {
    if (r.is_remainder) {
      return '<span class="cell name" title="' + esc(r.name) + '"><em>' + esc(r.name) + '</em></span>' +
        '<span class="cell r num">' + sizeHTML(r) + '</span><span class="cell loc">집계 전용 · 실제 경로 없음</span><span class="cell"></span>';
    }
    const shown = r.vol ? r.path : r.name;
    let h = '<span class="cell name" title="' + esc(r.path) + '">' + icon(r) + '<em>' + esc(shown) + '</em></span>' +
      '<span class="cell r num">' + sizeHTML(r) + '</span>';
    if (capKind() === 'bigfiles') {
      h += '<span class="cell loc" title="' + esc(r.location) + '">' + esc(r.location) + '</span>';
    } else {
      const sh = share(r, C.res && C.res.summary ? C.res.summary.size : 0);
      h += sh === null ? '<span class="cell share">—</span>'
        : '<span class="cell share"><span class="bar"><i style="width:' + sh.bar + '%"></i></span><span class="pct num">' +
          esc(sh.text) + '</span></span>';
    }
    h += '<span class="cell date num">' + (r.vol ? '' : esc(fmtDate(r.mtime_ms))) + '</span>';
    return h;
  }

  function renderCap() {
    renderCapChrome();
    renderCapSummary();
    renderCapState();
    renderCapSel();
    list.render();
    if (S.cap.view === 'map') atlas.renderAtlas();
  }

  // --- selection and navigation --------------------------------------------

  function selectCap(r, fromList) {
    if (!r) return;
    S.cap.sel = r;
    C.selGone = null;
    renderCapSel();
    list.render();
    atlas.updateAtlasSel();
    if (!fromList) {
      const i = C.rows.indexOf(r);
      if (i >= 0) list.scrollToIndex(i);
    }
  }

  function activateCap(r) {
    if (!r || C.loading || C.error) return;
    if (r.is_remainder) {
      selectCap(r, true);
      deps.toast(remText(r) + ' · 집계 전용이며 실제 경로가 없습니다');
    } else if (r.is_dir || r.vol) {
      zoomTo(r.path);
    } else {
      selectCap(r, true);
      deps.openRow(r, false);
    }
  }

  function moveCap(delta) {
    if (!C.rows.length) return;
    const at = S.cap.sel && S.cap.sel.is_remainder ? C.rows.findIndex((x) => x.is_remainder) : rowIndexOf(selPath());
    let i;
    if (at < 0) i = delta > 0 ? 0 : C.rows.length - 1;
    else i = Math.max(0, Math.min(C.rows.length - 1, at + delta));
    selectCap(C.rows[i], false);
  }

  function capNav(scope, sel) {
    H.capacity.push({ kind: 'cap', cap: deps.snapCap() });
    S.cap.scope = scope;
    S.cap.sel = sel || null;
    S.cap.vt = 0;
    C.selGone = null;
    loadCap(true);
  }

  function zoomTo(path) {
    if (path && path !== S.cap.scope) capNav(path, null);
  }

  function goUp() {
    if (S.cap.scope === null) return;
    const parent = parentScope(S.cap.scope, mounts());
    // The folder just left, selected in the parent: at a volume's root that is
    // the volume's row, whose path is the mount text.
    const left = parent === null ? volumeRootOf(S.cap.scope, mounts()) : S.cap.scope;
    capNav(parent, { path: left, name: posix.baseName(left), is_dir: true, vol: parent === null });
  }

  function capKeys(e) {
    if (e.isComposing || e.keyCode === 229) return;
    const s = S.cap.sel;
    switch (e.key) {
      case 'ArrowDown': case 'ArrowRight': e.preventDefault(); moveCap(1); break;
      case 'ArrowUp': case 'ArrowLeft': e.preventDefault(); moveCap(-1); break;
      case ' ':
        e.preventDefault();
        if (!s && C.rows.length) selectCap(C.rows[0], false);
        break;
      case 'Enter':
        e.preventDefault();
        if (!s || !s.path) break;
        if (e.ctrlKey) {
          if (!C.loading) deps.openRow(s, true);
        } else if (s.is_dir || s.vol) {
          zoomTo(s.path);
        } else if (!C.loading) {
          deps.openRow(s, false);
        }
        break;
      case 'Backspace': e.preventDefault(); deps.goBack(); break;
      default: break;
    }
  }

  el.map.addEventListener('keydown', capKeys);
  el.grid.addEventListener('keydown', capKeys);
  el.back.addEventListener('click', () => deps.goBack());
  el.up.addEventListener('click', goUp);
  el.find.addEventListener('click', () => deps.bridgeToSearch());
  el.zoom.addEventListener('click', () => {
    const s = S.cap.sel;
    if (s && s.path && (s.is_dir || s.vol)) zoomTo(s.path);
  });
  el.open.addEventListener('click', () => { if (!C.loading && selPath()) deps.openRow(S.cap.sel, false); });
  el.reveal.addEventListener('click', () => { if (!C.loading && selPath()) deps.openRow(S.cap.sel, true); });
  el.copy.addEventListener('click', () => { if (selPath()) deps.copyPath(S.cap.sel); });
  el.crumbs.addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('button[data-path]') : null;
    if (!b) return;
    const path = b.dataset.path === '' ? null : b.dataset.path;
    if (path !== S.cap.scope) capNav(path, null);
  });
  for (const b of el.views) {
    b.addEventListener('click', () => {
      const v = b.dataset.view;
      if (v === S.cap.view) return;
      const cached = (v === 'bigfiles' ? 'bigfiles' : 'map') + '|' + (S.cap.scope ?? '') === C.key &&
        C.ggen === S.gen && C.res && !C.error;
      S.cap.view = v;
      S.cap.vt = 0;
      loadCap(false);
      if (cached) {
        list.setVirtTop(0);
        const i = C.rows.indexOf(S.cap.sel);
        if (i >= 0) list.scrollToIndex(i);
      }
    });
  }
  el.state.addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('button') : null;
    if (!b) return;
    if (b.id === 'c-retry') deps.retryNow();
    else if (b.id === 'c-retry-up') capNav(parentScope(S.cap.scope, mounts()), null);
  });

  return {
    loadCap,
    render: renderCap,
    renderSummary: renderCapSummary,
    goUp,
    clearMapBlock: atlas.clearBlock,
    virtTop: () => list.virtTop(),
    setVirtTop: (vt) => list.setVirtTop(vt),
    focus() {
      (S.cap.view === 'map' ? el.map : el.grid).focus({ preventScroll: true });
    },
    // Escape: a selection is cleared; true when there was one.
    escape() {
      if (!S.cap.sel) return false;
      S.cap.sel = null;
      renderCap();
      return true;
    },
  };
}
