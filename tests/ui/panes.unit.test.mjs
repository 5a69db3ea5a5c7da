// Table tests of the pure helpers of the capacity explorer, the space map and
// the duplicates pane; they run in node, no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hash, worst, squarify, planAtlas, MAX_TILES } from '../../ui/spacemap.js';
import { volumeRootOf, crumbsOf, parentScope, share, remainderText, buildRows } from '../../ui/capacity.js';
import { normalizePaths, samePaths, editorLines, MSG } from '../../ui/dup.js';

const nf = new Intl.NumberFormat('ko-KR');
const fmtBytes = (n) => n + ' B';

test('hash is FNV-1a over UTF-16 units and picks the palette colour', () => {
  for (const [name, want] of [['Windows', 0], ['Users', 3], ['Program Files', 5]]) {
    assert.equal(hash(name) % 7, want, name);
  }
  assert.equal(hash(''), 2166136261);
  assert.equal(hash('a'), 0xe40c292c); // the published FNV-1a 32 of "a"
  assert.ok(hash('한글 폴더') >= 0 && hash('한글 폴더') <= 0xffffffff);
});

test('squarify fills the rectangle exactly, cell by cell in order', () => {
  const rows = [
    { name: 'one item', areas: [6 * 4] },
    { name: 'the classic example', areas: [6, 6, 4, 3, 2, 2, 1] },
    { name: 'tall rectangle', areas: [50, 30, 20] },
    { name: 'equal items', areas: Array(9).fill(1) },
  ];
  for (const row of rows) {
    const total = row.areas.reduce((a, b) => a + b, 0);
    const W = row.name === 'tall rectangle' ? 5 : 6, H = total / W;
    const items = row.areas.map((a, i) => ({ item: i, a }));
    const cells = squarify(items, 0, 0, W, H);
    assert.deepEqual(cells.map((c) => c.item), items.map((x) => x.item), row.name);
    for (const c of cells) {
      assert.ok(Math.abs(c.w * c.h - row.areas[c.item]) < 1e-9, `${row.name}: area of ${c.item}`);
      assert.ok(c.x >= -1e-9 && c.y >= -1e-9 && c.x + c.w <= W + 1e-9 && c.y + c.h <= H + 1e-9, `${row.name}: inside`);
    }
  }
  // The classic example (6, 6, 4, 3, 2, 2, 1 on 6 × 4): the first column holds
  // the two sixes, since adding the 4 makes the worst ratio worse.
  const c = squarify([6, 6, 4, 3, 2, 2, 1].map((a, i) => ({ item: i, a })), 0, 0, 6, 4);
  assert.equal(c[0].w, 3);
  assert.equal(c[1].x, 0);
  assert.equal(c[2].x, 3);
  assert.equal(worst(12, 6, 6, 4), Math.max((16 * 6) / 144, 144 / (16 * 6)));
});

const child = (name, size, extra = {}) => ({ name, path: '/d/' + name, is_dir: false, size, size_state: 'known', ...extra });

test('planAtlas groups small items only inside a scope, with the caps', () => {
  const W = 1000, H = 600;
  const thousand = Array.from({ length: 1000 }, (_, i) => child('f' + i, 1000 + (1000 - i)));
  const cases = [
    { name: '1 child', rows: [child('a', 5)], scoped: true, cells: 1, group: 0 },
    { name: '2 children', rows: [child('a', 5), child('b', 3)], scoped: true, cells: 2, group: 0 },
    { name: '400 children fit', rows: thousand.slice(0, 400), scoped: true, cells: 400, group: 0 },
    { name: '1,000 large children: 400 kept, 600 grouped', rows: thousand, scoped: true, cells: 401, group: 600 },
    { name: 'all volumes never group', rows: thousand, scoped: false, cells: 1000, group: 0 },
    // One tiny child among large ones: the rest holds 1 item, so no group.
    { name: 'one tiny child', rows: [child('big', 1e9), child('big2', 1e9), child('tiny', 1)], scoped: true, cells: 3, group: 0 },
    { name: 'zero and unknown rows have no area',
      rows: [child('z', 0), child('u', null, { size_state: 'unknown' }), child('s', 10)], scoped: true, cells: 1, group: 0 },
    { name: 'nothing sized', rows: [child('z', 0)], scoped: true, cells: 0, group: 0 },
  ];
  for (const c of cases) {
    const plan = planAtlas(c.rows, c.scoped, W, H);
    assert.equal(plan.cells.length, c.cells, c.name);
    assert.equal(plan.group ? plan.group.members.length : 0, c.group, c.name);
    if (plan.group) assert.equal(plan.cells.at(-1).item, plan.group, c.name + ': group placed last');
  }
  assert.equal(planAtlas([child('a', 5)], true, 3, 600).cells.length, 0, 'narrower than 4 px');
  const zu = planAtlas([child('z', 0), child('u', null, { size_state: 'unknown' }), child('s', 10)], true, W, H);
  assert.deepEqual([zu.zeros, zu.unknowns], [1, 1]);
});

