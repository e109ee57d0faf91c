#!/usr/bin/python3
"""scripts/install-deps against stand-ins for apt-get, dpkg-query and sudo found first on PATH:
it installs the missing packages, a package listed with a command only where that command is
missing, with apt's questions turned off as root and through sudo; it waits for apt's locks that
another package manager holds, saying so in one line, and shows apt's errors with apt's exit
status when anything else stops it. The machine's apt is never run.

  install_deps_test.py
"""

import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
WAITING = "un autre gestionnaire de paquets travaille"
LOCK_REFUSED = "Could not get lock"

# The stand-ins keep their notes and plans in standins/, beside their own folder bin/: sudo's
# stand-in passes no variable of the test's on to them.
STANDINS = 'standins="$(dirname "$0")/../standins"'

# What apt-get says and returns, by outcome; the stand-in plays the outcomes planned for its
# command in turn, then succeeds.
APT_GET = textwrap.dedent(f"""\
    #!/bin/sh
    # apt-get stand-in: notes its arguments and whether debconf may ask questions, then plays the
    # next outcome planned for its command.
    {STANDINS}
    for arg; do case "$arg" in update|install) command=$arg ;; esac; done
    echo "apt-get $*" >>"$standins/calls"
    echo "DEBIAN_FRONTEND=${{DEBIAN_FRONTEND-}}" >>"$standins/frontends"
    plan="$standins/$command.plan"
    outcome="ok 0"
    if [ -s "$plan" ]; then outcome=$(head -n 1 "$plan"); sed -i 1d "$plan"; fi
    set -- $outcome
    case $1 in
      ok) [ "$command" = update ] || echo "paquets installés" ;;
      warning) echo "W: un avertissement d'apt" >&2 ;;
      locked) echo "E: Could not get lock $3. It is held by process 4242 (apt-get)" >&2
              echo "E: Unable to lock directory ${{3%/lock}}/" >&2 ;;
      broken) echo "E: Unable to locate package paquet-absent" >&2 ;;
    esac
    exit "$2"
    """)

# Installed: the packages listed in standins/installed.
DPKG_QUERY = textwrap.dedent(f"""\
    #!/bin/sh
    # dpkg-query stand-in: -W -f='${{Status}}' PACKAGE, for the packages listed as installed.
    {STANDINS}
    for package; do :; done
    if grep -qx "$package" "$standins/installed"; then
      printf 'install ok installed'
    else
      echo "dpkg-query: no packages found matching $package" >&2
      exit 1
    fi
    """)

# Like sudo's env_reset: the command sees PATH, HOME and TERM of the caller's environment, and
# the VAR=value words given before it, nothing else.
SUDO = textwrap.dedent(f"""\
    #!/bin/sh
    # sudo stand-in: notes that it was asked, then runs the command in the environment sudo gives.
    {STANDINS}
    echo sudo >>"$standins/calls"
    exec env -i PATH="$PATH" HOME="$HOME" TERM="${{TERM-}}" "$@"
    """)

# A user other than root, for the run through sudo.
ID = textwrap.dedent("""\
    #!/bin/sh
    # id stand-in: user 1000.
    echo 1000
    """)

