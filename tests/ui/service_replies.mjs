// The service's own replies to the pages' requests, written by the build
// (tests/double/service_replies.cpp: the real worker over a small index) to
// the file VORNA_SERVICE_REPLIES names, else to build/release/tests/ui/.
// The doubles build every reply from these with `shaped`, so a reply whose
// shape changes in the service changes in the page tests too.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const file = process.env.VORNA_SERVICE_REPLIES
  || fileURLToPath(new URL('../../build/release/tests/ui/service_replies.json', import.meta.url));

function load() {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch (e) {
    throw new Error(`the service's replies are not at ${file} (${e.message}): build the release tree ` +
      '(scripts/build.sh release) or set VORNA_SERVICE_REPLIES');
  }
}

export const REPLIES = load();

// A value in the shape of the service's `sample`: its keys, in its order,
// each with the value in `values` where that has the key (undefined leaves
// the key out) and else the sample's. A key the service does not write is
// refused, so a double cannot drift from the service unnoticed.
export function shaped(sample, values = {}) {
  for (const k of Object.keys(values)) {
    if (!(k in sample)) throw new Error(`the service writes no "${k}" here (it writes ${Object.keys(sample).join(', ')})`);
  }
  const out = {};
  for (const [k, v] of Object.entries(sample)) {
    const value = k in values ? values[k] : v;
    if (value !== undefined) out[k] = value;
  }
  return out;
}
