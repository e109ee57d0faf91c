#!/usr/bin/python3
"""The interface builds, and its unit tests pass, with Debian 12's own Node.js 18 and npm 9 (what
scripts/install-deps installs where `node` and `npm` are missing), whatever Node.js the machine has.
What of the two packages is missing is fetched with `apt-get download` and laid over /usr in a mount
namespace of the test's own (Debian's Node.js reads some of its own modules from /usr/share/nodejs);
what is laid out is kept for the next runs in the user's cache
($XDG_CACHE_HOME/zorvik-fichiers-tests/debian-node/, ~/.cache by default), keyed by the packages,
then npm ci (from npm's cache where the build filled it), npm test and npm run build run on a copy
of ui/. Exits 77 (skipped) where apt cannot fetch the packages, npm cannot reach its registry for
what its cache lacks, or no mount namespace can be made: the interface's unit tests then run in ui/
with the machine's own Node.js (the build's), so that they run once in any case, and fail the test
where they fail. Every step ends within what is left of
the test's time, under ctest's, and one that does not is named.

  interface_debian_node_test.py [--built DIR]

--built DIR: the interface that the build made with the machine's Node.js, which the one built
here must equal byte for byte.
"""

import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[3]
SKIPPED = 77
# Debian 12's series; the newest version of it that apt knows is taken.
SERIES = "18."
# What the steps may take together: under the 300 s that ctest gives the test (app/CMakeLists.txt),
# so that a step that hangs is named before ctest stops the test without a word.
STEPS_LIMIT = 270
DEADLINE = time.monotonic() + STEPS_LIMIT
# What npm says when its registry cannot be reached (no network, no name service, a proxy).
UNREACHABLE = re.compile(r"\b(ENOTFOUND|EAI_AGAIN|ETIMEDOUT|ECONNREFUSED|ECONNRESET|ENETUNREACH|EHOSTUNREACH|"
                         r"ERR_SOCKET_TIMEOUT)\b")


def skip(why):
    """Runs the unit tests with the machine's Node.js instead, then exits 77 where they pass."""
    print(f"interface_debian_node : {why} ; test sauté", file=sys.stderr)
    env = dict(os.environ, npm_config_update_notifier="false")
    done = run(["npm", "test"], step="npm test", cwd=SOURCE / "ui", env=env)
    print(done.stdout + done.stderr)
    if done.returncode != 0:
        fail("npm test a échoué avec le Node.js de la machine (ci-dessus)")
    sys.exit(SKIPPED)


def fail(why):
    print(f"interface_debian_node : {why}", file=sys.stderr)
    sys.exit(1)


def run(command, step=None, **options):
    """Runs `command` within what is left of the test's time; `step` names it when it does not end,
    and it ends then with all it started."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True, **options) as process:
        try:
            out, err = process.communicate(timeout=max(DEADLINE - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            fail(f"« {step or ' '.join(command)} » n'a pas fini dans les {STEPS_LIMIT} s du test")
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def debian_node_version():
    """The newest nodejs of Debian 12's series that apt offers, or None."""
    listed = run(["apt-cache", "madison", "nodejs"])
    versions = [fields[1].strip() for line in listed.stdout.splitlines()
                if len(fields := line.split("|")) >= 2 and fields[1].strip().startswith(SERIES)]
    newest = None
    for version in versions:
        if newest is None or run(["dpkg", "--compare-versions", version, "gt", newest]).returncode == 0:
            newest = version
    return newest


def missing_packages(node_version):
    """(name, version) of each package that installing that nodejs and npm would bring, as apt
    would install them here (what the machine already has at those versions is left out)."""
    simulated = run(["apt-get", "install", "--simulate", "--no-install-recommends", "--allow-downgrades",
                     f"nodejs={node_version}", "npm"])
    if simulated.returncode != 0:
        skip(f"apt ne sait pas installer nodejs {node_version} et npm : {simulated.stderr.strip()}")
    # "Inst nodejs [20.20.2-1nodesource1] (18.20.4+dfsg-1~deb12u3 Debian-Security:12/… [amd64])"
    return re.findall(r"^Inst (\S+) (?:\[[^\]]*\] )?\((\S+) ", simulated.stdout, re.MULTILINE)


def cache_folder():
    """Where the laid-out packages are kept between runs."""
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "zorvik-fichiers-tests" / "debian-node"


