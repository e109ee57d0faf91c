#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "moves_fixture.hpp"
#include "sync/plan/move_journal.hpp"
#include "sync/root/disk.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::sync {
namespace {

namespace fs = std::filesystem;
using plan_testing::MovesFixture;
using plan_testing::RemoteSpec;
using plan_testing::make_inventory;

std::string recovery(std::string_view reason) {
    return "RECOVERY_REQUIRED: " + std::string(reason) +
           " Conservez la base, le journal et .zorvik/moves ; restaurez les copies manquantes avec "
           "l’assistance avant de reprendre.";
}

const std::string kStage1 = ".zorvik/moves/00000000000040008000000000000001";
const std::string kStage2 = ".zorvik/moves/00000000000040008000000000000002";

class MoveReplay : public MovesFixture {
protected:
    using Result = std::expected<MoveOutcome, std::string>;

    Result replay(const ReplayCheckpoint& checkpoint = {}) { return replay_local_move_journal(engine, checkpoint); }

    // Replays, stopping before the step numbered `stop` (from 0). Answers whether the replay
    // stopped there; otherwise it ran to its end and its result is in `last_`.
    bool replay_stopping_at(int stop) {
        int step = 0;
        last_ = replay([&](std::string_view) { return step++ < stop; });
        return !last_ && last_.error() == kReplayStoppedText;
    }

    void store_journal(const std::vector<LocalMove>& moves) {
        ASSERT_TRUE(set_config(store(), kLocalMoveJournalKey, serialize_move_journal(moves).value()));
    }
    void store_journal_text(const std::string& text) { ASSERT_TRUE(set_config(store(), kLocalMoveJournalKey, text)); }
    std::vector<LocalMove> stored_journal() {
        auto text = config(kLocalMoveJournalKey);
        if (!text) return {};
        return parse_move_journal(*text).value();
    }

    // Two tracked files, "a" (id A) and "b" (id B), and the journal of the batch that swaps them.
    std::vector<LocalMove> start_swap() {
        write("a", "contenu a");
        write("b", "contenu b");
        track("A", "a");
        track("B", "b");
        return start({{"A", "a", "b"}, {"B", "b", "a"}});
    }
    std::vector<LocalMove> start(const std::vector<MoveLocal>& actions, const std::vector<RemoteSpec>& items = {}) {
        auto written = write_local_move_journal(engine, actions, make_inventory(items));
        EXPECT_TRUE(written) << written.error();
        return written.value_or(std::vector<LocalMove>{});
    }

    // Every file below the root, metadata folder included, by relative path.
    std::map<std::string, std::string> disk() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), root()).string();
            if (it->is_symlink()) {
                out[rel] = "<link>";
            } else if (it->is_directory()) {
                out[rel] = "<dir>";
            } else if (!it->is_regular_file()) {
                out[rel] = "<other>";
            } else {
                out[rel] = zorvik::testing::read_file(it->path());
            }
        }
        return out;
    }
    // The contents of every regular file below the root, sorted: what must never be lost.
    std::vector<std::string> contents() const {
        std::vector<std::string> out;
        for (const auto& [rel, content] : disk()) {
            if (!content.starts_with("<")) out.push_back(content);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Removes everything of the previous round: files, entries, settings and activity.
    void reset_world() {
        for (const auto& item : fs::directory_iterator(root())) fs::remove_all(item.path());
        exec("DELETE FROM entries; DELETE FROM config; DELETE FROM activity_log;");
    }

    Result last_ = MoveOutcome::Moved;
};

TEST_F(MoveReplay, NoJournalIsNothingToDo) {
    write("a", "a");
    const auto before = disk();
    EXPECT_EQ(replay(), MoveOutcome::Moved);
    EXPECT_EQ(disk(), before);  // not even the parking folder is made
}

TEST_F(MoveReplay, EmptyJournalIsDeletedWithItsStagedMark) {
    store_journal_text("[]");
    ASSERT_TRUE(set_config(store(), kLocalMoveStagedKey, "1"));
    EXPECT_EQ(replay(), MoveOutcome::Moved);
    EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);
    EXPECT_EQ(config(kLocalMoveStagedKey), std::nullopt);
    EXPECT_TRUE(fs::is_directory(at(".zorvik/moves")));
}

