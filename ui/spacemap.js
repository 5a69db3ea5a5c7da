// The space map of the capacity explorer: a squarified treemap of the
// scope's direct children (or of the volumes), laid out to the map's real
// pixel size, each tile's area its item's known size. It draws from the rows
// that the capacity explorer built and never sends a request of its own.
//
// The layout half (hash, worst, squarify, planAtlas) is pure and runs in node
// for the table tests; createAtlas binds it to the page.
'use strict';

// Tiles before grouping starts, and the smallest share (square pixels) that
// still gets a tile of its own inside a folder.
export const MAX_TILES = 400;
export const MIN_TILE_AREA = 36;
// A second click within this time lands on the freshly drawn child map; it
// must not zoom on.
export const FOLDER_CLICK_BLOCK_MS = 500;

// FNV-1a over the UTF-16 code units, 32 bits unsigned; for ASCII names the
// published FNV-1a 32 of the bytes. Picks a folder's palette colour.
export function hash(s) {
  let h = 2166136261;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

// The worst aspect ratio of a row of areas laid along a side of this length,
// from the row's sum and its largest and smallest area.
export function worst(sum, aMax, aMin, side) {
  const s2 = sum * sum;
  const side2 = side * side;
  return Math.max((side2 * aMax) / s2, s2 / (side2 * aMin));
}

// Lays out items (each with an area `a` in square pixels; the areas add up
// to w × h) in the given order. Returns cells {item, x, y, w, h} with
// fractional pixel positions relative to (x, y).
export function squarify(items, x, y, w, h) {
  const cells = [];
  let i = 0;
  while (i < items.length) {
    const side = Math.min(w, h);
    if (!(side > 0)) break;
    let sum = items[i].a, aMax = sum, aMin = sum;
    let cur = worst(sum, aMax, aMin, side);
    let j = i + 1;
    for (; j < items.length; j++) {
      const a = items[j].a;
      const nSum = sum + a, nMax = Math.max(aMax, a), nMin = Math.min(aMin, a);
      const next = worst(nSum, nMax, nMin, side);
      if (next > cur) break;
      sum = nSum; aMax = nMax; aMin = nMin; cur = next;
    }
    if (w >= h) {
      const cw = sum / h;
      let cy = y;
      for (let k = i; k < j; k++) {
        const ch = items[k].a / cw;
        cells.push({ item: items[k].item, x, y: cy, w: cw, h: ch });
        cy += ch;
      }
      x += cw; w -= cw;
    } else {
      const bh = sum / w;
      let cx = x;
      for (let k = i; k < j; k++) {
        const cw = items[k].a / bh;
        cells.push({ item: items[k].item, x: cx, y, w: cw, h: bh });
        cx += cw;
      }
      y += bh; h -= bh;
    }
    i = j;
  }
  return cells;
}

const isUnknown = (r) => r.size === null || r.size === undefined || r.size_state === 'unknown';

// Sorts the rows into unknown, zero and sized ones, groups the small ones
// inside a scope and lays the tiles out on (0, 0, W, H).
//   rows:   the capacity rows (remainder row included)
//   scoped: a volume or folder is shown (grouping allowed)
// Returns {cells, group (the group tile or null), sized, zeros, unknowns}
// where zeros and unknowns count the rows without area, remainder excepted.
export function planAtlas(rows, scoped, W, H) {
  const sized = [];
  let zeros = 0, unknowns = 0;
  rows.forEach((r, index) => {
    if (isUnknown(r)) {
      if (!r.is_remainder) unknowns++;
    } else if (r.size === 0) {
      if (!r.is_remainder) zeros++;
    } else {
      sized.push({ row: r, index, v: r.size });
    }
  });
  // Array sort is stable: equal sizes keep the list order.
  sized.sort((a, b) => b.v - a.v);
  const plan = { cells: [], group: null, sized: sized.length, zeros, unknowns };
  if (sized.length === 0 || W < 4 || H < 4) return plan;

  let total = 0;
  for (const s of sized) total += s.v;
  const area = W * H;
  let tiles = sized;
  if (scoped) {
    const kept = [], rest = [];
    for (const s of sized) {
      if (s.row.is_remainder || (kept.length < MAX_TILES && (s.v / total) * area >= MIN_TILE_AREA)) {
        kept.push(s);
      } else {
        rest.push(s);
      }
    }
    if (rest.length >= 2) {
      let v = 0;
      for (const s of rest) v += s.v;
      plan.group = { group: true, members: rest.map((s) => s.row), v };
      tiles = kept;
      tiles.push({ row: plan.group, v });
    }
  }
  const items = tiles.map((t) => ({ item: t.row, a: (t.v * area) / total }));
  plan.cells = squarify(items, 0, 0, W, H);
  return plan;
}

// Binds the map to the page. deps:
//   els      {wrap, map, caption, note}
//   S, C     the page state (S.cap: scope, view, sel, mode in S.mode) and
//            the capacity result (rows, res, token, loading, error)
//   esc, fmtBytes, nf, sizeText, hardlinkChip (markup or ''), volSets, short
//   volLabel(row)       the label of a volume row ('' when none)
//   remainderNote()     the note on the omitted aggregate ('' when none)
//   selectCap(r), zoomTo(path), toast(msg), showListRow(r)
export function createAtlas(deps) {
  const { els, S, C } = deps;
  let cells = [];          // the item of each drawn cell, by cell number
  let caption = '';        // caption text of the last layout
  let gesture = null;      // what a pointer-down on the map saw
  let blockUntil = 0;      // folder clicks are ignored before this (monotonic ms)
  let lastW = -1, lastH = -1;

  const selPath = () => (S.cap.sel && S.cap.sel.path) || null;
  const isSelItem = (item, p) =>
    p !== null && (item.group ? item.members.some((m) => m.path === p) : item.path === p);

  function label(el, title, size, warnLine) {
    const b = document.createElement('b');
    b.textContent = title;
    el.append(b);
    if (size !== null) {
      const s = document.createElement('span');
      s.className = 'sz num';
      s.textContent = size;
      el.append(s);
    }
    if (warnLine) {
      const w = document.createElement('span');
      w.className = 'pw';
      w.textContent = '일부 미확인';
      el.append(w);
    }
  }

  function cellEl(c, k, p) {
    const it = c.item;
    const el = document.createElement('div');
    const tiny = c.w < 7 || c.h < 7;
    const sel = isSelItem(it, p);
    if (it.group) {
      el.className = 'cell group';
      const n = it.members.length;
      el.title = `작은 항목 ${n}개 · ${deps.fmtBytes(it.v)} (목록에서 개별 항목 확인)`;
      if (c.w >= 70 && c.h >= 34) label(el, `작은 항목 ${deps.nf.format(n)}개`, deps.fmtBytes(it.v), false);
    } else {
      const name = it.vol ? it.path : it.name;
      el.className = it.is_dir ? 'cell dir' : 'cell file';
      if (it.is_dir) el.style.background = `var(--tm-${hash(String(name)) % 7})`;
      const vl = it.vol ? deps.volLabel(it) : '';
      el.title = `${name} · ${deps.sizeText(it)}${vl ? ' · ' + vl : ''}`;
      if (c.w >= 54 && c.h >= 34) {
        label(el, name, deps.fmtBytes(it.size), it.size_state === 'partial' && c.h >= 54);
      } else if (c.w >= 34 && c.h >= 18) {
        label(el, name, null, false);
      }
    }
    if (sel) el.classList.add('sel');
    if (tiny) {
      el.classList.add('tiny');
      el.style.borderWidth = c.w < 3 || c.h < 3 ? '0' : '1px';
    }
    el.setAttribute('role', 'option');
    el.setAttribute('aria-selected', sel ? 'true' : 'false');
    el.dataset.k = String(k);
    el.style.left = c.x.toFixed(3) + 'px';
    el.style.top = c.y.toFixed(3) + 'px';
    el.style.width = c.w.toFixed(3) + 'px';
    el.style.height = c.h.toFixed(3) + 'px';
    return el;
  }

  function noteText(plan) {
    const parts = [];
    const om = C.res && C.res.children && C.res.children.omitted;
    const zeros = plan.zeros + ((om && om.zero_children) || 0);
    const unknowns = plan.unknowns + ((om && om.unknown_children) || 0);
    if (zeros) parts.push(`0 B ${deps.nf.format(zeros)}개`);
    if (unknowns) parts.push(`크기 미확인 ${deps.nf.format(unknowns)}개`);
    let text = parts.length ? parts.join(' · ') + '는 면적이 없습니다 — 개별 목록 또는 나머지 집계에 포함됩니다.' : '';
    text += deps.remainderNote();
    if (S.cap.scope === null) {
      const vs = deps.volSets();
      const waiting = [];
      for (const v of vs.pending) waiting.push(`${deps.short(v.mount)} ${v.state === 'indexing' ? '수집 중' : '대기'}`);
      for (const v of vs.failed) waiting.push(`${deps.short(v.mount)} 수집 실패`);
      if (waiting.length) text += (text ? ' ' : '') + waiting.join(' · ') + ' — 색인을 마치면 지도에 들어옵니다.';
    }
    return text;
  }

  // Lays the map out anew and draws it (the whole content in one step).
  function renderAtlas() {
    const map = els.map;
    const W = map.clientWidth, H = map.clientHeight;
    lastW = W; lastH = H;
    const rows = C.rows || [];
    const plan = C.res ? planAtlas(rows, S.cap.scope !== null, W, H) : null;
    if (!plan || plan.cells.length === 0) {
      map.replaceChildren();
      cells = [];
      caption = '';
      paintMapCaption();
      const none = C.res && rows.length > 0 && plan && plan.sized === 0;
      els.note.textContent = (none ? '면적을 가진 항목이 없습니다(모두 0 B 또는 크기 미확인).' : '') + deps.remainderNote();
      return;
    }
    const p = selPath();
    const frag = document.createDocumentFragment();
    cells = new Array(plan.cells.length);
    plan.cells.forEach((c, k) => {
      cells[k] = c.item;
      frag.append(cellEl(c, k, p));
    });
    map.replaceChildren(frag);
    caption = `${deps.nf.format(plan.cells.length)}칸`;
    if (plan.group) caption += ` · 작은 항목 ${deps.nf.format(plan.group.members.length)}개 한 칸으로 묶음`;
    paintMapCaption();
    els.note.textContent = noteText(plan);
  }

  // The hard-link chip follows every status poll without a new layout.
  function paintMapCaption() {
    if (S.cap.view !== 'map') return;
    const chip = deps.hardlinkChip(S.cap.scope) || '';
    els.caption.innerHTML = (chip ? chip + ' ' : '') + deps.esc(caption);
  }

  function updateAtlasSel() {
    const p = selPath();
    for (const el of els.map.children) {
      const it = cells[Number(el.dataset.k)];
      const sel = !!it && isSelItem(it, p);
      el.classList.toggle('sel', sel);
      el.setAttribute('aria-selected', sel ? 'true' : 'false');
    }
  }

  function clearBlock() {
    blockUntil = 0;
  }

  els.map.addEventListener('pointerdown', () => {
    gesture = { token: C.token, scope: S.cap.scope, loading: C.loading };
  });
  document.addEventListener('pointerdown', (e) => {
    if (!els.map.contains(e.target)) clearBlock();
  }, true);
  document.addEventListener('keydown', clearBlock, true);

  els.map.addEventListener('click', (e) => {
    const g = gesture;
    gesture = null;
    if (C.loading || C.error || e.detail >= 2) return;
    if (g && (g.loading || g.token !== C.token || g.scope !== S.cap.scope)) return;
    const el = e.target instanceof Element ? e.target.closest('.cell') : null;
    if (!el || !els.map.contains(el)) return;
    const it = cells[Number(el.dataset.k)];
    if (!it) return;
    els.map.focus({ preventScroll: true });
    if (it.group) {
      deps.showListRow(it.members[0]);
      deps.toast(`작은 항목 ${it.members.length}개는 아래 목록에서 볼 수 있습니다`);
    } else if (it.is_dir) {
      if (performance.now() < blockUntil) return;
      deps.selectCap(it);
      blockUntil = performance.now() + FOLDER_CLICK_BLOCK_MS;
      deps.zoomTo(it.path);
    } else {
      deps.selectCap(it);
    }
  });

  const visible = () => S.mode === 'capacity' && S.cap.view === 'map' && !!C.res;
  new ResizeObserver(() => {
    const W = els.map.clientWidth, H = els.map.clientHeight;
    if ((W !== lastW || H !== lastH) && visible()) renderAtlas();
  }).observe(els.map);

  return { renderAtlas, paintMapCaption, updateAtlasSel, clearBlock, cellItems: () => cells };
}