def laid_out(packages, scratch):
    """The packages laid out, from the cache where an earlier run laid out the same ones; otherwise
    laid out now, then kept in the cache (in place of what was laid out for other packages), or in
    `scratch` where the cache cannot be written."""
    key = hashlib.sha256("\n".join(sorted(f"{name}={version}" for name, version in packages)).encode()).hexdigest()
    cache = cache_folder()
    kept = cache / key
    if (kept / "root").is_dir():
        return kept / "root"
    try:
        cache.mkdir(parents=True, exist_ok=True)
        folder = Path(tempfile.mkdtemp(prefix="laying-", dir=cache))
    except OSError:
        return lay_out(packages, scratch)
    try:
        lay_out(packages, folder)
        shutil.rmtree(folder / "archives")
        try:
            # Whole or not at all; a run that laid the same packages out first keeps its own.
            folder.rename(kept)
        except OSError:
            if not (kept / "root").is_dir():
                raise
        # What was kept for other packages, and what a stopped run left half laid out.
        for other in cache.iterdir():
            if other.name != key and (not other.name.startswith("laying-")
                                      or time.time() - other.stat().st_mtime > 3600):
                shutil.rmtree(other, ignore_errors=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return kept / "root"


def lay_out(packages, folder):
    """Downloads the packages into folder/archives and extracts them into folder/root."""
    archives = folder / "archives"
    root = folder / "root"
    archives.mkdir()
    root.mkdir()
    fetched = run(["apt-get", "download", *(f"{name}={version}" for name, version in packages)],
                  step=f"apt-get download ({len(packages)} paquets)", cwd=archives)
    if fetched.returncode != 0:
        skip(f"apt-get download n'a pas pu télécharger les paquets : {fetched.stderr.strip()[-2000:]}")
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for done in pool.map(lambda deb: run(["dpkg-deb", "-x", str(deb), str(root)]),
                             sorted(archives.glob("*.deb"))):
            if done.returncode != 0:
                fail(f"dpkg-deb -x a échoué : {done.stderr.strip()}")
    return root


def in_namespace(root, script, cwd):
    """Runs the shell script with root/usr laid over /usr (nothing laid when root is None)."""
    env = dict(os.environ, PATH="/usr/bin:/bin", npm_config_update_notifier="false",
               npm_config_fund="false", npm_config_audit="false")
    if root is None:
        return run(["sh", "-euc", script], step=script, cwd=cwd, env=env)
    env["LAYER"] = str(root / "usr")
    return run(["unshare", "--mount", "--propagation", "private", "sh", "-euc",
                'mount -t overlay overlay -o "lowerdir=$LAYER:/usr" /usr\n' + script],
               step=script, cwd=cwd, env=env)


def files_of(folder):
    return {str(path.relative_to(folder)): path.read_bytes() for path in folder.rglob("*") if path.is_file()}


def check_output(dist, built):
    """The entry document names one script module and one style sheet by hashed names, holds no
    inline script, and the build wrote nothing else than those and the logo; equal to `built`."""
    files = sorted(str(path.relative_to(dist)) for path in dist.rglob("*") if path.is_file())
    names = re.compile(r"index\.html|assets/index-[\w-]{8}\.(js|css)|assets/128x128@2x-[\w-]{8}\.png")
    if len(files) != 4 or not all(names.fullmatch(name) for name in files):
        fail(f"la construction a écrit {files}")
    document = (dist / "index.html").read_text()
    script = next(name for name in files if name.endswith(".js"))
    style = next(name for name in files if name.endswith(".css"))
    scripts = re.findall(r"<script\b[^>]*>.*?</script>", document, re.DOTALL)
    if scripts != [f'<script type="module" crossorigin src="/{script}"></script>']:
        fail(f"les scripts du document d'entrée : {scripts}")
    if re.findall(r"<link\b[^>]*>", document) != [f'<link rel="stylesheet" crossorigin href="/{style}">']:
        fail(f"le document d'entrée ne lie pas la seule feuille de style /{style} : {document}")
    if built is not None:
        ours, theirs = files_of(dist), files_of(built)
        differing = sorted(name for name in ours.keys() | theirs.keys() if ours.get(name) != theirs.get(name))
        if differing:
            fail(f"l'interface construite avec le Node.js de Debian 12 diffère de celle de la "
                 f"compilation ({built}) : {differing}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--built", type=Path)
    arguments = parser.parse_args()
    if shutil.which("apt-cache") is None or shutil.which("apt-get") is None:
        skip("apt n'est pas là")
    node_version = debian_node_version()
    if node_version is None:
        skip(f"apt ne connaît aucun nodejs {SERIES}x (celui de Debian 12) ; apt-get update ?")

    with tempfile.TemporaryDirectory(prefix="interface-node18-") as scratch:
        scratch = Path(scratch)
        packages = missing_packages(node_version)
        root = laid_out(packages, scratch) if packages else None
        if root is not None and (laid := in_namespace(root, "true", scratch)).returncode != 0:
            skip(f"pas d'espace de noms de montage où poser les paquets : {laid.stderr.strip()}")
        probe = in_namespace(root, "node --version; npm --version", scratch)
        if probe.returncode != 0:
            fail(f"node --version ou npm --version a échoué : {probe.stderr.strip()}")
        node, npm = probe.stdout.split()
        if not node.startswith("v" + SERIES) or not npm.startswith("9."):
            fail(f"Node.js {node} et npm {npm} à la place de ceux de Debian 12 ({node_version})")

        ui = scratch / "ui"
        shutil.copytree(SOURCE / "ui", ui, ignore=shutil.ignore_patterns("node_modules", "dist"))
        # The packages from the cache that the build filled, the registry only for what it lacks.
        installed = in_namespace(root, "npm ci --prefer-offline --no-audit --no-fund --loglevel=warn", ui)
        print(installed.stdout + installed.stderr)
        if installed.returncode != 0:
            if unreachable := UNREACHABLE.search(installed.stdout + installed.stderr):
                skip(f"npm ci ne joint pas le dépôt de paquets npm ({unreachable.group(1)})")
            fail(f"npm ci a échoué avec Node.js {node} et npm {npm} (ci-dessus)")
        done = in_namespace(root, "npm test\nnpm run build", ui)
        print(done.stdout + done.stderr)
        if done.returncode != 0:
            fail(f"npm test ou npm run build a échoué avec Node.js {node} et npm {npm} (ci-dessus)")
        if "EBADENGINE" in installed.stderr + done.stderr:
            fail("un paquet npm de l'interface ne dit pas tourner sur Node.js " + node)
        check_output(ui / "dist", arguments.built)
        print(f"l'interface se construit et ses tests passent avec Node.js {node} et npm {npm} "
              f"(nodejs {node_version} de Debian), {len(packages)} paquets posés")


if __name__ == "__main__":
    main()
