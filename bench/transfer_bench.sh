#!/usr/bin/env bash
# Upload (1 GiB in 64 MiB parts) and download (1 GiB) side by side with curl, each side a whole
# process against the fake drive service (release build). Needs about 3 GiB under /tmp, freed at
# the end.
#   bench/transfer_bench.sh [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-/work}" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j3 --target zorvik_transfer_bench zorvik-fake-drive >/dev/null
work="$(mktemp -d /tmp/zorvik-transfer-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
build/release/bench/zorvik_transfer_bench "$work" "$@"
