// Flows of the duplicate review pane in headless chromium: the exclusion
// editor against a settings store in node, the candidates from panes_double.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { browserMissing, browserTest, openPage } from './rig.mjs';
import { sharedRig } from './shared_rig.mjs';
import { ScriptedService, volume } from './double.mjs';
import { DupSet, plug, settingsBridge } from './panes_double.mjs';

const missing = await browserMissing();
if (missing) console.log('# duplicates tests skipped: ' + missing);
const btest = (name, fn) => test(name, browserTest(missing), fn);

let rig;
before(async () => { if (!missing) rig = await sharedRig(); });

const view = (paths) => ({ version: '0.1.3', settings: { close_to_tray: true, update_auto_check: false, update_url: null, duplicate_excluded_paths: paths } });
const dupReqs = (svc) => svc.requests.filter((r) => r.type === 'duplicates');
const text = (page, id) => page.textContent('#' + id);
const waitText = (page, id, t) => page.waitForFunction(([i, s]) => document.getElementById(i).textContent.includes(s), [id, t]);

function groups() {
  const row = (name, path, size) => ({ group_key: name.toLowerCase() + '|' + size, name, size, path });
  return new DupSet([
    [row('a.txt', '/srv/old/a.txt', 10), row('A.txt', '/home/u/A.txt', 10), row('a.txt', '/mnt/x/a.txt', 10)],
    [row('b.bin', '/home/u/b.bin', 2048), row('b.bin', '/home/u/c/b.bin', 2048)],
    [row('<img src=x onerror="window.__pwned=1">', '/home/u/<i>1', 7), row('<img src=x onerror="window.__pwned=1">', '/tmp/<i>2', 7)],
  ]);
}

async function openDup(paths, dups = groups()) {
  const svc = new ScriptedService({ volumes: [volume('/'), volume('/home/u/', { label: 'Home' })] });
  plug(svc, { dups });
  const sb = settingsBridge(view(paths));
  const opened = await openPage(rig, svc, {
    init: sb.init,
    before: (p) => p.exposeFunction('__vornaSettings', (op, arg) => sb.handle(op, arg)),
  });
  await opened.page.waitForFunction(() => window.VornaApp.state.conn === 'ok');
  await opened.page.click('#mode-dup');
  return { ...opened, svc, sb, dups };
}

