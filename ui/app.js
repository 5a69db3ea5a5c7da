// The main window page: mode switch, status poll and connection state, back
// stacks, page-wide keys, open/reveal/copy with their toasts, and the search
// pane. The capacity explorer and the duplicates pane plug in at the two
// hooks marked "Pane hook" below.
'use strict';

import { baseName, isUnder } from './paths.js';
import { esc, fmtBytes, fmtDate, icon, nf, volStateText, excludedText, makeView, unreachableHTML, unreachableTitle, downWord, unavailableKind } from './format.js';
import { createCapacity } from './capacity.js';
import { VList, ROW_H } from './vlist.js';
import { RowPage, paintSearchRow } from './searchrows.js';

const PAGE = 200; // rows per search request
const COLS_SEARCH = 'minmax(220px, 2.2fr) 112px minmax(180px, 3fr) 136px';
const TOAST_MS = 2600;
// Status poll periods: while indexing, idle, after a refused status, while down.
const POLL_INDEXING_MS = 1000;
const POLL_IDLE_MS = 4000;
const POLL_REFUSED_MS = 2000;
const POLL_DOWN_MS = 1500;
const TITLES = { search: '파일 검색', capacity: '용량 탐색', dup: '중복 정리' };

// Page state, back stacks, the search result set and the capacity result.
const S = {
  mode: 'search',
  conn: 'connecting',
  gen: null,
  status: null,
  statusAt: undefined,
  statusErr: null,
  downWhy: '', // the shell's text of the last status call it could not deliver
  downKind: 'down', // and why it reached no service, as the shell's rejection says (ui/unavailable.js)
  search: { query: '', scope: null, sort: 'name', desc: false, sel: null, vt: 0 },
  cap: { scope: null, view: 'map', sel: null, vt: 0 },
};
const H = { search: [], capacity: [] };
const R = {
  token: 0, gen: null, ready: false, total: 0, pages: new Map(), pending: new Set(), error: null,
  elapsed: 0, wantVt: null, stale: false, busy: false, shown: null, refreshing: false, again: false, selGone: null,
};
// The capacity result; the capacity explorer fills it.
const C = { stale: false };

window.VornaApp = { state: S, results: R, capacity: C, history: H };

const bridge = window.VornaBridge;
const view = makeView(S);
const $ = (id) => document.getElementById(id);
const el = {
  app: $('app'), status: $('status'), toast: $('toast'), q: $('q'), back: $('s-back'), scope: $('s-scope'),
  note: $('s-scope-note'), selpath: $('s-selpath'), open: $('s-open'), reveal: $('s-reveal'), copy: $('s-copy'),
  tocap: $('s-tocap'), band: $('s-band'), wrap: $('s-wrap'), head: $('s-head'), grid: $('s-grid'), state: $('s-state'),
  panes: { search: $('search-pane'), capacity: $('cap-pane'), dup: $('dup-pane') },
};
el.wrap.style.setProperty('--cols', COLS_SEARCH);

// ---------------------------------------------------------------- feedback

let toastTimer = 0;
function toast(msg) {
  el.toast.textContent = msg;
  el.toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.toast.hidden = true; }, TOAST_MS);
}

function errText(e) {
  const t = String(e && e.message ? e.message : e);
  return t.replace(/^service_unavailable:\s*/, '');
}

// A row whose name is not UTF-8 shows it with U+FFFD and carries the real
// bytes in path_bytes: open and reveal send those, and a copied path, which
// can only be the text shown, says that it is not the exact name.
function openRow(r, reveal) {
  if (!r || !r.path) return;
  const call = reveal ? bridge.reveal(r.path, r.path_bytes) : bridge.open(r.path, r.path_bytes);
  Promise.resolve(call).then(
    () => toast((reveal ? '위치를 열었습니다' : '열었습니다') + ': ' + (r.vol ? r.path : r.name)),
    (e) => toast('열 수 없습니다: ' + errText(e)));
}

function copyPath(r) {
  if (!r || !r.path) return;
  const path = r.path;
  const done = () => toast(r.path_bytes === undefined ? '경로를 복사했습니다'
    : '경로를 복사했습니다 · 이름에 글자로 나타낼 수 없는 바이트가 있어 실제 경로와 다릅니다');
  const cb = navigator.clipboard;
  if (cb && typeof cb.writeText === 'function') {
    cb.writeText(path).then(done, () => fallbackCopy(path, done));
  } else {
    fallbackCopy(path, done);
  }
}

