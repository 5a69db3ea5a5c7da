// Flows of the main window page in headless chromium against the scripted
// service double (see double.mjs). Each test opens its own page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { HANG_MS, browserMissing, browserTest, launch, openPage } from './rig.mjs';
import { ScriptedService, failure, row as serviceRow, volume, makeEntries } from './double.mjs';
import { REPLIES, shaped } from './service_replies.mjs';

const missing = await browserMissing();
if (missing) console.log('# page tests skipped: ' + missing);
const btest = (name, fn) => test(name, browserTest(missing), fn);

let rig;
before(async () => { if (!missing) rig = await launch(); });
after(async () => { if (rig) await rig.close(); });

const band = (page) => page.textContent('#s-band');
const rowNames = (page) => page.$$eval('#s-grid .grid-row:not(.loading) .name em', (els) => els.map((e) => e.textContent));
const searches = (svc) => svc.requests.filter((r) => r.type === 'search');
const waitText = (page, sel, text) => page.waitForFunction(([s, t]) => {
  const e = document.querySelector(s);
  return e && e.textContent.includes(t);
}, [sel, text]);

// Waits in node until `cond()` holds (a request that the page has sent
// reaches the double over HTTP, some time after the page's own state moved).
async function until(cond, what, ms = HANG_MS) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A deferred answer: the test decides when and with what the request settles.
function gate() {
  let open;
  const p = new Promise((r) => { open = r; });
  return { p, open };
}

btest('typing shows the first page and the exact total; only the last keystroke\'s answer is shown', async () => {
  const svc = new ScriptedService({ entries: [...makeEntries('/', 300, 'alpha'), ...makeEntries('/', 40, 'beta')] });
  const { page, errors } = await openPage(rig, svc);
  await waitText(page, '#s-band', '340개');
  assert.equal((await rowNames(page))[0], 'alpha-000000.txt');

  // Three keystrokes whose answers come back last-first.
  const gates = [];
  svc.hook = (req) => (req.type === 'search' && req.query.startsWith('b') ? (gates.push(gate()), gates.at(-1).p) : undefined);
  await page.type('#q', 'bet');
  await until(() => gates.length >= 3, 'a request per keystroke');
  assert.equal(gates.length, 3, 'no debounce: one request per keystroke');
  svc.hook = null;
  const answers = ['b', 'be', 'bet'].map((q) => svc.search({ query: q, scope: null, sort: 'name', desc: false, offset: 0, limit: 200 }));
  gates[2].open(answers[2]);
  await waitText(page, '#s-band', '40개');
  gates[0].open({ ...answers[0], total: 999 });
  gates[1].open({ ...answers[1], total: 998 });
  // Both late answers have reached the page and been handled.
  await page.waitForFunction(() => window.__vornaInflight === 0);
  assert.match(await band(page), /^40개 · 이름에 “bet” 포함 · 모든 저장소 \(\/\)/);
  assert.equal((await rowNames(page)).length > 0, true);
  const first = searches(svc).find((r) => r.query === 'bet');
  assert.deepEqual(Object.keys(first), ['desc', 'limit', 'offset', 'query', 'scope', 'sort', 'type']);
  assert.deepEqual(errors, []);
});

btest('scrolling fetches only the drawn pages, each once, with the set\'s generation', async () => {
  const svc = new ScriptedService({ big: 100000 });
  const { page } = await openPage(rig, svc);
  await waitText(page, '#s-band', '100,000개');
  const grid = await page.$('#s-grid');
  for (const top of [0, 190 * 28, 201 * 28, 5000 * 28, 5000 * 28 + 10]) {
    await grid.evaluate((g, t) => { g.scrollTop = t; }, top);
    // Drawn at that place (on an animation frame), so each place asks for
    // its pages before the next scroll, however late the frame comes.
    await page.waitForFunction((i) => {
      const r = document.querySelector('#s-grid .grid-row');
      return r && Number(r.dataset.i) === i;
    }, Math.floor(top / 28));
  }
  await page.waitForFunction(() => document.querySelectorAll('#s-grid .grid-row.loading').length === 0);
  // Requests in flight together reach the double in either order.
  const offsets = searches(svc).filter((r) => r.generation !== undefined).map((r) => r.offset).sort((a, b) => a - b);
  // page 0 came with the first page; 190 reaches into page 1; 5000 × 28 is row 5000, page 25.
  assert.deepEqual(offsets, [200, 5000]);
  assert.ok(searches(svc).every((r) => r.generation === undefined || r.generation === 1));
});

