/*
 * Takes a named call from the page to exactly one answer. The registry built at the end maps each
 * name to a body, a way of running and a rule for a second session. `invoke_handler` looks the
 * name up, checks that rule, runs the body inline or as a task, and turns exceptions into error
 * answers. Bodies decode their arguments through `CommandArgs`, whose errors share one text form,
 * and most are wrapped by `with_state` or `with_slug`, which fetch the state and the slug before
 * the body runs.
 */
#include "app/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "api/credentials.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/commands_account.hpp"
#include "app/commands/commands_contexts.hpp"
#include "app/commands/commands_folders.hpp"
#include "app/commands/commands_settings.hpp"
#include "app/commands/commands_spaces.hpp"
#include "app/commands/commands_status.hpp"
#include "app/errors.hpp"
#include "app/updates/updates.hpp"
#include "app/other_session.hpp"
#include "sync/root/internal_error.hpp"

namespace zorvik::app {

namespace {

// Names the JSON kind for error texts. Integers, unsigned integers and floats are separate
// nlohmann types and share the default branch, so 3 and 3.5 both read as "number".
std::string_view json_kind(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "number";
    }
}

std::string wrong_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_kind(value), expected);
}

}  // namespace

// For `set_paused` called with "paused" set to the string "yes", the full text is: invalid args
// `paused` for command `set_paused`: invalid type: string, expected a boolean.
std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Returns a pointer into the call's own arguments, valid only while they live, so the public
// readers copy the value out. A key that is present with null counts as found here; the typed
// readers then reject it as "invalid type: null".
std::expected<const nlohmann::json*, std::string> CommandArgs::required(std::string_view key) const {
    if (!args_.is_object()) return std::unexpected(invalid(key, wrong_type(args_, "a map of arguments")));
    const auto it = args_.find(key);
    if (it == args_.end()) {
        return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    return &*it;
}

std::expected<std::optional<std::string>, std::string> CommandArgs::slug() const {
    // Unlike `required`, arguments that are not an object are accepted here, so a command without
    // other arguments can be called with none at all and means the personal space.
    if (!args_.is_object()) return std::nullopt;
    const auto it = args_.find("slug");
    if (it == args_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(invalid("slug", wrong_type(*it, "a string or null")));
    return it->get<std::string>();
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    // No conversion is attempted: 1 and "true" are both refused, since only a JSON true or false
    // passes.
    if (!(*value)->is_boolean()) return std::unexpected(invalid(key, wrong_type(**value, "a boolean")));
    return (*value)->get<bool>();
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(invalid(key, wrong_type(**value, "a string")));
    return (*value)->get<std::string>();
}

// All or nothing: the first item that is not a string fails the whole call, and the error names
// the key but not the item's position. An empty array is valid and gives an empty vector, whereas
// a missing key is an error.
std::expected<std::vector<std::string>, std::string> CommandArgs::texts(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_array()) return std::unexpected(invalid(key, wrong_type(**value, "a sequence of strings")));
    std::vector<std::string> out;
    for (const auto& item : **value) {
        if (!item.is_string()) return std::unexpected(invalid(key, wrong_type(item, "a string")));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::expected<nlohmann::json, std::string> CommandArgs::value(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    // Copies the JSON, so the caller's value does not depend on the arguments staying alive.
    return **value;
}

std::expected<std::shared_ptr<AppState>, std::string> CommandInput::state() const {
    // The caller receives a share in the state's ownership, which keeps the state alive for as
    // long as the command holds it.
    if (auto state = host_.state()) return state;
    return std::unexpected(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        command_));
}

// The `false` sets `runs_inline`. Assigning through the map's index means that registering a name
// a second time silently replaces the earlier entry.
void CommandRegistry::add_task(std::string name, CommandBody body, WhileOtherSession rule) {
    entries_[std::move(name)] = Entry{std::move(body), false, rule};
}

void CommandRegistry::add_inline(std::string name, CommandBody body, WhileOtherSession rule) {
    entries_[std::move(name)] = Entry{std::move(body), true, rule};
}

// The map's transparent comparator allows a lookup by string_view without building a string. The
// returned pointer refers to the map's own node, so it stays valid when other names are added, but
// not once the registry is gone.
const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    // The map is ordered, so the names come out sorted, not in the order of registration.
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// The answer of one call, given once: the body's, or the failure to start its task; any later
// one is dropped.
class AnswerOnce {
  public:
    explicit AnswerOnce(std::function<void(CommandResult)> resolve) : resolve_(std::move(resolve)) {}
    void operator()(CommandResult result) {
        // `exchange` sets the flag and returns its former value in one atomic step. If two threads
        // arrive together, just one sees false and calls `resolve_`; the other's result is
        // dropped.
        if (!given_.exchange(true)) resolve_(std::move(result));
    }

  private:
    std::function<void(CommandResult)> resolve_;
    std::atomic<bool> given_{false};
};

}  // namespace

// The return value says only whether the name was found. A command that is refused, fails or
// cannot be started still gives true, and its error goes through `resolve`.
bool invoke_handler(const CommandRegistry& registry, ShellHost& host, CommandCall call) {
    const auto* entry = registry.find(call.name);
    if (entry == nullptr) return false;
    const bool refused_meanwhile = entry->while_other_session == WhileOtherSession::Refused;
    // `resolve` is moved out before the rest of `call` moves into the closure below; the other
    // order would leave an empty function here. The object is shared because both the task and the
    // handler for a failed start need it.
    auto answer = std::make_shared<AnswerOnce>(std::move(call.resolve));
    // The body and the rule are copied into the closure, so a task still running does not need the
    // registry entry. The host is captured by reference and must outlive every task started here.
    auto run = [body = entry->body, refused_meanwhile, &host, call = std::move(call), answer]() mutable {
        CommandInput input(call.name, call.args, host);
        // A lambda called on the spot lets the refusal, the body and the catch branches each
        // return a result, while the answer is given in a single place below.
        CommandResult result = [&]() -> CommandResult {
            // Nothing written behind the back of the instance that syncs in another session.
            if (auto state = host.state(); refused_meanwhile && state) {
                if (auto notice = other_session_notice(*state)) return std::unexpected(notice->text());
            }
            // Nothing a body throws may end the process or leave the call unanswered.
            try {
                return body(input);
            } catch (const std::exception& e) {
                return std::unexpected(std::string(e.what()));
            } catch (...) {
                return std::unexpected(sync::internal_error_text());
            }
        }();
        (*answer)(std::move(result));
    };
    if (entry->runs_inline) {
        // Runs on the calling thread, so the caller has its answer before this function returns.
        run();
    } else {
        // A task that cannot be started (no thread left to run it) still answers its call.
        host.spawn(std::move(run), [answer](const std::string& text) { (*answer)(std::unexpected(text)); });
    }
    return true;
}

namespace {

// A command whose body needs the application state only.
template <class F>
CommandBody with_state(F body) {
    // The local shared pointer keeps the state alive until the body returns, so the body may take
    // a plain reference. If no state is registered, the body does not run and the bridge's error
    // is the answer.
    return [body](CommandInput& input) -> CommandResult {
        auto state = input.state();
        if (!state) return std::unexpected(state.error());
        return body(**state, input);
    };
}

// Turns a body's own result into a command answer.
template <class T>
CommandResult answer(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    // A void success has no value to convert and becomes JSON null. The branch must be `if
    // constexpr`, because the other one would not compile for an expected<void>.
    if constexpr (std::is_void_v<T>) {
        return nlohmann::ordered_json(nullptr);
    } else {
        return nlohmann::ordered_json(std::move(*result));
    }
}

}  // namespace

CommandRegistry program_commands() { return program_commands(program_updates()); }

// Commands added without a rule are refused while another session runs the program, so a new
// command is restricted until it is marked `Runs`. The update commands each capture a copy of the
// `updates` pointer, so they work on the same object and keep it alive as long as their entries
// exist.
CommandRegistry program_commands(std::shared_ptr<Updates> updates) {
    CommandRegistry registry;
    registry.add_task("login", with_state([](AppState& state, CommandInput& input) -> CommandResult {
        auto user = login(state, input.handle(), api::kCallbackTimeLimit,
                          [](bool unlock) { return api::secret_service_state(unlock); });
        if (!user) return std::unexpected(user.error());
        return serialize_signed_in_user(*user);
    }));
    registry.add_task("logout", with_state([](AppState& state, CommandInput& input) -> CommandResult {
                          return logout(state, input.handle());
                      }));
    // `get_app_status` returns plain JSON, so the lambda states CommandResult as its return type
    // to get the conversion.
    registry.add_task(
        "get_app_status",
        with_state([](AppState& state, CommandInput&) -> CommandResult { return get_app_status(state); }),
        WhileOtherSession::Runs);
    registry.add_task("get_sync_status",
                      with_state([](AppState& state, CommandInput&) { return get_sync_status(state); }),
                      WhileOtherSession::Runs);
    registry.add_task("get_paused", with_state([](AppState& state, CommandInput&) -> CommandResult {
                          return nlohmann::ordered_json(get_paused(state));
                      }),
                      WhileOtherSession::Runs);
    registry.add_task("set_paused", with_state([](AppState& state, CommandInput& input) -> CommandResult {
                          auto paused = input.args().boolean("paused");
                          if (!paused) return std::unexpected(paused.error());
                          return set_paused(state, input.handle(), *paused);
                      }));
    registry.add_task("sync_now", with_state([](AppState& state, CommandInput&) { return sync_now(state); }));
    registry.add_task("list_sync_contexts",
                      with_state([](AppState& state, CommandInput&) { return list_sync_contexts(state); }));
    registry.add_task("save_sync_contexts", with_state([](AppState& state, CommandInput& input) -> CommandResult {
                          // The value is decoded in two steps: `value` only checks that the key
                          // exists, and `parse_context_updates` checks its shape. A reason from
                          // the second step goes through `invalid`, so the page sees the same
                          // error form either way.
                          auto value = input.args().value("contexts");
                          if (!value) return std::unexpected(value.error());
                          auto updates = parse_context_updates(*value);
                          if (!updates) return std::unexpected(input.args().invalid("contexts", updates.error()));
                          return save_sync_contexts(state, *updates);
                      }));
    registry.add_task("complete_onboarding",
                      with_state([](AppState& state, CommandInput&) { return complete_onboarding(state); }));

    // Commands about one space, named by its slug (null for the personal space).
    auto with_slug = [](auto body) {
        // The state is fetched first, then the slug is decoded, so a missing state is reported
        // before a badly typed slug. `*slug` unwraps only the decoding result; the optional inside
        // may still be empty, which bodies receive as the personal space.
        return with_state([body](AppState& state, CommandInput& input) -> CommandResult {
            auto slug = input.args().slug();
            if (!slug) return std::unexpected(slug.error());
            return body(state, input, *slug);
        });
    };
    using Slug = std::optional<std::string>;
    registry.add_task("choose_context_folder", with_slug([](AppState& state, CommandInput& input, const Slug& slug) {
                          return choose_context_folder(state, input.handle(), slug);
                      }));
    registry.add_task("open_context_folder", with_slug([](AppState& state, CommandInput& input, const Slug& slug) {
                          return open_context_folder(state, input.handle(), slug);
                      }));
    registry.add_task("open_legacy_folder", with_slug([](AppState& state, CommandInput& input, const Slug& slug) {
                          return open_legacy_folder(state, input.handle(), slug);
                      }));
    registry.add_task("open_recovery_folder", with_slug([](AppState& state, CommandInput& input, const Slug& slug) {
                          return open_recovery_folder(state, input.handle(), slug);
                      }));
    registry.add_task("resync_context", with_slug([](AppState& state, CommandInput&, const Slug& slug) {
                          return answer(resync_context(state, slug));
                      }));
    registry.add_task("list_root_folders", with_slug([](AppState& state, CommandInput&, const Slug& slug) {
                          return answer(list_root_folders(state, slug));
                      }));
    registry.add_task("set_selective_sync",
                      with_slug([](AppState& state, CommandInput& input, const Slug& slug) -> CommandResult {
                          // The list must be sent even when nothing is to be left out: an empty
                          // array passes on an empty list, while a missing key is refused, so a
                          // forgotten argument cannot clear the stored choice.
                          auto excluded = input.args().texts("excluded");
                          if (!excluded) return std::unexpected(excluded.error());
                          return answer(set_selective_sync(state, slug, *excluded));
                      }));
    registry.add_task("confirm_deletions", with_slug([](AppState& state, CommandInput& input, const Slug& slug) {
                          return answer(confirm_deletions(state, input.handle(), slug));
                      }));

    registry.add_task("recent_activity",
                      with_state([](AppState& state, CommandInput&) { return answer(recent_activity(state)); }));
    registry.add_task("get_quota", with_state([](AppState& state, CommandInput&) { return answer(get_quota(state)); }));
    registry.add_task("export_diagnostics", with_state([](AppState& state, CommandInput& input) {
                          return answer(export_diagnostics(state, input.handle()));
                      }));
    // Needs only the shell, so it is not wrapped in `with_state` and also works before a state is
    // registered.
    registry.add_task("open_logs_folder",
                      [](CommandInput& input) { return answer(open_logs_folder(input.handle())); },
                      WhileOtherSession::Runs);
    registry.add_task("get_autostart", [](CommandInput& input) { return answer(get_autostart(input.handle())); },
                      WhileOtherSession::Runs);
    // Reading the autostart setting is allowed beside another session, but changing it keeps the
    // default refusal.
    registry.add_task("set_autostart", with_state([](AppState& state, CommandInput& input) -> CommandResult {
                          auto enabled = input.args().boolean("enabled");
                          if (!enabled) return std::unexpected(enabled.error());
                          return answer(set_autostart(state, input.handle(), *enabled));
                      }));

    registry.add_task("check_update", with_state([updates](AppState& state, CommandInput& input) {
                          return answer(run_update_check(*updates, input.handle(), state));
                      }));
    registry.add_task("install_update",
                      with_state([updates](AppState& state, CommandInput& input) -> CommandResult {
                          // The version is decoded before `install_update` is called, so a missing
                          // or badly typed one starts nothing.
                          auto version = input.args().text("version");
                          if (!version) return std::unexpected(version.error());
                          return answer(install_update(*updates, input.handle(), state, *version));
                      }));
    // Answered at once from the record, on the calling thread.
    registry.add_inline(
        "get_update_status",
        [updates](CommandInput&) -> CommandResult {
            auto status = updates->status().snapshot();
            if (!status) return std::unexpected(std::move(status.error()));
            return update_status_to_json(*status);
        },
        WhileOtherSession::Runs);
    return registry;
}

}  // namespace zorvik::app
