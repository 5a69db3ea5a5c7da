// Table tests of the pure page modules, run in node without a browser.
// Times are written in the local zone of the process: run.mjs sets TZ=UTC.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { posix, windows } from '../../ui/paths.js';
import * as F from '../../ui/format.js';
import { RowPage } from '../../ui/searchrows.js';
import { row as serviceRow, volume as vol } from './double.mjs';

function table(rows, fn) {
  for (const row of rows) {
    try {
      fn(...row);
    } catch (e) {
      e.message = 'row ' + JSON.stringify(row) + ': ' + e.message;
      throw e;
    }
  }
}

test('trimSep, short and baseName in both dialects', () => {
  // [input, posix trimSep, windows-style input, windows trimSep]
  table([
    ['/', '/', 'C:\\', 'C:\\'],
    ['/home/', '/home', 'C:\\Users\\', 'C:\\Users'],
    ['/home//', '/home', 'C:\\Users\\\\', 'C:\\Users'],
    ['///', '/', 'C:\\\\', 'C:\\'],
    ['/a\\b', '/a\\b', 'C:\\a/b', 'C:\\a/b'],
  ], (p, pt, w, wt) => {
    assert.equal(posix.trimSep(p), pt);
    assert.equal(windows.trimSep(w), wt);
  });
  table([
    ['/', '/'], ['/home/', '/home'], ['/mnt/usb/', '/mnt/usb'], ['/mnt/usb', '/mnt/usb'],
  ], (m, s) => assert.equal(posix.short(m), s));
  assert.equal(windows.short('C:\\'), 'C:');
  table([
    ['/', '/'], ['/home/u/Public/', 'Public'], ['/home/u/a.txt', 'a.txt'], ['/x\\y', 'x\\y'], ['rel', 'rel'],
  ], (p, b) => assert.equal(posix.baseName(p), b));
  assert.equal(windows.baseName('C:\\'), 'C:\\');
  assert.equal(windows.baseName('C:\\Users\\Public\\'), 'Public');
});

test('isUnder: strictly below, at a separator, byte-exact on posix', () => {
  table([
    // path, scope, posix result
    ['/home/a', '/', true],
    ['/', '/', false],
    ['/home/a', '/home/a', false],
    ['/home/a/', '/home/a', false],
    ['/home/a/b', '/home/a/', true],
    ['/home2/x', '/home', false],
    ['/Home/x', '/home', false],
    ['/home/x', null, true],
  ], (p, s, want) => assert.equal(posix.isUnder(p, s), want));
  table([
    ['C:\\A\\b', 'C:\\', true],
    ['C:\\A', 'C:\\A', false],
    ['C:\\AB\\x', 'C:\\A', false],
    ['c:\\a\\x', 'C:\\A', true],
  ], (p, s, want) => assert.equal(windows.isUnder(p, s), want));
});

test('volumeOf picks the longest mount that holds the path', () => {
  const mounts = ['/', '/home/', '/home/u/data/'];
  table([
    ['/etc', '/'],
    ['/home', '/home/'],
    ['/home/u/data/x', '/home/u/data/'],
    ['/home/u/data', '/home/u/data/'],
    ['/home/u/database', '/home/'],
  ], (p, want) => assert.equal(posix.volumeOf(p, mounts), want));
  assert.equal(windows.volumeOf('D:\\mnt\\data\\x', ['D:\\', 'D:\\mnt\\data\\']), 'D:\\mnt\\data\\');
  assert.equal(posix.volumeOf('/x', ['/home/']), null);
});

test('fmtBytes chooses decimals before rounding', () => {
  table([
    [null, '—'], [undefined, '—'], [0, '0 B'], [1023, '1023 B'], [1024, '1.00 KB'], [1536, '1.50 KB'],
    [10240, '10.0 KB'], [102400, '100 KB'], [1048576, '1.00 MB'], [1048575, '1024 KB'], [102396, '100.0 KB'],
    [10235, '10.00 KB'], [2000 * 1024 ** 5, '2000 PB'], [1024 ** 4 * 3, '3.00 TB'],
  ], (n, want) => assert.equal(F.fmtBytes(n), want));
});