TEST_F(MoveReplay, UnreadableOrInconsistentJournalChangesNothing) {
    write("a", "contenu a");
    write("b", "contenu b");
    track("A", "a");
    track("B", "b");
    const LocalMove good{std::nullopt, "A", "a", "b", kStage1, std::nullopt, "u"};
    const LocalMove other{std::nullopt, "B", "b", "a", kStage2, std::nullopt, "u"};
    const auto with = [&](auto change) {
        LocalMove m = good;
        change(m);
        return std::vector<LocalMove>{m, other};
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string_view reason;
    };
    const std::string_view unreadable = "Journal de déplacement illisible.";
    const std::string_view inconsistent = "Journal de déplacement incohérent ; aucun chemin n’a été modifié.";
    const Case cases[] = {
        {"not JSON", [&] { store_journal_text("[{"); }, unreadable},
        {"record missing a key", [&] { store_journal_text(R"([{"remote_id":"A","from":"a","to":"b"}])"); }, unreadable},
        {"stage outside the parking folder", [&] { store_journal(with([](LocalMove& m) { m.stage = ".zorvik/tmp/x"; })); },
         inconsistent},
        {"stage is the parking folder itself",
         [&] { store_journal(with([](LocalMove& m) { m.stage = ".zorvik/moves/"; })); }, inconsistent},
        {"stage one level deeper",
         [&] { store_journal(with([](LocalMove& m) { m.stage = ".zorvik/moves/x/y"; })); }, inconsistent},
        {"stage that climbs out", [&] { store_journal(with([](LocalMove& m) { m.stage = ".zorvik/moves/.."; })); },
         inconsistent},
        {"empty remote id", [&] { store_journal(with([](LocalMove& m) { m.remote_id = ""; })); }, inconsistent},
        {"empty source", [&] { store_journal(with([](LocalMove& m) { m.from = ""; })); }, inconsistent},
        {"source with a doubled slash", [&] { store_journal(with([](LocalMove& m) { m.from = "x//a"; })); },
         inconsistent},
        {"source with a trailing slash", [&] { store_journal(with([](LocalMove& m) { m.from = "a/"; })); },
         inconsistent},
        {"source climbing out", [&] { store_journal(with([](LocalMove& m) { m.from = "../a"; })); }, inconsistent},
        {"destination with ..", [&] { store_journal(with([](LocalMove& m) { m.to = "x/../b"; })); }, inconsistent},
        {"destination inside the metadata folder",
         [&] { store_journal(with([](LocalMove& m) { m.to = ".zorvik/trash/b"; })); }, inconsistent},
        {"absolute destination", [&] { store_journal(with([](LocalMove& m) { m.to = "/etc/b"; })); }, inconsistent},
        {"same remote id twice", [&] { store_journal(with([](LocalMove& m) { m.remote_id = "B"; })); }, inconsistent},
        {"same source twice", [&] { store_journal(with([](LocalMove& m) { m.from = "b"; })); }, inconsistent},
        {"same destination twice, different sources",
         [&] { store_journal(with([](LocalMove& m) { m.to = "a"; })); }, inconsistent},
        {"same stage twice", [&] { store_journal(with([&](LocalMove& m) { m.stage = kStage2; })); }, inconsistent},
    };
    for (const Case& c : cases) {
        c.arrange();
        const std::string journal = config(kLocalMoveJournalKey).value();
        const auto disk_before = disk();
        const auto entries_before = dump("entries");
        EXPECT_EQ(replay(), std::unexpected(recovery(c.reason))) << c.what;
        EXPECT_EQ(disk(), disk_before) << c.what;
        EXPECT_EQ(dump("entries"), entries_before) << c.what;
        EXPECT_EQ(config(kLocalMoveJournalKey), journal) << c.what;
    }
}

