// Scripted answers to the capacity explorer's `size` requests and the
// duplicates pane's `duplicates` requests, in the service's reply shapes
// (service_replies.mjs), plugged into the rig's ScriptedService through its
// hook.
import { REPLIES, shaped } from './service_replies.mjs';
import { cutAfter, failure, row } from './double.mjs';

const BUDGET_ROWS = 1000; // the service lists at most this many children

// A folder tree: folders[path] = children rows ({name, is_dir, size, ...}),
// paths written as the service writes them (mount "/home/u/", folder
// "/home/u/docs", "/etc" under "/").
export class SizeTree {
  constructor(volumes) {
    this.volumes = volumes; // [{mount, size}]
    this.folders = new Map();
    this.big = new Map(); // scope key -> largest files rows
    this.gate = null; // when set, size replies wait for this promise
    this.ids = 0; // entry ids handed out
  }

  // The mount of the volume that holds `path`: the longest that holds it.
  mountOf(path) {
    let best = '/';
    for (const { mount } of this.volumes) {
      if ((path + '/').startsWith(mount) && mount.length > best.length) best = mount;
    }
    return best;
  }

  // Adds children to a folder; returns their rows.
  add(folder, kids) {
    const base = folder.endsWith('/') ? folder.slice(0, -1) : folder;
    const rows = kids.map((k) => row({
      id: ++this.ids, name: k.name, path: base + '/' + k.name, location: folder, is_dir: !!k.is_dir,
      size: k.size ?? 0, size_state: k.size_state ?? 'known', mtime_ms: k.mtime_ms ?? 1700000000000,
      volume: this.mountOf(base),
    }));
    this.folders.set(folder, (this.folders.get(folder) || []).concat(rows));
    return rows;
  }

  // n children of decreasing size (the largest first), all folders or files.
  addMany(folder, n, { dir = false, size = (i) => 1e6 + (n - i) * 1000, prefix = 'item' } = {}) {
    const kids = [];
    for (let i = 0; i < n; i++) kids.push({ name: prefix + '-' + String(i).padStart(5, '0'), is_dir: dir, size: size(i) });
    return this.add(folder, kids);
  }

  async size(req, service) {
    if (this.gate) await this.gate;
    const base = { id: req.id, generation: service.generation, global_generation: service.generation, newer: false, view: req.view, elapsed_ms: 0.5 };
    if (req.view === 'bigfiles') {
      const rows = (this.big.get(req.scope ?? '') || []).slice(0, req.limit);
      const summary = shaped(REPLIES.size_bigfiles.summary, { path: req.scope, size: 0, size_state: 'known', files: rows.length, dirs: 0 });
      return shaped(REPLIES.size_bigfiles, { ...base, summary, rows, children: null, volumes: [] });
    }
    if (req.scope === null) {
      const volumes = this.volumes.map((v) => shaped(REPLIES.size_volumes.volumes[0], { path: v.mount, name: v.mount, is_dir: true, size: v.size, size_state: 'known', files: 1, dirs: 1 }));
      const size = volumes.reduce((a, v) => a + v.size, 0);
      const summary = shaped(REPLIES.size_volumes.summary, { path: null, size, size_state: 'known', files: 10, dirs: 2, unreadable_dirs: 0 });
      return shaped(REPLIES.size_volumes, { ...base, summary, rows: [], children: null, volumes });
    }
    const kids = this.folders.get(req.scope);
    if (!kids) return failure('not_found', req.scope, { id: req.id, generation: service.generation });
    const sorted = kids.slice().sort((a, b) => (a.size_state === 'unknown') - (b.size_state === 'unknown') || b.size - a.size);
    const shown = sorted.slice(0, BUDGET_ROWS);
    const rest = sorted.slice(BUDGET_ROWS);
    let omitted = null;
    if (rest.length) {
      omitted = { count: rest.length, known_size: 0, unknown_children: 0, partial_children: 0, zero_children: 0 };
      for (const r of rest) {
        if (r.size_state === 'unknown') omitted.unknown_children++;
        else {
          omitted.known_size += r.size;
          if (r.size === 0) omitted.zero_children++;
          if (r.size_state === 'partial') omitted.partial_children++;
        }
      }
      omitted.size_state = omitted.unknown_children === rest.length ? 'unknown'
        : omitted.unknown_children || omitted.partial_children ? 'partial' : 'known';
      omitted.size = omitted.size_state === 'unknown' ? null : omitted.known_size;
      omitted = shaped(REPLIES.size_omitted.children.omitted, omitted);
    }
    const size = kids.reduce((a, r) => a + (r.size_state === 'unknown' ? 0 : r.size), 0);
    return shaped(REPLIES.size_map, {
      ...base,
      summary: shaped(REPLIES.size_map.summary, { path: req.scope, size, size_state: 'known', files: kids.filter((k) => !k.is_dir).length, dirs: kids.filter((k) => k.is_dir).length, zero_files: 0, unreadable_dirs: 0 }),
      rows: shown,
      children: shaped(REPLIES.size_map.children, { total: kids.length, shown: shown.length, limit: 1000, byte_budget: 4194304, omitted }),
      volumes: [],
    });
  }
}

