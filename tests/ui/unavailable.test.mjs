// Why an engine call reached no service, as the pages tell it: by the kind
// the shell's rejection carries beside its text (ui/unavailable.js), never by
// the text. The pure helpers in node, the main window in headless chromium.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import * as F from '../../ui/format.js';
import { UNAVAILABLE } from '../../ui/unavailable.js';
import { browserMissing, browserTest, openPage } from './rig.mjs';
import { sharedRig } from './shared_rig.mjs';
import { ScriptedService } from './double.mjs';

const missing = await browserMissing();
if (missing) console.log('# unavailable-service page tests skipped: ' + missing);
const btest = (name, fn) => test(name, browserTest(missing), fn);

let rig;
before(async () => { if (!missing) rig = await sharedRig(); });

// The shell's texts of each kind, and one of another kind's sentence: the
// page must go by the kind whatever the text begins with.
const TEXT = {
  down: 'service_unavailable: 서비스가 실행 중이 아닙니다(소켓 없음: /run/user/0/vornafile-engine-dev.sock)',
  refused: 'service_unavailable: 서비스는 실행 중이지만 다른 사용자(uid 1000)의 색인을 맡고 있어 이 사용자(uid 1001)의 연결은 받지 않습니다.',
  waiting: 'service_unavailable: 서비스는 실행 중이며 이 사용자(uid 1000)의 색인 작업을 시작하는 중이라 아직 요청에 답하지 않습니다.',
  not_started: 'service_unavailable: 개발 서비스는 root로 실행되지 않습니다. 보르나파일을 일반 사용자로 시작하세요.',
};
const rejection = (message, kind) => Object.freeze({ message, kind, toString: () => message });

test('the kind of a rejection is read from its kind, never from its text', () => {
  const rows = [
    [rejection(TEXT.refused, 'refused'), 'refused'],
    [rejection(TEXT.waiting, 'waiting'), 'waiting'],
    [rejection(TEXT.not_started, 'not_started'), 'not_started'],
    [rejection(TEXT.down, 'down'), 'down'],
    // Another kind's sentence decides nothing.
    [rejection(TEXT.refused, 'down'), 'down'],
    [rejection(TEXT.down, 'waiting'), 'waiting'],
    [TEXT.refused, 'down'],
    [TEXT.waiting, 'down'],
    [new Error(TEXT.waiting), 'down'],
    // A kind this page does not know is as good as none.
    [rejection(TEXT.down, 'later'), 'down'],
    [{ message: TEXT.down, kind: 7 }, 'down'],
    [undefined, 'down'],
    [null, 'down'],
  ];
  for (const [e, want] of rows) assert.equal(F.unavailableKind(e), want, String(e && e.message ? e.message : e));
  assert.deepEqual(Object.values(UNAVAILABLE).sort(), ['down', 'not_started', 'refused', 'waiting']);
});

// What each kind says in the status bar and a window's box: a service that
// may come back says the window connects by itself, one that will not be
// started says only that, and offers no retry.
const SHOWN = {
  down: {
    status: '서비스 연결 끊김 · 다시 연결하는 중', title: '보르나파일 서비스에 연결할 수 없습니다',
    line: '자동으로 다시 연결합니다.', retry: true,
  },
  refused: {
    status: '서비스가 이 사용자를 받지 않음 · 다시 확인하는 중', title: '보르나파일 서비스가 이 사용자의 연결을 받지 않습니다',
    line: '받아 주는 대로 자동으로 연결합니다.', retry: true,
  },
  waiting: {
    status: '서비스가 소유자의 화면 로그인이나 작업 준비를 기다림 · 다시 확인하는 중',
    title: '보르나파일 서비스가 준비되기를 기다리고 있습니다', line: '준비되는 대로 자동으로 연결합니다.', retry: true,
  },
  not_started: {
    status: '개발 서비스를 시작하지 않음', title: '보르나파일 개발 서비스를 시작하지 않습니다',
    line: '이 창은 서비스에 연결되지 않습니다. 아래 안내대로 다시 시작하세요.', retry: false,
  },
};

