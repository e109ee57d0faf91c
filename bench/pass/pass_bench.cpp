// A whole pass with nothing to do, local scan asked for, as one process from start to end,
// side by side with `find DIR -printf '%s %T@\n'` over the same tree:
//   zorvik_pass_bench DIR [FOLDERS FILES_PER_FOLDER [ROUNDS]]   (default 1,000 x 100 files)
// The driver serves the fake drive service in its own process, builds the same tree on both
// sides, seeds the store through a first pass of the program's own (which adopts every file
// present on both sides) and then alternates `find` and a pass. It also runs passes over an
// empty space, the baseline that resident memory per tracked item is counted from.
// With ZORVIK_BENCH_REFERENCE=EXE (another build of this driver, main's for instance) the same
// passes of that build alternate with ours over the same store and tree, and are reported beside.
// The child mode is one pass of one space, as the program runs it:
//   zorvik_pass_bench pass BASE TOKEN STORE ROOT [TENANT] [--seed]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_drive/fake_drive.hpp"
#include "support/client.hpp"
#include "support/process.hpp"
#include "support/tree.hpp"
#include <sqlite3.h>

#include "sync/pass/sync_pass.hpp"
#include "sync/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik;
using bench::die;
using bench::Series;

int child_pass(std::vector<std::string> a) {
    // The seeding pass writes one entry per file, each its own transaction: on a disk that takes
    // milliseconds per synchronisation that alone would be minutes. It alone skips them; the
    // measured passes run with the store as the program opens it.
    const bool seeding = !a.empty() && a.back() == "--seed";
    if (seeding) a.pop_back();
    sync::SyncEngine engine;
    engine.client = bench::signed_in_client(a[0], a[1], a.size() > 4 ? std::optional<std::string>(a[4]) : std::nullopt);
    auto store = sync::open_store(a[2]);
    if (!store) die("store: " + sync::format_db_error(store.error()));
    if (seeding) {
        (void)(*store)->with_connection([](sqlite3* db) -> sync::DbResult<> {
            sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
            return {};
        });
    }
    engine.store = *store;
    engine.open_root(a[3]);
    engine.scan_requested = true;
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(false);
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

// The same folders and files locally and in the personal space of the fake service.
void build_both_sides(testing::FakeDrive& drive, const fs::path& root, int folders, int files_per_folder) {
    bench::build_tree(
        root, folders, files_per_folder,
        [&](const std::string& name) { return drive.add_folder(testing::kPersonalSpace, std::nullopt, name); },
        [&](const std::string& folder_id, const std::string& name, const std::string& content) {
            drive.add_file(testing::kPersonalSpace, folder_id, name, content);
        });
}

int driver(const std::string& self, const fs::path& dir, int folders, int files_per_folder, int rounds) {
    testing::FakeDrive drive(testing::FakeDriveOptions{.threads = 2, .access_token_lifetime = std::chrono::hours(10)});
    drive.start();
    drive.add_organisation("vide", "Espace vide");
    const std::string base = drive.base_url();
    const std::string token = drive.issue_tokens().access_token;

    const fs::path root = dir / "racine";
    const fs::path store = dir / "sync-bench.db";
    const fs::path empty_root = dir / "vide";
    const fs::path empty_store = dir / "sync-vide.db";
    fs::create_directories(empty_root);
    auto phase = std::chrono::steady_clock::now();
    // Names are unique by construction: the service's check of every sibling would make the
    // building quadratic.
    drive.allow_duplicate_names(true);
    build_both_sides(drive, root, folders, files_per_folder);
    drive.allow_duplicate_names(false);
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - phase).count(); };
    std::printf("tree of %d files in %d folders built on both sides in %.1f s\n", folders * files_per_folder, folders,
                since());
    std::fflush(stdout);

    const std::vector<std::string> pass = {self, "pass", base, token, store.string(), root.string()};
    const std::vector<std::string> empty_pass = {self, "pass", base, token, empty_store.string(), empty_root.string(),
                                                 "vide"};
    const std::vector<std::string> find = {"find", root.string(), "-printf", "%s %T@\\n"};
    phase = std::chrono::steady_clock::now();
    std::vector<std::string> seed = pass;
    seed.push_back("--seed");
    const bench::ProcessRun seeded = bench::run_process(seed, true);
    std::printf("first pass (adopts both sides): %.1f s, peak RSS %.1f MiB: %s\n", seeded.wall_s, seeded.max_rss_mib,
                bench::last_line(seeded.out).c_str());
    std::fflush(stdout);
    std::vector<std::string> empty_seed = empty_pass;
    empty_seed.push_back("--seed");
    bench::run_process(empty_seed);
    const std::uint64_t tracked = static_cast<std::uint64_t>(folders) * (files_per_folder + 1);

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
    // One more pass under the profiler, when asked for: ZORVIK_BENCH_PROFILE=FILE.
    if (const char* profile = std::getenv("ZORVIK_BENCH_PROFILE"); profile != nullptr && *profile != '\0') {
        std::vector<std::string> profiled = {"perf", "record", "-F", "2000", "-g", "-o", profile, "--"};
        profiled.insert(profiled.end(), pass.begin(), pass.end());
        bench::run_process(profiled, true);
    }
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
    if (args.size() == 1 || args.size() == 3 || args.size() == 4) {
        const int folders = args.size() >= 3 ? std::stoi(args[1]) : 1000;
        const int files = args.size() >= 3 ? std::stoi(args[2]) : 100;
        const int rounds = args.size() == 4 ? std::stoi(args[3]) : 7;
        return driver(fs::canonical("/proc/self/exe").string(), args[0], folders, files, rounds);
    }
    std::fprintf(stderr, "usage: %s DIR [FOLDERS FILES_PER_FOLDER [ROUNDS]]\n", argv[0]);
    return 2;
}
