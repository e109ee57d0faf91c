#!/usr/bin/python3
"""How a build gets the interface it embeds, and the program's libraries. Its configuration stops
with a sentence where Node.js or npm is missing or too old, and embeds the placeholder page only
when asked by name (saying so); the presets that make the program stop with a sentence where the
desktop libraries are missing. Its build step (app/build_interface.cmake, run here against a
stand-in npm) installs the npm packages only when they are missing or their description changed,
beside the packages it replaces, builds into the folder it is given or takes the interface built
for the same inputs, bounds npm's waits for its registry, shows npm's output and a sentence when a
step fails, and lets one build at a time touch the shared node_modules. Every other package the
configuration looks for, missing, stops it with one sentence that names scripts/install-deps.

  interface_build_test.py
"""

import json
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
    """The interface's part of the configuration (app/interface.cmake in a project of its own, as
    the program's build includes it), and once the whole project, configured from scratch with a
    PATH that holds everything the machine has but Node.js and npm (or with stand-ins for them)."""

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

    def configure(self, *options, whole=False):
        """Configures the interface's part alone, or the whole project."""
        env = dict(os.environ, PATH=str(self.tools))
        build = self.tmp / "compilation"
        shutil.rmtree(build, ignore_errors=True)
        if whole:
            source = SOURCE
            options = ("-DZORVIK_TESTS=OFF", "-DZORVIK_BENCH=OFF", *options)
        else:
            source = self.tmp / "interface"
            source.mkdir(exist_ok=True)
            (source / "CMakeLists.txt").write_text(
                "cmake_minimum_required(VERSION 3.25)\nproject(interface LANGUAGES NONE)\n"
                "set(ZORVIK_UI built CACHE STRING \"\")\n"
                f"include({SOURCE / 'app' / 'interface.cmake'})\n"
                "add_custom_target(embedded ALL DEPENDS ${ui_source})\n")
        return subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", *options],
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
            # about Node.js); the options hold "whole" for the whole project.
            ("neither", {}, [], False, missing.format("node ni npm")),
            ("neither_whole_project", {}, ["whole"], False, missing.format("node ni npm")),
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
                done = self.configure(*(option for option in options if option != "whole"),
                                      whole="whole" in options)
                self.assertEqual(done.returncode == 0, succeeds, done.stderr)
                if said is None:
                    self.assertNotIn("Node.js", done.stderr)
                else:
                    self.assertIn(said, one_line(done.stderr))


