#!/usr/bin/python3
"""The built program refuses an argument it does not take before it starts anything: run without
a display, with a home and XDG folders of its own, `zorvik-fichiers --version` (a typo, a stray
argument beside --autostart, or --autostart with --quit) ends with status 2 and the sentence on
standard error, and leaves those folders as it found them: no start-at-log-in entry, no data
folder, no log, no lock. `zorvik-fichiers --quit` there, where no instance can run, says so and
leaves them as well.

  unknown_argument_test.py --program PATH
"""

import argparse
import os
import shutil
import subprocess
import sys
import unittest

from scratch_folders import scratch_folders

PROGRAM = None
USAGE = "usage : zorvik-fichiers [--autostart | --quit]\n"


class UnknownArgument(unittest.TestCase):
    def setUp(self):
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.tmp = scratch_folders(self, "arguments-", self.env)
        # A copy of its own: the build's program that other tests run at the same time holds its
        # mark, and --quit would name it.
        self.program = self.tmp.parent / f"{self.tmp.name}-programme"
        shutil.copy2(PROGRAM, self.program)
        self.addCleanup(self.program.unlink)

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
                self.assertEqual(self.run_program(args), (2, "", f"argument inconnu : {named}\n{USAGE}"))
                self.assertEqual(self.everything_under_the_folders(), before)
        for args in (["--autostart", "--quit"], ["--quit", "--autostart"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_program(args),
                                 (2, "", f"--autostart et --quit s’excluent\n{USAGE}"))
                self.assertEqual(self.everything_under_the_folders(), before)

    def test_quit_where_nothing_runs_starts_nothing(self):
        before = self.everything_under_the_folders()
        for args in (["--quit"], ["--quit", "--quit"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_program(args),
                                 (0, "Zorvik Fichiers ne fonctionne pas dans cette session.\n", ""))
                self.assertEqual(self.everything_under_the_folders(), before)

    def run_program(self, args):
        """The program's exit status, standard output and standard error."""
        done = subprocess.run([self.program, *args], env=self.env, capture_output=True, text=True, timeout=30)
        return done.returncode, done.stdout, done.stderr


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    PROGRAM = options.program
    unittest.main(argv=[sys.argv[0]] + rest)
