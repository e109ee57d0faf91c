// The quarantine's bound: which items go (oldest first, down to the share, never a recent one,
// never a name the quarantine did not make), how they go (a folder whole, links as themselves),
// what a cut-short removal leaves and when the trimming runs.

#include "sync/plan/quarantine_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plan_fixture.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kHexId;

using plan_testing::PlanFixture;
namespace fs = std::filesystem;

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
constexpr std::int64_t kNowMs = 1'800'000'000'000;
constexpr std::int64_t kWeekMs = 7 * kDayMs;

std::string name_at(std::int64_t ms, const std::string& last) { return quarantine_name(last, ms, kHexId); }

TEST(QuarantineTimeTest, OnlyNamesTheQuarantineMakesCarryATime) {
    const std::string upper(32, 'A');
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"1700000000123-" + kHexId + "-Rapport.pdf", 1'700'000'000'123},
        {"5-" + kHexId + "-", 5},
        {"5-" + kHexId + "-a-b-c", 5},
        {name_at(42, "dossier"), 42},
        {"Rapport.pdf", std::nullopt},
        {"5-" + kHexId, std::nullopt},                    // no name part
        {"5-" + kHexId.substr(1) + "-x", std::nullopt},   // identifier too short
        {"5-" + upper + "-x", std::nullopt},           // not the lowercase digits it is made of
        {"-" + kHexId + "-x", std::nullopt},              // no time
        {"5a-" + kHexId + "-x", std::nullopt},
        {"99999999999999999999-" + kHexId + "-x", std::nullopt},  // beyond 64 bits
        {".removing-" + kHexId, std::nullopt},
    };
    for (const auto& [name, ms] : cases) EXPECT_EQ(quarantine_time(name), ms) << name;

    EXPECT_TRUE(is_removal_aside_name(removal_aside_name(kHexId)));
    EXPECT_FALSE(is_removal_aside_name(".removing-" + kHexId.substr(1)));
    EXPECT_FALSE(is_removal_aside_name(".removing-"));
    EXPECT_FALSE(is_removal_aside_name(name_at(5, "x")));
}

class QuarantineTrimTest : public PlanFixture {
  protected:
    fs::path trash() const { return at(".zorvik/trash"); }
    // A quarantined file of `size` bytes, quarantined `age_days` before kNowMs.
    std::string put_file(std::int64_t age_days, const std::string& last, std::size_t size) {
        fs::create_directories(trash());
        const std::string name = name_at(kNowMs - age_days * kDayMs, last);
        zorvik::testing::write_file(trash() / name, std::string(size, 'x'));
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
        std::int64_t age_days;
        std::string last;
        std::size_t size;
    };
    struct Case {
        std::string name;
        std::vector<Item> items;
        std::uint64_t ceiling;
        std::set<std::string> kept;  // by last name
        std::uint64_t removed;
    };
    const std::vector<Case> cases = {
        {"under the share nothing goes", {{40, "a", 100}, {30, "b", 100}}, 200, {"a", "b"}, 0},
        {"over it the oldest go first, down to the share",
         {{10, "c", 100}, {40, "a", 100}, {30, "b", 100}, {20, "d", 100}}, 250, {"c", "d"}, 2},
        {"one byte over takes one item", {{40, "a", 100}, {30, "b", 100}}, 199, {"b"}, 1},
        {"recent items never go, even over the share",
         {{40, "a", 100}, {6, "b", 100}, {0, "c", 100}}, 0, {"b", "c"}, 1},
        {"a time ahead of the clock is recent", {{-3, "futur", 100}, {40, "a", 100}}, 0, {"futur"}, 1},
        {"a large old item goes before smaller newer ones",
         {{40, "gros", 1000}, {20, "a", 10}, {10, "b", 10}}, 100, {"a", "b"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(trash());
        for (const Item& item : c.items) put_file(item.age_days, item.last, item.size);
        const TrimOutcome outcome = trim(c.ceiling);
        std::set<std::string> kept;
        for (const std::string& name : left()) kept.insert(name.substr(name.find('-', name.find('-') + 1) + 1));
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(outcome.removed, c.removed);
        EXPECT_TRUE(outcome.failures.empty());
        std::uint64_t before = 0;
        for (const Item& item : c.items) before += item.size;
        EXPECT_EQ(outcome.bytes_before, before);
    }
}

TEST_F(QuarantineTrimTest, NamesItDidNotMakeAreNeitherCountedNorTouched) {
    fs::create_directories(trash() / "mon dossier");
    zorvik::testing::write_file(trash() / "mon dossier/note.txt", std::string(5000, 'n'));
    zorvik::testing::write_file(trash() / "photo.jpg", std::string(5000, 'p'));
    zorvik::testing::write_file(trash() / ("5-" + kHexId), std::string(5000, 'q'));
    const std::string old = put_file(40, "vieux", 100);
    const std::string older = put_file(50, "plus vieux", 100);

    const TrimOutcome outcome = trim(150);
    EXPECT_EQ(outcome.bytes_before, 200u);
    EXPECT_EQ(outcome.bytes_after, 100u);
    EXPECT_EQ(left(), (std::set<std::string>{"mon dossier", "photo.jpg", "5-" + kHexId, old}));
    EXPECT_EQ(zorvik::testing::read_file(trash() / "mon dossier/note.txt"), std::string(5000, 'n'));
}

TEST_F(QuarantineTrimTest, AFolderItemIsWeighedAndRemovedWhole) {
    const std::string folder = name_at(kNowMs - 40 * kDayMs, "Projets");
    write(".zorvik/trash/" + folder + "/a.txt", std::string(60, 'a'));
    write(".zorvik/trash/" + folder + "/sous/b.txt", std::string(60, 'b'));
    mkdir(".zorvik/trash/" + folder + "/vide");
    const std::string file = put_file(30, "seul.txt", 100);

    const TrimOutcome outcome = trim(100);
    EXPECT_EQ(outcome.bytes_before, 220u);
    EXPECT_EQ(outcome.bytes_after, 100u);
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
    const std::string recent = put_file(1, "récent", 10);

    // Asked before the item, then once the first folder is emptied: the second ask stops it.
    int asks = 0;
    const TrimOutcome cut = trim(0, [&] { return ++asks >= 2; });
    EXPECT_TRUE(cut.stopped);
    EXPECT_EQ(cut.removed, 0u);
    const std::set<std::string> after_cut = left();
    ASSERT_EQ(after_cut.size(), 2u);
    EXPECT_TRUE(after_cut.contains(recent));
    EXPECT_FALSE(after_cut.contains(folder));
    const std::string aside = *std::ranges::find_if(after_cut, [](const std::string& n) { return is_removal_aside_name(n); });
    EXPECT_TRUE(fs::is_directory(trash() / aside));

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

}  // namespace
}  // namespace zorvik::sync
