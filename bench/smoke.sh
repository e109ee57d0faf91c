#!/usr/bin/env bash
# CI's smoke run of every benchmark: each once, on a tiny input (ZORVIK_BENCH_SMOKE=1), from an
# optimised build, its figures printed. Fails when a benchmark fails, stops, reports an error or
# leaves out one of its figures; the figures themselves are not checked (not a timing check).
#   bench/smoke.sh [PRESET]     the build in build/PRESET (default ci-optimised)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export ZORVIK_BENCH_SMOKE=1 ZORVIK_BENCH_PRESET="${1:-ci-optimised}"
source bench/support/build.sh
bench_build zorvik_bench zorvik_scan_bench zorvik_pass_bench zorvik_transfer_bench zorvik-fake-drive
work="$(mktemp -d /tmp/zorvik-bench-smoke-XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=()

# run NAME COMMAND...: one benchmark, its output shown and kept in $work/NAME.out. A run has two
# minutes; past them it is stopped with the processes it started.
run() {
  local name="$1" status=0
  shift
  echo "== $name"
  timeout 120 "$@" 2>&1 | tee "$work/$name.out" || status=${PIPESTATUS[0]}
  if ((status != 0)); then failures+=("$name : sortie $status"); fi
}

# figures NAME TEXT...: each text starts a line of figures that the benchmark must print, and no
# figure is not a number.
figures() {
  local name="$1" text
  shift
  for text in "$@"; do
    grep -qF -- "$text" "$work/$name.out" || failures+=("$name : pas de « $text »")
  done
  if grep -qEiw -- '-?(nan|inf)' "$work/$name.out"; then failures+=("$name : un chiffre qui n’est pas un nombre"); fi
}

run zorvik_bench "$bench_bin/zorvik_bench" --benchmark_out="$work/zorvik_bench.json" --benchmark_out_format=json
listed="$("$bench_bin/zorvik_bench" --benchmark_list_tests | wc -l)"
reported="$(grep -c '"run_type": "iteration"' "$work/zorvik_bench.json" || true)"
if ((listed == 0 || reported != listed)); then failures+=("zorvik_bench : $reported résultats pour $listed benchmarks"); fi
if grep -q '"error_occurred": true' "$work/zorvik_bench.json"; then failures+=("zorvik_bench : erreur signalée"); fi
figures zorvik_bench

run scan_bench bench/scan_bench.sh
figures scan_bench "hash speed ratio" "digest " "rescan time ratio" "peak heap during the scan" "stored state"

run pass_bench bench/pass_bench.sh
figures pass_bench "  time ratio first pass / throttle floor" "  peak RSS" "  find -printf" "  pass process" \
  "  pass: sync_once alone" " pass: empty-space pass" " time per item at" "  find "

run transfer_bench bench/transfer_bench.sh
figures transfer_bench "upload of " "download of " "  throughput ours/curl" "  peak RSS target"

if ((${#failures[@]})); then
  printf 'benchmark en échec : %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "benchmarks : chacun a tourné une fois et donné ses chiffres"
