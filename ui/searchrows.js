// The search pane's rows: the compact form in which result pages are cached
// (RowPage), and the writing of a row into a pooled row element of the list
// (paintSearchRow).
//
// RowPage: one page of search rows, kept in a compact form for the page
// cache.
//
// A scroll through a million rows caches thousands of pages. Kept as the
// reply's row objects, each row is an object, three strings and a boxed
// number, and all of them pass through the collector's young generation,
// whose collections then copied megabytes of small objects in the middle of
// scroll frames. A RowPage keeps a page in one buffer outside the collected
// heap instead: the texts as UTF-8 with a start and end per text (a name and
// a location that are the end and the start of the row's path share its
// bytes), and the numbers beside them. Rows are made again, as plain objects
// of the reply's shape, when they are drawn or read.
'use strict';

import { fmtDate, hl, kindOf, sizeHTML } from './format.js';

const enc = new TextEncoder();
const dec = new TextDecoder();
// Room in which a page is built before it is copied into a buffer of its
// exact size, grown as needed and reused by every page built (temporary
// buffers would each count against the collector's external memory until
// its next full collection).
let scratch = new Uint8Array(1 << 16);
let spanRoom = new Uint32Array(0);
let numRoom = new Float64Array(0);
// A lone surrogate would not come back from UTF-8 as it went in.
const LONE = /\p{Cs}/u;

// Per row in `spans`: start and end of the path, the name and the location in
// `bytes`, then a word holding the folder flag and the `words` indexes of the
// volume and the size state.
const SPAN = 7;
// Per row in `nums`: size and modification time; NaN stands for null.
const NUM = 2;

function room(n) {
  if (scratch.length >= n) return;
  let m = scratch.length;
  while (m < n) m *= 2;
  const next = new Uint8Array(m);
  next.set(scratch);
  scratch = next;
}

// Appends `s` at byte `at` of the scratch buffer; returns its end.
function put(s, at) {
  room(at + s.length * 3);
  return at + enc.encodeInto(s, scratch.subarray(at)).written;
}

function utf8Length(s) {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c < 0xdc00) {
      n += 4; // a pair: the strings are checked for lone halves
      i++;
    } else n += 3;
  }
  return n;
}

export class RowPage {
  constructor(rows) {
    const n = rows.length;
    this.length = n;
    this.plain = null;
    this.next = null; // the rest of a page the service cut, asked for on its own
    if (spanRoom.length < SPAN * n) spanRoom = new Uint32Array(SPAN * n);
    if (numRoom.length < NUM * n) numRoom = new Float64Array(NUM * n);
    const spans = spanRoom;
    const nums = numRoom;
    const words = [];
    // path_bytes of the rows that carry it (names that are not UTF-8), by row.
    let bytesOf = null;
    const word = (s) => {
      let k = words.indexOf(s);
      if (k < 0) k = words.push(s) - 1;
      return k;
    };
    let at = 0;
    for (let k = 0; k < n; k++) {
      const r = rows[k];
      const path = String(r.path ?? '');
      const name = String(r.name ?? '');
      const location = String(r.location ?? '');
      if (LONE.test(path) || LONE.test(name) || LONE.test(location)) {
        this.plain = rows;
        return;
      }
      const s = k * SPAN;
      const p0 = at;
      at = put(path, at);
      spans[s] = p0;
      spans[s + 1] = at;
      if (name.length <= path.length && path.endsWith(name)) {
        spans[s + 2] = at - utf8Length(name);
        spans[s + 3] = at;
      } else {
        spans[s + 2] = at;
        spans[s + 3] = at = put(name, at);
      }
      if (location.length <= path.length && path.startsWith(location)) {
        spans[s + 4] = p0;
        spans[s + 5] = p0 + utf8Length(location);
      } else {
        spans[s + 4] = at;
        spans[s + 5] = at = put(location, at);
      }
      spans[s + 6] = (r.is_dir ? 1 : 0) + 2 * word(r.volume) + 131072 * word(r.size_state);
      if (typeof r.path_bytes === 'string') (bytesOf ??= new Map()).set(k, r.path_bytes);
      nums[k * NUM] = r.size ?? NaN;
      nums[k * NUM + 1] = r.mtime_ms ?? NaN;
    }
    // One buffer per page: the numbers, the spans, then the text.
    const numBytes = NUM * n * 8;
    const spanBytes = SPAN * n * 4;
    const buf = new ArrayBuffer(numBytes + spanBytes + at);
    this.nums = new Float64Array(buf, 0, NUM * n);
    this.nums.set(nums.subarray(0, NUM * n));
    this.spans = new Uint32Array(buf, numBytes, SPAN * n);
    this.spans.set(spans.subarray(0, SPAN * n));
    this.bytes = new Uint8Array(buf, numBytes + spanBytes, at);
    this.bytes.set(scratch.subarray(0, at));
    this.words = words;
    this.bytesOf = bytesOf;
  }

