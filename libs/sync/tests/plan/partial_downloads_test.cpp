// The partial downloads that no download wants any more: which go (a partial's name, a regular
// file, no action wanting its file, untouched for a week by the clock), and which stay.

#include "sync/plan/partial_downloads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plan_fixture.hpp"
#include "sync/plan/transfers.hpp"
#include "sync/tests/test_values.hpp"
#include "sync_support/private_mounts.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kDayMs;
using fixtures::kNowMs;
using plan_testing::PlanFixture;
namespace fs = std::filesystem;

// The partial download of a file key made of one repeated digit.
std::string partial_of(char key) {
    return std::string(64, key) + "." + std::string(16, '0') + ".part";
}

class PartialDownloadsTest : public PlanFixture {
  protected:
    // A file at `name` in ".zorvik/tmp", last written `age_ms` before kNowMs.
    void put(const std::string& name, std::int64_t age_ms) {
        write(".zorvik/tmp/" + name, "partiel");
        age(name, age_ms);
    }
    void age(const std::string& name, std::int64_t age_ms) {
        const std::int64_t ms = kNowMs - age_ms;
        set_mtime(".zorvik/tmp/" + name, ms / 1000, static_cast<long>(ms % 1000) * 1'000'000);
    }
    std::set<std::string> left() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(at(".zorvik/tmp")))
            names.insert(e.path().filename().string());
        return names;
    }
};

TEST_F(PartialDownloadsTest, OnlyOldPartialsThatNoActionWantsGo) {
    const std::string upper = std::string(64, 'A') + "." + std::string(16, '0') + ".part";
    const std::string short_key = std::string(63, 'a') + "." + std::string(16, '0') + ".part";
    const std::string short_version = std::string(64, 'a') + "." + std::string(15, '0') + ".part";
    struct Case {
        std::string name;
        std::int64_t age_ms;
        bool goes;
    };
    const std::vector<Case> cases = {
        {partial_of('1'), 30 * kDayMs, false},         // its file is downloaded by an action
        {partial_of('2'), kPartialKeptMs, true},       // exactly a week old
        {partial_of('3'), kPartialKeptMs - 1, false},  // a millisecond younger
        {partial_of('4'), -kDayMs, false},             // dated ahead of the clock
        {partial_of('5'), 30 * kDayMs, true},
        {upper, 30 * kDayMs, false},  // names the download does not make
        {short_key, 30 * kDayMs, false},
        {short_version, 30 * kDayMs, false},
        {std::string(64, '6') + "." + std::string(16, '0') + ".tmp", 30 * kDayMs, false},
        {"sonde", 30 * kDayMs, false},
    };
    for (const Case& c : cases) put(c.name, c.age_ms);
    mkdir(".zorvik/tmp/" + partial_of('7'));  // not a regular file
    fs::create_symlink(at(".zorvik/tmp/sonde"), at(".zorvik/tmp/" + partial_of('8')));

    const auto removed =
        remove_unwanted_partials(*engine.root, {std::string(64, '1')}, kNowMs, kPartialKeptMs);
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_EQ(removed->removed, 2u);
    EXPECT_TRUE(removed->failures.empty());
    std::set<std::string> expected = {partial_of('7'), partial_of('8')};
    for (const Case& c : cases) {
        if (!c.goes) expected.insert(c.name);
    }
    EXPECT_EQ(left(), expected);
}

TEST_F(PartialDownloadsTest, TheDownloadsOfAPlanWantTheirFilesPartials) {
    const std::vector<SyncAction> plan = {
        DownloadNew{"nouveau", "a.txt", std::nullopt}, DownloadEdit{"modifie", "b.txt", std::nullopt},
        Conflict{"conflit", "c.txt", std::nullopt},    UploadEdit{"envoye", "d.txt", "2025-01-01T00:00:00Z"},
        MoveLocal{"deplace", "e.txt", "f.txt"},        DeleteLocal{"supprime", "g.txt"},
    };
    EXPECT_EQ(partials_wanted_by(plan),
              (std::set<std::string>{download_file_key("nouveau"), download_file_key("modifie"),
                                     download_file_key("conflit")}));
}

