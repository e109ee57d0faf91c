// The quarantine's bound: what an item counts (what the disk holds for it), which items go (oldest
// first, down to the share, never a recent one by the clock, never a name the quarantine did not
// make), how they go (a folder whole, links as themselves, read-only folders opened up), what a
// cut-short or stuck removal leaves, and when the trimming runs.

#include "sync/plan/quarantine_trim.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plan_fixture.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/plan/removal_by_age.hpp"
#include "sync/tests/test_values.hpp"
#include "sync_support/failing_disk.hpp"
#include "sync_support/in_child.hpp"
#include "sync_support/private_mounts.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kHexId;

using fixtures::kDayMs;
using fixtures::kNowMs;
using plan_testing::PlanFixture;
namespace fs = std::filesystem;

constexpr std::int64_t kWeekMs = 7 * kDayMs;
// The size of the files of most tests: a whole number of blocks, so that the disk holds it exactly.
constexpr std::uint64_t kUnit = 8192;

std::string name_at(std::int64_t ms, const std::string& last) { return quarantine_name(last, ms, kHexId); }

// What the disk holds for `path` and, for a folder, all it holds, as du counts it (links not
// followed, a file of several names once: once for all the paths that share `seen`).
std::uint64_t on_disk(const fs::path& path, std::set<std::pair<dev_t, ino_t>>& seen) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return 0;
    std::uint64_t bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
        for (const auto& entry : fs::directory_iterator(path)) bytes += on_disk(entry.path(), seen);
    }
    return bytes;
}
std::uint64_t on_disk(const fs::path& path) {
    std::set<std::pair<dev_t, ino_t>> seen;
    return on_disk(path, seen);
}

TEST(QuarantineTimeTest, OnlyNamesTheQuarantineMakesCarryATime) {
    const std::string upper(32, 'A');
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"1700000000123-" + kHexId + "-Rapport.pdf", 1'700'000'000'123},
        {"5-" + kHexId + "-", 5},
        {"5-" + kHexId + "-a-b-c", 5},
        {name_at(42, "dossier"), 42},
        {"Rapport.pdf", std::nullopt},
        {"5-" + kHexId, std::nullopt},                   // no name part
        {"5-" + kHexId.substr(1) + "-x", std::nullopt},  // identifier too short
        {"5-" + kHexId + "a-x", std::nullopt},           // identifier too long
        {"5-" + upper + "-x", std::nullopt},             // not the lowercase digits it is made of
        {"-" + kHexId + "-x", std::nullopt},             // no time
        {"5a-" + kHexId + "-x", std::nullopt},
        {"99999999999999999999-" + kHexId + "-x", std::nullopt},  // beyond 64 bits
        {".removing-" + kHexId, std::nullopt},
    };
    for (const auto& [name, ms] : cases) EXPECT_EQ(quarantine_time(name), ms) << name;

    EXPECT_TRUE(is_removal_aside_name(removal_aside_name(kHexId)));
    EXPECT_FALSE(is_removal_aside_name(".removing-" + kHexId.substr(1)));
    EXPECT_FALSE(is_removal_aside_name(".removing-" + kHexId + "a"));
    EXPECT_FALSE(is_removal_aside_name(".removing-"));
    EXPECT_FALSE(is_removal_aside_name(name_at(5, "x")));
}

class QuarantineTrimTest : public PlanFixture {
  protected:
    fs::path trash() const { return at(".zorvik/trash"); }
    // A quarantined file of `units` times kUnit bytes, quarantined `age_ms` before kNowMs.
    std::string put_file(std::int64_t age_ms, const std::string& last, std::uint64_t units = 1) {
        fs::create_directories(trash());
        const std::string name = name_at(kNowMs - age_ms, last);
        zorvik::testing::write_file(trash() / name, std::string(units * kUnit, 'x'));
        EXPECT_EQ(on_disk(trash() / name), units * kUnit) << "the disk holds more or less than the file";
        return name;
    }
    std::set<std::string> left() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(trash())) names.insert(e.path().filename().string());
        return names;
    }
    TrimOutcome trim(std::uint64_t ceiling, const std::function<bool()>& stop = {}) {
        auto done = trim_quarantine(*engine.root, {ceiling, kNowMs, kWeekMs}, stop);
        EXPECT_TRUE(done) << done.error().text;
        return done.value_or(TrimOutcome{});
    }
};

