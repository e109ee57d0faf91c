// The quarantine's bound: what an item counts (what the disk holds for it), which items go (oldest
// first, down to the share, never a recent one by the clock, never a name the quarantine did not
// make), how they go (a folder whole, links as themselves, read-only folders opened up), what a
// cut-short or stuck removal leaves, and when the trimming runs.

#include "sync/plan/quarantine_trim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plan_fixture.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/tests/test_values.hpp"
#include "sync_support/failing_disk.hpp"
#include "sync_support/in_child.hpp"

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
// followed).
std::uint64_t on_disk(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    std::uint64_t bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
        for (const auto& entry : fs::directory_iterator(path)) bytes += on_disk(entry.path());
    }
    return bytes;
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

// The seven days are counted by the computer's clock, and the store keeps the latest time it saw:
// while the clock reads earlier (it went back), nothing goes by age, until it catches up. The
// store notes the clock again once it is an hour past its note.
TEST_F(QuarantineTrimTest, NothingGoesWhileTheClockReadsEarlierThanTheStoreSaw) {
    engine.quarantine_bound.disk_bytes = 1000;  // a ceiling of 100 bytes
    const auto at = [&](std::int64_t now) {
        engine.quarantine_bound.now_ms = now;
        engine.quarantined_items = 1;  // due at every call
        trim_quarantine_when_due(engine);
    };
    const auto seen = [&] { return get_config(store(), "quarantine_clock_seen_at").value().value_or(""); };
    at(kNowMs);
    EXPECT_EQ(seen(), std::to_string(kNowMs));
    const std::string old = put_file(40 * kDayMs, "vieux");

    // Set back 30 days: the item is ten days old by the clock, and still stays.
    at(kNowMs - 30 * kDayMs);
    at(kNowMs - 1);
    EXPECT_EQ(left(), (std::set<std::string>{old}));
    EXPECT_EQ(seen(), std::to_string(kNowMs));
    // Caught up.
    at(kNowMs);
    EXPECT_TRUE(left().empty());

    // Between trimmings, noted again only once an hour past the note; a clock a millisecond behind
    // the note removes nothing.
    const auto not_due_at = [&](std::int64_t now) {
        engine.quarantine_bound.now_ms = now;
        engine.quarantined_items = 0;
        trim_quarantine_when_due(engine);
    };
    not_due_at(kNowMs + 60 * 60 * 1000 - 1);
    EXPECT_EQ(seen(), std::to_string(kNowMs));
    not_due_at(kNowMs + 60 * 60 * 1000);
    EXPECT_EQ(seen(), std::to_string(kNowMs + 60 * 60 * 1000));
    put_file(40 * kDayMs, "vieux");
    at(kNowMs + 60 * 60 * 1000 - 1);
    EXPECT_EQ(left().size(), 1u);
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

}  // namespace
}  // namespace zorvik::sync