btest('exclusions are read, added, refused with each message, removed and applied; each request carries the applied list', async () => {
  const { page, svc, sb, errors } = await openDup(['/srv/old/']);
  await waitText(page, 'd-band', '3개 후보 그룹 · 6개 파일 경로 · 모든 색인된 저장소');
  assert.deepEqual(dupReqs(svc)[0], { type: 'duplicates', scope: null, offset: 0, limit: 100, exclude_paths: ['/srv/old'] });
  assert.equal(await text(page, 'd-exclusion-count'), '현재 제외 1개 · 경로 자신·하위 포함');
  assert.deepEqual(await page.$$eval('#d-groups h3', (hs) => hs.map((h) => h.textContent)),
    ['A.txt · 10 B · 2개 경로', 'b.bin · 2.00 KB · 2개 경로', '<img src=x onerror="window.__pwned=1"> · 7 B · 2개 경로']);
  assert.equal(await page.$$eval('#d-groups img, #d-groups i', (x) => x.length), 0);
  // The scope list: all, then the ready volumes with their labels.
  assert.deepEqual(await page.$$eval('#d-scope option', (os) => os.map((o) => [o.value, o.textContent])),
    [['', '모든 색인된 저장소'], ['/', '/'], ['/home/u/', '/home/u/ · Home']]);

  await page.click('#d-exclusions summary');
  const add = async (input) => {
    await page.fill('#d-exclusion-input', input);
    await page.click('#d-exclusion-add');
    return [await text(page, 'd-exclusion-status'), await page.inputValue('#d-exclusion-input')];
  };
  const refusals = [
    [' \n \n ', '추가할 절대 경로를 입력하세요.'],
    ['home/u', '/로 시작하는 절대 경로를 입력하세요.'],
    ['/a/../..', '/로 시작하는 절대 경로를 입력하세요.'],
    ['/a\u0001b', '/로 시작하는 절대 경로를 입력하세요.'],
    [Array.from({ length: 64 }, (_, i) => '/p' + i).join('\n'), '제외 경로는 최대 64개입니다.'],
    ['/' + 'a'.repeat(32768), '제외 경로 목록 전체 합계는 32,768자까지입니다.'],
  ];
  for (const [input, message] of refusals) {
    const [status, kept] = await add(input);
    assert.equal(status, message, JSON.stringify(input).slice(0, 40));
    assert.equal(kept, input, 'the input is kept');
    assert.equal(await page.$eval('#d-exclusion-status', (s) => s.classList.contains('warn')), true);
  }
  assert.equal(await page.isDisabled('#d-exclusion-apply'), true);

  // Each line trimmed, then the service's rules: one entry per folder.
  assert.deepEqual(await add(' /home/u/c//  \n\n/srv/old/\n/tmp/./x/.. \n'),
    ['아직 적용하지 않은 변경이 있습니다. 적용을 눌러 저장하세요.', '']);
  const listed = () => page.$$eval('#d-exclusion-list li', (ls) => ls.map((l) => [l.querySelector('code').textContent, l.querySelector('button').getAttribute('aria-label')]));
  assert.deepEqual(await listed(), [['/srv/old', '/srv/old 제외 목록에서 제거'], ['/home/u/c', '/home/u/c 제외 목록에서 제거'], ['/tmp', '/tmp 제외 목록에서 제거']]);
  await page.click('#d-exclusion-list li:nth-child(3) button');
  await page.click('#d-exclusion-list li:nth-child(1) button');
  assert.deepEqual((await listed()).map((x) => x[0]), ['/home/u/c']);
  assert.equal(dupReqs(svc).length, 1, 'editing sends nothing');

  await page.click('#d-exclusion-apply');
  await waitText(page, 'd-exclusion-status', '저장했습니다 · 현재 제외 1개 · 하위 포함');
  assert.deepEqual(sb.calls.filter((c) => c.op === 'set').map((c) => c.arg), [{ duplicate_excluded_paths: ['/home/u/c'] }]);
  await waitText(page, 'd-band', '2개 후보 그룹 · 5개 파일 경로');
  assert.deepEqual(dupReqs(svc).at(-1), { type: 'duplicates', scope: null, offset: 0, limit: 100, exclude_paths: ['/home/u/c'] });
  assert.equal(await page.isDisabled('#d-exclusion-apply'), true);

  // A save the shell refuses keeps the applied list in force.
  await add('/x');
  sb.state.setFails = '제외 경로에 제어 문자를 사용할 수 없습니다';
  await page.click('#d-exclusion-apply');
  await waitText(page, 'd-exclusion-status', '저장하지 못했습니다. 기존 적용값을 유지합니다: 제외 경로에 제어 문자를 사용할 수 없습니다');
  assert.equal(await text(page, 'd-exclusion-count'), '현재 제외 1개 · 경로 자신·하위 포함');
  assert.deepEqual(dupReqs(svc).at(-1).exclude_paths, ['/home/u/c']);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
});

btest('the echo check: a reply must show the exclusions that were sent, as the service normalises them', async () => {
  const { page, svc, dups, errors } = await openDup(['/srv/old']);
  await waitText(page, 'd-band', '3개 후보 그룹');
  const ECHO = '후보를 불러오지 못했습니다 · 제외 설정을 적용할 수 없습니다. 서비스 업데이트가 필요합니다.';
  const cases = [
    ['a service that ignores the key', () => undefined, ECHO],
    ['another letter case', () => ['/srv/OLD'], ECHO],
    ['one entry more', (s) => [...s, '/x'], ECHO],
    ['not a list', () => '/srv/old', ECHO],
    ['an echo in another written form', () => ['/srv//old/'], '3개 후보 그룹 · 6개 파일 경로'],
  ];
  for (const [name, echo, band] of cases) {
    dups.echo = echo;
    const n = dupReqs(svc).length;
    await page.click('#d-refresh');
    while (dupReqs(svc).length === n) await new Promise((r) => setTimeout(r, 10));
    await page.waitForFunction(() => !/^(후보를 확인하는 중|제외 경로 설정을 불러오는 중)/.test(document.getElementById('d-band').textContent));
    assert.match(await text(page, 'd-band'), new RegExp('^' + band.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), name);
    if (band === ECHO) {
      assert.equal(await page.$$eval('#d-groups .grid-row', (r) => r.length), 0, name);
      assert.equal(await text(page, 'd-groups'), '새로 확인을 눌러 다시 시도하세요.', name);
    }
  }
  assert.deepEqual(errors, []);
});

