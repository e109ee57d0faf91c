#!/usr/bin/python3
"""scripts/install-user as a user runs it, with packages whose installer is this build's
zorvik-fichiers-install: the installation is the program's own, so a version that another process
runs from is kept, and a link planted at the tree's lock, at the launcher or at `current` is never
followed (a file outside the tree stays as it was).

  install_user_test.py --installer PATH
"""

import argparse
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[3]
INSTALLER = None
LAUNCHER = "quebec.zorvik.fichiers.desktop"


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
        self.env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(self.data),
                        XDG_CONFIG_HOME=str(home / ".config"))
        home.mkdir()

    def package(self, version, installer=True, compressed=False):
        """A package of a tree whose program prints `version`, with this build's installer."""
        suffix = ".tar.gz" if compressed else ".tar"
        path = self.tmp / f"zorvik-fichiers-{version}-linux-x86_64{suffix}"
        options = {"mode": "w:gz", "compresslevel": 1} if compressed else {"mode": "w"}
        with tarfile.open(path, **options) as tar:
            program = f"#!/bin/sh\necho {version}\n".encode()
            entry = tarfile.TarInfo("bin/zorvik-fichiers")
            entry.size, entry.mode = len(program), 0o755
            tar.addfile(entry, io.BytesIO(program))
            if installer:
                tar.add(INSTALLER, "bin/zorvik-fichiers-install")
        return path

    def install(self, package, version=None):
        args = [str(SOURCE / "scripts" / "install-user"), "--package", str(package)]
        if version:
            args += ["--version", version]
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=120)

    def installed(self, package, version):
        done = self.install(package, version)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        return done

    def started(self):
        return subprocess.run([self.root / "current" / "bin" / "zorvik-fichiers"], capture_output=True,
                              text=True, timeout=30).stdout.strip()

    def versions(self):
        return sorted(p.name for p in (self.root / "versions").iterdir())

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
        running = self.root / "versions" / "1.0.0" / "bin" / "zorvik-veille"
        shutil.copy("/bin/sleep", running)
        sleeper = subprocess.Popen([running, "600"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        self.installed(self.package("2.0.0"), "2.0.0")

        again = self.install(self.package("1.0.0"), "1.0.0")
        self.assertEqual((again.returncode, again.stderr), (1, "la version 1.0.0 est déjà en cours d’exécution\n"))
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
            ("launcher_temporary", lambda: self.applications / f"{LAUNCHER}.tmp", "symlink", ""),
            ("launcher_temporary", lambda: self.applications / f"{LAUNCHER}.tmp", "hard_link", ""),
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
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(self.started(), "1.0.0")
                self.assertFalse((self.applications / LAUNCHER).is_symlink())
                self.assertEqual(os.readlink(self.root / "current"), "versions/1.0.0")

    def test_a_package_without_the_installer_or_arguments_is_refused(self):
        done = self.install(self.package("1.0.0", installer=False), "1.0.0")
        self.assertEqual((done.returncode, done.stderr),
                         (1, "le paquet ne contient pas l’installateur (bin/zorvik-fichiers-install)\n"))
        self.assertFalse(self.root.exists())
        done = subprocess.run([str(SOURCE / "scripts" / "install-user")], env=self.env, capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 2)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--installer", required=True)
    options, rest = parser.parse_known_args()
    INSTALLER = options.installer
    unittest.main(argv=[sys.argv[0]] + rest)
