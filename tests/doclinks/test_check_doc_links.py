#!/usr/bin/env python3
"""The document link check on small trees: what it must report, and what it
must let pass."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'check-doc-links')

# (name, text of docs/topic.md, the broken reference it must report or None)
CASES = [
    ('link to an existing file', 'See [the other](other.md).', None),
    ('link to a missing file', 'See [gone](gone.md).', 'link to a missing file: gone.md'),
    ('link to an existing heading', 'See [x](other.md#the-shells-files).', None),
    ('link to a missing heading', 'See [x](other.md#no-such-part).', 'link to a missing heading: other.md#no-such-part'),
    ('anchor in the same file', '# Topic\n\nSee [up](#topic).', None),
    ('missing anchor in the same file', '# Topic\n\nSee [up](#elsewhere).', 'link to a missing heading: #elsewhere'),
    ('image that exists', '![pic](pic.png)', None),
    ('img tag to a missing file', '<img src="gone.png" alt="x">', 'link to a missing file: gone.png'),
    ('repository path that exists', 'Run `scripts/tool` first.', None),
    ('repository path that is gone', 'Run `scripts/old-tool` first.', 'names a missing path: scripts/old-tool'),
    ('folder path that is gone', 'Look in `src/gone/`.', 'names a missing path: src/gone/'),
    ('addresses and outside paths are left alone',
     'See [site](https://example.org/x), `/usr/bin/x`, `~/.cache/x`, `../shared/x`, `build/bin/x`, `src/*.cpp`.',
     None),
    ('fenced code is left alone', '```sh\nscripts/old-tool [x](gone.md)\n```', None),
    ('a source line', 'It blocks in `src/shell/main.cpp:129`.', 'names a source line, which moves: src/shell/main.cpp:129'),
    ('a source line in plain text', 'See tests/x/tst_x.cpp:12 for it.', 'names a source line, which moves: tests/x/tst_x.cpp:12'),
    ('a time of day is no source line', 'At 20:49:16 it ran `main.cpp`.', None),
    ('a source line in a fenced example is left alone', '```\n  #26 main at src/shell/main.cpp:129\n```', None),
]

README_MAP = '''# Top

[topic](docs/topic.md)

| Folder | What it holds |
|---|---|
| `src/guard/` | the state (`guardstate`) and the texts (`guardtexts.h`) |
'''

GUARD_TEXTS = '''constexpr char kCrashHead[] = "\\n=== [CRASH] fatal ";
constexpr char kStallFormat[] = "%s === [STALL] main loop blocked for %lld s, waiting in %s ===\\n";
constexpr char kRecoveryFormat[] = "%s === [STALL] main loop running again ===\\n";
'''

CRASH_RECORDS = '''# Crash records

| `=== [STALL] main loop blocked for N s, waiting in <where> ===` | the stall |
| `=== [CRASH] fatal <signal> at <address> ===` and the call stack | a crash |
```
2026-12-17T20:49:27 === [STALL] main loop running again ===
```
'''

BUS_NAMES = '''inline constexpr char owning[] = "[dovrik][dbus] owning %s";
inline constexpr char refusedByPolicy[] =
        "[dovrik][dbus] %s refused by the bus policy, no other client owns it \u2014 installing the takeover "
        "package lets this client take it over";
'''

HANDOFF_ROW = '| `src/handoff/` | the names (`busnames`) |\n'

# Lines 1 to 9; a case's own line is the tenth or eleventh.
LOG_LINES = '''# Other

The bare tags `[dovrik]` and `[dovrik][dbus]` name no line. It logs
`[dovrik][dbus] owning com.jolla.email.ui`, or `[dovrik][dbus]
com.jolla.email.ui refused by the bus policy, no other client owns it — …`
when the policy says no.
```
2026-12-17T20:49:16 [D] [dovrik][dbus] owning com.jolla.email.ui
```
'''

# The lists a whole-tree run checks: (name, files added to the tree,
# the problem it must report or None).
LIST_CASES = [
    ('the map names every file', {}, None),
    ('a file the map leaves out', {'src/guard/realtimesignal.cpp': '', 'src/guard/realtimesignal.h': ''},
     "the source map's row of src/guard/ does not name `realtimesignal` (realtimesignal.cpp, realtimesignal.h)"),
    ('a folder without a row', {'src/startup/startuptimeline.cpp': ''},
     'the source map has no row for src/startup/'),
    ('CMakeLists.txt needs no naming', {'src/guard/CMakeLists.txt': ''}, None),
    ('a variable the rig reads and testing.md names',
     {'tests/rig/shellrun.cpp': 'qgetenv("DOVRIK_TEST_ACTION");'}, None),
    ('a variable the rig reads that testing.md leaves out',
     {'tests/rig/qmlplugin/testhooks.cpp': 'qgetenv("DOVRIK_TEST_HANG");'},
     'docs/testing.md: does not name DOVRIK_TEST_HANG, which tests/rig/qmlplugin/testhooks.cpp reads'),
    ('a variable a fixture reads that testing.md leaves out',
     {'tests/fixtures/qml/hang.qml': 'TestHooks.env("DOVRIK_TEST_FIFO")'},
     'docs/testing.md: does not name DOVRIK_TEST_FIFO, which tests/fixtures/qml/hang.qml reads'),
    ('every record shown as the code writes it',
     {'src/guard/guardtexts.h': GUARD_TEXTS, 'docs/crash-records.md': CRASH_RECORDS}, None),
    ('an example whose record the code no longer writes',
     {'src/guard/guardtexts.h': GUARD_TEXTS,
      'docs/crash-records.md': CRASH_RECORDS + '```\n2026-12-17T20:49:27 === [STALL] main loop runs again ===\n```\n'},
     'docs/crash-records.md:9: a record the shell does not write: === [STALL] main loop runs again ==='),
    ('a record in another document is checked too',
     {'src/guard/guardtexts.h': GUARD_TEXTS, 'docs/crash-records.md': CRASH_RECORDS,
      'docs/other.md': 'It writes `=== [EXIT] process ended ===`.\n'},
     'docs/other.md:1: a record the shell does not write: === [EXIT] process ended ==='),
    ('a record the reading guide does not show',
     {'src/guard/guardtexts.h': GUARD_TEXTS + 'constexpr char kExitRecord[] = " === [EXIT] process exit ===\\n";\n',
      'docs/crash-records.md': CRASH_RECORDS},
     'docs/crash-records.md: does not show the record === [EXIT] process exit ==='),
    ('log lines shown as the code writes them',
     {'src/handoff/busnames.h': BUS_NAMES, 'README.md': README_MAP + HANDOFF_ROW,
      'docs/other.md': LOG_LINES}, None),
    ('a log line the code no longer writes',
     {'src/handoff/busnames.h': BUS_NAMES, 'README.md': README_MAP + HANDOFF_ROW,
      'docs/other.md': LOG_LINES + '`[dovrik][dbus] owns com.jolla.email.ui`\n'},
     'docs/other.md:10: a log line the shell does not write: [dovrik][dbus] owns com.jolla.email.ui'),
    ('a log line in a fenced example the code no longer writes',
     {'src/handoff/busnames.h': BUS_NAMES, 'README.md': README_MAP + HANDOFF_ROW,
      'docs/other.md': LOG_LINES + '```\n2026-12-17T20:49:16 [D] [dovrik][dbus] owned com.jolla.email.ui\n```\n'},
     'docs/other.md:11: a log line the shell does not write: [dovrik][dbus] owned com.jolla.email.ui'),
    ('the beginning of a log line that is not how it begins',
     {'src/handoff/busnames.h': BUS_NAMES, 'README.md': README_MAP + HANDOFF_ROW,
      'docs/other.md': LOG_LINES + 'logs `[dovrik][dbus] com.jolla.email.ui refused by a\npolicy — …`\n'},
     'docs/other.md:10: a log line the shell does not write: [dovrik][dbus] com.jolla.email.ui refused by a policy — …'),
    ('a guide with a row for every folder',
     {'docs/making-a-change.md': '| Folder | What |\n|---|---|\n| `src/guard/` | the ground |\n'}, None),
    ('a guide without a row for a folder',
     {'docs/making-a-change.md': '| Folder | What |\n|---|---|\n| `src/guard/` | the ground |\n',
      'src/startup/startuptimeline.cpp': '',
      'README.md': README_MAP + '| `src/startup/` | the timeline (`startuptimeline`) |\n'},
     'docs/making-a-change.md: no row for src/startup/'),
]


def make_tree(root, topic):
    os.makedirs(os.path.join(root, 'docs'))
    os.makedirs(os.path.join(root, 'scripts'))
    os.makedirs(os.path.join(root, 'src'))
    files = {
        'README.md': '# Top\n\n[topic](docs/topic.md)\n',
        'docs/other.md': "# Other\n\n## The shell's files\n",
        'docs/pic.png': '',
        'scripts/tool': '',
        'docs/topic.md': topic + '\n',
    }
    for name, text in files.items():
        with open(os.path.join(root, name), 'w', encoding='utf-8') as f:
            f.write(text)


class CheckDocLinks(unittest.TestCase):
    def test_cases(self):
        for name, topic, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, topic)
                run = subprocess.run([sys.executable, CHECKER, '--root', root],
                                     capture_output=True, text=True, timeout=60)
                if expected is None:
                    self.assertEqual(run.returncode, 0, run.stdout)
                else:
                    self.assertEqual(run.returncode, 1, run.stdout)
                    self.assertIn('docs/topic.md:', run.stdout)
                    self.assertIn(expected, run.stdout)


    def test_lists(self):
        for name, added, expected in LIST_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, 'Nothing here.')
                files = {
                    'README.md': README_MAP,
                    'docs/testing.md': '# Testing\n\n`DOVRIK_TEST_ACTION` names the fault.\n',
                    'src/guard/guardstate.h': '',
                    'src/guard/guardstate.cpp': '',
                    'src/guard/guardtexts.h': '',
                }
                files.update(added)
                for path, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), 'w', encoding='utf-8') as f:
                        f.write(text)
                run = subprocess.run([sys.executable, CHECKER, '--root', root],
                                     capture_output=True, text=True, timeout=60)
                if expected is None:
                    self.assertEqual(run.returncode, 0, run.stdout)
                else:
                    self.assertEqual(run.returncode, 1, run.stdout)
                    self.assertIn(expected, run.stdout)
                # Documents named one by one are checked alone, without the lists.
                alone = subprocess.run([sys.executable, CHECKER, '--root', root,
                                        os.path.join(root, 'docs', 'topic.md')],
                                       capture_output=True, text=True, timeout=60)
                self.assertEqual(alone.returncode, 0, alone.stdout)


if __name__ == '__main__':
    unittest.main()
