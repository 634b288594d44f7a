#!/usr/bin/env python3
"""The layering check's own test, on small trees of its own."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layers.py")

TABLE = """\
# Map

## Rooms

| room | holds | may include |
|---|---|---|
| `base` | `src/base/*` | - |
| `backend` | `src/base/backend/**` | `base` |
| `core` | `src/core/**` | `base` |
| `main` | `src/core/main.cpp` | `core`, `base`, `backend` |

## Next
"""


class LayersTest(unittest.TestCase):
    def tree(self, files, table=TABLE):
        root = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        files = dict(files)
        files["docs/architecture.md"] = table
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))
        return root

    def run_checker(self, root):
        r = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)
        return r.returncode, r.stdout.splitlines(), r.stderr

    def test_a_tree_that_keeps_to_the_table_passes(self):
        root = self.tree({
            "src/base/a.h": "#pragma once\n",
            "src/base/backend/b.h": '#include "base/a.h"\n',
            "src/core/c.cpp": '#include "base/a.h"\n#include <vector>\n#include "generated.moc"\n',
            "src/core/main.cpp": '#include "base/backend/b.h"\n#include "core/c.h"\n',
        })
        code, out, _ = self.run_checker(root)
        self.assertEqual(code, 0, out)

    def test_each_crossing_is_named_with_its_line_and_rule(self):
        cases = [
            # (what, file, text, the line it must print)
            ("the core reaches a backend", "src/core/c.cpp", '// x\n#include "base/backend/b.h"\n',
             'src/core/c.cpp:2: includes "base/backend/b.h" (backend): room core may include only core, base'),
            ("a base header reaches up", "src/base/a.h", '#include "core/d.h"\n',
             'src/base/a.h:1: includes "core/d.h" (core): room base may include only base, nothing else'),
            ("a relative spelling reaches a backend", "src/base/e.cpp", '#include "backend/b.h"\n',
             'src/base/e.cpp:1: includes "backend/b.h" (backend): room base may include only base, nothing else'),
            ("a path climbing out", "src/core/f.cpp", '  #  include "../base/backend/b.h"\n',
             'src/core/f.cpp:1: includes "../base/backend/b.h" (backend): room core may include only core, base'),
            ("a file in no room", "tools/t.cpp", '#include "base/a.h"\n',
             'tools/t.cpp:1: includes "base/a.h", but tools/t.cpp is in no room of the table'),
        ]
        for what, rel, text, line in cases:
            with self.subTest(what):
                root = self.tree({
                    "src/base/a.h": "#pragma once\n",
                    "src/base/backend/b.h": "#pragma once\n",
                    "src/core/d.h": "#pragma once\n",
                    rel: text,
                })
                code, out, err = self.run_checker(root)
                self.assertEqual(code, 1, out)
                self.assertIn(line, out)
                self.assertEqual(len(out), 1, out)
                self.assertIn("1 include(s) against the rooms table", err)

    def test_a_file_in_two_rooms_belongs_to_its_longest_pattern(self):
        # main.cpp lies under src/core/** too, but may include the backend.
        root = self.tree({
            "src/base/backend/b.h": "#pragma once\n",
            "src/core/main.cpp": '#include "base/backend/b.h"\n',
            "src/core/other.cpp": '#include "base/backend/b.h"\n',
        })
        code, out, _ = self.run_checker(root)
        self.assertEqual(code, 1)
        self.assertEqual([l.split(":")[0] for l in out], ["src/core/other.cpp"])

    def test_a_table_that_cannot_be_read_is_an_error_not_a_pass(self):
        cases = [
            ("no section", "# Map\n"),
            ("no table", "## Rooms\n\nnothing here\n"),
            ("wrong columns", "## Rooms\n\n| a | b | c |\n|---|---|---|\n| x | y | z |\n"),
            ("an unknown room", "## Rooms\n\n| room | holds | may include |\n|---|---|---|\n| `a` | `src/**` | `b` |\n"),
        ]
        for what, table in cases:
            with self.subTest(what):
                code, out, err = self.run_checker(self.tree({"src/a.cpp": "\n"}, table=table))
                self.assertEqual(code, 2, (out, err))
                self.assertIn("layers:", err)


if __name__ == "__main__":
    unittest.main()
