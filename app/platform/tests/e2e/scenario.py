#!/usr/bin/python3
"""The real program, end to end: one user's scenario driven through the window.

Runs inside a virtual display and a private session bus with an unlocked keyring (the test
zorvik_end_to_end of app/CMakeLists.txt); with --wayland, the main path only (MAIN_PATH) inside
sway (scripts/with-sway) and such a bus (zorvik_end_to_end_wayland). Installs the program of a
build for the test's user (scripts/install-user, as a user would) and starts it through the
stable path `current`, with the fake drive service as its drive and its update server and a
minisign key pair made for the run as its update key. Plays the user through AT-SPI (the page's
controls by their accessible names, the GTK dialogs the same way), and checks each step on the
screen and on disk or on the fake's control surface. A stand-in browser follows the sign-in
redirect; a stand-in file manager records what it was asked to open.

  scenario.py --build-dir DIR --fake PATH --next-program PATH --next-version VERSION --out DIR
  scenario.py --wayland --build-dir DIR --fake PATH --out DIR

With --step NAME, only that step of the full scenario runs (several --step: each in order), after
the sign-in and the first sync that every step needs: to repeat one step, say while chasing a
fault that shows once in many runs.

The update offered is the build's program linked again to report the next version
(zorvik-fichiers-next), so that the restart after the update shows that version and no offer.

Each step is one function of STEPS, run in order, and checks what it did; a later scenario
appends its own (World.launch and World.tray_click restart and quit the program). On failure
DIR keeps a screenshot, the accessibility tree, the program's output, its logs and what the
stand-ins recorded; --keep keeps them after a success too.
"""

import argparse
import base64
import ctypes
import io
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tarfile
import time
import traceback
import urllib.parse
import urllib.request
from pathlib import Path

import pyatspi

APP_ID = "quebec.zorvik.fichiers"
# The program's name, shown to people: the title of its windows opened without one of their own.
APP_NAME = "Zorvik Fichiers"
TRAY_MENU_PATH = "/org/ayatana/NotificationItem/quebec_zorvik_fichiers/Menu"
STEP_LIMIT = 90  # seconds any one wait may take
# What `zorvik-fichiers --quit` says where no instance runs in the session.
NOT_RUNNING_HERE = "Zorvik Fichiers ne fonctionne pas dans cette session.\n"
SOURCE = Path(__file__).resolve().parents[4]
# The version the program reports (its application configuration), installed at the start; the
# newer one that the fake offers later is --next-version.
INSTALLED_VERSION = "0.1.0-beta.5"
OFFERED_VERSION = None
RELEASE_NOTES = "Corrections de la reprise après une coupure réseau."
# Words of English that would betray an untranslated text on the screen.
ENGLISH = re.compile(r"\b(command|not found|error|failed|unknown|invalid|update|check|install|available|"
                     r"loading|please|the)\b", re.IGNORECASE)


class ScenarioFailure(Exception):
    pass


def wait_for(what, probe, limit=STEP_LIMIT, pause=0.25):
    """Polls `probe` until it answers a true value, which is returned; fails with `what`."""
    begun = time.monotonic()
    deadline = begun + limit
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                if time.monotonic() - begun > 10:
                    print(f"  attente longue : {what} ({time.monotonic() - begun:.1f} s)", flush=True)
                return value
        except Exception as error:  # the tree changes under our feet: try again
            last_error = error
        time.sleep(pause)
    detail = f" (dernière erreur : {last_error!r})" if last_error else ""
    raise ScenarioFailure(f"délai dépassé : {what}{detail}")


# --- The world around the program -------------------------------------------------------------


