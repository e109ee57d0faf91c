#!/usr/bin/python3
"""The built program refuses an argument it does not take before it starts anything: run without
a display, with a home and XDG folders of its own, `zorvik-fichiers --version` (a typo, a stray
argument beside --autostart) ends with status 2 and the sentence on standard error, and leaves
those folders as it found them: no start-at-log-in entry, no data folder, no log, no lock.

  unknown_argument_test.py --program PATH
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

PROGRAM = None
USAGE = "usage : zorvik-fichiers [--autostart]\n"


class UnknownArgument(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="arguments-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        folders = {"HOME": "maison", "XDG_CONFIG_HOME": "config", "XDG_DATA_HOME": "donnees",
                   "XDG_STATE_HOME": "etat", "XDG_CACHE_HOME": "cache", "XDG_RUNTIME_DIR": "execution"}
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for variable, name in folders.items():
            (self.tmp / name).mkdir(mode=0o700)
            self.env[variable] = str(self.tmp / name)

    def everything_under_the_folders(self):
        return sorted(str(p.relative_to(self.tmp)) for p in self.tmp.rglob("*"))

    def test_an_argument_it_does_not_take_starts_nothing(self):
        before = self.everything_under_the_folders()
        cases = [
            # (arguments, the argument named)
            (["--version"], "--version"),
            (["--autostart", "--aide"], "--aide"),
            (["--Autostart"], "--Autostart"),
            (["--autostart=1", "--autostart"], "--autostart=1"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                done = subprocess.run([PROGRAM, *args], env=self.env, capture_output=True, text=True, timeout=30)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (2, "", f"argument inconnu : {named}\n{USAGE}"))
                self.assertEqual(self.everything_under_the_folders(), before)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    PROGRAM = options.program
    unittest.main(argv=[sys.argv[0]] + rest)
