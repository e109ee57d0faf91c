#!/usr/bin/python3
"""scripts/install-user as a user runs it, with packages whose installer is this build's
zorvik-fichiers-install: the installation is the program's own, so a version that another process
runs from is kept, a link planted at the tree's lock, at the launcher or at `current` is never
followed (a file outside the tree stays as it was), a pipe or a link to a device at the launcher
is replaced and at the start-at-log-in entry left as it is, never read. The installation's own
install command uninstalls it, although it runs from the version it removes, and entries it cannot
read never stop it. Every step that fails
(tar, a full TMPDIR or one mounted noexec, a missing, empty, truncated, crashing or unstartable
installer, a build folder it may not write into) stops the script with a sentence of its own and a
failure status. A run that waits on a pipe fails within seconds. Its folder in TMPDIR goes at every
end, and what a killed run left at the next run. Arguments it cannot take are refused with their cause (no build, an
unfinished one, a version of the wrong form, or not the build's), and this build, when it has the
program, installs as the version it was configured to report. A program that embeds the placeholder
page in place of the interface is refused, by scripts/package too.

  install_user_test.py --installer PATH [--build-dir DIR --program PATH --program-version VERSION]
"""

import argparse
import filecmp
import io
import os
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[3]
INSTALLER = None
# This build, its program and the version it was configured to report; None without the program.
BUILD_DIR = None
PROGRAM = None
PROGRAM_VERSION = None
USAGE = ("usage : scripts/install-user --package PAQUET [--version VERSION] | --build-dir DOSSIER "
         "[--version VERSION]\n")
LAUNCHER = "quebec.zorvik.fichiers.desktop"


def how_to_quit(root):
    """How a refusal tells the user to quit the program that runs from a version of `root`."""
    return (f"« Quitter Zorvik Fichiers » dans le menu de son icône ou de son lanceur, ou "
            f"'{root / 'current' / 'bin' / 'zorvik-fichiers'}' --quit")


def install_refused(version, root):
    """The refusal of a package for `version`, which a program of `root` runs from."""
    return (f"la version {version} est en cours d’exécution : quittez-la ({how_to_quit(root)}), "
            "puis installez-la de nouveau, ou installez une version plus récente\n")


def entry_left(entry, cause):
    """What the uninstallation says of an entry it could not remove: its cause, and how to remove
    it by hand, the command being gone with the program."""
    return (f"l’entrée « {entry} » reste : {cause}\n"
            f"pour retirer à la main l’entrée « {entry} », si elle n’est pas à vous : rm -f -- '{entry}'\n")


def own_autostart_entry(program):
    """The start-at-log-in entry exactly as version 0.1.0-beta.5 wrote it for `program` (a path
    that needs no escaping)."""
    return ("[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\n"
            "Comment=Zorvik Fichiers — client de synchronisation de bureau\n"
            f'Exec="{program}" --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n')


def own_launcher(program):
    """The launcher exactly as version 0.1.0-beta.5 wrote it for `program` of an installed tree."""
    icon = Path(program).parents[1] / "share/icons/hicolor/256x256/apps/quebec.zorvik.fichiers.png"
    return ("[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\n"
            "Comment=Zorvik Fichiers — client de synchronisation de bureau\n"
            f'Exec="{program}"\nIcon={icon}\nTerminal=false\nCategories=Network;FileTransfer;\n'
            "StartupNotify=false\n")


def tmpfs_available():
    """Whether a tmpfs of our own can be mounted in a mount namespace (as root, or as the root of
    a user namespace)."""
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                            "mount -t tmpfs -o size=64k tmpfs /mnt"], capture_output=True, timeout=30)
    return probe.returncode == 0


