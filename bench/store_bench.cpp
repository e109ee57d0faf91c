// The state store's costs on the path of a pass: opening an existing store, and the writes that
// each transfer adds to a batch (its entry, its activity row at the journal's cap, the commit).

#include <benchmark/benchmark.h>

#include "support/smoke.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/entries.hpp"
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
BENCHMARK(BM_OpenExistingStore)->Unit(benchmark::kMicrosecond)->Apply(zorvik::bench::once_when_smoke);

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
BENCHMARK(BM_LogActivityAtTheCapInABatch)->Unit(benchmark::kMicrosecond)->Apply(zorvik::bench::once_when_smoke);

// What each transfer of a pass adds to it: the entry and the activity row of the transfer before
// it, then the commit of the batch before it starts (argument 1), or left in the batch (0). To
// set beside the 250 ms that the request throttle gives each transfer at its steady rate.
void BM_TransferWritesAndTheCommitBeforeTheNext(benchmark::State& state) {
    zorvik::testing::TempDir tmp;
    auto store = zorvik::sync::open_store(tmp / "sync-bench.db");
    if (!store) {
        state.SkipWithError("open_store failed");
        return;
    }
    const bool commit = state.range(0) != 0;
    zorvik::sync::StoreBatch batch(**store);
    zorvik::sync::TrackedEntry entry;
    entry.item_type = "file";
    entry.remote_updated_at = "2026-01-01T00:00:00Z";
    entry.remote_hash = std::string(64, 'a');
    entry.local_hash = entry.remote_hash;
    entry.size_bytes = entry.local_size = 4096;
    entry.local_mtime_ns = 1'700'000'000'000'000'000;
    entry.status = "synced";
    std::int64_t n = 0;
    for (auto _ : state) {
        entry.remote_id = "r-" + std::to_string(++n);
        entry.name = "fichier-" + std::to_string(n) + ".txt";
        entry.rel_path = "Documents/" + entry.name;
        if (!zorvik::sync::upsert_entry(**store, entry) ||
            !zorvik::sync::log_activity(**store, "download", entry.rel_path, "down", std::nullopt) ||
            (commit && !(*store)->commit_batch())) {
            state.SkipWithError("store write failed");
            return;
        }
    }
    (void)batch.finish();
}
BENCHMARK(BM_TransferWritesAndTheCommitBeforeTheNext)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Apply(zorvik::bench::once_when_smoke);

}  // namespace
