// VList: a grid that shows a result set of any length by drawing only the
// rows in view. The owner supplies rows and markup through callbacks and is
// told which rows are about to be drawn, so it can fetch missing pages.
//
// The scroll height never grows past MAX_PX; beyond that the scroll range is
// mapped linearly onto the virtual range (rows × ROW_H), so the scroll bar
// still reaches the last row of ten million.
'use strict';

export const ROW_H = 28; // px per row; equal to --row-h in style.css
export const MAX_PX = 8000000; // largest scroll height the list creates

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
    this.spacer.style.height = Math.max(0, d.sp - d.vh) + 'px';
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

  pageRows() {
    return Math.max(1, Math.floor(this.el.clientHeight / ROW_H) - 1);
  }

  render() {
    const d = this.dims();
    if (d.vh === 0) return;
    this.rowsEl.style.height = d.vh + 'px';
    this.spacer.style.height = Math.max(0, d.sp - d.vh) + 'px';
    const vt = this.virtTop(d);
    const first = Math.floor(vt / ROW_H);
    const frac = vt - first * ROW_H;
    const last = Math.min(d.n, first + Math.ceil((d.vh + frac) / ROW_H) + 1);
    if (this.o.need) this.o.need(first, last);
    let h = '';
    for (let i = first; i < last; i++) {
      const r = this.o.row(i);
      const sel = r ? !!this.o.isSel(r, i) : false;
      h += '<div class="grid-row' + (sel ? ' sel' : '') + (r ? '' : ' loading') + '" role="row" data-i="' + i +
        '" aria-rowindex="' + (i + 1) + '" aria-selected="' + sel + '">' +
        (r ? this.o.html(r, i) : '<span class="cell">불러오는 중…</span>') + '</div>';
    }
    this.inner.innerHTML = h;
    this.inner.style.transform = 'translateY(' + -frac + 'px)';
    this.el.setAttribute('aria-rowcount', String(d.n));
  }

  onClick(e) {
    const rowEl = e.target.closest && e.target.closest('.grid-row');
    if (!rowEl || !this.inner.contains(rowEl)) return;
    this.el.focus({ preventScroll: true });
    if (e.detail > 1) return;
    const i = Number(rowEl.dataset.i);
    if (e.target.closest('.name > em, .name > .ico')) this.o.activate(i);
    else this.o.click(i);
  }
}