TEST_F(QuarantineTrimTest, TheBound) {
    struct Item {
        std::int64_t age_ms;
        std::string last;
        std::uint64_t units = 1;
    };
    struct Case {
        std::string name;
        std::vector<Item> items;
        std::uint64_t ceiling;
        std::set<std::string> kept;  // by last name
        std::uint64_t removed;
    };
    const auto days = [](std::int64_t n) { return n * kDayMs; };
    const std::vector<Case> cases = {
        {"under the share nothing goes", {{days(40), "a"}, {days(30), "b"}}, 2 * kUnit, {"a", "b"}, 0},
        {"over it the oldest go first, down to the share",
         {{days(10), "c"}, {days(40), "a"}, {days(30), "b"}, {days(20), "d"}},
         5 * kUnit / 2,
         {"c", "d"},
         2},
        {"one byte over takes one item", {{days(40), "a"}, {days(30), "b"}}, 2 * kUnit - 1, {"b"}, 1},
        {"recent items never go, even over the share",
         {{days(40), "a"}, {days(6), "b"}, {0, "c"}},
         0,
         {"b", "c"},
         1},
        {"a time ahead of the clock is recent", {{-days(3), "futur"}, {days(40), "a"}}, 0, {"futur"}, 1},
        {"exactly the minimum age old is no longer recent",
         {{kWeekMs, "sept"}, {kWeekMs - 1, "presque"}},
         0,
         {"presque"},
         1},
        {"a millisecond past the minimum age goes too", {{kWeekMs + 1, "sept"}}, 0, {}, 1},
        {"a large old item goes before smaller newer ones",
         {{days(40), "gros", 10}, {days(20), "a"}, {days(10), "b"}},
         5 * kUnit,
         {"a", "b"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(trash());
        for (const Item& item : c.items) put_file(item.age_ms, item.last, item.units);
        const TrimOutcome outcome = trim(c.ceiling);
        std::set<std::string> kept;
        for (const std::string& name : left()) kept.insert(name.substr(name.find('-', name.find('-') + 1) + 1));
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(outcome.removed, c.removed);
        EXPECT_TRUE(outcome.failures.empty());
        std::uint64_t before = 0;
        for (const Item& item : c.items) before += item.units * kUnit;
        EXPECT_EQ(outcome.bytes_before, before);
    }
}

// What an item counts is what the disk holds for it, as du counts it: a sparse file of a terabyte
// that holds one block makes no older item go, and a folder of many one-byte files, each taking a
// block, counts those blocks and goes.
TEST_F(QuarantineTrimTest, AnItemCountsWhatTheDiskHoldsForIt) {
    fs::create_directories(trash());
    const std::string sparse = name_at(kNowMs - 10 * kDayMs, "creux.img");
    {
        const int fd = ::open((trash() / sparse).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1LL << 40), 0);
        ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
        ::close(fd);
    }
    const std::string older = put_file(40 * kDayMs, "ancien", 2);
    const std::string tiny = name_at(kNowMs - 50 * kDayMs, "petits");
    for (int i = 0; i < 300; ++i) write(".zorvik/trash/" + tiny + "/f" + std::to_string(i), "1");
    const std::uint64_t sparse_bytes = on_disk(trash() / sparse);
    const std::uint64_t tiny_bytes = on_disk(trash() / tiny);
    EXPECT_LT(sparse_bytes, 1u << 20);
    EXPECT_GE(tiny_bytes, 300u * 512);

    // A ceiling far above what they hold, far below the sparse file's size: nothing goes.
    TrimOutcome outcome = trim(1u << 30);
    EXPECT_EQ(outcome.bytes_before, sparse_bytes + 2 * kUnit + tiny_bytes);
    EXPECT_EQ(outcome.removed, 0u);
    // Down to what the other two hold: the folder of tiny files goes, counted by its blocks.
    outcome = trim(sparse_bytes + 2 * kUnit);
    EXPECT_EQ(outcome.removed, 1u);
    EXPECT_EQ(outcome.bytes_after, sparse_bytes + 2 * kUnit);
    EXPECT_EQ(left(), (std::set<std::string>{sparse, older}));
}

TEST_F(QuarantineTrimTest, NamesItDidNotMakeAreNeitherCountedNorTouched) {
    fs::create_directories(trash() / "mon dossier");
    zorvik::testing::write_file(trash() / "mon dossier/note.txt", std::string(5000, 'n'));
    zorvik::testing::write_file(trash() / "photo.jpg", std::string(5000, 'p'));
    zorvik::testing::write_file(trash() / ("5-" + kHexId), std::string(5000, 'q'));
    zorvik::testing::write_file(trash() / (".removing-" + kHexId + "a"), std::string(5000, 'r'));
    const std::string old = put_file(40 * kDayMs, "vieux");
    const std::string older = put_file(50 * kDayMs, "plus vieux");

    const TrimOutcome outcome = trim(kUnit);
    EXPECT_EQ(outcome.bytes_before, 2 * kUnit);
    EXPECT_EQ(outcome.bytes_after, kUnit);
    EXPECT_EQ(left(), (std::set<std::string>{"mon dossier", "photo.jpg", "5-" + kHexId,
                                             ".removing-" + kHexId + "a", old}));
    EXPECT_EQ(zorvik::testing::read_file(trash() / "mon dossier/note.txt"), std::string(5000, 'n'));
}

TEST_F(QuarantineTrimTest, AFolderItemIsWeighedAndRemovedWhole) {
    const std::string folder = name_at(kNowMs - 40 * kDayMs, "Projets");
    write(".zorvik/trash/" + folder + "/a.txt", std::string(60, 'a'));
    write(".zorvik/trash/" + folder + "/sous/b.txt", std::string(60, 'b'));
    mkdir(".zorvik/trash/" + folder + "/vide");
    const std::string file = put_file(30 * kDayMs, "seul.txt");
    const std::uint64_t folder_bytes = on_disk(trash() / folder);

    const TrimOutcome outcome = trim(kUnit);
    EXPECT_EQ(outcome.bytes_before, folder_bytes + kUnit);
    EXPECT_EQ(outcome.bytes_after, kUnit);
    EXPECT_EQ(outcome.removed, 1u);
    // Nothing of the folder is left, not even under the name it was set aside to.
    EXPECT_EQ(left(), (std::set<std::string>{file}));
}

TEST_F(QuarantineTrimTest, LinksAreRemovedAsThemselvesNeverFollowed) {
    // What the links point to lies outside the root.
    const fs::path outside = tmp_ / "ailleurs";
    fs::create_directories(outside / "dossier");
    zorvik::testing::write_file(outside / "dossier/garde.txt", "à garder");
    zorvik::testing::write_file(outside / "fichier.txt", "à garder aussi");

    const std::string folder = name_at(kNowMs - 40 * kDayMs, "Liens");
    mkdir(".zorvik/trash/" + folder);
    fs::create_directory_symlink(outside / "dossier", trash() / folder / "vers-dossier");
    fs::create_symlink(outside / "fichier.txt", trash() / folder / "vers-fichier");
    const std::string top_link = name_at(kNowMs - 50 * kDayMs, "lien");
    fs::create_directory_symlink(outside / "dossier", trash() / top_link);

    const TrimOutcome outcome = trim(0);
    EXPECT_EQ(outcome.removed, 2u);
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_TRUE(left().empty());
    EXPECT_EQ(zorvik::testing::read_file(outside / "dossier/garde.txt"), "à garder");
    EXPECT_EQ(zorvik::testing::read_file(outside / "fichier.txt"), "à garder aussi");
}

// A removal cut short (a kill, or a quit) leaves the folder under its aside name only, never half
// of it under its quarantine name; the next trimming finishes it, whatever the bound says.
TEST_F(QuarantineTrimTest, ARemovalCutShortIsFinishedNextTime) {
    const std::string folder = name_at(kNowMs - 40 * kDayMs, "Projets");
    write(".zorvik/trash/" + folder + "/a.txt", std::string(60, 'a'));
    write(".zorvik/trash/" + folder + "/sous/b.txt", std::string(60, 'b'));
    const std::string recent = put_file(kDayMs, "récent");

    // Asked before the item, then once the first folder is emptied: the second ask stops it.
    int asks = 0;
    const TrimOutcome cut = trim(0, [&] { return ++asks >= 2; });
    EXPECT_TRUE(cut.stopped);
    EXPECT_EQ(cut.removed, 0u);
    const std::set<std::string> after_cut = left();
    ASSERT_EQ(after_cut.size(), 2u);
    EXPECT_TRUE(after_cut.contains(recent));
    EXPECT_FALSE(after_cut.contains(folder));
    const auto aside =
        std::ranges::find_if(after_cut, [](const std::string& n) { return is_removal_aside_name(n); });
    ASSERT_NE(aside, after_cut.end());
    EXPECT_TRUE(fs::is_directory(trash() / *aside));

    // The next trimming finishes the leftover even under the bound, and touches nothing else.
    const TrimOutcome next = trim(1'000'000);
    EXPECT_EQ(next.leftovers, 1u);
    EXPECT_EQ(next.removed, 0u);
    EXPECT_EQ(left(), (std::set<std::string>{recent}));
}

TEST_F(QuarantineTrimTest, NoQuarantineFolderIsNothingToDo) {
    const auto done = trim_quarantine(*engine.root, {0, kNowMs, kWeekMs});
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(done->removed, 0u);
    EXPECT_FALSE(exists(".zorvik/trash"));
}

TEST_F(QuarantineTrimTest, LimitsAreAShareOfTheDiskAndTheMinimumAge) {
    QuarantineBound bound;
    EXPECT_EQ(bound.share_percent, 10u);
    EXPECT_EQ(bound.min_age, std::chrono::days(7));
    bound.disk_bytes = 1'000'000'001;
    bound.now_ms = kNowMs;
    auto limits = quarantine_limits(*engine.root, bound);
    ASSERT_TRUE(limits) << limits.error().text;
    EXPECT_EQ(limits->ceiling_bytes, 100'000'000u);
    EXPECT_EQ(limits->now_ms, kNowMs);
    EXPECT_EQ(limits->min_age_ms, kWeekMs);

    // The disk's own size, from the system, when none is given.
    bound.disk_bytes.reset();
    limits = quarantine_limits(*engine.root, bound);
    ASSERT_TRUE(limits) << limits.error().text;
    EXPECT_GT(limits->ceiling_bytes, 0u);
    EXPECT_LT(limits->ceiling_bytes, fs::space(root()).capacity);
}

// The trimming runs when the engine has put something into the quarantine, or once a day.
TEST_F(QuarantineTrimTest, RunsWhenSomethingWasQuarantinedOrADayHasPassed) {
    const auto real_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    engine.quarantine_bound.disk_bytes = 1000;  // a ceiling of 100 bytes
    engine.quarantine_bound.now_ms = real_now;
    const auto put_old = [&](const std::string& last) {
        fs::create_directories(trash());
        zorvik::testing::write_file(trash() / name_at(real_now - 40 * kDayMs, last), std::string(500, 'x'));
    };
    const auto old_left = [&] {
        std::set<std::string> names;
        for (const std::string& name : left()) {
            if (name.ends_with("-vieux")) names.insert(name);
        }
        return names.size();
    };

    // No trimming noted yet: due.
    put_old("vieux");
    trim_quarantine_when_due(engine);
    EXPECT_EQ(old_left(), 0u);
    EXPECT_EQ(get_config(store(), "quarantine_trimmed_at").value(), std::to_string(real_now));

    // Noted less than a day ago, nothing quarantined since: not due.
    put_old("vieux");
    engine.quarantine_bound.now_ms = real_now + kDayMs - 1;
    trim_quarantine_when_due(engine);
    EXPECT_EQ(old_left(), 1u);

    // Something quarantined: due at once; the new item is recent and stays.
    write("nouveau.txt", "n");
    ASSERT_TRUE(quarantine_local_copy(engine, "nouveau.txt"));
    trim_quarantine_when_due(engine);
    EXPECT_EQ(old_left(), 0u);
    EXPECT_EQ(quarantined(), (std::multiset<std::string>{"nouveau.txt"}));

    // A day after the last one, with nothing quarantined: due again.
    SyncEngine fresh;
    fresh.open_root(root().string());
    fresh.store = store_;
    fresh.quarantine_bound = engine.quarantine_bound;
    put_old("vieux");
    fresh.quarantine_bound.now_ms = *engine.quarantine_bound.now_ms + kDayMs;
    trim_quarantine_when_due(fresh);
    EXPECT_EQ(old_left(), 0u);
}

// What the disk holds for a file is its blocks of 512 bytes; a count too large for 64 bits stops at
// the largest, never wraps.
TEST(AllocatedBytesTest, BlocksOf512BytesThatSaturate) {
    const std::pair<blkcnt_t, std::uint64_t> cases[] = {
        {0, 0},
        {8, 4096},
        {blkcnt_t{1} << 54, std::uint64_t{1} << 63},
        {blkcnt_t{1} << 55, UINT64_MAX},
        {std::numeric_limits<blkcnt_t>::max(), UINT64_MAX},
        {-1, 0},
    };
    for (const auto& [blocks, bytes] : cases) {
        struct stat st {};
        st.st_mode = S_IFREG | 0644;
        st.st_blocks = blocks;
        EXPECT_EQ(metadata_from_stat(st).allocated, bytes) << blocks;
    }
}

// The count of a folder item holds one descriptor per level: an item of more subfolders, or of a
// deeper chain of them, than the process may open descriptors is counted whole, as du counts it.
TEST_F(QuarantineTrimTest, AWideOrDeepItemIsCountedWithinFewDescriptors) {
    const std::string wide = name_at(kNowMs - 40 * kDayMs, "large");
    const std::string deep = name_at(kNowMs - 30 * kDayMs, "profond");
    std::string chain;
    for (int i = 0; i < 300; ++i) {
        write(".zorvik/trash/" + wide + "/d" + std::to_string(i) + "/f", std::string(kUnit, 'f'));
        chain += "n" + std::to_string(i) + "/";
        write(".zorvik/trash/" + deep + "/" + chain + "f", "f");
    }
    const std::uint64_t expected = on_disk(trash() / wide) + on_disk(trash() / deep);
    const auto run = zorvik::testing::run_in_child({.as_user = false, .open_files = 64}, [&] {
        const TrimOutcome outcome = trim(UINT64_MAX);
        return std::to_string(outcome.bytes_before);
    });
    ASSERT_EQ(run.outcome, zorvik::testing::ChildRun::Outcome::answered) << run.text;
    EXPECT_EQ(run.text, std::to_string(expected));
}

// The count never follows a link: a folder of an item swapped for a link to a large folder of the
// user's, just as the count goes into it, counts nothing of what the link leads to.
TEST_F(QuarantineTrimTest, TheCountNeverFollowsALinkSwappedIn) {
    const std::string folder = name_at(kNowMs - 40 * kDayMs, "Projets");
    write(".zorvik/trash/" + folder + "/sous/petit.txt", "p");
    const fs::path large = tmp_ / "Documents/grand";
    fs::create_directories(large);
    zorvik::testing::write_file(large / "film.mkv", std::string(1 << 20, 'm'));
    bool swapped = false;
    zorvik::testing::FailingDisk swapping(
        {.call = zorvik::testing::DiskCall::Open, .name = folder + "/sous", .before = [&] {
             fs::remove_all(trash() / folder / "sous");
             fs::create_directory_symlink(large, trash() / folder / "sous");
             swapped = true;
         }});
    TrimOutcome outcome;
    {
        const ScopedDisk in_use(swapping);
        outcome = trim(UINT64_MAX);
    }
    EXPECT_TRUE(swapped);
    EXPECT_LT(outcome.bytes_before, 1u << 20);
    EXPECT_EQ(zorvik::testing::read_file(large / "film.mkv").size(), 1u << 20);
}

// What cannot go (here a file whose unlink is refused, as another owner's is) stays, aside, and
// counted: the bound then takes the next old item in its place. Every trimming tries it again,
// counts what is left of it and names it in the log, until it goes.
TEST_F(QuarantineTrimTest, WhatCannotGoStaysCountedIsRetriedAndNamed) {
    const std::string stuck = name_at(kNowMs - 40 * kDayMs, "Projets");
    write(".zorvik/trash/" + stuck + "/coince.txt", std::string(kUnit, 'c'));
    write(".zorvik/trash/" + stuck + "/libre.txt", std::string(kUnit, 'l'));
    const std::string next = put_file(30 * kDayMs, "suivant.txt");
    using zorvik::testing::DiskCall;
    using zorvik::testing::FailingDisk;
    const std::string recent = put_file(kDayMs, "récent.txt");
    std::string aside;
    const auto left_aside = [&] {
        for (const std::string& name : left()) {
            if (is_removal_aside_name(name)) return name;
        }
        return std::string();
    };
    {
        FailingDisk refused({.call = DiskCall::Unlink, .error = EACCES, .name = "coince.txt"});
        const ScopedDisk in_use(refused);
        const TrimOutcome first = trim(2 * kUnit);
        aside = left_aside();
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(first.failures,
                  (std::vector<std::string>{fmt::format(
                      "{} ({}) : {}/coince.txt: Permission denied (os error 13)", stuck, aside, aside)}));
        // What is left of it counts: the next old item went in its place; the recent one stays.
        EXPECT_EQ(first.removed, 1u);
        EXPECT_EQ(first.bytes_after, on_disk(trash() / aside) + kUnit);
        EXPECT_EQ(left(), (std::set<std::string>{aside, recent}));
        EXPECT_EQ(zorvik::testing::read_file(trash() / aside / "coince.txt"), std::string(kUnit, 'c'));
    }
    {
        // Still refused at the next trimming: counted with the items.
        FailingDisk refused({.call = DiskCall::Unlink, .error = EACCES, .name = "coince.txt"});
        const ScopedDisk in_use(refused);
        const TrimOutcome second = trim(UINT64_MAX);
        EXPECT_EQ(second.leftovers, 0u);
        EXPECT_EQ(second.bytes_before, on_disk(trash() / aside) + kUnit);
    }
    {
        // And named in the log.
        FailingDisk refused({.call = DiskCall::Unlink, .error = EACCES, .name = "coince.txt"});
        const ScopedDisk in_use(refused);
        plan_testing::TargetLog log;
        engine.quarantine_bound.disk_bytes = 1000 * kUnit;  // a ceiling of 100 units
        engine.quarantine_bound.now_ms = kNowMs;
        trim_quarantine_when_due(engine);
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{fmt::format(
                      "warning quarantaine, non retiré (nouvel essai au prochain nettoyage) : {}/coince.txt: "
                      "Permission denied (os error 13)",
                      aside)}));
    }
    EXPECT_FALSE(fs::exists(trash() / next));
    // Once it may go, it goes.
    const TrimOutcome last = trim(UINT64_MAX);
    EXPECT_EQ(last.leftovers, 1u);
    EXPECT_EQ(left(), (std::set<std::string>{recent}));
}

