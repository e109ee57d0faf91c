// The quarantine's trimming at 10,000 items (nine in ten files, one in ten folders of five files):
// the check that finds it under its bound, which every due pass pays, and the trimming that
// removes every item; the trimming of one folder item 2,000 folders deep, a file in each, whose
// cost must grow with its depth and no faster; and the check of one item 2,000 folders deep with a
// folder beside each level, which the count walks within a bounded number of descriptors, coming
// back up by "..", at a cost that must grow with its size and no faster.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/smoke.hpp"
#include "support/temp_dir.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/plan/quarantine_trim.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/root/tree_walk.hpp"

namespace {

using namespace zorvik::sync;
using zorvik::bench::once_when_smoke;
using zorvik::bench::sized;
namespace fs = std::filesystem;

const std::size_t kItems = sized<std::size_t>(10'000, 20);
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// Fills the quarantine of `root` with kItems items, each older than the minimum age.
void fill(const fs::path& root) {
    const fs::path trash = root / ".zorvik/trash";
    fs::create_directories(trash);
    for (std::size_t i = 0; i < kItems; ++i) {
        const std::string id = fmt::format("{:032x}", i);
        const fs::path item = trash / quarantine_name(fmt::format("élément {}", i),
                                                      kNow - 30 * kDayMs - static_cast<std::int64_t>(i), id);
        if (i % 10 == 9) {
            fs::create_directory(item);
            for (int f = 0; f < 5; ++f)
                zorvik::testing::write_file(item / fmt::format("f{}.txt", f), "contenu");
        } else {
            zorvik::testing::write_file(item, "contenu d'un fichier");
        }
    }
}

SyncRoot open_root(const fs::path& root) {
    auto opened = open_sync_root(root.string());
    if (!opened) throw std::runtime_error(opened.error().text);
    return std::move(*opened);
}

void BM_QuarantineCheckUnderTheBound(benchmark::State& state) {
    zorvik::testing::TempDir tmp;
    fill(tmp.path());
    const SyncRoot root = open_root(tmp.path());
    const TrimLimits limits{UINT64_MAX, kNow, 7 * kDayMs};
    for (auto _ : state) {
        auto outcome = trim_quarantine(root, limits);
        if (!outcome || outcome->removed != 0) state.SkipWithError("check failed");
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["items"] = static_cast<double>(kItems);
}
BENCHMARK(BM_QuarantineCheckUnderTheBound)->Unit(benchmark::kMillisecond)->Apply(once_when_smoke);

// Each iteration fills the quarantine with `fill` (untimed), then trims all of it, `items` items.
template <typename Fill>
void trim_everything(benchmark::State& state, Fill fill, std::size_t items) {
    zorvik::testing::TempDir tmp;
    const SyncRoot root = open_root(tmp.path());
    const TrimLimits limits{0, kNow, 7 * kDayMs};
    for (auto _ : state) {
        state.PauseTiming();
        fill(tmp.path());
        state.ResumeTiming();
        auto outcome = trim_quarantine(root, limits);
        if (!outcome || outcome->removed != items) state.SkipWithError("trim failed");
    }
}

void BM_QuarantineTrimEverything(benchmark::State& state) {
    trim_everything(state, fill, kItems);
    state.counters["items"] = static_cast<double>(kItems);
}
BENCHMARK(BM_QuarantineTrimEverything)->Unit(benchmark::kMillisecond)->Iterations(sized(5, 1));

const int kDepth = sized(2'000, 40);

// One old folder item of kDepth nested folders, a small file in each. The path of the deepest is
// far longer than a path may be: made by descriptors, one level at a time.
void fill_deep(const fs::path& root) {
    const fs::path trash = root / ".zorvik/trash";
    fs::create_directories(trash);
    const fs::path item = trash / quarantine_name("profond", kNow - 30 * kDayMs, std::string(32, 'd'));
    fs::create_directory(item);
    int dir = ::open(item.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < kDepth && dir >= 0; ++level) {
        const int file = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file >= 0) {
            (void)!::write(file, "contenu", 7);
            ::close(file);
        }
        ::mkdirat(dir, "d", 0755);
        const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    if (dir >= 0) ::close(dir);
}

void BM_QuarantineTrimADeepItem(benchmark::State& state) {
    trim_everything(state, fill_deep, 1);
    state.counters["depth"] = static_cast<double>(kDepth);
}
BENCHMARK(BM_QuarantineTrimADeepItem)->Unit(benchmark::kMillisecond)->Iterations(sized(3, 1));

// One old folder item of kDepth nested folders with a folder beside each, a small file in that
// one; the walk goes down first into the nested one (the last listed), so that the other waits at
// every level. Answers what the disk holds for all below the item and the item's own.
std::uint64_t fill_deep_with_folders_beside(const fs::path& root) {
    const fs::path trash = root / ".zorvik/trash";
    fs::create_directories(trash);
    const fs::path item =
        trash / quarantine_name("profond et large", kNow - 30 * kDayMs, std::string(32, 'e'));
    fs::create_directory(item);
    std::uint64_t bytes = 0;
    const auto add = [&bytes](int dir, const char* name) {
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    add(AT_FDCWD, item.c_str());
    int dir = ::open(item.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < kDepth && dir >= 0; ++level) {
        ::mkdirat(dir, "a", 0755);
        ::mkdirat(dir, "b", 0755);
        const int file = ::openat(dir, "b/f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file >= 0) {
            (void)!::write(file, "contenu", 7);
            ::close(file);
        }
        for (const char* name : {"a", "b", "b/f"}) add(dir, name);
        const auto entries = entries_of(dir);
        const int next =
            entries ? ::openat(dir, entries->back().name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(dir);
        dir = next;
    }
    if (dir >= 0) ::close(dir);
    return bytes;
}

void BM_QuarantineCheckADeepItemWithFoldersBeside(benchmark::State& state) {
    zorvik::testing::TempDir tmp;
    const std::uint64_t bytes = fill_deep_with_folders_beside(tmp.path());
    const SyncRoot root = open_root(tmp.path());
    const TrimLimits limits{UINT64_MAX, kNow, 7 * kDayMs};
    for (auto _ : state) {
        auto outcome = trim_quarantine(root, limits);
        if (!outcome || outcome->bytes_before != bytes) state.SkipWithError("count failed");
    }
    state.counters["depth"] = static_cast<double>(kDepth);
    // Its path is far longer than a path may be: removed by the trimming.
    (void)trim_quarantine(root, {0, kNow, 7 * kDayMs});
}
BENCHMARK(BM_QuarantineCheckADeepItemWithFoldersBeside)
    ->Unit(benchmark::kMillisecond)
    ->Apply(once_when_smoke);

}  // namespace
