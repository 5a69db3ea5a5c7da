// One browser for the pane tests of a run: the first file that asks
// launches it, and it closes when the run's tests are done.
import { after } from 'node:test';
import { launch } from './rig.mjs';

let pending = null;

export function sharedRig() {
  if (!pending) pending = launch();
  return pending;
}

after(async () => {
  if (pending) await (await pending).close();
});