test('dates, escaping, highlight and size texts', () => {
  const t = Date.UTC(2024, 2, 5, 9, 7);
  assert.equal(F.fmtDate(t), '2024-03-05 09:07');
  assert.equal(F.fmtDate(null), '—');
  assert.equal(F.fmtClock(t), '09:07');
  assert.equal(F.esc(`<a href="x">&'`), '&lt;a href=&quot;x&quot;&gt;&amp;&#39;');
  table([
    ['Report.TXT', 'txt', 'Report.<mark>TXT</mark>'],
    ['İstanbul', 'i', 'İstanbul'],
    ['a<b>', 'b', 'a&lt;<mark>b</mark>&gt;'],
    ['plain', '', 'plain'],
    ['plain', 'zz', 'plain'],
  ], (n, q, want) => assert.equal(F.hl(n, q), want));
  table([
    [{ size: null, size_state: 'unknown' }, '크기 미확인'],
    [{ size: 5, size_state: 'unknown' }, '크기 미확인'],
    [{ size: 2048, size_state: 'partial' }, '확인된 2.00 KB · 일부 미확인'],
    [{ size: 2048, size_state: 'known' }, '2.00 KB'],
  ], (r, want) => assert.equal(F.sizeText(r), want));
  assert.match(F.sizeHTML({ size: null, size_state: 'unknown' }), /class="unk"[^>]*>—<.*미확인/);
  assert.match(F.icon({ is_dir: true }), /class="ico dir"/);
  assert.match(F.icon({ vol: true, is_dir: true }), /class="ico vol"/);
});

test('volume, change-tracking and exclusion texts', () => {
  const at = Date.UTC(2024, 0, 1, 13, 5);
  table([
    [{ state: 'indexing' }, '수집 중 · 아직 검색 안 됨'],
    [{ state: 'queued', optical: true }, '광학 매체 · 수집 대기'],
    [{ state: 'queued', optical: false }, '수집 대기'],
    [{ state: 'error', error: '읽기 실패' }, '수집 실패 · 읽기 실패'],
    [{ state: 'error', error: null }, '수집 실패'],
    [{ state: 'offline' }, 'offline'],
  ], (v, want) => assert.equal(F.volStateText(v), want));
  table([
    [{ sync: 'watching' }, '최신 · 변경 감시 중', false],
    [{ sync: 'offline', last_checked_ms: at }, '오프라인 · 마지막 확인 13:05', true],
    [{ sync: 'error', last_checked_ms: 0 }, '변경 감시 오류 · 마지막 확인 없음', true],
    [{ sync: 'unwatched', last_indexed_ms: at }, '변경 감시 안 함 · 마지막 색인 13:05 기준', false],
    [{ sync: 'unwatched' }, '변경 감시 안 함', false],
    [{ sync: 'weird' }, '변경 감시 상태 알 수 없음', true],
  ], (v, want, warn) => {
    assert.equal(F.syncText(v), want);
    assert.equal(F.syncWarn(v), warn);
  });
  table([
    [{ reason: 'network' }, '네트워크 드라이브 · 시작 수집 제외'],
    [{ reason: 'not_ready', detail: '매체 없음' }, '매체 없음'],
    [{ reason: 'not_ready', detail: '' }, 'not_ready'],
  ], (x, want) => assert.equal(F.excludedText(x), want));
});

