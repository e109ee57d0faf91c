#!/usr/bin/python3
"""The display goes first (the X server or the Wayland compositor ends before the session's SIGTERM,
as at many log-outs): the program quits in order, within seconds, with status 0, the quit logged and
its tray's images removed.

  with-session-bus display_end_test.py --program PATH              (an X server of its own, ended)
  with-sway with-session-bus display_end_test.py --program PATH --wayland   (sway, told to exit)
"""

import argparse
import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

from scratch_folders import scratch_folders

PROGRAM = None
WAYLAND = False
APP_ID = "quebec.zorvik.fichiers"
ASKED = "fermeture demandée (fin de l’affichage)"


def wait_for(what, probe, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        found = probe()
        if found:
            return found
        time.sleep(0.1)
    raise AssertionError(f"attendu en vain : {what}")


class DisplayEnd(unittest.TestCase):
    def setUp(self):
        self.env = dict(os.environ)
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        suppressions = Path(__file__).resolve().parent / "display-ubsan.supp"
        ubsan = self.env.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        self.env["UBSAN_OPTIONS"] = f"{ubsan}:suppressions={suppressions}"
        self.env["NO_COLOR"] = "1"
        self.tmp = scratch_folders(self, "fin-affichage-", self.env)

    def start_display(self):
        """The display the program shows on, and how to end it."""
        if WAYLAND:
            self.env["GDK_BACKEND"] = "wayland"
            return lambda: subprocess.run(["swaymsg", "exit"], env=self.env, capture_output=True, timeout=20)
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                   "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.addCleanup(lambda: server.poll() is None and server.kill())
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        self.assertTrue(number.isdigit(), f"Xvfb n’a pas donné son numéro : {number!r}")
        self.env["DISPLAY"] = f":{number}"
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env["GDK_BACKEND"] = "x11"
        return server.terminate

    def log_text(self):
        logs = Path(self.env["XDG_STATE_HOME"]) / APP_ID / "logs"
        return "".join(path.read_text(errors="replace") for path in sorted(logs.glob("zorvik-fichiers.log*")))

    def test_the_display_going_first_quits_the_program_in_order(self):
        end_display = self.start_display()
        with open(self.tmp / "sortie.txt", "w") as output:
            program = subprocess.Popen([PROGRAM], env=self.env, cwd=self.tmp, stdout=output,
                                       stderr=subprocess.STDOUT)
        self.addCleanup(lambda: program.poll() is None and program.kill())
        icons = Path(self.env["XDG_RUNTIME_DIR"]) / APP_ID / "icons" / str(program.pid)
        wait_for("images du plateau", icons.is_dir)
        # The start-up is over once the tray tells what holds (nobody is signed in).
        wait_for("fin de la reprise de session", lambda: "aucune session persistée" in self.log_text())
        time.sleep(1)
        ended = time.monotonic()
        end_display()
        try:
            code = program.wait(30)
        except subprocess.TimeoutExpired:
            program.send_signal(signal.SIGKILL)
            self.fail("le programme ne s’est pas arrêté après la fin de l’affichage")
        said = (self.tmp / "sortie.txt").read_text(errors="replace")
        self.assertEqual(code, 0, said)
        print(f"fin en ordre {time.monotonic() - ended:.1f} s après celle de l’affichage", flush=True)
        self.assertFalse(icons.exists(), "images du plateau laissées")
        self.assertIn(ASKED, self.log_text())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--wayland", action="store_true", help="l’affichage de sway (scripts/with-sway)")
    options, rest = parser.parse_known_args()
    PROGRAM = options.program
    WAYLAND = options.wayland
    unittest.main(argv=[sys.argv[0]] + rest)