test('status bar and box texts per kind', () => {
  const bar = (kind) => F.makeView({ conn: 'down', downKind: kind, status: null }).statusHTML().replace(/<[^>]+>/g, '');
  for (const kind of Object.values(UNAVAILABLE)) {
    const want = SHOWN[kind];
    assert.ok(want, 'every kind has its texts: ' + kind);
    assert.equal(bar(kind), want.status, kind);
    const t = F.unreachableTitle(kind);
    assert.deepEqual([t.title, t.line, t.retry], [want.title, want.line, want.retry], kind);
    assert.equal(F.downWord(kind), want.status.split(' · ')[0], kind);
  }
  assert.equal(bar(undefined), SHOWN.down.status);
});

// The main window through the bridge: each kind, carried with a text of
// another kind's wording, shows its own state in the status bar and the
// search and capacity boxes.
btest('the main window shows the state of the kind the rejection carries', async () => {
  const svc = new ScriptedService();
  const { page, errors } = await openPage(rig, svc);
  const waitFor = (fn, arg) => page.waitForFunction(fn, arg);
  await waitFor(() => window.VornaApp.state.conn === 'ok');
  const rows = [
    ['refused', TEXT.down],
    ['waiting', TEXT.refused],
    ['down', TEXT.waiting],
    ['not_started', TEXT.refused],
  ];
  let n = 0;
  for (const [kind, text] of rows) {
    const want = SHOWN[kind];
    svc.hook = () => Object.assign(new Error(text), { kind });
    await page.click('#mode-search');
    await page.fill('#q', 'file-' + n++);
    await waitFor(([t]) => document.getElementById('status').textContent.startsWith(t), [want.status]);
    await waitFor(([t]) => document.querySelector('#s-state .state-title')?.textContent === t, [want.title]);
    const state = await page.textContent('#s-state');
    assert.ok(state.includes(want.line), kind + ': ' + state);
    assert.ok(state.includes(text.replace('service_unavailable: ', '')), kind + ': the shell\'s text is shown: ' + state);
    assert.equal(await page.$('#s-retry') !== null, want.retry, kind + ': ' + state);
    if (!want.retry) {
      assert.ok(!state.includes('자동으로'), kind + ': ' + state);
      assert.ok(!(await page.textContent('#status')).includes('다시 연결'), kind);
    }

    await page.click('#mode-capacity');
    await waitFor(([t]) => document.querySelector('#c-state .state-title')?.textContent === t, [want.title]);
    assert.ok((await page.textContent('#c-state')).includes(want.line), kind);
    assert.equal(await page.$('#c-retry') !== null, want.retry, kind);
  }
  svc.hook = null;
  assert.deepEqual(errors, []);
});

// The reason that stands is the latest failed call's, whichever call met it:
// a service that waited for its owner, then served, then went away in a
// search shows that it is gone, not the wait it came back from.
btest('a failed call after the service came back shows its own kind, not an earlier one', async () => {
  const svc = new ScriptedService();
  const { page, errors } = await openPage(rig, svc);
  const waitFor = (fn, arg) => page.waitForFunction(fn, arg);
  await waitFor(() => window.VornaApp.state.conn === 'ok');
  await page.click('#mode-search');
  svc.hook = () => Object.assign(new Error(TEXT.waiting), { kind: 'waiting' });
  await waitFor(([t]) => document.getElementById('status').textContent.startsWith(t), [SHOWN.waiting.status]);
  svc.hook = null;
  await waitFor(() => window.VornaApp.state.conn === 'ok');
  // Only searches fail now: the status poll, which serves, says nothing of why.
  svc.hook = (req) => (req.type === 'search' ? Object.assign(new Error(TEXT.down), { kind: 'down' }) : undefined);
  await page.fill('#q', 'gone');
  // The first box that says so (the poll then serves, and the search is
  // tried again): title, text and status bar as they are at once.
  const shown = await (await waitFor(() => {
    const title = document.querySelector('#s-state .state-title');
    return title && [title.textContent, document.getElementById('s-state').textContent,
      document.getElementById('status').textContent];
  })).jsonValue();
  assert.equal(shown[0], SHOWN.down.title, shown[1]);
  assert.ok(shown[1].includes(TEXT.down.replace('service_unavailable: ', '')), shown[1]);
  assert.ok(shown[2].startsWith(SHOWN.down.status), shown[2]);
  svc.hook = null;
  assert.deepEqual(errors, []);
});
