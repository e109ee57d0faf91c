/*
 * Tests the stored list of planned local moves: its JSON text, how its records are built, and the
 * store changes that go with it. A move action and the inventory give a record with its own stage
 * path; writing the journal adds file hashes, sorts the records and saves them as text under one
 * config key, from which parsing gives the same records back. Recording a move changes the paths
 * of tracked entries, and clearing or abandoning removes the saved text. The text tests need no
 * fixture, while the others share an engine, a store and a root folder.
 */
#include "sync/plan/move_journal.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "moves_fixture.hpp"

namespace zorvik::sync {
namespace {

using plan_testing::MovesFixture;
using plan_testing::RemoteSpec;
using plan_testing::make_inventory;

// Each ends in 32 hex digits, but neither has the fixed digits that plan_local_move puts into a
// new stage path. Reading a journal therefore does not insist on that exact form.
const std::string kStageA = ".zorvik/moves/0123456789abcdef0123456789abcdef";
const std::string kStageB = ".zorvik/moves/fedcba9876543210fedcba9876543210";

// The arguments follow the order of the keys in the written text, which is also the order of the
// seven places in a record stored as an array.
LocalMove journal_record(std::optional<std::string> hash, std::string id, std::string from, std::string to, std::string stage,
                 std::optional<std::string> parent, std::string updated) {
    return LocalMove{std::move(hash), std::move(id), std::move(from), std::move(to), std::move(stage),
                     std::move(parent), std::move(updated)};
}

TEST(MoveJournalText, IsCompactWithEveryKeyInOrderAndNullForAbsentValues) {
    // The second record holds the awkward values: a quote that must be escaped, an accented letter
    // that is written as it is, two absent values that become null, and an empty stamp that stays
    // an empty string.
    const std::vector<LocalMove> moves = {
        journal_record("h1", "A", "a.txt", "b.txt", kStageA, "P", "u2"),
        journal_record(std::nullopt, "B", "d\"ir", "é/x", kStageB, std::nullopt, ""),
    };
    auto text = serialize_move_journal(moves);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "[{\"expected_hash\":\"h1\",\"remote_id\":\"A\",\"from\":\"a.txt\",\"to\":\"b.txt\",\"stage\":\"" + kStageA +
                  "\",\"parent_id\":\"P\",\"updated_at\":\"u2\"},"
                  "{\"expected_hash\":null,\"remote_id\":\"B\",\"from\":\"d\\\"ir\",\"to\":\"é/x\",\"stage\":\"" +
                  kStageB + "\",\"parent_id\":null,\"updated_at\":\"\"}]");
    EXPECT_EQ(serialize_move_journal({}).value(), "[]");

