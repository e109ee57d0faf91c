#!/usr/bin/env bash
# The first pass over a tree present on both sides (adopting every item) against the request
# throttle's floor, then a whole pass with nothing to do against `find -printf '%s %T@\n'` over
# the same tree, each one process from start to end (release build), with the resident memory
# per tracked item.
#   bench/pass_bench.sh [FOLDERS FILES_PER_FOLDER [ROUNDS [FIRST_ROUNDS]]]
#   N=1000000 bench/pass_bench.sh        N files, 100 per folder (7 rounds, 1 first pass)
# The tree lives under /tmp and is removed at the end, unless ZORVIK_BENCH_DIR names a folder
# to keep it in: a later run of the same size then reuses it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-/work}" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j3 --target zorvik_pass_bench >/dev/null
if [[ -n "${ZORVIK_BENCH_DIR:-}" ]]; then
  work="$ZORVIK_BENCH_DIR"
  mkdir -p "$work"
else
  work="$(mktemp -d /tmp/zorvik-pass-bench-XXXXXX)"
  trap 'rm -rf "$work"' EXIT
fi
args=("$@")
if [[ -n "${N:-}" && $# -eq 0 ]]; then
  args=($((N / 100)) 100)
fi
build/release/bench/zorvik_pass_bench "$work" "${args[@]}"