class World:
    """Folders, the fake drive service, the stand-ins, the program's process and the desktop it
    shows its windows on (an X display, or sway with `wayland`)."""

    def __init__(self, build_dir, fake, out, next_program, wayland=False):
        self.build_dir = Path(build_dir).resolve()
        self.fake = str(Path(fake).resolve())
        self.next_program = str(Path(next_program).resolve()) if next_program else None
        self.desktop = SwayDesktop(self) if wayland else X11Desktop(self)
        self.out = out.resolve()
        self.home = Path(os.environ["HOME"])
        self.config = self.home / ".config"
        self.data = self.home / ".local/share"
        self.state = self.home / ".local/state"
        self.records = self.home / "records"
        self.keys = self.home / "cles"
        self.packages = self.home / "paquets"
        self.install_root = self.data / "zorvik-fichiers"
        # The program starts through `current`, as the launcher and start at log-in do.
        self.program = str(self.install_root / "current/bin/zorvik-fichiers")
        self.process = None
        self.fake_process = None
        self.packaging = None
        self.launches = 0
        self.relaunches = 0
        # Every start of the program in the scenario, as (what it was, its output's file), the
        # other log-ons' included: each output is checked (check_launch_outputs).
        self.launched = []
        self._tray = None  # (process id, bus name) of the tray's owner
        self.base_url = None
        self.env = dict(os.environ)

    # Set-up -----------------------------------------------------------------------------------

    def prepare(self):
        for folder in (self.config, self.data / "applications", self.state, self.records):
            folder.mkdir(parents=True, exist_ok=True)
        self.env.update(
            XDG_CONFIG_HOME=str(self.config),
            XDG_DATA_HOME=str(self.data),
            XDG_STATE_HOME=str(self.state),
            XDG_CACHE_HOME=str(self.home / ".cache"),
            # An administrator's configuration folder before the system's (step_start_at_login).
            XDG_CONFIG_DIRS=f"{self.home / 'etc-xdg'}:/etc/xdg",
            LC_ALL="C.UTF-8",  # a locale without French: the program still shows GTK's labels in French
            GTK_USE_PORTAL="0",
            # GSettings (the file chooser's) in a key file of the test's own, not in dconf.
            GSETTINGS_BACKEND="keyfile",
        )
        # The program's output goes to a file: it must carry no colour codes, NO_COLOR or not.
        self.env.pop("NO_COLOR", None)
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        suppressions = Path(__file__).resolve().parent.parent / "display-ubsan.supp"
        ubsan = self.env.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        self.env["UBSAN_OPTIONS"] = f"{ubsan}:suppressions={suppressions}"
        # Left to itself the file chooser would open on the working folder, which the program is
        # started in (not the home folder): the program must open it on the home folder.
        keyfile = self.config / "glib-2.0/settings/keyfile"
        keyfile.parent.mkdir(parents=True, exist_ok=True)
        keyfile.write_text("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        self._stand_ins()
        self._install()
        # Assistive technology is on, as with a screen reader: the web view then exposes the page.
        for flag in ("IsEnabled", "ScreenReaderEnabled"):
            subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                            "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set",
                            "org.a11y.Status", flag, "<true>"], check=True, capture_output=True, timeout=20)

    def _stand_ins(self):
        """A browser for http and https that follows the redirect, and a file manager for folders
        that records its arguments, registered as the desktop's defaults."""
        browser = self.records / "browser.sh"
        browser.write_text(
            "#!/bin/sh\n"
            f"printf '%s\\n' \"$1\" >> '{self.records}/browser.txt'\n"
            f"printf '%s\\n' \"${{LANGUAGE-<absent>}}\" >> '{self.records}/browser-language.txt'\n"
            "exec curl -s -o /dev/null -L --max-time 30 \"$1\"\n"
        )
        files = self.records / "files.sh"
        files.write_text("#!/bin/sh\n" f"printf '%s\\n' \"$@\" >> '{self.records}/opened.txt'\n")
        for script in (browser, files):
            script.chmod(0o755)
        applications = self.data / "applications"
        (applications / "zorvik-essai-navigateur.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Navigateur d’essai\n"
            f"Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n"
        )
        (applications / "zorvik-essai-fichiers.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Gestionnaire de fichiers d’essai\n"
            f"Exec={files} %f\nMimeType=inode/directory;\nNoDisplay=true\n"
        )
        (self.config / "mimeapps.list").write_text(
            "[Default Applications]\n"
            "x-scheme-handler/http=zorvik-essai-navigateur.desktop\n"
            "x-scheme-handler/https=zorvik-essai-navigateur.desktop\n"
            "inode/directory=zorvik-essai-fichiers.desktop\n"
        )

    def _install(self):
        """A key pair for this run's updates; the build installed for the user; the newer
        version's package, when there is a newer program, made meanwhile in the background (it
        takes a few seconds)."""
        self.keys.mkdir()
        subprocess.run(["minisign", "-G", "-W", "-p", str(self.keys / "maj.pub"), "-s",
                        str(self.keys / "maj.key")], check=True, capture_output=True, timeout=30)
        public_key = (self.keys / "maj.pub").read_bytes()
        self.env["ZORVIK_TEST_UPDATE_PUBLIC_KEY"] = base64.b64encode(public_key).decode()
        with open(self.out / "installation.txt", "w") as log:
            subprocess.run([str(SOURCE / "scripts/install-user"), "--build-dir", str(self.build_dir),
                            "--version", INSTALLED_VERSION], env=self.env, stdout=log,
                           stderr=subprocess.STDOUT, check=True, timeout=120)
        if self.next_program is None:
            return
        self.packaging = subprocess.Popen(
            [str(SOURCE / "scripts/package"), "--build-dir", str(self.build_dir), "--version",
             OFFERED_VERSION, "--program", self.next_program, "--out", str(self.packages), "--sign-key",
             str(self.keys / "maj.key")],
            env=self.env, stdout=subprocess.DEVNULL, stderr=open(self.out / "paquet.txt", "w"))

    def package(self):
        """The signed package of the offered version: its file name, bytes and signature."""
        try:
            code = self.packaging.wait(STEP_LIMIT)
        except subprocess.TimeoutExpired:
            raise ScenarioFailure("paquet de mise à jour trop long à construire")
        if code != 0:
            raise ScenarioFailure(f"scripts/package a échoué ({code})")
        name = f"zorvik-fichiers-{OFFERED_VERSION}-linux-x86_64.tar.gz"
        return name, (self.packages / name).read_bytes(), (self.packages / f"{name}.minisig").read_text()

    def signed_for(self, version, name, package):
        """The minisign signature of `package` with this run's key, its trusted comment naming
        the version and the file as the release signing does."""
        folder = self.home / "signature"
        folder.mkdir(exist_ok=True)
        target = folder / name
        target.write_bytes(package)
        comment = f"timestamp:{int(time.time())}\tversion:{version}\tfile:{name}"
        subprocess.run(["minisign", "-S", "-s", str(self.keys / "maj.key"), "-m", str(target), "-t", comment],
                       check=True, capture_output=True, timeout=30)
        return Path(f"{target}.minisig").read_text()

    def start_fake(self, port=0):
        """The fake drive service, keeping its state in a file as scripts/run does."""
        log = open(self.out / "fake-drive.txt", "a")
        self.fake_process = subprocess.Popen(
            [self.fake, "--address", "127.0.0.1", "--port", str(port), "--state",
             str(self.home / "faux-service.json")],
            stdout=subprocess.PIPE, stderr=log, text=True
        )
        self.base_url = self.fake_process.stdout.readline().strip()
        if not self.base_url.startswith("http://127.0.0.1:"):
            raise ScenarioFailure(f"le faux service n'a pas donné son adresse : {self.base_url!r}")
        self.env["ZORVIK_SERVER_URL"] = self.base_url
        self.env["ZORVIK_TEST_UPDATE_ENDPOINT"] = self.base_url + "/drive/latest.json"

    def restart_fake(self):
        """Stops the fake drive service and starts it again on the same port, from its state file."""
        port = int(self.base_url.rsplit(":", 1)[1])
        self.fake_process.terminate()
        if self.fake_process.wait(10) != 0:
            raise ScenarioFailure("le faux service ne s'est pas arrêté proprement")
        self.start_fake(port)

    def launch(self, *args):
        self.launches += 1
        output = open(self.output_file(), "w")
        self.launched.append((" ".join(["lancement", self.label(), *args]), self.output_file()))
        # Started outside the home folder, as from a source tree or a launcher's folder.
        self.process = subprocess.Popen([self.program, *args], env=self.env, cwd=self.records, stdout=output,
                                        stderr=subprocess.STDOUT)

    def launch_again(self):
        """Starts the program again while it runs, as from the launcher: that start hands over to
        the running instance and ends. Answers its exit code and output, kept as every launch's."""
        self.relaunches += 1
        path = self.out / f"program-{self.label()}-relance-{self.relaunches}.txt"
        self.launched.append((f"relance {self.relaunches} pendant le lancement {self.label()}", path))
        with open(path, "w") as output:
            code = subprocess.run([self.program], env=self.env, cwd=self.records, stdout=output,
                                  stderr=subprocess.STDOUT, timeout=STEP_LIMIT).returncode
        return code, path.read_text(errors="replace")

    def output_file(self):
        """Where the program of the last launch prints."""
        return self.out / f"program-{self.label()}.txt"

    def output(self):
        """What the program of the last launch printed."""
        return self.output_file().read_text(errors="replace")

    def check_launch_outputs(self):
        """GTK found no fault in what any start of the program asked it (no "-CRITICAL **" line),
        and no output, all of them files, carries colour codes; a failure names each launch."""
        faults = []
        for what, path in self.launched:
            lines = path.read_text(errors="replace").splitlines() if path.exists() else []
            criticals = [line for line in lines if "-CRITICAL **" in line]
            if criticals:
                faults.append(f"{what} ({path.name}) a signalé : {criticals}")
            coloured = [line for line in lines if "\x1b[" in line]
            if coloured:
                faults.append(f"{what} ({path.name}) écrit des codes de couleur dans un fichier : "
                              f"{coloured[:3]}")
        if faults:
            raise ScenarioFailure("\n".join(faults))

    def stop(self):
        for process in (self.process, self.fake_process, self.packaging):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()

    # The fake's control surface ---------------------------------------------------------------

    def control(self, method, route, body=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        request = urllib.request.Request(f"{self.base_url}/_control/{route}", data=data, method=method)
        with urllib.request.urlopen(request, timeout=10) as reply:
            payload = reply.read()
        return payload if route.endswith("/content") and method == "GET" else json.loads(payload or b"null")

    def publish_update(self, version, name, package, signature, notes):
        """Offers `version` with its package as the raw body (tens of megabytes)."""
        query = urllib.parse.urlencode({"version": version, "file_name": name, "signature": signature,
                                        "notes": notes})
        request = urllib.request.Request(f"{self.base_url}/_control/updates?{query}", data=package,
                                         method="PUT")
        with urllib.request.urlopen(request, timeout=STEP_LIMIT) as reply:
            reply.read()

    def remote_items(self, trashed=False):
        """Path -> item of the personal space (trashed ones only with `trashed`)."""
        items = self.control("GET", "items?space=" + ("&trashed=1" if trashed else ""))
        by_id = {item["id"]: item for item in items}

        def path_of(item):
            parts = [item["name"]]
            while item["parent_id"] and item["parent_id"] in by_id:
                item = by_id[item["parent_id"]]
                parts.append(item["name"])
            return "/".join(reversed(parts))

        return {path_of(item): item for item in items if bool(item["trashed_at"]) == trashed}

    def remote_content(self, path):
        item = self.remote_items().get(path)
        return None if item is None else self.control("GET", f"items/{item['id']}/content").decode()

    # Records of the stand-ins and the program's own files ---------------------------------------

    def recorded(self, name):
        path = self.records / name
        return path.read_text().splitlines() if path.exists() else []

    def app_setting(self, key):
        store = self.data / APP_ID / "state.db"
        with sqlite3.connect(f"file:{store}?mode=ro", uri=True, timeout=5) as db:
            row = db.execute("SELECT value FROM config WHERE key = ?", (key,)).fetchone()
        return None if row is None else row[0]

    def space_settings(self, key):
        """The value of `key` in each space's store, by store file."""
        values = {}
        for store in sorted((self.data / APP_ID).glob("sync-*.db")):
            with sqlite3.connect(f"file:{store}?mode=ro", uri=True, timeout=5) as db:
                row = db.execute("SELECT value FROM config WHERE key = ?", (key,)).fetchone()
            values[store.name] = None if row is None else row[0]
        return values

    def log_text(self):
        folder = self.log_folder()
        return "".join(p.read_text(errors="replace") for p in sorted(folder.glob("zorvik-fichiers.log.*")))

    def autostart_entry(self):
        return self.config / "autostart" / f"{APP_ID}.desktop"

    def administrators_autostart_entry(self):
        return self.home / "etc-xdg" / "autostart" / f"{APP_ID}.desktop"

    def log_folder(self):
        return self.state / APP_ID / "logs"

    def current_version(self):
        """The version folder that `current` names."""
        target = os.readlink(self.install_root / "current")
        return target.removeprefix("versions/")

    def running_from(self):
        """The version folder the program's process runs from."""
        exe = Path(os.readlink(f"/proc/{self.process.pid}/exe"))
        versions = self.install_root / "versions"
        if not exe.is_relative_to(versions):
            raise ScenarioFailure(f"le programme ne tourne pas depuis une version installée : {exe}")
        return exe.relative_to(versions).parts[0]

    # The tray, over its D-Bus menu --------------------------------------------------------------

    def _gdbus(self, *args):
        return subprocess.run(["gdbus", *args], capture_output=True, text=True, timeout=20,
                              env=self.env).stdout

    def tray_owner(self):
        """The bus name of the program's tray: the connection of its process that exports the menu
        (several sessions' programs may share one bus)."""
        names = re.findall(r"'(:1\.\d+)'", self._gdbus(
            "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/",
            "--method", "org.freedesktop.DBus.ListNames"))
        for name in names:
            pid = self._gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/",
                              "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
            if pid.strip() != f"(uint32 {self.process.pid},)":
                continue
            if "com.canonical.dbusmenu" in self._gdbus(
                    "introspect", "--session", "--dest", name, "--object-path", TRAY_MENU_PATH):
                return name
        return None

    def _tray_layout(self, owner):
        """The tray menu's whole layout, with each entry's label, as gdbus prints it."""
        return self._gdbus("call", "--session", "--dest", owner, "--object-path", TRAY_MENU_PATH,
                           "--method", "com.canonical.dbusmenu.GetLayout", "0", "@i -1", "@as ['label']")

    def tray_entries(self, owner=None):
        """The tray menu's entries in order, as (id, label) pairs; a separator's label is None."""
        owner = owner or wait_for("menu du plateau", self.tray_owner)
        layout = self._tray_layout(owner)
        entries = re.findall(r"<\((\d+), (?:@a\{sv\} )?\{([^}]*)\}", layout)
        if not entries:
            raise ScenarioFailure(f"menu du plateau illisible : {layout!r}")
        return [(int(number), (re.search(r"'label': <['\"](.*)['\"]>", props) or [None, None])[1])
                for number, props in entries]

    def tray_click(self, label):
        owner = wait_for("menu du plateau", self.tray_owner)
        entries = self.tray_entries(owner)
        found = [number for number, text in entries if text == label]
        if not found:
            raise ScenarioFailure(f"entrée du plateau absente : {label} dans {entries}")
        clicked = subprocess.run(["gdbus", "call", "--session", "--dest", owner, "--object-path",
                                  TRAY_MENU_PATH, "--method", "com.canonical.dbusmenu.Event", str(found[0]),
                                  "clicked", "<int32 0>", "0"], capture_output=True, text=True, timeout=20,
                                 env=self.env)
        if clicked.returncode != 0:
            raise ScenarioFailure(f"clic refusé sur l'entrée du plateau {label} : {clicked.stderr.strip()}")

    def tray_status(self):
        """What the tray shows: its title, accessible description, image file and status line."""
        # Looking for the owner asks every name on the bus: once per process is enough.
        if self._tray is None or self._tray[0] != self.process.pid:
            owner = self.tray_owner()
            if owner is None:
                return None
            self._tray = (self.process.pid, owner)
        owner = self._tray[1]
        item = TRAY_MENU_PATH.removesuffix("/Menu")
        properties = self._gdbus("call", "--session", "--dest", owner, "--object-path", item,
                                 "--method", "org.freedesktop.DBus.Properties.GetAll",
                                 "org.kde.StatusNotifierItem")
        layout = self._tray_layout(owner)

        def text(name):
            found = re.search(r"'" + name + r"': <('(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\")>", properties)
            return found.group(1)[1:-1] if found else None

        first = re.search(r"\[<\(\d+, \{[^}]*'label': <'([^']*)'>", layout)  # the root's first child
        return {"title": text("Title"), "description": text("IconAccessibleDesc"),
                "icon": Path(text("IconName") or "").name,
                "path": Path(text("IconName")) if text("IconName") else None,
                "line": first.group(1) if first else None}

    def tray_image(self):
        """The file of the image that the tray shows now, which must exist, in the folder of the
        program's process under the runtime folder. A status shown between the question and the
        look at the file (a pass that the watcher started, say) shows a new image and removes the
        one before: a missing file is a fault only while the tray still shows it."""
        icons = Path(self.env["XDG_RUNTIME_DIR"]) / APP_ID / "icons"
        for _ in range(10):
            path = wait_for("image du plateau", lambda: (self.tray_status() or {}).get("path"))
            if path.parent != icons / str(self.process.pid):
                raise ScenarioFailure(f"image du plateau hors du dossier du processus : {path}")
            if path.is_file():
                return path
            if (self.tray_status() or {}).get("path") == path:
                raise ScenarioFailure(f"image du plateau absente : {path}")
        raise ScenarioFailure(f"le plateau change d'image sans cesse, la dernière absente : {path}")

    def wait_tray(self, line, badge):
        """Waits until the tray's title, description, menu and image all tell one status."""
        wanted = {"title": f"Zorvik Fichiers — {line}", "description": f"Zorvik Fichiers — {line}",
                  "line": line}

        def shown():
            status = self.tray_status()
            return (status and all(status[key] == value for key, value in wanted.items())
                    and status["icon"].startswith(f"zorvik-tray-{badge}-"))

        try:
            wait_for(f"plateau : {line}", shown, limit=30)
        except ScenarioFailure:
            raise ScenarioFailure(f"le plateau montre {self.tray_status()} au lieu de « {line} » ({badge})")

    def label(self):
        """What names this program's output files."""
        return str(self.launches)

    def wait_exit(self, limit=30):
        try:
            return self.process.wait(limit)
        except subprocess.TimeoutExpired:
            self.keep_hang_evidence()
            raise ScenarioFailure(f"le programme ne s'est pas arrêté (piles et menu du plateau dans "
                                  f"{self.out}/blocage-{self.label()}.txt)")

    def keep_hang_evidence(self):
        """For a program that did not end: every thread's stack, taken at once, then the tray menu
        it shows (whether it still answers on the bus tells too), before the process is killed."""
        parts = []
        try:
            stacks = subprocess.run(["gdb", "-batch", "-p", str(self.process.pid), "-ex",
                                     "thread apply all bt"], capture_output=True, text=True, timeout=180,
                                    stdin=subprocess.DEVNULL)
            parts.append(f"== piles du processus {self.process.pid} ==\n{stacks.stdout}\n{stacks.stderr}")
        except Exception as error:
            parts.append(f"== piles du processus {self.process.pid} ==\n(indisponibles : {error!r})")
        try:
            owner = self.tray_owner()
            if owner is None:
                parts.append("== menu du plateau ==\n(aucun menu exporté par le processus)")
            else:
                layout = subprocess.run(["gdbus", "call", "--session", "--dest", owner, "--object-path",
                                         TRAY_MENU_PATH, "--method", "com.canonical.dbusmenu.GetLayout", "0",
                                         "@i -1", "@as []"], capture_output=True, text=True, timeout=20,
                                        env=self.env)
                parts.append(f"== menu du plateau ({owner}) ==\n{layout.stdout}{layout.stderr}")
        except Exception as error:
            parts.append(f"== menu du plateau ==\n(indisponible : {error!r})")
        (self.out / f"blocage-{self.label()}.txt").write_text("\n\n".join(parts) + "\n")

    # Quitting, with or without a tray ----------------------------------------------------------

    def icons_folder(self):
        """The folder of the tray's images of the program's process."""
        return Path(self.env["XDG_RUNTIME_DIR"]) / APP_ID / "icons" / str(self.process.pid)

    def quit(self, how):
        """Quits the program of the last launch as `how` says: through its tray, or as a desktop
        without a tray lets the user. "plateau": the tray's "Quitter Zorvik Fichiers"; "--quit":
        the program started again with it, as the launcher's own "Quitter Zorvik Fichiers" does;
        "lanceur": that action of the installed launcher, started as a desktop starts it;
        "app.quit": the application's action, which GNOME Shell's "Quitter" activates; "SIGTERM"
        (the session's end) or "SIGINT" (Ctrl+C). Each is the program's quit: it logs who asked,
        ends with status 0 and takes its tray's images away."""
        icons = self.icons_folder()
        if not icons.is_dir():
            raise ScenarioFailure(f"pas d'images du plateau avant la fin par {how} : {icons}")
        asker = {"plateau": "menu du plateau", "--quit": "lancement avec --quit",
                 "lanceur": "lancement avec --quit", "app.quit": "action quit du bureau"}
        wanted = f"fermeture demandée ({asker.get(how, f'signal {how}')})"
        logged = self.log_text().count(wanted)
        if how == "plateau":
            self.tray_click("Quitter Zorvik Fichiers")
        elif how == "--quit":
            code, printed = self.quit_launch()
            # The launch answers once the program has ended: its images are gone already.
            if (code, printed) != (0, "") or icons.exists():
                raise ScenarioFailure(f"zorvik-fichiers --quit : code {code}, sortie {printed!r}, "
                                      f"images {'laissées' if icons.exists() else 'retirées'}")
        elif how == "app.quit":
            self.activate_quit_action()
        elif how in ("SIGTERM", "SIGINT"):
            self.process.send_signal(getattr(signal, how))
        elif how == "lanceur":
            start = self.launcher_action("quit")
            if start is None:
                raise ScenarioFailure("le lanceur n'offre pas l'action « quit »")
            start()
        else:
            raise ValueError(how)
        code = self.wait_exit()
        if code != 0:
            raise ScenarioFailure(f"fin par {how} : code de sortie {code}")
        if icons.exists():
            raise ScenarioFailure(f"images du plateau laissées après la fin par {how} : {icons}")
        if self.log_text().count(wanted) != logged + 1:
            raise ScenarioFailure(f"la fin par {how} n'a pas journalisé « {wanted} »")

    def quit_launch(self, env=None, wrapper=()):
        """`zorvik-fichiers --quit` in this session (or with `env`, through `wrapper`): its exit code
        and output, kept as every launch's."""
        return self.quit_launches(1, env, wrapper)[0]

    def quit_launches(self, count, env=None, wrapper=()):
        """`count` launches of `zorvik-fichiers --quit` started together: the exit code and output
        of each, kept as every launch's."""
        started = []
        for _ in range(count):
            self.relaunches += 1
            path = self.out / f"program-{self.label()}-quitter-{self.relaunches}.txt"
            self.launched.append((f"--quit {self.relaunches} après le lancement {self.label()}", path))
            output = open(path, "w")
            started.append((path, output, subprocess.Popen(
                [*wrapper, self.program, "--quit"], env=env or self.env, cwd=self.records, stdout=output,
                stderr=subprocess.STDOUT)))
        done = []
        for path, output, launch in started:
            code = launch.wait(STEP_LIMIT)
            output.close()
            done.append((code, path.read_text(errors="replace")))
        return done

    def activate_quit_action(self):
        """Activates the application's action "quit" as GNOME Shell does for its "Quitter": at the
        bus name and object path that the program's main window gives the desktop."""
        def names(display):
            window = display.window_of(self.process.pid, MAIN_WINDOW_TITLE)
            if window is None:
                return None
            return [(display.property(window, name) or b"").decode()
                    for name in ("_GTK_UNIQUE_BUS_NAME", "_GTK_APPLICATION_OBJECT_PATH")]

        display = XDisplay(self.env["DISPLAY"])
        try:
            bus_name, path = wait_for("fenêtre principale et ses noms pour le bureau",
                                      lambda: names(display))
        finally:
            display.close()
        done = subprocess.run(["gdbus", "call", "--session", "--dest", bus_name, "--object-path", path,
                               "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"],
                              capture_output=True, text=True, timeout=20, env=self.env)
        if done.returncode != 0:
            raise ScenarioFailure(f"action quit refusée ({bus_name} {path}) : {done.stderr.strip()}")

    def launcher_action(self, name):
        """The launcher's desktop action `name`, started as a desktop starts it (GLib's own
        launch), or None when the installed launcher offers no such action."""
        from gi.repository import Gio
        launcher = self.data / "applications" / f"{APP_ID}.desktop"
        info = Gio.DesktopAppInfo.new_from_filename(str(launcher)) if launcher.is_file() else None
        if info is None or name not in info.list_actions():
            return None

        def start():
            context = Gio.AppLaunchContext()
            for variable, value in self.env.items():
                context.setenv(variable, value)
            info.launch_action(name, context)

        return start


# --- The screen, through AT-SPI ----------------------------------------------------------------


# An accessible whose process has ended since it was listed (a web process the program replaced,
# a program that quit) answers every question with an error: it has no role and no name, and a
# walk leaves it and what was under it out.
def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return None


def name_of(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def walk(node, depth=0, limit=60):
    """Every accessible under `node` still there, depth first."""
    if node is None or depth > limit or role(node) is None:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        yield from walk(child, depth + 1, limit)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return ""


class Screen:
    def __init__(self, world):
        self.world = world

    def application(self):
        if self.world.process is None:
            return None
        desktop = pyatspi.Registry.getDesktop(0)
        pid = self.world.process.pid
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        return None

    def windows(self):
        app = self.application()
        if app is None:
            return []
        return [app.getChildAtIndex(i) for i in range(app.childCount)]

    def nodes(self):
        for window in self.windows():
            yield from walk(window)

    def find(self, name, roles=("push button",), within=None):
        nodes = walk(within) if within is not None else self.nodes()
        for node in nodes:
            if role(node) in roles and name_of(node) == name:
                return node
        return None

    def all_text(self):
        """What the screen shows: names and texts of every showing accessible."""
        parts = []
        for node in self.nodes():
            if name_of(node):
                parts.append(name_of(node))
            if role(node) not in ("push button", "entry", "text"):
                text = text_of(node)
                if text:
                    parts.append(text)
        return "\n".join(parts)

    def wait_text(self, text, limit=STEP_LIMIT):
        return wait_for(f"texte à l'écran : {text}", lambda: text in self.all_text(), limit)

    def wait_gone(self, text, limit=STEP_LIMIT):
        return wait_for(f"texte disparu de l'écran : {text}", lambda: text not in self.all_text(), limit)

    def wait_control(self, name, roles=("push button",), within=None, limit=STEP_LIMIT):
        return wait_for(f"contrôle « {name} »", lambda: self.find(name, roles, within), limit)

    def click(self, name, roles=("push button",), within=None):
        node = self.wait_control(name, roles, within)
        wait_for(f"contrôle actif « {name} »", lambda: node.getState().contains(pyatspi.STATE_ENABLED))
        action = node.queryAction()
        for index in range(action.nActions):
            if action.getName(index) in ("click", "press", "activate", "toggle"):
                action.doAction(index)
                return node
        action.doAction(0)
        return node

    def checked(self, name):
        node = self.wait_control(name, roles=("check box",))
        return node.getState().contains(pyatspi.STATE_CHECKED)

    def dialog(self, title=None, roles=("dialog", "file chooser", "alert")):
        def probe():
            for window in self.windows():
                if role(window) in roles and (title is None or name_of(window) == title):
                    return window
            return None

        return wait_for(f"dialogue {title or ''}".strip(), probe)

    def enter_folder(self, chooser, name):
        """Opens the folder `name` of the file chooser's current folder, as a double click does."""
        cell = self.wait_control(name, roles=("table cell",), within=chooser)
        action = cell.queryAction()
        names = [action.getName(index) for index in range(action.nActions)]
        action.doAction(names.index("activate"))
        self.wait_control(name, roles=("toggle button",), within=chooser)  # the path bar

    def fill_location(self, dialog, path):
        """Types a path into a file chooser's name entry."""
        def entry():
            for node in walk(dialog):
                states = node.getState()
                if (role(node) in ("text", "entry") and states.contains(pyatspi.STATE_EDITABLE)
                        and states.contains(pyatspi.STATE_SHOWING)):
                    return node
            return None

        field = wait_for("zone d'emplacement du sélecteur", entry)
        editable = field.queryEditableText()
        editable.setTextContents(path)
        wait_for("chemin saisi", lambda: text_of(field) == path)

    def screenshot(self, name):
        target = self.world.out / f"{name}.png"
        self.world.desktop.screenshot(target)
        return target

    def dump_tree(self, name):
        lines = []
        for window in self.windows():
            for node in walk(window):
                lines.append(f"{role(node)} | {name_of(node)!r} | {text_of(node)[:120]!r}")
        (self.world.out / f"{name}.txt").write_text("\n".join(lines))


# --- The scenario --------------------------------------------------------------------------------


class Scenario:
    def __init__(self, world, screen):
        self.world = world
        self.screen = screen
        self.root = None  # the personal space's folder, as the screen shows it
        self.installed = INSTALLED_VERSION  # the version `current` should start

    def local(self, rel):
        return Path(self.root) / rel

    def wait_idle(self):
        self.screen.wait_text("Indicateur d'état : À jour")

    def sync_now(self):
        self.screen.click("Synchroniser maintenant")


def step_sign_in(s):
    """The window opens on the sign-in screen; the browser signs the user in."""
    s.screen.click("Se connecter à Zorvik")
    s.screen.wait_text("Choisissez les espaces à synchroniser — chacun aura son propre dossier.")
    addresses = s.world.recorded("browser.txt")
    if not addresses or not addresses[-1].startswith(s.world.base_url + "/realms/"):
        raise ScenarioFailure(f"le navigateur n'a pas reçu l'adresse de connexion : {addresses}")
    if s.world.control("GET", "state")["active_sessions"] < 1:
        raise ScenarioFailure("aucune session ouverte sur le serveur")


def check_dialog_title(s, what):
    """The file dialog `what`, which the program opens without a title so that the system's
    applies, shows the program's name as its title, never its identifier: under X11 the toolkit
    titles it with the program's name; under Wayland its buttons lie in a bar of its own, and the
    compositor gets no title (or, should the toolkit give one, the program's name)."""
    w = s.world
    titles = wait_for(f"{what} sur le bureau", lambda: w.desktop.dialog_titles(w.process.pid))
    print(f"  titre du {what} : {titles}", flush=True)
    wrong = [names for names in titles if not set(names.values()) <= w.desktop.untitled_dialog_titles]
    if wrong:
        raise ScenarioFailure(f"titre du {what} : {wrong} au lieu de « {APP_NAME} »")


def step_choose_folder(s):
    """Another folder for the personal space through the real folder picker, the organisation
    left out, then the first sync."""
    elsewhere = s.world.home / "Ailleurs"
    elsewhere.mkdir()
    s.screen.wait_text("Atelier Boréal")
    time.sleep(0.5)  # the web view paints what it shows a moment later
    s.screen.screenshot("choix-des-espaces")
    if s.screen.checked("Atelier Boréal"):
        s.screen.click("Atelier Boréal", roles=("check box",))
    s.screen.click("Modifier…")
    picker = s.screen.dialog(roles=("dialog", "file chooser"))
    check_dialog_title(s, "sélecteur de dossier")
    picture(s, "selecteur-de-dossier")
    s.screen.enter_folder(picker, elsewhere.name)
    s.screen.click("Choisir", within=picker)
    prefix = str(elsewhere / "Zorvik Fichiers - Personnel - ")

    def shown_root():
        # The path is cut to fit on screen; its accessible name is whole.
        for node in s.screen.nodes():
            if name_of(node).startswith(prefix):
                return name_of(node)
        return None

    s.root = wait_for("nouveau dossier de l'espace personnel à l'écran", shown_root)
    s.screen.click("Terminer")
    s.screen.wait_text("Activité")
    s.wait_idle()
    for rel in ("Lisez-moi.txt", "Documents/Notes de réunion.md", "Documents/Factures/2024-03.csv"):
        wait_for(f"fichier téléchargé {rel}", lambda rel=rel: s.local(rel).is_file())
    if not s.local("Photos").is_dir():
        raise ScenarioFailure("dossier Photos absent")
    if s.local("Lisez-moi.txt").read_text() != "Bienvenue dans Zorvik Fichiers.\n":
        raise ScenarioFailure("contenu téléchargé inattendu")
    s.screen.wait_text("Lisez-moi.txt")  # the activity list
    # The watcher picks up the new folder at its next reload of the spaces.
    wait_for("surveillance du dossier", lambda: "surveillance active sur 1 dossier(s)" in s.world.log_text())


MAIN_WINDOW_TITLE = "Zorvik Fichiers"


def main_window_showing(s):
    return any(name_of(window) == MAIN_WINDOW_TITLE for window in showing_windows(s.screen))


def check_identity(s, moment):
    """The desktop ties the showing main window to the program's launcher
    (quebec.zorvik.fichiers.desktop): every name it reads for the window's program is the
    program's identifier, never the name of its display's instance on the bus."""
    w = s.world
    wait_for(f"fenêtre principale montrée ({moment})", lambda: main_window_showing(s))
    names = wait_for(f"fenêtre principale sur le bureau ({moment})",
                     lambda: w.desktop.identity(w.process.pid, MAIN_WINDOW_TITLE))
    print(f"  identité de la fenêtre {moment} : {names}", flush=True)
    wrong = {key: value for key, value in names.items() if value != APP_ID}
    if wrong:
        raise ScenarioFailure(f"identité de la fenêtre {moment} : {wrong} au lieu de {APP_ID}")


def close_main_window(s):
    """The user closes the window: it hides, and the program goes on in the tray."""
    w = s.world
    w.desktop.close(w.process.pid, MAIN_WINDOW_TITLE)
    wait_for("fenêtre principale cachée", lambda: not main_window_showing(s))
    if w.process.poll() is not None:
        raise ScenarioFailure(f"le programme s'est arrêté à la fermeture de sa fenêtre "
                              f"({w.process.returncode})")


def step_window_identity(s):
    """The window is the program's for the desktop when it first shows, and again each time it
    shows after the user closed it (closing hides it): shown by the tray's "Réglages…", then by a
    launch from the launcher while the program runs."""
    w = s.world
    check_identity(s, "au premier affichage")
    close_main_window(s)
    w.tray_click("Réglages…")
    check_identity(s, "réaffichée par le plateau")
    close_main_window(s)
    code, printed = w.launch_again()
    if code != 0:
        raise ScenarioFailure(f"le deuxième lancement a fini par {code} : {printed}")
    check_identity(s, "réaffichée par un deuxième lancement")
    s.screen.wait_text("Activité")
    picture(s, "fenetre-reaffichee")


def step_file_each_way(s):
    """A local file reaches the server; a file added on the server reaches the folder."""
    s.local("Depuis le bureau.txt").write_text("écrit ici\n")
    wait_for("fichier local téléversé",
             lambda: s.world.remote_content("Depuis le bureau.txt") == "écrit ici\n")
    s.world.control("POST", "files",
                    {"space": "", "path": "Photos/Depuis le web.txt", "content": "écrit là-bas\n"})
    s.sync_now()
    wait_for("fichier distant téléchargé", lambda: s.local("Photos/Depuis le web.txt").is_file()
             and s.local("Photos/Depuis le web.txt").read_text() == "écrit là-bas\n")
    s.wait_idle()


def step_edit_rename_delete(s):
    """Edits, renames and deletions on each side reach the other."""
    # Local side.
    s.local("Depuis le bureau.txt").write_text("modifié ici\n")
    wait_for("modification locale", lambda: s.world.remote_content("Depuis le bureau.txt") == "modifié ici\n")
    s.wait_idle()
    s.local("Depuis le bureau.txt").rename(s.local("Renommé ici.txt"))
    wait_for("renommage local", lambda: "Renommé ici.txt" in s.world.remote_items()
                  and "Depuis le bureau.txt" not in s.world.remote_items())
    s.wait_idle()
    s.local("Renommé ici.txt").unlink()
    wait_for("suppression locale", lambda: "Renommé ici.txt" in s.world.remote_items(trashed=True))
    s.wait_idle()
    # Remote side.
    item = s.world.remote_items()["Photos/Depuis le web.txt"]
    s.world.control("PUT", f"items/{item['id']}/content", raw="modifié là-bas\n".encode())
    s.sync_now()
    wait_for("modification distante",
             lambda: s.local("Photos/Depuis le web.txt").read_text() == "modifié là-bas\n")
    s.wait_idle()
    s.world.control("POST", f"items/{item['id']}/rename", {"name": "Renommé là-bas.txt"})
    s.sync_now()
    wait_for("renommage distant", lambda: s.local("Photos/Renommé là-bas.txt").is_file()
             and not s.local("Photos/Depuis le web.txt").exists())
    s.wait_idle()
    s.world.control("POST", f"items/{item['id']}/trash")
    s.sync_now()
    wait_for("suppression distante", lambda: not s.local("Photos/Renommé là-bas.txt").exists())
    s.wait_idle()


def step_warning_sign(s):
    """A file of a forbidden type is not synchronised: its activity row carries the warning sign,
    drawn by the page whatever fonts the desktop has (this one has DejaVu only, and the program
    runs under a locale other than French)."""
    s.local("outil.sh").write_text("#!/bin/sh\n")
    s.sync_now()
    s.screen.wait_text("Non synchronisé — type de fichier interdit")
    time.sleep(0.5)  # the web view paints what it shows a moment later
    s.screen.screenshot("activite-avertissement")
    if "outil.sh" in s.world.remote_items():
        raise ScenarioFailure("un fichier de type interdit a été téléversé")
    s.local("outil.sh").unlink()


def step_mass_deletion(s):
    """Emptying the folder closes the deletion gate; confirming through the real dialog sends
    the items to the server's trash."""
    for entry in Path(s.root).iterdir():
        if entry.name == ".zorvik":
            continue
        if entry.is_dir():
            shutil.rmtree(entry)
        else:
            entry.unlink()
    s.screen.wait_text("Synchronisation suspendue par sécurité — Personnel")
    if s.world.remote_items().get("Lisez-moi.txt") is None:
        raise ScenarioFailure("le serveur a perdu des fichiers avant la confirmation")
    for how in ("SIGTERM", "app.quit", "--quit"):
        quit_with_the_box_open(s, how)
    s.screen.click("Examiner les suppressions…")
    box = s.screen.dialog("Confirmer les suppressions")
    expected = ("Placer 6 éléments de l’espace « Personnel » dans la corbeille du serveur ? Cette action "
                "sera aussi synchronisée sur vos autres appareils.")
    if s.screen.find(expected, roles=("label",), within=box) is None:
        raise ScenarioFailure("message de confirmation absent")
    s.screen.wait_control("Annuler", within=box)
    s.screen.click("Supprimer ces éléments", within=box)
    wanted = {"Lisez-moi.txt", "Documents/Notes de réunion.md", "Documents/Factures/2024-03.csv"}

    def all_trashed():
        trashed = s.world.remote_items(trashed=True)
        live = s.world.remote_items()
        return all(path in trashed for path in wanted) and not live

    wait_for("éléments placés dans la corbeille du serveur", all_trashed)
    s.screen.wait_gone("Synchronisation suspendue par sécurité — Personnel")
    s.wait_idle()


def quit_with_the_box_open(s, how):
    """The box "Confirmer les suppressions" open (the pass lock is held while the user decides),
    the program is quit as `how` says: the quit answers the box as "Annuler" and ends within
    seconds, with status 0; nothing is deleted or confirmed, and the relaunch stops its pass at the
    safety banner again."""
    w = s.world
    s.screen.click("Examiner les suppressions…")
    s.screen.dialog("Confirmer les suppressions")
    live = sorted(w.remote_items())
    confirmed = w.space_settings("confirmed_deletion_plan")
    asked = time.monotonic()
    w.quit(how)
    print(f"  fin par {how} la boîte ouverte : {time.monotonic() - asked:.1f} s", flush=True)
    if sorted(w.remote_items()) != live:
        raise ScenarioFailure(f"la fin par {how} la boîte ouverte a supprimé sur le serveur")
    if w.space_settings("confirmed_deletion_plan") != confirmed:
        raise ScenarioFailure(f"la fin par {how} la boîte ouverte a confirmé les suppressions")
    w.launch()
    s.screen.wait_text("Synchronisation suspendue par sécurité — Personnel")


def step_start_at_login(s):
    """Start at log-in, on since the first run: off, then on again; then off and on again beside
    an administrator's entry; and the user's own entry, which turning it off leaves as it is."""
    s.screen.click("Réglages", roles=("page tab",))
    label = "Lancer Zorvik Fichiers au démarrage"
    wait_for("lancement au démarrage coché", lambda: s.screen.checked(label))
    entry = s.world.autostart_entry()
    if not entry.is_file():
        raise ScenarioFailure("entrée de démarrage absente après le premier lancement")
    s.screen.click(label, roles=("check box",))
    wait_for("entrée de démarrage retirée", lambda: not entry.exists())
    wait_for("case décochée", lambda: not s.screen.checked(label))
    if s.world.app_setting("autostart_preference") != "0":
        raise ScenarioFailure("préférence de démarrage non enregistrée")
    s.screen.click(label, roles=("check box",))
    wait_for("entrée de démarrage réécrite", entry.is_file)
    text = entry.read_text()
    if f"Exec=\"{s.world.program}\" --autostart" not in text:
        raise ScenarioFailure(f"entrée de démarrage inattendue : {text}")
    wait_for("case cochée", lambda: s.screen.checked(label))
    # An administrator's entry of the program's name, which the desktops start where the user has
    # none: turned off, the user's entry turns it off (Hidden=true) and it stays as it is; turned
    # on again, the program's own entry hides it.
    admins = s.world.administrators_autostart_entry()
    admins.parent.mkdir(parents=True, exist_ok=True)
    admins_text = f"[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nExec=\"{s.world.program}\" --autostart\n"
    admins.write_text(admins_text)
    s.screen.click(label, roles=("check box",))
    wait_for("entrée qui désactive celle de l'administrateur",
             lambda: entry.is_file() and "\nHidden=true\n" in entry.read_text() and "Exec=" not in entry.read_text())
    wait_for("case décochée", lambda: not s.screen.checked(label))
    s.screen.click(label, roles=("check box",))
    wait_for("entrée du programme réécrite", lambda: entry.read_text() == text)
    wait_for("case cochée", lambda: s.screen.checked(label))
    if admins.read_text() != admins_text:
        raise ScenarioFailure(f"entrée de l'administrateur modifiée : {admins.read_text()}")
    admins.unlink()
    # The user's own entry, which starts the program after a delay: turning it off leaves it as it
    # is, says why, and the box stays checked.
    mine = text + "X-GNOME-Autostart-Delay=30\n"
    entry.write_text(mine)
    s.screen.click(label, roles=("check box",))
    s.screen.wait_text(f"lancement au démarrage laissé tel quel : l’entrée « {entry} » est celle de l’utilisateur")
    wait_for("case cochée", lambda: s.screen.checked(label))
    picture(s, "reglages-entree-de-l-utilisateur")
    if entry.read_text() != mine:
        raise ScenarioFailure(f"entrée de l'utilisateur modifiée : {entry.read_text()}")
    entry.write_text(text)


def check_start_at_login_as_the_desktops_read_it(s, hidden_entry, own_entry):
    """The user's own entry, which a desktop does not start: the settings show start at log-in
    off and the entry stays byte for byte; turned on there, the program writes its own entry."""
    s.screen.click("Réglages", roles=("page tab",))
    label = "Lancer Zorvik Fichiers au démarrage"
    s.screen.wait_control(label, roles=("check box",))
    wait_for("lancement au démarrage décoché pour une entrée cachée", lambda: not s.screen.checked(label))
    if s.world.autostart_entry().read_text() != hidden_entry:
        raise ScenarioFailure(f"entrée de l'utilisateur réécrite : {s.world.autostart_entry().read_text()}")
    s.screen.click(label, roles=("check box",))
    wait_for("case cochée", lambda: s.screen.checked(label))
    wait_for("entrée du programme réécrite", lambda: s.world.autostart_entry().read_text() == own_entry)
    s.screen.click("Activité", roles=("page tab",))


def step_export_diagnostic(s):
    """The diagnostic report through the real save dialog, which asks before it replaces a file;
    a quit while it asks ends the program without writing."""
    target = s.world.home / "diagnostic-essai.json"
    s.screen.click("Exporter un diagnostic sans noms de fichiers")
    dialog = s.screen.dialog(roles=("dialog", "file chooser"))
    check_dialog_title(s, "dialogue d'enregistrement")
    s.screen.fill_location(dialog, str(target))
    s.screen.click("Enregistrer", within=dialog)
    wait_for("rapport écrit", target.is_file)
    report = json.loads(wait_for("rapport complet",
                                 lambda: target.read_text() if target.read_text().endswith("}") else None))
    if report["format_version"] != 1 or len(report["contexts"]) != 2 or report["paused"] is not False:
        raise ScenarioFailure(f"rapport inattendu : {report}")
    if "Personnel" in target.read_text() or "Lisez-moi" in target.read_text():
        raise ScenarioFailure("le rapport contient des noms")
    # A second export to the same file asks before replacing it.
    first = report["generated_at"]
    s.screen.click("Exporter un diagnostic sans noms de fichiers")
    dialog = s.screen.dialog(roles=("dialog", "file chooser"))
    s.screen.fill_location(dialog, str(target))
    s.screen.click("Enregistrer", within=dialog)
    s.screen.click("Remplacer")  # GTK's own question, in French
    wait_for("rapport remplacé", lambda: json.loads(target.read_text())["generated_at"] != first)
    # A quit while GTK asks before replacing, a question that runs a loop of its own: the save
    # dialog answers as its cancel would, and the program ends with status 0, the report as it was.
    kept = target.read_text()
    s.screen.click("Exporter un diagnostic sans noms de fichiers")
    dialog = s.screen.dialog(roles=("dialog", "file chooser"))
    s.screen.fill_location(dialog, str(target))
    s.screen.click("Enregistrer", within=dialog)
    s.screen.wait_control("Remplacer")
    s.world.quit("SIGTERM")
    if target.read_text() != kept:
        raise ScenarioFailure("la fin pendant la question de remplacement a écrit le rapport")
    s.world.launch()
    check_clean_start(s)
    s.screen.click("Réglages", roles=("page tab",))  # where the next steps begin


def step_open_folders(s):
    """The logs folder, the space's folder and its recovery copies open in the file manager."""
    s.screen.click("Ouvrir les journaux")
    wait_for("dossier des journaux ouvert",
             lambda: str(s.world.log_folder()) in s.world.recorded("opened.txt"))
    for control in ("Ouvrir", "Ouvrir le dossier"):
        before = s.world.recorded("opened.txt").count(s.root)
        s.screen.click(control)
        wait_for(f"dossier de l'espace ouvert par « {control} »",
                 lambda: s.world.recorded("opened.txt").count(s.root) == before + 1)
    s.screen.click("Copies de récupération — Personnel")
    trash = str(Path(s.root) / ".zorvik/trash")
    wait_for("copies de récupération ouvertes", lambda: trash in s.world.recorded("opened.txt"))
    # A refusal shows in the error banner, which assistive technology reads by its text.
    s.screen.click("Copies de récupération — Atelier Boréal")
    s.screen.wait_control("Aucune copie dans la quarantaine de cet espace.", roles=("notification", "alert"))
    s.screen.click("Fermer le message d'erreur")
    s.screen.wait_gone("Aucune copie dans la quarantaine de cet espace.")


def step_long_paths(s):
    """Two spaces whose folders differ only at the end: each card shows its folder's own name
    and carries the whole path as its accessible name."""
    s.screen.click("Réglages", roles=("page tab",))
    s.screen.click("Atelier Boréal", roles=("check box",))
    wait_for("espace de l'atelier coché", lambda: s.screen.checked("Atelier Boréal"))
    roots = {c["name"]: c["root_path"] for c in json.loads(s.world.app_setting("sync_contexts"))}
    for name, path in roots.items():
        wait_for(f"chemin complet de « {name} » comme nom accessible",
                 lambda path=path: any(name_of(node) == path for node in s.screen.nodes()))
    park_pointer()  # no tooltip over the cards
    time.sleep(0.5)  # the web view paints what it shows a moment later
    s.screen.screenshot("reglages-chemins-longs")
    s.screen.click("Atelier Boréal", roles=("check box",))
    wait_for("espace de l'atelier décoché", lambda: not s.screen.checked("Atelier Boréal"))
    s.wait_idle()


def park_pointer():
    """Moves the pointer to the display's corner, away from anything that shows a tooltip."""
    subprocess.run(["/usr/bin/python3", "-c",
                    "import gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
                    "Gdk.init([]); "
                    "d = Gdk.Display.get_default(); "
                    "d.get_default_seat().get_pointer().warp(d.get_default_screen(), 0, 0); d.flush()"],
                   capture_output=True, timeout=20)


def step_pause_and_resume(s):
    """Pause and resume from the window; the tray shows each status in the same menu."""
    menu = s.world.tray_entries()
    s.screen.click("Pause")
    s.screen.wait_text("Indicateur d'état : En pause")
    s.screen.wait_control("Reprendre")
    wait_for("pause enregistrée", lambda: s.world.app_setting("paused") == "1")
    s.world.wait_tray("En pause", "paused")
    s.screen.click("Reprendre")
    s.screen.wait_control("Pause")
    wait_for("reprise enregistrée", lambda: s.world.app_setting("paused") == "0")
    s.wait_idle()
    s.world.wait_tray("À jour", "none")
    check_menu_kept(s.world, menu, "après la pause et la reprise")


def check_menu_kept(world, menu, moment):
    """The tray menu has kept its entries, by the same ids: a status changes the menu in place. A
    menu built anew would lose a click that the panel had sent on the old one just before (a
    "Quitter" that does nothing)."""
    now = world.tray_entries()
    if [number for number, _ in now] != [number for number, _ in menu]:
        raise ScenarioFailure(f"menu du plateau refait {moment} : {menu} puis {now}")


def step_resume_with_nothing_to_sync(s):
    """With every space unticked, resuming shows what holds ("À jour") on the page and the tray,
    never a pass that will not come; ticking the space again synchronises it."""
    s.screen.click("Réglages", roles=("page tab",))
    s.screen.click("Personnel", roles=("check box",))
    wait_for("espace décoché", lambda: not s.screen.checked("Personnel"))
    s.screen.click("Pause")
    s.screen.wait_text("Indicateur d'état : En pause")
    s.world.wait_tray("En pause", "paused")
    s.screen.click("Reprendre")
    s.screen.wait_control("Pause")
    s.screen.wait_text("Indicateur d'état : À jour")
    s.world.wait_tray("À jour", "none")
    # The loop wakes meanwhile and runs no pass: the status stands.
    watch_status(s, 3, "À jour", "none")
    s.screen.click("Personnel", roles=("check box",))
    wait_for("espace recoché", lambda: s.screen.checked("Personnel"))
    s.world.control("POST", "files", {"space": "", "path": "Après reprise.txt", "content": "repris\n"})
    s.sync_now()
    wait_for("synchronisation de l'espace recoché", lambda: s.local("Après reprise.txt").is_file())
    s.wait_idle()


STATUS_INDICATOR = "Indicateur d'état : "


def status_indicator(s):
    """The page's status indicator (its accessible name tells the status line)."""
    for node in s.screen.nodes():
        if role(node) == "image" and name_of(node).startswith(STATUS_INDICATOR):
            return node
    return None


def icon_serial(status):
    """The number of the tray's image: every status published draws one more."""
    found = re.search(r"-(\d+)\.png$", status["icon"] if status else "")
    return int(found.group(1)) if found else None


def watch_status(s, seconds, line, badge):
    """Watches the page's status indicator and the tray for `seconds`, failing at the first other
    status either shows. A status shown and replaced between two looks is caught too: the tray's
    image numbers follow the publications, so a number skipped is a status nobody saw."""
    w = s.world
    last = icon_serial(w.tray_status())
    if last is None:
        raise ScenarioFailure(f"image du plateau sans numéro : {w.tray_status()}")
    node = None
    looks = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            shown = node.name if node is not None else None
        except Exception:
            shown = None
        if shown is None:
            node = wait_for("indicateur d'état de la page", lambda: status_indicator(s), limit=5, pause=0.05)
            shown = node.name
        if shown != STATUS_INDICATOR + line:
            raise ScenarioFailure(f"la page a montré « {shown} » au lieu de « {STATUS_INDICATOR}{line} »")
        status = w.tray_status()
        serial = icon_serial(status)
        if status["line"] != line or not status["icon"].startswith(f"zorvik-tray-{badge}-"):
            raise ScenarioFailure(f"le plateau a montré {status} au lieu de « {line} » ({badge})")
        if serial is None or serial > last + 1:
            raise ScenarioFailure(f"un état publié sans être vu : image {last} puis {status['icon']}")
        last = serial
        looks += 1
    print(f"  état surveillé {seconds} s : {looks} regards", flush=True)


def step_sign_out(s):
    """Sign-out revokes the session; the tray says so; signing in again goes back to the choice
    of spaces."""
    s.screen.click("Réglages", roles=("page tab",))
    s.screen.click("Se déconnecter")
    s.screen.wait_control("Se connecter à Zorvik")
    s.world.wait_tray("Déconnecté — reconnexion requise", "error")
    wait_for("session révoquée sur le serveur",
             lambda: s.world.control("GET", "state")["active_sessions"] == 0)
    if s.world.app_setting("keychain_account") is not None:
        raise ScenarioFailure("compte encore enregistré après la déconnexion")
    s.screen.click("Se connecter à Zorvik")
    s.screen.wait_text("Choisissez les espaces à synchroniser — chacun aura son propre dossier.")
    s.screen.wait_text(s.root)
    s.screen.click("Terminer")
    s.wait_idle()
    s.world.wait_tray("À jour", "none")


def english_on_screen(s):
    found = sorted({word.lower() for word in ENGLISH.findall(s.screen.all_text())})
    if found:
        raise ScenarioFailure(f"texte anglais à l'écran : {found}")


def tree(files):
    """A gzip tar archive of `files` (name -> text), executable under bin/."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for path, text in files.items():
            data = text.encode()
            entry = tarfile.TarInfo(path)
            entry.size = len(data)
            entry.mode = 0o755 if path.startswith("bin/") else 0o644
            archive.addfile(entry, io.BytesIO(data))
    return buffer.getvalue()


UPDATE_BUSY_LINES = ("Vérification…", "Téléchargement…", "Installation…")


def picture(s, name):
    """A screenshot of what the window shows once it has settled; the web view paints a moment
    after it changes, so the pause is for the picture only, never for what a step checks."""
    time.sleep(0.5)
    s.screen.screenshot(name)


def wait_update_shows(s, *texts, control):
    """Waits for the update section to show a status at rest: each of `texts`, its one button
    `control` enabled, and no busy line. The page keeps the newest status it received, so what it
    shows then no longer changes until the next action."""
    def settled():
        shown = s.screen.all_text()
        node = s.screen.find(control)
        return (all(text in shown for text in texts) and not any(line in shown for line in UPDATE_BUSY_LINES)
                and node is not None and node.getState().contains(pyatspi.STATE_ENABLED))

    wait_for(f"état de mise à jour : {' / '.join(texts)} et « {control} »", settled)


def step_update(s):
    """The fake offers a newer version: the settings show it; a package altered after signing is
    refused and leaves the installed version in place; the signed package installs and asks for
    a restart, which a check does not take back; step_quit_and_restore makes the restart. Each
    action waits for the status it leads to, never for a time."""
    w = s.world
    s.screen.click("Réglages", roles=("page tab",))
    s.screen.wait_text(f"Zorvik Fichiers {INSTALLED_VERSION}")
    # The first periodic check comes a minute after the start, about when this step begins: had it
    # crossed the actions below, it would have shown the offer again after the refused package.
    # Nothing is published yet, so it fails (HTTP 404) with its logged line and its error.
    wait_for("première vérification périodique", lambda: "vérification de mise à jour: " in w.log_text())
    wait_update_shows(s, "Impossible de vérifier les mises à jour. Réessayez plus tard.",
                      control="Vérifier les mises à jour")
    english_on_screen(s)

    # A package whose program was replaced after it was signed.
    name = f"zorvik-fichiers-{OFFERED_VERSION}-linux-x86_64.tar.gz"
    signature = w.signed_for(OFFERED_VERSION, name, tree({"bin/zorvik-fichiers": "#!/bin/sh\nexit 0\n"}))
    altered = tree({"bin/zorvik-fichiers": "#!/bin/sh\nexit 1\n"})
    w.publish_update(OFFERED_VERSION, name, altered, signature, RELEASE_NOTES)
    s.screen.click("Vérifier les mises à jour")
    wait_update_shows(s, f"Version {OFFERED_VERSION} disponible.", RELEASE_NOTES,
                      "L’installation attend la fin du transfert en cours et peut fermer l’application.",
                      control="Installer la mise à jour")
    picture(s, "mise-a-jour-proposee")
    english_on_screen(s)
    wait_for("version annoncée enregistrée",
             lambda: w.app_setting("notified_update_version") == OFFERED_VERSION)
    s.screen.click("Installer la mise à jour")
    wait_update_shows(s, "La mise à jour n’a pas pu être installée. Vos fichiers restent conservés.",
                      "Impossible de terminer la mise à jour. Réessayez plus tard.",
                      control="Vérifier les mises à jour")
    if s.screen.find("Installer la mise à jour") is not None:
        raise ScenarioFailure("l'offre est revenue après le refus du paquet")
    wait_for("échec de l'installation journalisé", lambda: "installation de mise à jour: " in w.log_text())
    if w.current_version() != INSTALLED_VERSION or (w.install_root / "versions" / OFFERED_VERSION).exists():
        raise ScenarioFailure(f"le paquet altéré a été installé : current -> {w.current_version()}")
    english_on_screen(s)

    # The package of the release, signed by the release signing.
    name, package, signature = w.package()
    w.publish_update(OFFERED_VERSION, name, package, signature, RELEASE_NOTES)
    s.screen.click("Vérifier les mises à jour")
    wait_update_shows(s, f"Version {OFFERED_VERSION} disponible.", control="Installer la mise à jour")
    s.screen.click("Installer la mise à jour")
    restart = "Mise à jour installée. Quittez puis relancez Zorvik Fichiers."
    wait_update_shows(s, restart, f"Zorvik Fichiers {INSTALLED_VERSION}",
                      control="Vérifier les mises à jour")
    # Until the restart a check keeps that request and never offers the version just installed.
    kept = "redémarrage attendu"
    checks_kept = w.log_text().count(kept)
    s.screen.click("Vérifier les mises à jour")
    wait_for("vérification après l'installation journalisée",
             lambda: w.log_text().count(kept) > checks_kept)
    wait_update_shows(s, restart, control="Vérifier les mises à jour")
    if f"Version {OFFERED_VERSION} disponible." in s.screen.all_text():
        raise ScenarioFailure("la version installée est proposée à nouveau avant le redémarrage")
    picture(s, "mise-a-jour-installee")
    if w.current_version() != OFFERED_VERSION:
        raise ScenarioFailure(f"current désigne {w.current_version()} après l'installation")
    if not os.access(w.install_root / "versions" / OFFERED_VERSION / "bin/zorvik-fichiers", os.X_OK):
        raise ScenarioFailure("programme absent de la nouvelle version")
    if not (w.install_root / "versions" / INSTALLED_VERSION / "bin/zorvik-fichiers").is_file():
        raise ScenarioFailure("la version précédente n'a pas été gardée")
    for entry, form in ((w.data / "applications" / f"{APP_ID}.desktop", f'Exec="{w.program}"\n'),
                        (w.autostart_entry(), f'Exec="{w.program}" --autostart\n')):
        if form not in entry.read_text():
            raise ScenarioFailure(f"{entry.name} ne passe pas par current : {entry.read_text()}")
    english_on_screen(s)
    s.installed = OFFERED_VERSION


def check_installation_folder_alone(w):
    """The installation's folder holds the installed versions, `current` and the installer's lock,
    nothing else, and the program's data folder its stores and its instance lock: the web view
    keeps no website data or cache, there or in a cache folder named after the program (the web
    engine names its folders after the program's name for GTK, which is its identifier)."""
    others = sorted({p.name for p in w.install_root.iterdir()}
                    - {"versions", "current", ".installation.lock"})
    if others:
        raise ScenarioFailure(f"le dossier d'installation contient aussi {others}")
    others = sorted(p.name for p in (w.data / APP_ID).iterdir()
                    if not re.fullmatch(r"(state|sync-.+)\.db(-shm|-wal|-journal)?|instance\.lock", p.name))
    if others:
        raise ScenarioFailure(f"le dossier de données contient aussi {others}")
    for name in ("zorvik-fichiers", APP_ID):
        cache = w.home / ".cache" / name
        if cache.exists():
            raise ScenarioFailure(f"{cache} existe : {sorted(p.name for p in cache.iterdir())}")


def step_quit_and_relaunch(s, how="plateau"):
    """Quit through the tray menu (or as `how` says: World.quit); the next launch, through the
    stable path, runs the version installed last, restores the session from the keyring and shows
    its window as the program's. The program that ran every step so far left nothing in the
    installation's folder, and GTK found no fault in what any start so far asked it
    (check_launch_outputs; the scenario's end checks the later ones)."""
    s.world.quit(how)
    s.world.check_launch_outputs()
    check_installation_folder_alone(s.world)
    browsers = len(s.world.recorded("browser.txt"))
    s.world.control("DELETE", "requests")
    s.world.launch()
    if s.world.running_from() != s.installed:
        raise ScenarioFailure(f"le programme relancé tourne depuis {s.world.running_from()}, "
                              f"pas {s.installed}")
    s.screen.wait_text("Indicateur d'état : ")
    s.screen.wait_text("camille@exemple.test")
    if s.screen.find("Se connecter à Zorvik") is not None:
        raise ScenarioFailure("l'écran de connexion est revenu")
    if len(s.world.recorded("browser.txt")) != browsers:
        raise ScenarioFailure("la reprise de session a ouvert le navigateur")
    s.world.control("POST", "files", {"space": "", "path": "Après relance.txt", "content": "encore là\n"})
    s.sync_now()
    wait_for("synchronisation après relance", lambda: s.local("Après relance.txt").is_file())
    s.wait_idle()
    # The drive service is told the version that runs now.
    agents = {value for request in s.world.control("GET", "requests") for name, value in request["headers"]
              if name.lower() == "user-agent"}
    if agents != {f"ZorvikDrive/{s.installed}"}:
        raise ScenarioFailure(f"agent utilisateur {agents} au lieu de ZorvikDrive/{s.installed}")
    check_identity(s, "après la relance")


def step_quit_by_launch_and_relaunch(s):
    """step_quit_and_relaunch where the program is quit by `zorvik-fichiers --quit`, as the
    launcher's "Quitter Zorvik Fichiers" does on a desktop without a tray: the launch finds the
    instance of its own display."""
    step_quit_and_relaunch(s, how="--quit")


def installation_state(w):
    """What an uninstallation would remove: every entry of `versions`, where `current` leads, the
    launcher and the start-at-log-in entry."""
    entries = [w.data / "applications" / f"{APP_ID}.desktop", w.autostart_entry()]
    return (sorted(p.name for p in (w.install_root / "versions").iterdir()),
            os.readlink(w.install_root / "current"),
            [entry.read_text() if entry.exists() else None for entry in entries])


def check_uninstall_refused_from_sandboxes(s):
    """While the installed program runs, the installation's own install command refuses to
    uninstall the version it runs from and removes nothing: started as any command (its refusal
    names the program's process, which a signal from there reaches), and in a PID namespace of its
    own, keeping the host's /proc, where it is pid 1 to itself, and with a /proc of its own, as in a
    sandboxed terminal that reaches the home folder and sees none of the user's programs (the
    program's mark on its file keeps its version)."""
    w = s.world
    if subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True,
                      timeout=STEP_LIMIT).returncode != 0:
        print("  désinstallation depuis un espace de PID à part non vérifiée : unshare refusé ici",
              flush=True)
        return
    command = str(w.install_root / "current/bin/zorvik-fichiers-install")
    quit_it = (f"« Quitter Zorvik Fichiers » dans le menu de son icône ou de son lanceur, ou "
               f"'{w.install_root / 'current/bin/zorvik-fichiers'}' --quit")
    # Outside a sandbox, the refusal names the program's process too, for a terminal of another
    # session.
    elsewhere = f" ; hors de sa session, « kill {w.process.pid} » (SIGTERM) la ferme en ordre"
    before = installation_state(w)
    for sandbox, named in (([], elsewhere), (["unshare", "--pid", "--fork"], ""),
                           (["unshare", "--pid", "--fork", "--mount-proc"], "")):
        refused = (f"désinstallation impossible : la version {s.installed} est en cours d’exécution ; "
                   f"quittez-la d’abord ({quit_it}{named})\n")
        done = subprocess.run([*sandbox, command, "--uninstall"], env=w.env, cwd=w.records,
                              capture_output=True, text=True, timeout=STEP_LIMIT)
        if (done.returncode, done.stdout, done.stderr) != (1, "", refused):
            raise ScenarioFailure(f"désinstallation depuis « {' '.join(sandbox)} » : code {done.returncode}, "
                                  f"sortie {done.stdout!r}, erreurs {done.stderr!r}")
        if installation_state(w) != before:
            raise ScenarioFailure(f"désinstallation refusée depuis « {' '.join(sandbox)} », mais "
                                  f"l'installation a changé : {before} puis {installation_state(w)}")


def step_quit_and_restore(s):
    """Quit and relaunch (step_quit_and_relaunch) after the update: the window reports the version
    installed last, and a check finds nothing newer to offer. While it runs, an uninstallation
    from a PID namespace of its own is refused (check_uninstall_refused_from_sandboxes)."""
    step_quit_and_relaunch(s)
    # The window reports the version installed last, and a check finds nothing newer to offer.
    s.screen.click("Réglages", roles=("page tab",))
    wait_update_shows(s, f"Zorvik Fichiers {s.installed}", control="Vérifier les mises à jour")
    s.screen.click("Vérifier les mises à jour")
    wait_update_shows(s, f"Zorvik Fichiers {s.installed}", "L’application est à jour.",
                      control="Vérifier les mises à jour")
    if s.screen.find("Installer la mise à jour") is not None or " disponible." in s.screen.all_text():
        raise ScenarioFailure("une mise à jour est encore proposée après le redémarrage")
    picture(s, "apres-relance")
    english_on_screen(s)
    check_uninstall_refused_from_sandboxes(s)


def local_tree(root):
    """Relative path -> content of the files of a sync root, its .zorvik folder left out."""
    files = {}
    for path in Path(root).rglob("*"):
        rel = path.relative_to(root)
        if rel.parts[0] != ".zorvik" and path.is_file():
            files[str(rel)] = path.read_bytes()
    return files


def quarantined(root):
    trash = Path(root) / ".zorvik/trash"
    return sorted(str(p.relative_to(trash)) for p in trash.rglob("*")) if trash.is_dir() else []


def step_relaunch_keeps_files(s):
    """Quit; the fake drive service stops and starts again from its state file (as scripts/run
    does at each run); the relaunch restores the session without the browser and keeps every file
    where it was: nothing goes to the quarantine, no row says an item left the inventory."""
    w = s.world
    files = local_tree(s.root)
    trash = quarantined(s.root)
    # Quit as on a desktop without a tray: the launcher's "Quitter Zorvik Fichiers".
    w.quit("--quit")
    w.restart_fake()
    # Meanwhile the user hid the program's start-at-log-in entry in a way one desktop reads
    # (systemd's generator takes "yes" as true) and another does not.
    own_entry = w.autostart_entry().read_text()
    hidden_entry = own_entry + "Hidden=yes\n"
    w.autostart_entry().write_text(hidden_entry)
    browsers = len(w.recorded("browser.txt"))
    w.launch()
    s.screen.wait_text("camille@exemple.test")
    s.wait_idle()
    check_start_at_login_as_the_desktops_read_it(s, hidden_entry, own_entry)
    if s.screen.find("Se connecter à Zorvik") is not None:
        raise ScenarioFailure("l'écran de connexion est revenu")
    if len(w.recorded("browser.txt")) != browsers:
        raise ScenarioFailure("la reprise de session a ouvert le navigateur")
    w.control("POST", "files", {"space": "", "path": "Après redémarrage.txt", "content": "toujours là\n"})
    s.sync_now()
    wait_for("synchronisation après le redémarrage du service",
             lambda: s.local("Après redémarrage.txt").is_file())
    s.wait_idle()
    kept = local_tree(s.root)
    kept.pop("Après redémarrage.txt")
    if kept != files:
        raise ScenarioFailure(f"fichiers changés par la relance : avant {sorted(files)}, "
                              f"après {sorted(kept)}")
    if quarantined(s.root) != trash:
        raise ScenarioFailure(f"fichiers mis en quarantaine par la relance : {quarantined(s.root)}")
    for text in ("retiré de l’inventaire", "retiré de l'inventaire"):
        if text in s.screen.all_text():
            raise ScenarioFailure(f"ligne d'activité « {text} » après la relance")
    # The browser was opened with the user's own language, not the one the program uses for GTK.
    languages = set(w.recorded("browser-language.txt"))
    if languages != {w.env.get("LANGUAGE", "<absent>")}:
        raise ScenarioFailure(f"langue transmise au navigateur : {languages}")


KEYRING_LOCKED = ("Le trousseau du système est verrouillé : la session enregistrée ne peut pas y être lue. "
                  "Déverrouillez-le avec son mot de passe (celui de votre session, en général), puis "
                  "reconnectez-vous.")


def keyring_call(bus, path, interface, method, args, reply):
    from gi.repository import GLib
    return bus.call_sync("org.freedesktop.secrets", path, interface, method, args, GLib.VariantType(reply), 0,
                         20000, None).unpack()


def lock_keyring():
    from gi.repository import Gio, GLib
    keyring_call(Gio.bus_get_sync(Gio.BusType.SESSION), "/org/freedesktop/secrets",
                 "org.freedesktop.Secret.Service", "Lock",
                 GLib.Variant("(ao)", (["/org/freedesktop/secrets/aliases/default"],)), "(aoo)")


def unlock_keyring():
    """Unlocks the session's keyring with its password (a newline, as the test session made it),
    as the desktop does at log-in, without a prompt."""
    from gi.repository import Gio, GLib
    # One connection throughout: the keyring's session lives as long as the connection that
    # opened it.
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    service = "/org/freedesktop/secrets"
    _, session = keyring_call(bus, service, "org.freedesktop.Secret.Service", "OpenSession",
                              GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), "(vo)")
    keyring_call(bus, service, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                 "UnlockWithMasterPassword",
                 GLib.Variant("(o(oayays))",
                              (f"{service}/collection/login", (session, b"", b"\n", "text/plain"))),
                 "()")


def step_locked_keyring_at_start(s):
    """A launch with the keyring locked: the window says so in the sentence a sign-in uses, the
    account stays bound and no file moves; once the keyring is unlocked, signing in takes up the
    same account and its folders again."""
    w = s.world
    files = local_tree(s.root)
    trash = quarantined(s.root)
    account = w.app_setting("keychain_account")
    # Quit as GNOME Shell's "Quitter" does, through the application's action.
    w.quit("app.quit")
    lock_keyring()
    try:
        w.launch()
        s.screen.wait_text(KEYRING_LOCKED)
        s.screen.wait_control("Se connecter à Zorvik")
        wait_for("plateau en erreur", lambda: (w.tray_status() or {}).get("description")
                 == f"Zorvik Fichiers — Erreur : {KEYRING_LOCKED}")
        picture(s, "trousseau-verrouille-au-demarrage")
        if w.app_setting("keychain_account") != account:
            raise ScenarioFailure("le compte n'est plus lié après un démarrage avec le trousseau "
                                  "verrouillé")
    finally:
        unlock_keyring()
    s.screen.click("Se connecter à Zorvik")
    s.screen.wait_text("Choisissez les espaces à synchroniser — chacun aura son propre dossier.")
    s.screen.wait_text(s.root)
    s.screen.click("Terminer")
    s.wait_idle()
    if local_tree(s.root) != files:
        raise ScenarioFailure(f"fichiers changés : avant {sorted(files)}, "
                              f"après {sorted(local_tree(s.root))}")
    if quarantined(s.root) != trash:
        raise ScenarioFailure(f"fichiers mis en quarantaine : {quarantined(s.root)}")


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("window_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XDisplay:
    """An X display through libX11, for what AT-SPI does not tell: which window has the keyboard
    focus and which lies above which. A witness window of the test's own stands for the user's
    current work: it has the focus and lies above the program's window, and a program that raises
    or focuses its window takes both from it."""

    def __init__(self, name):
        x = ctypes.CDLL("libX11.so.6")
        ulong, p_ulong = ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XCreateSimpleWindow.restype = ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                          ctypes.c_uint, ctypes.c_uint, ulong, ulong]
        x.XStoreName.argtypes = [ctypes.c_void_p, ulong, ctypes.c_char_p]
        x.XMapRaised.argtypes = [ctypes.c_void_p, ulong]
        x.XSetInputFocus.argtypes = [ctypes.c_void_p, ulong, ctypes.c_int, ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XGetInputFocus.argtypes = [ctypes.c_void_p, p_ulong, ctypes.POINTER(ctypes.c_int)]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ulong, p_ulong, p_ulong, ctypes.POINTER(p_ulong),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ulong, ctypes.POINTER(ctypes.c_void_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XDestroyWindow.argtypes = [ctypes.c_void_p, ulong]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ulong, ulong, ctypes.c_long, ctypes.c_long,
                                         ctypes.c_int, ulong, p_ulong, ctypes.POINTER(ctypes.c_int), p_ulong,
                                         p_ulong,
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ulong, ctypes.POINTER(XWindowAttributes)]
        self.x = x
        self.display = x.XOpenDisplay(name.encode())
        if not self.display:
            raise ScenarioFailure(f"affichage {name} inaccessible")
        self.root = x.XDefaultRootWindow(self.display)
        self.witness = None

    def show_witness(self):
        """A window in the top left corner, above every other, with the keyboard focus."""
        self.witness = self.x.XCreateSimpleWindow(self.display, self.root, 0, 0, 320, 200, 0, 0, 0x2e7d32)
        self.x.XStoreName(self.display, self.witness, "Témoin".encode())
        self.x.XMapRaised(self.display, self.witness)
        self.x.XSync(self.display, 0)
        self.x.XSetInputFocus(self.display, self.witness, 2, 0)  # RevertToParent, CurrentTime
        self.x.XSync(self.display, 0)

    def focus(self):
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x.XGetInputFocus(self.display, ctypes.byref(window), ctypes.byref(revert))
        return window.value

    def stacking(self):
        """(window, name) of the display's top-level windows, bottom first."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        self.x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                          ctypes.byref(children), ctypes.byref(count))
        windows = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        named = []
        for window in windows:
            name = ctypes.c_void_p()
            if self.x.XFetchName(self.display, window, ctypes.byref(name)) and name.value:
                named.append((window, ctypes.string_at(name.value).decode(errors="replace")))
                self.x.XFree(name)
            else:
                named.append((window, None))
        return named

    def property(self, window, name):
        """The property `name` of `window`: bytes for text, a list for numbers, None when absent."""
        atom = self.x.XInternAtom(self.display, name.encode(), 1)  # only if it exists
        if not atom:
            return None
        kind, size = ctypes.c_ulong(), ctypes.c_int()
        count, left, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.display, window, atom, 0, 4096, 0, 0,  # any type
                                     ctypes.byref(kind),
                                     ctypes.byref(size), ctypes.byref(count), ctypes.byref(left),
                                     ctypes.byref(data)) != 0 or not data.value:
            return None
        try:
            if size.value == 8:
                return ctypes.string_at(data.value, count.value)
            if size.value == 32:  # as C longs
                return list((ctypes.c_ulong * count.value).from_address(data.value))
            return None
        finally:
            self.x.XFree(data)

    def viewable(self, window):
        attributes = XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
            return False
        return attributes.map_state == 2  # IsViewable

    def dialogs_of(self, pid):
        """The windows that the process `pid` shows on behalf of another of its windows (its
        dialogs: WM_TRANSIENT_FOR), each with the names a desktop reads for its title."""
        found = []
        for window, name in self.stacking():
            if (self.property(window, "_NET_WM_PID") == [pid] and self.property(window, "WM_TRANSIENT_FOR")
                    and self.viewable(window)):
                found.append({"_NET_WM_NAME": (self.property(window, "_NET_WM_NAME") or b"").decode(),
                              "WM_NAME": name})
        return found

    def window_of(self, pid, title):
        """The top-level window `title` of the process `pid` that shows, or None. GTK gives the
        program's name to its windows without a title, such as the group leader that never shows."""
        for window, name in self.stacking():
            if name == title and self.property(window, "_NET_WM_PID") == [pid] and self.viewable(window):
                return window
        return None

    def request_close(self, window):
        """What a window manager sends when the user clicks a window's close box."""
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):  # XEvent: 24 longs
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = self.x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = self.x.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.x.XSync(self.display, 0)

    def check_witness_kept(self, title):
        """The witness still has the focus and lies above the window `title`."""
        order = [name for _, name in self.stacking()]
        if self.focus() != self.witness:
            raise ScenarioFailure(f"le témoin n'a plus le clavier : fenêtres {order}")
        windows = [window for window, _ in self.stacking()]
        program = [window for window, name in self.stacking() if name == title and self.viewable(window)]
        if not program or windows.index(program[-1]) > windows.index(self.witness):
            raise ScenarioFailure(f"« {title} » passée au-dessus du témoin : fenêtres {order}")

    def close(self):
        if self.witness is not None:
            self.x.XDestroyWindow(self.display, self.witness)
        self.x.XCloseDisplay(self.display)


class X11Desktop:
    """The first session's X display: how an X11 desktop names a window's program (the
    `_GTK_APPLICATION_ID` that GNOME reads, the `WM_CLASS` that other desktops read), the close
    box, and the screen."""

    # What the title of a dialog opened without one may be: the program's name.
    untitled_dialog_titles = {APP_NAME}

    def __init__(self, world):
        self.world = world

    def _on_display(self, act):
        display = XDisplay(self.world.env["DISPLAY"])
        try:
            return act(display)
        finally:
            display.close()

    def identity(self, pid, title):
        """The names of the window `title` of the process `pid`, or None when it has none."""
        def read(display):
            window = display.window_of(pid, title)
            if window is None:
                return None
            wm_class = (display.property(window, "WM_CLASS") or b"").split(b"\0")
            return {"_GTK_APPLICATION_ID": (display.property(window, "_GTK_APPLICATION_ID") or b"").decode(),
                    "WM_CLASS": wm_class[0].decode()}

        return self._on_display(read)

    def dialog_titles(self, pid):
        """The titles of the dialogs that the process `pid` shows, as an X11 desktop reads them."""
        return self._on_display(lambda display: display.dialogs_of(pid))

    def close(self, pid, title):
        def send(display):
            window = display.window_of(pid, title)
            if window is None:
                raise ScenarioFailure(f"fenêtre « {title} » introuvable sur l'affichage")
            display.request_close(window)

        self._on_display(send)

    def screenshot(self, target):
        env = self.world.env
        subprocess.run(["/usr/bin/import", "-display", env["DISPLAY"], "-window", "root", str(target)],
                       capture_output=True, timeout=30, env=env)


class SwayDesktop:
    """A Wayland compositor, sway (scripts/with-sway): the application id of each window it shows,
    its close request, and the screen."""

    # What the title of a dialog opened without one may be: the program's name, or none (GTK's
    # dialogs with their buttons in a header bar give none).
    untitled_dialog_titles = {APP_NAME, ""}

    def __init__(self, world):
        self.world = world

    def _views(self):
        """The windows that sway shows, each with its `app_id`, `pid` and `name` (the title)."""
        reply = subprocess.run(["swaymsg", "-r", "-t", "get_tree"], capture_output=True, text=True,
                               timeout=20)
        if reply.returncode != 0:
            raise ScenarioFailure(f"swaymsg : {reply.stderr.strip()}")
        pending = [json.loads(reply.stdout)]
        while pending:
            node = pending.pop()
            if "app_id" in node:
                yield node
            pending.extend(node.get("nodes", []) + node.get("floating_nodes", []))

    def _view(self, pid, title):
        return next((view for view in self._views() if view.get("pid") == pid and view.get("name") == title),
                    None)

    def identity(self, pid, title):
        view = self._view(pid, title)
        return None if view is None else {"app_id": view["app_id"]}

    def dialog_titles(self, pid):
        """The titles of the dialogs that the process `pid` shows: sway floats a window that has a
        parent (a dialog), and names it by its title."""
        return [{"name": view["name"]} for view in self._views()
                if view.get("pid") == pid and view.get("type") == "floating_con"]

    def close(self, pid, title):
        view = self._view(pid, title)
        if view is None:
            raise ScenarioFailure(f"fenêtre « {title} » absente de sway")
        subprocess.run(["swaymsg", f"[con_id={view['id']}]", "kill"], check=True, capture_output=True,
                       timeout=20)

    def screenshot(self, target):
        subprocess.run(["grim", str(target)], capture_output=True, timeout=30)


class OtherSession(World):
    """A second log-on of the test's user beside the first, with the same home, XDG folders,
    keyring files, program and runtime folder (every session of a user shares /run/user/UID), in
    one of two settings:
    - `shared_bus`: systemd's user bus, which all of a user's log-ons share: the first session's
      bus and keyring, a display of its own (a second virtual display);
    - otherwise a session bus of its own with its own keyring daemon, on the first session's
      display (as a console and a remote desktop, each started with its own bus).
    Its windows join the scenario's accessibility bus, so that the same screen reader reads both
    sessions."""

    def __init__(self, world, shared_bus):
        super().__init__(world.build_dir, world.fake, world.out, world.next_program)
        self.first = world
        self.launched = world.launched
        self.base_url = world.base_url
        self.shared_bus = shared_bus
        self.name = "bus-partage" if shared_bus else "autre-bus"
        self.bus = None
        self.keyring_pid = None
        self.display = None
        self.xvfb = None

    def open(self):
        """The session's display or bus, its keyring unlocked as the desktop does at log-in."""
        world = self.first
        a11y = re.search(r"'([^']+)'", world._gdbus("call", "--session", "--dest", "org.a11y.Bus",
                                                    "--object-path", "/org/a11y/bus", "--method",
                                                    "org.a11y.Bus.GetAddress"))
        if a11y is None:
            raise ScenarioFailure("adresse du bus d'accessibilité introuvable")
        if self.shared_bus:
            reader, writer = os.pipe()
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-screen", "0", "1280x800x24",
                                          "-nolisten", "tcp"], pass_fds=(writer,), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            os.close(writer)
            with os.fdopen(reader) as numbers:
                number = numbers.readline().strip()
            if not number:
                raise ScenarioFailure("le deuxième affichage n'a pas démarré")
            self.display = f":{number}"
            self.env = dict(world.env, DISPLAY=self.display, AT_SPI_BUS_ADDRESS=a11y.group(1))
            return
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = self.bus.stdout.readline().strip()
        if not address:
            raise ScenarioFailure("le bus de la deuxième session n'a pas démarré")
        self.env = dict(world.env, DBUS_SESSION_BUS_ADDRESS=address, AT_SPI_BUS_ADDRESS=a11y.group(1))
        # The session's password is a newline, as for the first session; the daemon's sockets go
        # beside the first one's, in a folder of their own.
        control = world.home / "trousseau-autre-session"
        control.mkdir(mode=0o700)
        keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets",
                                  f"--control-directory={control}"], input="\n",
                                 env=self.env, capture_output=True, text=True, timeout=30)
        if keyring.returncode != 0:
            raise ScenarioFailure(f"trousseau de la deuxième session : {keyring.stderr}")
        self.keyring_pid = self._gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                       "/", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                       "org.freedesktop.secrets")

    def launch(self, *args):
        output = open(self.output_file(), "a")
        self.launched.append((" ".join([f"lancement de la session {self.name}", *args]), self.output_file()))
        self.process = subprocess.Popen([self.program, *args], env=self.env, cwd=self.records, stdout=output,
                                        stderr=subprocess.STDOUT)

    def label(self):
        return self.name

    def stop(self):
        """The program, then the keyring daemon and the bus, or the display, of the session."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        found = re.search(r"\(uint32 (\d+),\)", self.keyring_pid or "")
        if found:
            try:
                os.kill(int(found.group(1)), 15)
            except ProcessLookupError:
                pass
        for service in (self.bus, self.xvfb):
            if service is not None:
                service.terminate()
                service.wait(10)


OTHER_SESSION_TITLE = "Zorvik Fichiers fonctionne déjà dans une autre session de votre compte."
OTHER_SESSION_LINE = "Actif dans une autre session"
OTHER_SESSION_TEXT = ("Zorvik Fichiers fonctionne déjà dans une autre session de votre compte. C’est là que "
                      "vos fichiers se synchronisent. Quittez-le dans cette autre session : il prendra le "
                      "relais ici de lui-même.")


def bearers_and_refreshes(requests):
    """The access tokens the service saw, and how many times a session was renewed."""
    bearers = set()
    refreshes = 0
    for request in requests:
        for name, value in request["headers"]:
            if name.lower() == "authorization" and value.startswith("Bearer "):
                bearers.add(value)
        if request["path"].endswith("/token") and "grant_type=refresh_token" in request.get("body_head", ""):
            refreshes += 1
    return bearers, refreshes


def showing_windows(screen):
    """The program's windows that show on its display."""
    return [w for w in screen.windows() if w.getState().contains(pyatspi.STATE_SHOWING)]


