# Sourced by the benchmark scripts, from the checkout's root: the optimised build they run.
# ZORVIK_BENCH_PRESET=PRESET names it (default release, in build/PRESET); it is configured when it
# is not yet, and the targets named are brought up to date. Sets bench_bin, the benchmarks' folder.
#   bench_build TARGET...
bench_build() {
  local preset="${ZORVIK_BENCH_PRESET:-release}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-/work}" CCACHE_NOHASHDIR=1
  [[ -f "build/$preset/CMakeCache.txt" ]] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j3 --target "$@" >/dev/null
  bench_bin="build/$preset/bench"
}
