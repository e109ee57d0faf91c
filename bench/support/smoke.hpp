#pragma once

// The benchmarks' smoke mode: with ZORVIK_BENCH_SMOKE=1 each benchmark runs once on a tiny input,
// so that CI sees every one of them start, measure and report (bench/smoke.sh). Its figures say
// nothing of speed; without it the sizes and rounds are the real measurements'.

#include <cstdlib>
#include <string_view>

namespace zorvik::bench {

inline bool smoke() {
    static const bool on = [] {
        const char* value = std::getenv("ZORVIK_BENCH_SMOKE");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return on;
}

// `full` for a measurement, `tiny` in smoke mode.
template <typename T>
T sized(T full, T tiny) {
    return smoke() ? tiny : full;
}

// For Google Benchmark's `Apply`, last in a registration: a single iteration in smoke mode.
template <typename Benchmark>
void once_when_smoke(Benchmark* benchmark) {
    if (smoke()) benchmark->Iterations(1);
}

}  // namespace zorvik::bench
