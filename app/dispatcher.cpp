/*
 * Runs a named command for one call and answers it with a single resolve. invoke_handler finds the
 * name in the CommandRegistry, gives the body a CommandInput made of the call's name, its
 * arguments and the host, and runs it at once or through the host, as it was registered. The body
 * reads its arguments through CommandArgs and the application state through CommandInput; a
 * missing or mistyped argument comes back as an error text that the body can return as its own
 * result.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"

namespace zorvik::app {

namespace {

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

// For `true` where a text is due, this gives "invalid type: boolean, expected a string".
std::string wrong_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_kind(value), expected);
}

}  // namespace

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// The pointer leads into args_, so it must not outlive the arguments. A key present with a null
// value counts as found; the typed readers then refuse it as "invalid type: null".
std::expected<const nlohmann::json*, std::string> CommandArgs::required(std::string_view key) const {
    if (!args_.is_object()) return std::unexpected(invalid(key, wrong_type(args_, "a map of arguments")));
    const auto it = args_.find(key);
    if (it == args_.end()) {
        return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    return &*it;
}

// Unlike required(), arguments that are not an object, a missing key and a null all mean "no slug"
// here, not an error. An empty string is still handed back as a string.
std::expected<std::optional<std::string>, std::string> CommandArgs::slug() const {
    if (!args_.is_object()) return std::nullopt;
    const auto it = args_.find("slug");
    if (it == args_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(invalid("slug", wrong_type(*it, "a string or null")));
    return it->get<std::string>();
}

// Nothing is converted: 0 or "true" is refused.
std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return std::unexpected(invalid(key, wrong_type(**value, "a boolean")));
    return (*value)->get<bool>();
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(invalid(key, wrong_type(**value, "a string")));
    return (*value)->get<std::string>();
}

// All or nothing: ["a", 3] fails with "invalid type: number, expected a string", while an empty
// array gives an empty vector.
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

// Hands back a copy, null included, so the result does not depend on the arguments staying alive.
std::expected<nlohmann::json, std::string> CommandArgs::value(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    return **value;
}

std::expected<std::shared_ptr<AppState>, std::string> CommandInput::state() const {
    if (auto state = host_.state()) return state;
    return std::unexpected(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        command_));
}

// Adding a name again replaces its body and its way of running.
void CommandRegistry::add_task(std::string name, CommandBody body) {
    entries_[std::move(name)] = Entry{std::move(body), false};
}

void CommandRegistry::add_inline(std::string name, CommandBody body) {
    entries_[std::move(name)] = Entry{std::move(body), true};
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// False means that the name is unknown and the call was not resolved: answering is then left to
// the caller. True says only that a body was found, not that it succeeded.
bool invoke_handler(const CommandRegistry& registry, ShellHost& host, CommandCall call) {
    const auto* entry = registry.find(call.name);
    if (entry == nullptr) return false;
    // The body is copied, so a spawned task does not need the registry any more; the host is held
    // by reference and must outlive the task.
    auto run = [body = entry->body, &host, call = std::move(call)]() mutable {
        CommandInput input(call.name, call.args, host);
        CommandResult result = [&]() -> CommandResult {
            // Nothing a body throws may end the process or leave the call unanswered.
            try {
                return body(input);
            } catch (const std::exception& e) {
                return std::unexpected(std::string(e.what()));
            }
        }();
        // Resolved outside the try, so that an exception thrown by resolve is not turned into a
        // second answer.
        call.resolve(std::move(result));
    };
    // An inline body has answered its call before invoke_handler returns.
    if (entry->runs_inline) {
        run();
    } else {
        host.spawn(std::move(run));
    }
    return true;
}

CommandRegistry program_commands() {
    CommandRegistry registry;
    registry.add_task("login", [](CommandInput& input) -> CommandResult {
        auto state = input.state();
        if (!state) return std::unexpected(state.error());
        auto user = login(**state, input.handle());
        if (!user) return std::unexpected(user.error());
        return serialize_signed_in_user(*user);
    });
    return registry;
}

}  // namespace zorvik::app
