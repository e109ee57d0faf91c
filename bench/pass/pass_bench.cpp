// Two whole passes of the program, each one process from start to end, over FOLDERS folders of
// FILES_PER_FOLDER files present on both sides (local tree and the fake drive service):
//  - the first pass over a fresh store, which adopts every file and folder (a reinstall, a new
//    machine with a copied folder), beside the floor that the request throttle sets for the
//    authorised requests it made: a burst of 24, then 4 per second;
//  - then a pass with nothing to do, local scan asked for, beside `find DIR -printf '%s %T@\n'`
//    over the same tree, alternating; and passes over an empty space, the baseline that resident
//    memory per tracked item is counted from.
//   zorvik_pass_bench DIR [FOLDERS FILES_PER_FOLDER [ROUNDS [FIRST_ROUNDS]]]   (default 1,000 x 100 files, 7, 1)
// The local tree is kept in DIR and reused by a later run of the same size (a million files
// take a while to create); the service's side is built in memory at every run.
// With ZORVIK_BENCH_REFERENCE=EXE (another build of this driver, main's for instance) the same
// passes of that build alternate with ours over the same store and tree, and are reported beside.
// The child mode is one pass of one space, as the program runs it:
//   zorvik_pass_bench pass BASE TOKEN STORE ROOT [TENANT]

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_drive/fake_drive.hpp"
#include "support/client.hpp"
#include "support/process.hpp"
#include "support/tree.hpp"

#include "sync/pass/sync_pass.hpp"
#include "sync/root/huge_pages.hpp"
#include "sync/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik;
using bench::die;
using bench::Series;

// "VmRSS ... VmHWM ...": resident now and at most so far, from /proc/self/status.
std::string resident() {
    std::ifstream status("/proc/self/status");
    std::string text;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:") || line.starts_with("VmHWM:")) {
            std::erase(line, ' ');
            std::erase(line, '\t');
            if (!text.empty()) text += ' ';
            text += line;
        }
    }
    return text;
}

int child_pass(std::vector<std::string> a) {
    sync::SyncEngine engine;
    engine.client = bench::signed_in_client(a[0], a[1], a.size() > 4 ? std::optional<std::string>(a[4]) : std::nullopt);
    auto store = sync::open_store(a[2]);
    if (!store) die("store: " + sync::format_db_error(store.error()));
    engine.store = *store;
    engine.open_root(a[3]);
    engine.scan_requested = true;
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // ZORVIK_BENCH_STAMPS=1: when each step of the pass begins, on standard error, with the
    // memory then: resident (and at most so far), the heap's in use and in all, and the large
    // arrays mapped apart from the heap.
    const auto started = std::chrono::steady_clock::now();
    if (const char* stamps = std::getenv("ZORVIK_BENCH_STAMPS"); stamps != nullptr && *stamps == '1') {
        engine.progress = [started, seen = std::set<std::string, std::less<>>()](const sync::ProgressEvent& event) mutable {
            if (!seen.emplace(event.phase).second) return;
            const struct mallinfo2 heap = ::mallinfo2();
            std::fprintf(stderr, "%8.3f s  %s %llu/%llu  (%s, heap in use %.1f MiB of %.1f MiB, mapped apart %.1f MiB)\n",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                         std::string(event.phase).c_str(), static_cast<unsigned long long>(event.done),
                         static_cast<unsigned long long>(event.total), resident().c_str(),
                         static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0,
                         static_cast<double>(heap.arena + heap.hblkhd) / 1048576.0,
                         static_cast<double>(sync::big_mapped_bytes()) / 1048576.0);
        };
    }
    auto stats = sync::sync_once(engine);
    if (!stats) die("pass: " + stats.error());
    std::printf("downloaded %llu uploaded %llu folders %llu moved %llu deleted %llu conflicts %llu adopted %llu failed %llu\n",
                static_cast<unsigned long long>(stats->downloaded), static_cast<unsigned long long>(stats->uploaded),
                static_cast<unsigned long long>(stats->folders_created), static_cast<unsigned long long>(stats->moved),
                static_cast<unsigned long long>(stats->deleted), static_cast<unsigned long long>(stats->conflicts),
                static_cast<unsigned long long>(stats->adopted), static_cast<unsigned long long>(stats->failed));
    return 0;
}

