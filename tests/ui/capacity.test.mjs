// Flows of the capacity explorer and its space map in headless chromium,
// against the rig's scripted service with size replies from panes_double.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { browserMissing, browserTest, openPage, runClockUntil } from './rig.mjs';
import { sharedRig } from './shared_rig.mjs';
import { ScriptedService, volume } from './double.mjs';
import { SizeTree, plug } from './panes_double.mjs';
import { hash } from '../../ui/spacemap.js';

const missing = await browserMissing();
if (missing) console.log('# capacity tests skipped: ' + missing);
const btest = (name, fn) => test(name, browserTest(missing), fn);

let rig;
before(async () => { if (!missing) rig = await sharedRig(); });

const sizes = (svc) => svc.requests.filter((r) => r.type === 'size');
const lastSize = (svc) => sizes(svc).at(-1);
const crumbs = (page) => page.$$eval('#c-crumbs button', (bs) => bs.map((b) => [b.textContent, b.dataset.path]));
const selectedNames = (page) => page.$$eval('#c-grid .grid-row.sel .name em', (es) => es.map((e) => e.textContent));
const idle = (page) => page.waitForFunction(() => !window.VornaApp.capacity.loading);
async function settle(page, svc, n) {
  await page.waitForFunction((k) => window.VornaApp.capacity.token >= k, n);
  await idle(page);
}
// Activates a list row by clicking its name.
async function openRow(page, svc, name) {
  const n = sizes(svc).length;
  await page.click(`#c-grid .grid-row .name em >> text="${name}"`);
  await settle(page, svc, n + 1);
}

function nestedTree() {
  const tree = new SizeTree([{ mount: '/', size: 5e9 }, { mount: '/home/', size: 2e9 }, { mount: '/home/u/', size: 9e9 }]);
  tree.add('/', [{ name: 'etc', is_dir: true, size: 3e6 }, { name: 'usr', is_dir: true, size: 4e9 }]);
  tree.add('/etc', [{ name: 'ssh', is_dir: true, size: 1e5 }, { name: 'hosts', size: 200 }]);
  tree.add('/home/', [{ name: 'x', is_dir: true, size: 2e9 }]);
  tree.add('/home/u/', [{ name: 'docs', is_dir: true, size: 5e9 }, { name: 'a.iso', size: 4e9 }]);
  tree.add('/home/u/docs', [{ name: '<b>x</b>', is_dir: true, size: 3e9 }, { name: 'note.txt', size: 2e9 }]);
  return tree;
}