class InstallUser(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="installation-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.canary = self.tmp / "temoin"
        self.canary.write_text("à garder")
        self.home(0)

    def home(self, n):
        """A fresh user: HOME and its XDG folders."""
        home = self.tmp / f"maison-{n}"
        self.data = home / ".local" / "share"
        self.root = self.data / "zorvik-fichiers"
        self.applications = self.data / "applications"
        # No wait for a program's late mark in a PID namespace of its own (a container's): no test
        # here is about it, and the test build honours the variable.
        self.env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(self.data),
                        XDG_CONFIG_HOME=str(home / ".config"), ZORVIK_TEST_LATE_MARK_GRACE_MS="0")
        home.mkdir()

    def package(self, version, installer=True, compressed=False, installer_file=None, says=None):
        """A package of a tree whose program prints `version` (or `says`), with this build's
        installer (or `installer_file` in its place)."""
        suffix = ".tar.gz" if compressed else ".tar"
        path = self.tmp / f"zorvik-fichiers-{version}-linux-x86_64{suffix}"
        options = {"mode": "w:gz", "compresslevel": 1} if compressed else {"mode": "w"}
        with tarfile.open(path, **options) as tar:
            program = f"#!/bin/sh\necho {says or version}\n".encode()
            entry = tarfile.TarInfo("bin/zorvik-fichiers")
            entry.size, entry.mode = len(program), 0o755
            tar.addfile(entry, io.BytesIO(program))
            if installer:
                tar.add(installer_file or INSTALLER, "bin/zorvik-fichiers-install")
        return path

    def install(self, package, version=None, env=None, prefix=(), timeout=120):
        """Runs install-user; past `timeout` seconds the run and every process it started (an
        installer blocked on a pipe, say) are killed and the test fails, saying so."""
        args = [*prefix, str(SOURCE / "scripts" / "install-user"), "--package", str(package)]
        if version:
            args += ["--version", version]
        with subprocess.Popen(args, env=env or self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, start_new_session=True) as run:
            try:
                out, err = run.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.communicate()
                self.fail(f"install-user still runs after {timeout} s: it waits (on a pipe, a device?)")
        return subprocess.CompletedProcess(args, run.returncode, out, err)

    def install_beside_a_pipe(self, package, version=None):
        """An installation that must never wait on the pipe or the device it finds: it fails the
        test within seconds if it does, whatever the time-out of the whole run."""
        return self.install(package, version, timeout=30)

    def installed(self, package, version):
        done = self.install(package, version)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        return done

    def started(self):
        return subprocess.run([self.root / "current" / "bin" / "zorvik-fichiers"], capture_output=True,
                              text=True, timeout=30).stdout.strip()

    def versions(self):
        folder = self.root / "versions"
        return sorted(p.name for p in folder.iterdir()) if folder.exists() else []

    def run_from(self, version):
        """A program running from the installed `version` (a copy of sleep), ended with the test:
        its path and its process."""
        running = self.root / "versions" / version / "bin" / "zorvik-veille"
        shutil.copy("/bin/sleep", running)
        sleeper = subprocess.Popen([running, "600"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        return running, sleeper

    def test_a_package_installs_with_its_launcher(self):
        done = self.install(self.package("1.0.0", compressed=True))  # the version from the name
        program = self.root / "current" / "bin" / "zorvik-fichiers"
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"Zorvik Fichiers 1.0.0 installé : {program}\n", ""))
        self.assertEqual(os.readlink(self.root / "current"), "versions/1.0.0")
        self.assertEqual(self.started(), "1.0.0")
        self.assertIn(f'\nExec="{program}"\n', (self.applications / LAUNCHER).read_text())

    def test_a_version_another_process_runs_from_is_kept(self):
        self.installed(self.package("1.0.0"), "1.0.0")
        running, sleeper = self.run_from("1.0.0")
        self.installed(self.package("2.0.0"), "2.0.0")

        again = self.install(self.package("1.0.0"), "1.0.0")
        self.assertEqual((again.returncode, again.stderr), (1, install_refused("1.0.0", self.root)))
        self.installed(self.package("3.0.0"), "3.0.0")
        self.assertEqual(self.versions(), ["1.0.0", "2.0.0", "3.0.0"])
        self.assertEqual(os.readlink(f"/proc/{sleeper.pid}/exe"), str(running))
        self.assertEqual(self.started(), "3.0.0")

    def test_a_planted_link_is_never_followed(self):
        outside = self.tmp / "ailleurs"
        outside.mkdir()
        (outside / "fichier").write_text("à garder")
        lock_refused = "installation impossible (verrou d’installation) : " \
                       "Too many levels of symbolic links (os error 40)\n"
        cases = [
            # (what is planted, its path, how, the installer's message)
            ("lock", lambda: self.root / ".installation.lock", "symlink", lock_refused),
            ("launcher", lambda: self.applications / LAUNCHER, "symlink", ""),
            ("launcher", lambda: self.applications / LAUNCHER, "hard_link", ""),
            ("current", lambda: self.root / "current", "folder_link", ""),
        ]
        for n, (name, where, how, error) in enumerate(cases, start=1):
            with self.subTest(name=name, how=how):
                self.canary.write_text("à garder")
                self.home(n)
                path = where()
                path.parent.mkdir(parents=True, exist_ok=True)
                if how == "symlink":
                    path.symlink_to(self.canary)
                elif how == "hard_link":
                    os.link(self.canary, path)
                else:
                    path.symlink_to(outside)
                done = self.install(self.package("1.0.0"), "1.0.0")
                self.assertEqual(self.canary.read_text(), "à garder")
                self.assertEqual(sorted(p.name for p in outside.iterdir()), ["fichier"])
                self.assertEqual((outside / "fichier").read_text(), "à garder")
                if error:
                    self.assertEqual((done.returncode, done.stderr), (1, error))
                    self.assertEqual(self.versions(), [])
                    continue
                self.assertEqual(self.started(), "1.0.0")
                self.assertEqual(os.readlink(self.root / "current"), "versions/1.0.0")
                if name == "launcher":
                    # What the user put at the launcher is theirs: it stays, told in one line.
                    self.assertEqual((done.returncode, done.stderr),
                                     (0, f'entrée gardée telle quelle ("{path}"): '
                                         "ce n’est pas celle qu’écrit Zorvik Fichiers\n"))
                    self.assertEqual(path.is_symlink(), how == "symlink")
                    self.assertEqual(self.canary.stat().st_nlink, 2 if how == "hard_link" else 1)
                else:
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                # Nothing else stays beside the launcher.
                self.assertEqual(sorted(p.name for p in self.applications.iterdir()), [LAUNCHER])
                if path.is_symlink() or how == "hard_link":
                    path.unlink()

    def test_a_pipe_or_a_device_at_an_entry_is_never_read(self):
        autostart = lambda: Path(self.env["XDG_CONFIG_HOME"]) / "autostart" / LAUNCHER
        cases = [
            # (where, what is planted, the warning): what stands at an entry and is not the
            # program's own stays, with a warning, and is never opened.
            ("autostart", autostart, "pipe", "lancement au démarrage non mis à jour"),
            ("autostart", autostart, "link_to_dev_zero", "lancement au démarrage non mis à jour"),
            ("launcher", lambda: self.applications / LAUNCHER, "pipe", "lanceur non écrit"),
        ]
        for n, (name, where, how, warning) in enumerate(cases, start=1):
            with self.subTest(name=name, how=how):
                self.home(100 + n)
                path = where()
                path.parent.mkdir(parents=True)
                if how == "pipe":
                    os.mkfifo(path)
                else:
                    path.symlink_to("/dev/zero")
                before = path.lstat().st_mode
                done = self.install_beside_a_pipe(self.package("1.0.0"), "1.0.0")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, f'{warning} ("{path}"): ce n’est pas un fichier ordinaire\n')
                self.assertEqual(path.lstat().st_mode, before)
                self.assertEqual(sorted(p.name for p in path.parent.iterdir()), [LAUNCHER])
                # The tree's lock is free again.
                again = self.install_beside_a_pipe(self.package("2.0.0"), "2.0.0")
                self.assertEqual((again.returncode, again.stderr), (0, done.stderr))
                self.assertEqual(self.started(), "2.0.0")

    def uninstall(self, user=None, installer=None):
        """The installation's own install command (or `installer`), as the user runs it to
        uninstall; as `user` (a uid) when given."""
        def as_user():
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
        command = installer or self.root / "current" / "bin" / "zorvik-fichiers-install"
        return subprocess.run([command, "--uninstall"], env=self.env, capture_output=True, text=True,
                              timeout=120, preexec_fn=as_user if user is not None else None)

    def test_the_installation_uninstalls_itself(self):
        self.installed(self.package("1.0.0"), "1.0.0")
        self.installed(self.package("2.0.0"), "2.0.0")
        # Another program running from the version keeps it, whatever command asks.
        _, sleeper = self.run_from("2.0.0")
        refused = self.uninstall()
        self.assertEqual((refused.returncode, refused.stderr),
                         (1, "désinstallation impossible : la version 2.0.0 est en cours d’exécution ; "
                             f"quittez-la d’abord ({how_to_quit(self.root)})\n"))
        self.assertEqual(self.versions(), ["1.0.0", "2.0.0"])
        sleeper.kill()
        sleeper.wait()

        done = self.uninstall()
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"Zorvik Fichiers désinstallé : {self.root}\n", ""))
        # Nothing of the installation is left, not even its emptied folder.
        self.assertFalse(os.path.lexists(self.root))
        self.assertFalse(os.path.lexists(self.applications / LAUNCHER))

    def test_another_build_of_the_installed_version_takes_its_place(self):
        """A build of the installed version, changed and installed again, replaces it while no
        program runs from it; while one does, the refusal says how to quit it, or to install a newer
        version. The previous version stays."""
        self.installed(self.package("1.0.0"), "1.0.0")
        self.installed(self.package("2.0.0"), "2.0.0")
        self.installed(self.package("2.0.0", says="2.0.0 modifiée"), "2.0.0")
        self.assertEqual(self.started(), "2.0.0 modifiée")
        self.assertEqual(self.versions(), ["1.0.0", "2.0.0"])
        _, sleeper = self.run_from("2.0.0")
        refused = self.install(self.package("2.0.0", says="2.0.0 encore"), "2.0.0")
        self.assertEqual((refused.returncode, refused.stdout, refused.stderr),
                         (1, "", install_refused("2.0.0", self.root)))
        self.assertEqual(self.started(), "2.0.0 modifiée")
        sleeper.kill()
        sleeper.wait()
        self.installed(self.package("2.0.0", says="2.0.0 encore"), "2.0.0")
        self.assertEqual(self.started(), "2.0.0 encore")
        self.assertEqual(self.versions(), ["1.0.0", "2.0.0"])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "root needed, to mount an overlay")
    def test_a_version_that_cannot_be_set_aside_keeps_the_installation_whole(self):
        """An installation whose first version lies in an overlay's lower layer (a container's
        image), where a folder cannot be renamed (EXDEV), and whose current one lies in its upper
        layer: the uninstallation cannot set the first aside, so it removes nothing, and the
        current version still starts."""
        self.installed(self.package("1.0.0"), "1.0.0")
        for folder in ("dessus", "travail"):
            (self.tmp / folder).mkdir()
        script = (
            'root="$1" upper="$2" work="$3" install_user="$4" package="$5"\n'
            'mount -t overlay overlay -o "lowerdir=$root,upperdir=$upper,workdir=$work" "$root" || exit 99\n'
            '"$install_user" --package "$package" --version 2.0.0 >/dev/null || exit 98\n'
            '"$root/current/bin/zorvik-fichiers-install" --uninstall\n'
            'echo "status $?"\n'
            'ls -A "$root/versions"\n'
            '"$root/current/bin/zorvik-fichiers"\n')
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", self.root,
             self.tmp / "dessus", self.tmp / "travail", SOURCE / "scripts" / "install-user",
             self.package("2.0.0")],
            env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, "status 1\n1.0.0\n2.0.0\n2.0.0\n",
                          "désinstallation impossible : « 1.0.0 » n’a pas pu être mis à l’écart : "
                          "Invalid cross-device link (os error 18) ; rien n’a été supprimé\n"))
        self.assertTrue((self.applications / LAUNCHER).exists())

    def test_the_install_command_names_a_missing_value(self):
        for option in ("--package", "--version"):
            with self.subTest(option=option):
                done = subprocess.run([INSTALLER, option], env=self.env, capture_output=True, text=True,
                                      timeout=30)
                self.assertEqual((done.returncode, done.stdout, done.stderr.splitlines()[0]),
                                 (2, "", f"valeur manquante après {option}"))

    def test_entries_that_cannot_be_read_never_stop_the_uninstallation(self):
        """As a user who cannot read the files behind the entries: a link at an entry stays, never
        read, and is named as the user's; a file there that cannot be read or removed stays, named
        with its cause and a failure status, at every run, while the program itself goes with the
        other entry."""
        user = 65534 if os.geteuid() == 0 else None  # nobody, for whom root's files are unreadable
        autostart = Path(self.env["XDG_CONFIG_HOME"]) / "autostart" / LAUNCHER
        launcher = self.applications / LAUNCHER
        secret = self.tmp / "secret.desktop"
        secret.write_text("[Desktop Entry]\nType=Application\nExec=/bin/true\n")
        secret.chmod(0o600 if user is not None else 0)
        self.addCleanup(secret.chmod, 0o600)
        self.tmp.chmod(0o711)
        uninstalled = f"Zorvik Fichiers désinstallé : {self.root}\n"
        nothing = f"aucune version installée : {self.root}\n"
        users = "l’entrée « {} » reste : ce n’est pas celle qu’écrit Zorvik Fichiers, elle est à vous\n"

        def give_home():
            if user is not None:
                for folder, dirs, files in os.walk(self.tmp / "maison-0"):
                    for name in [folder, *(os.path.join(folder, n) for n in dirs + files)]:
                        os.lchown(name, user, user)

        self.installed(self.package("1.0.0"), "1.0.0")
        autostart.parent.mkdir(parents=True)
        autostart.symlink_to(secret)
        launcher.unlink()
        launcher.symlink_to(secret)
        give_home()
        done = self.uninstall(user)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, uninstalled + users.format(launcher) + users.format(autostart), ""))
        self.assertEqual(self.versions(), [])
        self.assertEqual((os.readlink(launcher), os.readlink(autostart)), (str(secret), str(secret)))
        # Once `current` is gone, another copy of the command finds the links as they were.
        again = self.uninstall(user, installer=INSTALLER)
        self.assertEqual((again.returncode, again.stdout, again.stderr),
                         (0, nothing + users.format(launcher) + users.format(autostart), ""))

        # A file at the launcher that cannot be read: told with its path, and the program and
        # start at log-in still go.
        launcher.unlink()
        autostart.unlink()
        self.installed(self.package("2.0.0"), "2.0.0")
        launcher.unlink()
        shutil.copy(secret, launcher)
        launcher.chmod(0o600 if user is not None else 0)
        autostart.write_text(own_autostart_entry(self.root / "current" / "bin" / "zorvik-fichiers"))
        give_home()
        if user is not None:
            os.chown(launcher, 0, 0)
        unreadable = entry_left(launcher, "Permission denied (os error 13)")
        done = self.uninstall(user)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (1, uninstalled, unreadable))
        self.assertTrue(launcher.exists())
        self.assertFalse(os.path.lexists(autostart))
        self.assertFalse(os.path.lexists(self.root))
        again = self.uninstall(user, installer=INSTALLER)
        self.assertEqual((again.returncode, again.stdout, again.stderr), (1, nothing, unreadable))
        if user is None:
            return
        # The program's own entry in a folder the user may not change: it stays, told.
        launcher.unlink()
        self.installed(self.package("3.0.0"), "3.0.0")
        autostart.write_text(own_autostart_entry(self.root / "current" / "bin" / "zorvik-fichiers"))
        give_home()
        autostart.parent.chmod(0o555)
        self.addCleanup(autostart.parent.chmod, 0o755)
        done = self.uninstall(user)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, uninstalled, entry_left(autostart, "Permission denied (os error 13)")))
        self.assertTrue(autostart.exists())
        self.assertFalse(launcher.exists())

    def test_the_entries_are_the_programs_only_when_they_start_it(self):
        """The program's texts at the entries (as a released version wrote them) are its own only
        where they start the program: a copy whose Exec is a wrapper of the user's stays theirs
        through an installation, an update and the uninstallation, each saying so; for the
        installation's program, or a build of it (this build's program, copied elsewhere), they are
        the program's: rewritten to this version's text, then removed."""
        autostart = Path(self.env["XDG_CONFIG_HOME"]) / "autostart" / LAUNCHER
        launcher = self.applications / LAUNCHER
        current = self.root / "current" / "bin" / "zorvik-fichiers"
        wrapper = self.tmp / "maison-0" / "bin" / "zorvik-wrapper"
        wrapper.parent.mkdir(parents=True)
        wrapper.write_text(f'#!/bin/sh\nsleep 30\nexec "{current}" "$@"\n')
        wrapper.chmod(0o755)
        autostart.parent.mkdir(parents=True)
        self.applications.mkdir(parents=True)
        mine = {launcher: own_launcher(wrapper), autostart: own_autostart_entry(wrapper)}
        for entry, text in mine.items():
            entry.write_text(text)
        kept = "".join(f'entrée gardée telle quelle ("{entry}"): '
                       "ce n’est pas celle qu’écrit Zorvik Fichiers\n" for entry in (launcher, autostart))
        for version in ("1.0.0", "2.0.0"):
            done = self.install(self.package(version), version)
            self.assertEqual((done.returncode, done.stderr), (0, kept))
        users = "l’entrée « {} » reste : ce n’est pas celle qu’écrit Zorvik Fichiers, elle est à vous\n"
        done = self.uninstall()
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"Zorvik Fichiers désinstallé : {self.root}\n" + users.format(launcher) +
                          users.format(autostart), ""))
        self.assertEqual({entry: entry.read_text() for entry in mine}, mine)

        programs = [current]
        if PROGRAM:
            build = self.tmp / "compilation" / "zorvik-fichiers"
            build.parent.mkdir()
            shutil.copy(PROGRAM, build)
            programs.append(build)
        for program in programs:
            with self.subTest(program=str(program)):
                launcher.write_text(own_launcher(current))
                autostart.write_text(own_autostart_entry(program))
                self.installed(self.package("3.0.0"), "3.0.0")
                self.assertIn(f'\nExec="{current}"\n', launcher.read_text())
                self.assertIn("\nActions=quit;\n", launcher.read_text())
                self.assertIn(f'\nExec="{current}" --autostart\nTryExec={current}\n', autostart.read_text())
                done = self.uninstall()
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (0, f"Zorvik Fichiers désinstallé : {self.root}\n", ""))
                self.assertFalse(os.path.lexists(launcher))
                self.assertFalse(os.path.lexists(autostart))

    def assert_stopped(self, done, sentence):
        """A failed run: a status other than 0, the sentence on standard error, nothing installed."""
        self.assertNotEqual(done.returncode, 0, done.stderr)
        self.assertIn(sentence, done.stderr)
        self.assertFalse((self.root / "current").exists())

    def test_every_failing_step_stops_with_a_sentence(self):
        package = self.package("1.0.0")
        # A package cut in the middle of its installer, as a download that stopped.
        truncated = self.tmp / "zorvik-fichiers-1.0.1-linux-x86_64.tar"
        truncated.write_bytes(package.read_bytes()[: package.stat().st_size // 2])
        self.assert_stopped(self.install(truncated),
                            "paquet de mise à jour illisible : tar: Unexpected EOF in archive")

        # A tar that reports success for a short file: the size of the package's entry catches it.
        fake_bin = self.tmp / "faux-tar"
        fake_bin.mkdir()
        (fake_bin / "tar").write_text(
            f"#!/bin/sh\n{shutil.which('tar')} \"$@\" || exit\n"
            "for f in \"$TMPDIR\"/*/installateur/bin/zorvik-fichiers-install; do\n"
            "  [ -f \"$f\" ] && truncate -s 1000 \"$f\"\ndone\nexit 0\n")
        (fake_bin / "tar").chmod(0o755)
        own_tmp = self.tmp / "tmp"
        own_tmp.mkdir()
        env = dict(self.env, PATH=f"{fake_bin}:{os.environ['PATH']}", TMPDIR=str(own_tmp))
        size = Path(INSTALLER).stat().st_size
        self.assert_stopped(self.install(package, env=env),
                            f"l’installateur extrait du paquet est incomplet (1000 octets sur {size})")

        # An installer that crashes.
        crashing = self.tmp / "plante"
        crashing.write_text("#!/bin/sh\nkill -SEGV $$\n")
        crashing.chmod(0o755)
        done = self.install(self.package("1.0.2", installer_file=crashing))
        self.assert_stopped(done, "l’installateur s’est arrêté sur le signal 11 avant d’avoir fini")
        self.assertEqual(done.returncode, 139)

        # A pipe given as the package: refused at once.
        pipe = self.tmp / "zorvik-fichiers-1.0.3-linux-x86_64.tar"
        os.mkfifo(pipe)
        self.assert_stopped(self.install_beside_a_pipe(pipe),
                            "paquet de mise à jour illisible : ce n’est pas un fichier ordinaire")

    def test_an_installer_that_cannot_start_stops_with_its_own_sentence(self):
        def installer(name, content, mode=0o755):
            path = self.tmp / name
            path.write_bytes(content)
            path.chmod(mode)
            return path
        elf = b"\x7fELF\x02\x01\x01\x00" + bytes(56)  # an ELF header for no machine of ours
        cases = [
            # (name, installer, status, the sentence that ends the output)
            ("empty", installer("vide", b""), 1,
             "l’installateur du paquet (bin/zorvik-fichiers-install) est vide : le paquet est abîmé"),
            ("not_executable", installer("lecture-seule", b"#!/bin/sh\nexit 0\n", 0o644), 1,
             "l’installateur du paquet (bin/zorvik-fichiers-install) n’a pas la permission d’être lancé : "
             "le paquet est abîmé"),
            ("another_machine", installer("autre-machine", elf), 126,
             "l’installateur du paquet (bin/zorvik-fichiers-install) n’a pas pu être lancé : ce n’est pas un "
             "programme pour cet ordinateur, ou /tmp ne permet pas d’y lancer un programme"),
            ("missing_interpreter", installer("sans-interprete", b"#!/nulle/part/interprete\n"), 127,
             "l’installateur du paquet (bin/zorvik-fichiers-install) n’a pas pu être lancé : il lui manque "
             "sur cet ordinateur un programme ou une bibliothèque"),
        ]
        for n, (name, path, status, sentence) in enumerate(cases, start=1):
            with self.subTest(name=name):
                env = dict(self.env)
                env.pop("TMPDIR", None)  # the sentence names /tmp
                done = self.install(self.package(f"1.0.{n}", installer_file=path), env=env)
                self.assert_stopped(done, sentence)
                self.assertEqual((done.returncode, done.stderr.splitlines()[-1]), (status, sentence))

    @unittest.skipUnless(tmpfs_available(), "no tmpfs of our own can be mounted here")
    def test_a_temporary_folder_mounted_noexec_is_named_not_the_package(self):
        mount = self.tmp / "sans-programmes"
        mount.mkdir()
        script = 'mount -t tmpfs -o noexec,size=256m tmpfs "$1" && shift && exec "$@"'
        prefix = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh", str(mount)]
        done = self.install(self.package("1.0.0"), env=dict(self.env, TMPDIR=str(mount)), prefix=prefix)
        self.assert_stopped(done, f"impossible de lancer l’installateur depuis {mount}, qui ne permet pas "
                                  "d’y lancer un programme (monté noexec ?) : choisissez un autre dossier "
                                  "temporaire avec TMPDIR")
        self.assertEqual(done.returncode, 1)
        self.assertNotIn("le paquet ne contient pas", done.stderr)

    @unittest.skipUnless(tmpfs_available(), "no tmpfs of our own can be mounted here")
    def test_a_full_temporary_folder_stops_with_a_sentence(self):
        package = self.package("1.0.0")
        mount = self.tmp / "petit"
        mount.mkdir()
        # (tmpfs size, bytes written into it first): full, and a little room left.
        for size, filler in [("1m", 1 << 20), ("256k", 0)]:
            with self.subTest(size=size, filler=filler):
                script = ('mount -t tmpfs -o size="$1" tmpfs "$2" && '
                          'head -c "$3" /dev/zero >"$2/plein" 2>/dev/null; shift 3; exec "$@"')
                prefix = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh",
                          size, str(mount), str(filler)]
                done = self.install(package, env=dict(self.env, TMPDIR=str(mount)), prefix=prefix)
                self.assert_stopped(done, str(mount))
                self.assertRegex(done.stderr, "^(impossible de créer un dossier temporaire|"
                                              "impossible d’extraire l’installateur du paquet)")

    def waiting_installer(self, ready):
        """An installer that says it runs (the file `ready` made) and waits, for a run to be stopped
        while it installs."""
        path = self.tmp / "attente"
        path.write_text(f"#!/bin/sh\n: >'{ready}'\nexec sleep 120\n")
        path.chmod(0o755)
        return path

    def stopped_while_it_installs(self, package, env, ready, signal_number):
        """install-user started with `package`, whose installer waits, and every process of the run
        sent `signal_number` once that installer runs, as a closed terminal or a kill does; its
        status."""
        ready.unlink(missing_ok=True)
        args = [str(SOURCE / "scripts" / "install-user"), "--package", str(package)]
        with subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True) as run:
            try:
                for _ in range(600):
                    if ready.exists() or run.poll() is not None:
                        break
                    time.sleep(0.1)
                self.assertTrue(ready.exists(), "the waiting installer never started")
                os.killpg(run.pid, signal_number)
                return run.wait(timeout=60)
            finally:
                if run.poll() is None:
                    os.killpg(run.pid, signal.SIGKILL)

    def run_folders(self, temporary):
        return sorted(p.name for p in temporary.iterdir() if p.name.startswith("zorvik-install-user-"))

    def hold_lock(self, path):
        """A process that holds the lock of the file `path` (flock, as a run of install-user holds its
        folder's) until the test ends, in a PID namespace of its own where the machine allows one
        (as a run in a sandbox that shares TMPDIR): its process."""
        own_namespace = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                                       capture_output=True, timeout=30).returncode == 0
        prefix = ["unshare", "--pid", "--fork", "--mount-proc"] if own_namespace else []
        holder = subprocess.Popen([*prefix, "flock", str(path), "sleep", "600"], start_new_session=True)
        self.addCleanup(self.end_holder, holder)
        for _ in range(600):
            if subprocess.run(["flock", "-n", "-s", str(path), "true"]).returncode != 0:
                return holder
            time.sleep(0.1)
        self.fail(f"the lock of {path} was never taken")

    @staticmethod
    def end_holder(holder):
        """Ends the process that hold_lock started, with every process of its own."""
        if holder.poll() is None:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()

    def test_the_temporary_folder_goes_at_every_end(self):
        """A run stopped by INT, TERM or HUP removes its folder in TMPDIR and ends by that signal. A
        run killed (KILL) leaves it, and the next run removes it: only the folders of its own name
        whose run is gone, never another's, nor those of a run that still goes on (its lock held by
        another process, in another PID namespace where one can be made, where its process number
        tells nothing), nor one whose lock is not there yet; once that run has ended, its folder
        goes too."""
        temporary = self.tmp / "tmp"
        temporary.mkdir()
        ready = self.tmp / "lance"
        env = dict(self.env, TMPDIR=str(temporary))
        package = self.package("1.0.0", installer_file=self.waiting_installer(ready))
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal_number.name):
                self.assertEqual(self.stopped_while_it_installs(package, env, ready, signal_number),
                                 -signal_number)
                self.assertEqual(list(temporary.iterdir()), [])

        self.assertEqual(self.stopped_while_it_installs(package, env, ready, signal.SIGKILL), -signal.SIGKILL)
        self.assertEqual(len(self.run_folders(temporary)), 1)
        gone = "zorvik-install-user-termine123"  # a run killed as the one above
        going_on = "zorvik-install-user-enCours123"
        others = [going_on, "zorvik-install-user-nouveau123", "zorvik-install-user-autre", "tmp.abcdef"]
        for name in [gone, *others]:
            (temporary / name).mkdir()
            (temporary / name / "fichier").write_text("à garder")
        for name in (gone, going_on):
            (temporary / name / ".en-cours").write_text("")
        holder = self.hold_lock(temporary / going_on / ".en-cours")
        done = self.install(self.package("1.0.0"), env=env)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(sorted(p.name for p in temporary.iterdir()), sorted(others))

        self.end_holder(holder)
        done = self.install(self.package("1.0.0"), env=env)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(sorted(p.name for p in temporary.iterdir()), sorted(others[1:]))

        # A run of install-user itself that goes on (its installer waiting): another run leaves its
        # folder, which goes at its end.
        ready.unlink(missing_ok=True)
        waiting = self.package("2.0.0", installer_file=self.waiting_installer(ready))
        going = subprocess.Popen([str(SOURCE / "scripts" / "install-user"), "--package", str(waiting)], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.end_holder, going)
        for _ in range(600):
            if ready.exists() or going.poll() is not None:
                break
            time.sleep(0.1)
        self.assertTrue(ready.exists(), "the waiting installer never started")
        its = self.run_folders(temporary)
        done = self.install(self.package("1.0.0"), env=env)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(self.run_folders(temporary), its)
        os.killpg(going.pid, signal.SIGTERM)
        self.assertEqual(going.wait(timeout=60), -signal.SIGTERM)
        self.assertEqual(sorted(p.name for p in temporary.iterdir()), sorted(others[1:]))

    def test_a_build_folder_that_cannot_be_written_is_named(self):
        """cmake --install writes into the build's folder (the list of what it installed): where
        the user may not write there, the sentence names that folder and CMake's whole cause, not
        TMPDIR. Run as a user without privileges (nobody, where the tests run as root)."""
        build = Path(self.fake_build("compilation", ""))
        (build / "cmake_install.cmake").write_text(
            f'file(INSTALL DESTINATION "${{CMAKE_INSTALL_PREFIX}}/bin" TYPE PROGRAM FILES "{INSTALLER}")\n'
            f'file(WRITE "{build}/install_manifest.txt" "${{CMAKE_INSTALL_PREFIX}}/bin/zorvik-fichiers-install")\n')
        temporary = self.tmp / "tmp"
        temporary.mkdir()
        user = 65534 if os.geteuid() == 0 else None
        if user is None:
            build.chmod(0o555)
            self.addCleanup(build.chmod, 0o755)
        else:
            self.tmp.chmod(0o711)
            for folder in (temporary, self.tmp / "maison-0"):
                os.chown(folder, user, user)

        def as_user():
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
        done = subprocess.run([str(SOURCE / "scripts" / "install-user"), "--build-dir", str(build)],
                              env=dict(self.env, TMPDIR=str(temporary)), capture_output=True, text=True,
                              timeout=120, preexec_fn=as_user)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, "", f"impossible de copier la compilation {build} (cmake --install) : file failed to "
                                 f"open for writing (Permission denied): {build}/install_manifest.txt ; cmake "
                                 "--install écrit dans le dossier de la compilation : lancez l’installation avec "
                                 "un utilisateur qui peut y écrire\n"))
        self.assertEqual(self.run_folders(temporary), [])
        self.assertFalse(self.root.exists())

    def test_a_package_without_the_installer_or_arguments_is_refused(self):
        done = self.install(self.package("1.0.0", installer=False), "1.0.0")
        self.assertEqual((done.returncode, done.stderr),
                         (1, "le paquet ne contient pas l’installateur (bin/zorvik-fichiers-install)\n"))
        self.assertFalse(self.root.exists())
        done = subprocess.run([str(SOURCE / "scripts" / "install-user")], env=self.env, capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 2)

    def run_script(self, *args):
        return subprocess.run([str(SOURCE / "scripts" / "install-user"), *args], env=self.env,
                              capture_output=True, text=True, timeout=300)

    def fake_build(self, name, install_script):
        """A build folder whose installation (`cmake --install`) is `install_script`."""
        build = self.tmp / name
        build.mkdir()
        (build / "cmake_install.cmake").write_text(install_script)
        return str(build)

    def test_arguments_it_cannot_take_are_refused_with_their_cause(self):
        package = str(self.package("1.0.0"))
        unnamed = self.tmp / "paquet.tar"
        shutil.copy(package, unnamed)
        absent = str(self.tmp / "absente")
        unfinished = self.fake_build("inachevee", 'file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/bin" '
                                                  'TYPE PROGRAM FILES "/nulle/part/zorvik-fichiers")\n')
        without_program = self.fake_build("sans-programme", "")  # configured without the desktop libraries
        older_installer = self.tmp / "ancien-installateur"
        older_installer.write_text('#!/bin/sh\necho "argument inconnu : $1" >&2\nexit 2\n')
        older_installer.chmod(0o755)
        older = self.fake_build("ancienne", f'file(INSTALL DESTINATION "${{CMAKE_INSTALL_PREFIX}}/bin" '
                                            f'TYPE PROGRAM FILES "{older_installer}" '
                                            'RENAME zorvik-fichiers-install)\n')
        no_build = (f"aucune compilation dans {absent} : compilez d’abord le programme avec "
                    "« cmake --preset release && cmake --build --preset release », "
                    "puis donnez --build-dir build/release\n")
        version_form = (" ; une version a la forme MAJEUR.MINEUR.CORRECTIF, suivie ou non de -préversion, "
                        "comme 0.1.0-beta.5\n")
        cases = [
            # (name, arguments, status, standard error)
            ("no_arguments", [], 2, USAGE),
            ("version_alone", ["--version", "1.0.0"], 2, USAGE),
            ("package_and_build", ["--package", package, "--build-dir", absent], 2, USAGE),
            ("empty_package", ["--package", ""], 2, USAGE),
            ("unknown_argument", ["--package", package, "--vite"], 2, "argument inconnu : --vite\n" + USAGE),
            ("package_without_value", ["--package"], 2, "valeur manquante après --package\n" + USAGE),
            ("build_dir_without_value", ["--version", "1.0.0", "--build-dir"], 2,
             "valeur manquante après --build-dir\n" + USAGE),
            ("version_without_value", ["--package", package, "--version"], 2,
             "valeur manquante après --version\n" + USAGE),
            ("absent_build", ["--build-dir", absent], 1, no_build),
            ("absent_build_and_a_version", ["--build-dir", absent, "--version", "1.0"], 1, no_build),
            ("unfinished_build", ["--build-dir", unfinished], 1,
             f"la compilation {unfinished} n’est pas terminée (file INSTALL cannot find "
             f"\"/nulle/part/zorvik-fichiers\": No such file or directory) : terminez-la avec "
             f"« cmake --build {unfinished} »\n"),
            ("build_without_the_program", ["--build-dir", without_program], 1,
             f"la compilation {without_program} n’installe pas le programme (bin/zorvik-fichiers-install) : "
             "elle a été configurée sans les bibliothèques du bureau (GTK 3, WebKitGTK, "
             "libayatana-appindicator3, libnotify) ; installez-les (scripts/install-deps), puis "
             "configurez-la et compilez-la de nouveau\n"),
            ("build_older_than_its_version", ["--build-dir", older], 1,
             f"la compilation {older} ne dit pas sa version (bin/zorvik-fichiers-install --program-version : "
             "argument inconnu : --program-version) : elle est antérieure à cette option ; compilez-la de "
             f"nouveau avec « cmake --build {older} »\n"),
            ("version_of_the_wrong_form", ["--package", package, "--version", "1.0"], 2,
             "version invalide : 1.0" + version_form),
            ("name_without_a_version", ["--package", str(unnamed)], 2,
             "le nom du paquet (paquet.tar) ne dit pas sa version, comme "
             "zorvik-fichiers-VERSION-linux-x86_64.tar.gz : donnez-la avec --version\n"),
        ]
        if BUILD_DIR:
            cases.append(("version_not_the_builds", ["--build-dir", BUILD_DIR, "--version", "0.2.0"], 2,
                          f"la compilation {BUILD_DIR} est la version {PROGRAM_VERSION}, pas 0.2.0 : une "
                          "compilation s’installe comme la version qu’elle annonce ; retirez --version, ou "
                          "compilez la version voulue\n"))
        for name, args, status, error in cases:
            with self.subTest(name=name):
                done = self.run_script(*args)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, "", error))
                self.assertFalse(self.root.exists())

    def test_a_program_without_its_interface_is_refused(self):
        """A program that embeds the placeholder page in place of the interface (a build configured
        with ZORVIK_UI=placeholder) cannot sign in: neither scripts/package (status 3) nor
        install-user takes it, told by the page's own mark in the program file, whatever brings it
        (a build, a tree, a package)."""
        placeholder = (SOURCE / "app" / "platform" / "placeholder" / "index.html").read_bytes()
        elf = b"\x7fELF\x02\x01\x01\x00" + bytes(range(256))
        without_interface, with_interface = self.tmp / "sans-interface", self.tmp / "avec-interface"
        without_interface.write_bytes(elf + placeholder + elf)
        with_interface.write_bytes(elf + b'<html lang="fr"><div id="root"></div></html>' + elf)
        for program in (without_interface, with_interface):
            program.chmod(0o755)
        launcher = SOURCE / "app" / "resources" / LAUNCHER
        build = self.fake_build("compilation", "".join(
            f'file(INSTALL DESTINATION "${{CMAKE_INSTALL_PREFIX}}/{folder}" TYPE {kind} '
            f'FILES "{path}"{rename})\n' for folder, kind, path, rename in [
                ("bin", "PROGRAM", INSTALLER, ""),
                ("bin", "PROGRAM", without_interface, " RENAME zorvik-fichiers"),
                ("share/applications", "FILE", launcher, "")]))
        tree = self.tmp / "arbre"
        (tree / "bin").mkdir(parents=True)
        shutil.copy(without_interface, tree / "bin" / "zorvik-fichiers")
        shutil.copy(INSTALLER, tree / "bin" / "zorvik-fichiers-install")
        package = self.tmp / "zorvik-fichiers-1.0.0-linux-x86_64.tar"
        with tarfile.open(package, "w") as tar:
            tar.add(tree / "bin", "bin")
        out = self.tmp / "paquets"
        install_user = str(SOURCE / "scripts" / "install-user")
        make_package = str(SOURCE / "scripts" / "package")
        packaging = ["--version", "1.0.0", "--out", str(out)]
        page = ("embarque, à la place de l’interface, la page qui dit qu’elle n’est pas incluse "
                "(ZORVIK_UI=placeholder), avec laquelle on ne peut pas se connecter : ")
        tools = " (il faut Node.js et npm : scripts/install-deps), puis "
        reconfigure = (f"configurez-la avec « cmake -DZORVIK_UI=built {build} && cmake --build {build} »"
                       f"{tools}")
        built_one = "d’une compilation configurée avec -DZORVIK_UI=built"
        cases = [
            # (name, command, status, standard error)
            ("install_user_of_a_build", [install_user, "--build-dir", build], 1,
             f"la compilation {build} {page}{reconfigure}relancez l’installation\n"),
            ("install_user_of_a_package", [install_user, "--package", str(package)], 1,
             f"le programme du paquet {package} {page}installez un paquet fait depuis une compilation "
             "configurée avec -DZORVIK_UI=built\n"),
            ("package_of_a_build", [make_package, "--build-dir", build, *packaging], 3,
             f"la compilation {build} {page}{reconfigure}refaites le paquet\n"),
            ("package_of_another_program",
             [make_package, "--build-dir", build, "--program", str(without_interface), *packaging], 3,
             f"le programme {without_interface} {page}donnez celui {built_one}{tools}refaites le paquet\n"),
            ("package_of_a_tree", [make_package, "--tree", str(tree), *packaging], 3,
             f"le programme de {tree} (bin/zorvik-fichiers) {page}mettez-y celui {built_one}{tools}"
             "refaites le paquet\n"),
        ]
        for name, command, status, error in cases:
            with self.subTest(name=name):
                done = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=120)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, "", error))
                self.assertFalse(self.root.exists())
                self.assertFalse(out.exists())
        # What is read is the program packed: the build's own, replaced by one with its interface, goes.
        done = subprocess.run([make_package, "--build-dir", build, "--program", str(with_interface),
                               *packaging], env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        with tarfile.open(out / "zorvik-fichiers-1.0.0-linux-x86_64.tar.gz") as tar:
            self.assertEqual(tar.extractfile("bin/zorvik-fichiers").read(), with_interface.read_bytes())

    def test_a_build_installs_as_the_version_it_reports(self):
        if not BUILD_DIR:
            self.skipTest("this build has no program (configured without the desktop libraries)")
        done = self.run_script("--build-dir", BUILD_DIR)
        program = self.root / "current" / "bin" / "zorvik-fichiers"
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"Zorvik Fichiers {PROGRAM_VERSION} installé : {program}\n", ""))
        self.assertEqual(os.readlink(self.root / "current"), f"versions/{PROGRAM_VERSION}")
        self.assertTrue(filecmp.cmp(program, PROGRAM, shallow=False))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--installer", required=True)
    parser.add_argument("--build-dir")
    parser.add_argument("--program")
    parser.add_argument("--program-version")
    options, rest = parser.parse_known_args()
    INSTALLER = options.installer
    BUILD_DIR, PROGRAM, PROGRAM_VERSION = options.build_dir, options.program, options.program_version
    unittest.main(argv=[sys.argv[0]] + rest)
