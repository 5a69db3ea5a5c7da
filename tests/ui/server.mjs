// Serves ui/ the way the desktop program's vorna:// handler does: the same
// Content-Type per extension, nosniff, and the content security policy on
// every HTML page. Missing files are 404, as an unknown asset fails there.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../ui');
// The policy the app sends: from the program's configuration when the tree
// has it, else from csp.txt beside this file (the same text).
async function readCsp() {
  try {
    const conf = JSON.parse(await fs.readFile(path.resolve(here, '../../app/app_config.json'), 'utf8'));
    if (conf.content_security_policy) return conf.content_security_policy;
  } catch {
    // no configuration in this tree
  }
  return (await fs.readFile(path.join(here, 'csp.txt'), 'utf8')).trim();
}
export const CSP = await readCsp();

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
};

// calls: id → async (op, argText) => reply text; `POST /__vorna/{id}/{op}`
// with the argument's JSON text as body is answered by calls.get(id), so a
// page's stand-in bridge can reach node (see rig.mjs).
export function startServer(port = 0, calls = new Map()) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const call = req.method === 'POST' && /^\/__vorna\/([^/]+)\/([^/]+)$/.exec(url.pathname);
    if (call) {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const answer = calls.get(call[1]);
      if (!answer) {
        res.writeHead(404).end();
        return;
      }
      const text = await answer(call[2], Buffer.concat(chunks).toString('utf8'));
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' }).end(text);
      return;
    }
    const rel = path.normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, '') || 'index.html';
    const file = path.join(UI_DIR, rel);
    if (!file.startsWith(UI_DIR + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    let body;
    try {
      body = await fs.readFile(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    const ext = path.extname(file);
    const headers = {
      'Content-Type': TYPES[ext] || 'application/octet-stream',
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-store',
    };
    if (ext === '.html') headers['Content-Security-Policy'] = CSP;
    res.writeHead(200, headers).end(body);
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => resolve({ server, calls, url: `http://127.0.0.1:${server.address().port}/` }));
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { url } = await startServer(Number(process.argv[2] || 0));
  console.log(`serving ${UI_DIR} at ${url}`);
}