// The copy command reports failure by returning false as well as by
// throwing; only a true return means the text is on the clipboard.
function fallbackCopy(text, done) {
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.cssText = 'position:fixed;top:0;left:0;opacity:0;pointer-events:none';
  document.body.appendChild(ta);
  ta.select();
  let copied = false;
  try {
    copied = document.execCommand('copy') === true;
  } catch {
    copied = false;
  }
  ta.remove();
  if (copied) done();
  else toast('복사하지 못했습니다');
}

// ---------------------------------------------------------------- pane hooks

// Pane hook: the duplicates pane. dup.js (a classic script that runs before
// this module) publishes window.VornaDup; without it the mode shows an empty pane.
const NO_DUP = { enter() {}, leave() {}, invalidate() {}, statusChanged() {} };
let dup = NO_DUP;

// Pane hook: the capacity explorer. ./capacity.js plugs in here with
//   import { createCapacity } from './capacity.js';
//   const cap = createCapacity(capDeps);
// and must offer the members of NO_CAP. Until then the mode keeps its empty
// container and the mode switch works.
const NO_CAP = {
  loadCap() {}, // (reset) load C for S.cap, keep C.gen = the loaded global generation
  render() {}, // render the whole pane
  renderSummary() {}, // re-render the summary after a status reply or connection change
  virtTop() { return S.cap.vt; }, // the list's virtual top
  setVirtTop() {}, // (vt) move the list
  focus() {}, // focusCap(): c-map in the map view, else c-grid, without scrolling
  goUp() {}, // Alt+Up
  escape() { return false; }, // Escape: clear the selection; true when it did something
  clearMapBlock() {}, // any key press clears the space map's folder-click block
};
const capDeps = {
  bridge, state: S, capacity: C, history: H, view, esc, fmtBytes, fmtDate, icon, nf,
  connOk: () => connOk(), connDown: (e) => connDown(e), retryNow: () => retryNow(), errText, toast, openRow, copyPath,
  snapCap: () => snapCap(), bridgeToSearch: () => bridgeToSearch(), goBack: () => goBack(),
  renderBack: () => renderBackButtons(),
};
const cap = createCapacity(capDeps);
void NO_CAP;

// ---------------------------------------------------------------- modes

function showMode(m) {
  if (m === S.mode) return;
  if (S.mode === 'search') S.search.vt = list.virtTop();
  else if (S.mode === 'capacity') S.cap.vt = cap.virtTop();
  else dup.leave();
  S.mode = m;
  for (const k of Object.keys(el.panes)) el.panes[k].hidden = k !== m;
  for (const b of document.querySelectorAll('.mode-switch [data-mode]')) {
    b.setAttribute('aria-pressed', String(b.dataset.mode === m));
  }
  document.title = '보르나파일 · ' + TITLES[m];
}

function switchMode(m) {
  if (m === S.mode) return;
  showMode(m);
  if (m === 'search') {
    if (R.stale || !R.ready) resetSearch(S.search.vt);
    else list.setVirtTop(S.search.vt);
    renderSearch();
    el.q.focus();
  } else if (m === 'capacity') {
    if (C.stale || C.ggen !== S.gen || !C.res) cap.loadCap(true);
    else {
      cap.render();
      cap.setVirtTop(S.cap.vt);
    }
    cap.focus();
  } else {
    dup.enter();
  }
}

// ---------------------------------------------------------------- status poll

let pollTimer = 0;
function schedulePoll(ms) {
  clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, ms);
}

function renderVisibleSummary() {
  if (S.mode === 'search') renderSearchBand();
  else if (S.mode === 'capacity') cap.renderSummary();
}

function poll() {
  bridge.engine({ type: 'status' }).then((rep) => {
    if (!rep || !rep.ok) {
      S.statusErr = { code: rep && rep.code, message: rep && rep.message };
      renderStatus();
      renderVisibleSummary();
      dup.statusChanged();
      schedulePoll(POLL_REFUSED_MS);
      return;
    }
    S.status = rep;
    S.statusAt = Date.now();
    S.statusErr = null;
    connOk();
    if (rep.generation !== S.gen) {
      const first = S.gen === null;
      S.gen = rep.generation;
      if (!first) onGeneration();
    }
    renderStatus();
    renderScopeOptions();
    renderVisibleSummary();
    dup.statusChanged();
    schedulePoll(rep.indexing ? POLL_INDEXING_MS : POLL_IDLE_MS);
  }, (e) => {
    connDown(e);
    schedulePoll(POLL_DOWN_MS);
  });
}

