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


if __name__ == '__main__':
    unittest.main()
