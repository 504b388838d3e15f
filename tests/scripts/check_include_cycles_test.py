# The include-cycle check over small source trees made here.
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_include_cycles.py")


def run(files, allowed=""):
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
            with open(os.path.join(src, name), "w") as f:
                f.write(text)
        allowed_path = os.path.join(root, "allowed.txt")
        with open(allowed_path, "w") as f:
            f.write(allowed)
        done = subprocess.run([sys.executable, SCRIPT, src, f"--allowed={allowed_path}"],
                              capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


# low/a.hpp -> up/b.hpp by its path from src/, up/b.hpp -> low/a.hpp by a path from its own folder.
CYCLE = {
    "low/a.hpp": '#pragma once\n#include <vector>\n#include "up/b.hpp"\n',
    "up/b.hpp": '#pragma once\n#include "../low/a.hpp"\n',
    "up/c.cpp": '#include "up/b.hpp"\n',
}


class IncludeCycles(unittest.TestCase):
    def test_a_cycle_fails_with_an_include_per_step(self):
        code, out = run(CYCLE)
        self.assertEqual(code, 1, out)
        self.assertIn("low -> up   (low/a.hpp:3)", out)
        self.assertIn("up -> low   (up/b.hpp:2)", out)

    def test_the_allow_list(self):
        cases = [
            # (allowed, exit code, what the output says)
            ("low -> up\n", 0, "1 allowed edge"),
            ("# comment\n\nup -> low  # the other way round\n", 0, "1 allowed edge"),
            ("low -> up\nup -> other\n", 1, '"up -> other" no longer closes a cycle'),
            ("low up\n", 1, 'expected "from-folder -> to-folder"'),
        ]
        for allowed, code, text in cases:
            with self.subTest(allowed=allowed):
                got, out = run(CYCLE, allowed)
                self.assertEqual(got, code, out)
                self.assertIn(text, out)

    def test_downward_includes_pass(self):
        files = dict(CYCLE, **{"up/b.hpp": "#pragma once\n// #include \"low/a.hpp\" is a comment\n"})
        files["low/a.hpp"] = '#pragma once\n#include "low/d.hpp"\n'
        files["low/d.hpp"] = "#pragma once\n"
        code, out = run(files)
        self.assertEqual(code, 0, out)
        self.assertIn("no include cycle", out)

    def test_a_new_cycle_beside_an_allowed_one_fails(self):
        files = dict(CYCLE)
        files["up/e.hpp"] = '#include "top/f.hpp"\n'
        files["top/f.hpp"] = '#include "up/b.hpp"\n'
        code, out = run(files, "low -> up\n")
        self.assertEqual(code, 1, out)
        self.assertIn("top -> up   (top/f.hpp:1)", out)


if __name__ == "__main__":
    unittest.main()
