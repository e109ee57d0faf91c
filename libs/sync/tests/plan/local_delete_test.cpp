/*
 * Covers the phase that carries out deletions on the local side: an unchanged item moves into
 * quarantine, a changed one stays in place, and in both cases its rows leave the store. A test
 * usually writes files with matching entries, lets run_phase build a PlanRun and run the phase,
 * then compares the disk, the quarantine, the rows, the activity and the counters. The comparison
 * with the entry, the quarantine of a single path and the removal of a tree are also called
 * directly. Failures are provoked with SQL triggers, a poisoned store, an unavailable root or a
 * replaced Disk.
 */
#include "sync/plan/local_delete.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plan_fixture.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/root/disk.hpp"
#include "sync/tests/test_values.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kCancelled;

using plan_testing::PlanFixture;
using plan_testing::row;
using plan_testing::TargetLog;
namespace fs = std::filesystem;

// Detail of the activity row when something local was kept. The row still says "delete", because
// the store has let go of the item.
const std::string kKept = "contenu local jamais synchronisé conservé — sera renvoyé";

std::string kept_line(const std::string& rel) {
    return "info " + rel + ": modifié depuis le scan — conservé au lieu d'être supprimé";
}

// The members are public because the arrange functions of FolderCase work on the fixture from
// outside the class.
class LocalDeleteTest : public PlanFixture {
  public:
    // Each call starts with a new PlanRun, kept afterwards so that failed_ids and done can be
    // read. The stats carry over from one call to the next, so tests with several runs reset them
    // where they compare a single run.
    PhaseResult run_phase(std::vector<DeleteLocal> actions, std::uint64_t total = 0) {
        run = std::make_unique<PlanRun>(engine, inventory, stats, total ? total : actions.size());
        return run_delete_local_phase(*run, std::move(actions));
    }
    // A tracked file in sync, with its folder chain tracked as well.
    void tracked_file(const std::string& id, const std::string& rel, const std::string& content,
                      std::optional<std::string> parent = std::nullopt) {
        // The file comes first, because the entry has to agree with what is on disk.
        write(rel, content);
        TrackedEntry e = synced_file(id, rel);
        e.parent_remote_id = std::move(parent);
        put(e);
    }
    void tracked_folder(const std::string& id, const std::string& rel, std::optional<std::string> parent = std::nullopt) {
        mkdir(rel);
        put(entry(id, "folder", rel, std::move(parent)));
    }
    // Changes the file's content size without the store knowing.
    void edit(const std::string& rel) { zorvik::testing::write_file(at(rel), "contenu modifié, plus long"); }

    TargetLog log;
    RemoteInventory inventory;
    ApplyStats stats;
    // Declared after the inventory and the stats it is built from, so it is destroyed before them.
    std::unique_ptr<PlanRun> run;
};