// As the user who owns them (root ignores modes): an item holding folders made read-only (555,
// 444, 000) goes whole at the trimming; none stays aside.
TEST_F(QuarantineTrimTest, AnItemWithReadOnlyFoldersGoesWhole) {
    const std::string item = name_at(kNowMs - 40 * kDayMs, "archive");
    write(".zorvik/trash/" + item + "/outils/bin/outil", "o");
    write(".zorvik/trash/" + item + "/outils/lib/liste/l", "l");
    write(".zorvik/trash/" + item + "/ferme/f", "f");
    zorvik::testing::give_to_test_user(root(), tmp_.path());
    for (const auto& [rel, mode] : std::vector<std::pair<std::string, int>>{{"outils/lib/liste", 0444},
                                                                            {"outils/bin", 0555},
                                                                            {"outils/lib", 0555},
                                                                            {"outils", 0555},
                                                                            {"ferme", 0000},
                                                                            {"", 0555}})
        fs::permissions(trash() / item / rel, static_cast<fs::perms>(mode));
    const auto run = zorvik::testing::run_in_child({.as_user = true, .open_files = {}}, [&] {
        const TrimOutcome outcome = trim(0);
        return fmt::format("{} {} {}", outcome.removed, outcome.failures.size(), outcome.bytes_after);
    });
    if (run.outcome == zorvik::testing::ChildRun::Outcome::cannot_drop) GTEST_SKIP() << run.text;
    ASSERT_EQ(run.outcome, zorvik::testing::ChildRun::Outcome::answered) << run.text;
    EXPECT_EQ(run.text, "1 0 0");
    EXPECT_TRUE(left().empty());
}

