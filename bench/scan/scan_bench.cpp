// Side-by-side measurements of the local scan and of the content hash against the system's
// own tools, on trees built in a temporary folder:
//   zorvik_scan_bench hash DIR     1 GiB file: our hashing of it against `openssl dgst -sha256`,
//                                  each a whole process (`zorvik_scan_bench sha256 FILE` is ours)
//   zorvik_scan_bench rescan DIR   100,000 files in 1,000 folders, unchanged since the stored
//                                  state: scan_local_tree against `find DIR -printf '%s %T@\n'`,
//                                  files hashed, and the scan's peak heap bytes per entry
// Each side runs several times, alternating; best and median of each are compared. In smoke
// mode (ZORVIK_BENCH_SMOKE=1) each side runs once, on a 4 MiB file and 100 files in 10 folders.

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/smoke.hpp"
#include "support/tree.hpp"
#include "sync/model/inventory.hpp"
#include "sync/model/local_scan.hpp"
#include "sync/root/content_hash.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/store.hpp"

// ---- Heap accounting: live bytes and their peak, over every thread ----

namespace {

// Measures hashing a file and rescanning a tree, and counts heap use by replacing the global new
// and delete. main picks one of three modes. The hash mode starts this same binary again in its
// sha256 mode, so that both contenders pay for a process start. The rescan mode scans in its own
// process: it builds a tree, scans it once, turns the result into the stored state, then times
// scans against that state. The two counters are shared by the allocation hooks and the rescan
// loop, which has to reset the peak before a scan for the difference to mean anything.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
    if (p == nullptr) return;
    // fetch_add answers the total from before the addition, so the size is added again to get the
    // new one: 100 live bytes plus a block of 24 gives 124. The usable size is what the allocator
    // really set aside, which can exceed the request.
    const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak with the current value, so the loop ends either when this
    // total is stored or when another thread has already recorded one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void note_free(void* p) {
    // Subtracts the same measure that note_alloc added, so a block's two entries cancel out. It
    // has to run while the block is still allocated.
    if (p != nullptr) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

void* counted_alloc(std::size_t size) {
    // malloc(0) may answer null, which the next line would take for exhausted memory; operator new
    // owes its caller a real pointer even for size zero.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    note_alloc(p);
    return p;
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
    void* p = nullptr;
    // posix_memalign refuses an alignment smaller than a pointer, hence the max: on a 64-bit
    // system a request for 4 is raised to 8.
    if (::posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(align)), size == 0 ? 1 : size) != 0) {
        throw std::bad_alloc();
    }
    note_alloc(p);
    return p;
}

// Serves plain and aligned blocks alike, since memory from posix_memalign is also released with
// free.
void counted_free(void* p) {
    note_free(p);
    std::free(p);
}

}  // namespace

// These replacements hold for the whole program, the standard containers included. Blocks that a C
// library takes straight from malloc do not pass here and are not counted. The forms of new and
// delete have to be replaced together, or the live total would drift.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned_alloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_aligned_alloc(size, align); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

namespace fs = std::filesystem;
using namespace zorvik::sync;
using Clock = std::chrono::steady_clock;
using zorvik::bench::size_text;
using zorvik::bench::sized;

// An odd number of rounds makes the median a measured value: of 11 sorted times it is the sixth.
const int kRounds = sized(11, 1);
const std::size_t kHashedBytes = sized<std::size_t>(std::size_t{1} << 30, std::size_t{4} << 20);

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Exits with 1, while main answers 2 for a wrong command line.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "zorvik_scan_bench: %s\n", what.c_str());
    std::exit(1);
}

// Runs a command with its output thrown away; answers its wall time, process start included.
double time_command(const std::vector<std::string>& args) {
    // The pointers borrow the strings of args, which outlive the call; the list must end with a
    // null for posix_spawnp.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot run " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read as soon as the child has been waited for, so that the cleanup below is not part of the
    // time.
    const double elapsed = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    // A child killed by a signal or ending with a non-zero code stops the benchmark, so its time
    // never enters the figures.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
    return elapsed;
}

// Writes whole blocks of 1 MiB, so a size that is not a multiple is rounded up; the two sizes in
// use come out exact, at 1024 and 4 blocks. The fixed seed gives the same content on each run.
void write_pseudo_random_file(const fs::path& path, std::size_t bytes) {
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot create " + path.string());
    for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
        for (auto& word : block) {
            // A xorshift step. The state must never be zero, because zero would stay zero; it
            // carries over from block to block, so the blocks differ.
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            word = x;
        }
        if (::write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) die("write");
    }
    ::close(fd);
}