btest('a page the service cut is completed from the row after its last, in the same generation', async () => {
  const svc = new ScriptedService({ big: 1000 });
  svc.cutRows = 70;
  const { page, errors } = await openPage(rig, svc);
  await waitText(page, '#s-band', '1,000개');
  const names = () => page.$$eval('#s-grid .grid-row', (rows) => rows.map((r) => [Number(r.dataset.i), r.querySelector('.name em').textContent]));
  // Drawn from `top` on, and every drawn row filled: the scroll is taken in
  // and the pages it needs have arrived.
  const settled = (top) => page.waitForFunction((t) => {
    const rows = [...document.querySelectorAll('#s-grid .grid-row')];
    return rows.length > 0 && Number(rows[0].dataset.i) === t &&
      !rows.some((r) => r.classList.contains('loading') || r.textContent.includes('불러오는 중'));
  }, top);
  // Rows 0-69 came with the first page; 100-199 are in its cut-off rest;
  // 250 and on lie in the second page, cut again.
  for (const top of [100, 180, 250]) {
    await page.evaluate((t) => { document.getElementById('s-grid').scrollTop = t * 28; }, top);
    await settled(top);
    const rows = await names();
    assert.equal(rows[0][0], top);
    for (const [i, name] of rows) assert.equal(name, 'row-' + String(i).padStart(8, '0') + '.bin');
  }
  // The second page's cut-off rest is asked for once its first part has
  // landed, which may be after the rows in view are drawn.
  await until(() => searches(svc).length >= 6, 'the rest of the second cut page');
  // A rest and the next page, asked for together, reach the double in either order.
  const asked = searches(svc).map((r) => [r.offset, r.limit, r.generation]).sort((a, b) => a[0] - b[0]);
  assert.deepEqual(asked, [[0, 200, undefined], [70, 130, 1], [140, 60, 1], [200, 200, 1], [270, 130, 1], [340, 60, 1]]);
  assert.deepEqual(errors, []);
});

btest('drawn rows follow the scroll in order, and a row whose page arrives is updated in place with its selection', async () => {
  const svc = new ScriptedService({ big: 100000 });
  const { page, errors } = await openPage(rig, svc);
  await waitText(page, '#s-band', '100,000개');
  const drawn = () => page.$$eval('#s-grid .grid-row', (rows) => rows.map((r) => ({
    i: Number(r.dataset.i), ri: r.getAttribute('aria-rowindex'), sel: r.classList.contains('sel'), ariaSel: r.getAttribute('aria-selected'),
    loading: r.classList.contains('loading'), text: (r.querySelector('.name em') || r).textContent, marked: !!r.vornaMark,
  })));
  const check = (rows, label) => {
    assert.ok(rows.length > 0, label);
    rows.forEach((r, k) => {
      assert.equal(r.i, rows[0].i + k, label + ': rows in document order');
      assert.equal(r.ri, String(r.i + 1), label);
      assert.equal(r.ariaSel, String(r.sel), label);
      assert.equal(r.text, r.loading ? '불러오는 중…' : 'row-' + String(r.i).padStart(8, '0') + '.bin', label);
    });
  };
  const held = gate();
  svc.hook = (req) => (req.offset === 5000 && req.generation !== undefined ? held.p : undefined);
  await page.evaluate(() => { document.getElementById('s-grid').scrollTop = 5000 * 28; });
  await page.waitForFunction(() => document.querySelector('#s-grid .grid-row.loading[data-i="5003"]'));
  await page.click('#s-grid .grid-row[data-i="5003"]');
  await page.$eval('#s-grid .grid-row[data-i="5003"]', (r) => { r.vornaMark = true; });
  let rows = await drawn();
  check(rows, 'waiting');
  assert.equal(rows.filter((r) => r.sel).length, 0, 'a row not loaded is not drawn selected');
  assert.equal(await page.evaluate(() => window.VornaApp.state.search.sel.index), 5003);

  svc.hook = null;
  held.open(svc.search({ query: '', scope: null, sort: 'name', desc: false, offset: 5000, limit: 200, generation: 1 }));
  await page.waitForFunction(() => !document.querySelector('#s-grid .grid-row.loading'));
  rows = await drawn();
  check(rows, 'arrived');
  assert.deepEqual(rows.filter((r) => r.sel || r.marked).map((r) => [r.i, r.sel, r.marked]), [[5003, true, true]],
    'the same element, now loaded and still selected');
  await waitText(page, '#s-selpath', 'row-00005003.bin');

  await page.evaluate(() => { document.getElementById('s-grid').scrollTop += 3 * 28; });
  await page.waitForFunction(() => document.querySelector('#s-grid .grid-row').dataset.i === '5003');
  rows = await drawn();
  check(rows, 'three rows on');
  assert.deepEqual(rows.filter((r) => r.sel || r.marked).map((r) => [r.i, r.sel, r.marked]), [[5003, true, true]]);

  // A jump refills the same elements and their cells: scrolling makes none.
  await page.$$eval('#s-grid .grid-row .name em', (ems) => ems.forEach((e) => { e.vornaMark = true; }));
  await page.evaluate(() => { document.getElementById('s-grid').scrollTop = 60000 * 28; });
  await page.waitForFunction(() => document.querySelector('#s-grid .grid-row').dataset.i === '60000');
  await page.waitForFunction(() => !document.querySelector('#s-grid .grid-row.loading'));
  rows = await drawn();
  check(rows, 'jump');
  assert.equal(rows.filter((r) => r.sel).length, 0, 'no row keeps the selection after a jump');
  assert.equal(await page.$$eval('#s-grid .grid-row .name em', (ems) => ems.filter((e) => !e.vornaMark).length), 0,
    'the rows shown after the jump are written into the cells they had');
  assert.deepEqual(errors, []);
});

