// How the main page writes sizes, counts, dates and names, the Korean texts
// of volume and change-tracking states, the chips and scope notes beside the
// results, and the status bar. Nothing here sends a request or touches the
// document: the pure helpers are exported as they are, and the ones that read
// the page state come from makeView(S), bound to the live state object.
'use strict';

import { short, volumeOf } from './paths.js';
import { UNAVAILABLE } from './unavailable.js';

export const nf = new Intl.NumberFormat('ko-KR');

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every text from the service goes through here before it enters markup.
export function esc(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => ESC[c]);
}

// How the shell says why it cannot reach the service: the reason, and for
// the installed service " · 서비스 시작: " and the command that starts it.
const START = ' · 서비스 시작: ';

// The shell's text for a service it cannot reach, as markup: the reason,
// then the command as one piece of code that never breaks across lines and
// is selected whole. Every window that reports the service down shows it.
export function unreachableHTML(text) {
  const t = String(text ?? '').replace(/^service_unavailable:\s*/, '');
  const at = t.indexOf(START);
  const reason = at < 0 ? t : t.slice(0, at);
  let h = reason ? '<span class="why">' + esc(reason) + '</span>' : '';
  if (at >= 0) {
    h += (h ? ' ' : '') + '<span class="start">서비스 시작: <code class="cmd">' + esc(t.slice(at + START.length)) + '</code></span>';
  }
  return h;
}

// Why a rejected call reached no service that serves it: the kind the shell's
// rejection carries beside its text (a name of ui/unavailable.js), down when
// it carries none or one this page does not know.
export function unavailableKind(e) {
  const kind = e && typeof e === 'object' ? e.kind : undefined;
  return Object.values(UNAVAILABLE).includes(kind) ? kind : UNAVAILABLE.down;
}

// What each kind of unavailable service is called on the page: `word`, the
// status line's few words; `after`, what the status line says happens next;
// `title` and `line`, a window's box; `diag`, the settings window's state
// line (its warning and the rest). `runs`: the service runs (the shell's
// text says what it does instead of serving). `retry`: a new try may find it.
const UNAVAILABLE_TEXT = {
  [UNAVAILABLE.down]: {
    runs: false, retry: true, word: '서비스 연결 끊김', after: '다시 연결하는 중',
    title: '보르나파일 서비스에 연결할 수 없습니다', line: '자동으로 다시 연결합니다.',
    diag: ['응답 없음', '서비스에 연결할 수 없습니다. 자동으로 다시 연결합니다.'],
  },
  [UNAVAILABLE.refused]: {
    runs: true, retry: true, word: '서비스가 이 사용자를 받지 않음', after: '다시 확인하는 중',
    title: '보르나파일 서비스가 이 사용자의 연결을 받지 않습니다', line: '받아 주는 대로 자동으로 연결합니다.',
    diag: ['이 사용자는 받지 않음', '서비스는 실행 중이지만 이 사용자의 연결을 받지 않습니다.'],
  },
  [UNAVAILABLE.waiting]: {
    runs: true, retry: true, word: '서비스가 소유자의 화면 로그인이나 작업 준비를 기다림', after: '다시 확인하는 중',
    title: '보르나파일 서비스가 준비되기를 기다리고 있습니다', line: '준비되는 대로 자동으로 연결합니다.',
    diag: ['준비를 기다림', '서비스는 실행 중이며 준비되는 대로 자동으로 연결합니다.'],
  },
  [UNAVAILABLE.not_started]: {
    runs: false, retry: false, word: '개발 서비스를 시작하지 않음', after: '',
    title: '보르나파일 개발 서비스를 시작하지 않습니다', line: '이 창은 서비스에 연결되지 않습니다. 아래 안내대로 다시 시작하세요.',
    diag: ['서비스 없음', '개발 서비스를 시작하지 않으므로 이 창은 서비스에 연결되지 않습니다.'],
  },
};

export function unavailableText(kind) {
  return UNAVAILABLE_TEXT[kind] || UNAVAILABLE_TEXT[UNAVAILABLE.down];
}

// A status line's few words for why the service cannot be used now.
export function downWord(kind) {
  return unavailableText(kind).word;
}

