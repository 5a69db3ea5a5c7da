// The browser side of the page tests: Debian's chromium through
// playwright-core, the page served as the app serves it, and the host bridge
// replaced through the page's QA hook by a stand-in whose `engine` calls are
// answered in node by a ScriptedService.
import fs from 'node:fs';
import { startServer } from './server.mjs';

export const CHROMIUM = process.env.VORNA_CHROMIUM || '/usr/bin/chromium';

// How long a test, or one wait inside it, may take before it counts as hung:
// a guard against a stall of minutes, far above any normal run also on two
// processors that other work keeps busy. Every wait is for a state; none is
// a bound on how fast the machine is.
export const HANG_MS = 10 * 60 * 1000;

// Options of a browser test of node:test: skipped when the browser cannot
// run here, and ended only when it hangs.
export const browserTest = (missing) => ({ skip: missing || false, timeout: HANG_MS });

// Holds the page clock of `context`, which has no page yet, at `time` from
// the moment it is installed: the install and the pause reach each document
// together, before its first script, so no window of time flows between
// them and the page's time then moves only by the test's own steps.
export async function holdClock(context, time) {
  await context.clock.install({ time });
  await context.clock.pauseAt(time);
}

// Runs the held clock of `page` in steps of `step` ms until `fn(arg)` holds
// in the page: for what the page does on its own timers or animation
// frames once something outside its clock has happened (a scroll event, a
// reply through node), which may come before or after any one step.
export async function runClockUntil(page, fn, arg, step = 16) {
  while (!(await page.evaluate(fn, arg))) await page.clock.runFor(step);
}

// A browser context whose waits (Playwright's actions, waitForFunction) end
// only at the hang guard.
export async function newContext(rig, options) {
  const context = await rig.browser.newContext(options);
  context.setDefaultTimeout(HANG_MS);
  return context;
}

// Why the browser tests cannot run here, or null when they can.
export async function browserMissing() {
  if (!fs.existsSync(CHROMIUM)) return CHROMIUM + ' not found';
  try {
    await import('playwright-core');
  } catch {
    return 'playwright-core not installed (npm ci --prefix tests/ui)';
  }
  return null;
}

export async function launch() {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  // playwright starts chromium on a fresh profile folder of its own, removed
  // when the browser closes (it refuses a --user-data-dir argument).
  const { server, url, calls } = await startServer();
  return {
    browser, url, calls,
    async close() {
      await browser.close();
      server.close();
    },
  };
}

// The QA stand-in of the bridge, installed before any page script runs. Each
// call goes to node as a POST to the rig's server, under the page's id;
// open/reveal are recorded and answered there too.
const mockScript = (id) => `(() => {
  window.__vornaInflight = 0; // calls not yet answered, for tests that step a fake clock
  const call = (op, arg) => {
    window.__vornaInflight++;
    const body = JSON.stringify(arg === undefined ? null : arg);
    return fetch('/__vorna/${id}/' + op, { method: 'POST', body }).then((res) => res.text()).then((text) => {
      window.__vornaInflight--;
      const r = JSON.parse(text);
      // A rejection with a kind (why an engine call reached no service) has
      // the shape the shell's host script gives it: the text and the kind.
      if (r && r.__reject && r.__kind) {
        const message = r.__reject;
        throw Object.freeze({ message, kind: r.__kind, toString: () => message });
      }
      if (r && r.__reject) throw new Error(r.__reject);
      return r;
    });
  };
  const mock = {
    kind: 'qa',
    engine: (req) => call('engine', req),
    // A row's path_bytes, when sent, is recorded beside its path.
    open: (p, b) => call('open', b === undefined ? p : { path: p, bytes: b }),
    reveal: (p, b) => call('reveal', b === undefined ? p : { path: p, bytes: b }),
    info: () => Promise.resolve({}),
    getSettings: () => call('getSettings'),
    setSettings: (patch) => call('setSettings', patch),
  };
  window.VornaMockBridge = mock;
  window.VornaBridge = mock; // stays when bridge.js is absent; bridge.js picks the same object
})();`;

let pages = 0;

// Opens the main page against the service double. opts.clock (a time)
// holds the page's clock at that time from its install (holdClock);
// opts.before(page) runs before navigation.
export async function openPage(rig, service, opts = {}) {
  const context = await newContext(rig, { viewport: opts.viewport || { width: 1100, height: 700 } });
  if (opts.clock !== undefined) await holdClock(context, opts.clock);
  const page = await context.newPage();
  const calls = { open: [], reveal: [] };
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/favicon|Failed to load resource/.test(m.text())) errors.push(m.text());
  });
  // Requests and replies cross as JSON text, as they cross the real shell.
  // They travel over HTTP rather than through a playwright binding: a binding
  // keeps every answer it delivers alive in the page (about 30 MB per 1,000
  // answers of 30 KB), a heap the program never holds, whose growth the
  // benchmark would then measure as the page's own collection pauses.
  const id = String(++pages);
  rig.calls.set(id, async (op, argText) => JSON.stringify(await answer(op, JSON.parse(argText))));
  page.on('close', () => rig.calls.delete(id));
  const answer = async (op, arg) => {
    try {
      if (op === 'engine') return await service.engine(arg);
      if (op === 'open' || op === 'reveal') {
        calls[op].push(arg);
        if (opts.openFails) return { __reject: opts.openFails };
        return null;
      }
      return {};
    } catch (e) {
      return { __reject: e.message, __kind: e.kind };
    }
  };
  await page.addInitScript(mockScript(id));
  if (opts.init) await page.addInitScript(opts.init);
  if (opts.before) await opts.before(page);
  await page.goto(rig.url + 'index.html');
  return { page, context, calls, errors };
}
