#!/usr/bin/env python3
"""The symbolizer's choice among build trees that hold two executables of one
name, as build/ holds the shell and the phone's configuration of it."""

import os
import shutil
import subprocess
import tempfile
import unittest

SYMBOLIZER = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'symbolize-crash')

# Each build's executable has a function of its own name, at whatever
# offset the compiler gives it.
SOURCE = 'int %s(void) { return 7; }\nint main(void) { return %s(); }\n'


def build(path, function):
    os.makedirs(os.path.dirname(path))
    source = path + '.c'
    with open(source, 'w') as f:
        f.write(SOURCE % (function, function))
    subprocess.run(['cc', '-g', '-O0', '-fPIE', '-pie', '-o', path, source], check=True)
    out = subprocess.run(['nm', path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields[-1] == function:
            return int(fields[0], 16)
    raise AssertionError('no symbol %s in %s' % (function, path))


@unittest.skipUnless(shutil.which('cc') and shutil.which('nm') and
                     (shutil.which('addr2line') or shutil.which('eu-addr2line')),
                     'needs cc, nm and addr2line')
class TwoShellsInOneTree(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.tree = os.path.join(self.tmp.name, 'build')
        # The two builds differ in their function's name, which tells
        # which file the symbolizer read.
        self.own = build(os.path.join(self.tree, 'bin', 'harbour-dovrik'), 'own_configuration')
        self.phone = build(os.path.join(self.tree, 'phone', 'bin', 'harbour-dovrik'), 'phone_configuration')
        self.log = os.path.join(self.tmp.name, 'debug.log')

    def tearDown(self):
        self.tmp.cleanup()

    def symbolize(self, offset, *build_dirs):
        with open(self.log, 'w') as f:
            # The path the crashed process had, which is not at hand here.
            f.write('=== [CRASH] fatal SIGSEGV at 0x0000000000000000 ===\n'
                    '  #00 0x55550000%04x /usr/bin/harbour-dovrik+0x%x\n' % (offset, offset))
        options = []
        for d in build_dirs:
            options += ['--build-dir', d]
        return subprocess.run(['python3', SYMBOLIZER] + options + [self.log],
                              capture_output=True, text=True, timeout=60)

    def test_cases(self):
        phone_tree = os.path.join(self.tree, 'phone')
        # (name, offset in the record, --build-dir folders, function it must
        # name, whether it must warn of the other file)
        cases = [
            ('the whole tree: the first in sorted order, with a warning',
             self.own, [self.tree], 'own_configuration', True),
            ('the phone folder named: its own executable, no warning',
             self.phone, [phone_tree], 'phone_configuration', False),
            ('the own folder named: no warning',
             self.own, [os.path.join(self.tree, 'bin')], 'own_configuration', False),
        ]
        for name, offset, dirs, function, warns in cases:
            with self.subTest(name):
                run = self.symbolize(offset, *dirs)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(' %s at ' % function, run.stdout)
                warned = '2 files of that name in the build trees' in run.stderr
                self.assertEqual(warned, warns, run.stderr)
                if warns:
                    self.assertIn(os.path.join(self.tree, 'bin', 'harbour-dovrik'), run.stderr)
                    self.assertIn(os.path.join(phone_tree, 'bin', 'harbour-dovrik'), run.stderr)


if __name__ == '__main__':
    unittest.main()