// The boxes that say why the service cannot be used follow the latest poll.
function showDownWhy() {
  renderStatus();
  if (S.mode === 'search') renderSearchState();
  else if (S.mode === 'capacity') cap.render();
  else dup.statusChanged();
}

function onGeneration() {
  dup.invalidate();
  if (S.mode === 'search') refreshSearch();
  else R.stale = true;
  if (S.mode === 'capacity') {
    S.cap.vt = cap.virtTop();
    cap.loadCap(true);
  } else {
    C.stale = true;
  }
}

function connOk() {
  if (S.conn === 'ok') return;
  const was = S.conn;
  S.conn = 'ok';
  renderStatus();
  if (was !== 'down') return;
  if (S.mode === 'search') resetSearch(list.virtTop());
  else R.stale = true;
  if (S.mode === 'capacity') cap.loadCap(true);
  else C.stale = true;
}

// `e`: the rejection of the call that reached no service. Its text and kind
// are the latest reason, whichever call met it: a reason from an earlier
// outage never stands for this one.
function connDown(e) {
  if (e !== undefined) {
    const why = errText(e);
    const kind = unavailableKind(e);
    const changed = why !== S.downWhy || kind !== S.downKind;
    S.downWhy = why;
    S.downKind = kind;
    if (S.conn === 'down' && changed) showDownWhy();
  }
  if (S.conn === 'down') return;
  S.conn = 'down';
  dup.statusChanged();
  renderStatus();
  if (S.mode === 'search') {
    renderSearchBand();
    renderSearchState();
  } else {
    cap.renderSummary();
  }
  schedulePoll(POLL_DOWN_MS);
}

function retryNow() {
  schedulePoll(0);
  if (S.mode === 'search') resetSearch(list.virtTop());
  else if (S.mode === 'capacity') cap.loadCap(true);
}

function renderStatus() {
  el.status.innerHTML = view.statusHTML();
}

// ---------------------------------------------------------------- history

const copyOf = (x) => JSON.parse(JSON.stringify(x));

function snapSearch() {
  const s = copyOf(S.search);
  if (S.mode === 'search') s.vt = list.virtTop();
  return s;
}

function snapCap() {
  const c = copyOf(S.cap);
  if (S.mode === 'capacity') c.vt = cap.virtTop();
  return c;
}

function renderBackButtons() {
  el.back.disabled = H.search.length === 0;
  const cb = $('c-back');
  if (cb) cb.disabled = H.capacity.length === 0;
}

function goBack() {
  if (S.mode === 'dup') return;
  const stack = S.mode === 'search' ? H.search : H.capacity;
  const e = stack.pop();
  if (!e) return;
  if (e.kind === 'bridge') {
    showMode(e.from);
    S.search = e.search;
    S.cap = e.cap;
    el.q.value = S.search.query;
    if (e.from === 'search') {
      resetSearch(S.search.vt);
      renderSearch();
      C.stale = true;
      el.q.focus();
    } else {
      cap.loadCap(true);
      R.stale = true;
      cap.focus();
    }
  } else if (e.kind === 'scope') {
    S.search = e.search;
    el.q.value = S.search.query;
    resetSearch(S.search.vt);
    renderSearch();
  } else if (e.kind === 'cap') {
    S.cap = e.cap;
    cap.loadCap(true);
    cap.focus();
  }
  renderBackButtons();
}

function bridgeToCapacity() {
  const sel = S.search.sel;
  if (!sel || !sel.path) return;
  H.capacity.push({ kind: 'bridge', from: 'search', search: snapSearch(), cap: snapCap() });
  S.search.vt = list.virtTop();
  S.cap.scope = sel.is_dir ? sel.path : sel.location;
  S.cap.view = 'map';
  S.cap.vt = 0;
  S.cap.sel = sel.is_dir ? null : copyOf(sel);
  showMode('capacity');
  cap.loadCap(true);
  cap.focus();
  renderBackButtons();
}

function bridgeToSearch() {
  H.search.push({ kind: 'bridge', from: 'capacity', search: snapSearch(), cap: snapCap() });
  S.cap.vt = cap.virtTop();
  S.search.scope = S.cap.scope ?? null;
  const sel = S.search.sel;
  if (sel && S.search.scope !== null && !(sel.path && isUnder(sel.path, S.search.scope))) S.search.sel = null;
  S.search.vt = 0;
  showMode('search');
  el.q.value = S.search.query;
  resetSearch(0);
  renderSearch();
  el.q.focus();
}

