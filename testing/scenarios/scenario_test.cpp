// Randomized scenarios over a bounded range of seeds, and the shrunk sequences of faults that
// they found, kept as regression rows.
//
// ZORVIK_SCENARIO_SEEDS (how many seeds), ZORVIK_SCENARIO_FIRST_SEED (the first one),
// ZORVIK_SCENARIO_SECONDS (no new seed starts after that long) and ZORVIK_SCENARIO_OPS (operations
// per scenario) widen or narrow the campaign. A failing seed prints its shrunk operations as a row
// to paste into ScenarioRegressions.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scenarios/scenario.hpp"

namespace zorvik::testing {
namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

std::string lines(const std::vector<std::string>& failures) {
    std::string out;
    for (const std::string& f : failures) out += "  - " + f + "\n";
    return out;
}

TEST(Scenarios, RandomSeedsKeepEveryInvariant) {
    const std::uint64_t first = env_number("ZORVIK_SCENARIO_FIRST_SEED", 1);
    const std::uint64_t seeds = env_number("ZORVIK_SCENARIO_SEEDS", 20);
    const auto seconds = std::chrono::seconds(env_number("ZORVIK_SCENARIO_SECONDS", 0));
    const int ops = static_cast<int>(env_number("ZORVIK_SCENARIO_OPS", 30));
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t ran = 0;
    int failed = 0;
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
        if (seconds.count() > 0 && std::chrono::steady_clock::now() - started > seconds) break;
        const DrawnScenario drawn = run_drawn_scenario(seed, ops);
        ++ran;
        if (drawn.failures.empty()) continue;
        ++failed;
        const std::vector<Op> shrunk =
            shrink_scenario(drawn.ops, static_cast<int>(env_number("ZORVIK_SCENARIO_SHRINK_RUNS", 150)));
        const std::vector<std::string> still = run_scenario(shrunk);
        ADD_FAILURE() << fmt::format(
            "graine {} : {} opérations, invariants rompus :\n{}réduite à {} opérations :\n{{\"graine {}\", {}}},\n"
            "qui rompt :\n{}",
            seed, drawn.ops.size(), lines(drawn.failures), shrunk.size(), seed, format_ops(shrunk), lines(still));
        if (failed >= 3) break;
    }
    std::printf("scénarios : %llu graines à partir de %llu, %d en échec\n", static_cast<unsigned long long>(ran),
                static_cast<unsigned long long>(first), failed);
    RecordProperty("seeds", static_cast<int>(ran));
}

// Same operations, same outcome: a seed that fails can be looked at again.
TEST(Scenarios, AFormattedOperationReadsAsItsInitializer) {
    EXPECT_EQ(format_op({Op::Pass}), "{Op::Pass}");
    EXPECT_EQ(format_op({Op::LocalMove, "Docs", "E\xcc\x81te\xcc\x81"}), "{Op::LocalMove, \"Docs\", \"E\\314\\201te\\314\\201\"}");
    EXPECT_EQ(format_op({Op::RemoteWrite, "a.txt", "", 7}), "{Op::RemoteWrite, \"a.txt\", \"\", 7}");
    EXPECT_EQ(format_op({Op::Fault, "feed", "", 0}), "{Op::Fault, \"feed\"}");
}

struct Regression {
    const char* name;
    std::vector<Op> ops;
};

