// Two whole passes of the program, each one process from start to end, over trees of FOLDERS
// folders of FILES_PER_FOLDER files present on both sides (local tree and the fake drive service):
//  - the first pass over a fresh store, which adopts every file and folder (a reinstall, a new
//    machine with a copied folder), beside the floor that the request throttle sets for the
//    authorised requests it made: a burst of 24, then 4 per second;
//  - then a pass with nothing to do, local scan asked for, beside `find DIR -printf '%s %T@\n'`
//    over the same tree, alternating; and passes over an empty space, the baseline that resident
//    memory per tracked item is counted from. Each is given whole and per tracked item.
//   zorvik_pass_bench DIR [FOLDERS[,FOLDERS...] FILES_PER_FOLDER [ROUNDS [FIRST_ROUNDS]]]
//                                                       (default 1,000 x 100 files, 7, 1)
// Several folder counts ("1000,10000") measure trees of several sizes in the same run, each in
// its own space of the service, their passes alternating, and compare the cost per item of the
// largest with the smallest's. With FIRST_ROUNDS 0 no first pass is measured: one seeds the
// store without the throttle's pacing (a million files take a minute or two instead of nine).
// The local trees are kept in DIR and reused by a later run of the same size (a million files
// take a while to create); the service's side is built in memory at every run. In smoke mode
// (ZORVIK_BENCH_SMOKE=1) the default is two trees of 2 and 4 folders of 5 files, one round and one
// first pass.
// With ZORVIK_BENCH_REFERENCE=EXE (another build of this driver, main's for instance) the same
// passes of that build alternate with ours over the same stores and trees, and are reported beside.
// The child mode is one pass of one space, as the program runs it:
//   zorvik_pass_bench pass BASE TOKEN STORE ROOT [TENANT]
// (with ZORVIK_BENCH_UNPACED=1 in its environment, its requests are not paced by the throttle).

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_drive/fake_drive.hpp"
#include "support/client.hpp"
#include "support/process.hpp"
#include "support/smoke.hpp"
#include "support/tree.hpp"

#include "sync/pass/sync_pass.hpp"
#include "sync/root/big_memory.hpp"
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

// A throttle that never makes a request wait: its clock moves on a whole second at every
// reading, which fills the bucket again.
std::shared_ptr<api::RequestThrottle> unpaced_throttle() {
    const auto origin = std::chrono::steady_clock::now();
    auto seconds = std::make_shared<std::atomic<std::int64_t>>(0);
    return std::make_shared<api::RequestThrottle>([origin, seconds] { return origin + std::chrono::seconds(++*seconds); },
                                                  [](std::chrono::nanoseconds) {});
}

