#!/usr/bin/python3
"""scripts/with-xvfb: runs at once each get a display of their own, which their command reaches and
which is gone when they end, with the command's status; a TERM sent to it reaches the command; killed
(SIGKILL), its server goes all the same. Skipped (77) without Xvfb.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
WITH_XVFB = SOURCE / "scripts" / "with-xvfb"
# The longest wait for a condition that a sound with-xvfb meets at once.
PATIENCE = 60
# Prints the display, then that the server answers there (an X client's connection), then exits 3.
REACHES = ('import os, socket, sys\n'
           'number = os.environ["DISPLAY"].lstrip(":")\n'
           'client = socket.socket(socket.AF_UNIX)\n'
           'client.connect(f"/tmp/.X11-unix/X{number}")\n'
           'print(number, flush=True)\n'
           'sys.exit(3)\n')


def server_of(number):
    """Whether an X server answers on display `number`."""
    client = socket.socket(socket.AF_UNIX)
    try:
        client.connect(f"/tmp/.X11-unix/X{number}")
        return True
    except OSError:
        return False
    finally:
        client.close()


def wait_for(what, condition):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} : pas dans les {PATIENCE} s")
        time.sleep(0.05)


class WithXvfb(unittest.TestCase):
    def test_runs_at_once_each_have_a_display_of_their_own(self):
        runs = [subprocess.Popen([str(WITH_XVFB), sys.executable, "-c", REACHES], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(6)]
        results = [run.communicate(timeout=PATIENCE) for run in runs]
        self.assertEqual([run.returncode for run in runs], [3] * 6, [err for _, err in results])
        numbers = [out.strip() for out, _ in results]
        self.assertEqual(len(set(numbers)), 6, numbers)
        for number in numbers:
            wait_for(f"fin du serveur :{number}", lambda: not server_of(number))
        for run in runs:
            run.stdout.close()
            run.stderr.close()

    def test_the_server_goes_however_the_script_ends(self):
        cases = [
            # (name, the signal sent to the script, its status)
            ("term_reaches_the_command", signal.SIGTERM, 7),
            ("killed", signal.SIGKILL, -signal.SIGKILL),
        ]
        # Prints the display and its pid, exits 7 on TERM.
        command = ('import os, signal, sys, time\n'
                   'signal.signal(signal.SIGTERM, lambda *_: os._exit(7))\n'
                   'print(os.environ["DISPLAY"].lstrip(":"), os.getpid(), flush=True)\n'
                   'time.sleep(60)\n')
        for name, sent, status in cases:
            with self.subTest(name=name):
                run = subprocess.Popen([str(WITH_XVFB), sys.executable, "-c", command], stdout=subprocess.PIPE,
                                       text=True)
                number, pid = run.stdout.readline().split()
                # A command whose script was killed runs on: it goes with the test.
                self.addCleanup(lambda pid=int(pid): subprocess.run(["kill", "-KILL", str(pid)],
                                                                    stderr=subprocess.DEVNULL))
                self.assertTrue(server_of(number))
                run.send_signal(sent)
                self.assertEqual(run.wait(timeout=PATIENCE), status)
                run.stdout.close()
                wait_for(f"fin du serveur :{number}", lambda: not server_of(number))


if __name__ == "__main__":
    if shutil.which("Xvfb") is None:
        print("with_xvfb : Xvfb n'est pas installé ; test sauté", file=sys.stderr)
        sys.exit(77)
    unittest.main()