// Our side of the hash measurement as a whole process: the program's own hashing of one file,
// printed as `sha256sum` would.
int hash_one(const std::string& path) {
    auto hash = hash_file(FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), nullptr);
    if (!hash) die(hash.error().display());
    // The digest has to come first on the line: bench_hash takes the first 64 characters of this
    // output.
    std::printf("%s  %s\n", hash->c_str(), path.c_str());
    return 0;
}

int bench_hash(const fs::path& dir) {
    const fs::path file = dir / "un-gio.bin";
    write_pseudo_random_file(file, kHashedBytes);
    const std::string path = file.string();
    // Resolved here to a full path; as it contains slashes, posix_spawnp runs exactly this binary
    // without searching PATH.
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::vector<std::string> ours_command = {self, "sha256", path};
    const std::vector<std::string> openssl_command = {"openssl", "dgst", "-sha256", path};
    zorvik::bench::run_process(openssl_command);  // warms the page cache
    std::printf("load before: %s\n", zorvik::bench::load_average().c_str());
    zorvik::bench::Series ours, ours_cpu, openssl, openssl_cpu;
    std::string digest;
    for (int round = 0; round < kRounds; ++round) {
        // Alternating which side goes first, each side a whole process on the same file.
        for (int side = 0; side < 2; ++side) {
            // Round 0 runs ours first and round 1 openssl first, so neither side always gets the
            // place after the other.
            if ((side + round) % 2 == 0) {
                // Only our side's output is captured, for the digest printed at the end; openssl's
                // goes to /dev/null.
                const zorvik::bench::ProcessRun run = zorvik::bench::run_process(ours_command, true);
                ours.add(run.wall_s);
                ours_cpu.add(run.cpu_s);
                digest = run.out.substr(0, 64);
            } else {
                const zorvik::bench::ProcessRun run = zorvik::bench::run_process(openssl_command);
                openssl.add(run.wall_s);
                openssl_cpu.add(run.cpu_s);
            }
        }
    }
    std::printf("load after: %s\n", zorvik::bench::load_average().c_str());
    fs::remove(file);
    // Turns times into rates: 1 for the full file, about 0.0039 for the 4 MiB one.
    const double gib = static_cast<double>(kHashedBytes) / (1 << 30);
    std::printf("hash %s, whole processes, %d rounds (best / median):\n", size_text(kHashedBytes).c_str(), kRounds);
    std::printf("  ours (zorvik_scan_bench sha256): wall %.3f / %.3f s (%.2f / %.2f GiB/s), cpu %.3f / %.3f s\n",
                ours.best(), ours.median(), gib / ours.best(), gib / ours.median(), ours_cpu.best(), ours_cpu.median());
    std::printf("  openssl dgst -sha256:            wall %.3f / %.3f s (%.2f / %.2f GiB/s), cpu %.3f / %.3f s\n",
                openssl.best(), openssl.median(), gib / openssl.best(), gib / openssl.median(), openssl_cpu.best(),
                openssl_cpu.median());
    // Our time is the divisor, so above 1 means ours is faster: 1.0 s for openssl against 0.8 s
    // for ours gives 1.25.
    std::printf("hash speed ratio (openssl time / ours, target >= 0.90): best %.3f, median %.3f\n",
                openssl.best() / ours.best(), openssl.median() / ours.median());
    std::printf("digest %s\n", digest.c_str());
    return 0;
}

