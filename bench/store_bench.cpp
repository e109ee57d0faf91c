#include <benchmark/benchmark.h>

#include "support/temp_dir.hpp"
#include "sync/store/store.hpp"

namespace {

// Opening an existing store is on the path of every context's first pass.
void BM_OpenExistingStore(benchmark::State& state) {
    zorvik::testing::TempDir tmp;
    const auto path = tmp / "sync-bench.db";
    if (!zorvik::sync::open_store(path)) {
        state.SkipWithError("open_store failed");
        return;
    }
    for (auto _ : state) {
        auto store = zorvik::sync::open_store(path);
        benchmark::DoNotOptimize(store);
    }
}
BENCHMARK(BM_OpenExistingStore)->Unit(benchmark::kMicrosecond);

}  // namespace