// The seven days are counted by the computer's clock, and the store keeps the latest time it saw,
// noted again once the clock is an hour past its note. A clock that reads earlier (it went back,
// after it ran ahead once, say) holds removals by age off for a day of its own at most; then its
// reading stands. Going back again holds them off for a day from then.
TEST_F(QuarantineTrimTest, AClockThatWentBackHoldsRemovalsByAgeOffForADayAtMost) {
    constexpr std::int64_t kHourMs = 60LL * 60 * 1000;
    const auto seen = [&] { return get_config(store(), "quarantine_clock_seen_at").value().value_or(""); };
    struct Step {
        std::string what;
        std::int64_t now;
        bool clock;         // a clock for removals by age
        std::int64_t seen;  // the store's note after it
    };
    const std::int64_t back = kNowMs + kHourMs;  // the real time again, after the clock ran ahead
    const std::vector<Step> steps = {
        {"the first reading is noted", kNowMs, true, kNowMs},
        {"less than an hour past the note, not noted", kNowMs + kHourMs - 1, true, kNowMs},
        {"an hour past it, noted", kNowMs + kHourMs, true, kNowMs + kHourMs},
        {"one reading a year ahead", kNowMs + 365 * kDayMs, true, kNowMs + 365 * kDayMs},
        {"back: held", back, false, kNowMs + 365 * kDayMs},
        {"still held a millisecond short of a day", back + kDayMs - 1, false, kNowMs + 365 * kDayMs},
        {"a day of it later: its reading stands", back + kDayMs, true, back + kDayMs},
        {"and goes on", back + kDayMs + 1, true, back + kDayMs},
        {"a millisecond behind the note: held", back + kDayMs - 1, false, back + kDayMs},
        {"set back further: held a day from then", kNowMs - 30 * kDayMs, false, back + kDayMs},
        {"a millisecond short of that day", kNowMs - 29 * kDayMs - 1, false, back + kDayMs},
        {"that day later: its reading stands", kNowMs - 29 * kDayMs, true, kNowMs - 29 * kDayMs},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        engine.quarantine_bound.now_ms = step.now;
        EXPECT_EQ(clock_for_removals_by_age(engine), step.clock ? std::optional(step.now) : std::nullopt);
        EXPECT_EQ(seen(), std::to_string(step.seen));
    }
}