TEST_F(LocalDeleteTest, ChangedSinceEntryComparesTimeThenSize) {
    write("f.txt", "12345");
    set_mtime("f.txt", 1'700'000'000, 500);
    const Metadata m = meta("f.txt");
    struct Case {
        std::string name;
        std::function<void(TrackedEntry&)> change;  // applied to an entry in sync
        bool changed;
    };
    // A value missing from the entry counts as a change, since nothing shows that the file is the
    // same. Times are compared below the second: 100 ns are enough.
    const Case cases[] = {
        {"in sync", [](TrackedEntry&) {}, false},
        {"other size", [](TrackedEntry& e) { e.local_size = 4; }, true},
        {"no recorded size", [](TrackedEntry& e) { e.local_size.reset(); }, true},
        {"other time", [](TrackedEntry& e) { *e.local_mtime_ns += 100; }, true},
        {"no recorded time", [](TrackedEntry& e) { e.local_mtime_ns.reset(); }, true},
    };
    for (const Case& c : cases) {
        TrackedEntry e = synced_file("r-f", "f.txt");
        c.change(e);
        put(e);
        EXPECT_EQ(local_changed_since_entry(store(), "f.txt", m), c.changed) << c.name;
    }
    EXPECT_TRUE(local_changed_since_entry(store(), "autre.txt", m));  // untracked

    // Before 1970 the file has no time: unchanged only against an entry without one.
    write("vieux.txt", "abc");
    set_mtime("vieux.txt", -10);
    TrackedEntry old = synced_file("r-v", "vieux.txt");
    ASSERT_EQ(old.local_mtime_ns, std::nullopt);
    put(old);
    EXPECT_FALSE(local_changed_since_entry(store(), "vieux.txt", meta("vieux.txt")));
    // A recorded 0 is a time, the start of 1970, and does not stand for "no time".
    old.local_mtime_ns = 0;
    put(old);
    EXPECT_TRUE(local_changed_since_entry(store(), "vieux.txt", meta("vieux.txt")));

    // Doubt keeps the file: a failed examination or an unreadable store count as changed.
    EXPECT_TRUE(unchanged_since_entry(stat_in_root(*engine.root, "f.txt"), engine, "f.txt") ==
                !local_changed_since_entry(store(), "f.txt", m));
    EXPECT_FALSE(unchanged_since_entry(stat_in_root(*engine.root, "absent"), engine, "absent"));
    store_->poison();
    EXPECT_TRUE(local_changed_since_entry(store(), "vieux.txt", meta("vieux.txt")));
}

TEST_F(LocalDeleteTest, QuarantineIfPresent) {
    write("x.txt", "x");
    EXPECT_TRUE(quarantine_if_present(engine, "x.txt").has_value());
    EXPECT_EQ(quarantined(), std::multiset<std::string>{"x.txt"});
    EXPECT_TRUE(quarantine_if_present(engine, "x.txt").has_value());  // gone: nothing to do
    EXPECT_TRUE(quarantine_if_present(engine, "dossier/absent.txt").has_value());

    // A link on the way is never walked through: an error, not a missing item.
    fs::create_directory_symlink(tmp_.path(), at("lien"));
    // An absent path counts as success, so the error must be distinct: kind Link says that the way
    // was refused, not that the item is missing.
    auto through = quarantine_if_present(engine, "lien/sync-test.db");
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().kind, IoErrorKind::Link);

    // x.txt is gone already, yet this is an error: without a root nobody can tell whether the item
    // is there.
    engine.open_root((tmp_ / "absente").string());
    EXPECT_FALSE(quarantine_if_present(engine, "x.txt").has_value());
}

TEST_F(LocalDeleteTest, UnchangedFileGoesIntoQuarantineAndItsRowsGo) {
    tracked_file("r-f", "f.txt", "f");
    ASSERT_TRUE(run_phase({{"r-f", "f.txt"}}));
    EXPECT_FALSE(exists("f.txt"));
    EXPECT_EQ(quarantined(), std::multiset<std::string>{"f.txt"});
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
    EXPECT_EQ(activity(), std::vector<ActivityEntry>{row("delete", "f.txt", "down")});
    EXPECT_EQ(stats, (ApplyStats{.deleted = 1}));
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 1, "f.txt"}}));
    EXPECT_TRUE(log.lines().empty());
}