// ---------------------------------------------------------------- search: requests

// Keys in byte order, as every object the programs build.
function searchRequest(offset, gen, limit = PAGE) {
  const q = { desc: S.search.desc };
  if (gen !== undefined) q.generation = gen;
  Object.assign(q, { limit, offset, query: S.search.query, scope: S.search.scope, sort: S.search.sort, type: 'search' });
  return q;
}

const canOpenSearch = () => R.ready && !R.refreshing;
const hasRows = () => !(R.error && !R.ready);

function clearSelIndex() {
  const sel = S.search.sel;
  if (sel && sel.path) sel.index = null;
}

function resetSearch(vt) {
  const tok = ++R.token;
  R.gen = null;
  R.ready = false;
  R.pending = new Set();
  R.wantVt = vt;
  R.stale = false;
  R.busy = true;
  R.refreshing = false;
  const p = Math.floor((vt || 0) / ROW_H / PAGE);
  const req = searchRequest(p * PAGE);
  renderSearchBand();
  bridge.engine(req).then((rep) => {
    if (tok !== R.token) return;
    R.busy = false;
    if (!rep.ok) {
      R.error = { code: rep.code, message: rep.message };
      renderSearch();
      return;
    }
    connOk();
    if (tok !== R.token) return; // the reconnection started a newer set
    R.ready = true;
    R.gen = rep.generation;
    R.total = rep.total;
    R.elapsed = rep.elapsed_ms;
    R.error = null;
    R.shown = { query: req.query, scope: req.scope };
    R.pages = new Map();
    putRows(p, rep);
    clearSelIndex();
    const want = R.wantVt || 0;
    R.wantVt = null;
    renderSearch(want);
    if (R.again) {
      R.again = false;
      refreshSearch();
    }
  }, (e) => {
    if (tok !== R.token) return;
    R.busy = false;
    R.ready = false;
    R.error = { code: 'service_unavailable', message: errText(e), kind: unavailableKind(e) };
    connDown(e);
    renderSearch();
  });
}

function needRows(first, last) {
  if (!R.ready || R.error || S.conn === 'down') return;
  const to = Math.floor(Math.max(first, last - 1) / PAGE);
  for (let p = Math.floor(first / PAGE); p <= to; p++) fetchPage(p);
}

function fetchPage(p) {
  if (R.pages.has(p) || R.pending.has(p)) return;
  fetchRows(p, 0);
}

// Stores a reply's rows in slot p, after those the slot holds. A page that
// the service cut at its byte bound holds only its first `cut.rows` rows:
// the rest of the slot is asked for after them, in the same generation.
function putRows(p, rep) {
  const part = new RowPage(rep.rows);
  const page = R.pages.get(p);
  if (page) page.follow(part);
  else R.pages.set(p, part);
  const have = R.pages.get(p).count();
  if (rep.cut && part.length > 0 && have < PAGE && p * PAGE + have < R.total) fetchRows(p, have);
}

// Asks for slot p's rows from its row `have` on.
function fetchRows(p, have) {
  R.pending.add(p);
  const tok = R.token;
  bridge.engine(searchRequest(p * PAGE + have, R.gen, PAGE - have)).then((rep) => {
    if (tok !== R.token) return;
    R.pending.delete(p);
    if (!rep.ok) {
      if (rep.code === 'restart_required') {
        resetSearch(list.virtTop());
        return;
      }
      R.error = { code: rep.code, message: rep.message, page: p };
      renderSearch();
      return;
    }
    putRows(p, rep);
    // Rows out of view are drawn when they scroll in.
    const on = list.drawn();
    if (p * PAGE + have < on.last && (p + 1) * PAGE > on.first) list.schedule();
    if (rep.newer) refreshSearch();
  }, (e) => {
    if (tok !== R.token) return;
    R.pending.delete(p);
    R.error = { code: 'service_unavailable', message: errText(e), kind: unavailableKind(e), page: p };
    connDown(e);
    renderSearch();
  });
}

