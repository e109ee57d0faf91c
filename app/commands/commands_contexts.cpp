/*
 * Keeps the list of synchronized spaces: merges it with the account's organisations, switches
 * spaces on and off, completes the onboarding and gives a space another folder. The list is one
 * JSON setting in the app store; a command loads it under the pass lock, and one that changes it
 * works on its copy and writes it back whole. The commands that stop the pass share one order:
 * check the roots, touch the disk, write the setting, then wake the sync loop. A failure returns
 * before the later steps, so a refused root is neither created nor stored.
 */
#include "app/commands/commands_contexts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "api/authorized.hpp"
#include "app/commands/commands_spaces.hpp"
#include "app/commands/commands_status.hpp"
#include "app/default_root.hpp"
#include "sync/root/io.hpp"
#include "sync/root/rename_no_replace.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// Only the number is passed on, not its category, so it has to be an errno value, as those of
// `create_directories` and `std::errc` are here.
std::string io_error_text(const std::error_code& ec) { return sync::os_error_text(ec.value()); }

// The first refusal of the enabled roots, in list order.
std::optional<std::string> first_refusal(const AppState& state, const std::vector<SyncContext>& contexts) {
    for (auto& refusal : check_context_roots(state, contexts)) {
        if (refusal) return std::move(*refusal);
    }
    return std::nullopt;
}

// Creates the root of every enabled space with its missing parents.
std::expected<void, std::string> create_enabled_roots(const std::vector<SyncContext>& contexts) {
    for (const SyncContext& context : contexts) {
        if (!context.enabled) continue;
        std::error_code ec;
        fs::create_directories(context.root_path, ec);
        // `create_directories` accepts a root that is a link to a folder, but a root must be a
        // real one; the error is set by hand so that the sentence still names a cause.
        if (!ec && !is_real_folder(context.root_path)) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) return std::unexpected(fmt::format("création de {}: {}", context.root_path, io_error_text(ec)));
    }
    return {};
}

// The components of a path with empty and "." ones left out, so that "/a/b/" and "/a/./b" are
// the same path as "/a/b"; letter case counts.
std::vector<std::string> path_components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        const std::string text = part.string();
        // "/a/b/" splits into "/", "a", "b" and an empty last part, which is dropped here. A ".."
        // is kept, so "/a/../b" and "/b" stay different paths.
        if (text.empty() || text == ".") continue;
        out.push_back(text);
    }
    return out;
}

// A path for a log line: between double quotes, backslashes and quotes escaped.
std::string quoted_path(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// A link whose target is gone counts as absent, and so does a path that `stat` cannot reach.
bool exists_through_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Looks at the name itself without following it: a link to a folder, a missing path and one that
// cannot be examined all answer false.
bool is_real_folder(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    return S_ISDIR(st.st_mode);
}

// The first bad element ends the parse, and no partial list is answered. {"enabled": true}
// designates the personal space, as a null slug does, while {"slug": "a"} is refused because
// "enabled" has no default. An empty array gives an empty list.
std::expected<std::vector<SyncContextUpdate>, std::string> parse_context_updates(const nlohmann::json& value) {
    if (!value.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", value.type_name()));
    std::vector<SyncContextUpdate> out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const nlohmann::json& item = value[i];
        if (!item.is_object())
            return std::unexpected(fmt::format("invalid type: {} at index {}, expected struct SyncContextUpdate",
                                               item.type_name(), i));
        SyncContextUpdate update;
        if (auto slug = item.find("slug"); slug != item.end() && !slug->is_null()) {
            if (!slug->is_string())
                return std::unexpected(
                    fmt::format("invalid type: {} at index {}, expected a string for slug", slug->type_name(), i));
            update.slug = slug->get<std::string>();
        }
        auto enabled = item.find("enabled");
        if (enabled == item.end()) return std::unexpected(fmt::format("missing field `enabled` at index {}", i));
        if (!enabled->is_boolean())
            return std::unexpected(
                fmt::format("invalid type: {} at index {}, expected a boolean for enabled", enabled->type_name(), i));
        update.enabled = enabled->get<bool>();
        out.push_back(std::move(update));
    }
    return out;
}

std::expected<void, std::string> store_sync_contexts(AppState& state, const std::vector<SyncContext>& contexts) {
    if (auto written = sync::set_config(*state.app_store, kSyncContextsKey, sync_contexts_json(contexts)); !written)
        return std::unexpected(sync::format_db_error(written.error()));
    return {};
}

std::vector<std::pair<std::string, std::string>> read_organisations(const nlohmann::json& reply) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!reply.is_object() || reply.empty()) return out;
    const nlohmann::json* source = nullptr;
    // The presence of "tenants" decides: when it is there but is no array, "memberships" is not
    // consulted and the result is empty.
    if (auto tenants = reply.find("tenants"); tenants != reply.end()) {
        if (tenants->is_array()) source = &*tenants;
    } else if (auto memberships = reply.find("memberships"); memberships != reply.end() && memberships->is_array()) {
        source = &*memberships;
    }
    if (source == nullptr) return out;
    for (const nlohmann::json& element : *source) {
        const nlohmann::json* candidate = &element;
        if (element.is_object()) {
            // The organisation is either the element itself or wrapped, as in {"tenant": {"slug":
            // "a", "name": "A"}}. Once "tenant" is present only its value is read, so a null one
            // drops the element.
            if (auto tenant = element.find("tenant"); tenant != element.end()) candidate = &*tenant;
        }
        if (!candidate->is_object()) continue;
        auto slug = candidate->find("slug");
        auto name = candidate->find("name");
        // An incomplete element is passed over, so that it does not cost the others their place in
        // the list.
        if (slug == candidate->end() || name == candidate->end() || !slug->is_string() || !name->is_string()) continue;
        out.emplace_back(slug->get<std::string>(), name->get<std::string>());
    }
    return out;
}

