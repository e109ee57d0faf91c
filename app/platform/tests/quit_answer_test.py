#!/usr/bin/python3
"""`zorvik-fichiers --quit` against a stand-in of the instance of this display, which owns its name on
the session bus: one that answers the launch with 0 and stays (as a version from before "--quit" does,
showing its window to any later launch), or never answers, is told at the launch's bound, with status 1
and how to end it; one that ends as it answers is not (status 0, nothing said). Without a session bus
that answers, the launch says so in one sentence (status 1); without a display, that the program does
not run in this session (status 0). The launch starts nothing of its own in any case.

  scripts/with-xvfb dbus-run-session -- quit_answer_test.py --program PATH
  quit_answer_test.py --stand-in NAME stays|ends|silent   (the stand-in itself)
"""

import argparse
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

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


def stand_in(name, answer):
    """Owns `name` and answers every command line with 0; with `ends`, ends once it has answered;
    with `silent`, never answers. Says "prêt" once the name is its own, then each command line it
    gets."""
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
        if answer == "ends":
            connection.flush_sync(None)
            loop.quit()

    path = "/" + name.replace(".", "/").replace("-", "_")
    for interface in Gio.DBusNodeInfo.new_for_xml(INTERFACES).interfaces:
        bus.register_object(path, interface, on_call, None, None)
    # Queued while the stand-in before it has not quite gone.
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("prêt", flush=True), None)
    loop.run()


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
        told = ("Zorvik Fichiers ne s’est pas arrêtée : quittez-la par « Quitter Zorvik Fichiers » dans le "
                "menu de son icône, ou mettez fin à son processus (kill {pid}).\n")
        cases = [
            # (the stand-in's answer, status, standard error: {pid} is the stand-in's)
            ("stays", 1, told),
            ("silent", 1, told),
            ("ends", 0, ""),
        ]
        for answer, status, told in cases:
            with self.subTest(answer=answer):
                before = sorted(self.tmp.rglob("*"))
                with subprocess.Popen([sys.executable, __file__, "--stand-in", name, answer],
                                      stdout=subprocess.PIPE, text=True) as instance:
                    try:
                        self.quit_against(instance, status, told.format(pid=instance.pid))
                    finally:
                        instance.kill()
                self.assertEqual(sorted(self.tmp.rglob("*")), before)

    def quit_against(self, instance, status, told):
        """Runs `zorvik-fichiers --quit` once the stand-in `instance` owns the name."""
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line.rstrip("\n")) for line in instance.stdout],
                         daemon=True).start()
        self.assertEqual(lines.get(timeout=30), "prêt")
        started = time.monotonic()
        done = subprocess.run([self.program, "--quit"], env=self.env, capture_output=True, text=True,
                              timeout=QUIT_LIMIT + MARGIN)
        self.assertLess(time.monotonic() - started, QUIT_LIMIT + MARGIN)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (status, "", told))
        self.assertEqual(lines.get(timeout=30), "CommandLine --quit")
        if status == 0:
            self.assertEqual(instance.wait(timeout=10), 0)
        else:
            self.assertIsNone(instance.poll())

    def test_without_a_bus_or_a_display_the_launch_says_so(self):
        unreachable = re.escape("Zorvik Fichiers ne peut pas être jointe : le bus de session ne répond pas (")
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


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--stand-in":
        stand_in(sys.argv[2], sys.argv[3])
        sys.exit(0)
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    PROGRAM = options.program
    unittest.main(argv=[sys.argv[0]] + rest)