test('scope volumes, chips and the scope note read the page state', () => {
  const S = { conn: 'ok', statusErr: null, statusAt: Date.UTC(2024, 0, 1, 8, 0), status: {
    volumes: [vol('/'), vol('/home/', { sync: 'applying' }), vol('/mnt/off/', { state: 'offline' }),
      vol('/media/cd/', { state: 'queued', optical: true }), vol('/srv/', { state: 'error', error: 'EIO' })],
    excluded: [{ mount: '/net/', reason: 'network' }, { mount: '/opt/', reason: 'not_selected' }],
    selection: ['/', '/home'],
  } };
  const v = F.makeView(S);
  assert.deepEqual(F.scopeVolumes(S.status, '/home/u/x').map((x) => x.mount), ['/home/']);
  assert.deepEqual(F.scopeVolumes(S.status, '/etc').map((x) => x.mount), ['/']);
  assert.deepEqual(F.scopeVolumes(S.status, '/homework').map((x) => x.mount), ['/']);
  assert.equal(v.allLabel(), '모든 저장소 (/ /home)');
  assert.equal(v.scopeLabel('/etc'), '/etc');
  assert.match(v.scopeSyncChip('/home/u'), /class="chip info".*\/home 변경 반영 중/);
  assert.equal(v.scopeSyncChip('/etc'), '');
  S.conn = 'down';
  assert.equal(v.scopeSyncChip('/home/u'), '', 'no chip while the connection is down');
  S.conn = 'ok';
  const n = v.scopeNote();
  assert.equal(n.short, '시연 범위: / /home /media/cd /srv만 색인 · /media/cd 대기 · /srv 수집 실패 · 제외 /net');
  assert.ok(n.full.includes('이번 실행은 --volumes /,/home로 / /home /media/cd /srv만 색인합니다.'));
  assert.ok(n.full.includes('/opt/ 이번 실행 대상 아님 — 검색 대상이 아닙니다.'), 'not_selected is in the tooltip');
  assert.equal(n.warn, true);
  assert.ok(!n.short.includes('/mnt/off'), 'an offline volume is in no note');
});

test('status bar texts per connection and volume state', () => {
  const at = Date.UTC(2024, 0, 1, 8, 30);
  const text = (S) => F.makeView(S).statusHTML().replace(/<[^>]+>/g, '|').replace(/\|+/g, '|');
  const base = { statusAt: at, statusErr: null };
  const st = (vols, extra = {}) => ({ volumes: vols, entries_total: 1234567, ...extra });
  table([
    [{ conn: 'connecting', status: null }, '|서비스에 연결하는 중|'],
    [{ conn: 'ok', status: st([vol('/'), vol('/home/')]) }, '|빠른 검색 정상|저장소 2개 색인 완료|항목 1,234,567개|최신 · 변경 감시 중|'],
    [{ conn: 'ok', status: st([vol('/', { state: 'indexing', progress_entries: 12000 }), vol('/home/', { state: 'queued' })]) },
      '|빠른 검색 정상|수집 중: / 12,000개 · 대기 1|항목 1,234,567개|'],
    [{ conn: 'ok', status: st([vol('/', { state: 'queued' }), vol('/home/', { state: 'queued' })]) }, '|빠른 검색 정상|수집 대기 2개|항목 1,234,567개|'],
    [{ conn: 'ok', status: st([vol('/'), vol('/srv/', { state: 'error', error: 'EIO' }), vol('/mnt/x/', { state: 'offline', sync: 'offline' })]) },
      '|빠른 검색 정상|저장소 3개 색인 완료|수집 실패 1|항목 1,234,567개|최신 · 변경 감시 중|'],
    [{ conn: 'ok', status: st([vol('/'), vol('/home/', { sync: 'offline', last_checked_ms: at })]) },
      '|빠른 검색 정상|저장소 2개 색인 완료|항목 1,234,567개|/home 오프라인 · 마지막 확인 08:30 · 나머지 최신|'],
    [{ conn: 'down', status: st([vol('/')]) },
      '|서비스 연결 끊김 · 다시 연결하는 중|저장소 1개 색인 완료|항목 1,234,567개|저장소 변경 상태: 연결이 끊겨 확인할 수 없음 · 마지막 응답 08:30|'],
    [{ conn: 'ok', status: st([vol('/')]), statusErr: { code: 'internal', message: 'x' } },
      '|빠른 검색 정상|서비스 상태를 확인할 수 없음 · 마지막 성공 08:30|'],
  ], (s, want) => assert.equal(text({ ...base, ...s }), want));
  const html = F.makeView({ ...base, conn: 'ok', status: st([vol('/', { state: 'error', error: '<b>' })]) }).statusHTML();
  assert.ok(html.includes('&lt;b&gt;') && !html.includes('<b>'), 'service texts are escaped');
});