class Libraries(unittest.TestCase):
    """The presets that make the program stop at the configuration, with a sentence, where the
    desktop libraries are missing (hidden here from pkg-config); a build of the core alone goes on.
    Every other package looked for, missing, stops every configuration with one sentence."""

    DESKTOP = ("gtk+-3.0", "webkit2gtk-4.1", "ayatana-appindicator3-0.1", "libnotify")

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="bureau-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.modules = self.tmp / "pkgconfig"
        self.hide_modules(self.DESKTOP)

    def hide_modules(self, hidden):
        """pkg-config's modules for the configurations: every one it knows here but `hidden`."""
        shutil.rmtree(self.modules, ignore_errors=True)
        self.modules.mkdir()
        searched = subprocess.run(["pkg-config", "--variable", "pc_path", "pkg-config"], capture_output=True,
                                  text=True, check=True).stdout.strip()
        for folder in searched.split(":"):
            for module in Path(folder).glob("*.pc") if Path(folder).is_dir() else ():
                link = self.modules / module.name
                if module.stem not in hidden and not link.exists():
                    link.symlink_to(module)

    def configure(self, name, *options):
        """The whole project configured from scratch, with the modules of `self.modules` alone."""
        return subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(self.tmp / name), "-G", "Ninja",
                               "-DZORVIK_TESTS=OFF", "-DZORVIK_BENCH=OFF", *options],
                              env=dict(os.environ, PKG_CONFIG_LIBDIR=str(self.modules), PKG_CONFIG_PATH=""),
                              capture_output=True, text=True, timeout=300)

    def required_by_preset(self):
        presets = {preset["name"]: preset
                   for preset in json.loads((SOURCE / "CMakePresets.json").read_text())["configurePresets"]}

        def value(name):
            preset = presets[name]
            own = preset.get("cacheVariables", {}).get("ZORVIK_REQUIRE_PROGRAM")
            return own if own is not None or "inherits" not in preset else value(preset["inherits"])

        return {name: value(name) == "ON" for name in presets}

    def test_the_program_s_presets_stop_without_the_desktop_libraries(self):
        self.assertEqual(self.required_by_preset(),
                         {"test": False, "release": True, "demo": True, "ci-optimised": True,
                          "ci-optimised-clang": True, "fuzz": False})
        stopped = ("la compilation fait le programme zorvik-fichiers, qui demande les bibliothèques du "
                   "bureau, et ne trouve pas gtk+-3.0, webkit2gtk-4.1, ayatana-appindicator3-0.1, libnotify "
                   "(pkg-config) : installez-les avec scripts/install-deps, puis configurez de nouveau")
        cases = [
            # (name, ZORVIK_REQUIRE_PROGRAM, succeeds, what it says)
            ("program_required", "ON", False, stopped),
            ("core_alone", "OFF", True, "Desktop libraries missing (gtk+-3.0, webkit2gtk-4.1, "
                                        "ayatana-appindicator3-0.1, libnotify): the program zorvik-fichiers "
                                        "is not built"),
        ]
        for name, required, succeeds, said in cases:
            with self.subTest(name=name):
                done = self.configure(name, f"-DZORVIK_REQUIRE_PROGRAM={required}")
                self.assertEqual(done.returncode == 0, succeeds, done.stderr)
                self.assertIn(said, one_line(done.stdout + done.stderr))

    def test_every_package_looked_for_stops_with_one_sentence(self):
        """Packages hidden from pkg-config or from CMake's find_package: the configuration looks for
        every package, then stops with the one sentence that names each one missing and
        scripts/install-deps, not CMake's own error: the desktop libraries that the program needs
        in the same sentence as the rest, pkg-config itself where it is missing (nothing could be
        looked for without it), and a module that one of them requires by its own name."""
        install = "installez-les avec scripts/install-deps, puis configurez de nouveau"
        packages = "la compilation demande des paquets de scripts/packages.txt et ne trouve pas"
        cases = [
            # (name, modules hidden from pkg-config, options, the sentence)
            ("packages_of_both_kinds", ("libsodium", "libsecret-1"),
             ("-DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON"),
             f"{packages} SQLite3 (CMake), libsodium (pkg-config), libsecret-1 (pkg-config), PNG (CMake) : "
             f"{install}"),
            ("a_package_and_a_desktop_library", ("libsodium", "webkit2gtk-4.1"), (),
             f"{packages} libsodium (pkg-config) ; elle fait le programme zorvik-fichiers, qui demande les "
             f"bibliothèques du bureau, et ne trouve pas non plus webkit2gtk-4.1 (pkg-config) : {install}"),
            # How the configuration sees a machine without the program pkg-config.
            ("no_pkg_config", (), ("-DPKG_CONFIG_EXECUTABLE=/nulle-part/pkg-config",),
             f"{packages} pkg-config (programme) : {install}"),
            ("a_module_a_desktop_library_requires", ("sqlite3",), (),
             f"{packages} sqlite3 (pkg-config, pour webkit2gtk-4.1) : {install}"),
        ]
        for name, hidden, options, sentence in cases:
            with self.subTest(name=name):
                self.hide_modules(hidden)
                done = self.configure(name, "-DZORVIK_REQUIRE_PROGRAM=ON", *options)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stderr.count("CMake Error"), 1, done.stderr)
                self.assertIn(sentence, one_line(done.stderr))