// Spaces already stored keep their place, root and enabled flag, even when the server no longer
// names them; new organisations are appended. Being signed out or failing to reach the server is
// no error: the list is then stored and answered without the merge.
CommandResult list_sync_contexts(AppState& state) {
    // Held from the load to the store, request included: otherwise another command could save its
    // change in between and have it overwritten by this older copy.
    auto pass = wait_for_pass(state);
    std::vector<SyncContext> contexts = load_sync_contexts(*state.app_store);
    // Noted before the personal space is added, because it also sets the flag of new
    // organisations: they start enabled on the first listing and disabled on later ones.
    const bool was_empty = contexts.empty();

    auto home = home_dir();
    if (!home) return std::unexpected(std::move(home.error()));

    if (was_empty) {
        std::string root;
        if (auto stored = sync::get_config(*state.app_store, "root_path"); stored && *stored) {
            root = std::move(**stored);
        } else {
            root = default_context_root(*state.app_store, *home, kPersonalName, std::nullopt);
        }
        contexts.push_back(SyncContext{std::nullopt, std::string(kPersonalName), true, std::move(root)});
    }

    if (auto client = signed_in_client(state)) {
        auto reply = api::request_json(*client, api::HttpMethod::Get, kAccountPath);
        if (!reply) {
            commands_log()->warn("liste des organisations indisponible: {}", reply.error().display());
        } else {
            for (auto& [slug, name] : read_organisations(*reply)) {
                // The test for a slug keeps the personal space out of the match, so an
                // organisation cannot rename it.
                auto known = std::find_if(contexts.begin(), contexts.end(),
                                          [&](const SyncContext& c) { return c.slug && *c.slug == slug; });
                if (known != contexts.end()) {
                    // Only the name follows the server. The root is left alone, so a renamed
                    // organisation keeps its folder.
                    known->name = std::move(name);
                    continue;
                }
                // Worked out first, since the next line moves the name and slug away.
                std::string root = default_context_root(*state.app_store, *home, name, slug);
                contexts.push_back(SyncContext{std::move(slug), std::move(name), was_empty, std::move(root)});
            }
        }
    }

    if (auto stored = store_sync_contexts(state, contexts); !stored) return std::unexpected(std::move(stored.error()));
    pass.unlock();
    return nlohmann::ordered_json::parse(sync_contexts_json(contexts));
}

CommandResult save_sync_contexts(AppState& state, const std::vector<SyncContextUpdate>& updates) {
    auto pass = stop_running_pass(state);
    std::vector<SyncContext> contexts = load_sync_contexts(*state.app_store);
    for (const SyncContextUpdate& update : updates) {
        // An update for an unknown slug is skipped without an error, and a space that no update
        // names keeps its flag. If a slug comes twice, the later update wins.
        if (auto index = find_context_index(contexts, update.slug)) contexts[*index].enabled = update.enabled;
    }
    // Checked once all updates are applied, so the roots are judged as the resulting set and not
    // after each switch.
    if (auto refusal = first_refusal(state, contexts)) return std::unexpected(std::move(*refusal));
    // Comes before the store: if a folder cannot be created, the stored list stays as it was,
    // though folders made before it remain.
    if (auto created = create_enabled_roots(contexts); !created) return std::unexpected(std::move(created.error()));
    if (auto stored = store_sync_contexts(state, contexts); !stored) return std::unexpected(std::move(stored.error()));
    state.sync_wake->notify();
    return nlohmann::ordered_json(nullptr);
}