// What the benchmark measures on the same list (sweep.js), as behaviour: a
// sweep over 1,000,000 rows, one screen a frame and then the scroll bar
// over the whole list, asks each page once, in the set's generation, and
// never draws more than a screen of rows.
btest('a sweep over 1,000,000 rows asks each page once and draws one screen of rows', async () => {
  const SWEEP = readFileSync(new URL('./sweep.js', import.meta.url), 'utf8');
  const svc = new ScriptedService({ big: 1000000 });
  const { page } = await openPage(rig, svc);
  await waitText(page, '#s-band', '1,000,000개');
  const before = svc.requests.length;
  const scroll = await page.evaluate(`(${SWEEP})(1000000, 1000, 40, 0)`);
  await page.waitForFunction(() => window.__vornaInflight === 0 && !document.querySelector('#s-grid .grid-row.loading'));
  const offsets = svc.requests.slice(before).filter((r) => r.type === 'search').map((r) => r.offset);
  assert.ok(offsets.length >= 10, String(offsets.length));
  assert.equal(new Set(offsets).size, offsets.length, 'no page is asked for twice');
  assert.ok(svc.requests.slice(before).every((r) => r.type !== 'search' || r.generation === 1));
  assert.ok(scroll.maxRows <= scroll.screenRows + 2, `${scroll.maxRows} rows drawn for ${scroll.screenRows} a screen`);
});

btest('sort keys and direction', async () => {
  const svc = new ScriptedService();
  const { page } = await openPage(rig, svc);
  await waitText(page, '#s-band', '50개');
  const last = () => searches(svc).at(-1);
  const steps = [
    ['size', 'size', true, 'descending'],
    ['size', 'size', false, 'ascending'],
    ['name', 'name', false, 'ascending'],
    ['mtime', 'mtime', true, 'descending'],
    ['path', 'path', false, 'ascending'],
  ];
  for (const [click, sort, desc, aria] of steps) {
    await page.click(`#s-head [data-sort="${click}"]`);
    await page.waitForFunction(() => window.VornaApp.results.ready);
    assert.equal(last().sort, sort, click);
    assert.equal(last().desc, desc, click);
    assert.equal(last().offset, 0);
    assert.equal(await page.getAttribute(`#s-head [data-sort="${sort}"]`, 'aria-sort'), aria);
    assert.equal(await page.$$eval('#s-head [aria-sort]', (e) => e.length), 1);
  }
  const sizes = await page.$$eval('#s-grid .grid-row', (rows) => rows.length);
  assert.ok(sizes > 0);
});

