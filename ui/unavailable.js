// ui/unavailable.js: why an `engine` call reached no service that serves
// it. The desktop program's rejection of the call carries one of these names
// in `kind`, beside its text; the pages decide by the name, never by the
// text. The program's build reads this list as well (app/CMakeLists.txt),
// one `name: 'name',` a line: the names are defined here and nowhere else.
export const UNAVAILABLE = Object.freeze({
  // Not running, not reachable, or no whole answer: it may come back by itself.
  down: 'down',
  // The installed service runs, but its socket does not admit this user.
  refused: 'refused',
  // The service answers this user but waits: for its owner's desktop
  // session, or for its worker to start.
  waiting: 'waiting',
  // No service will be started for this window: the development service
  // refused for good (it never runs as root).
  not_started: 'not_started',
});
