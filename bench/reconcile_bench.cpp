// Reconciler at scale: 1,000,000 tracked items (20,000 folders, 980,000 files) with 1 % of the
// items changed on each side. Reports the time of `reconcile` and the memory of its three inputs
// and of the plan, counted by a global allocation counter (bytes as the allocator hands them out,
// plus one word of bookkeeping per block); and the time of the builders of its inputs (remote
// inventory, collision keys, base map) beside the reconcile's, on the thread's CPU clock and on
// the wall clock, with the resident memory of what they built as the system counts it. In smoke
// mode the root has 1,000 items (20 folders, 980 files).

#include "support/smoke.hpp"
#include "sync/model/collisions.hpp"
#include "sync/model/inventory.hpp"
#include "sync/model/reconciler.hpp"
#include "sync/root/big_memory.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// ---- Allocation counter ----

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// Heap bytes plus the large arrays mapped outside the heap.
std::int64_t live_bytes() { return g_live.load() + static_cast<std::int64_t>(zorvik::sync::big_mapped_bytes()); }

void note_allocation(void* p) {
    if (p == nullptr) return;
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p) + sizeof(void*));
    const std::int64_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void note_release(void* p) {
    if (p == nullptr) return;
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p) + sizeof(void*)), std::memory_order_relaxed);
}

void* counted_alloc(std::size_t size, std::size_t alignment = 0) {
    void* p = nullptr;
    if (alignment > alignof(std::max_align_t)) {
        if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) p = nullptr;
    } else {
        p = std::malloc(size == 0 ? 1 : size);
    }
    if (p == nullptr) throw std::bad_alloc();
    note_allocation(p);
    return p;
}

