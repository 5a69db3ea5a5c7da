// Runs the page tests: node table tests of the pure modules and the browser
// flows (skipped with a note when chromium or playwright-core is missing);
// the benchmark only when asked for.
// Usage: node tests/ui/run.mjs [--bench-only] [group...]
// A group runs alone (ctest runs each test group as a test of its own, beside
// the others): units, main, panes, settings; bench is the pages' benchmark
// (build/release/bench/page_bench runs it). Without a group, the test groups
// run.
process.env.TZ = 'UTC';
const GROUPS = {
  units: ['./unit.test.mjs', './panes.unit.test.mjs'],
  main: ['./page.test.mjs', './unavailable.test.mjs'],
  panes: ['./capacity.test.mjs', './dup.test.mjs'],
  settings: ['./settings.test.mjs'],
  bench: ['./bench.test.mjs', './panes.bench.test.mjs'],
};
const args = process.argv.slice(2);
const unknown = args.filter((a) => a !== '--bench-only' && !(a in GROUPS));
if (unknown.length) {
  console.error('unknown page test group: ' + unknown.join(' ') + ' (groups: ' + Object.keys(GROUPS).join(', ') + ')');
  process.exit(2);
}
let names = args.filter((a) => a in GROUPS);
if (args.includes('--bench-only')) names = ['bench'];
else if (!names.length) names = Object.keys(GROUPS).filter((g) => g !== 'bench');
for (const name of names) {
  for (const file of GROUPS[name]) await import(file);
}
