// The main window page: mode switch, status poll and connection state, back
// stacks, page-wide keys, open/reveal/copy, and the search pane. The capacity
// explorer and the duplicates pane plug in through the hooks marked below.
'use strict';

import { baseName, isUnder } from './paths.js';
import { esc, fmtBytes, fmtDate, icon, hl, sizeHTML, nf, volStateText, excludedText, makeView } from './format.js';
import { VList, ROW_H } from './vlist.js';

// Page state, back stacks, the search result set and the capacity result.
const S = {
  mode: 'search',
  conn: 'connecting',
  gen: null,
  status: null,
  statusAt: undefined,
  statusErr: null,
  search: { query: '', scope: null, sort: 'name', desc: false, sel: null, vt: 0 },
  cap: { scope: null, view: 'map', sel: null, vt: 0 },
};
const H = { search: [], capacity: [] };
const R = {
  token: 0, gen: null, ready: false, total: 0, pages: new Map(), pending: new Set(), error: null,
  elapsed: 0, wantVt: null, stale: false, busy: false, shown: null, refreshing: false, again: false, selGone: null,
};
// Filled by the capacity explorer (./capacity.js) once it is plugged in.
const C = { stale: false };

window.VornaApp = { state: S, results: R, capacity: C, history: H };