TEST_F(MoveReplay, SwappedFilesArePutInPlaceWithoutOverwritingEitherOne) {
    write("a", "contenu a");
    write("b", "contenu b");
    track("A", "a");
    track("B", "b");
    start({{"A", "a", "b"}, {"B", "b", "a"}},
          {remote_item("A", "b", "racine", "uA"), remote_item("B", "a", std::nullopt, "uB")});
    EXPECT_EQ(replay(), MoveOutcome::Moved);

    EXPECT_EQ(read("a"), "contenu b");
    EXPECT_EQ(read("b"), "contenu a");
    EXPECT_EQ(tracked(), (std::vector<std::string>{"A=b", "B=a"}));
    const auto a = by_id("A").value();
    EXPECT_EQ(a.name, "b");
    EXPECT_EQ(a.parent_remote_id, "racine");
    EXPECT_EQ(a.remote_updated_at, "uA");
    EXPECT_EQ(a.local_size, 9);  // everything else of the entry is kept
    EXPECT_EQ(by_id("B")->parent_remote_id, std::nullopt);
    EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);
    EXPECT_EQ(config(kLocalMoveStagedKey), std::nullopt);
    EXPECT_TRUE(listing(".zorvik/moves").empty());
    EXPECT_FALSE(exists(".zorvik/trash"));
}

TEST_F(MoveReplay, FolderSwappedWithAFileCarriesItsContent) {
    mkdir("d");
    write("d/f.txt", "contenu f");
    write("d/g.txt", "contenu g");  // moves with its folder, without a move of its own
    write("e", "contenu e");
    track("D", "d");
    track("F", "d/f.txt");
    track("G", "d/g.txt");
    track("E", "e");
    const auto moves = start({{"D", "d", "e"}, {"E", "e", "d"}, {"F", "d/f.txt", "e/f.txt"}});
    ASSERT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves[0].remote_id, "F");
    EXPECT_EQ(moves[1].expected_hash, std::nullopt);  // the folder's record
    EXPECT_EQ(replay(), MoveOutcome::Moved);

    EXPECT_EQ(read("d"), "contenu e");
    EXPECT_EQ(read("e/f.txt"), "contenu f");
    EXPECT_EQ(read("e/g.txt"), "contenu g");
    EXPECT_EQ(tracked(), (std::vector<std::string>{"D=e", "E=d", "F=e/f.txt", "G=e/g.txt"}));
}

// A rotation across folders and an unrelated move into folders that do not exist yet, replayed
// after a crash before each step that changes the disk or the store: every resumed replay
// finishes the batch exactly.
TEST_F(MoveReplay, EveryCrashPointOfAFileBatchIsFinishedByTheNextReplay) {
    const auto arrange = [&] {
        reset_world();
        write("a.txt", "A");
        write("b.txt", "B");
        write("docs/a.txt", "C");
        write("x.txt", "X");
        track("DOCS", "docs");
        track("A", "a.txt");
        track("B", "b.txt");
        track("C", "docs/a.txt");
        track("X", "x.txt");
        start({{"A", "a.txt", "b.txt"}, {"B", "b.txt", "docs/a.txt"}, {"C", "docs/a.txt", "a.txt"},
               {"X", "x.txt", "new/deep/x.txt"}},
              {remote_item("A", "b.txt", std::nullopt, "uA"),
               remote_item("B", "a.txt", "DOCS", "uB"),
               remote_item("C", "a.txt", std::nullopt, "uC"),
               remote_item("X", "x.txt", "DEEP", "uX")});
    };
    const auto expect_finished = [&](const std::string& when) {
        EXPECT_EQ(last_, MoveOutcome::Moved) << when;
        EXPECT_EQ(read("b.txt"), "A") << when;
        EXPECT_EQ(read("docs/a.txt"), "B") << when;
        EXPECT_EQ(read("a.txt"), "C") << when;
        EXPECT_EQ(read("new/deep/x.txt"), "X") << when;
        EXPECT_FALSE(exists("x.txt")) << when;
        EXPECT_TRUE(listing(".zorvik/moves").empty()) << when;
        EXPECT_FALSE(exists(".zorvik/trash")) << when;
        EXPECT_EQ(tracked(), (std::vector<std::string>{"A=b.txt", "B=docs/a.txt", "C=a.txt", "DOCS=docs",
                                                       "X=new/deep/x.txt"}))
            << when;
        EXPECT_EQ(by_id("B")->parent_remote_id, "DOCS") << when;
        EXPECT_EQ(by_id("X")->remote_updated_at, "uX") << when;
        EXPECT_EQ(by_id("C")->name, "a.txt") << when;
        EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt) << when;
        EXPECT_EQ(config(kLocalMoveStagedKey), std::nullopt) << when;
        EXPECT_TRUE(activity_lines().empty()) << when;
    };

    int crash_points = 0;
    for (int stop = 0;; ++stop) {
        arrange();
        if (!replay_stopping_at(stop)) {
            expect_finished("without a crash");
            break;
        }
        ++crash_points;
        EXPECT_EQ(contents(), (std::vector<std::string>{"A", "B", "C", "X"})) << "crash before step " << stop;
        last_ = replay();
        expect_finished("crash before step " + std::to_string(stop));
    }
    // Four parkings and their store writes, the staged mark, four placings with two store
    // writes each, and the final clearing.
    EXPECT_EQ(crash_points, 22);
}

