#!/usr/bin/env python3
"""The shell script lint on small checkouts: which files it finds, and that a
finding fails it."""

import os
import subprocess
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'check-shell')

# A variable that nothing reads: a warning in any shell.
FINDING = 'never_read=1\n'

# A clean checkout: two shell scripts, and files that are not linted (a
# Python script and an ignored build tree), which would fail if they were.
BASE = {
    'scripts/tool': '#!/usr/bin/env bash\n. scripts/lib.sh\ngreet\n',
    'scripts/lib.sh': '# shellcheck shell=bash\ngreet() { echo hello; }\n',
    'scripts/tool.py': '#!/usr/bin/env python3\nprint("hello")\n',
    '.gitignore': '/build/\n',
    'build/generated': '#!/bin/sh\n' + FINDING,
}

# (name, {file: its text, added or in place of the base's}, the file it must
# report or None)
CASES = [
    ('a clean checkout', {}, None),
    ('a bash script without an extension, in a new folder',
     {'tools/new': '#!/usr/bin/env bash\n' + FINDING}, 'tools/new'),
    ('a POSIX shell script', {'run': '#!/bin/sh\n' + FINDING}, 'run'),
    ('a script run by bash directly', {'deploy': '#! /bin/bash -e\n' + FINDING}, 'deploy'),
    ('a sourced .sh file', {'scripts/lib.sh': '# shellcheck shell=bash\n' + FINDING}, 'scripts/lib.sh'),
]


def make_tree(root, extra):
    for name, text in {**BASE, **extra}.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)
    subprocess.run(['git', 'init', '-q', root], check=True)


class CheckShell(unittest.TestCase):
    def test_cases(self):
        for name, extra, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, extra)
                run = subprocess.run([CHECKER, '--root', root], capture_output=True, text=True, timeout=60)
                if expected is None:
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertIn('2 scripts, no finding', run.stdout)
                else:
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    self.assertIn(expected + ':2:', run.stdout)
                    self.assertIn('SC2034', run.stdout)


if __name__ == '__main__':
    unittest.main()