def wait_waiting_tray(session):
    """The session's tray says that the program runs in the other session."""
    wanted = {"title": f"Zorvik Fichiers — {OTHER_SESSION_LINE}", "line": OTHER_SESSION_LINE,
              "description": f"Zorvik Fichiers — {OTHER_SESSION_TEXT}"}
    try:
        wait_for(f"plateau en attente ({session.name})", lambda: (
            (status := session.tray_status()) and all(status[key] == value for key, value in wanted.items())
            and status["icon"].startswith("zorvik-tray-paused-")), limit=30)
    except ScenarioFailure:
        raise ScenarioFailure(f"le plateau de {session.name} montre {session.tray_status()}")


def check_images(*sessions):
    """Each session's tray shows an image whose file exists, in its process's own folder."""
    return [session.tray_image() for session in sessions]


def step_two_log_ons(s):
    """The user logs on twice more while the program runs in the first session: every session of a
    user shares one runtime folder, where each program keeps its tray's images.

    First on systemd's user bus, which all of a user's log-ons share, with a display of its own.
    Started at log-in (--autostart), the program of that session says in its tray that the program
    runs in the other session and shows no window; launched again by hand, it shows its own window,
    which says the same, on its own display. The first session's window stays where it was: a
    window of the user's keeps the focus and stays above it throughout.

    Then with a session bus of its own (the first session's display): its window and tray say so,
    and it stays idle (no session restore, no pass: the service sees one client only) while the
    first one syncs. Meanwhile the first session's pauses, resumes and syncs never take another
    session's tray image away, nor does a start or a quit of another session take the first's.
    Once the program is quit in the first session, the session with a bus of its own takes over by
    itself: it restores the session and syncs."""
    w = s.world
    # The first instance renews its session now, for a long while: from here on, a renewal or a
    # second access token can only come from another instance.
    w.control("POST", "settings", {"access_token_lifetime": 3600})
    w.control("POST", "expire-access-tokens")
    s.sync_now()
    wait_for("session renouvelée par la première session",
             lambda: bearers_and_refreshes(w.control("GET", "requests"))[1] >= 1)
    s.wait_idle()
    w.control("DELETE", "requests")

    shared = OtherSession(w, shared_bus=True)
    other = OtherSession(w, shared_bus=False)
    shared_screen = Screen(shared)
    second = Screen(other)
    first_display = XDisplay(w.env["DISPLAY"])
    try:
        # A log-on on the shared bus, with its own display, while the user works in the first one.
        first_display.show_witness()
        first_image = check_images(w)[0]
        shared.open()
        shared.launch("--autostart")
        wait_waiting_tray(shared)
        if showing_windows(shared_screen):
            raise ScenarioFailure("une fenêtre s'est montrée au lancement de session sur le bus partagé")
        first_display.check_witness_kept("Zorvik Fichiers")
        if not first_image.is_file():
            raise ScenarioFailure("l'image du plateau de la première session a disparu au démarrage de "
                                  "l'autre")
        shared_screen.screenshot("bus-partage-lancement-de-session")
        # Launched again by hand in that session: its own window, on its own display.
        code, printed = shared.launch_again()
        if code != 0:
            raise ScenarioFailure(f"le nouveau lancement dans la session a fini par {code} : {printed}")
        shared_screen.wait_text(OTHER_SESSION_TITLE)
        wait_for("fenêtre de la session sur le bus partagé", lambda: showing_windows(shared_screen))
        first_display.check_witness_kept("Zorvik Fichiers")
        time.sleep(0.5)  # the web view paints what it shows a moment later
        shared_screen.screenshot("bus-partage-fenetre")
        s.screen.screenshot("bus-partage-premiere-session")
        first_display.close()
        first_display = None

        # A log-on with a bus of its own.
        other.open()
        other.launch()
        second.wait_text(OTHER_SESSION_TITLE)
        wait_waiting_tray(other)
        waiting_menu = other.tray_entries()
        time.sleep(0.5)  # the web view paints what it shows a moment later
        second.screenshot("deuxieme-session")
        check_images(w, shared, other)

        # The first session pauses, resumes and syncs; the others do nothing meanwhile and keep
        # their images.
        s.screen.click("Pause")
        w.wait_tray("En pause", "paused")
        check_images(shared, other)
        s.screen.click("Reprendre")
        w.wait_tray("À jour", "none")
        check_images(shared, other)
        w.control("POST", "files",
                  {"space": "", "path": "Pendant la deuxième session.txt", "content": "une\n"})
        s.sync_now()
        wait_for("synchronisation par la première session",
                 lambda: s.local("Pendant la deuxième session.txt").is_file())
        s.wait_idle()
        check_images(w, shared, other)
        requests = w.control("GET", "requests")
        bearers, refreshes = bearers_and_refreshes(requests)
        if len(bearers) != 1 or refreshes != 0:
            raise ScenarioFailure(f"deux clients pendant les autres sessions : {len(bearers)} jetons, "
                                  f"{refreshes} renouvellements")
        print(f"  autres sessions en attente : {len(requests)} requêtes reçues, {len(bearers)} jeton "
              f"d'accès, {refreshes} renouvellement", flush=True)
        for session in (shared, other):
            for line in ("session reprise", "aucune session persistée", "reprise de session échouée"):
                if line in session.output():
                    raise ScenarioFailure(f"{session.name} a repris la session : « {line} »")
        if OTHER_SESSION_TITLE not in second.all_text():
            raise ScenarioFailure("la deuxième session ne dit plus que le programme tourne ailleurs")

        # The session on the shared bus quits: its images go, the others' stay.
        shared_folder = shared.tray_image().parent
        shared.tray_click("Quitter Zorvik Fichiers")
        if shared.wait_exit() != 0:
            raise ScenarioFailure("le programme de la session sur le bus partagé ne s'est pas arrêté "
                                  "proprement")
        if shared_folder.exists():
            raise ScenarioFailure(f"images du plateau laissées par la session qui a quitté : {shared_folder}")
        check_images(w, other)

        # The program quit in the first session: the session with a bus of its own takes over.
        w.tray_click("Quitter Zorvik Fichiers")
        if w.wait_exit() != 0:
            raise ScenarioFailure("le programme de la première session ne s'est pas arrêté proprement")
        second.wait_text("camille@exemple.test")
        second.wait_text("Indicateur d'état : À jour")
        other.wait_tray("À jour", "none")
        w.control("POST", "files", {"space": "", "path": "Après la relève.txt", "content": "deux\n"})
        second.click("Synchroniser maintenant")
        wait_for("synchronisation par la deuxième session", lambda: s.local("Après la relève.txt").is_file())
        second.wait_text("Indicateur d'état : À jour")
        check_images(other)
        if "session reprise depuis le trousseau" not in other.output():
            raise ScenarioFailure("la deuxième session n'a pas repris la session du trousseau")
        after, renewed = bearers_and_refreshes(w.control("GET", "requests"))
        print(f"  après la relève : {len(after - bearers)} jeton d'accès nouveau, {renewed} renouvellement",
              flush=True)
        time.sleep(0.5)
        second.screenshot("deuxieme-session-apres-releve")
        # The menu that said the program ran elsewhere is the one the user quits from.
        check_menu_kept(other, waiting_menu, "après la relève")
        other.tray_click("Quitter Zorvik Fichiers")
        if other.wait_exit() != 0:
            raise ScenarioFailure("le programme de la deuxième session ne s'est pas arrêté proprement")
    except Exception:
        second.screenshot("echec-deuxieme-session")
        second.dump_tree("arbre-deuxieme-session")
        if shared.display:
            shared_screen.screenshot("echec-bus-partage")
            shared_screen.dump_tree("arbre-bus-partage")
        raise
    finally:
        if first_display is not None:
            first_display.close()
        other.stop()
        shared.stop()
    # Later steps find the program started again in the first session, as they expect.
    w.launch()
    s.screen.wait_text("camille@exemple.test")
    s.wait_idle()