// The same for a crash during the replay that resumes an earlier crash.
TEST_F(MoveReplay, ACrashWhileResumingACrashIsFinishedToo) {
    const auto arrange = [&] {
        reset_world();
        start_swap();
    };
    for (int first = 0; first < 12; ++first) {
        for (int second = 0;; ++second) {
            arrange();
            ASSERT_TRUE(replay_stopping_at(first)) << first;
            const bool stopped = replay_stopping_at(second);
            if (stopped) last_ = replay();
            const std::string when = "crashes before steps " + std::to_string(first) + " and " + std::to_string(second);
            EXPECT_EQ(last_, MoveOutcome::Moved) << when;
            EXPECT_EQ(read("a"), "contenu b") << when;
            EXPECT_EQ(read("b"), "contenu a") << when;
            EXPECT_EQ(tracked(), (std::vector<std::string>{"A=b", "B=a"})) << when;
            EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt) << when;
            if (!stopped) break;
        }
    }
}

// A folder's record carries no content hash; a folder standing at its destination while its
// parked copy is gone is the one the batch placed. Every crash point is finished by the next
// replay, and at none of them is content lost.
TEST_F(MoveReplay, EveryCrashPointOfAFolderBatchIsFinishedByTheNextReplay) {
    const auto arrange = [&] {
        reset_world();
        mkdir("d");
        write("d/f.txt", "F");
        write("e", "E");
        track("D", "d");
        track("F", "d/f.txt");
        track("E", "e");
        start({{"D", "d", "e"}, {"E", "e", "d"}, {"F", "d/f.txt", "e/f.txt"}});
    };
    bool crashed_after_placing_the_folder = false;
    for (int stop = 0;; ++stop) {
        arrange();
        std::vector<std::string> steps;
        int step = 0;
        last_ = replay([&](std::string_view name) {
            steps.emplace_back(name);
            return step++ < stop;
        });
        const bool stopped = !last_ && last_.error() == kReplayStoppedText;
        const std::string when = "crash before step " + std::to_string(stop);
        // The first "place-store" follows the placing of the folder, the shallowest destination.
        if (stopped && steps.back() == "place-store" && fs::is_directory(at("e"))) {
            crashed_after_placing_the_folder = true;
        }
        if (stopped) last_ = replay();
        EXPECT_EQ(contents(), (std::vector<std::string>{"E", "F"})) << when;
        EXPECT_EQ(last_, MoveOutcome::Moved) << when;
        EXPECT_EQ(read("d"), "E") << when;
        EXPECT_EQ(read("e/f.txt"), "F") << when;
        EXPECT_EQ(tracked(), (std::vector<std::string>{"D=e", "E=d", "F=e/f.txt"})) << when;
        EXPECT_FALSE(config(kLocalMoveJournalKey).has_value()) << when;
        if (!stopped) break;
    }
    EXPECT_TRUE(crashed_after_placing_the_folder);
}

TEST_F(MoveReplay, SourceChangedBeforeAnythingMovedAbandonsTheBatch) {
    struct Case {
        const char* what;
        const char* path;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"first source edited", "a", [&] { write("a", "modifié"); }},
        {"second source edited", "b", [&] { write("b", "modifié"); }},
        {"source removed", "a", [&] { fs::remove(at("a")); }},
        {"source replaced by a folder", "a", [&] {
             fs::remove(at("a"));
             mkdir("a");
         }},
        {"source replaced by a link", "b", [&] {
             fs::remove(at("b"));
             fs::create_symlink("a", at("b"));
         }},
    };
    for (const Case& c : cases) {
        reset_world();
        start_swap();
        mkdir(".zorvik/moves");
        c.change();
        const auto before = disk();
        EXPECT_EQ(replay(), MoveOutcome::NotMoved) << c.what;
        EXPECT_EQ(disk(), before) << c.what;
        EXPECT_EQ(tracked(), (std::vector<std::string>{"A=a", "B=b"})) << c.what;
        EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt) << c.what;
        EXPECT_EQ(config(kLocalRetryPendingKey), "1") << c.what;
        EXPECT_EQ(activity_lines(), (std::vector<std::string>{std::string("move|") + c.path +
                                                        "|down|déplacement reporté : fichier modifié localement avant "
                                                        "son déplacement"}))
            << c.what;
    }
}