// Through the trimming: one pass a year ahead, then the clock set right. An item twelve days old
// goes a day later; one quarantined by the pass ahead stays until it is due.
TEST_F(QuarantineTrimTest, AfterAClockThatRanAheadTheBoundHoldsAgainADayLater) {
    engine.quarantine_bound.disk_bytes = 1000;  // a ceiling of 100 bytes
    const auto at = [&](std::int64_t now) {
        engine.quarantine_bound.now_ms = now;
        engine.quarantined_items = 1;  // due at every call
        trim_quarantine_when_due(engine);
    };
    at(kNowMs);
    at(kNowMs + 365 * kDayMs);
    const std::string ahead = name_at(kNowMs + 365 * kDayMs, "pendant l’avance");
    fs::create_directories(trash());
    zorvik::testing::write_file(trash() / ahead, std::string(kUnit, 'a'));
    const std::string old = put_file(12 * kDayMs, "vieux");

    at(kNowMs + 2 * 60 * 60 * 1000);
    EXPECT_EQ(left(), (std::set<std::string>{ahead, old}));
    at(kNowMs + 2 * 60 * 60 * 1000 + kDayMs);
    EXPECT_EQ(left(), (std::set<std::string>{ahead}));
    at(kNowMs + 372 * kDayMs - 1);
    EXPECT_EQ(left(), (std::set<std::string>{ahead}));
    at(kNowMs + 372 * kDayMs);
    EXPECT_TRUE(left().empty());
}

