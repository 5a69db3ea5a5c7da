// The pages' one path dialect. Every helper that cuts, joins, compares or
// shortens a path goes through here.
//
// The program uses posix: "/" is the only separator (a backslash is an
// ordinary character of a name), "/" is the root and stays "/", a mount is
// written with one trailing "/", paths compare byte for byte, a prefix counts
// only at a "/" boundary, and the longest mount that holds a path is its
// volume. The windows dialect (backslash, drive roots, case folded) exists so
// that the same table tests can check both shapes of the rules.
//
//   trimSep("/home/a/")   => "/home/a"      trimSep("/")      => "/"
//   short("/mnt/usb/")    => "/mnt/usb"     short("/")        => "/"
//   baseName("/home/a/")  => "a"            baseName("/")     => "/"
//   isUnder("/home/a", "/home/") => true    isUnder("/home2/x", "/home") => false
'use strict';

function makePaths(dialect) {
  const win = dialect === 'windows';
  const SEP = win ? '\\' : '/';
  // How two path texts are brought to one form before they are compared.
  const key = win ? (s) => s.toLowerCase() : (s) => s;
  // A root keeps its separator: "/" here, "C:\" on Windows.
  const isRoot = win ? (p) => /^[A-Za-z]:\\$/.test(p) : (p) => p === '/';

  // p without its trailing separators; a root unchanged.
  function trimSep(p) {
    p = String(p ?? '');
    if (isRoot(p)) return p;
    let end = p.length;
    while (end > 1 && p[end - 1] === SEP) end--;
    const t = p.slice(0, end);
    if (!win && t === '/') return '/';
    if (win && /^[A-Za-z]:$/.test(t) && p.length > t.length) return t + SEP;
    return t;
  }

  // A mount text without its one trailing separator, for labels; the root
  // "/" has nothing else to show and stays as it is.
  function short(m) {
    m = String(m ?? '');
    if (m.length > 1 && m.endsWith(SEP)) return m.slice(0, -1);
    return m;
  }

  // The last component; a root (or a text that ends in a separator after
  // trimming, which only a root does) is returned whole.
  function baseName(p) {
    const t = trimSep(p);
    if (t.endsWith(SEP)) return t;
    const i = t.lastIndexOf(SEP);
    return i < 0 ? t : t.slice(i + 1);
  }

  // The scope with exactly one separator at its end: the prefix that every
  // path strictly below it starts with.
  function dirPrefix(scope) {
    const t = trimSep(scope);
    return t.endsWith(SEP) ? t : t + SEP;
  }

  // Whether path lies strictly below scope (null: everything does). The scope
  // itself is not below itself.
  function isUnder(path, scope) {
    if (scope === null || scope === undefined) return true;
    const p = key(trimSep(path));
    const pre = key(dirPrefix(scope));
    return p.length > pre.length && p.startsWith(pre);
  }

  // Whether path is the folder itself or lies below it.
  function isAtOrUnder(path, folder) {
    return samePath(path, folder) || isUnder(path, folder);
  }

  // Two paths name the same place (trailing separators aside).
  function samePath(a, b) {
    return key(trimSep(a)) === key(trimSep(b));
  }

  // Of the given mounts, the longest that holds path, or null.
  function volumeOf(path, mounts) {
    let best = null;
    for (const m of mounts) {
      if (isAtOrUnder(path, m) && (best === null || trimSep(m).length > trimSep(best).length)) best = m;
    }
    return best;
  }

  return Object.freeze({ dialect, SEP, trimSep, short, baseName, isUnder, isAtOrUnder, samePath, volumeOf });
}

export const posix = makePaths('posix');
export const windows = makePaths('windows');
export const { trimSep, short, baseName, isUnder, isAtOrUnder, samePath, volumeOf } = posix;