btest('scope choices, the back step and a scope that is gone', async () => {
  const svc = new ScriptedService({
    volumes: [volume('/'), volume('/home/', { label: '집' }), volume('/media/cd/', { state: 'queued', optical: true }),
      volume('/srv/', { state: 'error', error: 'EIO' }), volume('/mnt/off/', { state: 'offline' })],
    entries: [...makeEntries('/', 30, 'root'), ...makeEntries('/home/', 20, 'home')],
  });
  svc.excluded = [{ mount: '/net/', reason: 'network', detail: '' }];
  const { page } = await openPage(rig, svc);
  await waitText(page, '#s-band', '50개');
  await page.waitForFunction(() => document.querySelectorAll('#s-scope option').length > 1);
  const opts = await page.$$eval('#s-scope option', (os) => os.map((o) => [o.parentElement.label || '', o.textContent, o.disabled]));
  assert.deepEqual(opts, [
    ['', '모든 저장소 (/ /home)', false],
    ['검색 가능', '/', false],
    ['검색 가능', '/home/ 집', false],
    ['아직 검색되지 않음', '/media/cd/ — 광학 매체 · 수집 대기', true],
    ['아직 검색되지 않음', '/srv/ — 수집 실패 · EIO', true],
    ['검색 대상 아님', '/net/ — 네트워크 드라이브 · 시작 수집 제외', true],
  ]);
  assert.equal(await page.textContent('#s-scope-note'), '/media/cd 대기 · /srv 수집 실패 · 제외 /net');

  await page.selectOption('#s-scope', '/home/');
  await waitText(page, '#s-band', '20개');
  assert.equal(searches(svc).at(-1).scope, '/home/');
  assert.equal(await page.isDisabled('#s-back'), false);
  await page.keyboard.press('Alt+ArrowLeft');
  await waitText(page, '#s-band', '50개');
  assert.equal(searches(svc).at(-1).scope, null);
  assert.equal(await page.isDisabled('#s-back'), true);

  // A folder scope that the index no longer has.
  await page.evaluate(() => { window.VornaApp.state.search.scope = '/gone'; });
  await page.fill('#q', 'x');
  await waitText(page, '#s-state', '검색 범위를 찾을 수 없습니다');
  assert.match(await page.textContent('#s-state'), /\/gone 폴더가 마지막 색인에 없습니다/);
  await page.click('#s-scope-all');
  await page.fill('#q', '');
  await waitText(page, '#s-band', '50개');
  assert.equal(await page.isHidden('#s-state'), true);
});

btest('keyboard moves, open and reveal', async () => {
  const svc = new ScriptedService();
  const { page, calls } = await openPage(rig, svc);
  await waitText(page, '#s-band', '50개');
  const selIndex = () => page.evaluate(() => window.VornaApp.state.search.sel && window.VornaApp.state.search.sel.index);
  await page.focus('#q');
  await page.keyboard.press('ArrowDown');
  assert.equal(await selIndex(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), 's-grid');
  for (const [key, want] of [['ArrowDown', 1], ['ArrowDown', 2], ['ArrowUp', 1], ['End', 49], ['Home', 0], ['PageDown', null]]) {
    await page.keyboard.press(key);
    if (want !== null) assert.equal(await selIndex(), want, key);
  }
  const pageRows = await page.evaluate(() => Math.max(1, Math.floor(document.getElementById('s-grid').clientHeight / 28) - 1));
  assert.equal(await selIndex(), pageRows);
  assert.equal(await page.$$eval('#s-grid .grid-row.sel', (r) => r.map((x) => x.dataset.i)).then((x) => x.join()), String(pageRows));
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+Enter');
  // Both calls answered: each reached node before its answer.
  await page.waitForFunction(() => window.__vornaInflight === 0);
  await page.waitForFunction(() => !document.getElementById('toast').hidden);
  const path = await page.evaluate(() => window.VornaApp.state.search.sel.path);
  assert.deepEqual(calls.open, [path]);
  assert.deepEqual(calls.reveal, [path]);
  assert.match(await page.textContent('#s-selpath'), new RegExp(path.replace(/[.]/g, '\\.')));
  // A printable key in the list goes to the search box.
  await page.keyboard.press('z');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
});

