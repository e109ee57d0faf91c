#!/usr/bin/python3
"""`zorvik-fichiers --quit` against a stand-in of the instance of this display, which owns its name on
the session bus: one that answers the launch with 0 and stays (as a version from before "--quit" does,
showing its window to any later launch), or never answers, is told at the launch's bound, with status 1
and how to end it; one that ends as it answers is not (status 0, nothing said). On a bus that answers
NameHasOwner with an error, an end is seen only by the instance's record of it. Without a session bus
that answers, the launch says so in one sentence (status 1), also when a program of this session runs,
and a bus that never answers is told at the bound counted from the launch's start; without a display,
that the program does not run in this session (status 0). The launch starts nothing of its own in any
case, and ends at its bound whatever its outputs do (a full pipe that nobody reads). Against the program itself: one of this session that is starting (it has no name on the bus
yet) is waited for and quit; one starting in another session (another display, another bus) is said
to run elsewhere.

  scripts/with-xvfb dbus-run-session -- quit_answer_test.py --program PATH
  quit_answer_test.py --stand-in NAME stays|ends|silent   (the stand-in itself)
"""

import argparse
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from process_watch import process_state, wait_for
from scratch_folders import scratch_folders

PROGRAM = None

# What a launcher asks of an instance: its actions when it registers, then the command line.
INTERFACES = """
<node>
  <interface name="org.gtk.Application">
    <method name="Activate"><arg type="a{sv}" direction="in"/></method>
    <method name="Open">
      <arg type="as" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
    <method name="CommandLine">
      <arg type="o" direction="in"/><arg type="aay" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="out"/>
    </method>
  </interface>
  <interface name="org.gtk.Actions">
    <method name="DescribeAll"><arg type="a{s(bgav)}" direction="out"/></method>
  </interface>
</node>
"""


# How long a launch with "--quit" may take (kQuitLimit), and the margin of a loaded machine.
QUIT_LIMIT = 15
MARGIN = 10
TOLD = ("Zorvik Fichiers ne s’est pas arrêtée : quittez-la par « Quitter Zorvik Fichiers » dans le "
        "menu de son icône, ou mettez fin à son processus (kill {pid}).\n")
UNREACHABLE = "Zorvik Fichiers ne peut pas être jointe : le bus de session ne répond pas ("
NO_ANSWER = ("Zorvik Fichiers ne peut pas être jointe : l’affichage ou le bus de session n’a pas répondu en "
             "15 s.\n")
ELSEWHERE = ("Zorvik Fichiers fonctionne hors de cette session (processus {pid}) : quittez-la dans sa session, "
             "ou « kill {pid} » (SIGTERM) la ferme en ordre.\n")
# A session bus whose driver refuses NameHasOwner (an error for every such call), as a bus that
# cannot tell would answer.
NAME_HAS_OWNER_REFUSED = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="NameHasOwner"/>
  </policy>