// The title and line of a window's box that says the service cannot be
// used, for the kind of the latest failed call. `refused`: the service runs
// (the shell's text says what it does instead of serving); `retry`: a try
// now may reach it, so the box offers one.
export function unreachableTitle(kind) {
  const t = unavailableText(kind);
  return { refused: t.runs, retry: t.retry, title: t.title, line: t.line };
}

const UNITS = ['KB', 'MB', 'GB', 'TB', 'PB'];

// Decimals are chosen from the value before rounding, so 1,048,575 bytes is
// "1024 KB", never "1.00 MB".
export function fmtBytes(n) {
  if (n === null || n === undefined) return '—';
  if (n < 1024) return String(n) + ' B';
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return v.toFixed(digits) + ' ' + UNITS[u];
}

const two = (x) => String(x).padStart(2, '0');

export function fmtDate(ms) {
  if (ms === null || ms === undefined) return '—';
  const d = new Date(ms);
  return String(d.getFullYear()).padStart(4, '0') + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) +
    ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

export function fmtClock(ms) {
  const d = new Date(ms);
  return two(d.getHours()) + ':' + two(d.getMinutes());
}

// The name with the first match of q marked. Lower-casing that changes a
// length (İ becomes i̇) would shift the match, so such names are not marked.
export function hl(name, q) {
  name = String(name ?? '');
  if (!q) return esc(name);
  const ln = name.toLowerCase();
  const lq = String(q).toLowerCase();
  if (ln.length !== name.length || lq.length !== q.length) return esc(name);
  const at = ln.indexOf(lq);
  if (at < 0) return esc(name);
  return esc(name.slice(0, at)) + '<mark>' + esc(name.slice(at, at + q.length)) + '</mark>' +
    esc(name.slice(at + q.length));
}

const sizeUnknown = (r) => r.size === null || r.size === undefined || r.size_state === 'unknown';

export function sizeText(r) {
  if (sizeUnknown(r)) return '크기 미확인';
  if (r.size_state === 'partial') return '확인된 ' + fmtBytes(r.size) + ' · 일부 미확인';
  return fmtBytes(r.size);
}

export function sizeHTML(r) {
  if (sizeUnknown(r)) return '<span class="unk" title="크기 미확인">—</span> <span class="mini">미확인</span>';
  if (r.size_state === 'partial') {
    return esc(fmtBytes(r.size)) + ' <span class="mini" title="' + esc(sizeText(r)) + '">일부</span>';
  }
  return esc(fmtBytes(r.size));
}

export const kindOf = (r) => (r && r.vol ? 'vol' : r && r.is_dir ? 'dir' : 'file');

export function icon(r) {
  return '<span class="ico ' + kindOf(r) + '" aria-hidden="true"></span>';
}

export function volStateText(v) {
  switch (v.state) {
    case 'indexing': return '수집 중 · 아직 검색 안 됨';
    case 'queued': return v.optical ? '광학 매체 · 수집 대기' : '수집 대기';
    case 'error': return '수집 실패' + (v.error ? ' · ' + v.error : '');
    default: return String(v.state);
  }
}

export const SYNC = {
  watching: '최신 · 변경 감시 중',
  applying: '변경 반영 중',
  rescanning: '다시 확인 중(전체 재열거)',
  offline: '오프라인',
  unwatched: '변경 감시 안 함',
  error: '변경 감시 오류',
};

export function syncText(v) {
  const t = Object.hasOwn(SYNC, v.sync) ? SYNC[v.sync] : '변경 감시 상태 알 수 없음';
  if (v.sync === 'offline' || v.sync === 'error') {
    return t + ' · 마지막 확인 ' + (v.last_checked_ms ? fmtClock(v.last_checked_ms) : '없음');
  }
  if (v.sync === 'unwatched' && v.last_indexed_ms) return t + ' · 마지막 색인 ' + fmtClock(v.last_indexed_ms) + ' 기준';
  return t;
}

export function syncWarn(v) {
  return v.sync === 'offline' || v.sync === 'error' || !Object.hasOwn(SYNC, v.sync);
}

export const REASON = {
  network: '네트워크 드라이브 · 시작 수집 제외',
  not_selected: '이번 실행 대상 아님',
  unsupported: '지원하지 않는 드라이브',
};

export function excludedText(x) {
  if (Object.hasOwn(REASON, x.reason)) return REASON[x.reason];
  return x.detail || String(x.reason);
}

