#!/usr/bin/python3
"""How a build gets the interface it embeds. Its configuration stops with a sentence where Node.js
or npm is missing or too old, and embeds the placeholder page only when asked by name (saying so);
its build step (app/build_interface.cmake, run here against a stand-in npm) installs the npm
packages only when they are missing or older than package.json or package-lock.json, builds into
the folder it is given, shows npm's output and a sentence when a step fails, and lets one build at
a time touch the shared node_modules.

  interface_build_test.py
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[3]
BUILD_STEP = SOURCE / "app" / "build_interface.cmake"


def one_line(text):
    """CMake's messages as one line: its wrapping and indentation undone."""
    return re.sub(r"\s+", " ", text)


class Configuration(unittest.TestCase):
    """The project configured from scratch with a PATH that holds everything the machine has but
    Node.js and npm (or with stand-ins for them)."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="interface-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.tools = self.tmp / "outils"
        self.tools.mkdir()
        for folder in os.environ.get("PATH", "").split(":"):
            if not folder or not Path(folder).is_dir():
                continue
            for entry in Path(folder).iterdir():
                if entry.name in ("node", "npm", "npx", "corepack"):
                    continue
                link = self.tools / entry.name
                if not link.exists() and not link.is_symlink():
                    link.symlink_to(entry)

    def stand_in(self, name, text):
        path = self.tools / name
        path.write_text(text)
        path.chmod(0o755)

    def configure(self, *options):
        env = dict(os.environ, PATH=str(self.tools))
        build = self.tmp / "compilation"
        shutil.rmtree(build, ignore_errors=True)
        return subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), "-G", "Ninja",
                               "-DZORVIK_TESTS=OFF", "-DZORVIK_BENCH=OFF", *options],
                              env=env, capture_output=True, text=True, timeout=300)

    def test_the_interface_is_built_or_asked_away_by_name(self):
        missing = ("la compilation construit l’interface que le programme embarque (ui/) avec Node.js et "
                   "npm, et ne trouve pas {} dans le PATH : installez-les avec scripts/install-deps, puis "
                   "configurez de nouveau. Un programme sans interface, qui ne peut pas se connecter, se "
                   "configure avec -DZORVIK_UI=placeholder")
        too_old = ("Node.js {} ({}) ne peut pas construire l’interface (ui/), qui demande Node.js 18, ou 20 "
                   "ou plus récent : installez-en un (le paquet nodejs de Debian 12, par exemple), puis "
                   "configurez de nouveau")
        placeholder = ("ZORVIK_UI=placeholder : le programme embarque, à la place de l’interface, une page "
                       "qui dit qu’elle n’est pas incluse ; il ne peut pas se connecter, et scripts/package "
                       "comme scripts/install-user le refusent. -DZORVIK_UI=built y met l’interface")
        node = str(self.tools / "node")
        cases = [
            # (name, stand-ins for node and npm, options, succeeds, what it says: None for nothing
            # about Node.js)
            ("neither", {}, [], False, missing.format("node ni npm")),
            ("no_npm", {"node": "v20.19.0"}, [], False, missing.format("npm")),
            ("node_too_old", {"node": "v16.20.2", "npm": "8.19.4"}, [], False,
             too_old.format("16.20.2", node)),
            ("node_between_the_series", {"node": "v19.9.0", "npm": "9.6.3"}, [], False,
             too_old.format("19.9.0", node)),
            # Debian 12's own (nodejs 18.20.4, npm 9.2), and the first of the next series.
            ("debian_12_node", {"node": "v18.20.4", "npm": "9.2.0"}, [], True, None),
            ("node_20", {"node": "v20.0.0", "npm": "9.6.4"}, [], True, None),
            ("placeholder_asked_for", {}, ["-DZORVIK_UI=placeholder"], True, placeholder),
            ("neither_value", {}, ["-DZORVIK_UI=aucune"], False,
             "ZORVIK_UI vaut built (l’interface, construite depuis ui/) ou placeholder (une page qui dit "
             "qu’elle n’est pas incluse), pas « aucune »"),
        ]
        for name, stand_ins, options, succeeds, said in cases:
            with self.subTest(name=name):
                for tool in ("node", "npm"):
                    (self.tools / tool).unlink(missing_ok=True)
                for tool, version in stand_ins.items():
                    self.stand_in(tool, f"#!/bin/sh\necho {version}\n")
                done = self.configure(*options)
                self.assertEqual(done.returncode == 0, succeeds, done.stderr)
                if said is None:
                    self.assertNotIn("Node.js", done.stderr)
                else:
                    self.assertIn(said, one_line(done.stderr))


class BuildStep(unittest.TestCase):
    """app/build_interface.cmake on an interface folder of its own, with a stand-in npm that writes
    down each of its runs and does what npm would do to the folders."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="interface-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.ui = self.tmp / "ui"
        self.ui.mkdir()
        (self.ui / "package.json").write_text("{}\n")
        (self.ui / "package-lock.json").write_text("{}\n")
        self.runs = self.tmp / "appels"
        self.node = self.tmp / "node"
        self.node.write_text("#!/bin/sh\n")
        self.node.chmod(0o755)
        self.npm = self.tmp / "npm"
        self.stand_in_npm()

    def stand_in_npm(self, fails="", pause="0"):
        """npm that records its arguments, installs (`ci`) by writing node_modules' record and builds
        by writing the index of --outDir; `fails` names the step (ci or run) that fails instead, after
        a line of its own. While it builds, a file says so: a second build finding it fails."""
        self.npm.write_text(f"""#!/bin/bash
echo "$*" >>"{self.runs}"
if [ "$1" = "{fails}" ]; then echo "erreur de npm $1" >&2; exit 1; fi
[ -e "{self.tmp}/dedans" ] && {{ echo "deux constructions à la fois" >&2; exit 1; }}
touch "{self.tmp}/dedans"
sleep {pause}
case "$1" in
  ci) rm -rf node_modules; mkdir node_modules; echo '{{}}' >node_modules/.package-lock.json ;;
  run) mkdir -p "$5"; echo '<!doctype html>' >"$5/index.html" ;;
esac
rm "{self.tmp}/dedans"
""")
        self.npm.chmod(0o755)

    def build(self, output="sortie"):
        return subprocess.run(["cmake", f"-DSOURCE_DIR={self.ui}", f"-DOUTPUT_DIR={self.tmp / output}",
                               f"-DNODE={self.node}", f"-DNPM={self.npm}", "-P", str(BUILD_STEP)],
                              capture_output=True, text=True, timeout=120)

    def calls(self):
        calls = self.runs.read_text().splitlines() if self.runs.exists() else []
        self.runs.unlink(missing_ok=True)
        return calls

    def test_packages_are_installed_only_when_missing_or_older_than_their_list(self):
        build = f"run build -- --outDir {self.tmp / 'sortie'} --emptyOutDir"
        ci = "ci --no-audit --no-fund --loglevel=error"
        installed = f"paquets npm de l’interface installés ({self.ui}/node_modules)\n"

        def newer(name):
            # Only `name` newer than the record of the installed packages, by seconds whatever the
            # clock's grain.
            record = (self.ui / "node_modules" / ".package-lock.json").stat().st_mtime
            for listed in ("package.json", "package-lock.json"):
                os.utime(self.ui / listed, (record - 10, record - 10))
            os.utime(self.ui / name, (record + 1, record + 1))

        cases = [
            # (name, what happens first, npm's runs, what the build says)
            ("no_packages_yet", lambda: None, [ci, build], installed),
            ("packages_up_to_date", lambda: None, [build], ""),
            ("newer_package_lock", lambda: newer("package-lock.json"), [ci, build], installed),
            ("newer_package_json", lambda: newer("package.json"), [ci, build], installed),
            ("packages_removed", lambda: shutil.rmtree(self.ui / "node_modules"), [ci, build], installed),
        ]
        for name, before, runs, said in cases:
            with self.subTest(name=name):
                before()
                done = self.build()
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", said))
                self.assertEqual(self.calls(), runs)
                self.assertTrue((self.tmp / "sortie" / "index.html").is_file())

    def test_a_failing_step_shows_what_npm_said_and_a_sentence(self):
        cases = [
            # (name, the step that fails, the sentence)
            ("install", "ci",
             f"les paquets npm de l’interface n’ont pas pu être installés (npm ci dans {self.ui}, "
             "ci-dessus) : vérifiez l’accès au registre de npm et la place qui reste sur le disque, puis "
             "relancez la compilation"),
            ("build", "run",
             f"l’interface n’a pas pu être construite (npm run build dans {self.ui}, ci-dessus) : corrigez "
             "l’erreur, puis relancez la compilation"),
        ]
        for name, step, sentence in cases:
            with self.subTest(name=name):
                shutil.rmtree(self.ui / "node_modules", ignore_errors=True)
                if step == "run":
                    self.stand_in_npm()
                    self.assertEqual(self.build().returncode, 0)
                self.stand_in_npm(fails=step)
                done = self.build(output=f"sortie-{name}")
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(f"erreur de npm {step}\n", done.stderr)
                self.assertIn(sentence, one_line(done.stderr))
                self.assertFalse((self.tmp / f"sortie-{name}" / "index.html").exists())

    def test_builds_of_two_trees_take_turns(self):
        # Each run of npm lasts long enough that two unserialised builds would meet.
        self.stand_in_npm(pause="0.5")
        results = {}

        def build(output):
            results[output] = self.build(output)

        threads = [threading.Thread(target=build, args=(f"sortie-{n}",)) for n in range(2)]
        start = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for output, done in sorted(results.items()):
            self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)
            self.assertTrue((self.tmp / output / "index.html").is_file())
        # One install, then two builds, one after the other.
        self.assertEqual(sorted(call.split()[0] for call in self.calls()), ["ci", "run", "run"])
        self.assertGreaterEqual(time.monotonic() - start, 1.5)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