function refreshSearch() {
  if (S.conn === 'down') return;
  if (!R.ready) {
    if (R.busy) R.again = true;
    // A set whose first page or last check was refused is asked again: the
    // new generation may well have made the request answerable.
    else if (R.error && R.error.code !== 'service_unavailable') resetSearch(list.virtTop());
    return;
  }
  if (R.refreshing) {
    R.again = true;
    return;
  }
  const tok = R.token;
  const p = Math.floor(list.virtTop() / ROW_H / PAGE);
  R.refreshing = true;
  renderSearchSel();
  bridge.engine(searchRequest(p * PAGE)).then((rep) => {
    if (tok !== R.token) return;
    if (!rep.ok) {
      R.refreshing = false;
      R.ready = false;
      R.error = { code: rep.code, message: rep.message };
      renderSearch();
      return;
    }
    connOk();
    if (tok !== R.token) return;
    if (rep.generation === R.gen) {
      finishRefresh();
      return;
    }
    const vt = list.virtTop(); // taken before the size changes under it
    const ntok = ++R.token;
    R.gen = rep.generation;
    R.total = rep.total;
    R.elapsed = rep.elapsed_ms;
    R.error = null;
    R.pending = new Set();
    R.pages = new Map();
    putRows(p, rep);
    clearSelIndex();
    renderSearch(vt);
    verifySearchSel(ntok).then(finishRefresh);
  }, (e) => {
    if (tok !== R.token) return;
    R.refreshing = false;
    R.error = { code: 'service_unavailable', message: errText(e), kind: unavailableKind(e) };
    connDown(e);
    renderSearch();
  });
}

function finishRefresh() {
  R.refreshing = false;
  renderSearchSel();
  if (R.again) {
    R.again = false;
    refreshSearch();
  }
}

// Keeps the selection by path across a refresh; releases it only when the
// service confirms the item is gone.
function verifySearchSel(tok) {
  const sel = S.search.sel;
  if (!sel || !sel.path) return Promise.resolve();
  for (const [p, rows] of R.pages) {
    const i = rows.indexOfPath(sel.path);
    if (i >= 0) {
      Object.assign(sel, rows.row(i), { index: p * PAGE + i });
      return Promise.resolve();
    }
  }
  const name = sel.name || baseName(sel.path);
  const req = { desc: false, limit: 1000, offset: 0, query: name, scope: sel.location ?? null, sort: 'name', type: 'search' };
  return bridge.engine(req).then((rep) => {
    if (tok !== R.token || S.search.sel !== sel) return;
    const hit = rep.ok && rep.rows.find((r) => r.path === sel.path);
    if (hit) {
      Object.assign(sel, hit);
      return;
    }
    if ((rep.ok && rep.total <= rep.rows.length) || rep.code === 'not_found') {
      S.search.sel = null;
      R.selGone = name;
      list.render();
    }
  }, () => {});
}

// ---------------------------------------------------------------- search: selection and keys

function rowAt(i) {
  const rows = R.pages.get(Math.floor(i / PAGE));
  return rows ? rows.row(i % PAGE) : undefined;
}

function selectSearch(i) {
  if (!R.ready || i < 0 || i >= R.total) return;
  const r = rowAt(i);
  S.search.sel = r ? Object.assign(copyOf(r), { index: i }) : { index: i, path: null };
  R.selGone = null;
  list.scrollToIndex(i);
  list.render();
  renderSearchSel();
}

function moveSearch(delta) {
  if (!R.ready || R.total === 0) return;
  const sel = S.search.sel;
  let from;
  if (sel && sel.index !== null && sel.index !== undefined) from = sel.index;
  else {
    const v = list.visible();
    from = delta > 0 ? v.first - 1 : v.last;
  }
  selectSearch(Math.min(Math.max(from + delta, 0), R.total - 1));
}

function isSel(r, i) {
  const sel = S.search.sel;
  if (!sel) return false;
  if (sel.path) {
    // Two names that are not UTF-8 may show the same text.
    if (r.path !== sel.path || r.path_bytes !== sel.path_bytes) return false;
    sel.index = i;
    return true;
  }
  if (sel.index !== i) return false;
  Object.assign(sel, copyOf(r), { index: i });
  queueMicrotask(renderSearchSel);
  return true;
}

const list = new VList(el.grid, {
  count: () => (hasRows() ? R.total : 0),
  row: rowAt,
  isSel,
  paint: (rowEl, r) => paintSearchRow(rowEl, r, R.shown ? R.shown.query : S.search.query),
  need: needRows,
  click: (i) => selectSearch(i),
  activate: (i) => {
    if (!canOpenSearch()) return;
    selectSearch(i);
    const r = rowAt(i);
    const sel = S.search.sel;
    if (r && sel && sel.path === r.path && sel.path_bytes === r.path_bytes) openRow(sel, false);
  },
});