// Volume sets of one status reply (null: all empty). Offline volumes belong
// to none of them.
export function volSets(status) {
  const vols = (status && status.volumes) || [];
  return {
    ready: vols.filter((v) => v.state === 'ready'),
    pending: vols.filter((v) => v.state === 'indexing' || v.state === 'queued'),
    failed: vols.filter((v) => v.state === 'error'),
    excluded: (status && status.excluded) || [],
    selection: (status && status.selection) || null,
  };
}

// The ready volumes a scope covers: all of them for null, else the one with
// the longest mount that holds the scope (a volume mounted inside another
// wins over the outer one).
export function scopeVolumes(status, scope) {
  const ready = volSets(status).ready;
  if (scope === null || scope === undefined) return ready;
  const m = volumeOf(scope, ready.map((v) => v.mount));
  return m === null ? [] : ready.filter((v) => v.mount === m).slice(0, 1);
}

function chip(tone, text, title) {
  return '<span class="chip ' + tone + '"' + (title ? ' title="' + esc(title) + '"' : '') + '>' + esc(text) + '</span>';
}

// The helpers that read the page state S (conn, status, statusAt, statusErr).
export function makeView(S) {
  const sets = () => volSets(S.status);
  const known = () => S.conn === 'ok' && !S.statusErr;

  function allLabel() {
    const ready = sets().ready;
    if (!ready.length) return '모든 저장소 (아직 색인된 곳 없음)';
    return '모든 저장소 (' + ready.map((v) => short(v.mount)).join(' ') + ')';
  }

  const scopeLabel = (scope) => (scope === null || scope === undefined ? allLabel() : String(scope));
  const indexingVolumes = () => sets().pending;

  function scopeSyncChip(scope) {
    if (!known()) return '';
    const vols = scopeVolumes(S.status, scope).filter((v) => v.sync !== 'watching');
    if (!vols.length) return '';
    const text = vols.map((v) => short(v.mount) + ' ' + syncText(v)).join(' · ');
    const title = vols.some((v) => v.sync === 'offline')
      ? '오프라인 저장소의 결과는 마지막 확인 시각 기준입니다.'
      : '반영이 끝나면 결과가 새로 고쳐집니다.';
    return chip(vols.some(syncWarn) ? 'warn' : 'info', text, title);
  }

  function hardlinkChip(scope) {
    if (!known()) return '';
    const vols = scopeVolumes(S.status, scope).filter((v) => v.pending_compact === 'hardlink');
    if (!vols.length) return '';
    return chip('warn', vols.map((v) => short(v.mount)).join(' ') + ' 하드링크 값 정리 대기 · 일부 용량 근사',
      '하드링크로 묶인 파일의 크기 · 수정일을 다시 정리하기를 기다리는 중입니다(보통 1분 안). 그동안 이 저장소의 폴더 용량 일부는 근사값입니다.');
  }

  function scopeNote() {
    const s = sets();
    const parts = [];
    const lines = [];
    if (s.selection) {
      const mounts = [...s.ready, ...s.pending, ...s.failed].map((v) => short(v.mount)).join(' ');
      parts.push('시연 범위: ' + mounts + '만 색인');
      lines.push('이번 실행은 --volumes ' + s.selection.join(',') + '로 ' + mounts + '만 색인합니다.');
    }
    for (const v of [...s.pending, ...s.failed]) {
      const word = v.state === 'error' ? '수집 실패' : v.state === 'indexing' ? '수집 중' : '대기';
      parts.push(short(v.mount) + ' ' + word);
      lines.push(v.mount + ' ' + volStateText(v) +
        (v.state === 'indexing' ? ' (' + nf.format(v.progress_entries || 0) + '개 확인)' : '') +
        " — 끝나기 전에는 '모든 저장소' 결과에 들어가지 않습니다.");
    }
    const shownExcluded = s.excluded.filter((x) => !(s.selection && x.reason === 'not_selected'));
    if (shownExcluded.length) parts.push('제외 ' + shownExcluded.map((x) => short(x.mount)).join(' '));
    for (const x of s.excluded) lines.push(x.mount + ' ' + excludedText(x) + ' — 검색 대상이 아닙니다.');
    return { short: parts.join(' · '), full: lines.join('\n'), warn: s.failed.length > 0 };
  }

  function paintNote(el) {
    const n = scopeNote();
    el.textContent = n.short;
    el.title = n.full;
    el.hidden = !n.short;
    el.classList.toggle('warn', n.warn);
  }

  // The change-tracking summary at the right end of the bar, as markup.
  function syncSummary(st, detail) {
    const title = detail ? ' title="' + esc(detail) + '"' : '';
    if (S.conn !== 'ok') {
      return '<span class="last warn"' + title + '>저장소 변경 상태: 연결이 끊겨 확인할 수 없음' +
        (S.statusAt ? ' · 마지막 응답 ' + fmtClock(S.statusAt) : '') + '</span>';
    }
    const ready = volSets(st).ready;
    if (!ready.length) return '';
    const off = ready.filter((v) => v.sync !== 'watching');
    if (!off.length) return '<span class="last"' + title + '>최신 · 변경 감시 중</span>';
    const text = off.map((v) => short(v.mount) + ' ' + syncText(v)).join(' · ') +
      (off.length < ready.length ? ' · 나머지 최신' : '');
    return '<span class="last' + (off.some(syncWarn) ? ' warn' : '') + '"' + title + '>' + esc(text) + '</span>';
  }

  function volumeDetail(v) {
    let t = v.mount + ' ' + v.fs + ' · ' + v.media + (v.bus ? '/' + v.bus : '') + ' · ' + v.state;
    if (v.state === 'ready') t += ' · ' + syncText(v);
    if (v.last_indexed_ms) {
      t += ' · 색인 ' + fmtClock(v.last_indexed_ms) + ' (' + ((v.index_ms || 0) / 1000).toFixed(1) + '초, ' +
        nf.format(v.entries || 0) + '개)';
    }
    if (v.last_checked_ms) t += ' · 마지막 반영 확인 ' + fmtClock(v.last_checked_ms);
    if (v.denied_dirs) t += ' · 접근 거부 폴더 ' + nf.format(v.denied_dirs);
    return t;
  }

  // The whole status bar as markup, rebuilt on every call.
  function statusHTML() {
    let h;
    if (S.conn === 'ok') h = '<span class="dot"></span><span>빠른 검색 정상</span>';
    else if (S.conn === 'down') {
      const t = unavailableText(S.downKind);
      h = '<span class="dot down"></span><span class="warn">' + esc(t.word + (t.after ? ' · ' + t.after : '')) + '</span>';
    }
    else h = '<span class="dot wait"></span><span>서비스에 연결하는 중</span>';
    if (S.conn === 'ok' && S.statusErr) {
      const e = S.statusErr;
      return h + '<span class="last warn" title="' + esc([e.code, e.message].filter((x) => x).join(' ')) + '">서비스 상태를 확인할 수 없음' +
        (S.statusAt ? ' · 마지막 성공 ' + fmtClock(S.statusAt) : '') + '</span>';
    }
    const st = S.status;
    if (!st || !st.volumes) return h;
    const vols = st.volumes;
    const indexing = vols.filter((v) => v.state === 'indexing');
    const queued = vols.filter((v) => v.state === 'queued');
    let act;
    if (indexing.length) {
      act = '수집 중: ' + indexing.map((v) => v.mount + ' ' + nf.format(v.progress_entries || 0) + '개').join(', ') +
        (queued.length ? ' · 대기 ' + queued.length : '');
    } else if (queued.length) {
      act = '수집 대기 ' + queued.length + '개';
    } else {
      act = '저장소 ' + vols.length + '개 색인 완료';
    }
    h += '<span>' + esc(act) + '</span>';
    const failed = vols.filter((v) => v.state === 'error');
    if (failed.length) {
      h += '<span class="warn" title="' + esc(failed.map((v) => v.mount + ' ' + (v.error || '')).join('\n')) + '">수집 실패 ' +
        failed.length + '</span>';
    }
    h += '<span>항목 ' + nf.format(st.entries_total || 0) + '개</span>';
    h += syncSummary(st, vols.map(volumeDetail).join('\n'));
    return h;
  }

  return {
    allLabel, scopeLabel, indexingVolumes, scopeSyncChip, hardlinkChip, scopeNote, paintNote,
    syncSummary, statusHTML, volSets: sets, scopeVolumes: (scope) => scopeVolumes(S.status, scope),
  };
}
