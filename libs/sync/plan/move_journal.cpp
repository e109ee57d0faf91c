/*
 * Builds, stores and reads back the list of local moves that the replay carries out.
 * write_local_move_journal plans a record for each action, sorts the records, hashes file sources
 * and saves the JSON as its last step, so an earlier error leaves the stored journal as it was.
 * parse_move_journal is the strict counterpart that reads the text back. The store helpers let
 * entries follow each rename, and end a batch either by clearing the journal or by abandoning it
 * with a request to plan again.
 */
#include "sync/plan/move_journal.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "api/log.hpp"
#include "sync/root/content_hash.hpp"
#include "sync/root/random_id.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/settings.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/model/rel_path.hpp"

namespace zorvik::sync {

namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// The length of this list is the number of values an array record must have, and its order is that
// of the indices in record_from_array: index 4, for instance, is the stage.
constexpr std::array<const char*, 7> kFieldNames = {"expected_hash", "remote_id", "from", "to",
                                                    "stage", "parent_id", "updated_at"};

// A text field of a record, or false when the value has another type.
bool read_text(const Json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

// Null is a valid value and clears the field; a number or another type makes the record invalid
// instead of being read as absent.
bool read_optional_text(const Json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

std::optional<LocalMove> record_from_array(const Json& values) {
    if (values.size() != kFieldNames.size()) return std::nullopt;
    LocalMove move;
    if (!read_optional_text(values[0], move.expected_hash) || !read_text(values[1], move.remote_id) ||
        !read_text(values[2], move.from) || !read_text(values[3], move.to) || !read_text(values[4], move.stage) ||
        !read_optional_text(values[5], move.parent_id) || !read_text(values[6], move.updated_at)) {
        return std::nullopt;
    }
    return move;
}

std::optional<LocalMove> record_from_object(const Json& object) {
    LocalMove move;
    const auto optional_field = [&](const char* key, std::optional<std::string>& out) {
        const auto it = object.find(key);
        return it == object.end() || read_optional_text(*it, out);
    };
    const auto required_field = [&](const char* key, std::string& out) {
        const auto it = object.find(key);
        return it != object.end() && read_text(*it, out);
    };
    if (!optional_field("expected_hash", move.expected_hash) || !required_field("remote_id", move.remote_id) ||
        !required_field("from", move.from) || !required_field("to", move.to) ||
        !required_field("stage", move.stage) || !optional_field("parent_id", move.parent_id) ||
        !required_field("updated_at", move.updated_at)) {
        return std::nullopt;
    }
    return move;
}

OrderedJson optional_json(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

// expected_hash stays empty here because the disk is not read; write_local_move_journal fills it
// for file sources. The random last part of the stage keeps parked items apart even when their
// names are equal.
LocalMove plan_local_move(const MoveLocal& action, const RemoteInventory& remote) {
    LocalMove move;
    move.remote_id = action.remote_id;
    move.from = action.from_rel;
    move.to = action.to_rel;
    move.stage = std::string(kMoveParkingFolder) + "/" + random_uuid_hex();
    if (const RemoteItem* item = remote.find(action.remote_id)) {
        if (item->parent_id) move.parent_id.emplace(*item->parent_id);
        move.updated_at = std::string(item->updated_at);
    }
    return move;
}

// The ordered JSON type keeps keys in insertion order, so these assignments must follow the field
// order. dump throws on text that is not valid UTF-8, which the catch turns into an error before
// anything is stored.
std::expected<std::string, std::string> serialize_move_journal(std::span<const LocalMove> moves) {
    try {
        OrderedJson journal = OrderedJson::array();
        for (const LocalMove& move : moves) {
            OrderedJson record = OrderedJson::object();
            record["expected_hash"] = optional_json(move.expected_hash);
            record["remote_id"] = move.remote_id;
            record["from"] = move.from;
            record["to"] = move.to;
            record["stage"] = move.stage;
            record["parent_id"] = optional_json(move.parent_id);
            record["updated_at"] = move.updated_at;
            journal.push_back(std::move(record));
        }
        return journal.dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::vector<LocalMove>, std::string> parse_move_journal(std::string_view text) {
    // The reader keeps the last of two equal keys; a journal holding one is refused instead,
    // since which of the two values was meant cannot be known.
    std::vector<std::set<std::string>> keys_by_object;
    bool repeated_key = false;
    const auto watch_keys = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                // One set is kept per open object, so a key repeats only within its own object:
                // "from" in two records is fine, "from" twice in one is not.
                keys_by_object.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!keys_by_object.empty()) keys_by_object.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys_by_object.empty() && !keys_by_object.back().insert(parsed.get<std::string>()).second) {
                    repeated_key = true;
                }
                break;
            default:
                break;
        }
        // False would only drop the value from the result, not fail the parse, so a repeat is
        // noted in repeated_key and refused afterwards.
        return true;
    };
    Json journal;
    try {
        journal = Json::parse(text.begin(), text.end(), watch_keys);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (repeated_key) return std::unexpected(std::string("clé répétée"));
    if (!journal.is_array()) return std::unexpected(std::string("tableau attendu"));
    std::vector<LocalMove> moves;
    moves.reserve(journal.size());
    for (const Json& value : journal) {
        std::optional<LocalMove> move;
        if (value.is_object()) {
            move = record_from_object(value);
        } else if (value.is_array()) {
            move = record_from_array(value);
        }
        // One bad record refuses the whole journal: moves of a batch depend on one another, so
        // carrying out the rest alone could put an item where another still stands.
        if (!move) return std::unexpected(std::string("enregistrement invalide"));
        moves.push_back(std::move(*move));
    }
    return moves;
}

// The row is read by its id, not by `old_path`, and handed to rename_subtree already carrying the
// new path, with its other columns unchanged.
std::expected<void, std::string> record_local_move_in_store(const SyncEngine& engine, std::string_view remote_id,
                                                            std::string_view old_path, std::string_view new_path) {
    auto entry = get_entry_by_remote_id(*engine.store, remote_id);
    if (!entry) return std::unexpected(format_db_error(entry.error()));
    if (!*entry) return std::unexpected(std::string("entrée de déplacement absente"));
    TrackedEntry moved = std::move(**entry);
    moved.rel_path = std::string(new_path);
    if (auto done = rename_subtree(*engine.store, old_path, new_path, moved); !done) {
        return std::unexpected(format_db_error(done.error()));
    }
    return {};
}

// A single statement removes both keys together. If the staged mark outlived its journal, the next
// batch would be taken for parked before its items had moved. The literals must match
// kLocalMoveJournalKey and kLocalMoveStagedKey.
std::expected<void, std::string> clear_move_journal(SyncStore& store) {
    auto done = store.with_connection([](sqlite3* db) -> DbResult<> {
        auto stmt = Statement::prepare(db, "DELETE FROM config WHERE key IN ('local_move_journal', 'local_move_staged')");
        if (!stmt) return std::unexpected(stmt.error());
        return stmt->run();
    });
    if (!done) return std::unexpected(format_db_error(done.error()));
    return {};
}

// A failure to clear the journal or to set the retry key is returned, but the activity row is best
// effort and its result is dropped.
std::expected<MoveOutcome, std::string> abandon_local_moves(const SyncEngine& engine, std::string_view from_path) {
    log::get("zorvik_sync::engine")
        ->info("{} modifié localement avant son déplacement — plan abandonné, replanification", from_path);
    if (auto cleared = clear_move_journal(*engine.store); !cleared) return std::unexpected(cleared.error());
    if (auto set = set_config(*engine.store, kLocalRetryPendingKey, "1"); !set) {
        return std::unexpected(format_db_error(set.error()));
    }
    (void)log_activity(*engine.store, "move", from_path, "down",
                       "déplacement reporté : fichier modifié localement avant son déplacement");
    return MoveOutcome::NotMoved;
}

std::expected<std::vector<LocalMove>, std::string> write_local_move_journal(const SyncEngine& engine,
                                                                            std::span<const MoveLocal> actions,
                                                                            const RemoteInventory& remote) {
    std::vector<LocalMove> moves;
    moves.reserve(actions.size());
    for (const MoveLocal& action : actions) moves.push_back(plan_local_move(action, remote));
    // Deepest sources first: parking a folder must not carry away a child that has a move of
    // its own.
    std::stable_sort(moves.begin(), moves.end(), [](const LocalMove& a, const LocalMove& b) {
        // Sources "a/b" and "a" count 2 and 1 components, so "a/b" is parked first; the other way
        // round, it would have left its recorded path along with "a".
        return component_count(a.from) > component_count(b.from);
    });
    for (LocalMove& move : moves) {
        auto root = sync_root_dir(engine);
        if (!root) return std::unexpected(std::move(root.error().text));
        auto meta = stat_in_root(**root, move.from);
        // A source that cannot be looked at fails the batch here, before this journal is stored.
        if (!meta) return std::unexpected(std::move(meta.error().text));
        // Without a hash the replay can check only that such a source exists and has an ordinary
        // type.
        if (!meta->is_file()) continue;
        auto file = open_regular_file(**root, move.from);
        if (!file) return std::unexpected(std::move(file.error().text));
        auto hash = hash_file(std::move(*file), engine.cancel_flag);
        if (!hash) return std::unexpected(hash.error().display());
        move.expected_hash = std::move(*hash);
    }
    auto text = serialize_move_journal(moves);
    if (!text) return std::unexpected(std::move(text.error()));
    // From this write on the batch is binding: the next replay acts on it, so the records must be
    // complete by now.
    if (auto set = set_config(*engine.store, kLocalMoveJournalKey, *text); !set) {
        return std::unexpected(format_db_error(set.error()));
    }
    return moves;
}

}  // namespace zorvik::sync