def check_clean_start(s):
    """A start after a quit: the session restored from the keyring without the browser, and the
    window and the tray at rest."""
    w = s.world
    s.screen.wait_text("camille@exemple.test")
    s.wait_idle()
    w.wait_tray("À jour", "none")
    if s.screen.find("Se connecter à Zorvik") is not None:
        raise ScenarioFailure("l'écran de connexion est revenu")


def step_end_signals(s):
    """Where no tray is, the system's signals end the program as its quit does: Ctrl+C in the
    terminal it was started from (SIGINT) here, and the session's end (SIGTERM) at the
    scenario's end, each with status 0 and the tray's images removed; the next start restores the
    session. A second signal while the quit waits for a pass (held by a request the service never
    answers) ends the program at once, as the signal itself would have. The launcher's own
    "Quitter Zorvik Fichiers" quits it too, where the installed launcher offers that action."""
    w = s.world
    if w.launcher_action("quit") is not None:
        w.quit("lanceur")
        w.launch()
        check_clean_start(s)
    else:
        print("  action « quit » du lanceur non vérifiée : le lanceur ne l'offre pas", flush=True)
    w.quit("SIGINT")
    w.launch()
    check_clean_start(s)

    # A pass waits for the service, which never answers its request for the feed.
    w.control("POST", "faults", {"method": "GET", "path": "/api/v1/drive/sync/", "kind": "stall", "times": 1})
    w.control("DELETE", "requests")
    s.sync_now()
    wait_for("passe en attente du service", lambda: any(r["faulted"] for r in w.control("GET", "requests")))
    icons = w.icons_folder()
    asked = "fermeture demandée (signal SIGTERM)"
    before = w.log_text().count(asked)
    w.process.send_signal(signal.SIGTERM)
    wait_for("fermeture demandée par SIGTERM", lambda: w.log_text().count(asked) > before)
    if w.process.poll() is not None:
        raise ScenarioFailure(f"la fermeture n'a pas attendu la passe en cours ({w.process.returncode})")
    w.process.send_signal(signal.SIGTERM)
    code = w.wait_exit()
    if code != 128 + signal.SIGTERM:
        raise ScenarioFailure(f"second SIGTERM pendant la fermeture : code de sortie {code}")
    if icons.exists():
        raise ScenarioFailure(f"images du plateau laissées après le second SIGTERM : {icons}")
    if "signal SIGTERM pendant la fermeture : arrêt immédiat" not in w.log_text():
        raise ScenarioFailure("l'arrêt immédiat n'est pas journalisé")
    w.control("DELETE", "faults")
    w.launch()
    check_clean_start(s)