TEST_F(MoveReplay, SourceChangedAfterAnotherItemWasParkedIsMovedWithItsNewContent) {
    start_swap();
    // The first item is parked; the crash comes before its store write.
    ASSERT_TRUE(replay_stopping_at(1));
    write("b", "b modifié");

    // The new hash is stored before anything else moves.
    ASSERT_TRUE(replay_stopping_at(1));
    const auto journal = stored_journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].expected_hash, hash_of("b modifié"));
    EXPECT_EQ(journal[0].expected_hash, hash_of("contenu a"));

    EXPECT_EQ(replay(), MoveOutcome::Moved);
    EXPECT_EQ(read("a"), "b modifié");
    EXPECT_EQ(read("b"), "contenu a");
    EXPECT_TRUE(activity_lines().empty());
}

TEST_F(MoveReplay, DisagreementsAfterPartOfTheBatchMovedStopForAssistedRecovery) {
    struct Case {
        const char* what;
        int crash_before;  // step of the first replay that the crash precedes
        std::function<void(const std::vector<LocalMove>&)> change;
        std::string_view reason;
    };
    const Case cases[] = {
        {"a source vanished while another item is parked", 2,
         [&](const auto&) { fs::remove(at("b")); }, "Copie de déplacement introuvable ou inaccessible."},
        {"a source became a named pipe", 2,
         [&](const auto&) {
             fs::remove(at("b"));
             ASSERT_EQ(::mkfifo(at("b").c_str(), 0600), 0);
         },
         "Copie de déplacement non ordinaire."},
        {"a file source became a folder", 2, [&](const auto&) {
             fs::remove(at("b"));
             mkdir("b");
         },
         "Copie de déplacement non ordinaire."},
        {"a parked item was edited", 2, [&](const auto& moves) { write(moves[0].stage, "autre"); },
         "Le contenu de la copie de déplacement a changé."},
        {"a parked item was replaced by a link", 2,
         [&](const auto& moves) {
             fs::remove(at(moves[0].stage));
             fs::create_symlink("x", at(moves[0].stage));
         },
         "Une copie de récupération est un lien symbolique."},
        {"a placed item was edited before its store write", 6,
         [&](const auto&) { write("b", "autre"); }, "Le contenu de la copie de déplacement a changé."},
        {"a placed item vanished before its store write", 6, [&](const auto&) { fs::remove(at("b")); },
         "Copie de déplacement introuvable ou inaccessible."},
        {"an entry vanished after staging", 5, [&](const auto&) { exec("DELETE FROM entries WHERE remote_id = 'A'"); },
         "Entrée de récupération absente."},
    };
    for (const Case& c : cases) {
        reset_world();
        const auto moves = start_swap();
        ASSERT_TRUE(replay_stopping_at(c.crash_before)) << c.what;
        if (c.crash_before == 5) {  // both parked and staged: simulate the entry and the parked item gone
            fs::remove(at(moves[0].stage));
        }
        c.change(moves);
        const auto disk_before = disk();
        const auto entries_before = dump("entries");
        const auto config_before = dump("config");
        EXPECT_EQ(replay(), std::unexpected(recovery(c.reason))) << c.what;
        EXPECT_EQ(disk(), disk_before) << c.what;
        EXPECT_EQ(dump("entries"), entries_before) << c.what;
        EXPECT_EQ(dump("config"), config_before) << c.what;
        // Every later pass stops at the same point.
        EXPECT_EQ(replay(), std::unexpected(recovery(c.reason))) << c.what;
    }
}

