// Runs the page tests: node table tests of the pure modules, then the
// browser flows (skipped with a note when chromium or playwright-core is
// missing) and the benchmark. Usage: node tests/ui/run.mjs [--bench-only]
process.env.TZ = 'UTC';
const benchOnly = process.argv.includes('--bench-only');
if (!benchOnly) {
  await import('./unit.test.mjs');
  await import('./panes.unit.test.mjs');
  await import('./page.test.mjs');
  await import('./capacity.test.mjs');
  await import('./dup.test.mjs');
  await import('./settings.test.mjs');
  await import('./unavailable.test.mjs');
}
await import('./bench.test.mjs');
await import('./panes.bench.test.mjs');