def elsewhere_text(pid):
    """What `--quit` says where no instance answers in its session while the program runs."""
    return (f"Zorvik Fichiers fonctionne hors de cette session (processus {pid}) : quittez-la dans sa "
            f"session, ou « kill {pid} » (SIGTERM) la ferme en ordre.\n")


def step_quit_from_elsewhere(s):
    """`zorvik-fichiers --quit` where no instance of the program answers but the program runs: in a
    session with a bus of its own (an SSH log-in, another log-on), and with a bus that does not
    answer. Each says where the program runs and how to end it, with status 1, and ends nothing.
    Then two `--quit` started together, with the program at rest and while its quit waits for a
    pass (a request the service holds for a few seconds): each reports the quit it was started
    for, with status 0, and the program ends with status 0."""
    w = s.world
    own_bus = {key: value for key, value in w.env.items() if key != "DBUS_SESSION_BUS_ADDRESS"}
    dead_bus = dict(w.env, DBUS_SESSION_BUS_ADDRESS=f"unix:path={w.home / 'aucun-bus'}")
    for what, env, wrapper in (("un autre bus", own_bus, ("dbus-run-session", "--")),
                               ("un bus injoignable", dead_bus, ())):
        code, printed = w.quit_launch(env, wrapper)
        # The other bus's daemon says its own words too.
        printed = "".join(line for line in printed.splitlines(keepends=True) if not line.startswith("dbus-daemon["))
        if (code, printed) != (1, elsewhere_text(w.process.pid)):
            raise ScenarioFailure(f"--quit depuis {what} : code {code}, sortie {printed!r}")
        if w.process.poll() is not None:
            raise ScenarioFailure(f"--quit depuis {what} a arrêté le programme")
    # The program at rest, whose quit is over in a moment: the launch that comes second may look
    # once it has ended. Then while its quit waits for a pass.
    for held in (False, False, False, False, True):
        if held:
            w.control("POST", "faults", {"method": "GET", "path": "/api/v1/drive/sync/", "kind": "stall",
                                         "delay_ms": 5000, "times": 1})
            w.control("DELETE", "requests")
            s.sync_now()
            wait_for("passe en attente du service",
                     lambda: any(r["faulted"] for r in w.control("GET", "requests")))
        told = w.quit_launches(2)
        if told != [(0, ""), (0, "")]:
            raise ScenarioFailure(f"deux --quit ensemble : {told}")
        if w.wait_exit() != 0:
            raise ScenarioFailure("deux --quit ensemble : le programme n'a pas fini par 0")
        w.control("DELETE", "faults")
        w.launch()
        check_clean_start(s)


