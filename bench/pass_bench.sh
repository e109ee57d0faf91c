#!/usr/bin/env bash
# The first pass over a tree present on both sides (adopting every item) against the request
# throttle's floor, then a whole pass with nothing to do against `find -printf '%s %T@\n'` over
# the same tree, each one process from start to end (release build): find's time and the pass's,
# whole and per tracked item, their ratio, and the resident memory per tracked item.
#   bench/pass_bench.sh [FOLDERS[,FOLDERS...] FILES_PER_FOLDER [ROUNDS [FIRST_ROUNDS]]]
#   N=1000000 bench/pass_bench.sh          N files, 100 per folder (7 rounds, 1 first pass)
#   N=100000,1000000 bench/pass_bench.sh   trees of both sizes in one run, their passes
#                                          alternating, and the cost per item of the larger
#                                          against the smaller's
# With FIRST_ROUNDS 0 no first pass is measured: the store is seeded without the throttle's pacing.
# The trees live under /tmp and are removed at the end, unless ZORVIK_BENCH_DIR names a folder
# to keep them in: a later run of the same sizes then reuses them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source bench/support/build.sh
bench_build zorvik_pass_bench
if [[ -n "${ZORVIK_BENCH_DIR:-}" ]]; then
  work="$ZORVIK_BENCH_DIR"
  mkdir -p "$work"
else
  work="$(mktemp -d /tmp/zorvik-pass-bench-XXXXXX)"
  trap 'rm -rf "$work"' EXIT
fi
args=("$@")
if [[ -n "${N:-}" && $# -eq 0 ]]; then
  folders=()
  for n in ${N//,/ }; do folders+=($((n / 100))); done
  args=("$(IFS=,; echo "${folders[*]}")" 100)
fi
"$bench_bin/zorvik_pass_bench" "$work" "${args[@]}"