// Duplicate candidates: groups of rows ({group_key, name, size, path}); the
// reply pages over the accepted members as the service does and echoes the
// exclusions (or what `echo` returns instead; undefined drops the key).
export class DupSet {
  constructor(groups) {
    this.groups = groups;
    this.echo = (sent) => sent;
    this.cutRows = 0; // when set, a page of more rows is cut after this many
  }

  duplicates(req, service) {
    const ex = req.exclude_paths || [];
    const excluded = (p) => ex.some((x) => p === x || p.startsWith(x.endsWith('/') ? x : x + '/'));
    const rows = [];
    let groups = 0;
    for (const g of this.groups) {
      const members = g.filter((r) => !excluded(r.path) && (req.scope === null || r.path.startsWith(req.scope)));
      if (members.length < 2) continue;
      groups++;
      for (const m of members) {
        rows.push(shaped(REPLIES.duplicates.rows[0], {
          id: rows.length + 1, size_state: 'known', volume: '/', ...m, group_count: members.length,
          location: m.path.slice(0, m.path.lastIndexOf('/')) || '/', is_dir: false, mtime_ms: 1700000000000,
        }));
      }
    }
    const reply = shaped(REPLIES.duplicates, {
      id: req.id, generation: service.generation, global_generation: service.generation, newer: false,
      total: rows.length, total_groups: groups, offset: req.offset, rows: rows.slice(req.offset, req.offset + req.limit),
      elapsed_ms: 0.3, exclude_paths: this.echo(ex),
    });
    return this.cutRows && reply.rows.length > this.cutRows ? cutAfter(reply, this.cutRows) : reply;
  }
}

// Answers size and duplicates requests from the given models; everything
// else goes to the service's own answers.
export function plug(service, { tree = null, dups = null } = {}) {
  service.hook = (req) => {
    if (req.type === 'size' && tree) return tree.size(req, service);
    if (req.type === 'duplicates' && dups) return dups.duplicates(req, service);
    return undefined;
  };
}

// The settings side of the bridge for the duplicates pane: getSettings and
// setSettings answered in node from `store` (a settings view), with optional
// failures. Returns the init script and the functions to expose.
export function settingsBridge(store) {
  const calls = [];
  const state = { store, getFails: null, setFails: null };
  return {
    calls, state,
    init: `(() => {
      const m = window.VornaMockBridge;
      const wrap = (op) => (arg) => window.__vornaSettings(op, arg === undefined ? null : arg).then((r) => {
        if (r && r.__reject) throw r.__reject;
        return r;
      });
      m.getSettings = wrap('get');
      m.setSettings = wrap('set');
    })();`,
    async handle(op, arg) {
      calls.push({ op, arg });
      if (op === 'get') {
        if (state.getFails) return { __reject: state.getFails };
        return structuredClone(state.store);
      }
      if (state.setFails) return { __reject: state.setFails };
      state.store = structuredClone(state.store);
      Object.assign(state.store.settings, arg);
      return structuredClone(state.store);
    },
  };
}
