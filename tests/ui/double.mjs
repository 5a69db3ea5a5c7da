// A scripted stand-in for the index service, answering the page's `engine`
// requests the way the service does: status replies, paged name search with
// scope generations, restart_required for a generation it no longer holds,
// not_found for an unknown scope. Every reply, volume and row has the shape
// of the service's own (service_replies.mjs). Tests script it further
// through `hook` (answer one request their own way) and `down` (every call
// rejected as the shell rejects it when the service cannot be reached).
import { REPLIES, shaped } from './service_replies.mjs';

export const DOWN_TEXT = 'service_unavailable: 서비스에 연결할 수 없습니다';

// A volume of the status reply: a ready, watched volume unless `extra` says
// otherwise; what neither sets is the service's own (media, bus, fs, ...).
export function volume(mount, extra = {}) {
  return shaped(REPLIES.status.volumes[0], {
    mount, label: '', state: 'ready', sync: 'watching', optical: false, error: null, progress_entries: 0,
    index_ms: 1200, last_indexed_ms: null, entries: 0, denied_dirs: 0, last_checked_ms: null, pending_compact: null,
    ...extra,
  });
}

// A row of a search, size or duplicates reply; with `path_bytes`, the row of
// a name whose bytes on disk are not UTF-8.
const LOSSY_ROW = REPLIES.size_lossy.rows.find((r) => 'path_bytes' in r);
export function row(values) {
  return shaped('path_bytes' in values ? LOSSY_ROW : REPLIES.search.rows[0], values);
}

// `reply` holding only its first n rows, as the service cuts a page whose
// rows would pass the reply's byte bound: with the `cut` of the service's
// own cut page (the same for every paged kind), keys in byte order.
export function cutAfter(reply, n) {
  if (!('cut' in REPLIES.search_cut)) throw new Error('the service wrote no cut page');
  const out = { ...reply, rows: reply.rows.slice(0, n), cut: shaped(REPLIES.search_cut.cut, { rows: n }) };
  return Object.fromEntries(Object.entries(out).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
}

// A failed reply: `code` and `message`, in the service's shape.
export function failure(code, message, values = {}) {
  return shaped(REPLIES.search_not_found, { id: undefined, code, message, ...values });
}

// n files spread over a few folders of the volume, named so that sorting by
// name, size, path and time each gives a different order.
export function makeEntries(mount, n, prefix = 'file') {
  const out = [];
  for (let i = 0; i < n; i++) {
    const dir = mount + 'd' + (i % 7);
    const name = prefix + '-' + String(i).padStart(6, '0') + '.txt';
    out.push(row({
      id: i + 1, name, location: dir, path: dir + '/' + name, is_dir: false,
      size: ((i * 7919) % 100003) * 10, size_state: 'known', mtime_ms: 1700000000000 + ((i * 104729) % 1000003) * 1000,
      volume: mount,
    }));
  }
  return out;
}

const CMP = {
  name: (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0),
  size: (a, b) => (a.size ?? -1) - (b.size ?? -1),
  path: (a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0),
  mtime: (a, b) => (a.mtime_ms ?? 0) - (b.mtime_ms ?? 0),
};

export class ScriptedService {
  // volumes: status objects; entries: rows of the ready volumes; big: when
  // set, every search has that many matches and rows are made on demand.
  constructor({ volumes = [volume('/')], entries = null, big = 0, generation = 1 } = {}) {
    this.volumes = volumes;
    this.entries = entries ?? makeEntries(volumes[0].mount, 50);
    this.big = big;
    this.generation = generation; // the global generation
    this.volGen = new Map(volumes.map((v) => [v.mount, generation]));
    this.excluded = [];
    this.selection = null;
    this.down = false;
    this.hook = null; // (req) => reply | undefined (undefined: answer normally)
    this.requests = [];
    this.cutRows = 0; // when set, a search page of more rows is cut after this many
  }

  // A change on one volume: a new global generation and a new generation of
  // that volume only.
  publish(mount, change = () => {}) {
    this.generation += 1;
    this.volGen.set(mount, this.generation);
    change(this);
  }

  scopeGen(scope) {
    if (scope === null || scope === undefined) return this.generation;
    let best = null;
    for (const m of this.volGen.keys()) {
      const under = scope === m || scope + '/' === m || scope.startsWith(m.endsWith('/') ? m : m + '/');
      if (under && (best === null || m.length > best.length)) best = m;
    }
    return best === null ? null : this.volGen.get(best);
  }

  // A scope names a mount or a folder that holds an entry.
  exists(scope) {
    if (scope === null || scope === undefined || this.big) return true;
    const t = scope.length > 1 ? scope.replace(/\/+$/, '') : scope;
    if (this.volumes.some((v) => v.mount === t || v.mount === t + '/')) return true;
    return this.entries.some((e) => e.path === t || e.path.startsWith(t + '/'));
  }

  async engine(req) {
    this.requests.push(req);
    if (this.down) throw new Error(DOWN_TEXT);
    if (this.hook) {
      const r = await this.hook(req, this);
      if (r !== undefined) {
        if (r instanceof Error) throw r;
        return r;
      }
    }
    if (req.type === 'status') return this.status(req);
    if (req.type === 'search') return this.search(req);
    return shaped(REPLIES.bad_request, { generation: this.generation });
  }

  status(req = {}) {
    const vols = this.volumes;
    return shaped(REPLIES.status, {
      id: req.id, generation: this.generation, indexing: vols.some((v) => v.state === 'indexing' || v.state === 'queued'),
      watching: vols.some((v) => v.sync === 'watching'), volumes: vols, excluded: this.excluded, selection: this.selection,
      entries_total: this.big || this.entries.length,
    });
  }

  search(req) {
    const gen = this.scopeGen(req.scope);
    if (gen === null || !this.exists(req.scope)) {
      return shaped(REPLIES.search_not_found, { id: req.id, message: String(req.scope), generation: this.generation });
    }
    if (req.generation !== undefined && req.generation !== gen) {
      return shaped(REPLIES.search_restart_required, { id: req.id, generation: this.generation });
    }
    const base = { id: req.id, generation: gen, global_generation: this.generation, newer: false, offset: req.offset, sort: req.sort, desc: req.desc, elapsed_ms: 0.4 };
    if (this.big) {
      const n = Math.max(0, Math.min(req.limit, this.big - req.offset));
      const rows = [];
      for (let i = 0; i < n; i++) {
        const k = req.offset + i;
        const name = 'row-' + String(k).padStart(8, '0') + '.bin';
        rows.push(row({ id: k + 1, name, location: '/big', path: '/big/' + name, is_dir: false, size: k, size_state: 'known', mtime_ms: 1700000000000, volume: '/' }));
      }
      return this.cut(shaped(REPLIES.search, { ...base, total: this.big, rows }));
    }
    const q = (req.query || '').toLowerCase();
    let m = this.entries.filter((e) => e.name.toLowerCase().includes(q));
    if (req.scope) {
      const pre = req.scope.endsWith('/') ? req.scope : req.scope + '/';
      m = m.filter((e) => e.path.startsWith(pre));
    }
    const cmp = CMP[req.sort] || CMP.name;
    m.sort((a, b) => cmp(a, b) || CMP.path(a, b));
    if (req.desc) m.reverse();
    return this.cut(shaped(REPLIES.search, { ...base, total: m.length, rows: m.slice(req.offset, req.offset + req.limit) }));
  }

  cut(reply) {
    return this.cutRows && reply.rows.length > this.cutRows ? cutAfter(reply, this.cutRows) : reply;
  }
}