    // Reading the text back must give equal records, so null and the empty string have to remain
    // distinct on the way.
    auto back = parse_move_journal(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, moves);
}

TEST(MoveJournalText, WriterFailureIsReturnedAsText) {
    // A path that is not UTF-8 cannot be written as a JSON string.
    auto text = serialize_move_journal(std::vector<LocalMove>{journal_record(std::nullopt, "A", "\xff", "b", kStageA, {}, "")});
    ASSERT_FALSE(text);
    // The wording is left open; what matters is that the caller gets some text to report.
    EXPECT_FALSE(text.error().empty());
}

TEST(MoveJournalText, ReadingAcceptsEveryAllowedForm) {
    // The accepted texts below all come down to these two records. A missing key and a null one
    // both read as an absent value, so either form gives "bare".
    const LocalMove full = journal_record("h", "A", "a", "b", kStageA, "P", "u");
    const LocalMove bare = journal_record(std::nullopt, "A", "a", "b", kStageA, std::nullopt, "u");
    const std::string stage = "\"" + kStageA + "\"";
    struct Case {
        const char* what;
        std::string text;
        std::vector<LocalMove> expected;
    };
    // Key order is free in an object, and unknown keys are skipped whatever they hold. An array
    // record has no keys, so there the position alone decides: hash, id, from, to, stage, parent,
    // stamp.
    const Case cases[] = {
        {"empty journal", "[]", {}},
        {"whitespace around", " \n\t[ ] \r\n", {}},
        {"keys in another order",
         "[{\"updated_at\":\"u\",\"stage\":" + stage +
             ",\"to\":\"b\",\"from\":\"a\",\"remote_id\":\"A\",\"parent_id\":\"P\",\"expected_hash\":\"h\"}]",
         {full}},
        {"optional keys missing", "[{\"remote_id\":\"A\",\"from\":\"a\",\"to\":\"b\",\"stage\":" + stage + ",\"updated_at\":\"u\"}]",
         {bare}},
        {"optional keys null",
         "[{\"expected_hash\":null,\"remote_id\":\"A\",\"from\":\"a\",\"to\":\"b\",\"stage\":" + stage +
             ",\"parent_id\":null,\"updated_at\":\"u\"}]",
         {bare}},
        {"unknown keys ignored",
         "[{\"remote_id\":\"A\",\"from\":\"a\",\"to\":\"b\",\"stage\":" + stage +
             ",\"updated_at\":\"u\",\"extra\":{\"x\":[1,2]},\"other\":3}]",
         {bare}},
        {"record as an array", "[[\"h\",\"A\",\"a\",\"b\"," + stage + ",\"P\",\"u\"]]", {full}},
        {"array record with nulls", "[[null,\"A\",\"a\",\"b\"," + stage + ",null,\"u\"]]", {bare}},
        {"both forms mixed",
         "[[null,\"A\",\"a\",\"b\"," + stage + ",null,\"u\"], {\"remote_id\":\"A\",\"from\":\"a\",\"to\":\"b\",\"stage\":" + stage +
             ",\"updated_at\":\"u\",\"expected_hash\":\"h\",\"parent_id\":\"P\"}]",
         {bare, full}},
    };
    for (const Case& c : cases) {
        auto parsed = parse_move_journal(c.text);
        // Has to stop the test on failure, because the next line reads the value, and a failed
        // result has none.
        ASSERT_TRUE(parsed) << c.what << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.what;
    }
}

TEST(MoveJournalText, ReadingRefusesEverythingElse) {
    const std::string stage = "\"" + kStageA + "\"";
    // A valid record, as the last check of this test confirms. Many refused texts differ from it
    // in one point, so that point is what causes the refusal.
    const std::string good = "{\"remote_id\":\"A\",\"from\":\"a\",\"to\":\"b\",\"stage\":" + stage + ",\"updated_at\":\"u\"}";
    // A repeated key is refused even if it is unknown or nested, since keeping either value would
    // be a silent choice. Array records must have exactly seven places: six lacks the stamp, and
    // eight is refused although an object may carry extra keys.
    const std::pair<const char*, std::string> cases[] = {
        {"empty text", ""},
        {"not JSON", "journal"},
        {"an object instead of the array", good},
        {"text after the array", "[" + good + "] x"},
        {"a second array after the first", "[][]"},
        {"a record that is a string", "[\"a\"]"},
        {"a record that is null", "[null]"},
        {"missing remote_id", "[{\"from\":\"a\",\"to\":\"b\",\"stage\":" + stage + ",\"updated_at\":\"u\"}]"},
        {"missing updated_at", "[{\"remote_id\":\"A\",\"from\":\"a\",\"to\":\"b\",\"stage\":" + stage + "}]"},
        {"required text null", "[{\"remote_id\":null,\"from\":\"a\",\"to\":\"b\",\"stage\":" + stage + ",\"updated_at\":\"u\"}]"},
        {"number instead of text", "[{\"remote_id\":7,\"from\":\"a\",\"to\":\"b\",\"stage\":" + stage + ",\"updated_at\":\"u\"}]"},
        {"optional of the wrong type", "[{\"expected_hash\":1,\"remote_id\":\"A\",\"from\":\"a\",\"to\":\"b\",\"stage\":" +
                                           stage + ",\"updated_at\":\"u\"}]"},
        {"repeated key", "[{\"remote_id\":\"A\",\"remote_id\":\"B\",\"from\":\"a\",\"to\":\"b\",\"stage\":" + stage +
                             ",\"updated_at\":\"u\"}]"},
        {"repeated unknown key", "[{\"x\":1,\"x\":2,\"remote_id\":\"A\",\"from\":\"a\",\"to\":\"b\",\"stage\":" + stage +
                                     ",\"updated_at\":\"u\"}]"},
        {"repeated key in a nested value", "[{\"x\":{\"y\":1,\"y\":2},\"remote_id\":\"A\",\"from\":\"a\",\"to\":\"b\","
                                           "\"stage\":" + stage + ",\"updated_at\":\"u\"}]"},
        {"array record of six", "[[null,\"A\",\"a\",\"b\"," + stage + ",null]]"},
        {"array record of eight", "[[null,\"A\",\"a\",\"b\"," + stage + ",null,\"u\",\"x\"]]"},
        {"array record with a wrong type", "[[null,\"A\",\"a\",\"b\"," + stage + ",3,\"u\"]]"},
        {"not UTF-8", "[\"\xff\"]"},
    };
    // Uses EXPECT so that one wrongly accepted text does not hide the cases after it.
    for (const auto& [what, text] : cases) {
        EXPECT_FALSE(parse_move_journal(text)) << what;
    }
    // The same keys in two different records are not a repetition.
    EXPECT_TRUE(parse_move_journal("[" + good + "," + good + "]"));
}

class MoveJournalStore : public MovesFixture {};

TEST_F(MoveJournalStore, PlannedRecordTakesParentAndStampFromTheInventory) {
    const RemoteInventory remote = make_inventory({remote_item("A", "b", "P", "u7")});
    auto known = plan_local_move(MoveLocal{"A", "a", "d/b"}, remote);
    // Z is not in the inventory. Planning still gives a record, with no parent and an empty stamp,
    // and reports no failure.
    auto unknown = plan_local_move(MoveLocal{"Z", "z", "y"}, remote);

    EXPECT_EQ(known.remote_id, "A");
    EXPECT_EQ(known.from, "a");
    // The target path is the one from the action; the remote name "b" and parent "P" are not used
    // to build it.
    EXPECT_EQ(known.to, "d/b");
    EXPECT_EQ(known.parent_id, "P");
    EXPECT_EQ(known.updated_at, "u7");
    // Planning does not read the file. The hash is filled in when the journal is written.
    EXPECT_EQ(known.expected_hash, std::nullopt);
    EXPECT_EQ(unknown.parent_id, std::nullopt);
    EXPECT_EQ(unknown.updated_at, "");

    // 12 + 1 + 3 + 1 + 15 gives 32 hex digits. The fixed 4 in place 13 and one of 8, 9, a or b in
    // place 17 are the marks of a random version 4 UUID written without dashes.
    const std::regex stage_form(R"(\.zorvik/moves/[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15})");
    EXPECT_TRUE(std::regex_match(known.stage, stage_form)) << known.stage;
    EXPECT_TRUE(std::regex_match(unknown.stage, stage_form)) << unknown.stage;
    // Each record needs a stage path of its own, or two staged items would meet at the same place.
    EXPECT_NE(known.stage, unknown.stage);

    // A record whose item the inventory does not hold is stored with null and an empty stamp.
    auto text = serialize_move_journal(std::vector<LocalMove>{unknown});
    EXPECT_NE(text->find("\"parent_id\":null,\"updated_at\":\"\""), std::string::npos) << *text;
}

TEST_F(MoveJournalStore, WrittenJournalListsDeepestSourcesFirstWithFileHashes) {
    mkdir("a");
    write("a/x", "contenu x");
    write("b", "contenu b");
    // Listed in an order that must not be kept: "a" comes before "a/x", which lies inside it.
    // Moving "a" first would carry the file away from the source path in its record.
    const std::vector<MoveLocal> actions = {{"A", "a", "b"}, {"B", "b", "c"}, {"X", "a/x", "d"}};
    auto moves = write_local_move_journal(engine, actions, make_inventory({}));
    ASSERT_TRUE(moves) << moves.error();

    ASSERT_EQ(moves->size(), 3u);
    // "a/x" is one level deeper, so it moves to the front; "a" and "b" are equally deep and
    // follow.
    EXPECT_EQ((*moves)[0].from, "a/x");
    EXPECT_EQ((*moves)[1].from, "a");
    EXPECT_EQ((*moves)[2].from, "b");
    EXPECT_EQ((*moves)[0].expected_hash, hash_of("contenu x"));
    EXPECT_EQ((*moves)[1].expected_hash, std::nullopt);  // a folder
    EXPECT_EQ((*moves)[2].expected_hash, hash_of("contenu b"));

    const auto stored = config(kLocalMoveJournalKey);
    ASSERT_TRUE(stored);
    // None of the values here contains a space, so a single one would mean the text is not
    // compact.
    EXPECT_EQ(stored->find(' '), std::string::npos) << *stored;
    // The records handed back to the caller are the same as the ones saved, hashes and stage paths
    // included.
    EXPECT_EQ(parse_move_journal(*stored).value(), *moves);
    // Nothing is moved by writing the journal.
    EXPECT_EQ(read("a/x"), "contenu x");
    EXPECT_EQ(read("b"), "contenu b");
}

TEST_F(MoveJournalStore, JournalIsNotWrittenWhenASourceCannotBeHashed) {
    write("a", "a");
    // The two moves swap "a" and "b", but "b" does not exist yet. "a" could be hashed, and still
    // nothing is stored: the journal is written whole or not at all.
    const std::vector<MoveLocal> missing = {{"A", "a", "b"}, {"B", "b", "a"}};
    auto moves = write_local_move_journal(engine, missing, make_inventory({}));
    ASSERT_FALSE(moves);
    EXPECT_EQ(moves.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);

    // Now both sources exist, so the raised flag is the only thing left that can stop the hashing.
    write("b", "b");
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(true);
    auto cancelled = write_local_move_journal(engine, missing, make_inventory({}));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), kHashCancelledText);
    EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);

    // Has a store but never opened a root, which gives a text of its own instead of an operating
    // system error.
    SyncEngine rootless;
    rootless.store = store_;
    auto no_root = write_local_move_journal(rootless, missing, make_inventory({}));
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error(), "racine de synchronisation non ouverte");
}