void counted_free(void* p) {
    note_release(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t a) { return counted_alloc(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_alloc(size, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

// Resident memory of the process now: what the system holds for it, whatever the allocator
// counts.
std::int64_t resident_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
    std::fclose(statm);
    return read == 2 ? static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE) : 0;
}

}  // namespace

// ---- Synthetic sync root ----

namespace {

using namespace zorvik::sync;
using zorvik::bench::once_when_smoke;
using zorvik::bench::sized;

const std::size_t top_folders = sized<std::size_t>(20, 2);
const std::size_t folders_per_top = sized<std::size_t>(999, 9);
const std::size_t leaf_folders = top_folders * folders_per_top;         // 19,980
const std::size_t folders = top_folders + leaf_folders;                 // 20,000
const std::size_t tracked_items = sized<std::size_t>(1'000'000, 1'000);
const std::size_t files = tracked_items - folders;                      // 980,000
constexpr std::size_t change_stride = 98;                               // 1 % of the items per side

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::string uuid(std::uint64_t n) {
    const std::uint64_t a = mix(n * 2 + 1);
    const std::uint64_t b = mix(n * 2 + 2);
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                       0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
}

std::string hash_text(std::uint64_t n) {
    return fmt::format("{:016x}{:016x}{:016x}{:016x}", mix(n * 4 + 11), mix(n * 4 + 12), mix(n * 4 + 13),
                       mix(n * 4 + 14));
}

std::string stamp(std::uint64_t n) {
    return fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", 1 + n % 12, 1 + n % 28, n % 24, n % 60, (n / 60) % 60,
                       n % 1'000'000);
}

std::string top_name(std::size_t t) { return fmt::format("Projets clients {:02}", t); }
std::string leaf_name(std::size_t s) { return fmt::format("Client {:05} - Dossier", s); }
std::string leaf_path(std::size_t leaf) {
    return top_name(leaf / folders_per_top) + "/" + leaf_name(leaf % folders_per_top);
}
std::string file_name(std::size_t j) { return fmt::format("document-{:07}.pdf", j); }

std::string top_id(std::size_t t) { return uuid(t); }
std::string leaf_id(std::size_t leaf) { return uuid(1'000 + leaf); }
std::string file_id(std::size_t j) { return uuid(100'000 + j); }
std::size_t leaf_of(std::size_t j) { return j % leaf_folders; }

enum class Change { None, Edit, Move, Delete, Add };

// Which change a file gets on each side: 6 edits, 2 moves, 1 deletion and 1 addition (of a new
// file next to it) in every ten changed files.
Change change_of(std::size_t j, std::size_t offset) {
    if (j % change_stride != offset) return Change::None;
    const std::size_t kind = (j / change_stride) % 10;
    if (kind < 6) return Change::Edit;
    if (kind < 8) return Change::Move;
    if (kind < 9) return Change::Delete;
    return Change::Add;
}
Change local_change(std::size_t j) { return change_of(j, 0); }
Change remote_change(std::size_t j) { return change_of(j, 49); }

// What a pass starts from: the tracked entries from the store (as the pass loads them: records
// with their texts in one pool), the feed items and the scan.
struct Sources {
    std::vector<TrackedEntry> entries;
    EntryTable table;
    std::vector<SyncItem> items;
    LocalMap local;
};

struct Inputs {
    BaseMap base;
    RemoteInventory remote;
};

// In the order of a pass: inventory, collisions, then the base map sharing the inventory's texts.
Inputs build_inputs(const Sources& sources) {
    Inputs inputs;
    inputs.remote = build_remote_inventory(sources.table, sources.items);
    detect_name_collisions(inputs.remote, sources.table.records());
    inputs.base = index_entries_by_path(sources.table, &inputs.remote);
    return inputs;
}

Sources make_sources() {
    std::vector<TrackedEntry> entries;
    entries.reserve(tracked_items);
    const auto folder_entry = [](std::string id, std::optional<std::string> parent, std::string name, std::string path,
                                 std::uint64_t n) {
        TrackedEntry e;
        e.remote_id = std::move(id);
        e.item_type = "folder";
        e.parent_remote_id = std::move(parent);
        e.name = std::move(name);
        e.rel_path = std::move(path);
        e.remote_updated_at = stamp(n);
        e.status = "synced";
        return e;
    };
    for (std::size_t t = 0; t < top_folders; ++t) {
        entries.push_back(folder_entry(top_id(t), std::nullopt, top_name(t), top_name(t), t));
    }
    for (std::size_t leaf = 0; leaf < leaf_folders; ++leaf) {
        entries.push_back(folder_entry(leaf_id(leaf), top_id(leaf / folders_per_top), leaf_name(leaf % folders_per_top),
                                       leaf_path(leaf), leaf));
    }
    for (std::size_t j = 0; j < files; ++j) {
        TrackedEntry e;
        e.remote_id = file_id(j);
        e.item_type = "file";
        e.parent_remote_id = leaf_id(leaf_of(j));
        e.name = file_name(j);
        e.rel_path = leaf_path(leaf_of(j)) + "/" + e.name;
        e.size_bytes = static_cast<std::int64_t>(10'000 + mix(j) % 5'000'000);
        e.local_size = e.size_bytes;
        e.local_mtime_ns = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(j) * 100;
        e.remote_hash = hash_text(j);
        e.local_hash = e.remote_hash;
        e.remote_updated_at = stamp(j);
        e.status = "synced";
        entries.push_back(std::move(e));
    }

    // Remote side: the feed items of this pass.
    std::vector<SyncItem> items;
    for (std::size_t j = 0; j < files; ++j) {
        const Change change = remote_change(j);
        if (change == Change::None) continue;
        const TrackedEntry& e = entries[folders + j];
        SyncItem item;
        item.id = e.remote_id;
        item.type = ItemType::File;
        item.name = e.name;
        item.size_bytes = e.size_bytes;
        item.content_hash = e.remote_hash;
        item.parent_id = e.parent_remote_id;
        item.created_at = stamp(j);
        item.updated_at = e.remote_updated_at;
        item.role = "owner";
        switch (change) {
            case Change::Edit:
                item.content_hash = hash_text(5'000'000 + j);
                item.updated_at = stamp(7'000'000 + j);
                break;
            case Change::Move: item.parent_id = leaf_id((leaf_of(j) + 7) % leaf_folders); break;
            case Change::Delete: item.trashed_at = stamp(8'000'000 + j); break;
            case Change::Add:
                item.id = uuid(9'000'000 + j);
                item.name = fmt::format("nouveau-serveur-{:07}.pdf", j);
                item.content_hash = hash_text(9'000'000 + j);
                break;
            case Change::None: break;
        }
        items.push_back(std::move(item));
    }

    // Local side: the scan of the sync root, put into the map at once.
    Sources inputs;
    std::vector<std::pair<std::string, LocalItem>> local;
    for (std::size_t t = 0; t < top_folders; ++t) local.emplace_back(top_name(t), LocalItem{0, 1, true, std::nullopt});
    for (std::size_t leaf = 0; leaf < leaf_folders; ++leaf) {
        local.emplace_back(leaf_path(leaf), LocalItem{0, 1, true, std::nullopt});
    }
    for (std::size_t j = 0; j < files; ++j) {
        const TrackedEntry& e = entries[folders + j];
        LocalItem item{static_cast<std::uint64_t>(*e.local_size), *e.local_mtime_ns, false, std::nullopt};
        switch (local_change(j)) {
            case Change::None: local.emplace_back(e.rel_path, item); break;
            case Change::Edit:
                item.size += 1;
                item.mtime_ns += 1'000'000'000;
                item.hash = hash_text(3'000'000 + j);
                local.emplace_back(e.rel_path, item);
                break;
            case Change::Move:  // renamed in its folder; a new path is hashed by the scan
                item.hash = e.local_hash;
                local.emplace_back(leaf_path(leaf_of(j)) + "/" + fmt::format("renomme-{:07}.pdf", j), item);
                break;
            case Change::Delete: break;
            case Change::Add:
                local.emplace_back(e.rel_path, item);
                local.emplace_back(leaf_path(leaf_of(j)) + "/" + fmt::format("nouveau-local-{:07}.pdf", j),
                                   LocalItem{1234, 1, false, hash_text(4'000'000 + j)});
                break;
        }
    }

    std::vector<LocalMap::value_type> scanned;
    scanned.reserve(local.size());
    for (auto& [path, item] : local) scanned.emplace_back(path, std::move(item));
    inputs.local.insert_or_assign_all(std::move(scanned));

    inputs.table = EntryTable::copying(entries);
    inputs.entries = std::move(entries);
    inputs.items = std::move(items);
    return inputs;
}

void BM_Reconcile(benchmark::State& state) {
    Sources sources = make_sources();
    const LocalMap& local = sources.local;
    // The local map was built first; measure it on its own.
    std::int64_t local_bytes = 0;
    {
        const std::int64_t before_local = live_bytes();
        LocalMap copy = local;
        local_bytes = live_bytes() - before_local;
    }
    const std::int64_t before = live_bytes();
    Inputs inputs = build_inputs(sources);
    const std::int64_t input_bytes = local_bytes + live_bytes() - before;
    // Only the three inputs stay: the entries and feed items are dropped as a pass would.
    std::vector<TrackedEntry>().swap(sources.entries);
    sources.table = EntryTable();
    std::vector<SyncItem>().swap(sources.items);
    const std::int64_t other_bytes = live_bytes() - input_bytes;

    std::size_t actions = 0;
    std::int64_t peak_bytes = 0;
    std::int64_t plan_bytes = 0;
    for (auto _ : state) {
        const std::int64_t start = live_bytes();
        g_peak.store(g_live.load());
        std::vector<SyncAction> plan = reconcile(inputs.base, local, inputs.remote);
        plan_bytes = live_bytes() - start;
        peak_bytes = g_peak.load() + static_cast<std::int64_t>(big_mapped_bytes()) - other_bytes;
        actions = plan.size();
        benchmark::DoNotOptimize(plan.data());
    }
    const double items = static_cast<double>(tracked_items);
    state.counters["actions"] = static_cast<double>(actions);
    state.counters["base_B/item"] = static_cast<double>(inputs.base.memory_bytes()) / items;  // own texts only
    state.counters["remote_B/item"] = static_cast<double>(inputs.remote.memory_bytes()) / items;
    state.counters["local_B/item"] = static_cast<double>(local_bytes) / items;
    state.counters["inputs_B/item"] = static_cast<double>(input_bytes) / items;
    state.counters["plan_B/item"] = static_cast<double>(plan_bytes) / items;
    state.counters["peak_B/item"] = static_cast<double>(peak_bytes) / items;
}
BENCHMARK(BM_Reconcile)->Unit(benchmark::kMillisecond)->Iterations(5)->Apply(once_when_smoke);

// The builders that run before the reconciler in every pass, each timed, beside the reconcile
// over what they built, on one core; and the resident memory that the built inputs take.
void BM_PassInputsThenReconcile(benchmark::State& state) {
    Sources sources = make_sources();
    // A pass holds the entries as the table's records only.
    std::vector<TrackedEntry>().swap(sources.entries);
    // Each step on the thread's own CPU clock (what one core spends on it, page faults
    // included, whatever else the machine runs) and on the wall clock.
    struct Stamp {
        std::chrono::steady_clock::time_point wall;
        double cpu;
    };
    const auto now = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return Stamp{std::chrono::steady_clock::now(), static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9};
    };
    struct Spent {
        double wall = 0, cpu = 0;
        void add(const Stamp& a, const Stamp& b) {
            wall += std::chrono::duration<double>(b.wall - a.wall).count();
            cpu += b.cpu - a.cpu;
        }
    };
    Spent inventory_s, collisions_s, base_s, reconcile_s;
    std::int64_t inputs_rss = 0, inputs_heap = 0;
    std::size_t actions = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const std::int64_t rss_before = resident_bytes();
        const std::int64_t heap_before = live_bytes();
        const Stamp t0 = now();
        RemoteInventory remote = build_remote_inventory(sources.table, sources.items);
        const Stamp t1 = now();
        detect_name_collisions(remote, sources.table.records());
        const Stamp t2 = now();
        BaseMap base = index_entries_by_path(sources.table, &remote);
        const Stamp t3 = now();
        std::vector<SyncAction> plan = reconcile(base, sources.local, remote);
        const Stamp t4 = now();
        inventory_s.add(t0, t1);
        collisions_s.add(t1, t2);
        base_s.add(t2, t3);
        reconcile_s.add(t3, t4);
        inputs_rss = resident_bytes() - rss_before;
        inputs_heap = live_bytes() - heap_before;
        actions = plan.size();
        benchmark::DoNotOptimize(plan.data());
    }
    const double n = static_cast<double>(state.iterations());
    const double items = static_cast<double>(tracked_items);
    state.counters["actions"] = static_cast<double>(actions);
    state.counters["inventory_cpu_s"] = inventory_s.cpu / n;
    state.counters["collisions_cpu_s"] = collisions_s.cpu / n;
    state.counters["base_map_cpu_s"] = base_s.cpu / n;
    state.counters["inputs_cpu_s"] = (inventory_s.cpu + collisions_s.cpu + base_s.cpu) / n;
    state.counters["inputs_wall_s"] = (inventory_s.wall + collisions_s.wall + base_s.wall) / n;
    state.counters["reconcile_cpu_s"] = reconcile_s.cpu / n;
    state.counters["reconcile_wall_s"] = reconcile_s.wall / n;
    // Memory after the build, with the plan and everything the builders made still alive.
    state.counters["built_RSS_B/item"] = static_cast<double>(inputs_rss) / items;
    state.counters["built_heap_B/item"] = static_cast<double>(inputs_heap) / items;
}
BENCHMARK(BM_PassInputsThenReconcile)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(once_when_smoke);

}  // namespace