// A trimming that a stop cut short is not noted as done: the next pass trims again, even with
// nothing new in the quarantine, and notes it then.
TEST_F(QuarantineTrimTest, AStoppedTrimmingIsNotNotedAsDone) {
    const std::string folder = name_at(kNowMs - 40 * kDayMs, "Projets");
    write(".zorvik/trash/" + folder + "/a.txt", "a");
    write(".zorvik/trash/" + folder + "/sous/b.txt", "b");
    engine.quarantine_bound.disk_bytes = 1000;
    engine.quarantine_bound.now_ms = kNowMs;
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // The stop comes while the folder is being removed.
    zorvik::testing::FailingDisk stopping({.call = zorvik::testing::DiskCall::Unlink,
                                           .name = "a.txt",
                                           .before = [&] { engine.cancel_flag->store(true); }});
    {
        const ScopedDisk in_use(stopping);
        trim_quarantine_when_due(engine);
    }
    EXPECT_EQ(get_config(store(), "quarantine_trimmed_at").value(), std::nullopt);
    ASSERT_EQ(left().size(), 1u);
    EXPECT_TRUE(is_removal_aside_name(*left().begin()));

    engine.cancel_flag->store(false);
    trim_quarantine_when_due(engine);
    EXPECT_TRUE(left().empty());
    EXPECT_EQ(get_config(store(), "quarantine_trimmed_at").value(), std::to_string(kNowMs));
}