</busconfig>
"""


def stand_in(name, answer):
    """Owns `name` and answers every command line with 0; with `ends`, ends once it has answered;
    with `records`, writes the record of its end first, as the program does; with `silent`, never
    answers. Says "prêt" once the name is its own, then each command line it gets."""
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    unanswered = []

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        if method == "DescribeAll":
            invocation.return_value(GLib.Variant("(a{s(bgav)})", ({},)))
            return
        if method != "CommandLine":
            invocation.return_value(None)
            return
        args = [bytes(arg).rstrip(b"\0").decode() for arg in parameters.unpack()[1]]
        print("CommandLine " + " ".join(args[1:]), flush=True)
        if answer == "silent":
            unanswered.append(invocation)
            return
        invocation.return_value(GLib.Variant("(i)", (0,)))
        if answer in ("ends", "records"):
            connection.flush_sync(None)
            if answer == "records":
                # As the program does at its end: the time since boot, before its names go.
                record = Path(os.environ["XDG_RUNTIME_DIR"]) / "quebec.zorvik.fichiers" / f"fin-{name}"
                record.parent.mkdir(exist_ok=True)
                record.write_text(str(time.clock_gettime_ns(time.CLOCK_BOOTTIME)))
            loop.quit()

    path = "/" + name.replace(".", "/").replace("-", "_")
    for interface in Gio.DBusNodeInfo.new_for_xml(INTERFACES).interfaces:
        bus.register_object(path, interface, on_call, None, None)
    # Queued while the stand-in before it has not quite gone.
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("prêt", flush=True), None)
    loop.run()


def full_pipe():
    """A pipe whose write end (to be handed to a process) finds it full: its two ends."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    for size in (65536, 1):
        try:
            while True:
                os.write(write_end, b"x" * size)
        except BlockingIOError:
            pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def instance_name(display):
    """The name under which the program's instance of an X display answers (":0", ":0.0" and
    "unix:00" are one display)."""
    match = re.fullmatch(r"(?:unix)?:0*(\d+)(?:\.\d+)?", display)
    if match is None:
        raise AssertionError(f"affichage inattendu : {display!r}")
    return f"quebec.zorvik.fichiers.d_3a{match.group(1)}"