btest('a selection survives a generation from another volume and is released only when gone', async () => {
  const svc = new ScriptedService({ volumes: [volume('/'), volume('/home/')], entries: [...makeEntries('/', 10, 'r'), ...makeEntries('/home/', 10, 'h')] });
  const { page } = await openPage(rig, svc);
  await waitText(page, '#s-band', '20개');
  await page.selectOption('#s-scope', '/home/');
  await waitText(page, '#s-band', '10개');
  await page.click('#s-grid .grid-row[data-i="3"] .loc');
  const sel = await page.evaluate(() => window.VornaApp.state.search.sel.path);
  const before = searches(svc).length;
  const token = await page.evaluate(() => window.VornaApp.results.token);

  svc.publish('/'); // another volume changed
  await page.waitForFunction(() => window.VornaApp.state.gen === 2);
  await page.waitForFunction(() => !window.VornaApp.results.refreshing);
  assert.equal(await page.evaluate(() => window.VornaApp.results.token), token, 'same scope generation: the set stays');
  assert.equal(await page.evaluate(() => window.VornaApp.state.search.sel.path), sel);
  assert.equal(searches(svc).length, before + 1, 'one check of the page in view');

  // The selected file is deleted on its own volume.
  svc.publish('/home/', (s) => { s.entries = s.entries.filter((e) => e.path !== sel); });
  await waitText(page, '#s-selpath', '변경 반영으로 사라져 선택을 해제했습니다');
  assert.match(await page.textContent('#s-selpath'), /^선택했던 h-000003\.txt이\(가\)/);
  assert.equal(await page.$$eval('#s-grid .grid-row.sel', (r) => r.length), 0);
  assert.match(await band(page), /^9개/);
});

btest('service down and back, and a refused set retried at the next generation', async () => {
  const svc = new ScriptedService();
  const { page } = await openPage(rig, svc);
  await waitText(page, '#s-band', '50개');
  svc.down = true;
  await page.fill('#q', 'file');
  await waitText(page, '#s-state', '보르나파일 서비스에 연결할 수 없습니다');
  assert.match(await page.textContent('#s-state'), /자동으로 다시 연결합니다\.서비스에 연결할 수 없습니다지금 다시 연결$/);
  await waitText(page, '#status', '서비스 연결 끊김 · 다시 연결하는 중');
  assert.match(await page.textContent('#status'), /저장소 변경 상태: 연결이 끊겨 확인할 수 없음 · 마지막 응답 \d\d:\d\d/);
  const n = searches(svc).length;
  await page.evaluate(() => { document.getElementById('s-grid').scrollTop = 5000; });
  // Two frames on, the list has drawn the scroll (when a page would be asked
  // for), and once nothing is in flight a request made there has been counted.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.waitForFunction(() => window.__vornaInflight === 0);
  assert.equal(searches(svc).length, n, 'no page requests while down');
  svc.down = false;
  await waitText(page, '#status', '빠른 검색 정상'); // the 1.5 s poll reconnects
  await waitText(page, '#s-band', '50개');
  assert.equal(await page.isHidden('#s-state'), true);

  // A first page refused with a service error stays refused only until the
  // index moves on: the next generation asks again.
  svc.hook = (req) => (req.type === 'search' ? failure('internal', '내부 오류') : undefined);
  await page.fill('#q', 'file-00000');
  await waitText(page, '#s-state', '요청을 처리하지 못했습니다');
  svc.hook = null;
  svc.publish('/');
  await page.evaluate(() => document.getElementById('s-retry') === null);
  await waitText(page, '#s-band', '10개');
  assert.equal(await page.isHidden('#s-state'), true);
});

btest('a later page answered restart_required restarts the set at the same position', async () => {
  const svc = new ScriptedService({ big: 5000 });
  const { page } = await openPage(rig, svc);
  await waitText(page, '#s-band', '5,000개');
  svc.publish('/'); // the set's generation is gone on the service
  await page.evaluate(() => { document.getElementById('s-grid').scrollTop = 1000 * 28; });
  await page.waitForFunction(() => window.VornaApp.results.gen === 2);
  const last = searches(svc).at(-1);
  assert.equal(last.offset, 1000, 'the new set starts at the page in view');
  assert.equal(last.generation, undefined);
  assert.equal(await page.evaluate(() => Math.round(document.getElementById('s-grid').scrollTop)), 1000 * 28);
});