test('a cached page gives back every row as the reply had it, and finds rows by path', () => {
  const row = (o) => serviceRow({ id: 7, is_dir: false, size: 5, size_state: 'known', mtime_ms: 1700000000123, volume: '/', ...o });
  const rows = [
    row({ name: 'a.txt', path: '/x/a.txt', location: '/x' }),
    // A mount with its trailing separator, Korean text, unknown size and time.
    row({ name: '한글 파일.txt', path: '/mnt/usb/한글 파일.txt', location: '/mnt/usb/', size: null, size_state: 'unknown', mtime_ms: null, volume: '/mnt/usb/' }),
    row({ name: '/', path: '/', location: '', is_dir: true, size: 2 ** 60, size_state: 'partial', mtime_ms: 0 }),
    row({ name: '😀 x', path: '/a/😀 x', location: '/a', is_dir: true, size: 0 }),
    // Texts that share nothing with the path are kept apart.
    row({ name: 'odd', path: '/q/other', location: '/zz' }),
    row({ name: 'x', path: '/x/a.txt/x', location: '/x/a.txt' }),
    // A name that is not UTF-8 keeps its real bytes.
    row({ name: '\ufffd\ufffd.txt', path: '/x/\ufffd\ufffd.txt', location: '/x', path_bytes: '/x/%C7%D1.txt' }),
  ];
  const page = new RowPage(rows);
  assert.equal(page.length, rows.length);
  // Every key but the entry's id, which no page reads.
  const shown = ({ id, ...r }) => r;
  rows.forEach((r, k) => assert.deepEqual(page.row(k), shown(r), 'row ' + k));
  assert.equal(page.row(rows.length), undefined);
  assert.equal(page.row(-1), undefined);
  const copy = page.row(0);
  copy.name = 'changed';
  assert.equal(page.row(0).name, 'a.txt', 'a row handed out is a copy');
  table([['/mnt/usb/한글 파일.txt', 1], ['/', 2], ['/x/a.txt', 0], ['/x/a.txt/x', 5], ['/X/A.TXT', -1], ['/x/a.tx', -1], ['', -1]],
    (path, k) => assert.equal(page.indexOfPath(path), k));

  // A text with a lone surrogate could not pass through UTF-8 unchanged: such
  // a page keeps its rows as they came.
  const odd = [row({ name: 'b\ud800', path: '/x/b\ud800', location: '/x' }), rows[0]];
  const kept = new RowPage(odd);
  odd.forEach((r, k) => assert.deepEqual(kept.row(k), r));
  assert.equal(kept.indexOfPath('/x/b\ud800'), 0);
  assert.equal(new RowPage([]).row(0), undefined);

  // A page the service cut, and the parts asked for after it (one of them
  // kept as it came), read as one page.
  const whole = new RowPage(rows.slice(0, 2));
  whole.follow(new RowPage(odd));
  whole.follow(new RowPage(rows.slice(2, 4)));
  const all = [...rows.slice(0, 2), ...odd, ...rows.slice(2, 4)];
  assert.equal(whole.count(), all.length);
  all.forEach((r, k) => assert.deepEqual(whole.row(k), k === 2 || k === 3 ? r : shown(r), 'joined row ' + k));
  assert.equal(whole.row(all.length), undefined);
  table([['/x/a.txt', 0], ['/x/b\ud800', 2], ['/', 4], ['/a/😀 x', 5], ['/q/other', -1]],
    (path, k) => assert.equal(whole.indexOfPath(path), k));
});
