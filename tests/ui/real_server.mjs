// The main page in headless chromium against a running vorna-service: the
// bridge's `engine` calls go as frames to the server's socket, one at a
// time on one connection, as the program's own client sends them. The
// end-to-end test of a page cut at the reply's byte bound runs it as the
// server's user:
//   node tests/ui/real_server.mjs SOCKET QUERY ROW
// types QUERY, scrolls row ROW to the top and prints, as one JSON line,
// the band and the rows drawn ([index, name], null while loading) once no
// drawn row is loading (or at the deadline). Exit 77: no browser here.
import net from 'node:net';
import { browserMissing, launch, openPage } from './rig.mjs';

const [socketPath, query, rowText] = process.argv.slice(2);
const missing = await browserMissing();
if (missing) {
  console.log('# skipped: ' + missing);
  process.exit(77);
}

// One connection; requests queue behind each other.
function connect(path) {
  const sock = net.createConnection(path);
  // The reply's bytes so far, in the chunks they came in (joined once, when
  // the frame is whole: a reply can be tens of megabytes).
  let chunks = [];
  let have = 0;
  let waiting = null;
  sock.on('data', (d) => {
    chunks.push(d);
    have += d.length;
    if (!waiting || have < 4) return;
    if (chunks[0].length < 4) chunks = [Buffer.concat(chunks)];
    const n = chunks[0].readUInt32LE(0);
    if (have < 4 + n) return;
    const buf = Buffer.concat(chunks);
    chunks = [buf.subarray(4 + n)];
    have = chunks[0].length;
    const w = waiting;
    waiting = null;
    w.resolve(JSON.parse(buf.subarray(4, 4 + n).toString('utf8')));
  });
  sock.on('error', (e) => waiting && waiting.reject(e));
  let chain = Promise.resolve();
  let id = 0;
  return {
    engine(req) {
      const run = () => new Promise((resolve, reject) => {
        waiting = { resolve, reject };
        const text = Buffer.from(JSON.stringify({ id: ++id, ...req }), 'utf8');
        const head = Buffer.alloc(4);
        head.writeUInt32LE(text.length, 0);
        sock.write(Buffer.concat([head, text]));
      });
      const p = chain.then(run);
      chain = p.catch(() => {});
      return p;
    },
    close: () => sock.end(),
  };
}

const server = connect(socketPath);
const rig = await launch();
let out;
try {
  const { page, errors } = await openPage(rig, server, { viewport: { width: 1280, height: 800 } });
  await page.waitForFunction(() => window.VornaApp.state.conn === 'ok');
  await page.fill('#q', query);
  await page.waitForFunction((q) => window.VornaApp.results.ready && window.VornaApp.results.shown?.query === q, query);
  const row = Number(rowText);
  await page.evaluate((r) => { document.getElementById('s-grid').scrollTop = r * 28; }, row);
  const settled = await page.waitForFunction((r) => {
    const rows = document.querySelectorAll('#s-grid .grid-row');
    return rows.length > 0 && Number(rows[0].dataset.i) === r && !document.querySelector('#s-grid .grid-row.loading');
  }, row).then(() => true, () => false);
  out = await page.evaluate(() => ({
    band: document.getElementById('s-band').textContent,
    rows: [...document.querySelectorAll('#s-grid .grid-row')].map((r) => [Number(r.dataset.i),
      r.classList.contains('loading') ? null : r.querySelector('.name em').textContent]),
  }));
  out.settled = settled;
  out.errors = errors;
} finally {
  await rig.close();
  server.close();
}
console.log(JSON.stringify(out));
