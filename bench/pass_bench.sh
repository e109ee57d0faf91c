#!/usr/bin/env bash
# A whole pass with nothing to do over 100,000 tracked files, one process from start to end,
# against `find -printf '%s %T@\n'` over the same tree (release build), and the resident memory
# per tracked item above a pass over an empty space. The tree lives under /tmp, removed at the end.
#   bench/pass_bench.sh [FOLDERS FILES_PER_FOLDER [ROUNDS]]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-/work}" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j3 --target zorvik_pass_bench >/dev/null
work="$(mktemp -d /tmp/zorvik-pass-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
build/release/bench/zorvik_pass_bench "$work" "$@"