def step_quit_mid_upload(s):
    """A quit during an upload is no error: the upload stops with its session kept, and after the
    relaunch the first pass sends the parts that were missing and counts no error."""
    w = s.world
    content = os.urandom(12 * 1024 * 1024)
    # The second part is held until the program leaves.
    w.control("POST", "faults", {"method": "PUT", "path": "/api/v1/drive/upload/chunked/*/parts/2/",
                                 "kind": "stall", "times": 1})
    w.control("DELETE", "requests")
    s.local("Envoi interrompu.bin").write_bytes(content)
    wait_for("envoi en cours", lambda: any(r["faulted"] for r in w.control("GET", "requests")))
    logged = len(w.log_text())
    w.quit("SIGTERM")
    w.control("DELETE", "faults")
    w.control("DELETE", "requests")
    w.launch()
    check_clean_start(s)
    wait_for("fichier envoyé après la relance", lambda: "Envoi interrompu.bin" in w.remote_items())
    item = w.remote_items()["Envoi interrompu.bin"]
    if w.control("GET", f"items/{item['id']}/content") != content:
        raise ScenarioFailure("le fichier envoyé après la relance diffère")
    parts = [r["path"] for r in w.control("GET", "requests") if r["method"] == "PUT" and "/parts/" in r["path"]]
    if not parts or any(path.endswith("/parts/1/") for path in parts):
        raise ScenarioFailure(f"l'envoi n'a pas repris là où il s'était arrêté : {parts}")
    since = w.log_text()[logged:]
    counted = re.findall(r"sync [^\n]*, (\d+) erreurs", since)
    if "upload interrompu" in since or any(count != "0" for count in counted):
        raise ScenarioFailure(f"la fin pendant l'envoi compte une erreur : {counted}")


