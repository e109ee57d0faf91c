/*
 * Checks three duties of a SyncEngine: holding the outcome of opening its root, passing progress
 * to a callback unless cancelled, and letting threads share one map of scan hashes. The outcome of
 * open_root stays in the engine and is read back through sync_root_dir. The progress callback and
 * the cancel flag are plain members that the tests set before they call report_progress.
 */
#include "sync/model/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kCancelled;


TEST(EngineTest, SyncRootDirGivesTheOpenRootOrTheStoredOpeningError) {
    testing::TempDir temp;
    std::filesystem::create_directory(temp / "racine");
    testing::write_file(temp / "racine/a.txt", "a");

    SyncEngine engine;
    engine.open_root((temp / "racine").string());
    EXPECT_EQ(engine.root_path, (temp / "racine").string());
    auto root = sync_root_dir(engine);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ((*root)->path, (temp / "racine").string());
    EXPECT_EQ(stat_in_root(**root, "a.txt")->size, 1u);
    EXPECT_EQ(*sync_root_dir(engine), *root);  // the same root every time

    SyncEngine broken;
    broken.open_root((temp / "absente").string());
    // Asking twice shows that reading the error does not use it up. The system's number 2 survives
    // only in the text, since kind is Other and code is 0.
    for (int i = 0; i < 2; ++i) {
        auto failed = sync_root_dir(broken);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind, IoErrorKind::Other);
        EXPECT_EQ(failed.error().code, 0);
        EXPECT_EQ(failed.error().text, "No such file or directory (os error 2)");
    }

    // Without a call to open_root the answer is an error too, not a null root.
    SyncEngine unopened;
    EXPECT_FALSE(sync_root_dir(unopened).has_value());
}

TEST(EngineTest, ReportProgressChecksTheCancelFlagFirst) {
    SyncEngine engine;
    std::vector<ProgressEvent> events;
    engine.progress = [&](const ProgressEvent& e) { events.push_back(e); };

    // No flag at all, then a flag that is clear: events pass.
    EXPECT_TRUE(report_progress(engine, "scan", 0, 0).has_value());
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    std::string path = "dossier/a.txt";
    EXPECT_TRUE(report_progress(engine, "hash", 1, 3, path).has_value());
    // Overwriting the string after the report proves that a recorded event does not view the
    // caller's path.
    path = "changed";
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (ProgressEvent{"scan", 0, 0, std::nullopt}));
    EXPECT_EQ(events[1], (ProgressEvent{"hash", 1, 3, "dossier/a.txt"}));

    // A set flag answers the cancellation text and calls nothing.
    engine.cancel_flag->store(true);
    EXPECT_EQ(report_progress(engine, "scan", 2, 3, "b"), std::unexpected(kCancelled));
    EXPECT_EQ(events.size(), 2u);

    // Without a callback a report is only the cancellation check.
    SyncEngine quiet;
    EXPECT_TRUE(report_progress(quiet, "done", 1, 1).has_value());
    quiet.cancel_flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(report_progress(quiet, "done", 1, 1), std::unexpected(kCancelled));
}

TEST(EngineTest, ScanHashesAreSharedBetweenThreads) {
    SyncEngine engine;
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&engine, t] {
            for (int i = 0; i < 100; ++i) {
                engine.scan_hashes.write([&](ScanHashes& map) {
                    map[std::to_string(t) + "/" + std::to_string(i)] = ScanHash{1, 2, "h"};
                });
                engine.scan_hashes.read([](const ScanHashes& map) { return map.size(); });
            }
        });
    }
    // Destroying the jthreads joins them, so the count below sees finished writers. Their keys run
    // from 0/0 to 3/99 without overlap, 4 times 100, and a lost write would give less than 400.
    writers.clear();
    EXPECT_EQ(engine.scan_hashes.read([](const ScanHashes& map) { return map.size(); }), 400u);
}

}  // namespace
}  // namespace zorvik::sync