const composing = (e) => e.isComposing || e.keyCode === 229;

el.q.addEventListener('input', () => {
  S.search.query = el.q.value;
  S.search.sel = null;
  R.selGone = null;
  resetSearch(0);
  renderSearchSel();
});

el.q.addEventListener('keydown', (e) => {
  if (composing(e)) return;
  if (e.key === 'ArrowDown') {
    e.preventDefault();
    el.grid.focus({ preventScroll: true });
    moveSearch(1);
  } else if (e.key === 'Enter') {
    e.preventDefault();
    if (!canOpenSearch()) return;
    const sel = S.search.sel;
    if (sel && sel.path) openRow(sel, e.ctrlKey);
    else {
      el.grid.focus({ preventScroll: true });
      moveSearch(1);
    }
  }
});

el.grid.addEventListener('keydown', (e) => {
  if (composing(e)) return;
  let handled = true;
  switch (e.key) {
    case 'ArrowDown': moveSearch(1); break;
    case 'ArrowUp': moveSearch(-1); break;
    case 'PageDown': moveSearch(list.pageRows()); break;
    case 'PageUp': moveSearch(-list.pageRows()); break;
    case 'Home': selectSearch(0); break;
    case 'End': if (R.total > 0) selectSearch(R.total - 1); break;
    case 'Enter': if (canOpenSearch()) openRow(S.search.sel, e.ctrlKey); break;
    default:
      handled = false;
      if (e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey) el.q.focus();
  }
  if (handled) e.preventDefault();
});

el.head.addEventListener('click', (e) => {
  const b = e.target.closest('[data-sort]');
  if (!b) return;
  const k = b.dataset.sort;
  if (k === S.search.sort) S.search.desc = !S.search.desc;
  else {
    S.search.sort = k;
    S.search.desc = k === 'size' || k === 'mtime';
  }
  // A row number means nothing in the new order: a selection keeps only its
  // path, and one that never had a path is dropped.
  if (S.search.sel && !S.search.sel.path) S.search.sel = null;
  clearSelIndex();
  resetSearch(0);
  renderSortHead();
});

el.scope.addEventListener('change', () => {
  H.search.push({ kind: 'scope', search: snapSearch() });
  S.search.scope = el.scope.value === '' ? null : el.scope.value;
  S.search.sel = null;
  R.selGone = null;
  resetSearch(0);
  renderSearch();
});

el.back.addEventListener('click', goBack);
el.open.addEventListener('click', () => canOpenSearch() && openRow(S.search.sel, false));
el.reveal.addEventListener('click', () => canOpenSearch() && openRow(S.search.sel, true));
el.copy.addEventListener('click', () => copyPath(S.search.sel));
el.tocap.addEventListener('click', bridgeToCapacity);
el.state.addEventListener('click', (e) => {
  const b = e.target.closest('button');
  if (!b) return;
  if (b.id === 's-retry') retryNow();
  else if (b.id === 's-scope-all') {
    S.search.scope = null;
    resetSearch(0);
    renderSearch();
  }
});

// ---------------------------------------------------------------- search: rendering

function queryDesc(query, scope) {
  return (query ? '· 이름에 “' + esc(query) + '” 포함' : '· 모든 파일과 폴더') + ' · ' + esc(view.scopeLabel(scope));
}

function renderSearchBand() {
  const waiting = !R.ready && R.busy;
  const earlier = waiting && R.shown !== null && hasRows() && R.total > 0;
  el.grid.setAttribute('aria-busy', String(waiting));
  el.grid.classList.toggle('stale', earlier);
  let left;
  if (R.error && !R.ready) left = '<b>결과를 불러오지 못했습니다</b>';
  else if (earlier) left = '<span class="chip off">조회 중</span> 이전 결과 ' + nf.format(R.total) + '개 ' + queryDesc(R.shown.query, R.shown.scope);
  else if (waiting) left = '찾는 중…';
  else left = '<b class="num">' + nf.format(R.total) + '개</b> ' + queryDesc(S.search.query, S.search.scope);
  let right = view.scopeSyncChip(S.search.scope);
  const pending = view.indexingVolumes();
  if (pending.length) {
    const tip = pending.map((v) => v.mount).join(' ') + '는 아직 결과에 없습니다. 지금 결과는 색인을 마친 저장소 기준이며 그대로 쓸 수 있습니다.';
    right += '<span class="chip info" title="' + esc(tip) + '">검색 가능 · 수집 중 · 일부 결과</span>';
  }
  if (R.ready) right += '<span class="num">' + (R.elapsed < 10 ? R.elapsed.toFixed(1) : Math.round(R.elapsed)) + ' ms</span>';
  el.band.innerHTML = '<span class="band-left">' + left + '</span><span class="band-right">' + right + '</span>';
}