def check_end(world):
    """The session ends (SIGTERM) with the program running: its quit, as every other. Then
    `zorvik-fichiers --quit` where no instance runs says so and starts nothing: no process stays,
    and no window, tray, set-up, log line or file comes of it."""
    world.quit("SIGTERM")
    runtime = Path(world.env["XDG_RUNTIME_DIR"]) / APP_ID / "icons"
    before = (world.log_text(), sorted(p.name for p in runtime.iterdir()))
    launched = world.launches
    code, printed = world.quit_launch()
    if (code, printed) != (0, NOT_RUNNING_HERE):
        raise ScenarioFailure(f"--quit sans programme lancé : code {code}, sortie {printed!r}")
    if (world.log_text(), sorted(p.name for p in runtime.iterdir())) != before or world.launches != launched:
        raise ScenarioFailure("--quit sans programme lancé a démarré quelque chose")


STEPS = [
    step_sign_in,
    step_choose_folder,
    step_window_identity,
    step_file_each_way,
    step_warning_sign,
    step_edit_rename_delete,
    step_mass_deletion,
    step_start_at_login,
    step_export_diagnostic,
    step_open_folders,
    step_long_paths,
    step_pause_and_resume,
    step_resume_with_nothing_to_sync,
    step_sign_out,
    step_update,
    step_quit_and_restore,
    step_relaunch_keeps_files,
    step_locked_keyring_at_start,
    step_two_log_ons,
    step_end_signals,
    step_quit_from_elsewhere,
    step_quit_mid_upload,
]

