#include <benchmark/benchmark.h>

#include "support/temp_dir.hpp"
#include "sync/store/settings.hpp"
#include "sync/store/store.hpp"

#include <string>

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

// A pass that downloads many files writes an activity row for each, in its batch, with the
// journal at its cap: each row written costs its insert and the trim that keeps the cap.
void BM_LogActivityAtTheCapInABatch(benchmark::State& state) {
    zorvik::testing::TempDir tmp;
    auto store = zorvik::sync::open_store(tmp / "sync-bench.db");
    if (!store) {
        state.SkipWithError("open_store failed");
        return;
    }
    zorvik::sync::StoreBatch batch(**store);
    const std::string path = "Documents/rapports/2026/fichier-00000.txt";
    for (int i = 0; i < zorvik::sync::kActivityRowsKept; ++i) {
        (void)zorvik::sync::log_activity(**store, "download", path, "down", std::nullopt);
    }
    for (auto _ : state) {
        if (!zorvik::sync::log_activity(**store, "download", path, "down", std::nullopt)) {
            state.SkipWithError("log_activity failed");
            return;
        }
    }
    (void)batch.finish();
}
BENCHMARK(BM_LogActivityAtTheCapInABatch)->Unit(benchmark::kMicrosecond);

}  // namespace