class QuitAnswer(unittest.TestCase):
    def setUp(self):
        self.env = dict(os.environ)
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.tmp = scratch_folders(self, "quit-", self.env)
        # A copy of its own: the build's program that other tests run is no program of this one's.
        self.program = self.tmp.parent / f"{self.tmp.name}-programme"
        shutil.copy2(PROGRAM, self.program)
        self.addCleanup(self.program.unlink)

    def test_an_instance_that_stays_or_never_answers_is_told(self):
        name = instance_name(os.environ["DISPLAY"])
        refusing = self.bus_refusing_name_has_owner()
        cases = [
            # (the stand-in's answer, its bus (None: the test's), status, standard error: {pid} is
            # the stand-in's)
            ("stays", None, 1, TOLD),
            ("silent", None, 1, TOLD),
            ("ends", None, 0, ""),
            # A bus that cannot tell whether the name still has an owner: not done until seen.
            ("stays", refusing, 1, TOLD),
            ("records", refusing, 0, ""),
        ]
        for answer, bus, status, told in cases:
            with self.subTest(answer=answer, bus=bus):
                env = dict(self.env)
                if bus is not None:
                    env["DBUS_SESSION_BUS_ADDRESS"] = bus
                before = sorted(self.tmp.rglob("*"))
                with subprocess.Popen([sys.executable, __file__, "--stand-in", name, answer], env=env,
                                      stdout=subprocess.PIPE, text=True) as instance:
                    try:
                        self.quit_against(instance, env, status, told.format(pid=instance.pid))
                    finally:
                        instance.kill()
                if answer != "records":
                    self.assertEqual(sorted(self.tmp.rglob("*")), before)

    def bus_refusing_name_has_owner(self):
        """A session bus of the test's own whose driver refuses NameHasOwner; its address."""
        folder = Path(tempfile.mkdtemp(prefix="bus-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        (folder / "bus.conf").write_text(NAME_HAS_OWNER_REFUSED.format(folder=folder))
        daemon = subprocess.Popen(["dbus-daemon", f"--config-file={folder / 'bus.conf'}", "--nofork",
                                   "--print-address=1"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.terminate)
        address = daemon.stdout.readline().strip()
        self.assertTrue(address.startswith("unix:"), address)
        return address

    def quit_against(self, instance, env, status, told):
        """Runs `zorvik-fichiers --quit` once the stand-in `instance` owns the name."""
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line.rstrip("\n")) for line in instance.stdout],
                         daemon=True).start()
        self.assertEqual(lines.get(timeout=30), "prêt")
        started = time.monotonic()
        done = subprocess.run([self.program, "--quit"], env=env, capture_output=True, text=True,
                              timeout=QUIT_LIMIT + MARGIN)
        self.assertLess(time.monotonic() - started, QUIT_LIMIT + MARGIN)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (status, "", told))
        self.assertEqual(lines.get(timeout=30), "CommandLine --quit")
        if status == 0:
            self.assertEqual(instance.wait(timeout=10), 0)
        else:
            self.assertIsNone(instance.poll())

    def test_without_a_bus_or_a_display_the_launch_says_so(self):
        unreachable = re.escape(UNREACHABLE)
        cases = [
            # (what the environment lacks, its changes, status, what is said on which output)
            ("bus mort", {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.tmp / 'absent'}"}, 1,
             ("stderr", unreachable + r"[^\n]+\)\.\n")),
            # The runtime folder, a scratch one, holds no bus either.
            ("aucun bus", {"DBUS_SESSION_BUS_ADDRESS": None}, 1,
             ("stderr", unreachable + re.escape("DBUS_SESSION_BUS_ADDRESS n’est pas définie).\n"))),
            ("aucun affichage", {"DISPLAY": None, "WAYLAND_DISPLAY": None}, 0,
             ("stdout", re.escape("Zorvik Fichiers ne fonctionne pas dans cette session.\n"))),
        ]
        for what, changes, status, (output, said) in cases:
            with self.subTest(what=what):
                env = dict(self.env)
                for variable, value in changes.items():
                    if value is None:
                        env.pop(variable, None)
                    else:
                        env[variable] = value
                before = sorted(self.tmp.rglob("*"))
                done = subprocess.run([self.program, "--quit"], env=env, capture_output=True, text=True,
                                      timeout=QUIT_LIMIT + MARGIN)
                self.assertEqual(done.returncode, status)
                self.assertRegex(getattr(done, output), f"^{said}$")
                self.assertEqual(done.stdout if output == "stderr" else done.stderr, "")
                self.assertEqual(sorted(self.tmp.rglob("*")), before)


    def program_env(self, changes=None):
        """The environment of the program itself, with `changes` (None removes a variable)."""
        env = dict(self.env)
        suppressions = Path(__file__).resolve().parent / "display-ubsan.supp"
        ubsan = env.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        env["UBSAN_OPTIONS"] = f"{ubsan}:suppressions={suppressions}"
        env["NO_COLOR"] = "1"
        for variable, value in (changes or {}).items():
            if value is None:
                env.pop(variable, None)
            else:
                env[variable] = value
        return env

    def start_program(self, env, pause_at=None):
        """The program, stopped at the step `pause_at` of its start (the test build's pause) once
        this returns; else once it runs the program's file."""
        if pause_at is not None:
            env = dict(env, ZORVIK_TEST_PAUSE_AT=pause_at)
        output = open(self.tmp / f"sortie-{len(list(self.tmp.glob('sortie-*')))}.txt", "w")
        self.addCleanup(output.close)
        program = subprocess.Popen([self.program], env=env, cwd=self.tmp, stdout=output, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: program.poll() is None and (program.send_signal(signal.SIGKILL), program.wait()))
        if pause_at is not None:
            wait_for(f"l’arrêt du programme à l’étape {pause_at}", lambda: process_state(program.pid) in ("T", None))
            self.assertEqual(process_state(program.pid), "T", f"terminé avant l’étape {pause_at}")
        else:
            wait_for("le programme lancé", lambda: os.path.realpath(f"/proc/{program.pid}/exe") == str(self.program))
        return program

    def test_a_program_of_this_session_that_starts_is_waited_for_and_quit(self):
        for pause_at in ("display", "registration", None):
            with self.subTest(pause_at=pause_at):
                env = self.program_env()
                program = self.start_program(env, pause_at)
                launch = subprocess.Popen([self.program, "--quit"], env=env, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
                if pause_at is not None:
                    # Past the second a launch once gave a program without a name on the bus.
                    time.sleep(1.5)
                    program.send_signal(signal.SIGCONT)
                said = launch.communicate(timeout=QUIT_LIMIT + MARGIN)
                self.assertEqual((launch.returncode, *said), (0, "", ""))
                self.assertEqual(program.wait(30), 0)

    def test_a_program_starting_elsewhere_or_on_a_bus_out_of_reach_is_told(self):
        absent = f"unix:path={self.tmp / 'absent'}"
        cases = [
            # (what differs, the program's environment, the launch's, status, standard error's start)
            ("un autre affichage", {"DISPLAY": ":99"}, {}, ELSEWHERE),
            ("un autre bus", {"DBUS_SESSION_BUS_ADDRESS": absent}, {}, ELSEWHERE),
            ("le bus injoignable", {"DBUS_SESSION_BUS_ADDRESS": absent}, {"DBUS_SESSION_BUS_ADDRESS": absent},
             UNREACHABLE),
        ]
        for what, program_changes, launch_changes, said in cases:
            with self.subTest(what=what):
                program = self.start_program(self.program_env(program_changes), "display")
                done = subprocess.run([self.program, "--quit"], env=self.program_env(launch_changes),
                                      capture_output=True, text=True, timeout=QUIT_LIMIT + MARGIN)
                self.assertEqual(done.returncode, 1)
                self.assertTrue(done.stderr.startswith(said.format(pid=program.pid)), done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(process_state(program.pid), "T")  # left as it was
                program.send_signal(signal.SIGKILL)
                program.wait()

    def test_an_output_that_nobody_reads_holds_no_launch_past_its_bound(self):
        # Both outputs of each launch a full pipe that nobody reads: one that finds no program says
        # so (status 0), one that finds a program of this session stopped at its start waits for it
        # (status 1 at the bound); neither can write, and both end at the bound. At once, each with
        # a copy of its own program.
        stopped = self.start_program(self.program_env(), "display")
        alone = self.tmp.parent / f"{self.tmp.name}-seul"
        shutil.copy2(PROGRAM, alone)
        self.addCleanup(alone.unlink)
        cases = [
            # (what it finds, its program, status)
            ("aucun programme", alone, 0),
            ("un programme arrêté", self.program, 1),
        ]
        launches = []
        for what, program, status in cases:
            read_end, write_end = full_pipe()
            self.addCleanup(os.close, read_end)
            launch = subprocess.Popen([program, "--quit"], env=self.program_env(), stdout=write_end,
                                      stderr=write_end)
            os.close(write_end)
            self.addCleanup(lambda launch=launch: launch.poll() is None and (launch.kill(), launch.wait()))
            launches.append((what, launch, status))
        for what, launch, status in launches:
            with self.subTest(what=what):
                try:
                    code = launch.wait(QUIT_LIMIT + MARGIN)
                except subprocess.TimeoutExpired:
                    code = "toujours là"
                self.assertEqual(code, status)
        self.assertEqual(process_state(stopped.pid), "T")  # left as it was

    def test_the_bound_counts_from_the_launchs_start(self):
        # A bus that accepts connections and never answers them.
        folder = Path(tempfile.mkdtemp(prefix="bus-muet-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(silent.close)
        silent.bind(str(folder / "bus"))
        silent.listen(8)
        held = []
        threading.Thread(target=lambda: [held.append(silent.accept()) for _ in range(8)], daemon=True).start()
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=f"unix:path={folder / 'bus'}")
        started = time.monotonic()
        launch = subprocess.Popen([self.program, "--quit"], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        # A launch slow to start (its libraries loading on a loaded machine): stopped for a while
        # as soon as it is made.
        launch.send_signal(signal.SIGSTOP)
        time.sleep(8)
        launch.send_signal(signal.SIGCONT)
        said = launch.communicate(timeout=QUIT_LIMIT + MARGIN)
        self.assertEqual((launch.returncode, *said), (1, "", NO_ANSWER))
        # Its bound came 15 s after its start, not 15 s after it went on.
        self.assertLess(time.monotonic() - started, QUIT_LIMIT + 5)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--stand-in":
        stand_in(sys.argv[2], sys.argv[3])
        sys.exit(0)
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    PROGRAM = options.program
    unittest.main(argv=[sys.argv[0]] + rest)
