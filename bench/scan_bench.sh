#!/usr/bin/env bash
# Measures the local scan and the content hash side by side with the system's own tools
# (release build). The trees live in a temporary folder under /tmp, removed at the end.
#   bench/scan_bench.sh            both measurements
#   bench/scan_bench.sh hash       1 GiB file: our hashing against openssl dgst -sha256, whole processes
#   bench/scan_bench.sh rescan     100,000 unchanged files: scan against find, memory per entry
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source bench/support/build.sh
bench_build zorvik_scan_bench
work="$(mktemp -d /tmp/zorvik-scan-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
modes=("${@:-hash rescan}")
for mode in ${modes[@]}; do
  "$bench_bin/zorvik_scan_bench" "$mode" "$work"
done
