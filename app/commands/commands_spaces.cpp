/*
 * Maintains the state that each space keeps in its own store: the full resynchronisation, the
 * confirmation of a pending deletion plan, and the root folders left out of the synchronisation.
 * Commands that change this state first call stop_running_pass and hold its guard until they
 * return, then look up the space, open its store, write, and notify sync_wake so that the loop
 * takes up the change. Listing the folders only reads, so it takes no guard and wakes nothing. The
 * pass and these commands communicate through config keys in the space's store.
 */
#include "app/commands/commands_spaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "api/authorized.hpp"
#include "api/client.hpp"
#include "app/commands/command_frame.hpp"
#include "app/context_stores.hpp"
#include "app/errors.hpp"
#include "api/log.hpp"
#include "sync/store/settings.hpp"
#include "sync/store/store.hpp"

namespace zorvik::app {

namespace {

// A JSON array of texts, or nothing for any other value.
std::optional<std::vector<std::string>> text_array(std::string_view text) {
    // One element of another type rejects the whole array: ["a", 1] gives nothing, not ["a"].
    // Malformed JSON makes parse throw, which ends in the same empty result.
    try {
        const auto value = nlohmann::json::parse(text);
        if (!value.is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& element : value) {
            if (!element.is_string()) return std::nullopt;
            out.push_back(element.get<std::string>());
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Empties the space's tracking tables and the config keys tied to them; other config keys stay. It
// takes no guard itself, so the caller must already have stopped the running pass, as
// resync_context does.
std::expected<void, std::string> reset_context_database(AppState& state, const SyncContext& context) {
    auto store = open_context_store(state, context);
    if (!store) return std::unexpected(std::move(store.error()));

    auto reset = (*store)->with_connection([](sqlite3* db) -> sync::DbResult<> {
        // The check and the deletions share one transaction, so no journal can appear between them
        // and the deletions belong together.
        return sync::in_transaction(db, [](sqlite3* db) -> sync::DbResult<> {
            // A stored journal of local moves refuses the reset, because deleting the entries
            // would remove the state those moves refer to. EXISTS always gives one row holding 0
            // or 1, so a missing row is an error.
            auto query = sync::Statement::prepare(
                db, "SELECT EXISTS(SELECT 1 FROM config WHERE key IN ('local_move_journal','local_move_staged'))");
            if (!query) return std::unexpected(query.error());
            auto row = query->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::unexpected(sync::DbError::from_connection(db));
            if (query->int64(0) != 0)
                return std::unexpected(sync::DbError::recovery_required(std::string(kResetRefusedText)));
            // The prefix "transfer_retry:" is 15 characters long, hence the substr bounds; LIKE
            // would treat its underscore as a wildcard. Both deletion plans go too, since they
            // were drawn up from the entries being deleted.
            return sync::exec_batch(
                db,
                "DELETE FROM config WHERE substr(key,1,15) = 'transfer_retry:'; DELETE FROM entries; "
                "DELETE FROM pending_remote; DELETE FROM upload_sessions; DELETE FROM config WHERE key IN "
                "('sync_anchor','pending_deletion_plan','confirmed_deletion_plan','selective_sync_excluded_applied');");
        });
    });
    if (!reset) return std::unexpected(sync::format_db_error(reset.error()));
    return {};
}

std::expected<nlohmann::ordered_json, std::string> resync_context(AppState& state, const std::optional<std::string>& slug) {
    // Before the lookup: even an unknown space interrupts the running pass.
    const auto sync_guard = stop_running_pass(state);

    auto context = find_stored_context(state, slug);
    if (!context) return std::unexpected(std::move(context.error()));
    if (auto reset = reset_context_database(state, *context); !reset) return std::unexpected(std::move(reset.error()));
    // Reached only after the reset succeeded, so a refused reset does not wake the loop.
    state.sync_wake->notify();
    commands_log()->info("resynchronisation complète demandée pour {}", context->name);
    return nullptr;
}

std::string deletion_confirmation_message(std::size_t count, std::string_view name) {
    return fmt::format(
        "Placer {} éléments de l’espace « {} » dans la corbeille du serveur ? Cette action sera aussi "
        "synchronisée sur vos autres appareils.",
        count, name);
}

// Reads the stored plan, shows its size and, if the user agrees, copies its text to the confirmed
// key. The pending key is left in place. Cancelling writes nothing and answers null, just like a
// confirmation, so the caller cannot tell the two apart from the answer.
std::expected<nlohmann::ordered_json, std::string> confirm_deletions(AppState& state, AppHandle& handle,
                                                             const std::optional<std::string>& slug) {
    // Held while the box is open, so that the plan confirmed is the plan shown.
    const auto sync_guard = stop_running_pass(state);

    auto context = find_stored_context(state, slug);
    if (!context) return std::unexpected(std::move(context.error()));
    auto store = open_context_store(state, *context);
    if (!store) return std::unexpected(std::move(store.error()));

    auto pending = sync::get_config(**store, kPendingDeletionPlanKey);
    if (!pending) return std::unexpected(sync::format_db_error(pending.error()));
    if (!*pending) return std::unexpected(std::string(kNoPendingDeletionText));

    std::size_t count = 0;
    try {
        // Parsed only to validate and count: ["a","b"] gives 2 in the question. A plan that is not
        // an array of texts is refused before anything is shown, and a parse error returns the
        // library's message.
        const auto plan = nlohmann::json::parse(**pending);
        if (!plan.is_array()) return std::unexpected(fmt::format("tableau JSON attendu, {} reçu", plan.type_name()));
        for (const auto& element : plan) {
            if (!element.is_string())
                return std::unexpected(fmt::format("texte attendu dans le plan, {} reçu", element.type_name()));
        }
        count = plan.size();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }

    auto answer = handle.ask_confirmation("Confirmer les suppressions",
                                          deletion_confirmation_message(count, context->name),
                                          "Supprimer ces éléments", "Annuler");
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) return nullptr;

    // The text as read, byte for byte: the pass compares it with its own plan's text.
    if (auto written = sync::set_config(**store, kConfirmedDeletionPlanKey, **pending); !written)
        return std::unexpected(sync::format_db_error(written.error()));
    state.sync_wake->notify();
    return nullptr;
}

// Accepts either an object whose "results" is an array or a bare array; any other reply gives an
// empty list, not an error. The server's order is kept. Excluded ids that the reply does not
// contain are simply not shown.
nlohmann::ordered_json root_folders_json(const nlohmann::json& reply, const std::vector<std::string>& excluded) {
    const nlohmann::json* folders = nullptr;
    if (reply.is_object()) {
        if (const auto results = reply.find("results"); results != reply.end() && results->is_array())
            folders = &*results;
    } else if (reply.is_array()) {
        folders = &reply;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    if (folders == nullptr) return out;
    for (const auto& folder : *folders) {
        if (!folder.is_object()) continue;
        const auto id = folder.find("id");
        const auto name = folder.find("name");
        // Items without a textual id and name are skipped one by one, so one odd item does not
        // hide the others. A numeric id is skipped as well, since exclusions are compared as text.
        if (id == folder.end() || name == folder.end() || !id->is_string() || !name->is_string()) continue;
        const auto& id_text = id->get_ref<const std::string&>();
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["id"] = id_text;
        entry["name"] = name->get<std::string>();
        entry["excluded"] = std::find(excluded.begin(), excluded.end(), id_text) != excluded.end();
        out.push_back(std::move(entry));
    }
    return out;
}

// The request comes first, so an unreachable server ends the command before the space's store is
// opened.
std::expected<nlohmann::ordered_json, std::string> list_root_folders(AppState& state, const std::optional<std::string>& slug) {
    auto space_client = context_client(state, slug);
    if (!space_client) return std::unexpected(std::move(space_client.error()));
    auto reply = api::request_json(*space_client, api::HttpMethod::Get, "/api/v1/drive/folders/");
    if (!reply) return std::unexpected(reply.error().display());

    auto context = find_stored_context(state, slug);
    if (!context) return std::unexpected(std::move(context.error()));
    auto store = open_context_store(state, *context);
    if (!store) return std::unexpected(std::move(store.error()));

    std::vector<std::string> excluded;
    // The exclusion list is optional here: if it is absent, unreadable or not an array of texts,
    // every folder is listed with "excluded" false.
    if (auto stored = sync::get_config(**store, kSelectiveSyncExcludedKey); stored && *stored) {
        if (auto texts = text_array(**stored)) excluded = std::move(*texts);
    }
    return root_folders_json(*reply, excluded);
}

// Replaces the stored list as a whole, without merging: a folder missing from the argument is no
// longer excluded, and an empty argument stores "[]". The ids are not compared with the server's
// folders.
std::expected<nlohmann::ordered_json, std::string> set_selective_sync(AppState& state, const std::optional<std::string>& slug,
                                                              const std::vector<std::string>& excluded) {
    const auto sync_guard = stop_running_pass(state);

    auto context = find_stored_context(state, slug);
    if (!context) return std::unexpected(std::move(context.error()));
    auto store = open_context_store(state, *context);
    if (!store) return std::unexpected(std::move(store.error()));

    // Compact JSON such as ["a","b"], the form that text_array reads back for list_root_folders.
    // Invalid UTF-8 is replaced instead of making dump throw.
    const std::string value = nlohmann::json(excluded).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto written = sync::set_config(**store, kSelectiveSyncExcludedKey, value); !written)
        return std::unexpected(sync::format_db_error(written.error()));
    state.sync_wake->notify();
    return nullptr;
}

}  // namespace zorvik::app