btest('status poll periods follow the service state (Playwright clock)', async () => {
  const svc = new ScriptedService({ volumes: [volume('/', { state: 'indexing' })] });
  // The page's time moves only by the steps below (held from its install):
  // left to flow, it would add polls of its own on a slow machine.
  const { page } = await openPage(rig, svc, { clock: Date.UTC(2024, 0, 1, 9, 0) });
  const statuses = () => svc.requests.filter((r) => r.type === 'status').length;
  await page.waitForFunction(() => window.VornaApp.state.conn === 'ok');
  await waitText(page, '#status', '수집 중: / 0개');
  // The service answers through node, outside the page's fake clock, so
  // the clock moves in small steps and each answer gets time to land.
  const count = async (ms) => {
    // A request still on its way when counting starts belongs to the period before.
    await page.waitForFunction(() => window.__vornaInflight === 0, null, { polling: 5 });
    const a = statuses();
    for (let t = 0; t < ms; t += 250) {
      await page.clock.runFor(250);
      await page.waitForFunction(() => window.__vornaInflight === 0, null, { polling: 5 });
    }
    return statuses() - a;
  };
  assert.equal(await count(3000), 3, 'every second while indexing');
  svc.volumes[0].state = 'ready';
  await count(1000);
  assert.equal(await count(8000), 2, 'every four seconds when idle');
  svc.hook = (req) => (req.type === 'status' ? failure('internal', 'x') : undefined);
  await count(4000);
  assert.equal(await count(6000), 3, 'every two seconds after a refused status');
  assert.match(await page.textContent('#status'), /서비스 상태를 확인할 수 없음 · 마지막 성공 09:0\d/);
  svc.hook = null;
  svc.down = true;
  await count(2000);
  assert.equal(await count(6000), 4, 'every 1.5 s while down');
});

btest('a refused status while connecting leaves the bar connecting', async () => {
  const svc = new ScriptedService();
  svc.hook = () => failure('internal', 'x');
  const { page } = await openPage(rig, svc);
  await page.waitForFunction(() => window.VornaApp.state.statusErr !== null);
  assert.equal(await page.textContent('#status'), '서비스에 연결하는 중');
  assert.equal(await page.title(), '보르나파일');
  await page.click('#mode-capacity');
  await page.click('#mode-search');
  assert.equal(await page.title(), '보르나파일 · 파일 검색');
});

// Rows of names that are not UTF-8 show U+FFFD and carry path_bytes.
btest('a name that is not UTF-8 opens and reveals by its bytes, and its copied path says it is not exact', async () => {
  let id = 0;
  const row = (name, bytes) => serviceRow({
    id: ++id, name, location: '/k', path: '/k/' + name, is_dir: false, size: 10, size_state: 'known', mtime_ms: 1700000000000,
    volume: '/', ...(bytes ? { path_bytes: '/k/' + bytes } : {}),
  });
  const rows = [row('a\ufffd', 'a%FF'), row('a\ufffd', 'a%FE'), row('plain.txt'), row('\ufffd\ufffd\ufffd\ufffd.txt', '%C7%D1%B1%DB.txt')];
  const svc = new ScriptedService({ entries: rows });
  const init = `Object.defineProperty(navigator, 'clipboard', { value: undefined });
    document.execCommand = () => { window.__copied = document.querySelector('textarea:not([id])').value; return true; };`;
  const { page, calls } = await openPage(rig, svc, { init });
  await waitText(page, '#s-band', '4개');
  const pick = async (i) => {
    await page.click(`#s-grid .grid-row[data-i="${i}"] .loc`);
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  };
  // Each call is answered before the next is made: calls in flight together
  // may reach node in either order, and a late answer's toast would land on
  // the copy's below.
  const answered = () => page.waitForFunction(() => window.__vornaInflight === 0);
  // The second of two names that show alike: it alone is selected, and its bytes go.
  await pick(1);
  assert.deepEqual(await page.$$eval('#s-grid .grid-row.sel', (r) => r.map((x) => x.dataset.i)), ['1']);
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+Enter');
  await answered();
  await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
  await pick(3);
  await page.keyboard.press('Enter');
  await answered();
  await pick(2);
  await page.keyboard.press('Enter');
  await answered();
  await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
  assert.deepEqual(calls.open, [{ path: '/k/a\ufffd', bytes: '/k/a%FE' },
    { path: '/k/\ufffd\ufffd\ufffd\ufffd.txt', bytes: '/k/%C7%D1%B1%DB.txt' }, '/k/plain.txt']);
  assert.deepEqual(calls.reveal, [{ path: '/k/a\ufffd', bytes: '/k/a%FE' }]);

  // Copy path copies the text shown, and says when it is not the exact name.
  for (const [i, text] of [[3, '경로를 복사했습니다 · 이름에 글자로 나타낼 수 없는 바이트가 있어 실제 경로와 다릅니다'], [2, '경로를 복사했습니다']]) {
    await pick(i);
    await page.click('#s-copy');
    assert.equal(await page.textContent('#toast'), text, String(i));
    assert.equal(await page.evaluate(() => window.__copied), rows[i].path);
  }
});