btest('going up and down nested mounts keeps one scope text for crumbs, requests, chips and the selection', async () => {
  const svc = new ScriptedService({ volumes: [volume('/'), volume('/home/'), volume('/home/u/', { sync: 'applying' })] });
  plug(svc, { tree: nestedTree() });
  const { page, errors } = await openPage(rig, svc);
  await page.waitForFunction(() => window.VornaApp.state.conn === 'ok');
  await page.click('#mode-capacity');
  await settle(page, svc, 1);
  assert.deepEqual(await page.$$eval('#c-grid .name em', (es) => es.map((e) => e.textContent)), ['/home/u/', '/', '/home/']);
  assert.equal(await page.isDisabled('#c-up'), true);

  await openRow(page, svc, '/home/u/');
  assert.equal(lastSize(svc).scope, '/home/u/');
  assert.deepEqual(await crumbs(page), [['전체 저장소', ''], ['/home/u/', '/home/u/']]);
  await openRow(page, svc, 'docs');
  assert.equal(lastSize(svc).scope, '/home/u/docs');
  assert.deepEqual(await crumbs(page), [['전체 저장소', ''], ['/home/u/', '/home/u/'], ['docs', '/home/u/docs']]);
  // The folder's chip names its own volume, found by the longest mount.
  assert.match(await page.textContent('#c-summary'), /\/home\/u 변경 반영 중/);
  // A hostile folder name is text.
  assert.equal(await page.$$eval('#c-grid b, #c-map b b', (x) => x.length), 0);

  // Up: the volume's root with its trailing slash, the folder left selected.
  await page.click('#c-up');
  await settle(page, svc, 4);
  assert.equal(lastSize(svc).scope, '/home/u/');
  assert.deepEqual(await selectedNames(page), ['docs']);
  assert.equal(await page.$$eval('#c-map .cell.sel', (cs) => cs.map((c) => c.querySelector('b').textContent).join()), 'docs');
  assert.match(await page.textContent('#c-summary'), /\/home\/u 변경 반영 중/);
  // Up from the mount: all volumes, with that volume's row selected.
  await page.keyboard.press('Alt+ArrowUp');
  await settle(page, svc, 5);
  assert.equal(lastSize(svc).scope, null);
  assert.deepEqual(await selectedNames(page), ['/home/u/']);

  // Under "/" a crumb is "/etc", never "//etc"; its parent is "/".
  await openRow(page, svc, '/');
  await openRow(page, svc, 'etc');
  assert.equal(lastSize(svc).scope, '/etc');
  assert.deepEqual(await crumbs(page), [['전체 저장소', ''], ['/', '/'], ['etc', '/etc']]);
  await page.click('#c-up');
  await settle(page, svc, 8);
  assert.equal(lastSize(svc).scope, '/');
  // Crumb to all volumes, then back twice.
  await page.click('#c-crumbs button[data-path=""]');
  await settle(page, svc, 9);
  assert.equal(lastSize(svc).scope, null);
  await page.click('#c-back');
  await settle(page, svc, 10);
  assert.equal(lastSize(svc).scope, '/');
  assert.deepEqual(await selectedNames(page), ['etc']);
  assert.deepEqual(errors, []);
});

btest('the folder list and the largest files, with omitted children and a selection that moves into the remainder', async () => {
  const svc = new ScriptedService({ volumes: [volume('/')] });
  const tree = new SizeTree([{ mount: '/', size: 5e9 }]);
  tree.add('/', [{ name: 'data', is_dir: true, size: 4e9 }]);
  const kids = tree.addMany('/data', 1500, { size: (i) => 2e6 - i * 1000 });
  tree.big.set('/data', kids.slice(0, 3));
  plug(svc, { tree });
  // The page's time moves only by the steps below.
  const { page, errors } = await openPage(rig, svc, { clock: Date.UTC(2024, 0, 1, 9, 0) });
  await page.click('#mode-capacity');
  await settle(page, svc, 1);
  await openRow(page, svc, '/');
  await openRow(page, svc, 'data');
  const C = () => page.evaluate(() => ({ n: window.VornaApp.capacity.rows.length, last: window.VornaApp.capacity.rows.at(-1).name }));
  assert.deepEqual(await C(), { n: 1001, last: '나머지 500개 (개별 행 생략)' });
  assert.match(await page.textContent('#c-summary'), /직계 항목 1,000 \/ 1,500개 표시 · 나머지 500개 · /);
  assert.match(await page.textContent('#c-map-note'), /나머지 500개 · .*는 집계 칸이며 실제 경로가 없습니다/);

  // Map and folder list share one result; the largest files have their own.
  const before = sizes(svc).length;
  await page.click('[data-view="folders"]');
  assert.equal(sizes(svc).length, before);
  assert.equal(await page.isHidden('#c-atlas-wrap'), true);
  assert.equal(await page.textContent('#c-head'), '이름크기현재 범위 안 비율수정일');
  await page.click('[data-view="bigfiles"]');
  await settle(page, svc, 4);
  assert.deepEqual(lastSize(svc), { type: 'size', scope: '/data', view: 'bigfiles', limit: 1000 });
  assert.equal(await page.textContent('#c-head'), '이름크기위치수정일');
  await page.click('[data-view="map"]');
  await settle(page, svc, 5);
  assert.deepEqual(lastSize(svc), { type: 'size', scope: '/data', view: 'map' });

  // The remainder row: its name toasts; it has no path.
  // The list draws the rows scrolled to on an animation frame of the held clock.
  const remainder = '나머지 500개 (개별 행 생략)';
  await page.$eval('#c-grid', (g) => { g.scrollTop = g.scrollHeight; });
  await runClockUntil(page, (t) => [...document.querySelectorAll('#c-grid .name em')].some((e) => e.textContent === t), remainder);
  await page.click(`#c-grid .name em >> text="${remainder}"`);
  assert.match(await page.textContent('#toast'), /^나머지 500개 · .* · 집계 전용이며 실제 경로가 없습니다$/);

  // Select a child, then let a new generation push it into the remainder.
  await page.evaluate(() => { document.getElementById('c-grid').scrollTop = 0; });
  await runClockUntil(page, () => document.querySelector('#c-grid .grid-row[data-i="0"] .date') !== null);
  await page.click('#c-grid .grid-row[data-i="0"] .date');
  assert.deepEqual(await selectedNames(page), ['item-00000']);
  // The page's next status poll finds the new generation: its clock runs
  // until the reload that follows has been asked for, however late the
  // answer through node lands.
  svc.publish('/', () => { kids[0].size = 1; });
  await runClockUntil(page, () => window.VornaApp.capacity.token >= 6, undefined, 500);
  await settle(page, svc, 6);
  assert.equal(await page.textContent('#c-selpath'),
    '선택했던 item-00000이(가) 현재 상위 목록에 없어 선택을 해제했습니다(삭제되었거나 나머지에 포함될 수 있음)');
  assert.deepEqual(errors, []);
});