TEST_F(MoveJournalStore, RecordingAMoveCarriesTheSubtreeAlong) {
    put(entry("D", "folder", "dir"));
    put(entry("F", "file", "dir/f"));
    put(entry("G", "file", "dir/sub/g"));
    // "dirt" begins with "dir" but is not inside it. Matching on the bare prefix would wrongly
    // rename this entry to "new/placet".
    put(entry("O", "file", "dirt"));
    ASSERT_TRUE(record_local_move_in_store(engine, "D", "dir", "new/place"));
    // The moved prefix is swapped and the rest kept: "dir/sub/g" becomes "new/place/sub/g", at any
    // depth below the folder.
    EXPECT_EQ(tracked(), (std::vector<std::string>{"D=new/place", "F=new/place/f", "G=new/place/sub/g", "O=dirt"}));
    // Only the path changes.
    EXPECT_EQ(by_id("D")->name, "dir");

    // An id without a row is an error here, not a silent success.
    auto absent = record_local_move_in_store(engine, "Z", "x", "y");
    EXPECT_EQ(absent, std::unexpected(std::string("entrée de déplacement absente")));

    // A path still held by another entry makes the whole transaction fail.
    auto taken = record_local_move_in_store(engine, "O", "dirt", "new/place/f");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("sqlite: ")) << taken.error();
    // The entry still has its old path after the refused update.
    EXPECT_EQ(by_id("O")->rel_path, "dirt");

    store_->poison();
    EXPECT_EQ(record_local_move_in_store(engine, "D", "new/place", "x"),
              std::unexpected(std::string("db verrouillée")));
}

