#!/usr/bin/python3
"""The display goes first (the X server or the Wayland compositor ends before the session's SIGTERM,
as at many log-outs): the program quits in order, within seconds, with status 0, the quit logged and
its tray's images removed, also when its main loop is caught for good (the watch outside it takes
the end over after a second); a quit that does not end is ended 15 s after the display, with status
1 and a French sentence. The display that ends while the program starts, at each named step of the
start (the test build stops there, ZORVIK_TEST_PAUSE_AT, or holds the thread that reaches it,
ZORVIK_TEST_HOLD_AT) and, under X11, while GDK looks for its GL visuals (a preloaded library stops it
there): the program ends by itself within a bound, with status 0, or 1 with a French sentence, never
by a signal, its store whole; while it opens the display, a SIGSEGV or SIGBUS that a process sends
ends it by that signal. A launch with "--quit" once the display has gone waits for the program of
its session (the same session bus) to end, and says nothing.

  with-session-bus display_end_test.py --program PATH --extension-stop LIBRARY   (X servers of its own)
  with-session-bus display_end_test.py --program PATH --wayland --with-sway PATH (sway, one per case)
"""

import argparse
import os
import resource
import signal
import shutil
import sqlite3
import subprocess
import sys
import time
import unittest
from pathlib import Path

from process_watch import process_state, wait_for
from scratch_folders import scratch_folders

PROGRAM = None
WAYLAND = False
WITH_SWAY = None
EXTENSION_STOP = None
APP_ID = "quebec.zorvik.fichiers"
ASKED = "fermeture demandée (fin de l’affichage)"
UNAVAILABLE = "Impossible de démarrer Zorvik Fichiers : affichage indisponible"
FORCED = "Zorvik Fichiers s’est arrêtée sans finir sa fermeture : son affichage a pris fin"
FORCED_IN_15_S = FORCED + " et la fermeture n’a pas abouti en 15 s.\n"
# Far beyond what an end takes (the program's own bound is 15 s): only there so that a program
# that never ends fails the test instead of hanging it.
END_LIMIT = 60


class Display:
    """A display of the test's own: an X server (Xvfb), or sway in scripts/with-sway; `end()` ends
    it and returns once it is gone."""

    def __init__(self, test, env):
        self.env = env
        if WAYLAND:
            # with-sway runs a command that says where the display is, then waits for the TERM that
            # with-sway passes on to it, after which sway goes.
            self.holder = subprocess.Popen(
                [WITH_SWAY, "sh", "-c", 'printf "%s\\n%s\\n" "$WAYLAND_DISPLAY" "$SWAYSOCK"; exec sleep 3600'],
                stdout=subprocess.PIPE, text=True)
            test.addCleanup(self.close_holder)
            socket, self.control = (self.holder.stdout.readline().strip() for _ in range(2))
            test.assertTrue(socket and self.control, "sway n’a pas démarré")
            env["WAYLAND_DISPLAY"] = socket
            env.pop("DISPLAY", None)
            env["GDK_BACKEND"] = "wayland"
            return
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        test.addCleanup(lambda: self.server.poll() is None and self.server.kill())
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        test.assertTrue(number.isdigit(), f"Xvfb n’a pas donné son numéro : {number!r}")
        env["DISPLAY"] = f":{number}"
        env.pop("WAYLAND_DISPLAY", None)
        env["GDK_BACKEND"] = "x11"

    def end(self):
        if WAYLAND:
            subprocess.run(["swaymsg", "-s", self.control, "exit"], capture_output=True, timeout=20)
            wait_for("la fin de sway", lambda: not os.path.exists(self.env["WAYLAND_DISPLAY"]), 20)
            return
        self.server.terminate()
        self.server.wait(20)

    def close_holder(self):
        self.holder.terminate()
        self.holder.wait(30)
        self.holder.stdout.close()