LISTS = "/var/lib/apt/lists/lock"
ARCHIVES = "/var/cache/apt/archives/lock"


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="install-deps-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # The script beside a list of its own, as in scripts/.
        scripts = self.tmp / "scripts"
        scripts.mkdir()
        shutil.copy(SOURCE / "scripts" / "install-deps", scripts / "install-deps")
        (scripts / "packages.txt").write_text("# Des paquets.\npaquet-present\n\npaquet-a\npaquet-b\n")
        self.standins = self.tmp / "standins"
        self.standins.mkdir()
        (self.standins / "installed").write_text("paquet-present\n")
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        for name, text in [("apt-get", APT_GET), ("dpkg-query", DPKG_QUERY), ("sudo", SUDO)]:
            self.write_program(self.bin / name, text)

    @staticmethod
    def write_program(path, text):
        path.write_text(text)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)

    def plan(self, command, *outcomes):
        (self.standins / f"{command}.plan").write_text("".join(f"{o}\n" for o in outcomes))

    def run_script(self, as_user=False, path_before=None):
        path = str(self.bin)
        if path_before:
            path = f"{path_before}:{path}"
        if as_user:
            user_bin = self.tmp / "user-bin"
            user_bin.mkdir()
            self.write_program(user_bin / "id", ID)
            path = f"{user_bin}:{path}"
        # Without the variable of the caller: the script sets it.
        env = {key: value for key, value in os.environ.items() if key != "DEBIAN_FRONTEND"}
        env["PATH"] = f"{path}:{os.environ['PATH']}"
        return subprocess.run([str(self.tmp / "scripts" / "install-deps")], env=env, capture_output=True,
                              text=True, timeout=120)

    def forget_calls(self):
        for notes in ("calls", "frontends"):
            (self.standins / notes).unlink(missing_ok=True)

    def calls(self, sudo=False):
        """Each apt-get call as its command; with `sudo`, "sudo" where a call went through it
        (every call does when the tests run as a user)."""
        calls_file = self.standins / "calls"
        if not calls_file.exists():
            return []
        calls = []
        for line in calls_file.read_text().splitlines():
            words = line.split()
            calls.append(next((w for w in words if w in ("sudo", "update", "install")), line))
        return calls if sudo else [call for call in calls if call != "sudo"]

    def assert_apt_calls_are_sound(self, installed=("paquet-a", "paquet-b")):
        """Every call waits for dpkg's locks only while the hour lasts, keeps debconf from asking
        questions, and installs the missing packages (INSTALLED) alone."""
        apt_calls = [line for line in (self.standins / "calls").read_text().splitlines() if line != "sudo"]
        for line in apt_calls:
            words = line.split()
            self.assertEqual(words[1], "-o", line)
            name, _, seconds = words[2].partition("=")
            self.assertEqual(name, "DPkg::Lock::Timeout", line)
            self.assertTrue(0 < int(seconds) <= 3600, line)
            if "install" in words:
                self.assertIn("--no-install-recommends", words, line)
                self.assertEqual(words[words.index("--no-install-recommends") + 1:], list(installed), line)
        frontends = (self.standins / "frontends").read_text().splitlines()
        self.assertEqual(frontends, ["DEBIAN_FRONTEND=noninteractive"] * len(apt_calls))

    def test_nothing_missing_runs_no_apt(self):
        (self.standins / "installed").write_text("paquet-present\npaquet-a\npaquet-b\n")
        done = self.run_script()
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        self.assertEqual(self.calls(), [])

    def test_waits_for_the_lists_and_archives_locks_saying_so_once(self):
        self.plan("update", f"locked 100 {LISTS}")
        self.plan("install", f"locked 100 {ARCHIVES}", f"locked 100 {ARCHIVES}")
        done = self.run_script()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.calls(), ["update", "update", "install", "install", "install"])
        self.assert_apt_calls_are_sound()
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "installation de : paquet-a paquet-b")
        self.assertEqual(sum(WAITING in line for line in lines), 1, done.stdout)
        self.assertEqual(lines[-1], "paquets installés")  # apt's own output goes through
        self.assertEqual(done.stderr, "")  # the refusals it waited through are not shown

    def test_apt_errors_are_shown_with_its_status(self):
        cases = [
            # (name, update's outcomes, install's outcomes, status, apt's calls, stderr, waited)
            ("update fails", ["broken 100"], [], 100,
             ["update"], "E: Unable to locate package paquet-absent\n", False),
            ("installation fails", [], ["broken 101"], 101,
             ["update", "install"], "E: Unable to locate package paquet-absent\n", False),
            ("installation fails after waiting", [], [f"locked 100 {ARCHIVES}", "broken 102"], 102,
             ["update", "install", "install"], "E: Unable to locate package paquet-absent\n", True),
            # The update waits for its own lock only, the installation for its own.
            ("update refused for another lock", [f"locked 100 {ARCHIVES}"], [], 100,
             ["update"], f"E: Could not get lock {ARCHIVES}. It is held by process 4242 (apt-get)\n"
                         "E: Unable to lock directory /var/cache/apt/archives/\n", False),
            ("warnings of a success", ["warning 0"], ["warning 0"], 0,
             ["update", "install"], "W: un avertissement d'apt\n" * 2, False),
        ]
        for name, update, install, status, calls, stderr, waited in cases:
            with self.subTest(name):
                self.forget_calls()
                self.plan("update", *update)
                self.plan("install", *install)
                done = self.run_script()
                self.assertEqual((done.returncode, done.stderr), (status, stderr))
                self.assertEqual(self.calls(), calls)
                self.assert_apt_calls_are_sound()
                # Said once when it waited; dpkg's locks held on this machine meanwhile may make
                # it say so too, never more than once.
                said = done.stdout.count(WAITING)
                if waited:
                    self.assertEqual(said, 1, done.stdout)
                else:
                    self.assertLessEqual(said, 1, done.stdout)

    def test_a_package_listed_with_a_command_is_wanted_where_the_command_is_missing(self):
        # The machine's commands stay on PATH: the commands of the cases are named so that none
        # of them is among those.
        commands = self.tmp / "commands"
        commands.mkdir()
        self.write_program(commands / "zorvik-node", "#!/bin/sh\n")
        cases = [
            # (name, lines of packages.txt besides paquet-present, installed, packages installed)
            ("command found", ["nodejs zorvik-node"], [], []),
            ("command missing", ["npm zorvik-npm"], [], ["npm"]),
            ("command missing, package installed", ["npm zorvik-npm"], ["npm"], []),
            ("as on a machine whose Node.js carries npm", ["nodejs zorvik-node", "paquet-a", "npm zorvik-npm"],
             [], ["paquet-a", "npm"]),
            ("extra spaces", ["  npm \t zorvik-npm  "], [], ["npm"]),
        ]
        for name, lines, installed, installs in cases:
            with self.subTest(name):
                self.forget_calls()
                (self.tmp / "scripts" / "packages.txt").write_text(
                    "".join(f"{line}\n" for line in ["# Des paquets.", "paquet-present", *lines]))
                (self.standins / "installed").write_text("".join(f"{p}\n" for p in ["paquet-present", *installed]))
                done = self.run_script(path_before=commands)
                self.assertEqual(done.returncode, 0, done.stderr)
                if installs:
                    self.assertEqual(self.calls(), ["update", "install"])
                    self.assert_apt_calls_are_sound(installs)
                    self.assertEqual(done.stdout.splitlines()[0], f"installation de : {' '.join(installs)}")
                else:
                    self.assertEqual((done.stdout, done.stderr), ("", ""))
                    self.assertEqual(self.calls(), [])

    def test_a_user_runs_apt_through_sudo(self):
        self.plan("install", f"locked 100 {ARCHIVES}")
        done = self.run_script(as_user=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.calls(sudo=True), ["sudo", "update", "sudo", "install", "sudo", "install"])
        self.assert_apt_calls_are_sound()


if __name__ == "__main__":
    unittest.main()
