#!/usr/bin/python3
"""scripts/with-sway's end: a TERM or INT sent to it reaches the command it runs, whose status it
exits with, and its folder and sway are gone when it ends, also where sway does not heed the TERM;
killed (SIGKILL), its folder and sway go all the same. Each run has a TMPDIR of its own, where
with-sway's folder is the only one; skipped (77) without sway, as with-sway is.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
WITH_SWAY = SOURCE / "scripts" / "with-sway"
# The longest wait for a condition that a sound with-sway meets at once; a run that goes past it
# failed.
PATIENCE = 60

# The command run inside the desktop: notes its pid, then that it is ready once its handlers are
# in place; on TERM or INT it notes the signal's name, then dies of it or exits with status 5. It
# sleeps rather than pause()s: a signal that comes between the interpreter's look for signals and
# the pause would be seen only at the next one.
COMMAND = """\
import os, signal, sys, time
from pathlib import Path
notes, behaviour = Path(sys.argv[1]), sys.argv[2]
def on_signal(number, _frame):
    (notes / "signal").write_text(signal.Signals(number).name)
    if behaviour == "exits 5":
        os._exit(5)
    signal.signal(number, signal.SIG_DFL)
    signal.raise_signal(number)
for number in (signal.SIGTERM, signal.SIGINT):
    signal.signal(number, on_signal)
(notes / "pid").write_text(str(os.getpid()))
(notes / "ready").write_text(os.environ["WAYLAND_DISPLAY"])
while True:
    time.sleep(0.05)
"""

# A sway that does not heed TERM, as sway does with one that comes before its main loop runs: it
# opens the two sockets that with-sway waits for, then waits to be killed.
DEAF_SWAY = """\
#!/usr/bin/python3
import os, signal, socket, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
sockets = []
for name in ("wayland-1", "sway-ipc.0.1.sock"):
    sockets.append(socket.socket(socket.AF_UNIX))
    sockets[-1].bind(os.path.join(os.environ["XDG_RUNTIME_DIR"], name))
while True:
    time.sleep(1)
"""


class Run:
    """One run of with-sway and its command, in a folder of its own: TMPDIR, where with-sway makes
    its folder, and the command's notes beside it."""

    def __init__(self, folder, behaviour, path=None):
        self.tmpdir = folder / "tmp"
        self.notes = folder / "notes"
        self.tmpdir.mkdir()
        # As root, sway runs as another id, which must get through to with-sway's folder.
        self.tmpdir.chmod(0o711)
        self.notes.mkdir()
        self.log_path = folder / "with-sway.log"
        # INT as a terminal gives it, even where this test was started with it ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                [str(WITH_SWAY), sys.executable, "-c", COMMAND, str(self.notes), behaviour],
                env=dict(os.environ, TMPDIR=str(self.tmpdir), PATH=path or os.environ["PATH"]),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def log(self):
        return self.log_path.read_text()

    def ready(self):
        return (self.notes / "ready").exists()

    def signal_received(self):
        path = self.notes / "signal"
        return path.read_text() if path.exists() else None

    def folders(self):
        """What with-sway made in its TMPDIR."""
        return list(self.tmpdir.iterdir())

    def sways(self):
        """The pids of the sway processes that run on a configuration in with-sway's folder."""
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                words = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            # ..., sway, "-c", the configuration, "" (the last argument's end)
            if (len(words) >= 4 and os.path.basename(words[-4]) == b"sway" and words[-3] == b"-c"
                    and words[-2].startswith(bytes(self.tmpdir) + b"/")):
                found.append(int(entry.name))
        return found

    def stop(self):
        """Kills what is left of the run: with-sway, the command and sway."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        pids = self.sways()
        # The command, unless its number went to another process meanwhile.
        pid_file = self.notes / "pid"
        if pid_file.exists():
            pid = int(pid_file.read_text())
            try:
                if bytes(self.notes) in Path(f"/proc/{pid}/cmdline").read_bytes():
                    pids.append(pid)
            except OSError:
                pass
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


class WithSway(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="with-sway-test-"))
        self.folder.chmod(0o711)
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def start(self, name, behaviour, path=None):
        """with-sway running the command, once the command is ready for signals."""
        folder = self.folder / name
        folder.mkdir()
        folder.chmod(0o711)
        run = Run(folder, behaviour, path)
        self.addCleanup(run.stop)
        self.wait_until(lambda: run.ready() or run.process.poll() is not None, "the command to start")
        self.assertIsNone(run.process.poll(), run.log())
        self.assertEqual(len(run.folders()), 1)
        self.assertEqual(len(run.sways()), 1)
        return run

    def wait_until(self, condition, what):
        deadline = time.monotonic() + PATIENCE
        while not condition():
            if time.monotonic() > deadline:
                self.fail(f"still waiting for {what} after {PATIENCE} s")
            time.sleep(0.05)

    def test_a_signal_reaches_the_command_and_the_folder_goes(self):
        cases = [
            # (signal, what the command does on it, with-sway's status)
            (signal.SIGTERM, "dies of it", 143),
            (signal.SIGINT, "dies of it", 130),
            (signal.SIGTERM, "exits 5", 5),
            (signal.SIGINT, "exits 5", 5),
        ]
        for number, behaviour, status in cases:
            with self.subTest(signal=number.name, command=behaviour):
                run = self.start(f"{number.name} {behaviour}", behaviour)
                run.process.send_signal(number)
                try:
                    run.process.wait(timeout=PATIENCE)
                except subprocess.TimeoutExpired:
                    self.fail(f"with-sway still runs {PATIENCE} s after {number.name}")
                self.assertEqual(run.process.returncode, status, run.log())
                # Nothing of its own on the way out (a look at a sway already gone says nothing).
                self.assertEqual(run.log(), "")
                self.assertEqual(run.signal_received(), number.name)
                # Gone by the time it ends.
                self.assertEqual((run.folders(), run.sways()), ([], []))

    def test_a_sway_deaf_to_term_is_killed(self):
        fake = self.folder / "fake-bin"
        fake.mkdir()
        fake.chmod(0o711)
        (fake / "sway").write_text(DEAF_SWAY)
        (fake / "sway").chmod(0o755)
        os.symlink("/bin/true", fake / "swaymsg")
        run = self.start("deaf sway", "dies of it", f"{fake}:{os.environ['PATH']}")
        run.process.send_signal(signal.SIGTERM)
        try:
            run.process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.fail(f"with-sway still runs {PATIENCE} s after SIGTERM")
        self.assertEqual(run.process.returncode, 143, run.log())
        self.assertEqual(run.log(), "")
        self.assertEqual((run.folders(), run.sways()), ([], []))

    def test_killed_its_folder_and_sway_go(self):
        run = self.start("killed", "dies of it")
        run.process.kill()
        run.process.wait()
        self.wait_until(lambda: not run.folders() and not run.sways(), "the folder and sway to go")


if __name__ == "__main__":
    if not shutil.which("sway") or not shutil.which("swaymsg"):
        print("with_sway_test : sway n'est pas installé, test sauté")
        sys.exit(77)
    unittest.main()