btest('the space map lays out and labels tiles for 1, 2, 400 and 5,000 children', async () => {
  const svc = new ScriptedService({ volumes: [volume('/')] });
  const tree = new SizeTree([{ mount: '/', size: 9e12 }]);
  tree.add('/', ['one', 'two', 'four', 'five', 'zero'].map((name, i) => ({ name, is_dir: true, size: 1e12 - i })));
  tree.add('/one', [{ name: 'only', is_dir: true, size: 5e9 }]);
  tree.add('/two', [{ name: 'Users', is_dir: true, size: 6e9 }, { name: 'b.bin', size: 3e9, size_state: 'partial' }]);
  tree.addMany('/four', 400, { size: () => 1e6 });
  tree.addMany('/five', 5000, { dir: true, size: (i) => 1e9 - i });
  tree.add('/zero', [{ name: 'z', size: 0 }, { name: 'u', size: 0, size_state: 'unknown' }]);
  plug(svc, { tree });
  const { page, errors } = await openPage(rig, svc);
  await page.click('#mode-capacity');
  await settle(page, svc, 1);
  await openRow(page, svc, '/');
  const map = () => page.evaluate(() => {
    const cells = [...document.querySelectorAll('#c-map .cell')];
    return {
      caption: document.getElementById('c-map-caption').textContent,
      note: document.getElementById('c-map-note').textContent,
      n: cells.length,
      cells: cells.slice(0, 3).map((c) => ({ cls: c.className, label: [...c.children].map((x) => x.textContent), title: c.title, bg: c.style.background, k: c.dataset.k, role: c.getAttribute('role') })),
      groups: cells.filter((c) => c.classList.contains('group')).map((c) => c.title),
      remainder: cells.filter((c) => c.title.startsWith('나머지')).length,
    };
  });
  const visit = async (name) => {
    await openRow(page, svc, name);
    const m = await map();
    await page.click('#c-up');
    await settle(page, svc, sizes(svc).length);
    return m;
  };

  const one = await visit('one');
  assert.equal(one.caption, '1칸');
  assert.deepEqual(one.cells[0], { cls: 'cell dir', label: ['only', '4.66 GB'], title: 'only · 4.66 GB', bg: `var(--tm-${hash('only') % 7})`, k: '0', role: 'option' });

  const two = await visit('two');
  assert.equal(two.caption, '2칸');
  assert.equal(two.cells[0].bg, 'var(--tm-3)', 'Users hashes to palette colour 3');
  assert.deepEqual(two.cells[1].label, ['b.bin', '2.79 GB', '일부 미확인']);
  assert.equal(two.cells[1].title, 'b.bin · 확인된 2.79 GB · 일부 미확인');

  const four = await visit('four');
  assert.deepEqual([four.caption, four.n, four.groups.length], ['400칸', 400, 0]);

  // 5,000 children: the service lists 1,000 and sums the other 4,000; the
  // remainder keeps a tile and counts among the 400 kept.
  const five = await visit('five');
  assert.deepEqual([five.caption, five.n, five.remainder], ['401칸 · 작은 항목 601개 한 칸으로 묶음', 401, 1]);
  assert.match(five.groups[0], /^작은 항목 601개 · [\d.]+ GB \(목록에서 개별 항목 확인\)$/);

  const zero = await visit('zero');
  assert.deepEqual([zero.n, zero.caption], [0, '']);
  assert.equal(zero.note, '면적을 가진 항목이 없습니다(모두 0 B 또는 크기 미확인).');
  assert.deepEqual(errors, []);
});