constexpr const char* kNothingDone = "downloaded 0 uploaded 0 folders 0 moved 0 deleted 0 conflicts 0 adopted 0 failed 0";

// The fewest seconds that `requests` authorised requests can take through the client's
// throttle: the first 24 at once, then 4 a second.
double throttle_floor_s(std::size_t requests) {
    return requests <= 24 ? 0.0 : static_cast<double>(requests - 24) / 4.0;
}

void remove_store(const fs::path& store) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store.string() + suffix);
}

// The same folders and files locally (unless the tree is already there from an earlier run of
// the same size) and in the personal space of the fake service.
void build_both_sides(testing::FakeDrive& drive, const fs::path& root, const fs::path& done_marker, int folders,
                      int files_per_folder) {
    const bool reuse = fs::exists(done_marker) && fs::exists(root);
    if (!reuse) fs::remove_all(root);
    bench::build_tree(
        root, folders, files_per_folder,
        [&](const std::string& name) { return drive.add_folder(testing::kPersonalSpace, std::nullopt, name); },
        [&](const std::string& folder_id, const std::string& name, const std::string& content) {
            drive.add_file(testing::kPersonalSpace, folder_id, name, content);
        },
        reuse ? bench::TreeWrite::CallbacksOnly : bench::TreeWrite::Files);
    if (!reuse) std::ofstream(done_marker) << folders << " " << files_per_folder << "\n";
}

// Authorised requests in the service's log: those that went through the throttle.
std::size_t authorised_requests(const testing::FakeDrive& drive) {
    std::size_t count = 0;
    for (const testing::RecordedRequest& request : drive.requests()) {
        if (request.header("authorization")) ++count;
    }
    return count;
}