// A file saved in place of an unchanged one while it goes into quarantine stays in its place.
// Saved before the file's own call (its rename, or where renameat2 takes no flags its link), it
// goes back from the quarantine, with the rows, and the deletion waits for the next pass; saved
// while the old name goes (no flags), the file looked at is the one in quarantine.
TEST_F(LocalDeleteTest, AFileSavedWhileItGoesIntoQuarantineStaysInPlace) {
    using zorvik::testing::DiskCall;
    // The three moments give two outcomes. If the save comes before the file has reached the
    // quarantine, the new version is what gets moved and must go back; if it comes after the link,
    // the old content is already there.
    struct Case {
        const char* what;
        bool flags;
        DiskCall call;  // the call just before which the file is saved
        bool deleted;
    };
    const Case cases[] = {
        {"renameat2's flags: its rename", true, DiskCall::Rename, false},
        {"no flags: its link", false, DiskCall::Link, false},
        {"no flags: its old name's going", false, DiskCall::Rename, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the round before left, as the checks expect exactly this round's file and
        // row.
        fs::remove_all(at(".zorvik/trash"));
        exec("DELETE FROM entries");
        tracked_file("r-f", "f.txt", "f");
        // Just before the chosen call, a new file is renamed over f.txt, the way many editors
        // save. The name then leads to another file than the one examined. fs::rename does not go
        // through the replaced Disk, so it does not set off the hook again.
        zorvik::testing::FailingDisk save({.call = c.call, .name = "f.txt", .before = [&] {
                                               write("f.enregistrement", "enregistré après le scan");
                                               fs::rename(at("f.enregistrement"), at("f.txt"));
                                           }});
        // Wraps save instead of standing beside it, so the hook still runs when the flags are
        // refused. EINVAL is what renameat2 returns where the file system does not support a flag.
        zorvik::testing::NoRenameFlags no_flags(EINVAL, save);
        stats = {};
        {
            // The block limits the replacement to the phase itself. The cast gives both branches
            // the common type Disk&, which the conditional operator could not find between two
            // unrelated classes.
            const ScopedDisk in_use(c.flags ? static_cast<Disk&>(save) : no_flags);
            ASSERT_TRUE(run_phase({{"r-f", "f.txt"}}));
        }
        EXPECT_EQ(zorvik::testing::read_file(at("f.txt")), "enregistré après le scan");
        if (c.deleted) {
            EXPECT_EQ(quarantined(), std::multiset<std::string>{"f.txt"});
            // Both versions survive: the old content "f" in quarantine, the newly saved one at its
            // path.
            EXPECT_EQ(zorvik::testing::read_file(quarantined_path("f.txt")), "f");
            EXPECT_FALSE(by_id("r-f").has_value());
            EXPECT_EQ(stats, (ApplyStats{.deleted = 1}));
        } else {
            EXPECT_TRUE(quarantined().empty());
            EXPECT_TRUE(by_id("r-f").has_value());
            // Keeping the row with the failure lets a later pass take up the deletion again.
            EXPECT_EQ(run->failed_ids, (FailedIds{"r-f"}));
            EXPECT_EQ(stats, (ApplyStats{.failed = 1}));
            EXPECT_EQ(log.lines().back(),
                      "warning suppression f.txt: " + std::string(kChangedWhileQuarantinedText));
        }
    }
}

TEST_F(LocalDeleteTest, ChangedFileStaysAndIsForgotten) {
    const std::string cases[] = {"changed", "no recorded size"};
    for (const std::string& name : cases) {
        SCOPED_TRACE(name);
        // Each round expects a single row. tracked_file also writes the file anew, because the
        // round before left it in place.
        exec("DELETE FROM activity_log");
        tracked_file("r-f", "f.txt", "f");
        if (name == "changed") {
            edit("f.txt");
        } else {
            // The file itself is untouched here: an entry without a size is enough to keep it.
            exec("UPDATE entries SET local_size = NULL");
        }
        stats = {};
        ASSERT_TRUE(run_phase({{"r-f", "f.txt"}}));
        EXPECT_TRUE(exists("f.txt"));
        EXPECT_TRUE(quarantined().empty());
        EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
        EXPECT_EQ(activity(), std::vector<ActivityEntry>{row("delete", "f.txt", "down", kKept)});
        EXPECT_EQ(stats, (ApplyStats{.deleted = 1}));
    }
    // The log is not cleared between the rounds, so both lines are there.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{kept_line("f.txt"), kept_line("f.txt")}));
}

TEST_F(LocalDeleteTest, FolderCoversItsContentAndGoesWholeWhenNothingChanged) {
    tracked_folder("r-d", "d");
    tracked_file("r-f", "d/f.txt", "f", "r-d");
    tracked_folder("r-s", "d/s", "r-d");
    tracked_file("r-g", "d/s/g.txt", "g", "r-s");
    write("d/s/Thumbs.db", "ignoré");  // ignored names go along
    write("d/x.part", "partiel");

    // The folder stands between two of its files, so the result cannot depend on a parent being
    // listed first.
    ASSERT_TRUE(run_phase({{"r-f", "d/f.txt"}, {"r-d", "d"}, {"r-g", "d/s/g.txt"}}));
    EXPECT_FALSE(exists("d"));
    // A single name, because the folder moved as one piece with its content inside.
    EXPECT_EQ(quarantined(), std::multiset<std::string>{"d"});
    const fs::path copy = quarantined_path("d");
    for (const char* rel : {"f.txt", "x.part", "s/g.txt", "s/Thumbs.db"}) EXPECT_TRUE(fs::exists(copy / rel)) << rel;
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
    // Only the folder's action ran: one report (done 1 of 3), one row, one deletion.
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 3, "d"}}));
    EXPECT_EQ(activity(), std::vector<ActivityEntry>{row("delete", "d", "down")});
    EXPECT_EQ(stats, (ApplyStats{.deleted = 1}));
}