  text(j) {
    return dec.decode(this.bytes.subarray(this.spans[j], this.spans[j + 1]));
  }

  // Appends `part`, the rows that follow this page's last one.
  follow(part) {
    let page = this;
    while (page.next) page = page.next;
    page.next = part;
  }

  // The rows this page and the parts that follow it hold.
  count() {
    let n = 0;
    for (let page = this; page; page = page.next) n += page.length;
    return n;
  }

  // Row k as the reply gave it, or undefined past the page's end.
  row(k) {
    if (k >= this.length && this.next) return this.next.row(k - this.length);
    if (!(k >= 0 && k < this.length)) return undefined;
    if (this.plain) return { ...this.plain[k] };
    const s = k * SPAN;
    const w = this.spans[s + 6];
    const size = this.nums[k * NUM];
    const mtime = this.nums[k * NUM + 1];
    const row = {
      is_dir: (w & 1) === 1,
      location: this.text(s + 4),
      mtime_ms: Number.isNaN(mtime) ? null : mtime,
      name: this.text(s + 2),
      path: this.text(s),
      size: Number.isNaN(size) ? null : size,
      size_state: this.words[w >>> 17],
      volume: this.words[(w >>> 1) & 0xffff],
    };
    if (this.bytesOf && this.bytesOf.has(k)) row.path_bytes = this.bytesOf.get(k);
    return row;
  }

  // The index of the row whose path is `path`, or −1.
  indexOfPath(path) {
    const here = this.ownIndexOfPath(path);
    if (here >= 0 || !this.next) return here;
    const after = this.next.indexOfPath(path);
    return after >= 0 ? this.length + after : -1;
  }

  ownIndexOfPath(path) {
    if (this.plain) return this.plain.findIndex((r) => r.path === path);
    const want = enc.encode(path);
    const b = this.bytes;
    for (let k = 0; k < this.length; k++) {
      const from = this.spans[k * SPAN];
      if (this.spans[k * SPAN + 1] - from !== want.length) continue;
      let j = 0;
      while (j < want.length && b[from + j] === want[j]) j++;
      if (j === want.length) return k;
    }
    return -1;
  }
}

// A search row's cells. A row element gets them once and keeps them: a row
// that scrolls into the element rewrites only the texts and attributes that
// differ, so scrolling creates no elements and restyles none.
const CELLS = '<span class="cell name"><span class="ico" aria-hidden="true"></span><em></em></span>' +
  '<span class="cell r num"></span><span class="cell loc"></span><span class="cell date num"></span>';
const LOADING = '불러오는 중…';

function cellsOf(el) {
  el.innerHTML = CELLS;
  const [name, size, loc, date] = el.children;
  return (el.cells = { name, ico: name.firstChild, em: name.lastChild, size, loc, date, w: {} });
}

function setTitle(node, t) {
  if (t) node.title = t;
  else node.removeAttribute('title');
}

// Markup without tags or entities is plain text: it goes into the cell's one
// text node.
function setCell(node, html) {
  const t = node.firstChild;
  if (t && t === node.lastChild && t.nodeType === 3 && !/[<&]/.test(html)) t.data = html;
  else node.innerHTML = html;
}

// Writes row r (undefined while its page is loading) into the row element
// el, its name marked where it matches query q.
export function paintSearchRow(el, r, q) {
  const c = el.cells || cellsOf(el);
  const w = c.w;
  const path = r ? r.path : '';
  if (w.path !== path) {
    w.path = path;
    setTitle(c.name, path);
  }
  const kind = r ? 'ico ' + kindOf(r) : 'ico';
  if (w.kind !== kind) {
    w.kind = kind;
    c.ico.className = kind;
  }
  const name = r ? hl(r.name, q) : LOADING;
  if (w.name !== name) {
    w.name = name;
    setCell(c.em, name);
  }
  const size = r ? sizeHTML(r) : '';
  if (w.size !== size) {
    w.size = size;
    setCell(c.size, size);
  }
  const loc = r ? r.location : '';
  if (w.loc !== loc) {
    w.loc = loc;
    setTitle(c.loc, loc);
    c.loc.textContent = loc;
  }
  const date = r ? fmtDate(r.mtime_ms) : '';
  if (w.date !== date) {
    w.date = date;
    setCell(c.date, date);
  }
}
