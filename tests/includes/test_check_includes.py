#!/usr/bin/env python3
"""The include direction check on small trees: what it must report, and what
it must let pass."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'check-includes')

# A tree with one header in each folder, each including only its own.
BASE = {
    'src/guard/guardstate.h': '#pragma once\n',
    'src/guard/guardstate.cpp': '#include "guardstate.h"\n',
    'src/stacktrace/stacktrace.h': '#pragma once\n',
    'src/stacktrace/stackwalk.h': '#pragma once\n',
    'src/crash/crashhandler.h': '#pragma once\n',
    'src/crash/crashdeadline.h': '#pragma once\n',
    'src/crash/crashhandler.cpp': '#include "crashhandler.h"\n',
    'src/watchdog/watchdog.h': '#pragma once\n',
    'src/watchdog/watchdog.cpp': '#include "watchdog.h"\n',
    'src/shell/termination.h': '#pragma once\n',
    'src/shell/termination.cpp': '#include "termination.h"\n',
    'src/shell/main.cpp': '#include "watchdog.h"\n',
    'src/diagnostics/messagehandler.h': '#pragma once\n',
    'src/share/shareintake.h': '#pragma once\n',
    'src/handoff/emailui.h': '#pragma once\n',
    'src/handoff/emailuiadaptor.h': '#pragma once\n',
    'src/platform/sailfishapp.h': '#pragma once\n',
}

# (name, {file: its text, added or in place of the base's}, the problem it
# must report or None)
CASES = [
    ('the tree as it is', {}, None),
    ('guard includes a watchdog header', {'src/guard/guardstate.cpp': '#include "watchdog.h"\n'},
     'src/guard/guardstate.cpp:1: includes watchdog.h of src/watchdog/, which guard/ must not use'),
    ('guard includes a crash header with angle brackets',
     {'src/guard/guardstate.h': '#pragma once\n#include <crashhandler.h>\n'},
     'src/guard/guardstate.h:2: includes crashhandler.h of src/crash/, which guard/ must not use'),
    ('guard reaches into the watchdog by a relative path',
     {'src/guard/guardstate.cpp': '#include "../watchdog/watchdog.h"\n'},
     'src/guard/guardstate.cpp:1: includes ../watchdog/watchdog.h of src/watchdog/, which guard/ must not use'),
    ('crash includes a watchdog header', {'src/crash/crashhandler.cpp': '#include "watchdog.h"\n'},
     'src/crash/crashhandler.cpp:1: includes watchdog.h of src/watchdog/, which crash/ must not use'),
    ('the watchdog includes a shell header', {'src/watchdog/watchdog.cpp': '#include "termination.h"\n'},
     'src/watchdog/watchdog.cpp:1: includes termination.h of src/shell/, which watchdog/ must not use'),
    ('the stack trace includes a crash header', {'src/stacktrace/stacktrace.cpp': '#include "crashhandler.h"\n'},
     'src/stacktrace/stacktrace.cpp:1: includes crashhandler.h of src/crash/, which stacktrace/ must not use'),
    ('the stack trace includes a watchdog header', {'src/stacktrace/stackwalk.cpp': '#include "watchdog.h"\n'},
     'src/stacktrace/stackwalk.cpp:1: includes watchdog.h of src/watchdog/, which stacktrace/ must not use'),
    ('diagnostics includes a shell header', {'src/diagnostics/messagehandler.cpp': '#include "termination.h"\n'},
     'src/diagnostics/messagehandler.cpp:1: includes termination.h of src/shell/, which diagnostics/ must not use'),
    ('the shell library includes a handoff header', {'src/shell/termination.cpp': '#include "emailui.h"\n'},
     'src/shell/termination.cpp:1: includes emailui.h of src/handoff/, which shell/ must not use'),
    ('share includes a handoff header', {'src/share/shareintake.cpp': '#include "emailui.h"\n'},
     'src/share/shareintake.cpp:1: includes emailui.h of src/handoff/, which share/ must not use'),
    ('downward uses are allowed',
     {'src/crash/crashhandler.cpp': '#include "guardstate.h"\n#include "stacktrace.h"\n',
      'src/stacktrace/stacktrace.cpp': '#include "guardstate.h"\n',
      'src/watchdog/watchdog.cpp': '#include "crashhandler.h"\n#include "stacktrace.h"\n#include "guardstate.h"\n',
      'src/shell/termination.cpp': '#include "watchdog.h"\n#include "guardstate.h"\n',
      'src/diagnostics/messagehandler.cpp': '#include "guardstate.h"\n',
      'src/handoff/emailui.cpp': '#include "shareintake.h"\n'},
     None),
    ('main uses every library',
     {'src/shell/main.cpp': ''.join('#include "%s"\n' % h for h in (
         'guardstate.h', 'stacktrace.h', 'crashhandler.h', 'watchdog.h', 'termination.h', 'messagehandler.h', 'emailui.h',
         'shareintake.h', 'sailfishapp.h'))},
     None),
    ('system and Qt headers are not ours',
     {'src/guard/guardstate.cpp': '#include <signal.h>\n#include <QString>\n#include "x.moc"\n'},
     None),
    ('a folder with no row', {'src/sync/synclog.cpp': '#include "guardstate.h"\n'},
     'src/sync/: no row in the table of allowed uses (scripts/check-includes)'),
    # Loops between the parts of one folder (x.h with x.cpp is one part).
    ('two parts include each other',
     {'src/crash/crashhandler.cpp': '#include "crashhandler.h"\n#include "crashdeadline.h"\n',
      'src/crash/crashdeadline.cpp': '#include "crashdeadline.h"\n#include "crashhandler.h"\n'},
     'src/crash/: include loop between crashdeadline, crashhandler'),
    ('a loop through three parts, one of them a header alone',
     {'src/stacktrace/stacktrace.cpp': '#include "stackwalk.h"\n',
      'src/stacktrace/stackwalk.cpp': '#include "stackscan.h"\n',
      'src/stacktrace/stackscan.h': '#pragma once\n#include "stacktrace.h"\n'},
     'src/stacktrace/: include loop between stackscan, stacktrace, stackwalk'),
    ('includes one way only make no loop',
     {'src/stacktrace/stacktrace.cpp': '#include "stackwalk.h"\n',
      'src/stacktrace/stackwalk.cpp': '#include "stackwalk.h"\n',
      'src/crash/crashhandler.cpp': '#include "crashdeadline.h"\n'},
     None),
    ('an object and its adaptor',
     {'src/handoff/emailui.cpp': '#include "emailui.h"\n#include "emailuiadaptor.h"\n',
      'src/handoff/emailuiadaptor.cpp': '#include "emailuiadaptor.h"\n#include "emailui.h"\n'},
     None),
    ('one header name in two folders', {'src/crash/guardstate.h': '#pragma once\n'},
     'header name also in src/'),
]


def make_tree(root, extra):
    for name, text in {**BASE, **extra}.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)


class CheckIncludes(unittest.TestCase):
    def test_cases(self):
        for name, extra, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, extra)
                run = subprocess.run([sys.executable, CHECKER, '--root', root],
                                     capture_output=True, text=True, timeout=60)
                if expected is None:
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertEqual(run.stdout, '')
                else:
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    self.assertIn(expected, run.stdout)


if __name__ == '__main__':
    unittest.main()