class DisplayEnd(unittest.TestCase):
    def setUp(self):
        self.env = dict(os.environ)
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        suppressions = Path(__file__).resolve().parent / "display-ubsan.supp"
        ubsan = self.env.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        self.env["UBSAN_OPTIONS"] = f"{ubsan}:suppressions={suppressions}"
        self.env["NO_COLOR"] = "1"
        self.tmp = scratch_folders(self, "fin-affichage-", self.env)

    def log_text(self):
        logs = Path(self.env["XDG_STATE_HOME"]) / APP_ID / "logs"
        return "".join(path.read_text(errors="replace") for path in sorted(logs.glob("zorvik-fichiers.log*")))

    def launch(self, env, program_file=None):
        with open(self.tmp / "sortie.txt", "w") as output:
            # A signal's default action leaves no core behind.
            program = subprocess.Popen([program_file or PROGRAM], env=env, cwd=self.tmp, stdout=output,
                                       stderr=subprocess.STDOUT,
                                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        self.addCleanup(lambda: program.poll() is None and (program.send_signal(signal.SIGCONT), program.kill()))
        return program

    def said(self):
        return (self.tmp / "sortie.txt").read_text(errors="replace")

    def wait_set_up(self, program):
        """Once the program is set up: its tray's images made, and the start-up over once the tray
        tells what holds (nobody is signed in)."""
        icons = Path(self.env["XDG_RUNTIME_DIR"]) / APP_ID / "icons" / str(program.pid)
        wait_for("images du plateau", icons.is_dir)
        wait_for("fin de la reprise de session", lambda: "aucune session persistée" in self.log_text())
        return icons

    def wait_stop(self, program, step):
        """Once `program` has stopped at the test build's `step`."""
        wait_for(f"l’arrêt du programme à l’étape {step}", lambda: process_state(program.pid) in ("T", None))
        self.assertEqual(process_state(program.pid), "T", f"terminé avant l’étape {step} : {self.said()[-2000:]}")

    def wait_end(self, program):
        try:
            return program.wait(END_LIMIT)
        except subprocess.TimeoutExpired:
            program.send_signal(signal.SIGCONT)
            program.send_signal(signal.SIGKILL)
            self.fail(f"le programme ne s’est pas arrêté {END_LIMIT} s après la fin de l’affichage : "
                      + (self.tmp / "sortie.txt").read_text(errors="replace")[-2000:])

    def test_the_display_going_first_quits_the_program_in_order(self):
        display = Display(self, self.env)
        program = self.launch(self.env)
        icons = self.wait_set_up(program)
        time.sleep(1)
        ended = time.monotonic()
        display.end()
        code = self.wait_end(program)
        said = (self.tmp / "sortie.txt").read_text(errors="replace")
        self.assertEqual(code, 0, said)
        print(f"fin en ordre {time.monotonic() - ended:.1f} s après celle de l’affichage", flush=True)
        self.assertFalse(icons.exists(), "images du plateau laissées")
        self.assertIn(ASKED, self.log_text())

    def test_a_main_loop_caught_leaves_the_end_to_the_watch(self):
        # The main loop held for good once the program is set up, as GTK caught on a dead
        # connection would hold it: the thread that watches the display takes the end over.
        display = Display(self, self.env)
        program = self.launch(dict(self.env, ZORVIK_TEST_HOLD_AT="present"))
        self.wait_stop(program, "present")
        ended = time.monotonic()
        display.end()
        program.send_signal(signal.SIGCONT)
        code = self.wait_end(program)
        self.assertEqual(code, 0, self.said()[-3000:])
        self.assertIn(ASKED, self.log_text())
        # Not before the main loop had its second to take the end itself.
        self.assertGreaterEqual(time.monotonic() - ended, 1.0)

    def test_a_quit_that_does_not_end_is_ended_15_s_after_the_display(self):
        # The quit held for good (as a pass that never reaches its next checkpoint would hold it).
        display = Display(self, self.env)
        program = self.launch(dict(self.env, ZORVIK_TEST_HOLD_AT="quit"))
        self.wait_set_up(program)
        ended = time.monotonic()
        display.end()
        self.wait_stop(program, "quit")
        program.send_signal(signal.SIGCONT)
        code = self.wait_end(program)
        said = self.said()
        self.assertEqual(code, 1, said[-3000:])
        self.assertTrue(said.endswith(FORCED_IN_15_S), said[-3000:])
        self.assertGreaterEqual(time.monotonic() - ended, 15)

    def test_a_quit_once_the_display_has_gone_waits_for_the_program_of_this_session(self):
        # A copy of its own: the build's program that other tests run is no program of this one's.
        program_file = self.tmp / "zorvik-fichiers"
        shutil.copy2(PROGRAM, program_file)
        display = Display(self, self.env)
        program = self.launch(self.env, program_file)
        self.wait_set_up(program)
        # Still there, its quit not begun, when the launch looks.
        program.send_signal(signal.SIGSTOP)
        display.end()
        # The launch stops as it first waits for a program of its session without a name on the bus.
        launch = subprocess.Popen([program_file, "--quit"], env=dict(self.env, ZORVIK_TEST_PAUSE_AT="wait"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: launch.poll() is None and (launch.send_signal(signal.SIGCONT), launch.kill()))
        wait_for("l’attente du programme par --quit", lambda: process_state(launch.pid) in ("T", None))
        if process_state(launch.pid) != "T":
            self.fail(f"--quit n’a pas attendu le programme : {launch.communicate(timeout=10)}")
        program.send_signal(signal.SIGCONT)
        launch.send_signal(signal.SIGCONT)
        said = launch.communicate(timeout=END_LIMIT)
        self.assertEqual((launch.returncode, *said), (0, "", ""))
        self.assertEqual(self.wait_end(program), 0, self.said()[-3000:])

    def test_a_fault_signal_sent_while_the_display_opens_ends_the_program(self):
        # The guard that takes a library's fault for the display's end while GDK opens it lets a
        # signal sent by a process do what it asks, the display there or gone.
        for number, display_ends in ((signal.SIGSEGV, False), (signal.SIGBUS, False), (signal.SIGSEGV, True)):
            with self.subTest(signal=number.name, display_ends=display_ends):
                env = self.fresh_env()
                display = Display(self, env)
                env["ZORVIK_TEST_PAUSE_AT"] = "display"
                # The sanitizer's own report aside: the signal's default action is what it asks.
                env["ASAN_OPTIONS"] += ":handle_segv=0:handle_sigbus=0"
                program = self.launch(env)
                self.wait_stop(program, "display")
                if display_ends:
                    display.end()
                program.send_signal(number)
                program.send_signal(signal.SIGCONT)
                self.assertEqual(self.wait_end(program), -number, self.said()[-3000:])
                if not display_ends:
                    display.end()

    def fresh_env(self):
        """The test's environment, with its folders emptied for another start."""
        env = dict(self.env)
        for folder in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            shutil.rmtree(env[folder])
            os.mkdir(env[folder], 0o700)
        return env

    def test_the_display_ending_during_the_start_ends_the_program(self):
        steps = ["display", "registration", "window", "present", "tray"]
        if not WAYLAND:
            steps.append("gl")  # GDK's look for GL visuals, where Mesa's GLX asks for MIT-SHM
        for step in steps:
            with self.subTest(step=step):
                self.end_during_the_start(step)

    def end_during_the_start(self, step):
        env = self.fresh_env()
        display = Display(self, env)
        if step == "gl":
            env["LD_PRELOAD"] = EXTENSION_STOP
            env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        else:
            env["ZORVIK_TEST_PAUSE_AT"] = step
        program = self.launch(env)
        wait_for(f"l’arrêt du programme à l’étape {step}", lambda: process_state(program.pid) in ("T", None))
        said = (self.tmp / "sortie.txt").read_text(errors="replace")
        self.assertIsNotNone(process_state(program.pid), f"terminé avant l’étape {step} : {said[-2000:]}")
        display.end()
        program.send_signal(signal.SIGCONT)
        code = self.wait_end(program)
        said = (self.tmp / "sortie.txt").read_text(errors="replace")
        self.assertIn(code, (0, 1), said[-3000:])
        if code == 1:
            self.assertIn(FORCED, said)
        else:
            # The quit is logged in the log file once the set-up has opened it, before on the output.
            self.assertTrue(UNAVAILABLE in said or ASKED in said + self.log_text(), said[-3000:])
        store = Path(env["XDG_DATA_HOME"]) / APP_ID / "state.db"
        if store.exists():
            with sqlite3.connect(store) as db:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchone(), ("ok",))
        outcome = UNAVAILABLE if UNAVAILABLE in said else ASKED if code == 0 else FORCED
        print(f"{step} : statut {code}, {outcome}", flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--wayland", action="store_true", help="l’affichage de sway")
    parser.add_argument("--with-sway", help="scripts/with-sway, qui lance sway pour chaque cas")
    parser.add_argument("--extension-stop",
                        help="la bibliothèque qui arrête le programme à sa demande de MIT-SHM (X11)")
    options, rest = parser.parse_known_args()
    PROGRAM = options.program
    WAYLAND = options.wayland
    WITH_SWAY = options.with_sway
    EXTENSION_STOP = options.extension_stop
    if WAYLAND and not (shutil.which("sway") and shutil.which("swaymsg")):
        print("sway n’est pas installé (paquet Debian sway) : rien n’est lancé", file=sys.stderr)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest)
