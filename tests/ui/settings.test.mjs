// The settings window page in headless chromium, with the shell's host API
// replaced by a stand-in whose commands are answered in node.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { HANG_MS, browserMissing, browserTest, holdClock, newContext } from './rig.mjs';
import { sharedRig } from './shared_rig.mjs';
import { failure, volume } from './double.mjs';
import { REPLIES, shaped } from './service_replies.mjs';

const missing = await browserMissing();
if (missing) console.log('# settings tests skipped: ' + missing);
const btest = (name, fn) => test(name, browserTest(missing), fn);

let rig;
before(async () => { if (!missing) rig = await sharedRig(); });

const HOST = `(() => {
  const api = {
    invoke: (command, args) => window.__hostCall(command, args).then((r) => {
      if (r && r.__reject !== undefined && r.__kind !== undefined) {
        const message = r.__reject;
        throw Object.freeze({ message, kind: r.__kind, toString: () => message });
      }
      if (r && r.__reject !== undefined) throw r.__reject;
      return r;
    }),
    listen: () => Promise.resolve(() => {}),
  };
  Object.defineProperty(window, '__VORNA_HOST__', { value: api });
})();`;

function settingsView(over = {}) {
  return {
    version: '0.1.3', homepage: 'https://example.invalid', settings_path: '/home/u/.config/VornaFile/settings.json',
    autostart: false, autostart_command: '"/usr/bin/vornafile" --tray',
    settings: { close_to_tray: true, update_auto_check: false, update_url: 'https://updates.example/m.json', duplicate_excluded_paths: [] },
    update: { enabled: true, can_install: true, last: null, ready: false },
    ...over,
  };
}

// A shell in node: answers by command from `answers` (a value, a function
// of the args, or {__reject: text}); records every call.
async function openSettings(answers, opts = {}) {
  const context = await newContext(rig, { viewport: { width: 620, height: 720 } });
  // A held clock: the page's time moves only when the test runs it, so a
  // slow machine adds no poll of its own while polls are counted.
  if (opts.clock) await holdClock(context, Date.UTC(2026, 2, 7, 9, 0));
  const page = await context.newPage();
  const calls = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.exposeFunction('__hostCall', async (command, args) => {
    calls.push({ command, args });
    const a = answers[command];
    const v = typeof a === 'function' ? await a(args) : a;
    return v === undefined ? { __reject: 'unknown command ' + command } : v;
  });
  await page.addInitScript(HOST);
  await page.goto(rig.url + 'settings.html');
  return { page, calls, errors, context };
}