function stateBox(title, text, button, err, more = '') {
  el.state.hidden = false;
  el.state.classList.toggle('err', err);
  el.state.innerHTML = '<div class="state-title">' + esc(title) + '</div>' + (text ? '<div>' + esc(text) + '</div>' : '') +
    (more ? '<div class="state-why">' + more + '</div>' : '') +
    (button ? '<button type="button" class="btn" id="' + button[0] + '">' + esc(button[1]) + '</button>' : '');
}

function renderSearchState() {
  const e = R.error;
  if (S.conn === 'down' || (e && e.code === 'service_unavailable')) {
    // The shell's reason names how to start an installed service that is
    // down; while down, the latest poll's reason is the one that holds.
    const poll = (S.conn === 'down' && S.downWhy) || !(e && e.message);
    const why = poll ? S.downWhy : e.message;
    const t = unreachableTitle(poll ? S.downKind : e.kind);
    stateBox(t.title, (t.refused || !t.retry ? '' : '상주 수집 서비스가 실행 중이 아니거나 연결이 끊겼습니다. ') + t.line,
      t.retry ? ['s-retry', '지금 다시 연결'] : null, true, unreachableHTML(why));
  } else if (e && e.page !== undefined && R.ready) {
    stateBox('결과 일부를 받지 못했습니다', (e.message || e.code) + ' (' + e.code + ')', ['s-retry', '다시 시도'], true);
  } else if (e && e.code === 'not_found') {
    stateBox('검색 범위를 찾을 수 없습니다', S.search.scope + ' 폴더가 마지막 색인에 없습니다.', ['s-scope-all', '모든 저장소에서 찾기'], true);
  } else if (e) {
    stateBox('요청을 처리하지 못했습니다', e.message || e.code, null, true);
  } else if (R.ready && R.total === 0) {
    const busy = view.indexingVolumes().length > 0;
    if (S.search.query) {
      stateBox('“' + S.search.query + '”와 일치하는 항목이 없습니다',
        busy ? '아직 수집 중인 저장소가 있어 결과가 늘어날 수 있습니다.' : '검색 범위를 넓히거나 다른 이름으로 찾아보세요.', null, false);
    } else if (busy) {
      stateBox('수집 중입니다', '색인된 항목부터 바로 표시됩니다.', null, false);
    } else {
      stateBox('이 범위에 항목이 없습니다', '', null, false);
    }
  } else {
    el.state.hidden = true;
    el.state.innerHTML = '';
  }
}

function renderSearchSel() {
  const sel = S.search.sel;
  if (sel && sel.path) {
    el.selpath.innerHTML = '<b>' + esc(sel.name || baseName(sel.path)) + '</b> · <span title="' + esc(sel.path) + '">' + esc(sel.path) + '</span>';
  } else if (R.selGone !== null) {
    el.selpath.innerHTML = '선택했던 <b>' + esc(R.selGone) + '</b>이(가) 변경 반영으로 사라져 선택을 해제했습니다';
  } else if (R.ready && R.total > 0) {
    el.selpath.textContent = '선택한 항목 없음 · 행을 눌러 선택하고 Enter로 엽니다';
  } else {
    el.selpath.textContent = '';
  }
  const has = !!(sel && sel.path);
  el.copy.disabled = !has;
  el.tocap.disabled = !has;
  for (const b of [el.open, el.reveal]) {
    b.disabled = !has || !canOpenSearch();
    if (has && !canOpenSearch()) b.title = '결과를 새로 고치는 중입니다';
    else b.removeAttribute('title');
  }
}

function renderSortHead() {
  for (const b of el.head.querySelectorAll('[data-sort]')) {
    if (b.dataset.sort === S.search.sort) b.setAttribute('aria-sort', S.search.desc ? 'descending' : 'ascending');
    else b.removeAttribute('aria-sort');
  }
}

