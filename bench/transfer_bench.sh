#!/usr/bin/env bash
# Upload (1 GiB in 64 MiB parts) and download (1 GiB) side by side with curl, each side a whole
# process against the fake drive service (release build). Needs about 2 GiB under /tmp, freed at
# the end.
#   bench/transfer_bench.sh [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source bench/support/build.sh
bench_build zorvik_transfer_bench zorvik-fake-drive
work="$(mktemp -d /tmp/zorvik-transfer-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
"$bench_bin/zorvik_transfer_bench" "$work" "$@"