// "a/b" begins both "a/bc" and "a/b2/c" as text but is the parent of neither, so all four actions
// run. The order follows the depth: "a/b2/c" with two slashes, then the two paths with one, then
// "z".
TEST_F(LocalDeleteTest, SiblingPathsWithACommonPrefixDoNotCoverEachOtherAndDeepestRunFirst) {
    tracked_file("r-1", "a/b", "1");
    tracked_file("r-2", "a/bc", "2");
    tracked_file("r-3", "z", "3");
    tracked_file("r-4", "a/b2/c", "4");
    ASSERT_TRUE(run_phase({{"r-3", "z"}, {"r-1", "a/b"}, {"r-2", "a/bc"}, {"r-4", "a/b2/c"}}));
    EXPECT_EQ(events, (std::vector<ProgressEvent>{
                          {"apply", 1, 4, "a/b2/c"}, {"apply", 2, 4, "a/b"}, {"apply", 3, 4, "a/bc"}, {"apply", 4, 4, "z"}}));
    EXPECT_EQ(stats, (ApplyStats{.deleted = 4}));
}

// One way to fill the folder "d" so that it cannot go whole, with what should stay in it and what
// should reach the quarantine.
struct FolderCase {
    std::string name;
    std::function<void(LocalDeleteTest&)> arrange;  // inside the tracked folder "d"
    std::set<std::string> remaining;                // what stays inside d (d itself stays)
    std::multiset<std::string> quarantined;
    // Found by GoogleTest when it prints a parameter; without it a failure would show the bytes of
    // the struct.
    friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
};

class LocalDeleteFolder : public LocalDeleteTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(LocalDeleteFolder, KeepsWhatMustStayAndTheFolderWithIt) {
    tracked_folder("r-d", "d");
    GetParam().arrange(*this);
    ASSERT_TRUE(run_phase({{"r-d", "d"}}));
    std::set<std::string> remaining;
    for (const auto& e : fs::recursive_directory_iterator(at("d"))) {
        // Folders are left out, but is_directory follows links, so a link to a folder would be
        // left out too without the second test.
        if (!e.is_directory() || e.is_symlink()) remaining.insert(e.path().lexically_relative(at("d")).string());
    }
    EXPECT_EQ(remaining, GetParam().remaining);
    EXPECT_EQ(quarantined(), GetParam().quarantined);
    // The rows of the kept files go as well. Without an entry they are like files never synced, as
    // the detail text says.
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
    EXPECT_EQ(activity(), std::vector<ActivityEntry>{row("delete", "d", "down", kKept)});
    EXPECT_EQ(stats, (ApplyStats{.deleted = 1}));
}

