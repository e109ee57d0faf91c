// The pass's steps that compare every item with a set of folder paths, at a million tracked
// items: the mass-deletion gate when everything vanished (every item trashed), the read-only
// filter over a million planned uploads with ten thousand read-only folders, and the alignment
// of a million scanned paths whose thousand folders are spelled in another case than the
// stored ones.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/smoke.hpp"
#include "support/temp_dir.hpp"
#include "sync/model/reconciler.hpp"
#include "sync/pass/folder_index.hpp"
#include "sync/pass/pass_steps.hpp"
#include "sync/store/settings.hpp"
#include "sync/store/store.hpp"

namespace {

using namespace zorvik::sync;
using zorvik::bench::once_when_smoke;
using zorvik::bench::sized;

const std::size_t kFolders = sized<std::size_t>(1000, 10);
const std::size_t kFilesPerFolder = sized<std::size_t>(999, 9);  // with the folders, 1,000,000 tracked items

// CPU time of this thread: under a loaded machine it moves much less than the wall time.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string id_of(std::size_t n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n * 7919); }
std::string folder_name(std::size_t f) { return fmt::format("dossier {:04}", f); }

std::vector<TrackedEntry> tracked_tree() {
    std::vector<TrackedEntry> entries;
    entries.reserve(kFolders * (kFilesPerFolder + 1));
    for (std::size_t f = 0; f < kFolders; ++f) {
        TrackedEntry folder;
        folder.remote_id = id_of(f);
        folder.item_type = "folder";
        folder.name = folder_name(f);
        folder.rel_path = folder.name;
        folder.remote_updated_at = "2024-05-01T10:00:00.000000Z";
        folder.status = "synced";
        entries.push_back(folder);
        for (std::size_t n = 0; n < kFilesPerFolder; ++n) {
            TrackedEntry file;
            file.remote_id = id_of(kFolders + f * kFilesPerFolder + n);
            file.item_type = "file";
            file.parent_remote_id = folder.remote_id;
            file.name = fmt::format("fichier-{:04}.txt", n);
            file.rel_path = folder.rel_path + "/" + file.name;
            file.size_bytes = 100;
            file.local_size = 100;
            file.local_mtime_ns = 1'700'000'000'000'000'000;
            file.remote_hash = std::string(64, 'a');
            file.local_hash = file.remote_hash;
            file.remote_updated_at = "2024-05-01T10:00:00.000000Z";
            file.status = "synced";
            entries.push_back(std::move(file));
        }
    }
    return entries;
}

// The deletion plan and its JSON text as the gate found them before: every tracked path asked of
// an index of the trashed folders, each plan element formatted into its own string, then the
// list written by the JSON writer. Kept as the reference of the walk over the sorted paths.
struct PlanByFolderIndex {
    std::size_t size = 0;
    std::string json;
};

PlanByFolderIndex plan_by_folder_index(const BaseMap& base, std::span<const SyncAction> plan) {
    std::vector<std::string> trashed;
    for (const SyncAction& action : plan) {
        if (const auto* trash = std::get_if<TrashRemote>(&action)) trashed.push_back(trash->rel_path);
    }
    std::vector<std::string> keys;
    const FolderIndex trashed_paths(trashed);
    for (const BaseEntry& entry : base) {
        if (trashed_paths.covers(entry.rel_path)) keys.push_back(fmt::format("{}:{}", entry.remote_id, entry.remote_updated_at));
    }
    return PlanByFolderIndex{keys.size(), id_list_json(keys)};
}

// The gate as main had it before the stored plans were read in place: each stored plan read
// whole into a string, then compared with the plan piece by piece. Kept as the reference of the
// comparison in place. Answers whether the plan was confirmed; stores nothing.
bool confirmed_by_whole_reads(SyncStore& store, const BaseMap& base, std::span<const std::uint32_t> positions,
                              bool& already_pending) {
    const auto confirmed = get_config(store, "confirmed_deletion_plan");
    if (confirmed && *confirmed && deletion_plan_json_equals(base, positions, **confirmed)) return true;
    const auto pending = get_config(store, "pending_deletion_plan");
    already_pending = pending && *pending && deletion_plan_json_equals(base, positions, **pending);
    return false;
}

enum class GateMethod { InPlace, WholeReads, FolderIndex };

// The gate's decision is what each round measures: the deletion plan, its count against the
// tracked and local items and the comparison with the stored confirmation, here the confirmation
// of a plan whose last element differs in one byte (same size: the whole text is compared). By
// the walk over sorted paths with the stored texts compared in place (the gate), with the stored
// texts read whole first (the previous gate), or by the folder index with the plan's JSON text
// written out and compared (the reference before the walk). Apart, once (counters, seconds):
// - other_size: the decision against a confirmation one element shorter;
// - stop_again: the gate stopping again on the plan already pending, behind a confirmation that
//   differs in its last byte: both stored texts compared whole, nothing written;
// - first_stop: the gate's first stop, the plan written out and stored; json_build and store
//   time these two steps on their own.
// `_cpu` counters are this thread's CPU time, the others wall time.
template <GateMethod kMethod>
void BM_DeletionGateEverythingVanished(benchmark::State& state) {
    const std::vector<TrackedEntry> entries = tracked_tree();
    const RemoteInventory remote = build_remote_inventory(entries, {});
    const BaseMap base = index_entries_by_path(entries, &remote);
    const LocalMap local;
    const std::vector<SyncAction> plan = reconcile(base, local, remote);
    zorvik::testing::TempDir tmp;
    SyncEngine engine;
    engine.store = open_store(tmp / "sync-bench.db").value();
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    const std::vector<std::uint32_t> all = deletion_plan_positions(base, plan);
    const std::string this_plan = deletion_plan_json(base, all);
    std::string other_plan = this_plan;
    other_plan[other_plan.size() - 3] = other_plan[other_plan.size() - 3] == '0' ? '1' : '0';
    const std::string shorter_plan = deletion_plan_json(base, std::span(all).first(all.size() - 1));
    (void)set_config(*engine.store, "confirmed_deletion_plan", other_plan);

    using clock = std::chrono::steady_clock;
    const auto seconds = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    // One decision: whether the gate is closed, and whether the stored confirmation is this plan's.
    const auto decide = [&](double* plan_s) {
        const auto t0 = clock::now();
        bool confirmed_this_plan = false;
        std::size_t count = 0;
        if constexpr (kMethod == GateMethod::FolderIndex) {
            PlanByFolderIndex found = plan_by_folder_index(base, plan);
            if (plan_s) *plan_s += seconds(t0, clock::now());
            count = found.size;
            const auto confirmed = get_config(*engine.store, "confirmed_deletion_plan");
            confirmed_this_plan = confirmed && *confirmed && **confirmed == found.json;
        } else {
            const std::vector<std::uint32_t> positions = deletion_plan_positions(base, plan);
            if (plan_s) *plan_s += seconds(t0, clock::now());
            count = positions.size();
            if constexpr (kMethod == GateMethod::InPlace) {
                const auto confirmed = stored_deletion_plan_equals(*engine.store, "confirmed_deletion_plan", base, positions);
                confirmed_this_plan = !confirmed || *confirmed;
            } else {
                const auto confirmed = get_config(*engine.store, "confirmed_deletion_plan");
                confirmed_this_plan = confirmed && *confirmed && deletion_plan_json_equals(base, positions, **confirmed);
            }
        }
        if (!deletion_gate_closed(count, local.size(), base.size())) state.SkipWithError("the gate stayed open");
        if (confirmed_this_plan) state.SkipWithError("the plan was confirmed");
    };

    double plan_s = 0, decision_s = 0, decision_cpu_s = 0;
    for (auto _ : state) {
        const double cpu0 = thread_cpu_seconds();
        const auto t0 = clock::now();
        decide(&plan_s);
        decision_s += seconds(t0, clock::now());
        decision_cpu_s += thread_cpu_seconds() - cpu0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plan_s"] = plan_s / n;
    state.counters["compare_s"] = (decision_s - plan_s) / n;
    state.counters["decision_cpu_s"] = decision_cpu_s / n;

    // Times `step` once into the counters `name`_s and `name`_cpu_s.
    const auto once = [&](const char* name, const auto& step) {
        const double cpu0 = thread_cpu_seconds();
        const auto t0 = clock::now();
        step();
        state.counters[fmt::format("{}_s", name)] = seconds(t0, clock::now());
        state.counters[fmt::format("{}_cpu_s", name)] = thread_cpu_seconds() - cpu0;
    };
    (void)set_config(*engine.store, "confirmed_deletion_plan", shorter_plan);
    once("other_size", [&] { decide(nullptr); });
    (void)set_config(*engine.store, "confirmed_deletion_plan", other_plan);
    if constexpr (kMethod != GateMethod::FolderIndex) {
        (void)set_config(*engine.store, "pending_deletion_plan", this_plan);
        once("stop_again", [&] {
            if constexpr (kMethod == GateMethod::InPlace) {
                if (mass_deletion_gate(engine, plan, base, local)) state.SkipWithError("the gate stayed open");
            } else {
                bool already_pending = false;
                const std::vector<std::uint32_t> positions = deletion_plan_positions(base, plan);
                if (confirmed_by_whole_reads(*engine.store, base, positions, already_pending)) {
                    state.SkipWithError("the plan was confirmed");
                }
                if (!already_pending) state.SkipWithError("the pending plan was not recognised");
            }
        });
    }
    if constexpr (kMethod == GateMethod::InPlace) {
        (void)delete_config(*engine.store, "pending_deletion_plan");
        once("first_stop", [&] {
            if (mass_deletion_gate(engine, plan, base, local)) state.SkipWithError("the gate stayed open");
        });
        if (get_config(*engine.store, "pending_deletion_plan").value() != this_plan) {
            state.SkipWithError("the plan was not stored");
        }
        (void)delete_config(*engine.store, "pending_deletion_plan");
        std::string json;
        once("json_build", [&] { json = deletion_plan_json(base, all); });
        once("store", [&] { (void)set_config(*engine.store, "pending_deletion_plan", json); });
    }
    state.counters["json_MB"] = static_cast<double>(other_plan.size()) / 1e6;
    state.counters["tracked"] = static_cast<double>(base.size());
    state.counters["trashed"] = static_cast<double>(plan.size());
}
BENCHMARK(BM_DeletionGateEverythingVanished<GateMethod::InPlace>)
    ->Name("BM_DeletionGateEverythingVanished/walk")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Apply(once_when_smoke);
BENCHMARK(BM_DeletionGateEverythingVanished<GateMethod::WholeReads>)
    ->Name("BM_DeletionGateEverythingVanished/walk_whole_reads")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Apply(once_when_smoke);
BENCHMARK(BM_DeletionGateEverythingVanished<GateMethod::FolderIndex>)
    ->Name("BM_DeletionGateEverythingVanished/folder_index")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Apply(once_when_smoke);

// The deletion plan of 39,960 vanished files whose 40 folders are still there (each file is
// trashed on its own; every folder's files in smoke mode), by the walk over sorted paths and, for
// reference, by comparing every tracked item with every trashed path.
std::vector<std::string> plan_keys_by_every_pair(const BaseMap& base, std::span<const SyncAction> plan) {
    std::vector<std::string> trashed;
    for (const SyncAction& action : plan) {
        if (const auto* trash = std::get_if<TrashRemote>(&action)) trashed.push_back(trash->rel_path);
    }
    std::vector<std::string> keys;
    for (const BaseEntry& entry : base) {
        if (is_at_or_under(entry.rel_path, trashed)) {
            keys.push_back(fmt::format("{}:{}", entry.remote_id, entry.remote_updated_at));
        }
    }
    return keys;
}

template <bool kEveryPair>
void BM_DeletionPlanKeys40k(benchmark::State& state) {
    std::vector<TrackedEntry> entries = tracked_tree();
    entries.resize(std::min<std::size_t>(40, kFolders) * (kFilesPerFolder + 1));
    const RemoteInventory remote = build_remote_inventory(entries, {});
    const BaseMap base = index_entries_by_path(entries, &remote);
    LocalMap folders_left;
    for (const BaseEntry& e : base) {
        if (e.is_folder) folders_left.emplace(std::string(e.rel_path), LocalItem{0, 1, true, {}});
    }
    const std::vector<SyncAction> plan = reconcile(base, folders_left, remote);
    std::size_t keys = 0;
    for (auto _ : state) {
        keys = (kEveryPair ? plan_keys_by_every_pair(base, plan) : deletion_plan_keys(base, plan)).size();
    }
    state.counters["keys"] = static_cast<double>(keys);
}
BENCHMARK(BM_DeletionPlanKeys40k<false>)
    ->Name("BM_DeletionPlanKeys40k/walk")
    ->Unit(benchmark::kMillisecond)
    ->Apply(once_when_smoke);
BENCHMARK(BM_DeletionPlanKeys40k<true>)
    ->Name("BM_DeletionPlanKeys40k/every_pair")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Apply(once_when_smoke);

void BM_ReadOnlyFilterOverUploads(benchmark::State& state) {
    // Ten thousand read-only folders beside the thousand folders that receive new files.
    std::vector<TrackedEntry> entries;
    std::set<std::string> read_only;
    for (std::size_t f = 0; f < sized<std::size_t>(10'000, 10); ++f) {
        TrackedEntry folder;
        folder.remote_id = id_of(5'000'000 + f);
        folder.item_type = "folder";
        folder.name = fmt::format("lecture {:05}", f);
        folder.rel_path = folder.name;
        folder.status = "synced";
        read_only.insert(folder.remote_id);
        entries.push_back(std::move(folder));
    }
    const RemoteInventory remote = build_remote_inventory(entries, {});
    std::vector<SyncAction> plan;
    for (std::size_t f = 0; f < kFolders; ++f) {
        for (std::size_t n = 0; n < kFilesPerFolder; ++n) {
            plan.push_back(UploadNew{folder_name(f) + fmt::format("/nouveau-{:04}.txt", n)});
        }
    }
    zorvik::testing::TempDir tmp;
    auto store = open_store(tmp / "sync-bench.db").value();
    for (auto _ : state) {
        std::uint64_t failed = 0;
        ReadOnlyFilter filter(read_only, remote, failed, *store);
        std::size_t kept = 0;
        for (const SyncAction& action : plan) kept += filter_read_only_action(filter, action) ? 1 : 0;
        if (kept != plan.size()) state.SkipWithError("an upload was dropped");
    }
    state.counters["actions"] = static_cast<double>(plan.size());
}
BENCHMARK(BM_ReadOnlyFilterOverUploads)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(once_when_smoke);

void BM_AlignLocalKeysOfRecasedFolders(benchmark::State& state) {
    const std::vector<TrackedEntry> entries = tracked_tree();
    const RemoteInventory remote = build_remote_inventory(entries, {});
    const BaseMap base = index_entries_by_path(entries, &remote);
    LocalMap scanned;
    for (const BaseEntry& e : base) {
        std::string path(e.rel_path);
        // "dossier 0001/…" is "DOSSIER 0001/…" on this disk.
        for (std::size_t i = 0; i < path.size() && path[i] != '/'; ++i) {
            if (path[i] >= 'a' && path[i] <= 'z') path[i] = static_cast<char>(path[i] - 'a' + 'A');
        }
        scanned.emplace(std::move(path), LocalItem{e.is_folder ? 0u : 100u, 1'700'000'000'000'000'000, e.is_folder, {}});
    }
    for (auto _ : state) {
        // The pass hands its scanned map over; the copy for the next round is not measured.
        state.PauseTiming();
        LocalMap handed = scanned;
        state.ResumeTiming();
        LocalMap aligned = align_local_keys(std::move(handed), base, remote);
        state.PauseTiming();
        if (!aligned.contains(std::string(base.entries().back().rel_path))) state.SkipWithError("not aligned");
        aligned.clear();
        state.ResumeTiming();
    }
    state.counters["scanned"] = static_cast<double>(scanned.size());
}
BENCHMARK(BM_AlignLocalKeysOfRecasedFolders)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(once_when_smoke);

}  // namespace
