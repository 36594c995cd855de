#!/usr/bin/env python3
"""scripts/check-doc-links on a small tree of its own: links that resolve
pass, and each broken one fails the check with its file and line."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-doc-links")

README = """# Project

See [the tunnel](docs/tunnel.md), [its watch](docs/tunnel.md#the-path-watch-rules),
[a folder](src/) and [the site](https://example.org/missing.md).
![shot](docs/shot.png) and [its
endings](docs/tunnel.md#endings-and-their-messages), a link that wraps.

```sh
echo "[not a link](nowhere.md)"
```

`[in code](nowhere.md)` is no link either.
"""

TUNNEL = """# The tunnel

Back to [the top](../README.md#project) and [here](#endings-and-their-messages).

## The path watch: `rules`

## Endings and their messages
"""

# A map of the code (as docs/architecture.md is): its file names are links,
# so a file that moves breaks the check.
ARCH = """# Architecture

The core in [core.h](../src/core.h), beside [the rest](../src/), ends the [tunnel](tunnel.md#endings-and-their-messages).
"""


class CheckDocLinks(unittest.TestCase):
    def tree(self, readme, tunnel, arch=ARCH):
        root = tempfile.mkdtemp(prefix="check-doc-links-")
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        os.makedirs(os.path.join(root, "docs"))
        os.makedirs(os.path.join(root, "src"))
        for name, text in (("README.md", readme), ("docs/tunnel.md", tunnel), ("docs/shot.png", ""),
                           ("docs/architecture.md", arch), ("src/core.h", "")):
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        return root

    def run_checker(self, root):
        return subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)

    def test_links_that_resolve_pass(self):
        result = self.run_checker(self.tree(README, TUNNEL))
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_broken_link_is_named_with_its_file_and_line(self):
        cases = [
            # (README, docs/tunnel.md, expected line of stderr)
            (README.replace("docs/tunnel.md)", "docs/tunel.md)"), TUNNEL,
             "README.md:3: broken link 'docs/tunel.md': docs/tunel.md does not exist"),
            (README.replace("#the-path-watch-rules", "#the-path-watch"), TUNNEL,
             "README.md:3: broken link 'docs/tunnel.md#the-path-watch': no heading '#the-path-watch' in docs/tunnel.md"),
            (README, TUNNEL.replace("#endings-and", "#ending-and"),
             "docs/tunnel.md:3: broken link '#ending-and-their-messages': no heading"),
            (README, TUNNEL.replace("../README.md#project", "../READ.md"),
             "docs/tunnel.md:3: broken link '../READ.md': READ.md does not exist"),
            (README.replace("docs/shot.png", "docs/shot.jpg"), TUNNEL,
             "README.md:5: broken link 'docs/shot.jpg'"),
            (README.replace("#endings-and-their", "#endings-of-their"), TUNNEL,
             "README.md:5: broken link 'docs/tunnel.md#endings-of-their-messages': no heading"),
        ]
        # The same with the map as it is, then the map's own faults.
        cases = [(readme, tunnel, ARCH, expected) for readme, tunnel, expected in cases] + [
            (README, TUNNEL, ARCH.replace("../src/core.h", "../src/cor.h"),
             "docs/architecture.md:3: broken link '../src/cor.h': src/cor.h does not exist"),
            (README, TUNNEL, ARCH.replace("#endings-and", "#ending-and"),
             "docs/architecture.md:3: broken link 'tunnel.md#ending-and-their-messages': no heading"),
        ]
        for readme, tunnel, arch, expected in cases:
            with self.subTest(expected=expected):
                result = self.run_checker(self.tree(readme, tunnel, arch))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stderr)


if __name__ == "__main__":
    unittest.main()