// The name of a case becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalDeleteFolder,
    ::testing::Values(
        FolderCase{"ChangedAndUnchanged",
                   [](LocalDeleteTest& t) {
                       t.tracked_file("r-a", "d/a.txt", "a", "r-d");
                       t.tracked_file("r-b", "d/b.txt", "b", "r-d");
                       t.edit("d/b.txt");
                   },
                   {"b.txt"},
                   {"a.txt"}},
        FolderCase{"ChangedUnchangedAndIgnored",
                   [](LocalDeleteTest& t) {
                       t.tracked_file("r-a", "d/a.txt", "a", "r-d");
                       t.tracked_file("r-b", "d/b.txt", "b", "r-d");
                       t.edit("d/b.txt");
                       // An ignored name does not hold the folder back, but it is not left behind
                       // either: it goes into quarantine beside the unchanged file.
                       t.write("d/film.mkv.part", "partiel");
                   },
                   {"b.txt"},
                   {"a.txt", "film.mkv.part"}},
        FolderCase{"UntrackedInASubfolder",
                   [](LocalDeleteTest& t) {
                       // What keeps the folder lies one level down, so both "d/s" and "d" must
                       // stay, while a.txt is still taken out of the subfolder.
                       t.tracked_folder("r-s", "d/s", "r-d");
                       t.tracked_file("r-a", "d/s/a.txt", "a", "r-s");
                       t.write("d/s/nouveau.txt", "jamais envoyé");
                   },
                   {"s/nouveau.txt"},
                   {"a.txt"}},
        FolderCase{"Link",
                   [](LocalDeleteTest& t) {
                       t.tracked_file("r-a", "d/a.txt", "a", "r-d");
                       // The link itself is what stays; its target outside the folder is not
                       // moved.
                       fs::create_symlink(t.tmp_ / "sync-test.db", t.at("d/lien"));
                   },
                   {"lien"},
                   {"a.txt"}},
        FolderCase{"NameThatIsNotText",
                   [](LocalDeleteTest& t) { t.write("d/nom-\xff.txt", "octets"); },
                   {"nom-\xff.txt"},
                   {}}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

TEST_F(LocalDeleteTest, RemoveLocalTreeRemovesAFolderItEmptied) {
    tracked_file("r-a", "d/a.txt", "a");
    tracked_file("r-b", "d/s/b.txt", "b");
    write("d/s/.DS_Store", "x");
    // True means that the folder itself is gone. Here the files go into quarantine one by one, so
    // their three names are listed and not "d" as when a folder moves whole.
    EXPECT_EQ(remove_local_tree(engine, "d", "d"), true);
    EXPECT_FALSE(exists("d"));
    EXPECT_EQ(quarantined(), (std::multiset<std::string>{"a.txt", "b.txt", ".DS_Store"}));

    // A missing folder is an error at this level, while quarantine_if_present takes a missing item
    // as done.
    auto missing = remove_local_tree(engine, "d", "d");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(subtree_has_local_changes(engine, "d", "d"));  // an error counts as a change
}

TEST_F(LocalDeleteTest, ItemAlreadyGoneOnlyLeavesTheStore) {
    // Entries only, nothing on disk. The action names just the folder, yet the row of the file
    // below it goes too, and the deletion counts as done with an empty quarantine.
    put(entry("r-d", "folder", "d"));
    put(entry("r-f", "file", "d/f.txt", "r-d"));
    ASSERT_TRUE(run_phase({{"r-d", "d"}}));
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
    EXPECT_EQ(activity(), std::vector<ActivityEntry>{row("delete", "d", "down")});
    EXPECT_EQ(stats, (ApplyStats{.deleted = 1}));
}

TEST_F(LocalDeleteTest, PathTakenOverByAnotherItemDropsOnlyTheOwnRow) {
    tracked_file("r-new", "f.txt", "nouveau");
    // The action aims at f.txt, but the store gives that path to r-new and has r-old elsewhere.
    // Acting on the path alone would put another item's file into quarantine.
    put(entry("r-old", "file", "ancien/f.txt"));
    ASSERT_TRUE(run_phase({{"r-old", "f.txt"}}));
    EXPECT_EQ(zorvik::testing::read_file(at("f.txt")), "nouveau");
    EXPECT_TRUE(quarantined().empty());
    EXPECT_EQ(texts("SELECT remote_id FROM entries"), std::vector<std::string>{"r-new"});
    // Dropping the stale row is not a deletion: no progress, no count and no activity.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(run->done, 0u);
    EXPECT_EQ(stats, ApplyStats{});
    EXPECT_TRUE(activity().empty());
}

TEST_F(LocalDeleteTest, LocalAndStoreFailuresAreCountedAndTheRunGoesOn) {
    // The quarantine folder cannot be made: the local side fails, the rows stay.
    tracked_file("r-a", "a.txt", "a");
    tracked_file("r-b", "b.txt", "b");
    edit("b.txt");
    // A plain file where the folder should be makes the quarantine fail with error 20. b.txt was
    // edited and stays in place, so it does not need the quarantine and succeeds in the same run.
    write(".zorvik", "pas un dossier");
    ASSERT_TRUE(run_phase({{"r-a", "a.txt"}, {"r-b", "b.txt"}}));
    EXPECT_TRUE(exists("a.txt"));
    EXPECT_TRUE(by_id("r-a").has_value());
    EXPECT_FALSE(by_id("r-b").has_value());  // kept in place: nothing to quarantine
    EXPECT_EQ(run->failed_ids, (FailedIds{"r-a"}));
    EXPECT_EQ(stats, (ApplyStats{.deleted = 1, .failed = 1}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning suppression a.txt: Not a directory (os error 20)",
                                                     kept_line("b.txt")}));
    fs::remove(at(".zorvik"));

    // The rows cannot be deleted: the local side is done, the failure is counted.
    fail_sql("BEFORE DELETE");
    stats = {};
    ASSERT_TRUE(run_phase({{"r-a", "a.txt"}}));
    // The local step comes before the store, so the file has already moved when the rows are
    // refused. The entry that remains is then one whose file is gone, which a later run can clear.
    EXPECT_EQ(quarantined(), std::multiset<std::string>{"a.txt"});
    EXPECT_TRUE(by_id("r-a").has_value());
    EXPECT_EQ(run->failed_ids, (FailedIds{"r-a"}));
    EXPECT_EQ(stats, (ApplyStats{.failed = 1}));
    EXPECT_EQ(log.lines().back(), "warning suppression (base) a.txt: sqlite: refus");
    exec("DROP TRIGGER refus");

    // A failed activity row changes nothing else.
    tracked_file("r-c", "c.txt", "c");
    // The activity row is only a report: losing it must not turn a finished deletion into a
    // failure.
    fail_sql("BEFORE INSERT", "activity_log");
    stats = {};
    ASSERT_TRUE(run_phase({{"r-c", "c.txt"}}));
    EXPECT_EQ(stats, (ApplyStats{.deleted = 1}));
    EXPECT_FALSE(by_id("r-c").has_value());

    // The sync root is unavailable: a local failure too.
    tracked_file("r-e", "e.txt", "e");
    // Unlike in the Conflict phase, a missing root does not end the run here; it counts against
    // each item.
    engine.open_root((tmp_ / "absente").string());
    stats = {};
    ASSERT_TRUE(run_phase({{"r-e", "e.txt"}}));
    EXPECT_EQ(stats, (ApplyStats{.failed = 1}));
    EXPECT_EQ(log.lines().back(), "warning suppression e.txt: No such file or directory (os error 2)");
}

