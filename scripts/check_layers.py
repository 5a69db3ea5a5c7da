#!/usr/bin/env python3
"""Refuses an include that climbs a layer of the tree.

The layers are given lowest first, separated by "<"; folders of one layer
are separated by "|" and may not include each other:

    check_layers.py --root . --layers 'base<platform<protocol<service/a|service/b<app' \
                    --free tests,bench

(without --layers and --free: VORNA_LAYERS and VORNA_LAYER_FREE of the
root's CMakeLists.txt)

Every .h/.c/.cpp file below a layered folder belongs to the deepest layered
folder that holds it. Each `#include "..."` line is read and resolved as the
compiler does here: against the tree's root (the one include root), then
beside the including file; a name that resolves to no file of the tree (a
system or generated header) is passed over. An include from one folder into
another is allowed only when the other lies in a lower layer. Refused:

  - an include into a higher layer (climbs) or into another folder of the
    same layer (sideways);
  - an include into a free folder (tests, benchmarks) from a layered one;
  - a source file in a top-level folder that is neither layered nor free,
    or in a layered folder that has layered subfolders but in none of them.

Each refusal names the file and line. Cycles between folders are reported as
well, with one include of each of their edges. Exits 1 on any refusal,
0 otherwise (touching --stamp then, for the build to know it has run).
--graph prints the edges between folders with their include counts.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def parse_layers(text):
    """'a<b|c<d' => {'a': 0, 'b': 1, 'c': 1, 'd': 2}."""
    rank = {}
    for i, layer in enumerate(text.split("<")):
        for folder in layer.split("|"):
            folder = folder.strip().strip("/")
            if not folder:
                raise ValueError(f"empty folder in layer {i + 1} of {text!r}")
            if folder in rank:
                raise ValueError(f"{folder} is named twice in {text!r}")
            rank[folder] = i
    return rank


def skipped(name):
    return name.startswith(".") or name.startswith("build") or name == "node_modules"


def source_files(root):
    for folder, dirs, files in os.walk(root):
        if "CMakeCache.txt" in files:  # a build tree, whatever its name: generated sources
            dirs[:] = []
            continue
        dirs[:] = sorted(d for d in dirs if not skipped(d))
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/")


def owner(path, rank):
    """The deepest layered folder holding `path`, or None."""
    parts = path.split("/")[:-1]
    for n in range(len(parts), 0, -1):
        folder = "/".join(parts[:n])
        if folder in rank:
            return folder
    return None


def resolve(root, including, name, files):
    for candidate in (name, os.path.join(os.path.dirname(including), name)):
        candidate = os.path.normpath(candidate).replace(os.sep, "/")
        if candidate in files:
            return candidate
    return None


def find_cycles(edges):
    """Strongly connected folders (Tarjan), each a sorted list of 2 or more."""
    graph = defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
    index, low, on_stack, stack, out = {}, {}, set(), [], []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                out.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(out)


def check(root, rank, free):
    """(errors, edges): errors as lines; edges as {(from, to): [(file, line), ...]}."""
    files = set(source_files(root))
    errors = []
    edges = defaultdict(list)
    layered_parents = {f.rsplit("/", 1)[0] for f in rank if "/" in f}
    for path in sorted(files):
        top = path.split("/")[0] if "/" in path else "."
        if top in free:
            continue
        folder = owner(path, rank)
        if folder is None or folder in layered_parents:
            where = folder or top
            errors.append(f"{path}:1: lies in {where}, which is in no layer")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(root, path, m.group(1), files)
            if target is None:
                continue
            target_folder = owner(target, rank)
            if target_folder == folder:
                continue
            if target_folder is None:
                errors.append(f"{path}:{number}: includes {target}, which is in no layer")
                continue
            edges[(folder, target_folder)].append((path, number))
            if rank[target_folder] > rank[folder]:
                errors.append(f"{path}:{number}: includes {target}: {folder} may not include "
                              f"{target_folder}, a higher layer")
            elif rank[target_folder] == rank[folder]:
                errors.append(f"{path}:{number}: includes {target}: {folder} may not include "
                              f"{target_folder}, a folder of the same layer")
    for component in find_cycles(edges):
        members = set(component)
        shown = ", ".join(f"{a} -> {b} ({sites[0][0]}:{sites[0][1]})"
                          for (a, b), sites in sorted(edges.items()) if a in members and b in members)
        errors.append(f"cycle between {', '.join(component)}: {shown}")
    return errors, edges


def cmake_settings(path):
    """The quoted values of set(NAME "...") lines of a CMakeLists.txt; none when it is missing."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return {}
    return dict(re.findall(r'^set\((\w+) "([^"]*)"\)', text, re.M))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=".")
    parser.add_argument("--layers", help="default: VORNA_LAYERS of the root's CMakeLists.txt")
    parser.add_argument("--free", help="comma-separated top-level folders that may include anything "
                        "(default: VORNA_LAYER_FREE of the root's CMakeLists.txt)")
    parser.add_argument("--graph", action="store_true")
    parser.add_argument("--stamp")
    args = parser.parse_args(argv)
    if args.layers is None or args.free is None:
        declared = cmake_settings(os.path.join(args.root, "CMakeLists.txt"))
        if args.layers is None:
            args.layers = declared.get("VORNA_LAYERS", "")
        if args.free is None:
            args.free = declared.get("VORNA_LAYER_FREE", "")
    if not args.layers:
        print(f"check_layers: no layer order: give --layers or set VORNA_LAYERS in {args.root}/CMakeLists.txt",
              file=sys.stderr)
        return 2
    try:
        rank = parse_layers(args.layers)
    except ValueError as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    free = {f for f in args.free.split(",") if f}
    errors, edges = check(args.root, rank, free)
    if args.graph:
        for (a, b), sites in sorted(edges.items()):
            print(f"{a} -> {b}: {len(sites)}")
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"check_layers: {len(errors)} refusal(s) against the layer order {args.layers}", file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
