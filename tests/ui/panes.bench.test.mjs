// Benchmark of the capacity explorer in headless chromium, run with the
// benchmarks (build/release/bench/page_bench), printed as `# bench:` lines:
//   - the space map's layout and paint for 1,000 children (target < 30 ms),
//     against the baseline of redrawing the list alone;
//   - the switch between the map and the folder list on a 1,000,000-entry
//     index, click to paint (target < 100 ms). The index is the scripted
//     double: status entries_total 1,000,000, the folder holding 1,000,000
//     children, listed by the service as 1,000 rows and an omitted remainder.
// Each figure is measured inside the page from the start of a frame to the
// task after that frame's paint, so frame alignment does not count.
import { test, before } from 'node:test';
import { browserMissing, browserTest, openPage } from './rig.mjs';
import { sharedRig } from './shared_rig.mjs';
import { ScriptedService, row, volume } from './double.mjs';
import { REPLIES, shaped } from './service_replies.mjs';
import { SizeTree } from './panes_double.mjs';
import { planAtlas } from '../../ui/spacemap.js';

const missing = await browserMissing();
const btest = (name, fn) => test(name, browserTest(missing), fn);

let rig;
before(async () => { if (!missing) rig = await sharedRig(); });

const RUNS = 41;
const CHILDREN = 1000000;

function bigFolderReply(req, svc) {
  const rows = [];
  for (let i = 0; i < 1000; i++) {
    rows.push(row({ id: i + 1, name: 'item-' + String(i).padStart(7, '0'), path: '/big/item-' + String(i).padStart(7, '0'), location: '/big',
      is_dir: i % 3 === 0, size: 5e9 - i * 4e6, size_state: 'known', mtime_ms: 1700000000000, volume: '/' }));
  }
  const known = (CHILDREN - 1000) * 1e6;
  const sample = REPLIES.size_omitted;
  return shaped(sample, {
    id: req.id, generation: svc.generation, global_generation: svc.generation, newer: false, view: req.view, elapsed_ms: 1,
    summary: shaped(sample.summary, { path: '/big', size: known + rows.reduce((a, r) => a + r.size, 0), size_state: 'known', files: CHILDREN, dirs: 1, zero_files: 0, unreadable_dirs: 0 }),
    rows,
    children: shaped(sample.children, { total: CHILDREN, shown: 1000, limit: 1000, byte_budget: 4194304,
      omitted: shaped(sample.children.omitted, { count: CHILDREN - 1000, known_size: known, size: known, size_state: 'known', unknown_children: 0, partial_children: 0, zero_children: 0 }) }),
    volumes: [],
  });
}

const stats = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s.at(-1) };
};
const fmt = (x) => `median ${x.median.toFixed(1)} ms (min ${x.min.toFixed(1)}, max ${x.max.toFixed(1)})`;

btest('capacity explorer: space map layout and paint, map/list switch', async () => {
  const svc = new ScriptedService({ volumes: [volume('/')], big: CHILDREN });
  const tree = new SizeTree([{ mount: '/', size: 5e12 }]);
  tree.add('/', [{ name: 'big', is_dir: true, size: 5e12 }]);
  svc.hook = (req) => (req.type !== 'size' ? undefined : req.scope === '/big' ? bigFolderReply(req, svc) : tree.size(req, svc));
  const { page, context } = await openPage(rig, svc, { viewport: { width: 1280, height: 800 } });
  await page.waitForFunction(() => window.VornaApp.state.conn === 'ok');
  await page.click('#mode-capacity');
  await page.click('#c-grid .name em >> text="/"');
  await page.click('#c-grid .name em >> text="big"');
  await page.waitForFunction(() => window.VornaApp.capacity.rows.length === 1001 && !window.VornaApp.capacity.loading);

  // One measured action: starts at a frame, ends in the task after its paint.
  const measure = (action) => page.evaluate((act) => new Promise((resolve) => {
    requestAnimationFrame(() => {
      const t0 = performance.now();
      if (act === 'map' || act === 'folders') document.querySelector(`[data-view="${act}"]`).click();
      else document.getElementById('c-atlas-wrap').style.paddingRight = act;
      const js = performance.now() - t0;
      setTimeout(() => resolve(window.__jsOnly ? js : performance.now() - t0), 0);
    });
  }), action);

  const toMap = [], toList = [], relayout = [];
  for (let i = 0; i < RUNS; i++) {
    toList.push(await measure('folders'));
    toMap.push(await measure('map'));
  }
  const cells = await page.$$eval('#c-map .cell', (c) => c.length);
  await page.evaluate(() => { window.__jsOnly = true; });
  const jsMap = [];
  for (let i = 0; i < RUNS; i++) {
    await measure('folders');
    jsMap.push(await measure('map'));
  }
  await page.evaluate(() => { window.__jsOnly = false; });
  for (let i = 0; i < RUNS; i++) relayout.push(await measure(i % 2 ? '12px' : '4px'));
  const size = await page.evaluate(() => [document.getElementById('c-map').clientWidth, document.getElementById('c-map').clientHeight]);
  const requests = svc.requests.filter((r) => r.type === 'size').length;
  await context.close();

  // The pure layout alone, in node, for the same rows.
  const rows = bigFolderReply({ view: 'map' }, svc).rows;
  const t0 = performance.now();
  for (let i = 0; i < 100; i++) planAtlas(rows, true, size[0], size[1]);
  const pure = (performance.now() - t0) / 100;

  console.log(`# bench: space map layout+paint, 1,000 children (${cells} cells on ${size[0]}x${size[1]} px, resize re-layout): ${fmt(stats(relayout))} (target < 30 ms)`);
  console.log(`# bench:   of which the squarified layout in node: ${pure.toFixed(2)} ms`);
  console.log(`# bench: capacity switch list -> map, click to paint, ${CHILDREN.toLocaleString('en')} children (scripted double, 1,000 rows + remainder): ${fmt(stats(toMap))} (target < 100 ms)`);
  console.log(`# bench:   of which script (render of chrome, summary, list and map): ${fmt(stats(jsMap))}`);
  console.log(`# bench:   baseline map -> list, click to paint: ${fmt(stats(toList))}`);
  console.log(`# bench:   size requests sent by ${2 * RUNS} switches: ${requests - 3}`);
});