int child_pass(std::vector<std::string> a) {
    sync::SyncEngine engine;
    engine.client = bench::signed_in_client(a[0], a[1], a.size() > 4 ? std::optional<std::string>(a[4]) : std::nullopt);
    if (const char* unpaced = std::getenv("ZORVIK_BENCH_UNPACED"); unpaced != nullptr && *unpaced == '1') {
        engine.client->throttle = unpaced_throttle();
    }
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
    const auto pass_started = std::chrono::steady_clock::now();
    auto stats = sync::sync_once(engine);
    if (!stats) die("pass: " + stats.error());
    // The pass alone, without the process's start, the store's opening and its end.
    std::printf("sync_once %.3f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - pass_started).count());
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

// One tree of the run: its folders and files locally (unless the tree is already there from an
// earlier run of the same size) and in a space of its own on the fake service.
struct Tree {
    int folders = 0;
    int files_per_folder = 0;
    std::string size;   // "FOLDERSxFILES"
    std::string space;  // the organisation's slug
    fs::path root, store;
    std::uint64_t tracked = 0;  // folders and files

    Tree(const fs::path& dir, int folder_count, int files) : folders(folder_count), files_per_folder(files) {
        size = std::to_string(folders) + "x" + std::to_string(files_per_folder);
        space = "taille-" + size;
        root = dir / ("racine-" + size);
        store = dir / ("sync-bench-" + size + ".db");
        tracked = static_cast<std::uint64_t>(folders) * (files_per_folder + 1);
    }

    void build(testing::FakeDrive& drive, const fs::path& done_marker) const {
        drive.add_organisation(space, "Espace " + size);
        const bool reuse = fs::exists(done_marker) && fs::exists(root);
        if (!reuse) fs::remove_all(root);
        bench::build_tree(
            root, folders, files_per_folder,
            [&](const std::string& name) { return drive.add_folder(space, std::nullopt, name); },
            [&](const std::string& folder_id, const std::string& name, const std::string& content) {
                drive.add_file(space, folder_id, name, content);
            },
            reuse ? bench::TreeWrite::CallbacksOnly : bench::TreeWrite::Files);
        if (!reuse) std::ofstream(done_marker) << folders << " " << files_per_folder << "\n";
    }

    // A first pass over a fresh store.
    void forget_store() const {
        remove_store(store);
        // A tree kept from an earlier run was claimed for that run's service (another port).
        fs::remove_all(root / ".zorvik");
    }
};

// Authorised requests in the service's log: those that went through the throttle.
std::size_t authorised_requests(const testing::FakeDrive& drive) {
    std::size_t count = 0;
    for (const testing::RecordedRequest& request : drive.requests()) {
        if (request.header("authorization")) ++count;
    }
    return count;
}

// The time of `sync_once` that a pass printed; none from a build that does not print it.
std::optional<double> sync_once_s(const std::string& out) {
    const std::size_t at = out.rfind("sync_once ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(out.c_str() + at + 10, nullptr);
}

// Microseconds per item.
double per_item_us(double seconds, std::uint64_t items) { return seconds * 1e6 / static_cast<double>(items); }

// "1,010,000"
std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

int driver(const std::string& self, const fs::path& dir, const std::vector<int>& folder_counts, int files_per_folder,
           int rounds, int first_rounds) {
    testing::FakeDrive drive(testing::FakeDriveOptions{.threads = 2, .access_token_lifetime = std::chrono::hours(10)});
    drive.start();
    drive.add_organisation("vide", "Espace vide");
    const std::string base = drive.base_url();
    const std::string token = drive.issue_tokens().access_token;

    std::vector<Tree> trees;
    for (const int folders : folder_counts) trees.emplace_back(dir, folders, files_per_folder);
    const fs::path empty_root = dir / "vide";
    const fs::path empty_store = dir / "sync-vide.db";
    fs::create_directories(empty_root);
    // Names are unique by construction: the service's check of every sibling would make the
    // building quadratic.
    drive.allow_duplicate_names(true);
    for (const Tree& tree : trees) {
        const auto started = std::chrono::steady_clock::now();
        tree.build(drive, dir / ("racine-" + tree.size + ".complet"));
        std::printf("tree of %d files in %d folders on both sides in %.1f s\n", tree.folders * tree.files_per_folder,
                    tree.folders, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        std::fflush(stdout);
    }
    drive.allow_duplicate_names(false);

    const auto pass_of = [&](const Tree& tree) {
        return std::vector<std::string>{self, "pass", base, token, tree.store.string(), tree.root.string(), tree.space};
    };
    const std::vector<std::string> empty_pass = {self, "pass", base, token, empty_store.string(), empty_root.string(),
                                                 "vide"};

    // The first passes, over a fresh store each time; the last one's store is the one the
    // passes with nothing to do run over.
    struct FirstPasses {
        Series wall, cpu, rss, floor, ratio;
        std::size_t requests = 0;
    };
    std::vector<FirstPasses> firsts(trees.size());
    std::printf("load before the first passes: %s\n", bench::load_average().c_str());
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const Tree& tree = trees[t];
        if (first_rounds == 0) {
            tree.forget_store();
            ::setenv("ZORVIK_BENCH_UNPACED", "1", 1);
            const bench::ProcessRun run = bench::run_process(pass_of(tree), true);
            ::unsetenv("ZORVIK_BENCH_UNPACED");
            std::printf("  store of %s seeded by a first pass without pacing in %.1f s: %s\n", tree.size.c_str(),
                        run.wall_s, bench::last_line(run.out).c_str());
            std::fflush(stdout);
        }
        for (int round = 0; round < first_rounds; ++round) {
            tree.forget_store();
            drive.clear_requests();
            const bench::ProcessRun run = bench::run_process(pass_of(tree), true);
            FirstPasses& first = firsts[t];
            first.requests = authorised_requests(drive);
            const double floor = throttle_floor_s(first.requests);
            // Requests that the throttle lets through at once set no floor, and no ratio to it.
            char ratio[32] = "none";
            if (floor > 0) std::snprintf(ratio, sizeof ratio, "%.3f", run.wall_s / floor);
            std::printf("  first pass over %s %.1f s (cpu %.1f s), %zu requests, floor %.2f s, ratio %s, peak RSS %.1f "
                        "MiB: %s\n",
                        tree.size.c_str(), run.wall_s, run.cpu_s, first.requests, floor, ratio, run.max_rss_mib,
                        bench::last_line(run.out).c_str());
            std::fflush(stdout);
            first.wall.add(run.wall_s);
            first.cpu.add(run.cpu_s);
            first.rss.add(run.max_rss_mib);
            first.floor.add(floor);
            if (floor > 0) first.ratio.add(run.wall_s / floor);
        }
    }
    std::printf("load after the first passes: %s\n", bench::load_average().c_str());
    remove_store(empty_store);
    fs::remove_all(empty_root / ".zorvik");
    bench::run_process(empty_pass);

    // Our build and, when given, the reference build, each with its series per tree.
    struct Side {
        std::string label;
        std::string exe;
        std::vector<Series> wall, cpu, rss, sync_once;
        Series empty_wall, empty_rss;
    };
    std::vector<Side> sides;
    sides.push_back(Side{"pass", self, {}, {}, {}, {}, {}, {}});
    if (const char* reference = std::getenv("ZORVIK_BENCH_REFERENCE"); reference != nullptr && *reference != '\0') {
        sides.push_back(Side{"reference", reference, {}, {}, {}, {}, {}, {}});
    }
    for (Side& side : sides) side.wall = side.cpu = side.rss = side.sync_once = std::vector<Series>(trees.size());
    std::vector<Series> find_wall(trees.size());

    // One round: find over each tree, each side's pass over each tree and each side's empty pass,
    // in an order that turns by one step every round.
    struct Step {
        enum { Find, Pass, Empty } kind;
        std::size_t tree = 0;
        std::size_t side = 0;
    };
    std::vector<Step> steps;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        steps.push_back({Step::Find, t, 0});
        for (std::size_t s = 0; s < sides.size(); ++s) steps.push_back({Step::Pass, t, s});
    }
    for (std::size_t s = 0; s < sides.size(); ++s) steps.push_back({Step::Empty, 0, s});
    const std::string load_before = bench::load_average();
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const Step& step = steps[(k + static_cast<std::size_t>(round)) % steps.size()];
            Side& side = sides[step.side];
            if (step.kind == Step::Find) {
                find_wall[step.tree].add(
                    bench::run_process({"find", trees[step.tree].root.string(), "-printf", "%s %T@\\n"}).wall_s);
            } else if (step.kind == Step::Pass) {
                std::vector<std::string> command = pass_of(trees[step.tree]);
                command[0] = side.exe;
                const bench::ProcessRun run = bench::run_process(command, true);
                if (bench::last_line(run.out) != kNothingDone) die("the pass found work: " + run.out);
                side.wall[step.tree].add(run.wall_s);
                side.cpu[step.tree].add(run.cpu_s);
                side.rss[step.tree].add(run.max_rss_mib);
                if (const auto pass_s = sync_once_s(run.out)) side.sync_once[step.tree].add(*pass_s);
            } else {
                std::vector<std::string> command = empty_pass;
                command[0] = side.exe;
                const bench::ProcessRun run = bench::run_process(command, true);
                side.empty_wall.add(run.wall_s);
                side.empty_rss.add(run.max_rss_mib);
            }
        }
    }
    const std::string load_after = bench::load_average();
    // One more pass under the profiler per tree, when asked for: ZORVIK_BENCH_PROFILE=FILE (with
    // several trees FILE.FOLDERSxFILES; the first pass over a fresh store with
    // ZORVIK_BENCH_PROFILE_FIRST=1; another profiler than perf with
    // ZORVIK_BENCH_PROFILER="heaptrack -o FILE", say).
    if (const char* profile = std::getenv("ZORVIK_BENCH_PROFILE"); profile != nullptr && *profile != '\0') {
        for (const Tree& tree : trees) {
            const std::string file = trees.size() == 1 ? std::string(profile) : std::string(profile) + "." + tree.size;
            if (const char* first = std::getenv("ZORVIK_BENCH_PROFILE_FIRST"); first != nullptr && *first == '1') {
                tree.forget_store();
            }
            std::vector<std::string> profiled = {"perf", "record", "-F", "1000", "-g", "-o", file, "--"};
            if (const char* profiler = std::getenv("ZORVIK_BENCH_PROFILER"); profiler != nullptr && *profiler != '\0') {
                profiled.clear();
                std::istringstream words(profiler);
                for (std::string word; words >> word;) profiled.push_back(word == "FILE" ? file : word);
            }
            const std::vector<std::string> pass = pass_of(tree);
            profiled.insert(profiled.end(), pass.begin(), pass.end());
            bench::run_process(profiled, true);
        }
    }

    const double empty_rss = sides.front().empty_rss.values.empty() ? 0.0 : sides.front().empty_rss.median();
    for (std::size_t t = 0; t < trees.size() && first_rounds > 0; ++t) {
        const Tree& tree = trees[t];
        const FirstPasses& first = firsts[t];
        std::printf("first pass over %s items present on both sides (%d files), %d rounds (best / median):\n",
                    grouped(tree.tracked).c_str(), tree.folders * tree.files_per_folder, first_rounds);
        std::printf("  process %.1f / %.1f s (cpu %.1f / %.1f s); throttle floor for its %zu requests %.2f s\n",
                    first.wall.best(), first.wall.median(), first.cpu.best(), first.cpu.median(), first.requests,
                    first.floor.median());
        if (first.ratio.values.empty()) {
            std::printf("  time ratio first pass / throttle floor: none, its %zu requests go through the throttle at once\n",
                        first.requests);
        } else {
            std::printf("  time ratio first pass / throttle floor (target <= 1.25): best %.3f, median %.3f\n",
                        first.ratio.best(), first.ratio.median());
        }
        std::printf("  peak RSS %.1f / %.1f MiB: %.0f B per item (target <= 1024 B), %.0f B above the empty pass\n",
                    first.rss.best(), first.rss.median(),
                    first.rss.median() * 1024 * 1024 / static_cast<double>(tree.tracked),
                    (first.rss.median() - empty_rss) * 1024 * 1024 / static_cast<double>(tree.tracked));
    }
    if (rounds == 0) return 0;
    std::printf("pass with nothing to do, scan asked for, %d rounds (best / median); load before %s, after %s\n",
                rounds, load_before.c_str(), load_after.c_str());
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const Tree& tree = trees[t];
        const Series& find = find_wall[t];
        std::printf(" %s tracked items (%d files in %d folders):\n", grouped(tree.tracked).c_str(),
                    tree.folders * tree.files_per_folder, tree.folders);
        std::printf("  find -printf '%%s %%T@' %.3f / %.3f s, %.2f / %.2f us per item\n", find.best(), find.median(),
                    per_item_us(find.best(), tree.tracked), per_item_us(find.median(), tree.tracked));
        for (const Side& side : sides) {
            const Series& wall = side.wall[t];
            std::printf("  %s process %.3f / %.3f s, %.2f / %.2f us per item, time ratio to find %.3f / %.3f "
                        "(target <= 2.0; cpu %.3f / %.3f s)\n",
                        side.label.c_str(), wall.best(), wall.median(), per_item_us(wall.best(), tree.tracked),
                        per_item_us(wall.median(), tree.tracked), wall.best() / find.best(),
                        wall.median() / find.median(), side.cpu[t].best(), side.cpu[t].median());
            if (!side.sync_once[t].values.empty()) {
                std::printf("  %s: sync_once alone %.3f / %.3f s, %.2f / %.2f us per item\n", side.label.c_str(),
                            side.sync_once[t].best(), side.sync_once[t].median(),
                            per_item_us(side.sync_once[t].best(), tree.tracked),
                            per_item_us(side.sync_once[t].median(), tree.tracked));
            }
            std::printf("  %s: peak RSS %.1f / %.1f MiB, %.0f B per tracked item above the empty pass (target <= 1024 B, "
                        "medians)\n",
                        side.label.c_str(), side.rss[t].best(), side.rss[t].median(),
                        (side.rss[t].median() - side.empty_rss.median()) * 1024 * 1024 / static_cast<double>(tree.tracked));
        }
    }
    for (const Side& side : sides) {
        std::printf(" %s: empty-space pass %.3f / %.3f s, peak RSS %.1f / %.1f MiB\n", side.label.c_str(),
                    side.empty_wall.best(), side.empty_wall.median(), side.empty_rss.best(), side.empty_rss.median());
    }
    if (trees.size() > 1) {
        // The largest tree against the smallest, per item.
        std::size_t small = 0, large = 0;
        for (std::size_t t = 0; t < trees.size(); ++t) {
            if (trees[t].tracked < trees[small].tracked) small = t;
            if (trees[t].tracked > trees[large].tracked) large = t;
        }
        const auto growth = [&](const Series& at_large, const Series& at_small, bool best) {
            const double l = best ? at_large.best() : at_large.median();
            const double s = best ? at_small.best() : at_small.median();
            return per_item_us(l, trees[large].tracked) / per_item_us(s, trees[small].tracked);
        };
        std::printf(" time per item at %s items over that at %s (best / median):\n", grouped(trees[large].tracked).c_str(),
                    grouped(trees[small].tracked).c_str());
        for (const Side& side : sides) {
            std::printf("  %s %.3f / %.3f (target <= 1.15)\n", side.label.c_str(),
                        growth(side.wall[large], side.wall[small], true), growth(side.wall[large], side.wall[small], false));
            if (!side.sync_once[large].values.empty() && !side.sync_once[small].values.empty()) {
                std::printf("  %s: sync_once alone %.3f / %.3f\n", side.label.c_str(),
                            growth(side.sync_once[large], side.sync_once[small], true),
                            growth(side.sync_once[large], side.sync_once[small], false));
            }
        }
        std::printf("  find %.3f / %.3f\n", growth(find_wall[large], find_wall[small], true),
                    growth(find_wall[large], find_wall[small], false));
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
        std::vector<int> folders;
        if (args.size() >= 3) {
            std::istringstream list(args[1]);
            for (std::string count; std::getline(list, count, ',');) folders.push_back(std::stoi(count));
        }
        if (folders.empty()) folders = bench::sized(std::vector<int>{1000}, std::vector<int>{2, 4});
        const int files = args.size() >= 3 ? std::stoi(args[2]) : bench::sized(100, 5);
        const int rounds = args.size() >= 4 ? std::stoi(args[3]) : bench::sized(7, 1);
        const int first_rounds = args.size() >= 5 ? std::stoi(args[4]) : 1;
        return driver(fs::canonical("/proc/self/exe").string(), args[0], folders, files, rounds, first_rounds);
    }
    std::fprintf(stderr, "usage: %s DIR [FOLDERS[,FOLDERS...] FILES_PER_FOLDER [ROUNDS [FIRST_ROUNDS]]]\n", argv[0]);
    return 2;
}