// As the user who owns them (root ignores modes): a folder of an item that its owner closed (000)
// counts what it holds, so that an old item of it goes when the quarantine is over its bound; the
// folders of a recent item, which stays, keep their modes; another owner's folder counts its own
// blocks only, and is named.
TEST_F(QuarantineTrimTest, TheUsersClosedFoldersCountAndKeepTheirModesAnotherOwnersIsNamed) {
    const std::string old = name_at(kNowMs - 40 * kDayMs, "archive");
    const std::string recent = name_at(kNowMs - kDayMs, "récent");
    write(".zorvik/trash/" + old + "/ferme/gros", std::string(15 * kUnit, 'g'));
    write(".zorvik/trash/" + old + "/f", std::string(kUnit, 'f'));
    write(".zorvik/trash/" + recent + "/ferme/r", std::string(2 * kUnit, 'r'));
    write(".zorvik/trash/" + recent + "/ecriture/e", std::string(kUnit, 'e'));
    write(".zorvik/trash/" + recent + "/autrui/a", std::string(4 * kUnit, 'a'));
    struct stat closed {};
    ASSERT_EQ(::lstat((trash() / recent / "autrui").c_str(), &closed), 0);
    // Another owner's folder counts its own blocks only.
    const std::uint64_t before = on_disk(trash() / old) + on_disk(trash() / recent) -
                                 on_disk(trash() / recent / "autrui") +
                                 static_cast<std::uint64_t>(closed.st_blocks) * 512;
    zorvik::testing::give_to_test_user(root(), tmp_.path());
    ASSERT_EQ(::chown((trash() / recent / "autrui").c_str(), 0, 0), 0);
    const std::vector<std::pair<std::string, int>> modes = {{old + "/ferme", 0000},
                                                            {recent + "/ferme", 0000},
                                                            {recent + "/ecriture", 0300},
                                                            {recent + "/autrui", 0700}};
    for (const auto& [rel, mode] : modes) fs::permissions(trash() / rel, static_cast<fs::perms>(mode));

    const auto run = zorvik::testing::run_in_child({.as_user = true, .open_files = {}}, [&] {
        const TrimOutcome outcome = trim(10 * kUnit);
        return fmt::format("{} {} {} {}", outcome.removed, outcome.bytes_before, outcome.unreadable_count,
                           fmt::join(outcome.unreadable, " ; "));
    });
    if (run.outcome == zorvik::testing::ChildRun::Outcome::cannot_drop) GTEST_SKIP() << run.text;
    ASSERT_EQ(run.outcome, zorvik::testing::ChildRun::Outcome::answered) << run.text;
    EXPECT_EQ(run.text, fmt::format("1 {} 1 {}/autrui: Permission denied (os error 13)", before, recent));
    EXPECT_EQ(left(), (std::set<std::string>{recent}));
    for (const auto& [rel, mode] : modes) {
        if (rel.starts_with(recent)) {
            EXPECT_EQ(fs::status(trash() / rel).permissions(), static_cast<fs::perms>(mode)) << rel;
        }
    }
}

// A disk on which the folders of a name are closed to this user, as another owner's are.
class ClosedFolders final : public zorvik::testing::ForwardingDisk {
  public:
    explicit ClosedFolders(std::string name) : ForwardingDisk(system_disk()), name_(std::move(name)) {}
    int openat(int dir, const char* name, int flags) override {
        if (name == name_) {
            errno = EACCES;
            return -1;
        }
        return next().openat(dir, name, flags);
    }

  private:
    std::string name_;
};