int bench_rescan(const fs::path& dir) {
    const int kFolders = sized(1000, 10);
    const int kFilesPerFolder = sized(100, 10);
    const fs::path root = dir / "racine";
    auto phase = Clock::now();
    zorvik::bench::build_tree(root, kFolders, kFilesPerFolder);
    std::printf("tree built in %.1f s\n", seconds_since(phase));

    auto store = open_store(dir / "sync-bench.db");
    if (!store) die("cannot open the store");
    SyncEngine engine;
    engine.store = *store;
    engine.open_root(root.string());
    std::uint64_t hash_events = 0;
    std::uint64_t events = 0;
    // The counters are captured by reference and set to zero before each timed scan, so the
    // figures printed at the end are those of the last round.
    engine.progress = [&](const ProgressEvent& e) {
        ++events;
        if (e.phase == "hash") ++hash_events;
    };

    // The first scan hashes everything; its result becomes the stored state.
    const RemoteInventory remote;
    phase = Clock::now();
    auto first = scan_local_tree(engine, BaseMap{}, remote);
    if (!first) die(first.error());
    std::printf("first scan, every file hashed: %.1f s\n", seconds_since(phase));
    std::vector<TrackedEntry> entries;
    entries.reserve(first->size());
    for (const auto& [path, item] : *first) {
        TrackedEntry e;
        // No service is involved, so an id is made up from the path, which is unique in the map.
        e.remote_id = "id:" + std::string(path);
        e.item_type = item.is_dir ? "folder" : "file";
        // Keeps what follows the last slash. For a path without one, rfind answers npos, and npos
        // + 1 wraps to 0, so the whole path is the name.
        e.name = path.substr(path.rfind('/') + 1);
        e.rel_path = path;
        if (!item.is_dir) e.local_size = static_cast<std::int64_t>(item.size);
        e.local_mtime_ns = item.mtime_ns;
        if (item.hash) e.local_hash = item.hash->text();
        e.status = "synced";
        entries.push_back(std::move(e));
    }
    // Taken before the map is emptied; each later scan must find this same number of entries.
    const std::size_t entry_count = first->size();
    first = {};
    const BaseMap base = index_entries_by_path(entries);
    entries.clear();
    // clear keeps the vector's capacity; this asks for that memory to be given back too.
    entries.shrink_to_fit();

    // The doubled backslash hands find the two characters \n, which its -printf turns into a line
    // end. No shell is involved, so nothing needs quoting.
    const std::vector<std::string> find_command = {"find", root.string(), "-printf", "%s %T@\\n"};
    time_command(find_command);  // warms the metadata caches
    // Larger than any real time, so the first round's figure replaces it.
    double scan_best = 1e9;
    double find_best = 1e9;
    std::int64_t peak_extra = 0;
    std::int64_t result_bytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        // This time includes starting the find process, while the scan below is a plain call in
        // this one.
        find_best = std::min(find_best, time_command(find_command));

        hash_events = 0;
        events = 0;
        const std::int64_t baseline = g_live.load();
        // The peak only ever rises by itself, so it is brought down to the current level;
        // otherwise the first scan or an earlier round would hide this one's. With 40 MB live
        // before and a peak of 70 MB, the scan's share is 30 MB.
        g_peak.store(baseline);
        const auto start = Clock::now();
        auto map = scan_local_tree(engine, base, remote);
        scan_best = std::min(scan_best, seconds_since(start));
        if (!map) die(map.error());
        peak_extra = std::max(peak_extra, g_peak.load() - baseline);
        // Read while map is still alive: what remains above the baseline is the result, without
        // the scan's temporary memory.
        result_bytes = g_live.load() - baseline;
        // Two independent signs that no file was read again: no progress event of the hash phase,
        // and no hash left in the engine's own record.
        const bool hashed_nothing = hash_events == 0 && engine.scan_hashes.read([](const ScanHashes& h) { return h.empty(); });
        if (map->size() != entry_count || !hashed_nothing) die("the rescan found changes or hashed files");
    }

    std::printf("rescan of %zu entries (%d files in %d folders), nothing changed:\n", entry_count,
                kFolders * kFilesPerFolder, kFolders);
    std::printf("  scan_local_tree %.3f s, find -printf '%%s %%T@' %.3f s, files hashed: %llu, events: %llu\n",
                scan_best, find_best, static_cast<unsigned long long>(hash_events),
                static_cast<unsigned long long>(events));
    // Times the tree walk without the comparison to the stored state, into a fresh map each round,
    // to show how much of the scan it accounts for.
    double walk_best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        LocalMap walked;
        const auto start = Clock::now();
        auto done = scan_tree_blocking(**sync_root_dir(engine), "", walked, nullptr);
        walk_best = std::min(walk_best, seconds_since(start));
        if (!done) die(done.error().text);
    }
    std::printf("  of which the walk alone (listing, metadata, map) %.3f s\n", walk_best);
    std::printf("rescan time ratio (scan / find, target <= 1.50): %.3f\n", scan_best / find_best);
    // The peak is the highest of all rounds, whereas the result's size is that of the last one.
    std::printf("peak heap during the scan: %lld bytes, %.1f bytes per entry (result map alone: %.1f per entry)\n",
                static_cast<long long>(peak_extra), static_cast<double>(peak_extra) / entry_count,
                static_cast<double>(result_bytes) / entry_count);
    // This figure is the map's own account of its memory, not a reading of the heap counters.
    std::printf("stored state (base map) held by the caller: %.1f bytes per entry\n",
                static_cast<double>(base.memory_bytes()) / entry_count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s hash|rescan DIR | sha256 FILE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path dir = argv[2];
    // Here the argument is a file, not a folder. bench_hash starts this mode as its child process.
    if (mode == "sha256") return hash_one(argv[2]);
    if (mode == "hash") return bench_hash(dir);
    if (mode == "rescan") return bench_rescan(dir);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