class BuildStep(unittest.TestCase):
    """app/build_interface.cmake on an interface folder of its own, with a stand-in npm that writes
    down each of its runs and does what npm would do to the folders."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="interface-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.ui = self.tmp / "ui"
        (self.ui / "src").mkdir(parents=True)
        (self.ui / "package.json").write_text("{}\n")
        (self.ui / "package-lock.json").write_text("{}\n")
        (self.ui / "src" / "main.ts").write_text("export {};\n")
        self.runs = self.tmp / "appels"
        self.node = self.tmp / "node"
        self.node.write_text("#!/bin/sh\necho v20.0.0\n")
        self.node.chmod(0o755)
        self.npm = self.tmp / "npm"
        self.stand_in_npm()

    def stand_in_npm(self, fails="", pause="0"):
        """npm that records its arguments and its fetch settings, installs (`ci`) by writing
        node_modules' record and builds by writing the index of --outDir; `fails` names the step (ci
        or run) that fails instead, after a line of its own. While it runs, a file says so: a second
        run finding it fails."""
        self.npm.write_text(f"""#!/bin/bash
echo "$*" >>"{self.runs}"
echo "$npm_config_fetch_timeout $npm_config_fetch_retries $npm_config_fetch_retry_mintimeout $npm_config_fetch_retry_maxtimeout" >"{self.tmp}/réglages"
if [ "$1" = "{fails}" ]; then echo "erreur de npm $1" >&2; exit 1; fi
[ -e "{self.tmp}/dedans" ] && {{ echo "deux constructions à la fois" >&2; exit 1; }}
touch "{self.tmp}/dedans"
sleep {pause}
case "$1" in
  ci) rm -rf node_modules; mkdir node_modules; echo '{{}}' >node_modules/.package-lock.json ;;
  run) mkdir -p "$5"; echo "<!doctype html><!-- $(cat "$PWD/src/main.ts") -->" >"$5/index.html" ;;