# What every user goes through, for a second kind of desktop (Wayland): sign-in, first sync, the
# window's identity, a file each way, quit by the launcher's way (`--quit`) and relaunch; then,
# as every scenario ends, the session's end.
MAIN_PATH = [
    step_sign_in,
    step_choose_folder,
    step_window_identity,
    step_file_each_way,
    step_quit_by_launch_and_relaunch,
]


def keep_logs(world):
    logs = world.log_folder()
    if logs.is_dir():
        shutil.copytree(logs, world.out / "journaux", dirs_exist_ok=True)
    for name in ("browser.txt", "opened.txt"):
        if (world.records / name).exists():
            shutil.copy(world.records / name, world.out / name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True, help="la compilation à installer pour l'utilisateur")
    parser.add_argument("--fake", required=True)
    parser.add_argument("--next-program", help="le programme de la version suivante")
    parser.add_argument("--next-version", help="la version qu'il annonce")
    parser.add_argument("--wayland", action="store_true",
                        help="le parcours principal seul, sous sway (scripts/with-sway) au lieu d'un "
                             "affichage X")
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--keep", action="store_true", help="garder les sorties d'un scénario réussi")
    parser.add_argument("--step", action="append", default=[], choices=[step.__name__ for step in STEPS],
                        help="cette étape seule (répétable), après la connexion et le premier choix de "
                             "dossier")
    options = parser.parse_args()
    if not options.wayland and not (options.next_program and options.next_version):
        parser.error("--next-program et --next-version sont requis pour le scénario complet")

    out = options.out
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    global OFFERED_VERSION
    OFFERED_VERSION = options.next_version
    world = World(options.build_dir, options.fake, out, None if options.wayland else options.next_program,
                  wayland=options.wayland)
    screen = Screen(world)
    scenario = Scenario(world, screen)
    started = time.monotonic()
    current = "préparation"
    try:
        world.prepare()
        world.start_fake()
        world.launch()
        screen.wait_control("Se connecter à Zorvik")
        print(f"ok {current} ({time.monotonic() - started:.1f} s)", flush=True)
        steps = MAIN_PATH if options.wayland else STEPS
        if options.step:
            steps = [step for step in steps if step in (step_sign_in, step_choose_folder)
                     or step.__name__ in options.step]
        for step in steps:
            current = step.__name__
            begun = time.monotonic()
            step(scenario)
            if "fonction indisponible" in screen.all_text():
                raise ScenarioFailure("une commande répond « fonction indisponible »")
            print(f"ok {current} ({time.monotonic() - begun:.1f} s)", flush=True)
        current = "fin de session"
        begun = time.monotonic()
        check_end(world)
        print(f"ok {current} ({time.monotonic() - begun:.1f} s)", flush=True)
        current = "sorties des lancements"
        world.stop()
        world.check_launch_outputs()
        print(f"ok {current} : {len(world.launched)} lancements", flush=True)
    except Exception as error:
        print(f"ÉCHEC à l'étape {current} : {error}", flush=True)
        traceback.print_exc()
        try:
            time.sleep(1)  # the web view paints what it shows a moment later
            screen.screenshot("echec")
            screen.dump_tree("arbre-accessibilite")
        except Exception:
            traceback.print_exc()
        world.stop()
        keep_logs(world)
        print(f"sorties gardées dans {out}", flush=True)
        return 1
    world.stop()
    print(f"scénario réussi en {time.monotonic() - started:.1f} s", flush=True)
    if options.keep:
        keep_logs(world)
    else:
        shutil.rmtree(out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