btest('copying a path reports success only when the copy happened', async () => {
  const svc = new ScriptedService();
  // No async clipboard: the copy command decides. Its return value is scripted.
  const init = `Object.defineProperty(navigator, 'clipboard', { value: undefined });
    window.__copyResult = false;
    document.execCommand = (c) => { if (window.__copyResult === 'throw') throw new Error('no'); return window.__copyResult; };`;
  const { page } = await openPage(rig, svc, { init });
  await waitText(page, '#s-band', '50개');
  await page.click('#s-grid .grid-row[data-i="0"] .loc');
  for (const [result, text] of [[false, '복사하지 못했습니다'], ['throw', '복사하지 못했습니다'], [true, '경로를 복사했습니다']]) {
    await page.evaluate((r) => { window.__copyResult = r; document.getElementById('toast').textContent = ''; }, result);
    await page.click('#s-copy');
    assert.equal(await page.textContent('#toast'), text, String(result));
  }
  assert.equal(await page.$$eval('textarea', (t) => t.filter((x) => !x.id).length), 0, 'the helper text area is removed');
});

for (const total of [1000000, 10000000]) {
  btest(`scrolling to a row brings it fully into view at ${total.toLocaleString('en')} rows`, async () => {
    const svc = new ScriptedService({ big: total });
    const { page } = await openPage(rig, svc, { viewport: { width: 1100, height: 700 } });
    await page.waitForFunction(() => window.VornaApp.results.ready);
    await page.focus('#s-grid');
    const check = async (label) => {
      await page.waitForFunction(() => document.querySelectorAll('#s-grid .grid-row.loading').length === 0);
      const r = await page.evaluate(() => {
        const g = document.getElementById('s-grid').getBoundingClientRect();
        const s = document.querySelector('#s-grid .grid-row.sel');
        if (!s) return null;
        const b = s.getBoundingClientRect();
        return { top: b.top - g.top, bottom: g.bottom - b.bottom, i: Number(s.dataset.i) };
      });
      assert.ok(r, label + ': the selected row is drawn');
      assert.ok(r.top >= -0.5 && r.bottom >= -0.5, label + ': fully in view ' + JSON.stringify(r));
      return r.i;
    };
    await page.keyboard.press('End');
    assert.equal(await check('End'), total - 1);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await check('up'), total - 3);
    await page.keyboard.press('Home');
    assert.equal(await check('Home'), 0);
    for (let k = 0; k < 12; k++) {
      await page.keyboard.press('PageDown');
      await check('PageDown ' + k);
    }
    // Jump into the middle, then walk down past the bottom edge row by row.
    await page.evaluate((t) => { const g = document.getElementById('s-grid'); g.scrollTop = (g.scrollHeight - g.clientHeight) / 2; }, total);
    // Drawn there, with every drawn row filled, before a row is clicked.
    await page.waitForFunction((t) => {
      const r = document.querySelector('#s-grid .grid-row');
      return r && Number(r.dataset.i) > t / 4 && !document.querySelector('#s-grid .grid-row.loading');
    }, total);
    await page.click('#s-grid .grid-row:nth-child(3) .loc');
    for (let k = 0; k < 25; k++) {
      await page.keyboard.press('ArrowDown');
      await check('ArrowDown ' + k + ' from the middle');
    }
  });
}