// What cannot be read is named in one line of the log at each trimming, however many items hold it
// and whatever their removal meets.
TEST_F(QuarantineTrimTest, WhatCannotBeReadIsNamedInOneLineATrimming) {
    const std::string first = name_at(kNowMs - 40 * kDayMs, "premier");
    const std::string second = name_at(kNowMs - 30 * kDayMs, "second");
    for (const std::string& item : {first, second}) write(".zorvik/trash/" + item + "/autrui/a", "a");
    engine.quarantine_bound.disk_bytes = 1000;  // a ceiling of 100 bytes
    engine.quarantine_bound.now_ms = kNowMs;
    ClosedFolders closed("autrui");
    plan_testing::TargetLog log;
    {
        const ScopedDisk in_use(closed);
        trim_quarantine_when_due(engine);
    }
    std::vector<std::string> unreadable;
    for (const std::string& line : log.lines()) {
        if (line.starts_with("warning quarantaine, non compté (illisible) : ")) unreadable.push_back(line);
    }
    ASSERT_EQ(unreadable.size(), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    for (const std::string& item : {first, second})
        EXPECT_NE(unreadable[0].find(item + "/autrui: Permission denied (os error 13)"), std::string::npos)
            << unreadable[0];
}

// A file counts once however many names it has, as du counts it: twenty names of one file free
// what the file takes; a file that an older item shares with a newer one counts for the newer,
// which goes last, so that removing the older frees none of it.
TEST_F(QuarantineTrimTest, AFileOfSeveralNamesCountsOnce) {
    const std::string many = name_at(kNowMs - 50 * kDayMs, "liens");
    write(".zorvik/trash/" + many + "/f", std::string(128 * kUnit, 'f'));
    for (int i = 1; i < 20; ++i)
        fs::create_hard_link(trash() / many / "f", trash() / many / fmt::format("f{}", i));
    const std::uint64_t freed = on_disk(trash() / many);
    engine.quarantine_bound.disk_bytes = 1000;  // a ceiling of 100 bytes
    engine.quarantine_bound.now_ms = kNowMs;
    {
        plan_testing::TargetLog log;
        trim_quarantine_when_due(engine);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{fmt::format(
                                   "info quarantaine : 1 élément(s) retiré(s), {} octets libérés", freed)}));
    }

    const std::string newer = name_at(kNowMs - 30 * kDayMs, "récent");
    write(".zorvik/trash/" + newer + "/partage", std::string(128 * kUnit, 'p'));
    write(".zorvik/trash/" + newer + "/b", std::string(kUnit, 'b'));
    // The older listed first, so that it is the first met of the two.
    std::string older;
    for (int i = 0; older.empty() && i < 64; ++i) {
        const std::string candidate = name_at(kNowMs - 40 * kDayMs, fmt::format("ancien {}", i));
        mkdir(".zorvik/trash/" + candidate);
        if (fs::directory_iterator(trash())->path().filename() == candidate) {
            older = candidate;
        } else {
            fs::remove(trash() / candidate);
        }
    }
    ASSERT_FALSE(older.empty());
    fs::create_hard_link(trash() / newer / "partage", trash() / older / "partage");
    write(".zorvik/trash/" + older + "/a", std::string(kUnit, 'a'));
    std::set<std::pair<dev_t, ino_t>> seen;
    const std::uint64_t all = on_disk(trash() / older, seen) + on_disk(trash() / newer, seen);
    const std::uint64_t of_newer = on_disk(trash() / newer);
    const TrimOutcome outcome = trim(of_newer);
    EXPECT_EQ(outcome.bytes_before, all);
    EXPECT_EQ(outcome.removed, 1u);
    EXPECT_EQ(outcome.bytes_after, of_newer);
    EXPECT_EQ(left(), (std::set<std::string>{newer}));
}

// The quarantine folder is never followed through a link, nor trimmed across a mount point: each
// is said in a sentence that names it, and what lies there stays.
TEST_F(QuarantineTrimTest, AQuarantineFolderThatIsALinkOrAMountPointIsLeftAlone) {
    const fs::path outside = tmp_ / "ailleurs";
    const std::string old = name_at(kNowMs - 40 * kDayMs, "vieux");
    fs::create_directories(outside);
    zorvik::testing::write_file(outside / old, "à garder");
    mkdir(".zorvik");
    fs::create_directory_symlink(outside, trash());
    auto done = trim_quarantine(*engine.root, {0, kNowMs, kWeekMs});
    ASSERT_FALSE(done);
    EXPECT_EQ(
        done.error().text,
        ".zorvik/trash est un lien symbolique : il n’est jamais suivi, un dossier est attendu à sa place");
    EXPECT_TRUE(fs::exists(outside / old));
    fs::remove(trash());
    fs::create_directory(trash());

    zorvik::testing::PrivateMounts mounts;
    if (mounts.error() == EPERM || mounts.error() == EACCES)
        GTEST_SKIP() << "no right to mount here (root needed): " << std::strerror(mounts.error());
    ASSERT_EQ(mounts.error(), 0) << std::strerror(mounts.error());
    ASSERT_TRUE(mounts.bind(outside, trash())) << std::strerror(errno);
    engine.open_root(root().string());  // in the mounts' namespace
    done = trim_quarantine(*engine.root, {0, kNowMs, kWeekMs});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, ".zorvik/trash est un point de montage : rien n’y est retiré");
    EXPECT_TRUE(fs::exists(outside / old));
}

}  // namespace
}  // namespace zorvik::sync
