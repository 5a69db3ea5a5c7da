// Benchmark of the search pane on a 1,000,000-row result, run with the
// benchmarks (build/release/bench/page_bench), its figures printed as
// `# bench:` lines. The service is the scripted double (answers through
// node, as the bridge answers through the shell), with every search matching
// 1,000,000 rows made on demand. Only the request counts and the DOM bound
// are asserted; the times are figures to read, never pass/fail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { browserMissing, browserTest, launch, openPage } from './rig.mjs';
import { ScriptedService, row as serviceRow } from './double.mjs';

const SWEEP = readFileSync(new URL('./sweep.js', import.meta.url), 'utf8');

const TOTAL = 1000000;
const missing = await browserMissing();
let rig;
before(async () => { if (!missing) rig = await launch(); });
after(async () => { if (rig) await rig.close(); });

const q = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const fmt = (x) => x.toFixed(1);

test('bench: keystroke to painted first page, scroll frames and page requests at 1,000,000 rows', browserTest(missing), async (t) => {
  const svc = new ScriptedService({ big: TOTAL });
  const { page } = await openPage(rig, svc, { viewport: { width: 1100, height: 700 } });
  await page.waitForFunction(() => window.VornaApp.results.ready);

  // 1. Keystroke to the first page painted: from the input event to the
  // frame after the rows of the new set are in the document.
  let keyMs = await page.evaluate(async () => {
    const q = document.getElementById('q');
    const R = window.VornaApp.results;
    const out = [];
    const dom = [];
    for (let k = 0; k < 40; k++) {
      const t0 = performance.now();
      q.value += 'abcdefghij'[k % 10];
      q.dispatchEvent(new Event('input'));
      const want = q.value;
      await new Promise((done) => {
        const check = () => {
          if (R.ready && R.shown && R.shown.query === want && document.querySelector('#s-grid .grid-row:not(.loading)')) {
            dom.push(performance.now() - t0);
            requestAnimationFrame(() => setTimeout(done, 0));
          } else {
            setTimeout(check, 0);
          }
        };
        check();
      });
      out.push(performance.now() - t0);
      if (q.value.length > 8) q.value = '';
    }
    return { out, dom };
  });
  const domMs = keyMs.dom;
  keyMs = keyMs.out;

  // Baseline for 1: the bridge's round trip alone (a status request through
  // the same stand-in, nothing rendered).
  const rtMs = await page.evaluate(async () => {
    const out = [];
    for (let k = 0; k < 40; k++) {
      const t0 = performance.now();
      await window.VornaBridge.engine({ type: 'status' });
      out.push(performance.now() - t0);
    }
    return out;
  });

  // Baseline for 2: one frame's work alone, with no frame pacing around it: a
  // VList of 1,000,000 rows (rows as the search pane draws them) moved to 500
  // positions in a loop, each followed by a forced style and layout.
  const template = serviceRow({ location: '/big', is_dir: false, size_state: 'known', mtime_ms: 1700000000000, volume: '/' });
  const loopMs = await page.evaluate(async (template) => {
    const { VList } = await import('./vlist.js');
    const { paintSearchRow } = await import('./searchrows.js');
    const host = document.createElement('div');
    host.className = 'grid-wrap';
    host.style.cssText = 'position:fixed;left:0;top:0;width:1100px;height:560px;--cols:minmax(220px, 2.2fr) 112px minmax(180px, 3fr) 136px';
    const g = document.createElement('div');
    g.className = 'grid';
    host.appendChild(g);
    document.body.appendChild(host);
    const row = (i) => ({ ...template, id: i + 1, name: 'row-' + i + '.bin', path: '/big/row-' + i + '.bin', size: i });
    const l = new VList(g, {
      count: () => 1000000, row, isSel: () => false, need: () => {}, click() {}, activate() {},
      paint: (el, r) => paintSearchRow(el, r, 'row'),
    });
    const out = [];
    for (let k = 0; k < 500; k++) {
      const t0 = performance.now();
      l.setVirtTop((k * 7919 * 28 * 13) % (28000000 - 560));
      void g.querySelector('.grid-inner').offsetHeight;
      out.push(performance.now() - t0);
    }
    host.remove();
    return out;
  }, template);

  // 2. Frame cost while scrolling (sweep.js): a dense sweep of one screen per
  // frame over the first 20,000 rows, then a sweep of the scroll bar over all
  // of it in 1,000 steps.
  await page.evaluate(() => { document.getElementById('q').value = ''; document.getElementById('q').dispatchEvent(new Event('input')); });
  await page.waitForFunction(() => window.VornaApp.results.ready && window.VornaApp.results.shown.query === '');
  const before = svc.requests.length;
  const scroll = await page.evaluate(`(${SWEEP})(${TOTAL}, 20000, 1000, 300)`);
  const reqs = svc.requests.slice(before).filter((r) => r.type === 'search');
  const offsets = reqs.map((r) => r.offset);
  const unique = new Set(offsets);

  const lines = [
    `keystroke -> painted first page (scripted double, ${TOTAL.toLocaleString('en')} matches, n=${keyMs.length}): ` +
      `median ${fmt(q(keyMs, 0.5))} ms, p90 ${fmt(q(keyMs, 0.9))} ms, max ${fmt(Math.max(...keyMs))} ms (target < 100 ms)`,
    `  of which keystroke -> rows in the document: median ${fmt(q(domMs, 0.5))} ms, p90 ${fmt(q(domMs, 0.9))} ms`,
    `  baseline, bridge round trip alone (n=${rtMs.length}): median ${fmt(q(rtMs, 0.5))} ms, p90 ${fmt(q(rtMs, 0.9))} ms`,
    `scroll frames (n=${scroll.cost.length}): list render + style + layout median ${fmt(q(scroll.cost, 0.5))} ms, ` +
      `p99 ${fmt(q(scroll.cost, 0.99))} ms, max ${fmt(Math.max(...scroll.cost))} ms, frames over 16 ms: ` +
      `${scroll.cost.filter((c) => c > 16).length} (target 0)`,
    `  baseline, one frame's render + layout in a loop (n=${loopMs.length}): median ${fmt(q(loopMs, 0.5))} ms, ` +
      `p99 ${fmt(q(loopMs, 0.99))} ms, max ${fmt(Math.max(...loopMs))} ms, over 16 ms: ${loopMs.filter((c) => c > 16).length}`,
    `frame intervals: median ${fmt(q(scroll.gaps, 0.5))} ms, p99 ${fmt(q(scroll.gaps, 0.99))} ms, max ${fmt(Math.max(...scroll.gaps))} ms`,
    `DOM rows: at most ${scroll.maxRows} for ${scroll.screenRows} rows per screen`,
    `page requests: ${reqs.length} for ${unique.size} distinct pages (dense sweep of 20,000 rows: ${Math.ceil(20000 / 200)} pages; ` +
      `then 1,000 steps over ${TOTAL.toLocaleString('en')} rows)`,
  ];
  for (const l of lines) {
    console.log('# bench: ' + l);
    t.diagnostic(l);
  }
  assert.equal(reqs.length, unique.size, 'no page is requested twice');
  assert.ok(reqs.every((r) => r.generation === 1));
  assert.ok(scroll.maxRows <= scroll.screenRows + 2, 'rows drawn stay within one screen and the partial rows');
});