test('a remainder row keeps its own tile and counts among the 400', () => {
  const rows = Array.from({ length: 1000 }, (_, i) => child('f' + i, 1000));
  rows.splice(10, 0, { name: '나머지', path: null, is_remainder: true, size: 1000, size_state: 'known' });
  const plan = planAtlas(rows, true, 1000, 600);
  const kept = plan.cells.filter((c) => !c.item.group);
  assert.equal(kept.length, MAX_TILES);
  assert.ok(kept.some((c) => c.item.is_remainder));
  // A remainder too small for a tile still keeps one.
  const small = [child('a', 1e12), child('b', 1e12), child('c', 1), child('d', 1),
    { name: '나머지', path: null, is_remainder: true, size: 1, size_state: 'known' }];
  const p2 = planAtlas(small, true, 100, 100);
  assert.ok(p2.cells.some((c) => c.item.is_remainder));
  assert.equal(p2.group.members.length, 2);
});

test('volume root, crumbs and parent on nested mounts', () => {
  const mounts = ['/', '/home/', '/home/u/', '/mnt/usb/'];
  const rows = [
    // scope, root, crumb paths after "전체 저장소", parent
    ['/', '/', ['/'], null],
    ['/etc', '/', ['/', '/etc'], '/'],
    ['/etc/ssh', '/', ['/', '/etc', '/etc/ssh'], '/etc'],
    ['/home/', '/home/', ['/home/'], null],
    ['/home/x', '/home/', ['/home/', '/home/x'], '/home/'],
    ['/home/u/', '/home/u/', ['/home/u/'], null],
    ['/home/u', '/home/u/', ['/home/u/'], null],
    ['/home/u/docs', '/home/u/', ['/home/u/', '/home/u/docs'], '/home/u/'],
    ['/home/u/docs/a b', '/home/u/', ['/home/u/', '/home/u/docs', '/home/u/docs/a b'], '/home/u/docs'],
    ['/home/uu/x', '/home/', ['/home/', '/home/uu', '/home/uu/x'], '/home/uu'],
    ['/mnt/usb/a\\b', '/mnt/usb/', ['/mnt/usb/', '/mnt/usb/a\\b'], '/mnt/usb/'],
  ];
  for (const [scope, root, crumbs, parent] of rows) {
    assert.equal(volumeRootOf(scope, mounts), root, 'root of ' + scope);
    const cs = crumbsOf(scope, mounts);
    assert.deepEqual(cs[0], { label: '전체 저장소', path: null });
    assert.deepEqual(cs.slice(1).map((c) => c.path), crumbs, 'crumbs of ' + scope);
    assert.equal(parentScope(scope, mounts), parent, 'parent of ' + scope);
  }
  assert.deepEqual(crumbsOf('/home/u/docs', mounts).map((c) => c.label), ['전체 저장소', '/home/u/', 'docs']);
  assert.equal(parentScope(null, mounts), null);
  // Without a status: the file system's root holds every absolute path.
  assert.equal(volumeRootOf('/srv/x', []), '/');
  assert.equal(parentScope('/srv', []), '/');
});

