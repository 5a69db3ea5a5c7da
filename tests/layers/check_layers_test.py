#!/usr/bin/env python3
"""scripts/check_layers.py on small trees written for each case."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")
LAYERS = "base<engine<svc/low<svc/mid|svc/side<svc/top<app"


def run(files, layers=LAYERS, free="tests"):
    """Writes `files` ({path: text}) into a fresh tree and checks it: (exit code, stderr,
    stamped). `layers` and `free` None: left for the checker to read from CMakeLists.txt."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        command = [sys.executable, CHECKER, "--root", root, "--stamp", os.path.join(root, "stamp")]
        if layers is not None:
            command += ["--layers", layers]
        if free is not None:
            command += ["--free", free]
        done = subprocess.run(command, capture_output=True, text=True)
        return done.returncode, done.stderr, os.path.exists(os.path.join(root, "stamp"))


# A tree that keeps the order: every include goes down, or stays in its folder.
CLEAN = {
    "base/text.h": "#pragma once\n",
    "engine/index.h": '#pragma once\n#include "base/text.h"\n#include <vector>\n',
    "engine/index.cpp": '#include "engine/index.h"\n#include "index.h"\n#include "generated/none.h"\n',
    "svc/low/state.h": '#include "engine/index.h"\n',
    "svc/mid/sync.cpp": '#include "svc/low/state.h"\n',
    "svc/side/broker.cpp": '#include "svc/low/state.h"\n#include "base/text.h"\n',
    "svc/top/main.cpp": '#include "svc/mid/sync.cpp"\n#include "svc/side/broker.cpp"\n',
    "app/shell.cpp": '#include "svc/top/main.cpp"\n',
    "tests/any_test.cpp": '#include "app/shell.cpp"\n#include "svc/top/main.cpp"\n',
    "docs/readme.txt": "not a source\n",
    # A build tree inside the source tree, under any name, with its generated sources.
    "out/CMakeCache.txt": "",
    "out/CMakeFiles/3.25.1/CompilerIdCXX/CMakeCXXCompilerId.cpp": "int main() {}\n",
}


class CheckLayersTest(unittest.TestCase):
    def test_refusals_name_file_and_line(self):
        # (case, files added to CLEAN, lines expected on stderr)
        cases = [
            ("an include that climbs", {"engine/walk.cpp": '// walks\n#include "base/text.h"\n#include "svc/low/state.h"\n'},
             ["engine/walk.cpp:3: includes svc/low/state.h: engine may not include svc/low, a higher layer"]),
            ("a climb written relative to the file", {"base/util.cpp": '#include "../engine/index.h"\n'},
             ["base/util.cpp:1: includes engine/index.h: base may not include engine, a higher layer"]),
            ("sideways, between folders of one layer", {"svc/side/peek.cpp": '#include "svc/mid/sync.cpp"\n'},
             ["svc/side/peek.cpp:1: includes svc/mid/sync.cpp: svc/side may not include svc/mid, "
              "a folder of the same layer"]),
            ("a cycle between two folders", {"svc/low/back.h": '#pragma once\n#include "svc/top/main.cpp"\n'},
             ["svc/low/back.h:2: includes svc/top/main.cpp: svc/low may not include svc/top, a higher layer",
              "cycle between svc/low, svc/mid, svc/side, svc/top: ",
              "svc/low -> svc/top (svc/low/back.h:2)", "svc/top -> svc/mid (svc/top/main.cpp:1)"]),
            ("a source in no layer", {"tools/gen.cpp": "int main() {}\n"},
             ["tools/gen.cpp:1: lies in tools, which is in no layer"]),
            ("a source beside the layered subfolders", {"svc/loose.h": "#pragma once\n"},
             ["svc/loose.h:1: lies in svc, which is in no layer"]),
            ("an include of a free folder", {"engine/fake.cpp": '#include "tests/any_test.cpp"\n'},
             ["engine/fake.cpp:1: includes tests/any_test.cpp, which is in no layer"]),
        ]
        code, err, stamped = run(CLEAN)
        self.assertEqual((code, err, stamped), (0, "", True))
        for name, extra, expected in cases:
            with self.subTest(name):
                code, err, stamped = run({**CLEAN, **extra})
                self.assertEqual(code, 1, err)
                self.assertFalse(stamped)
                for line in expected:
                    self.assertIn(line, err)

    def test_order_read_from_cmakelists(self):
        declared = f'project(x)\nset(VORNA_LAYERS "{LAYERS}")\nset(VORNA_LAYER_FREE "tests")\n'
        self.assertEqual(run({**CLEAN, "CMakeLists.txt": declared}, layers=None, free=None)[0], 0)
        code, err, _ = run({**CLEAN, "CMakeLists.txt": declared, "base/up.h": '#include "app/shell.cpp"\n'},
                           layers=None, free=None)
        self.assertEqual(code, 1, err)
        self.assertIn("base/up.h:1: includes app/shell.cpp: base may not include app, a higher layer", err)

    def test_bad_layer_orders_are_refused(self):
        self.assertEqual(run(CLEAN, layers=None, free=None)[0], 2)
        for layers in ["base<<engine", "base<engine|base", "base|<engine"]:
            with self.subTest(layers):
                code, err, _ = run(CLEAN, layers=layers)
                self.assertEqual(code, 2, err)


if __name__ == "__main__":
    unittest.main()