btest('navigation from the tray: modes, settings, and a listener that cannot be registered', async () => {
  // settings.js publishes window.VornaSettings, whose open sends the
  // shell's command open_settings.
  const host = `window.__nav = null; window.__settingsOpened = 0;
    Object.defineProperty(window, '__VORNA_HOST__', { value: {
      invoke: (cmd) => (cmd === 'open_settings' ? (window.__settingsOpened++, Promise.resolve(null)) : Promise.reject('unused')),
      listen: (name, fn) => (window.__failListen ? Promise.reject('no') : (window.__nav = { name, fn }, Promise.resolve(() => {}))),
    } });`;
  const svc = new ScriptedService();
  const { page } = await openPage(rig, svc, { init: host });
  await waitText(page, '#s-band', '50개');
  assert.equal(await page.evaluate(() => window.__nav.name), 'vorna://navigate');
  const nav = (p) => page.evaluate((x) => window.__nav.fn({ event: 'vorna://navigate', payload: x }), p);
  await nav('settings');
  assert.equal(await page.evaluate(() => window.__settingsOpened), 1);
  assert.equal(await page.evaluate(() => window.VornaApp.state.mode), 'search');
  for (const [payload, mode, title] of [['dup', 'dup', '보르나파일 · 중복 정리'], ['bogus', 'dup', '보르나파일 · 중복 정리'],
    ['capacity', 'capacity', '보르나파일 · 용량 탐색'], ['search', 'search', '보르나파일 · 파일 검색']]) {
    await nav(payload);
    assert.equal(await page.evaluate(() => window.VornaApp.state.mode), mode, payload);
    assert.equal(await page.title(), title, payload);
    assert.equal(await page.isVisible({ dup: '#dup-pane', capacity: '#cap-pane', search: '#search-pane' }[mode]), true);
  }

  const failing = await openPage(rig, new ScriptedService(), { init: host + 'window.__failListen = true;' });
  await waitText(failing.page, '#toast', '화면 이동 연결을 준비하지 못했습니다');
});

btest('a new generation of the scope replaces the rows in place and keeps a still-listed selection', async () => {
  const svc = new ScriptedService({ big: 5000 });
  const { page } = await openPage(rig, svc);
  await waitText(page, '#s-band', '5,000개');
  await page.evaluate(() => { document.getElementById('s-grid').scrollTop = 1000 * 28; });
  await page.waitForFunction(() => document.querySelector('#s-grid .grid-row[data-i="1003"]:not(.loading)'));
  await page.click('#s-grid .grid-row[data-i="1003"] .loc');
  const token = await page.evaluate(() => window.VornaApp.results.token);
  svc.publish('/', (s) => { s.big = 4000; });
  await waitText(page, '#s-band', '4,000개');
  const r = await page.evaluate(() => ({
    token: window.VornaApp.results.token, pages: [...window.VornaApp.results.pages.keys()],
    top: document.getElementById('s-grid').scrollTop, sel: window.VornaApp.state.search.sel.path,
  }));
  assert.ok(r.token > token, 'answers for the old set are dropped from now on');
  assert.deepEqual(r.pages, [5], 'old pages are discarded, only the page in view was read again');
  assert.equal(Math.round(r.top), 1000 * 28);
  assert.equal(r.sel, '/big/row-00001003.bin');
  assert.equal(await page.$$eval('#s-grid .grid-row.sel', (x) => x.map((e) => e.dataset.i).join()), '1003');
});

btest('a selection the check cannot confirm gone stays selected', async () => {
  const svc = new ScriptedService({ volumes: [volume('/')], entries: makeEntries('/', 30, 'f') });
  const { page } = await openPage(rig, svc);
  await waitText(page, '#s-band', '30개');
  await page.click('#s-grid .grid-row[data-i="2"] .loc');
  const sel = await page.evaluate(() => window.VornaApp.state.search.sel.path);
  // Each round deletes another file, so the refresh replaces the set and the
  // selected one is not in any cached page; the check answers inconclusively.
  for (const [label, answer] of [
    ['more than 1,000 matches', shaped(REPLIES.search, { generation: 9, total: 1500, rows: [] })],
    ['another error', failure('internal', 'x')],
    ['rejected', new Error('service_unavailable: gone')],
  ]) {
    svc.hook = (req) => (req.limit === 1000 ? answer : undefined);
    const checks = svc.requests.filter((r) => r.limit === 1000).length;
    svc.publish('/', (s) => { s.entries = s.entries.filter((e) => e.path !== sel).slice(1); });
    while (svc.requests.filter((r) => r.limit === 1000).length === checks) await page.waitForTimeout(100);
    await page.waitForFunction(() => !window.VornaApp.results.refreshing);
    assert.equal(await page.evaluate(() => window.VornaApp.state.search.sel && window.VornaApp.state.search.sel.path), sel, label);
    assert.doesNotMatch(await page.textContent('#s-selpath'), /사라져/, label);
  }
});
