#!/usr/bin/python3
"""scripts/run's arguments: the ones it takes reach its first step, any other is refused with a
sentence that names ZORVIK_FAKE_DRIVE_PORT, status 2, before anything is installed, built or
started. Runs a copy of the script in a tree of its own, whose install-deps only records its call.
"""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
# What the stand-in of scripts/install-deps, the script's first step, exits with.
FIRST_STEP_REACHED = 42


class RunArguments(unittest.TestCase):
    def setUp(self):
        self.tree = Path(tempfile.mkdtemp(prefix="scripts-run-"))
        self.addCleanup(shutil.rmtree, self.tree, ignore_errors=True)
        scripts = self.tree / "scripts"
        scripts.mkdir()
        shutil.copy2(SOURCE / "scripts" / "run", scripts / "run")
        self.marker = self.tree / "install-deps-lance"
        stand_in = scripts / "install-deps"
        stand_in.write_text(f"#!/bin/sh\ntouch '{self.marker}'\nexit {FIRST_STEP_REACHED}\n")
        stand_in.chmod(0o755)
        self.env = {key: value for key, value in os.environ.items() if key not in ("ZORVIK_FAKE_DRIVE_PORT", "JOBS")}

    def run_script(self, *arguments):
        return subprocess.run([str(self.tree / "scripts" / "run"), *arguments], env=self.env, capture_output=True,
                              text=True, timeout=30, stdin=subprocess.DEVNULL)

    def test_other_arguments_are_refused_before_anything_starts(self):
        # (arguments, the refused one, the example of the sentence)
        cases = [
            (["--port", "29016"], "--port", "ZORVIK_FAKE_DRIVE_PORT=29016 scripts/run"),
            (["--port=29017"], "--port=29017", "ZORVIK_FAKE_DRIVE_PORT=29017 scripts/run"),
            (["--port", "70000"], "--port", "ZORVIK_FAKE_DRIVE_PORT=29016 scripts/run"),
            (["29016"], "29016", "ZORVIK_FAKE_DRIVE_PORT=29016 scripts/run"),
            (["--autostart", "--verbose"], "--verbose", "ZORVIK_FAKE_DRIVE_PORT=29016 scripts/run"),
            (["--fake-drive-only", "--port", "29018"], "--port", "ZORVIK_FAKE_DRIVE_PORT=29018 scripts/run"),
        ]
        for arguments, refused, example in cases:
            with self.subTest(arguments=arguments):
                done = self.run_script(*arguments)
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                self.assertIn(f"scripts/run ne prend pas l'argument « {refused} »", done.stderr)
                self.assertIn(f"Le port se choisit par la variable ZORVIK_FAKE_DRIVE_PORT : {example}\n",
                              done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertFalse(self.marker.exists(), "install-deps lancé malgré le refus")
                self.assertFalse((self.tree / "build").exists())

    def test_autostart_without_the_program_is_refused(self):
        done = self.run_script("--fake-drive-only", "--autostart")
        self.assertEqual(
            (done.returncode, done.stderr),
            (2, "scripts/run --fake-drive-only ne lance pas le programme : --autostart n'aurait pas d'effet\n"))
        self.assertFalse(self.marker.exists())

    def test_the_arguments_it_takes_reach_the_first_step(self):
        for arguments in ([], ["--fake-drive-only"], ["--autostart"]):
            with self.subTest(arguments=arguments):
                self.marker.unlink(missing_ok=True)
                done = self.run_script(*arguments)
                self.assertEqual((done.returncode, done.stderr), (FIRST_STEP_REACHED, ""))
                self.assertTrue(self.marker.exists())


if __name__ == "__main__":
    unittest.main()