let scopeSig = null;
function renderScopeOptions() {
  view.paintNote(el.note);
  const s = view.volSets();
  const sig = JSON.stringify([
    s.ready.map((v) => [v.mount, v.label]), s.pending.map((v) => [v.mount, v.state, v.optical]),
    s.failed.map((v) => [v.mount, v.error]), s.excluded.map((x) => [x.mount, x.reason, x.detail]), S.search.scope,
  ]);
  if (sig === scopeSig) return;
  scopeSig = sig;
  const opt = (value, text, disabled) => '<option value="' + esc(value) + '"' + (disabled ? ' disabled' : '') + '>' + esc(text) + '</option>';
  let h = opt('', view.allLabel(), false);
  if (s.ready.length) h += '<optgroup label="검색 가능">' + s.ready.map((v) => opt(v.mount, v.mount + (v.label ? ' ' + v.label : ''), false)).join('') + '</optgroup>';
  const waiting = [...s.pending, ...s.failed];
  if (waiting.length) h += '<optgroup label="아직 검색되지 않음">' + waiting.map((v) => opt(v.mount, v.mount + ' — ' + volStateText(v), true)).join('') + '</optgroup>';
  if (s.excluded.length) h += '<optgroup label="검색 대상 아님">' + s.excluded.map((x) => opt(x.mount, x.mount + ' — ' + excludedText(x), true)).join('') + '</optgroup>';
  const scope = S.search.scope;
  if (scope !== null && !s.ready.some((v) => v.mount === scope)) h += '<optgroup label="현재 범위">' + opt(scope, scope, false) + '</optgroup>';
  el.scope.innerHTML = h;
  el.scope.value = scope ?? '';
  if (el.scope.selectedIndex < 0) el.scope.selectedIndex = 0;
}

// Everything of the pane; vt moves the list there first when given.
function renderSearch(vt) {
  renderBackButtons();
  renderScopeOptions();
  renderSortHead();
  renderSearchBand();
  renderSearchState();
  if (vt !== undefined) list.setVirtTop(vt);
  else list.render();
  renderSearchSel();
}

// ---------------------------------------------------------------- page-wide keys, settings, navigation

document.addEventListener('keydown', (e) => {
  cap.clearMapBlock();
  if (composing(e)) return;
  if (e.ctrlKey && !e.altKey && (e.key === 'f' || e.key === 'F')) {
    e.preventDefault();
    if (S.mode === 'search') {
      el.q.focus();
      el.q.select();
    }
  } else if (e.altKey && e.key === 'ArrowLeft') {
    e.preventDefault();
    goBack();
  } else if (e.altKey && e.key === 'ArrowUp') {
    e.preventDefault();
    if (S.mode === 'capacity') cap.goUp();
  } else if (e.key === 'Escape') {
    if (S.mode === 'search' && S.search.query) {
      S.search.query = '';
      el.q.value = '';
      S.search.sel = null;
      R.selGone = null;
      resetSearch(0);
      renderSearchSel();
      el.q.focus();
    } else if (S.mode === 'capacity') {
      cap.escape();
    }
  }
});

function openSettings() {
  const vs = window.VornaSettings;
  if (vs && typeof vs.open === 'function') vs.open();
}

function navigate(mode) {
  if (mode === 'settings') openSettings();
  else if (mode === 'search' || mode === 'capacity' || mode === 'dup') switchMode(mode);
}

for (const b of document.querySelectorAll('.mode-switch [data-mode]')) {
  b.addEventListener('click', () => switchMode(b.dataset.mode));
}
$('settings-open').addEventListener('click', openSettings);

// The shell's host API (installed by the program before any page script)
// offers listen(name, handler) -> promise; outside the application there is
// none and no listener is registered.
const host = window.__VORNA_HOST__;
if (host && typeof host.listen === 'function') {
  try {
    Promise.resolve(host.listen('vorna://navigate', (ev) => navigate(ev && ev.payload)))
      .catch(() => toast('화면 이동 연결을 준비하지 못했습니다'));
  } catch {
    toast('화면 이동 연결을 준비하지 못했습니다');
  }
}

if (window.VornaDup && typeof window.VornaDup.create === 'function') {
  dup = window.VornaDup.create({
    bridge, state: S, esc, fmtBytes, fmtDate, icon, openRow, copyPath, scopeSyncChip: view.scopeSyncChip,
    downWord: () => downWord(S.downKind),
  });
}

// ---------------------------------------------------------------- start-up

showMode('search');
el.panes.search.hidden = false;
renderStatus();
renderSearch();
resetSearch(0);
poll();
el.q.focus();