// A ".zorvik/tmp" that is a mount point, or a link (itself or ".zorvik"), is left alone with what
// lies there: each is said in a sentence that names it.
TEST_F(PartialDownloadsTest, ATmpFolderThatIsAMountPointOrALinkIsLeftAlone) {
    const fs::path outside = tmp_ / "ailleurs";
    const fs::path old = outside / "tmp" / partial_of('2');
    struct Case {
        std::string name;
        std::function<bool()> make;
        std::string text;
    };
    zorvik::testing::PrivateMounts mounts;
    const bool can_mount = mounts.error() == 0;
    engine.open_root(root().string());  // in the mounts' namespace
    const std::vector<Case> cases = {
        {"tmp_is_a_link",
         [&] {
             fs::create_directory_symlink(outside / "tmp", at(".zorvik/tmp"));
             return true;
         },
         ".zorvik/tmp est un lien symbolique : il n’est jamais suivi, un dossier est attendu à sa place"},
        {"zorvik_is_a_link",
         [&] {
             fs::rename(at(".zorvik"), tmp_ / "zorvik");
             fs::create_directory_symlink(outside, at(".zorvik"));
             return true;
         },
         ".zorvik est un lien symbolique : il n’est jamais suivi, un dossier est attendu à sa place"},
        {"tmp_is_a_mount_point",
         [&] {
             fs::create_directories(at(".zorvik/tmp"));
             return can_mount && mounts.bind(outside / "tmp", at(".zorvik/tmp"));
         },
         ".zorvik/tmp est un point de montage : rien n’y est retiré"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(outside / "tmp");
        zorvik::testing::write_file(old, "partiel");
        const std::int64_t ms = kNowMs - 30 * kDayMs;
        const struct timespec times[2] = {{ms / 1000, 0}, {ms / 1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
        fs::create_directories(at(".zorvik"));
        fs::remove_all(at(".zorvik/tmp"));
        if (!c.make()) {
            // Mounting needs root: without it, that case is not tried.
            if (can_mount) ADD_FAILURE() << "no mount made: " << std::strerror(errno);
            continue;
        }
        const auto removed = remove_unwanted_partials(*engine.root, {}, kNowMs, kPartialKeptMs);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().text, c.text);
        EXPECT_TRUE(fs::exists(old));
        if (fs::is_symlink(at(".zorvik"))) {
            fs::remove(at(".zorvik"));
            fs::rename(tmp_ / "zorvik", at(".zorvik"));
        }
    }
}

// At the end of a pass, by the clock that the quarantine's trimming reads: nothing goes while the
// clock reads earlier than the store saw, nor once a stop was asked.
TEST_F(PartialDownloadsTest, AtTheEndOfAPassByTheQuarantinesClock) {
    put(partial_of('2'), 30 * kDayMs);
    ASSERT_TRUE(set_config(store(), "quarantine_clock_seen_at", std::to_string(kNowMs)));
    plan_testing::TargetLog log;

    engine.quarantine_bound.now_ms = kNowMs - 1;
    remove_unwanted_partials_after_pass(engine, {});
    EXPECT_EQ(left(), (std::set<std::string>{partial_of('2')}));

    engine.quarantine_bound.now_ms = kNowMs;
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(true);
    remove_unwanted_partials_after_pass(engine, {});
    EXPECT_EQ(left(), (std::set<std::string>{partial_of('2')}));

    engine.cancel_flag->store(false);
    remove_unwanted_partials_after_pass(engine, {});
    EXPECT_TRUE(left().empty());
    const auto lines = log.lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "info 1 téléchargement(s) partiel(s) abandonné(s) retiré(s)"),
        lines.end());
}

}  // namespace
}  // namespace zorvik::sync