TEST_F(MoveReplay, StagedRecordAlreadyAtItsDestinationOnlyRepeatsTheStoreStep) {
    write("b", "contenu a");
    write("a", "nouveau fichier local");  // not part of the batch any more: must stay untouched
    TrackedEntry e = synced_file("A", "b");
    e.name = "ancien";
    ASSERT_TRUE(upsert_entry(store(), e));
    store_journal({LocalMove{hash_of("autre contenu"), "A", "a", "b", kStage1, "P", "uA"}});
    ASSERT_TRUE(set_config(store(), kLocalMoveStagedKey, "1"));
    mkdir(".zorvik/moves");
    const auto before = disk();

    EXPECT_EQ(replay(), MoveOutcome::Moved);
    EXPECT_EQ(disk(), before);
    const auto a = by_id("A").value();
    EXPECT_EQ(a.rel_path, "b");
    EXPECT_EQ(a.name, "b");
    EXPECT_EQ(a.parent_remote_id, "P");
    EXPECT_EQ(a.remote_updated_at, "uA");
    EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);
}

TEST_F(MoveReplay, ADestinationTakenWhileParkedGoesToQuarantine) {
    start_swap();
    ASSERT_TRUE(replay_stopping_at(5));  // both parked and the batch marked staged
    EXPECT_EQ(config(kLocalMoveStagedKey), "1");
    write("a", "créé pendant la panne");

    EXPECT_EQ(replay(), MoveOutcome::Moved);
    EXPECT_EQ(read("a"), "contenu b");
    EXPECT_EQ(read("b"), "contenu a");
    EXPECT_EQ(quarantined_contents(), (std::vector<std::string>{"créé pendant la panne"}));
    const auto trash = listing(".zorvik/trash");
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_TRUE(trash.begin()->first.ends_with("-a")) << trash.begin()->first;
}

// A replay after a crash meets, at the instant it puts an item in its place, a file saved there
// since the occupant went into quarantine: that file stays, the replay ends with the rename's
// error and the journal waits; the next replay keeps that file in the quarantine in turn and
// finishes. The same where renameat2 takes no flags (the file is then saved before the link).
TEST_F(MoveReplay, AFileSavedAtADestinationWhileItIsPlacedIsNeverReplaced) {
    for (const bool flags : {true, false}) {
        SCOPED_TRACE(flags ? "renameat2's flags" : "no flags (NFS)");
        reset_world();
        const auto moves = start_swap();
        ASSERT_TRUE(replay_stopping_at(5));  // both parked and the batch marked staged
        write("b", "occupant d'avant");

        zorvik::testing::TakenBeforeRename user("b", "enregistré à l'instant");
        zorvik::testing::NoRenameFlags no_flags(EINVAL, user);
        {
            const ScopedDisk in_use(flags ? static_cast<Disk&>(user) : no_flags);
            EXPECT_EQ(replay(), std::unexpected("fin du déplacement b: File exists (os error 17)"));
        }
        ASSERT_TRUE(user.made());
        EXPECT_EQ(read("b"), "enregistré à l'instant");
        EXPECT_EQ(read(moves[0].stage), "contenu a");
        EXPECT_EQ(quarantined_contents(), (std::vector<std::string>{"occupant d'avant"}));
        EXPECT_TRUE(config(kLocalMoveJournalKey).has_value());

        EXPECT_EQ(replay(), MoveOutcome::Moved);
        EXPECT_EQ(read("a"), "contenu b");
        EXPECT_EQ(read("b"), "contenu a");
        EXPECT_EQ(quarantined_contents(), (std::vector<std::string>{"enregistré à l'instant", "occupant d'avant"}));
        EXPECT_EQ(tracked(), (std::vector<std::string>{"A=b", "B=a"}));
    }
}