btest('map clicks: a double click zooms once, a load ignores clicks, a key or an outside click lifts the 500 ms block', async () => {
  const svc = new ScriptedService({ volumes: [volume('/')] });
  const tree = new SizeTree([{ mount: '/', size: 5e9 }]);
  tree.add('/', [{ name: 'a', is_dir: true, size: 4e9 }, { name: 'f.txt', size: 1e9 }]);
  tree.add('/a', [{ name: 'b', is_dir: true, size: 3e9 }, { name: 'c', is_dir: true, size: 1e9 }]);
  tree.add('/a/b', [{ name: 'd', is_dir: true, size: 3e9 }]);
  tree.add('/a/b/d', [{ name: 'e', is_dir: true, size: 3e9 }]);
  tree.add('/a/b/d/e', [{ name: 'g', size: 3e9 }]);
  tree.add('/a/c', [{ name: 'h', size: 1e9 }]);
  plug(svc, { tree });
  const { page, errors } = await openPage(rig, svc, {
    // The page's time moves only by the steps below: on a busy machine a
    // flowing clock could pass the 500 ms block before the blocked click.
    clock: Date.UTC(2024, 0, 1, 9, 0),
  });
  await page.click('#mode-capacity');
  await settle(page, svc, 1);
  const tile = (name) => `#c-map .cell >> text="${name}"`;
  const scopes = () => sizes(svc).map((r) => r.scope);

  await page.dblclick(tile('/'));
  await settle(page, svc, 2);
  assert.deepEqual(scopes(), [null, '/']);
  // Within 500 ms of a zoom a folder click is blocked; a file click still selects.
  await page.click(tile('a'));
  assert.deepEqual(scopes(), [null, '/']);
  await page.click(tile('f.txt'));
  assert.equal(await page.$eval('#c-map .cell.sel', (c) => c.title), 'f.txt · 954 MB');
  await page.clock.runFor(600);
  await page.click(tile('a'));
  await settle(page, svc, 3);
  assert.deepEqual(scopes(), [null, '/', '/a']);
  // A key press lifts the block at once.
  await page.keyboard.press('Shift');
  await page.click(tile('b'));
  await settle(page, svc, 4);
  assert.equal(scopes().at(-1), '/a/b');
  // So does a pointer-down outside the map.
  await page.mouse.click(5, 690);
  await page.click(tile('d'));
  await settle(page, svc, 5);
  assert.equal(scopes().at(-1), '/a/b/d');

  // While the child map loads, clicks on the old tiles are ignored.
  await page.clock.runFor(600);
  let open;
  tree.gate = new Promise((r) => { open = r; });
  await page.click(tile('e'));
  await page.waitForFunction(() => window.VornaApp.capacity.loading);
  await page.click(tile('e'));
  tree.gate = null;
  open();
  await settle(page, svc, 6);
  assert.deepEqual(scopes().slice(5), ['/a/b/d/e']);
  assert.deepEqual(errors, []);
});