btest('a page the service cut goes on at the row after its last', async () => {
  const many = new DupSet([Array.from({ length: 250 }, (_, i) => ({ group_key: 'k', name: 'same.txt', size: 1, path: '/d/' + String(i).padStart(3, '0') + '/same.txt' }))]);
  many.cutRows = 60;
  const { page, svc, errors } = await openDup([], many);
  await waitText(page, 'd-page', '1–60 / 250 경로');
  for (const want of ['61–120', '121–180', '181–240', '241–250']) {
    await page.click('#d-next');
    await waitText(page, 'd-page', want + ' / 250 경로');
    const first = Number(want.split('–')[0]) - 1;
    assert.equal(await page.textContent('#d-groups .grid-row .loc'), '/d/' + String(first).padStart(3, '0'));
  }
  assert.equal(await page.isDisabled('#d-next'), true);
  assert.deepEqual(dupReqs(svc).map((r) => [r.offset, r.generation]), [[0, undefined], [60, 1], [120, 1], [180, 1], [240, 1]]);
  assert.deepEqual(errors, []);
});

btest('with no exclusions a reply without the key is accepted; unreadable settings query nothing; paging past the end steps back', async () => {
  const many = new DupSet([Array.from({ length: 350 }, (_, i) => ({ group_key: 'k', name: 'same.txt', size: 1, path: '/d/' + String(i).padStart(3, '0') + '/same.txt' }))]);
  many.echo = () => undefined;
  const { page, svc, sb, errors } = await openDup([], many);
  await waitText(page, 'd-band', '1개 후보 그룹 · 350개 파일 경로');
  assert.equal(await text(page, 'd-page'), '1–100 / 350 경로');
  assert.match(await page.textContent('#d-groups h3'), /same.txt · 1 B · 350개 경로이 페이지 100개 · 다른 페이지에 이어짐/);
  for (const want of ['101–200', '201–300', '301–350']) {
    await page.click('#d-next');
    await waitText(page, 'd-page', want);
  }
  assert.equal(dupReqs(svc).at(-1).generation, 1, 'later pages carry the shown page generation');
  // The set shrinks under the open last page: the next load lands on the new last page.
  many.groups[0].length = 250;
  svc.publish('/');
  await waitText(page, 'd-page', '201–250 / 250 경로');
  assert.deepEqual(dupReqs(svc).slice(-2).map((r) => r.offset), [300, 200]);

  // Settings without the list: nothing is queried until a read succeeds.
  sb.state.store = { settings: {} };
  const n = dupReqs(svc).length;
  await page.click('#d-refresh');
  await waitText(page, 'd-exclusion-status', '설정을 불러오지 못했습니다: 경로 제외 설정을 읽을 수 없습니다. 앱 업데이트 후 다시 확인하세요. · 새로 확인을 눌러 다시 시도하세요.');
  assert.match(await text(page, 'd-band'), /^제외 설정을 확인하지 못해 후보를 조회하지 않았습니다 · /);
  assert.equal(dupReqs(svc).length, n);
  assert.equal(await page.isDisabled('#d-exclusion-add'), true);
  // The scope cannot change while the list is unknown.
  assert.equal(await page.isDisabled('#d-scope'), true);
  assert.deepEqual(errors, []);
});
