// VList: a grid that shows a result set of any length by drawing only the
// rows in view. The owner supplies rows and their markup through callbacks
// (or writes a pooled row element's cells itself through `paint`) and is told
// which rows are about to be drawn, so it can fetch missing pages.
//
// The drawn rows are a small pool of elements that is kept across renders:
// a render moves the elements of rows that left the view to the other end and
// rewrites only the attributes and cells that differ from what an element
// already shows. Rebuilding every row from markup on each frame made enough
// garbage and style work to push frames past 16 ms while scrolling.
//
// The scroll height never grows past MAX_PX; beyond that the scroll range is
// mapped linearly onto the virtual range (rows × ROW_H), so the scroll bar
// still reaches the last row of ten million.
'use strict';

export const ROW_H = 28; // px per row; equal to --row-h in style.css
export const MAX_PX = 8000000; // largest scroll height the list creates
const LOADING_HTML = '<span class="cell">불러오는 중…</span>';

export class VList {
  constructor(el, o) {
    this.el = el;
    this.o = o;
    this.raf = 0;
    // The virtual top last set and the scroll position it was written as.
    // While the element still reads back that position, the intended virtual
    // top is used: at scaled sizes one scroll pixel is several virtual pixels,
    // and converting back would round a row out of view.
    this.vt = 0;
    this.setTop = -1;
    // The pooled row elements, in document order, standing for the rows from
    // `first` on; the shift and sizes last written.
    this.rows = [];
    this.first = 0;
    this.shift = null;
    this.rowCount = null;
    this.px = {};
    el.innerHTML = '<div class="grid-rows"><div class="grid-inner"></div></div><div class="grid-spacer"></div>';
    this.rowsEl = el.firstChild;
    this.inner = this.rowsEl.firstChild;
    this.spacer = el.lastChild;
    el.addEventListener('scroll', () => this.schedule(), { passive: true });
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => this.schedule()).observe(el);
    el.addEventListener('click', (e) => this.onClick(e));
  }

  dims() {
    const n = this.o.count();
    const vh = this.el.clientHeight;
    const full = n * ROW_H;
    return { n, vh, full, sp: Math.min(full, MAX_PX) };
  }

  schedule() {
    if (this.raf) return;
    this.raf = requestAnimationFrame(() => {
      this.raf = 0;
      this.render();
    });
  }

  virtTop(d = this.dims()) {
    const st = this.el.scrollTop;
    const maxV = Math.max(0, d.full - d.vh);
    if (this.setTop >= 0 && st === this.setTop) return Math.min(this.vt, maxV);
    this.setTop = -1;
    if (d.full <= MAX_PX) return st;
    return st / Math.max(1, d.sp - d.vh) * maxV;
  }

  setVirtTop(vt) {
    const d = this.dims();
    this.setPx(this.spacer, 'sp', Math.max(0, d.sp - d.vh));
    const maxV = Math.max(0, d.full - d.vh);
    vt = Math.min(Math.max(0, vt), maxV);
    const pos = d.full <= MAX_PX ? vt : vt / Math.max(1, maxV) * Math.max(0, d.sp - d.vh);
    this.el.scrollTop = pos;
    this.vt = vt;
    this.setTop = this.el.scrollTop;
    this.render();
  }

  visible() {
    const d = this.dims();
    const first = Math.floor(this.virtTop(d) / ROW_H);
    return { first, last: Math.min(d.n, first + Math.max(1, Math.floor(d.vh / ROW_H))) };
  }

  scrollToIndex(i) {
    const d = this.dims();
    const top = i * ROW_H;
    const vt = this.virtTop(d);
    if (top < vt) this.setVirtTop(top);
    else if (top + ROW_H > vt + d.vh) this.setVirtTop(top + ROW_H - d.vh);
  }

  // The rows drawn by the last render: first up to (not including) last.
  drawn() {
    return { first: this.first, last: this.first + this.rows.length };
  }

  pageRows() {
    return Math.max(1, Math.floor(this.el.clientHeight / ROW_H) - 1);
  }

  render() {
    const d = this.dims();
    if (d.vh === 0) return;
    this.setPx(this.rowsEl, 'h', d.vh);
    this.setPx(this.spacer, 'sp', Math.max(0, d.sp - d.vh));
    const vt = this.virtTop(d);
    const first = Math.floor(vt / ROW_H);
    const frac = vt - first * ROW_H;
    const last = Math.min(d.n, first + Math.ceil((d.vh + frac) / ROW_H) + 1);
    if (this.o.need) this.o.need(first, last);
    this.place(first, last - first);
    for (let k = 0; k < this.rows.length; k++) this.fill(this.rows[k], first + k);
    if (this.shift !== frac) {
      this.shift = frac;
      this.inner.style.transform = 'translateY(' + -frac + 'px)';
    }
    if (this.rowCount !== d.n) {
      this.rowCount = d.n;
      this.el.setAttribute('aria-rowcount', String(d.n));
    }
  }

  // Writes a pixel height only when it changed, so a frame that scrolls
  // within the same sizes leaves the boxes' style untouched.
  setPx(node, key, px) {
    if (this.px[key] === px) return;
    this.px[key] = px;
    node.style.height = px + 'px';
  }

  // Arranges the pooled row elements to stand for rows first … first+m−1 in
  // document order. Elements whose rows stay in view keep their content: on
  // a scroll by fewer rows than the pool holds, those that left at one end
  // move to the other end; on a jump every element is refilled in place.
  place(first, m) {
    const rows = this.rows;
    const len = rows.length;
    const delta = first - this.first;
    if (delta > 0 && delta < len) {
      const out = rows.splice(0, delta);
      for (const r of out) this.inner.appendChild(r);
      rows.push(...out);
    } else if (delta < 0 && -delta < len) {
      const out = rows.splice(len + delta, -delta);
      for (let k = out.length - 1; k >= 0; k--) this.inner.insertBefore(out[k], this.inner.firstChild);
      rows.unshift(...out);
    }
    this.first = first;
    while (rows.length < m) {
      const r = document.createElement('div');
      r.setAttribute('role', 'row');
      r.vi = -1; // row index shown
      r.vc = ''; // class list written
      r.vh = null; // cell markup written
      this.inner.appendChild(r);
      rows.push(r);
    }
    while (rows.length > m) rows.pop().remove();
  }

  // Brings one pooled element up to row i; each attribute and the cells are
  // written only when they differ from what the element already shows.
  fill(el, i) {
    const r = this.o.row(i);
    const sel = r ? !!this.o.isSel(r, i) : false;
    const cls = 'grid-row' + (sel ? ' sel' : '') + (r ? '' : ' loading');
    if (el.vi !== i) {
      el.vi = i;
      el.dataset.i = i;
      el.setAttribute('aria-rowindex', String(i + 1));
    }
    if (el.vc !== cls) {
      el.vc = cls;
      el.className = cls;
      el.setAttribute('aria-selected', String(sel));
    }
    if (this.o.paint) {
      this.o.paint(el, r, i);
      return;
    }
    const h = r ? this.o.html(r, i) : LOADING_HTML;
    if (el.vh !== h) {
      el.vh = h;
      el.innerHTML = h;
    }
  }

  onClick(e) {
    const rowEl = e.target.closest && e.target.closest('.grid-row');
    if (!rowEl || !this.inner.contains(rowEl)) return;
    this.el.focus({ preventScroll: true });
    if (e.detail > 1) return;
    const i = Number(rowEl.dataset.i);
    if (!rowEl.classList.contains('loading') && e.target.closest('.name > em, .name > .ico')) this.o.activate(i);
    else this.o.click(i);
  }
}