btest('keys on the map: arrows move the selection in list order, Enter zooms or opens, Ctrl+Enter reveals, Backspace steps back', async () => {
  const svc = new ScriptedService({ volumes: [volume('/')] });
  const tree = new SizeTree([{ mount: '/', size: 5e9 }]);
  tree.add('/', [{ name: 'big', is_dir: true, size: 4e9 }, { name: 'mid.bin', size: 2e9 }, { name: 'small', is_dir: true, size: 1e9 }]);
  tree.add('/big', [{ name: 'x', size: 1 }]);
  plug(svc, { tree });
  const { page, calls, errors } = await openPage(rig, svc);
  await page.click('#mode-capacity');
  await settle(page, svc, 1);
  await openRow(page, svc, '/');
  await page.focus('#c-map');
  const selTile = () => page.$$eval('#c-map .cell.sel b', (bs) => bs.map((b) => b.textContent));
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await selTile(), ['big']);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await selTile(), ['small']);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await selTile(), ['small'], 'clamped at the last row');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await selectedNames(page), ['mid.bin']);
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+Enter');
  // Both calls answered, in whichever order their answers land (the toast
  // shows the last): each reached node before its answer.
  await page.waitForFunction(() => window.__vornaInflight === 0);
  assert.match(await page.textContent('#toast'), /^(위치를 )?열었습니다: /);
  assert.deepEqual([calls.open, calls.reveal], [['/mid.bin'], ['/mid.bin']]);
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await settle(page, svc, 3);
  assert.equal(lastSize(svc).scope, '/big');
  await page.focus('#c-map');
  await page.keyboard.press('Backspace');
  await settle(page, svc, 4);
  assert.equal(lastSize(svc).scope, '/');
  assert.deepEqual(await selTile(), ['big']);
  assert.deepEqual(errors, []);
});

btest('state box: a vanished folder offers the parent scope, an unreachable service a retry', async () => {
  const svc = new ScriptedService({ volumes: [volume('/')] });
  const tree = new SizeTree([{ mount: '/', size: 5e9 }]);
  tree.add('/', [{ name: 'gone', is_dir: true, size: 4e9 }]);
  plug(svc, { tree });
  // A held clock: no status poll of the page's own finds the service back
  // and reloads the pane before the retry is clicked.
  const { page } = await openPage(rig, svc, { clock: Date.UTC(2024, 0, 1, 9, 0) });
  await page.click('#mode-capacity');
  await settle(page, svc, 1);
  await openRow(page, svc, '/');
  await openRow(page, svc, 'gone');
  assert.equal(await page.textContent('#c-state .state-title'), '이 폴더를 찾을 수 없습니다');
  assert.equal(await page.textContent('#c-state div:nth-child(2)'), '/gone — 마지막 색인 이후 바뀌었을 수 있습니다.');
  await page.click('#c-retry-up');
  await settle(page, svc, 4);
  assert.equal(lastSize(svc).scope, '/');
  assert.equal(await page.isHidden('#c-state'), true);

  svc.down = true;
  await page.click('[data-view="bigfiles"]');
  await settle(page, svc, 5);
  assert.equal(await page.textContent('#c-state .state-title'), '보르나파일 서비스에 연결할 수 없습니다');
  svc.down = false;
  await page.click('#c-retry');
  await settle(page, svc, 6);
  assert.equal(lastSize(svc).view, 'bigfiles');
  assert.equal(await page.textContent('#c-state .state-title'), '이 범위에 파일이 없습니다');
});