const text = (page, id) => page.textContent('#' + id);
const waitText = (page, id, t) => page.waitForFunction(([i, s]) => document.getElementById(i).textContent.includes(s), [id, t]);
const count = (calls, c) => calls.filter((x) => x.command === c).length;
const lastSet = (calls) => calls.filter((c) => c.command === 'set_settings').at(-1).args;
// Waits in node until `fn()` holds; fails only at the hang guard.
async function until(fn) {
  const end = Date.now() + HANG_MS;
  while (!fn() && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
  assert.ok(fn());
}

btest('load, save, the autostart switch and the update address', async () => {
  let store = settingsView();
  const answers = {
    get_settings: () => store,
    set_settings: ({ patch }) => {
      if ('autostart' in patch && answers.refuseAutostart) return { __reject: '자동 시작 항목을 쓰지 못했습니다: 권한 없음' };
      store = structuredClone(store);
      if ('autostart' in patch) store.autostart = patch.autostart;
      else Object.assign(store.settings, patch);
      if ('update_url' in patch) store.update.enabled = String(patch.update_url).startsWith('https://');
      return store;
    },
    app_info: { pid: 4242, pipe: 'vornafile-engine', spawned_service_pid: null },
    engine: shaped(REPLIES.status, { pid: 7, protocol: 1, started_ms: 0, entries_total: 1234567, volumes: [] }),
  };
  const { page, calls, errors } = await openSettings(answers);
  await waitText(page, 'ver', 'v0.1.3');
  assert.equal(await page.isChecked('#autostart'), false);
  assert.equal(await page.getAttribute('#autostart', 'title'), '"/usr/bin/vornafile" --tray');
  assert.equal(await page.textContent('label:has(#autostart)'), ' Linux에 로그인하면 보르나파일을 트레이로 시작');
  assert.equal(await page.isChecked('#close-tray'), true);
  assert.equal(await page.inputValue('#update-url'), 'https://updates.example/m.json');
  assert.equal(await text(page, 'update-state'), '아직 확인하지 않았습니다.');

  await page.check('#autostart');
  await waitText(page, 'general-msg', '저장했습니다');
  assert.deepEqual(calls.filter((c) => c.command === 'set_settings').map((c) => c.args), [{ patch: { autostart: true } }]);
  // The message already reads 저장했습니다, so wait for the call itself.
  await page.check('#close-exit');
  await until(() => count(calls, 'set_settings') === 2);
  await waitText(page, 'general-msg', '저장했습니다');
  assert.deepEqual(lastSet(calls), { patch: { close_to_tray: false } });

  // A refused change re-renders the stored state. A click, not uncheck():
  // the box springs back as soon as the refusal is in, which can be before
  // uncheck() looks whether it changed.
  answers.refuseAutostart = true;
  await page.click('#autostart');
  await waitText(page, 'general-msg', '저장하지 못했습니다: 자동 시작 항목을 쓰지 못했습니다: 권한 없음');
  assert.equal(await page.$eval('#general-msg', (e) => e.className), 'msg warn');
  await page.waitForFunction(() => document.getElementById('autostart').checked === true);

  // Typing survives a re-render; blanks go, http is refused in the page, empty turns updates off.
  await page.fill('#update-url', '  https://new.example/m.json  ');
  await page.focus('#update-url');
  await page.evaluate(() => document.getElementById('auto-check').click());
  await waitText(page, 'general-msg', '저장했습니다');
  assert.equal(await page.inputValue('#update-url'), '  https://new.example/m.json  ');
  await page.click('#save-url');
  await until(() => lastSet(calls).patch.update_url === 'https://new.example/m.json');
  // Let that save's reply render before the next check, or it would overwrite the refusal below.
  await page.waitForFunction(() => document.getElementById('update-url').value === 'https://new.example/m.json');
  const sets = count(calls, 'set_settings');
  await page.fill('#update-url', 'http://plain.example/m.json');
  await page.click('#save-url');
  assert.equal(await text(page, 'update-state'), 'https:// 주소만 쓸 수 있습니다.');
  assert.equal(count(calls, 'set_settings'), sets);
  await page.fill('#update-url', '');
  await page.click('#save-url');
  await waitText(page, 'update-state', '업데이트 주소가 없어 비활성입니다.');
  assert.deepEqual(lastSet(calls), { patch: { update_url: '' } });
  assert.equal(await page.isDisabled('#check'), true);
  assert.deepEqual(errors, []);
});

btest('update controls: check, download and verify, and install only after the in-page confirmation', async () => {
  let store = settingsView();
  const answers = {
    get_settings: () => store,
    update_check: () => {
      store = settingsView({ update: { enabled: true, can_install: true, ready: false, last: { available: true, unavailable: false, current: '0.1.3', version: '0.2.0', reason: null } } });
      return { __reject: '네트워크 오류' };
    },
    update_download: () => answers.downloadFails ? { __reject: '서명이 맞지 않습니다' }
      : (store = settingsView({ update: { ...store.update, ready: true } }), { version: '0.2.0' }),
    update_install: null,
    app_info: {},
    engine: shaped(REPLIES.status, { volumes: [] }),
  };
  const { page, calls, errors } = await openSettings(answers);
  await waitText(page, 'update-state', '아직 확인하지 않았습니다.');
  assert.equal(await page.isHidden('#update-actions'), true);
  await page.click('#check');
  await waitText(page, 'update-state', '새 버전 v0.2.0이 있습니다(현재 v0.1.3).');
  assert.equal(await page.isEnabled('#check'), true, 'a failed check still re-renders and enables the button');
  assert.equal(await page.isVisible('#download'), true);
  assert.equal(await page.isHidden('#install'), true);

  answers.downloadFails = true;
  await page.click('#download');
  await waitText(page, 'update-state', '내려받기 · 검증 실패: 서명이 맞지 않습니다');
  assert.equal(await page.isEnabled('#download'), true);
  answers.downloadFails = false;
  await page.click('#download');
  await waitText(page, 'update-state', 'v0.2.0 검증을 마쳤습니다(SHA-256 · 서명).');
  assert.equal(await page.isDisabled('#download'), true);
  assert.equal(await page.isVisible('#install'), true);

  await page.click('#install');
  assert.equal(await text(page, 'confirm-text'), '보르나파일을 닫고 v0.2.0 설치를 시작할까요?');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-yes');
  await page.click('#confirm-no');
  assert.equal(await page.isHidden('#confirm'), true);
  assert.equal(count(calls, 'update_install'), 0);
  await page.click('#install');
  await page.click('#confirm-yes');
  await waitText(page, 'update-state', '설치를 시작했습니다. 보르나파일이 닫힙니다.');
  assert.equal(count(calls, 'update_install'), 1);
  assert.deepEqual(errors, []);
});

btest('a packaged program shows the apt command for an update and offers no download', async () => {
  const apt = 'sudo apt update && sudo apt install --only-upgrade vornafile';
  const store = settingsView({ update: { enabled: true, ready: false, last: { available: true, unavailable: false, current: '0.1.3', version: '0.2.0', reason: null, apt_command: apt } } });
  const { page, errors } = await openSettings({ get_settings: store, app_info: {}, engine: shaped(REPLIES.status, { volumes: [] }) });
  await waitText(page, 'update-state', `새 버전 v0.2.0이 있습니다(현재 v0.1.3). 설치: ${apt}`);
  assert.equal(await page.isHidden('#update-actions'), true);
  assert.deepEqual(errors, []);
});

btest('hostile values in every field stay text; diagnosis rows for each service answer, every 5 s', async () => {
  const evil = (tag) => `<img src=x onerror="window.__pwned='${tag}'">`;
  const store = settingsView({
    version: evil('version'), autostart_command: evil('cmd'),
    settings: { close_to_tray: false, update_auto_check: true, update_url: evil('url') },
    update: { enabled: true, ready: false, last: { unavailable: true, available: false, current: evil('current'), reason: evil('reason') } },
  });
  let status = shaped(REPLIES.status, {
    pid: evil('pid'), protocol: evil('protocol'), started_ms: Date.UTC(2026, 2, 7, 9, 5), entries_total: evil('entries'),
    volumes: [
      volume(evil('mount'), { state: evil('state'), sync: evil('sync'), last_checked_ms: evil('checked') }),
      volume('/media/disc/', { state: 'offline', sync: 'offline' }),
      volume('/', { state: 'ready', sync: 'watching', last_checked_ms: Date.UTC(2026, 2, 7, 9, 5) }),
    ],
  });
  const answers = {
    get_settings: store,
    app_info: { pid: evil('apppid'), pipe: evil('pipe') },
    engine: () => (typeof status === 'function' ? status() : status),
  };
  const { page, calls, errors } = await openSettings(answers, { clock: true });
  // The settings and the diagnosis load separately: wait for both.
  await page.waitForFunction(() => document.querySelectorAll('#diag dt').length > 0);
  await waitText(page, 'ver', 'v<img');
  assert.equal(await text(page, 'ver'), 'v' + evil('version'));
  assert.equal(await page.getAttribute('#autostart', 'title'), evil('cmd'));
  assert.equal(await page.inputValue('#update-url'), evil('url'));
  assert.equal(await text(page, 'update-state'), `지금은 업데이트를 확인할 수 없습니다(현재 v${evil('current')}). 나중에 다시 확인합니다.`);
  assert.equal(await page.getAttribute('#update-state', 'title'), evil('reason'));

  const diag = () => page.$$eval('#diag dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
  assert.deepEqual(await diag(), [
    ['상태', '정상'], ['서비스 PID', evil('pid')], ['프로토콜', evil('protocol')], ['시작', '03-07 09:05'],
    ['항목', evil('entries')], ['소켓', evil('pipe')], ['앱 PID', evil('apppid')],
  ]);
  assert.deepEqual(await page.$$eval('#vols tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))), [
    [evil('mount'), evil('state'), '—', '—'],
    ['/media/disc/', 'offline', '—', '—'],
    ['/', '완료', '최신 · 감시 중', '03-07 09:05'],
  ]);
  assert.equal(await page.$$eval('img', (x) => x.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  status = failure(evil('code'), 'x');
  const runs = count(calls, 'engine');
  await page.clock.runFor(5000);
  await page.waitForFunction(() => document.getElementById('diag').textContent.includes('상태 확인 실패'));
  assert.equal(count(calls, 'engine'), runs + 1);
  assert.deepEqual((await diag())[0], ['상태', `상태 확인 실패 (${evil('code')})`]);
  assert.equal(await page.isHidden('#vols'), true);

  // The shell's reason and the installed service's start command, as the
  // main window shows them.
  status = { __reject: 'service_unavailable: 서비스가 실행 중이 아닙니다(소켓 없음: /run/vornafile/vornafile-engine.sock) · ' +
    '서비스 시작: sudo systemctl enable --now vornafile-index' };
  await page.click('#refresh');
  await page.waitForFunction(() => document.getElementById('diag').textContent.includes('응답 없음'));
  assert.deepEqual((await diag())[0], ['상태', '응답 없음 — 서비스에 연결할 수 없습니다. 자동으로 다시 연결합니다.' +
    '서비스가 실행 중이 아닙니다(소켓 없음: /run/vornafile/vornafile-engine.sock) 서비스 시작: sudo systemctl enable --now vornafile-index']);
  assert.equal(await page.textContent('#diag code.cmd'), 'sudo systemctl enable --now vornafile-index');
  assert.equal(await page.$$eval('img', (x) => x.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
});

// The diagnosis's state line for a service it cannot use follows the kind
// the rejection carries, whatever its text begins with; the text is shown
// beneath it as the shell wrote it.
btest('the diagnosis says what happens next by the kind of the rejection', async () => {
  const texts = {
    down: 'service_unavailable: 서비스는 실행 중이지만 다른 사용자를 섬기거나 소유자의 로그인을 기다리는 중이라',
    refused: 'service_unavailable: 서비스가 실행 중이 아닙니다(소켓 없음: /x.sock)',
    waiting: 'service_unavailable: 서비스가 실행 중이 아닙니다(남은 소켓에 응답 없음: /x.sock)',
    not_started: 'service_unavailable: 개발 서비스는 root로 실행되지 않습니다.',
  };
  const heads = [
    ['down', '응답 없음 — 서비스에 연결할 수 없습니다. 자동으로 다시 연결합니다.'],
    ['refused', '이 사용자는 받지 않음 — 서비스는 실행 중이지만 이 사용자의 연결을 받지 않습니다.'],
    ['waiting', '준비를 기다림 — 서비스는 실행 중이며 준비되는 대로 자동으로 연결합니다.'],
    ['not_started', '서비스 없음 — 개발 서비스를 시작하지 않으므로 이 창은 서비스에 연결되지 않습니다.'],
    // A rejection without a kind is a service that is down.
    [undefined, '응답 없음 — 서비스에 연결할 수 없습니다. 자동으로 다시 연결합니다.'],
  ];
  let status = null;
  const answers = {
    get_settings: settingsView(),
    app_info: { pid: 1, pipe: '/run/user/0/vornafile-engine-dev.sock', spawned_service_pid: null },
    engine: () => status,
  };
  const { page, errors } = await openSettings(answers);
  for (const [kind, head] of heads) {
    const why = texts[kind || 'refused'];
    status = kind ? { __reject: why, __kind: kind } : { __reject: why };
    await page.click('#refresh');
    const want = head + why.replace('service_unavailable: ', '');
    await page.waitForFunction(([w]) => document.querySelector('#diag dd')?.textContent === w, [want]);
  }
  assert.deepEqual(errors, []);
});

// The hint under the autostart switch fits the service in use: the
// installed one always runs; a development service ends with the program
// that started it, or with whoever runs it.
btest('the service hint fits the installed service and a development one', async () => {
  const answers = {
    get_settings: settingsView(),
    app_info: { pid: 1, pipe: '/run/vornafile/vornafile-engine.sock', spawned_service_pid: null },
    engine: shaped(REPLIES.status, { volumes: [] }),
  };
  const { page, errors } = await openSettings(answers);
  const cases = [
    [{ pid: 1, pipe: '/run/vornafile/vornafile-engine.sock', spawned_service_pid: null },
      '빠른 검색 서비스는 이 설정과 관계없이 항상 실행됩니다(끄는 스위치 없음).'],
    [{ pid: 1, pipe: '/run/user/1000/vornafile-engine-dev.sock', spawned_service_pid: 4321 },
      '지금은 이 프로그램이 띄운 개발용 서비스(pid 4321)를 씁니다: 이 설정과 관계없이 보르나파일을 끝내면 함께 끝납니다.'],
    [{ pid: 1, pipe: '/run/user/1000/vornafile-engine-dev.sock', spawned_service_pid: null },
      '지금은 따로 실행한 개발용 서버(/run/user/1000/vornafile-engine-dev.sock)를 씁니다: 이 설정과 관계없이 그 서버를 띄운 쪽에서 끝냅니다.'],
  ];
  for (const [info, hint] of cases) {
    answers.app_info = info;
    await page.click('#refresh');
    await waitText(page, 'service-hint', hint);
  }
  assert.deepEqual(errors, []);
});