TEST(ScenarioRegressions, ShrunkSequencesKeepEveryInvariant) {
    const std::vector<Regression> rows = {
        {"dossier renommé en casse seule ici", {{Op::LocalMove, "Docs", "docs"}}},
        {"fichier renommé en casse seule ici", {{Op::LocalMove, "notes.txt", "Notes.txt"}}},
        {"dossier renommé en forme NFD ici", {{Op::RemoteMkdir, "\xc3\x89t\xc3\xa9"}, {Op::Pass}, {Op::LocalMove, "\xc3\x89t\xc3\xa9", "E\xcc\x81te\xcc\x81"}}},
        {"dossier renommé en casse seule là-bas", {{Op::RemoteMove, "Docs", "docs"}}},
        {"fichier renommé en casse seule là-bas", {{Op::RemoteMove, "notes.txt", "Notes.txt"}}},
        {"dossier déplacé ici", {{Op::LocalMove, "Docs", "Archives/Docs"}}},
        {"dossier déplacé ici puis casse", {{Op::LocalMove, "Docs", "Archives/Docs"}, {Op::Pass}, {Op::LocalMove, "Archives/Docs", "Archives/docs"}}},
        // A local case-only rename of a file that the service had just replaced: the local name
        // was taken for the service's spelling, and its upload failed on every pass (no such
        // file on a case-sensitive disk).
        {"graine 1", {
            {Op::RemoteWrite, "Photos/Note.txt", "", 13},
            {Op::Pass},
            {Op::RemoteWrite, "Photos/Note.txt", "", 21},
            {Op::LocalMove, "Photos/Note.txt", "Photos/note.txt"},
            {Op::Pass},
            {Op::LocalMove, "Photos/Note.txt", "Docs/Sous/Note.txt"},
        }},
        // A file and its folder renamed on the service in letter case only, then the file
        // renamed again: the local names were taken for the service's spellings, the file's
        // rename never arrived and the store tracked a path that the service no longer had.
        {"graine 4", {
            {Op::LocalMove, "Photos", "x"},
            {Op::LocalWrite, "x/rapport.pdf", "", 16},
            {Op::Pass},
            {Op::RemoteMove, "x/rapport.pdf", "x/Rapport.pdf"},
            {Op::RemoteMove, "x", "X"},
            {Op::RemoteMove, "X/Rapport.pdf", "X/b.txt"},
        }},
        // Two spellings of one name on the service: each is its own file on this disk.
        {"graine 29", {
            {Op::LocalWrite, "Archives/2024/cafe\314\201.txt", "", 23},
            {Op::Pass},
            {Op::RemoteMove, "Archives", "archives"},
            {Op::RemoteWrite, "archives/2024/caf\303\251.txt", "", 31},
        }},
        // A folder deleted here while the service moved a file out of it: the folder's trash
        // was taken to cover the file, whose own trash was dropped; the file stayed on the
        // service, known to neither side.
        {"graine 349", {
            {Op::LocalDelete, "Docs/Sous"},
            {Op::RemoteMove, "Docs/Sous/b.txt", "Archives/2024/b.txt"},
        }},
        // A folder deleted here while the service moved a subfolder out of it: the folder's
        // trash dropped the subfolder's entry, whose own trash then went out as a file's and
        // missed; the subfolder and its file stayed on the service, known to neither side.
        {"graine 10112", {
            {Op::LocalDelete, "Archives"},
            {Op::RemoteMove, "Archives/2024", "2024"},
        }},
        // A folder moved here while the service moved one of its subfolders out of it: the old
        // folder's trash dropped the subfolder's entry, whose own trash then missed.
        {"graine 2077", {
            {Op::RemoteMove, "Docs/Sous", "Sous"},
            {Op::LocalMove, "Docs", "Photos/Docs"},
        }},
        // A folder renamed here while the service moved a file out of it, and the new folder's
        // creation on the service failing once: the file's move to it failed, and the old
        // folder's trash dropped the file's entry with it; the file stayed on the service, known
        // to neither side.
        {"graine 1025", {
            {Op::LocalMove, "Docs/Sous", "Docs/Docs"},
            {Op::RemoteMove, "Docs/Sous/b.txt", "Docs/b.txt"},
            {Op::Fault, "mkdir"},
            {Op::Pass},
        }},
        // A tracked file deleted here and written again at its path before a pass: an edit to
        // the engine, so the version it replaces is the user's own overwrite (also when it was
        // renamed or moved away first, or another file moved over it).
        {"graine 50098", {
            {Op::LocalDelete, "Docs/a.txt"},
            {Op::LocalWrite, "Docs/a.txt", "", 10},
        }},
        // The same, when the only pass in between ended at an expired feed position: it never
        // looked at this side.
        {"graine 4044", {
            {Op::RemoteMove, "notes.txt", "z"},
            {Op::Pass},
            {Op::FeedReset},
            {Op::LocalDelete, "z"},
            {Op::Pass},
            {Op::LocalWrite, "z", "", 30},
        }},
        {"graine 70101", {
            {Op::LocalMove, "Docs/Sous/b.txt", "Docs/Sous/B.txt"},
            {Op::LocalDelete, "Docs/Sous/B.txt"},
            {Op::LocalWrite, "Docs/Sous/b.txt", "", 21},
        }},
        {"graine 70199", {
            {Op::LocalDelete, "Docs/Sous/b.txt"},
            {Op::LocalMove, "Docs/a.txt", "Docs/Sous/b.txt"},
        }},
        {"graine 70051", {
            {Op::RemoteWrite, "Archives/note.txt", "", 1},
            {Op::LocalMove, "Docs/a.txt", "Docs/b.txt"},
            {Op::Pass},
            {Op::LocalMove, "Docs/b.txt", "Docs/B.txt"},
            {Op::LocalMove, "Archives/note.txt", "Docs/b.txt"},
            {Op::LocalMove, "Docs/B.txt", "Archives/b.txt"},
            {Op::LocalDelete, "Archives/b.txt"},
        }},
        {"graine 80657", {
            {Op::LocalWrite, "a.txt", "", 19},
            {Op::LocalDelete, "Docs/a.txt"},
            {Op::LocalMove, "a.txt", "Docs/a.txt"},
        }},
        {"graine 90659", {
            {Op::LocalMove, "Docs/a.txt", "a.txt"},
            {Op::LocalDelete, "a.txt"},
            {Op::LocalWrite, "Docs/a.txt", "", 25},
        }},
        {"graine 90874", {
            {Op::LocalWrite, "Docs/Sous/z", "", 13},
            {Op::LocalDelete, "Docs/Sous/b.txt"},
            {Op::LocalMove, "Docs/Sous/z", "Docs/Sous/b.txt"},
        }},
        {"graine 165", {
            {Op::RemoteMove, "Archives/2024/r.txt", "Docs/Sous/r.txt"},
            {Op::LocalMove, "Archives/2024", "Archives/x"},
            {Op::LocalDelete, "Archives/x"},
        }},
        {"graine 166", {
            {Op::RemoteMove, "Archives/2024/r.txt", "Docs/r.txt"},
            {Op::LocalMove, "Archives/2024/r.txt", "r.txt"},
            {Op::LocalDelete, "r.txt"},
            {Op::LocalMove, "Archives", "Docs/Archives"},
        }},
        {"graine 321", {
            {Op::LocalWrite, "Docs/Sous/b.txt", "", 13},
            {Op::RemoteMove, "Docs/Sous/b.txt", "Archives/b.txt"},
            {Op::LocalMkdir, "Docs/Docs"},
            {Op::LocalMkdir, "Docs/Docs/E\314\201te\314\201"},
            {Op::LocalMove, "Docs/Sous", "Docs/Docs/E\314\201te\314\201/Sous"},
        }},
        {"graine 402", {
            {Op::LocalMkdir, "Docs/Sous/\303\211t\303\251"},
            {Op::LocalMove, "Archives/2024/r.txt", "Docs/Sous/r.txt"},
            {Op::LocalMove, "Archives/2024", "Docs/Sous/\303\211t\303\251/\303\211t\303\251"},
            {Op::LocalDelete, "Docs/Sous/r.txt"},
            {Op::RemoteMove, "Photos", "Archives/Photos"},
            {Op::RemoteMove, "Archives/2024/r.txt", "Archives/Photos/r.txt"},
        }},
        // A file moved and renamed here to a name that another file just took in its old
        // folder on the service: the rename, sent first, was refused on every pass.
        {"graine 504", {
            {Op::RemoteWrite, "Docs/Sous/caf\303\251.txt", "", 2},
            {Op::LocalMove, "Docs/Sous/b.txt", "Photos/caf\303\251.txt"},
        }},
        // A file deleted here while the service renamed it, and a new local file written at
        // its new name: the new file was taken for the renamed one and replaced the service's
        // version, which ended nowhere.
        {"graine 10233", {
            {Op::LocalDelete, "notes.txt"},
            {Op::RemoteMove, "notes.txt", "Note.txt"},
            {Op::LocalWrite, "Note.txt", "", 33},
        }},
        // Two spellings of one folder on the service, on a disk that keeps names byte for byte:
        // one folder was refused as if the disk folded case, while what it held kept its paths
        // and made a second local folder, untracked, that no pass could create on the service.
        {"graine 105", {
            {Op::LocalMkdir, "Vide/Docs"},
            {Op::Pass},
            {Op::RemoteMkdir, "Vide/docs"},
            {Op::RemoteWrite, "Vide/docs/a.txt", "", 27},
        }},
        {"graine 2181", {
            {Op::RemoteMkdir, "docs"},
            {Op::RemoteWrite, "docs/z", "", 27},
        }},
        {"graine 2030", {
            {Op::RemoteMkdir, "docs"},
            {Op::LocalMove, "Vide", "docs"},
        }},
        // A local rename onto the spelling of a file refused for a collision: the local file
        // stayed untracked, with other content than the service's file of that name.
        {"graine 1178", {
            {Op::RemoteWrite, "Note.txt", "", 23},
            {Op::RemoteWrite, "note.txt", "", 24},
            {Op::Pass},
            {Op::RemoteWrite, "Archives/a.txt", "", 27},
            {Op::LocalMove, "Note.txt", "note.txt"},
        }},
        // A new file on both sides at a spelling that collides with a tracked file of the
        // service: the service's one was refused, the local one stayed untracked.
        {"graine 10039", {
            {Op::RemoteWrite, "Archives/2024/R.txt", "", 26},
            {Op::LocalWrite, "Archives/2024/R.txt", "", 28},
        }},
        // A file moved and renamed on the service while it was moved here into the same folder
        // under its own name: the move went out as a move alone, and kept the service's name.
        {"graine 80526", {
            {Op::RemoteMove, "Docs/Sous/b.txt", "Archives/z"},
            {Op::LocalMove, "Docs/Sous/b.txt", "Docs/Sous/B.txt"},
            {Op::LocalMove, "Docs/Sous/B.txt", "Archives/B.txt"},
            {Op::LocalMove, "Archives/B.txt", "Archives/b.txt"},
        }},
        // A folder renamed here while the service moved a file out of it, both trashes failing:
        // the file's move was taken as applied, so the next pass let the folder's trash drop the
        // file's entry and the file stayed on the service, live and untracked.
        {"graine 80035", {
            {Op::LocalMove, "Docs", "Photos/Docs"},
            {Op::Pass},
            {Op::RemoteMove, "Photos/Docs/a.txt", "Photos/a.txt"},
            {Op::LocalWrite, "Photos/Docs/a.txt", "", 14},
            {Op::Fault, "trash"},
            {Op::LocalMove, "Photos/Docs", "Photos/E\314\201te\314\201"},
            {Op::Fault, "trash"},
            {Op::Pass},
        }},
        // A file renamed (here in letter case) or deleted here while the service moved its
        // folder, moved the file out of its subfolder and another file onto its old name: the
        // journalled move of that other file met the first one's row, carried onto the same path
        // by the subfolder's move, and every later pass failed on the store's unique path. The
        // same when the service trashed the first file instead.
        {"graine 110822", {
            {Op::RemoteMove, "Docs", "Archives/2024/Docs"},
            {Op::LocalMove, "Docs/Sous/b.txt", "Docs/Sous/B.txt"},
            {Op::RemoteMove, "Archives/2024/Docs/Sous/b.txt", "Archives/2024/Docs/b.txt"},
            {Op::RemoteMove, "Archives/2024/Docs/a.txt", "Archives/2024/Docs/Sous/b.txt"},
        }},
        {"graine 110822, supprimé ici", {
            {Op::RemoteMove, "Docs", "Archives/2024/Docs"},
            {Op::LocalDelete, "Docs/Sous/b.txt"},
            {Op::RemoteMove, "Archives/2024/Docs/Sous/b.txt", "Archives/2024/Docs/b.txt"},
            {Op::RemoteMove, "Archives/2024/Docs/a.txt", "Archives/2024/Docs/Sous/b.txt"},
        }},
        {"graine 110822, mis à la corbeille là-bas", {
            {Op::RemoteMove, "Docs", "Archives/2024/Docs"},
            {Op::RemoteTrash, "Archives/2024/Docs/Sous/b.txt"},
            {Op::RemoteMove, "Archives/2024/Docs/a.txt", "Archives/2024/Docs/Sous/b.txt"},
        }},
        // Moved or renamed on both sides to different places, one way or the other through a
        // case-only rename: the move sent to the service started from where it has the item.
        {"graine 60780", {
            {Op::RemoteWrite, "Archives/caf\303\251.txt", "", 17},
            {Op::LocalMove, "Docs/a.txt", "Docs/caf\303\251.txt"},
            {Op::RemoteMove, "Docs/a.txt", "Archives/rapport.pdf"},
        }},
        {"graine 60906", {
            {Op::RemoteMove, "Photos/p.jpg", "Archives/p.jpg"},
            {Op::FeedReset},
            {Op::Pass},
            {Op::RemoteReadOnly, "Archives/p.jpg"},
            {Op::LocalWrite, "Photos/Note.txt", "", 21},
            {Op::LocalMove, "Photos/Note.txt", "Archives/Note.txt"},
            {Op::LocalMove, "Photos/p.jpg", "Photos/Note.txt"},
            {Op::Pass},
        }},
        {"graine 110132", {
            {Op::LocalMove, "Archives/2024/r.txt", "Archives/2024/R.txt"},
            {Op::RemoteMove, "Archives/2024/r.txt", "Archives/r.txt"},
            {Op::RemoteMove, "Archives/r.txt", "Archives/R.txt"},
        }},
        {"graine 110418", {
            {Op::RemoteMove, "Docs/Sous/b.txt", "Docs/Sous/B.txt"},
            {Op::LocalMove, "Docs/Sous/b.txt", "Photos/b.txt"},
            {Op::Pass},
            {Op::Pass},
            {Op::LocalMove, "Photos/B.txt", "Photos/b.txt"},
            {Op::RemoteMove, "Photos/B.txt", "Vide/B.txt"},
            {Op::RemoteMove, "Vide/B.txt", "Vide/b.txt"},
        }},
        // The same case-only rename made on both sides, while the service renamed a folder in
        // letter case and moved a file out of it: the journal that the file leaving its moving
        // folder needs took the rename already made here for a source that vanished, and every
        // later pass failed on it ("No such file or directory").
        {"graine 100315", {
            {Op::LocalMove, "notes.txt", "Notes.txt"},
            {Op::RemoteMove, "Docs/Sous/b.txt", "b.txt"},
            {Op::RemoteMove, "Docs/Sous", "Docs/sous"},
            {Op::RemoteMove, "notes.txt", "Notes.txt"},
        }},
        // A folder renamed in letter case on both sides while the service renamed a file in it,
        // and the rename sent back to the service failed: the service's change was taken as
        // done, and the entry kept a name that the service no longer had.
        {"graine 140075", {
            {Op::RemoteMove, "Archives", "archives"},
            {Op::FeedReset},
            {Op::Pass},
            {Op::LocalMove, "Archives", "archives"},
            {Op::Fault, "rename"},
            {Op::RemoteMove, "archives/2024/r.txt", "archives/2024/cafe\314\201.txt"},
            {Op::Pass},
        }},
        // The same move made on both sides, in a pass whose moves here go through the journal
        // (a file leaving a folder that moves too): the move already made looked like a source
        // that had vanished, and every later pass failed on it.
        {"graine 131746", {
            {Op::RemoteMove, "Docs", "Archives/Docs"},
            {Op::LocalMove, "Vide", "vide"},
            {Op::RemoteMove, "Archives/Docs/Sous/b.txt", "Archives/Docs/Sous/B.txt"},
            {Op::RemoteMove, "Vide", "vide"},
        }},
        {"graine 161768", {
            {Op::LocalMkdir, "Archives/Docs"},
            {Op::LocalMove, "Archives", "docs"},
            {Op::RemoteMove, "Archives/2024/r.txt", "Photos/r.txt"},
            {Op::LocalMove, "docs/2024/r.txt", "docs/Docs/r.txt"},
            {Op::RemoteMove, "Docs", "\303\211t\303\251"},
            {Op::RemoteMove, "\303\211t\303\251/a.txt", "\303\211t\303\251/Sous/a.txt"},
            {Op::LocalMove, "docs/Docs/r.txt", "Photos/r.txt"},
        }},
        // A file the service moved out of a folder it then trashed, moved here elsewhere while
        // renames on the service fail: the service's move was taken as done.
        {"graine 160574", {
            {Op::RemoteMkdir, "Photos/Docs"},
            {Op::RemoteMove, "Docs/Sous/b.txt", "Photos/Docs/b.txt"},
            {Op::Fault, "rename"},
            {Op::RemoteTrash, "Docs"},
            {Op::LocalMove, "Docs/Sous/b.txt", "caf\303\251.txt"},
            {Op::Pass},
        }},
        // A file moved here to another folder under a new name, while the service gave that
        // name to another item of the old folder and the old name to another item of the new
        // one: neither request could go first, and every pass failed on the move.
        {"graine 180305", {
            {Op::RemoteWrite, "Archives/Note.txt", "", 5},
            {Op::Pass},
            {Op::LocalMove, "Archives/Note.txt", "Docs/cafe\314\201.txt"},
            {Op::RemoteWrite, "Archives/caf\303\251.txt", "", 20},
            {Op::RemoteMove, "Archives/Note.txt", "Archives/note.txt"},
            {Op::RemoteMove, "Archives/caf\303\251.txt", "Archives/cafe\314\201.txt"},
            {Op::RemoteWrite, "Docs/note.txt", "", 26},
        }},
        // The same from the sync root: a file moved here into a folder under the name of a file
        // that stays at the top, while the service renamed another item of that folder to its
        // old name.
        {"graine 201361", {
            {Op::RemoteWrite, "z", "", 23},
            {Op::LocalWrite, "note.txt", "", 24},
            {Op::Pass},
            {Op::RemoteMove, "Archives/2024/r.txt", "Archives/2024/z"},
            {Op::LocalMove, "z", "Archives/2024/note.txt"},
        }},
        // A file renamed here inside a read-only folder while the service moved it out of that
        // folder: the dropped rename let the service's move be taken as done, and once the
        // folder could be written the rename was sent from a place the service no longer had,
        // failing on every pass.
        {"graine 270562", {
            {Op::LocalMove, "Docs", "docs"},
            {Op::Pass},
            {Op::RemoteReadOnly, "docs/Sous"},
            {Op::RemoteMove, "docs", "Docs"},
            {Op::RemoteWrite, "Docs/Sous/z", "", 20},
            {Op::Pass},
            {Op::RemoteMove, "Docs/Sous/z", "Docs/b.txt"},
            {Op::LocalMove, "Docs/Sous/z", "Docs/Sous/a.txt"},
            {Op::Pass},
        }},
        // A file renamed here in letter case while the service moved it out of its folder, made
        // that folder read-only and renamed it in letter case: the move into the folder, dropped
        // for its read-only destination, let the service's move and rename be taken as done, and
        // the entry kept a place that the service no longer had.
        {"graine 261214", {
            {Op::RemoteMove, "Photos/p.jpg", "Archives/p.jpg"},
            {Op::RemoteReadOnly, "Photos"},
            {Op::RemoteMove, "Photos", "photos"},
            {Op::LocalMove, "Photos/p.jpg", "Photos/P.jpg"},
            {Op::Pass},
            {Op::Pass},
        }},
    };
    for (const Regression& row : rows) {
        EXPECT_EQ(run_scenario(row.ops), std::vector<std::string>{}) << row.name;
    }
}

}  // namespace
}  // namespace zorvik::testing