test('share bars and remainder texts', () => {
  const ten = 10 * 1024 ** 3;
  const rows = [
    [{ size: 0, size_state: 'known' }, ten, { bar: '0.00', text: '0.0%' }],
    [{ size: 1, size_state: 'known' }, ten, { bar: '1.50', text: '<0.1%' }],
    [{ size: ten / 2, size_state: 'partial' }, ten, { bar: '50.00', text: '50.0%' }],
    [{ size: null, size_state: 'unknown' }, ten, null],
    [{ size: 5, size_state: 'known' }, 0, null],
  ];
  for (const [r, total, want] of rows) assert.deepEqual(share(r, total), want, JSON.stringify(r));

  const om = { count: 1500, size: 2048, known_size: 2048, size_state: 'partial', unknown_children: 3, partial_children: 0, zero_children: 2 };
  assert.equal(remainderText(om, fmtBytes, nf), '나머지 1,500개 · 확인된 2048 B · 크기 미확인 3개 · 0 B 2개');
  assert.equal(remainderText({ ...om, size_state: 'unknown', size: null, unknown_children: 0, zero_children: 0 }, fmtBytes, nf),
    '나머지 1,500개 · 크기 미확인');
  const rowsOut = buildRows({ rows: [child('a', 1)], children: { omitted: om } }, '/d', 'map', () => '', nf);
  assert.equal(rowsOut.length, 2);
  assert.deepEqual([rowsOut[1].is_remainder, rowsOut[1].path, rowsOut[1].name], [true, null, '나머지 1,500개 (개별 행 생략)']);
  const vols = buildRows({ volumes: [{ path: '/', size: 5 }, { path: '/home/', size: 9 }, { path: '/x/' }] }, null, 'map',
    (p) => 'L' + p, nf);
  assert.deepEqual(vols.map((v) => [v.path, v.vol, v.label]), [['/home/', true, 'L/home/'], ['/', true, 'L/'], ['/x/', true, 'L/x/']]);
});

test('normalizePaths applies the service exclusion rules', () => {
  const ok = (list, paths) => ({ list, want: { ok: true, paths } });
  const bad = (list, error) => ({ list, want: { ok: false, error } });
  const rows = [
    ok([], []),
    ok(['/srv//data/./x/../y/'], ['/srv/data/y']),
    ok(['/'], ['/']),
    ok(['///'], ['/']),
    ok(['/a /b '], ['/a /b ']),
    ok(['/a\\b'], ['/a\\b']),
    ok(['/Data', '/data', '/Data/', '/Data/.'], ['/Data', '/data']),
    ok(['/a/..'], ['/']),
    ok(['/한글/ 폴더'], ['/한글/ 폴더']),
    bad('x', MSG.notList),
    bad(Array(65).fill('/a'), MSG.tooMany),
    bad(['/a', 3], MSG.notText),
    bad(['/' + 'a'.repeat(32768)], MSG.tooLong),
    bad([''], MSG.badPath),
    bad(['   '], MSG.badPath),
    bad([' /a'], MSG.badPath),
    bad(['relative/path'], MSG.badPath),
    bad(['C:\\Users'], MSG.badPath),
    bad(['/..'], MSG.badPath),
    bad(['/a/../..'], MSG.badPath),
    bad(['/a\tb'], MSG.badPath),
    bad(['/a\u007f'], MSG.badPath),
    bad(['/a\u0085'], MSG.badPath),
    bad(['/a\u0000'], MSG.badPath),
  ];
  for (const { list, want } of rows) {
    assert.deepEqual(normalizePaths(list), want, JSON.stringify(list).slice(0, 60));
  }
  assert.equal(normalizePaths(Array(64).fill('/a')).ok, true, '64 entries, duplicates included, pass');
  assert.equal(normalizePaths(['/' + 'a'.repeat(32767)]).ok, true, '32,768 units pass');
  // Counted in UTF-16 units: a character above U+FFFF counts 2.
  assert.equal(normalizePaths(['/' + '😀'.repeat(16384)]).ok, false);
});

test('samePaths is exact and ordered; editor lines are trimmed', () => {
  assert.equal(samePaths(['/a', '/b'], ['/a', '/b']), true);
  assert.equal(samePaths(['/a', '/b'], ['/b', '/a']), false);
  assert.equal(samePaths(['/A'], ['/a']), false);
  assert.equal(samePaths(['/a'], ['/a', '/a']), false);
  assert.deepEqual(editorLines(' /a \r\n\n\t/b c\n  \n'), ['/a', '/b c']);
  assert.deepEqual(editorLines('  \n '), []);
});