esac
rm "{self.tmp}/dedans"
""")
        self.npm.chmod(0o755)

    def build(self, output="sortie", env=None):
        return subprocess.run(["cmake", f"-DSOURCE_DIR={self.ui}", f"-DOUTPUT_DIR={self.tmp / output}",
                               f"-DNODE={self.node}", f"-DNPM={self.npm}", "-P", str(BUILD_STEP)],
                              capture_output=True, text=True, timeout=120, env=env)

    def calls(self):
        calls = self.runs.read_text().splitlines() if self.runs.exists() else []
        self.runs.unlink(missing_ok=True)
        return calls

    def test_packages_are_installed_and_the_interface_built_only_when_their_inputs_changed(self):
        ci = "ci --no-audit --no-fund --loglevel=error"
        installed = f"paquets npm de l’interface installés ({self.ui}/node_modules)\n"

        def build(output="sortie"):
            return f"run build -- --outDir {self.tmp / output} --emptyOutDir"

        def touched(name):
            (self.ui / name).touch()

        def changed(name, text):
            return lambda: (self.ui / name).write_text(text)

        cases = [
            # (name, what happens first, the output folder, npm's runs, what the build says)
            ("no_packages_yet", lambda: None, "sortie", [ci, build()], installed),
            # The interface built for the same inputs is taken again, in any build tree.
            ("nothing_changed", lambda: None, "sortie", [], ""),
            ("another_build_tree", lambda: None, "autre", [], ""),
            # A change of time alone (a touch, a branch switch and back) installs nothing.
            ("package_json_touched", lambda: touched("package.json"), "sortie", [], ""),
            ("package_lock_touched", lambda: touched("package-lock.json"), "sortie", [], ""),
            ("source_changed", changed("src/main.ts", "export const a = 1;\n"), "sortie", [build()], ""),
            ("source_changed_back", changed("src/main.ts", "export {};\n"), "autre", [], ""),
            ("package_lock_changed", changed("package-lock.json", '{"a": 1}\n'), "sortie", [ci, build()],
             installed),
            ("package_json_changed", changed("package.json", '{"b": 2}\n'), "sortie", [ci, build()],
             installed),
            ("packages_removed", lambda: shutil.rmtree(self.ui / "node_modules"), "autre", [ci, build("autre")],
             installed),
        ]
        for name, before, output, runs, said in cases:
            with self.subTest(name=name):
                before()
                done = self.build(output)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", said))
                self.assertEqual(self.calls(), runs)
                index = self.tmp / output / "index.html"
                self.assertEqual(index.read_text(),
                                 f"<!doctype html><!-- {(self.ui / 'src' / 'main.ts').read_text().strip()} -->\n")
                # Newer than every input, as make and ninja expect of an output.
                newest = max(path.stat().st_mtime for path in self.ui.rglob("*")
                             if path.is_file() and "node_modules" not in path.parts)
                self.assertGreaterEqual(index.stat().st_mtime, newest)
                self.assertEqual(sorted(path.name for path in self.ui.iterdir()),
                                 ["node_modules", "node_modules.lock", "package-lock.json", "package.json", "src"])

    def test_npm_waits_for_its_registry_for_a_bounded_time(self):
        cases = [
            # (name, the environment's own settings, what npm is given)
            ("bounded", {}, "30000 2 2000 10000"),
            ("the_user_s_own_kept", {"npm_config_fetch_timeout": "120000", "npm_config_fetch_retries": "5"},
             "120000 5 2000 10000"),
        ]
        for name, settings, given in cases:
            with self.subTest(name=name):
                shutil.rmtree(self.ui / "node_modules", ignore_errors=True)
                env = {key: value for key, value in os.environ.items() if not key.startswith("npm_config_")}
                done = self.build(env=dict(env, **settings))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual((self.tmp / "réglages").read_text(), given + "\n")

    def test_a_failing_step_shows_what_npm_said_and_a_sentence(self):
        cases = [
            # (name, the step that fails, whether packages were installed before, the sentence)
            ("install", "ci", False,
             f"les paquets npm de l’interface n’ont pas pu être installés (npm ci dans {self.ui}, "
             "ci-dessus) : vérifiez l’accès au registre de npm et la place qui reste sur le disque, puis "
             "relancez la compilation"),
            ("install_over_packages", "ci", True,
             f"les paquets npm de l’interface n’ont pas pu être installés (npm ci dans {self.ui}, "
             "ci-dessus) : vérifiez l’accès au registre de npm et la place qui reste sur le disque, puis "
             "relancez la compilation"),
            ("build", "run", True,
             f"l’interface n’a pas pu être construite (npm run build dans {self.ui}, ci-dessus) : corrigez "
             "l’erreur, puis relancez la compilation"),
        ]
        for name, step, installed_before, sentence in cases:
            with self.subTest(name=name):
                shutil.rmtree(self.ui / "node_modules", ignore_errors=True)
                if installed_before:
                    self.stand_in_npm()
                    self.assertEqual(self.build(output=f"avant-{name}").returncode, 0)
                    (self.ui / "node_modules" / "paquet").write_text("installé\n")
                    # Something new to install or to build.
                    changed = "package-lock.json" if step == "ci" else "src/main.ts"
                    (self.ui / changed).write_text((self.ui / changed).read_text() + "\n")
                self.stand_in_npm(fails=step)
                done = self.build(output=f"sortie-{name}")
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(f"erreur de npm {step}\n", done.stderr)
                self.assertIn(sentence, one_line(done.stderr))
                self.assertFalse((self.tmp / f"sortie-{name}" / "index.html").exists())
                # The packages that were there are there still, and nothing is left beside them.
                self.assertEqual((self.ui / "node_modules" / "paquet").is_file(), installed_before)
                self.assertEqual(sorted(path.name for path in self.ui.iterdir() if path.name.startswith(".")), [])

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
        # One install and one build, one after the other; the second tree takes the first's interface.
        self.assertEqual([call.split()[0] for call in self.calls()], ["ci", "run"])
        self.assertGreaterEqual(time.monotonic() - start, 1.0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