// Where renames take no flags, a file moves by a link and then loses its old name: a crash in
// between leaves two names of one file, the source and its parking place, or the parking place and
// the destination. The next replay takes the old name away, which finishes that move: no copy of
// the item stays at its source, and none goes into the quarantine as an occupant.
TEST_F(MoveReplay, AMoveByALinkCutShortIsFinished) {
    struct Case {
        const char* what;
        int stop;     // the step before which the earlier replay stopped
        bool parked;  // the link cut short parked the item, or placed it
    };
    const Case cases[] = {{"parking", 0, true}, {"placing", 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_world();
        const auto moves = start_swap();
        ASSERT_TRUE(replay_stopping_at(c.stop));
        // A's item is placed first (equal depths keep the journal's order).
        ASSERT_EQ(moves[0].remote_id, "A");
        if (c.parked) {
            fs::create_hard_link(at("a"), at(moves[0].stage));
        } else {
            fs::create_hard_link(at(moves[0].stage), at("b"));
        }

        EXPECT_EQ(replay(), MoveOutcome::Moved);
        EXPECT_EQ(read("a"), "contenu b");
        EXPECT_EQ(read("b"), "contenu a");
        EXPECT_EQ(fs::hard_link_count(at("b")), 1u);
        EXPECT_TRUE(listing(".zorvik/moves").empty());
        EXPECT_FALSE(exists(".zorvik/trash"));
        EXPECT_EQ(tracked(), (std::vector<std::string>{"A=b", "B=a"}));
    }
}

// A file saved at the source, in the instant between the replay's look at a parking cut short
// (the source and its parking place, two names of one file) and the source's going, stays: it is
// not the item. The batch then goes on, and the save, standing where the other item goes, is kept
// in the quarantine as any occupant of a destination is.
TEST_F(MoveReplay, ASaveAtASourceWhileAParkingCutShortIsFinishedStays) {
    const auto moves = start_swap();
    ASSERT_TRUE(replay_stopping_at(0));
    ASSERT_EQ(moves[0].remote_id, "A");
    fs::create_hard_link(at("a"), at(moves[0].stage));
    // Just before the first call that removes a name (of "a", or of where it went aside).
    zorvik::testing::FailingDisk save(
        {.call = zorvik::testing::DiskCall::Unlink, .name = "a*", .before = [&] {
             write("a.enregistrement", "enregistré");
             fs::rename(at("a.enregistrement"), at("a"));
         }});
    {
        const ScopedDisk in_use(save);
        EXPECT_EQ(replay(), MoveOutcome::Moved);
    }
    EXPECT_EQ(read("a"), "contenu b");
    EXPECT_EQ(read("b"), "contenu a");
    EXPECT_EQ(fs::hard_link_count(at("b")), 1u);
    EXPECT_EQ(quarantined_contents(), (std::vector<std::string>{"enregistré"}));
    EXPECT_TRUE(listing(".zorvik/moves").empty());
    EXPECT_EQ(tracked(), (std::vector<std::string>{"A=b", "B=a"}));
}

TEST_F(MoveReplay, AParkedItemThatVanishesDuringPlacingStopsTheReplay) {
    const auto moves = start_swap();
    // Someone removes the second parked item while the first one is being placed.
    auto result = replay([&](std::string_view step) {
        if (step == "place") fs::remove(at(moves[1].stage));
        return true;
    });
    EXPECT_EQ(result, std::unexpected(recovery("Copie de déplacement disparue pendant la récupération.")));
    EXPECT_EQ(read("b"), "contenu a");
    EXPECT_TRUE(config(kLocalMoveJournalKey).has_value());
}

TEST_F(MoveReplay, CancelledHashingLeavesTheJournalForTheNextPass) {
    start_swap();
    mkdir(".zorvik/moves");
    const auto before = disk();
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(replay(), std::unexpected(std::string(kHashCancelledText)));
    EXPECT_EQ(disk(), before);
    EXPECT_TRUE(config(kLocalMoveJournalKey).has_value());

    engine.cancel_flag->store(false);
    EXPECT_EQ(replay(), MoveOutcome::Moved);
    EXPECT_EQ(read("a"), "contenu b");
}

TEST_F(MoveReplay, StoreAndRootFailuresAreReturnedAsTheirText) {
    store_journal_text("[]");
    SyncEngine rootless;
    rootless.store = store_;
    EXPECT_EQ(replay_local_move_journal(rootless), std::unexpected(std::string("racine de synchronisation non ouverte")));

    write(".zorvik", "un fichier à la place du dossier");
    auto blocked = replay();
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().starts_with("RECOVERY_REQUIRED")) << blocked.error();
    EXPECT_TRUE(config(kLocalMoveJournalKey).has_value());

    store_->poison();
    EXPECT_EQ(replay(), std::unexpected(std::string("db verrouillée")));
}

}  // namespace
}  // namespace zorvik::sync