TEST_F(LocalDeleteTest, StoreFailuresBeforeTheLocalWorkAndCancellationEndTheRun) {
    tracked_file("r-new", "f.txt", "nouveau");
    tracked_file("r-g", "g.txt", "g");
    put(entry("r-old", "file", "ancien/f.txt"));
    fail_sql("BEFORE DELETE");
    // The row of r-old is dropped before any local work, and a refusal there ends the phase with
    // the store's error. The same refusal after a file has moved is only counted. g.txt, still in
    // place, shows that nothing ran after it.
    EXPECT_EQ(run_phase({{"r-old", "f.txt"}, {"r-g", "g.txt"}}), std::unexpected(std::string("sqlite: refus")));
    EXPECT_TRUE(exists("g.txt"));
    exec("DROP TRIGGER refus");

    engine.cancel_flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(run_phase({{"r-g", "g.txt"}}), std::unexpected(kCancelled));
    EXPECT_TRUE(exists("g.txt"));
    // Lowered so that the next run reaches the store and ends with its error.
    engine.cancel_flag->store(false);

    store_->poison();
    EXPECT_EQ(run_phase({{"r-g", "g.txt"}}), std::unexpected(std::string("db verrouillée")));
    EXPECT_TRUE(exists("g.txt"));
    // Never reset in this test, so it shows that none of the three runs counted a deletion or a
    // failure.
    EXPECT_EQ(stats, ApplyStats{});
}

}  // namespace
}  // namespace zorvik::sync