TEST_F(MoveJournalStore, ClearingDeletesBothKeysOnly) {
    ASSERT_TRUE(set_config(store(), kLocalMoveJournalKey, "[]"));
    ASSERT_TRUE(set_config(store(), kLocalMoveStagedKey, "1"));
    // A neighbouring key that must survive, so clearing may not sweep away the other settings.
    ASSERT_TRUE(set_config(store(), "local_retry_pending", "0"));
    ASSERT_TRUE(clear_move_journal(store()));
    EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);
    EXPECT_EQ(config(kLocalMoveStagedKey), std::nullopt);
    EXPECT_EQ(config("local_retry_pending"), "0");
    EXPECT_TRUE(clear_move_journal(store()));  // nothing to delete

    store_->poison();
    EXPECT_EQ(clear_move_journal(store()), std::unexpected(std::string("db verrouillée")));
}

TEST_F(MoveJournalStore, AbandonDropsTheJournalAndAsksForANewPlan) {
    write("a", "changé");
    // An empty list is enough, as abandoning is given the path to report and drops the journal
    // whatever it holds.
    ASSERT_TRUE(set_config(store(), kLocalMoveJournalKey, "[]"));
    auto outcome = abandon_local_moves(engine, "a");
    ASSERT_TRUE(outcome);
    // Giving up is a normal outcome and not an error; an error is returned when the store cannot
    // be used, as at the end of this test.
    EXPECT_EQ(*outcome, MoveOutcome::NotMoved);
    EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);
    // This flag stays behind once the journal is gone, and it is what asks for the new plan.
    EXPECT_EQ(config(kLocalRetryPendingKey), "1");
    EXPECT_EQ(activity_lines(), (std::vector<std::string>{
                              "move|a|down|déplacement reporté : fichier modifié localement avant son déplacement"}));
    // The local edit is the reason for giving up, so the file must come through unchanged and at
    // its old path.
    EXPECT_EQ(read("a"), "changé");

    store_->poison();
    EXPECT_EQ(abandon_local_moves(engine, "a"), std::unexpected(std::string("db verrouillée")));
}

}  // namespace
}  // namespace zorvik::sync