int driver(const std::string& self, const fs::path& dir, int folders, int files_per_folder, int rounds,
           int first_rounds) {
    testing::FakeDrive drive(testing::FakeDriveOptions{.threads = 2, .access_token_lifetime = std::chrono::hours(10)});
    drive.start();
    drive.add_organisation("vide", "Espace vide");
    const std::string base = drive.base_url();
    const std::string token = drive.issue_tokens().access_token;

    const std::string size = std::to_string(folders) + "x" + std::to_string(files_per_folder);
    const fs::path root = dir / ("racine-" + size);
    const fs::path store = dir / "sync-bench.db";
    const fs::path empty_root = dir / "vide";
    const fs::path empty_store = dir / "sync-vide.db";
    fs::create_directories(empty_root);
    auto phase = std::chrono::steady_clock::now();
    // Names are unique by construction: the service's check of every sibling would make the
    // building quadratic.
    drive.allow_duplicate_names(true);
    build_both_sides(drive, root, dir / ("racine-" + size + ".complet"), folders, files_per_folder);
    drive.allow_duplicate_names(false);
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - phase).count(); };
    std::printf("tree of %d files in %d folders on both sides in %.1f s\n", folders * files_per_folder, folders,
                since());
    std::fflush(stdout);
    const std::uint64_t tracked = static_cast<std::uint64_t>(folders) * (files_per_folder + 1);

    const std::vector<std::string> pass = {self, "pass", base, token, store.string(), root.string()};
    const std::vector<std::string> empty_pass = {self, "pass", base, token, empty_store.string(), empty_root.string(),
                                                 "vide"};
    const std::vector<std::string> find = {"find", root.string(), "-printf", "%s %T@\\n"};

    // The first pass, over a fresh store each time; the last one's store is the one the passes
    // with nothing to do run over.
    std::printf("load before the first passes: %s\n", bench::load_average().c_str());
    Series first_wall, first_cpu, first_rss, first_floor, first_ratio;
    std::size_t first_requests = 0;
    for (int round = 0; round < first_rounds; ++round) {
        remove_store(store);
        // A tree kept from an earlier run was claimed for that run's service (another port).
        fs::remove_all(root / ".zorvik");
        drive.clear_requests();
        const bench::ProcessRun run = bench::run_process(pass, true);
        first_requests = authorised_requests(drive);
        const double floor = throttle_floor_s(first_requests);
        std::printf("  first pass %.1f s (cpu %.1f s), %zu requests, floor %.2f s, ratio %.3f, peak RSS %.1f MiB: %s\n",
                    run.wall_s, run.cpu_s, first_requests, floor, run.wall_s / floor, run.max_rss_mib,
                    bench::last_line(run.out).c_str());
        std::fflush(stdout);
        first_wall.add(run.wall_s);
        first_cpu.add(run.cpu_s);
        first_rss.add(run.max_rss_mib);
        first_floor.add(floor);
        first_ratio.add(run.wall_s / floor);
    }
    std::printf("load after the first passes: %s\n", bench::load_average().c_str());
    remove_store(empty_store);
    fs::remove_all(empty_root / ".zorvik");
    bench::run_process(empty_pass);

    std::printf("load before: %s\n", bench::load_average().c_str());
    // Our build and, when given, the reference build, each with its series.
    struct Side {
        std::string label;
        std::vector<std::string> pass, empty_pass;
        Series wall, cpu, rss, empty_wall, empty_rss;
    };
    std::vector<Side> sides;
    const auto side_of = [](std::string label, std::vector<std::string> pass_command, std::vector<std::string> empty_command) {
        Side side;
        side.label = std::move(label);
        side.pass = std::move(pass_command);
        side.empty_pass = std::move(empty_command);
        return side;
    };
    sides.push_back(side_of("pass", pass, empty_pass));
    if (const char* reference = std::getenv("ZORVIK_BENCH_REFERENCE"); reference != nullptr && *reference != '\0') {
        Side other = side_of("reference", pass, empty_pass);
        other.pass[0] = other.empty_pass[0] = reference;
        sides.push_back(std::move(other));
    }
    Series find_wall;
    const int steps = 1 + 2 * static_cast<int>(sides.size());
    for (int round = 0; round < rounds; ++round) {
        for (int step = 0; step < steps; ++step) {
            const int which = (step + round) % steps;
            if (which == 0) {
                find_wall.add(bench::run_process(find).wall_s);
                continue;
            }
            Side& side = sides[static_cast<std::size_t>((which - 1) / 2)];
            if ((which - 1) % 2 == 0) {
                const bench::ProcessRun run = bench::run_process(side.pass, true);
                if (bench::last_line(run.out) != kNothingDone) die("the pass found work: " + run.out);
                side.wall.add(run.wall_s);
                side.cpu.add(run.cpu_s);
                side.rss.add(run.max_rss_mib);
            } else {
                const bench::ProcessRun run = bench::run_process(side.empty_pass, true);
                side.empty_wall.add(run.wall_s);
                side.empty_rss.add(run.max_rss_mib);
            }
        }
    }
    std::printf("load after: %s\n", bench::load_average().c_str());
    // One more pass under the profiler, when asked for: ZORVIK_BENCH_PROFILE=FILE (the first
    // pass over a fresh store with ZORVIK_BENCH_PROFILE_FIRST=1; another profiler than perf
    // with ZORVIK_BENCH_PROFILER="heaptrack -o FILE", say).
    if (const char* profile = std::getenv("ZORVIK_BENCH_PROFILE"); profile != nullptr && *profile != '\0') {
        if (const char* first = std::getenv("ZORVIK_BENCH_PROFILE_FIRST"); first != nullptr && *first == '1') {
            remove_store(store);
            fs::remove_all(root / ".zorvik");
        }
        std::vector<std::string> profiled = {"perf", "record", "-F", "1000", "-g", "-o", profile, "--"};
        if (const char* profiler = std::getenv("ZORVIK_BENCH_PROFILER"); profiler != nullptr && *profiler != '\0') {
            profiled.clear();
            std::istringstream words(profiler);
            for (std::string word; words >> word;) profiled.push_back(word);
        }
        profiled.insert(profiled.end(), pass.begin(), pass.end());
        bench::run_process(profiled, true);
    }
    const double empty_rss = sides.front().empty_rss.values.empty() ? 0.0 : sides.front().empty_rss.median();
    if (first_rounds > 0) {
        std::printf("first pass over %llu items present on both sides (%d files), %d rounds (best / median):\n",
                    static_cast<unsigned long long>(tracked), folders * files_per_folder, first_rounds);
        std::printf("  process %.1f / %.1f s (cpu %.1f / %.1f s); throttle floor for its %zu requests %.2f s\n",
                    first_wall.best(), first_wall.median(), first_cpu.best(), first_cpu.median(), first_requests,
                    first_floor.median());
        std::printf("  time ratio first pass / throttle floor (target <= 1.25): best %.3f, median %.3f\n",
                    first_ratio.best(), first_ratio.median());
        std::printf("  peak RSS %.1f / %.1f MiB: %.0f B per item (target <= 1024 B), %.0f B above the empty pass\n",
                    first_rss.best(), first_rss.median(), first_rss.median() * 1024 * 1024 / static_cast<double>(tracked),
                    (first_rss.median() - empty_rss) * 1024 * 1024 / static_cast<double>(tracked));
    }
    if (rounds == 0) return 0;
    std::printf("pass with nothing to do over %llu tracked items (%d files), scan asked for, %d rounds (best / median):\n",
                static_cast<unsigned long long>(tracked), folders * files_per_folder, rounds);
    std::printf("  find -printf '%%s %%T@' %.3f / %.3f s\n", find_wall.best(), find_wall.median());
    for (const Side& side : sides) {
        std::printf("  %s process %.3f / %.3f s (cpu %.3f / %.3f s)\n", side.label.c_str(), side.wall.best(),
                    side.wall.median(), side.cpu.best(), side.cpu.median());
        std::printf("  %s: time ratio pass / find (target <= 2.0): best %.3f, median %.3f\n", side.label.c_str(),
                    side.wall.best() / find_wall.best(), side.wall.median() / find_wall.median());
        std::printf("  %s: empty-space pass %.3f / %.3f s\n", side.label.c_str(), side.empty_wall.best(),
                    side.empty_wall.median());
        std::printf("  %s: peak RSS: pass %.1f / %.1f MiB, empty-space pass %.1f / %.1f MiB\n", side.label.c_str(),
                    side.rss.best(), side.rss.median(), side.empty_rss.best(), side.empty_rss.median());
        std::printf("  %s: RSS per tracked item above the empty pass (target <= 1024 B): %.0f B (medians)\n",
                    side.label.c_str(), (side.rss.median() - side.empty_rss.median()) * 1024 * 1024 / static_cast<double>(tracked));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "pass" && args.size() >= 5) {
        return child_pass(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (args.size() == 1 || (args.size() >= 3 && args.size() <= 5)) {
        const int folders = args.size() >= 3 ? std::stoi(args[1]) : 1000;
        const int files = args.size() >= 3 ? std::stoi(args[2]) : 100;
        const int rounds = args.size() >= 4 ? std::stoi(args[3]) : 7;
        const int first_rounds = args.size() >= 5 ? std::stoi(args[4]) : 1;
        return driver(fs::canonical("/proc/self/exe").string(), args[0], folders, files, rounds, first_rounds);
    }
    std::fprintf(stderr, "usage: %s DIR [FOLDERS FILES_PER_FOLDER [ROUNDS [FIRST_ROUNDS]]]\n", argv[0]);
    return 2;
}