CommandResult complete_onboarding(AppState& state) {
    auto pass = stop_running_pass(state);
    const std::vector<SyncContext> contexts = load_sync_contexts(*state.app_store);
    if (auto refusal = first_refusal(state, contexts)) return std::unexpected(std::move(*refusal));
    if (auto created = create_enabled_roots(contexts); !created) return std::unexpected(std::move(created.error()));
    // Written last, so that a refused root or a folder that cannot be created leaves the
    // onboarding unfinished.
    if (auto written = sync::set_config(*state.app_store, kOnboardingDoneKey, "1"); !written)
        return std::unexpected(sync::format_db_error(written.error()));
    state.sync_wake->notify();
    return nlohmann::ordered_json(nullptr);
}

// Succeeds when the paths are the same, when the folder is renamed or when the reset succeeds. The
// new root is not stored here: the caller does that after a success, and holds the pass lock
// meanwhile.
std::expected<void, std::string> move_context_root(AppState& state, const SyncContext& old_context,
                                                   const std::string& new_root, const ResetContext& reset) {
    const std::string& old_root = old_context.root_path;
    // Without this test, going from "/a/b" to "/a/b/" would find the new root already there and
    // reset the space for nothing.
    if (path_components(old_root) == path_components(new_root)) return {};

    if (is_real_folder(old_root) && !exists_through_links(new_root)) {
        std::error_code ec;
        const fs::path parent = fs::path(new_root).parent_path();
        if (!parent.empty()) fs::create_directories(parent, ec);
        // A parent that cannot be created ends the move with an error, whereas a failed rename
        // goes on to the reset.
        if (ec) return std::unexpected(io_error_text(ec));
        // One rename, never a copy: across volumes it fails and the space starts afresh. Unlike a
        // plain rename, it never replaces an empty folder that appeared there meanwhile.
        auto renamed = sync::rename_no_replace(AT_FDCWD, old_root.c_str(), AT_FDCWD, new_root.c_str());
        if (renamed) {
            commands_log()->info("dossier de {} déplacé: {} → {}", old_context.name, quoted_path(old_root),
                                 quoted_path(new_root));
            // The content moved along with its folder, so no reset is needed.
            return {};
        }
        commands_log()->warn("déplacement {} → {} impossible ({}), resync", quoted_path(old_root),
                             quoted_path(new_root), sync::os_error_text(renamed.error()));
    }
    // Reached when the old root is no real folder, when something already exists at the new one,
    // or when the rename failed. The old folder is then left where it is.
    if (!reset) return std::unexpected(std::string("réinitialisation indisponible"));
    return reset(state, old_context);
}

CommandResult choose_context_folder(AppState& state, AppHandle& handle, const std::optional<std::string>& slug,
                                    const ResetContext& reset) {
    // The picker holds no lock: a running pass goes on while the user chooses.
    auto picked = handle.pick_folder();
    if (!picked) return std::unexpected(std::move(picked.error()));
    // A closed picker without a choice answers null, before any pass is stopped.
    if (!*picked) return nlohmann::ordered_json(nullptr);

    auto pass = stop_running_pass(state);
    // Loaded only now, because the list may have changed while the picker was open.
    std::vector<SyncContext> contexts = load_sync_contexts(*state.app_store);
    auto index = find_context_index(contexts, slug);
    if (!index) return std::unexpected(std::move(index.error()));

    SyncContext& chosen = contexts[*index];
    // The picked folder is only the starting point: the root is derived from it with the space's
    // name and slug, and that root is what the command answers.
    const std::string new_root = default_context_root(*state.app_store, **picked, chosen.name, chosen.slug);
    // A copy, because `chosen` refers into the list and receives the new root below, while the
    // move and the reset need the old one.
    const SyncContext old_context = chosen;

    // Both checks count the chosen space as enabled, so that a disabled space gets a sound root too.
    auto as_enabled = contexts;
    // Set on the copy alone, so the list stored at the end keeps the space's own flag.
    as_enabled[*index].enabled = true;
    // Taken while the copy still has the old root. A refusal here means that the old folder is not
    // moved: the space is reset instead.
    const bool old_refused = first_refusal(state, as_enabled).has_value();

    chosen.root_path = new_root;
    as_enabled[*index].root_path = new_root;
    if (auto refusal = first_refusal(state, as_enabled)) return std::unexpected(std::move(*refusal));

    std::expected<void, std::string> moved;
    if (old_refused) {
        moved = reset ? reset(state, old_context) : std::unexpected(std::string("réinitialisation indisponible"));
    } else {
        moved = move_context_root(state, old_context, new_root, reset);
    }
    if (!moved) return std::unexpected(std::move(moved.error()));

    // Stored only after the move or reset succeeded; until then the setting still names the old
    // root.
    if (auto stored = store_sync_contexts(state, contexts); !stored) return std::unexpected(std::move(stored.error()));
    state.sync_wake->notify();
    return nlohmann::ordered_json(new_root);
}

CommandResult choose_context_folder(AppState& state, AppHandle& handle, const std::optional<std::string>& slug) {
    return choose_context_folder(state, handle, slug, reset_context_database);
}

}  // namespace zorvik::app
