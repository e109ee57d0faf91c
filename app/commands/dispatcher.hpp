#pragma once

// The single entry of the interface's commands: a call names a command and carries one JSON
// object of arguments; the dispatcher finds the command by its exact name, runs it as its own
// task (or at once, for the few answered inline) and sends exactly one answer back. Commands are
// added to a registry by name, so that each subsystem registers its own.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/shell.hpp"

namespace zorvik::app {

// One answer: the JSON value, or the error text (sent as a JSON string).
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// The arguments of one call with the shell's decoding rules; every error is the bridge's text
// "invalid args `{key}` for command `{command}`: {reason}".
class CommandArgs {
  public:
    CommandArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    // "slug": a string or null; absent (or arguments that are not an object) means null.
    std::expected<std::optional<std::string>, std::string> slug() const;
    // Required JSON booleans ("paused", "enabled").
    std::expected<bool, std::string> boolean(std::string_view key) const;
    // Required text ("version").
    std::expected<std::string, std::string> text(std::string_view key) const;
    // Required array of strings ("excluded").
    std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const;
    // A required value of any JSON type ("contexts"), for the body's own decoding.
    std::expected<nlohmann::json, std::string> value(std::string_view key) const;

    // The error for a key with a reason of the body's own decoding.
    std::string invalid(std::string_view key, std::string_view reason) const;

  private:
    std::expected<const nlohmann::json*, std::string> required(std::string_view key) const;

    std::string command_;
    const nlohmann::json& args_;
};

// What a running command gets: its arguments, the shell and, through it, the application state.
class CommandInput {
  public:
    CommandInput(std::string_view command, const nlohmann::json& args, ShellHost& host)
        : command_(command), args_(command, args), host_(host) {}

    const CommandArgs& args() const { return args_; }
    ShellHost& handle() { return host_; }
    // The registered application state, or the bridge's error naming the parameter `state`.
    std::expected<std::shared_ptr<AppState>, std::string> state() const;

  private:
    std::string command_;
    CommandArgs args_;
    ShellHost& host_;
};

using CommandBody = std::function<CommandResult(CommandInput& input)>;

// Whether a command runs while another session of the user runs the program (the state's
// `other_session`); a refused one answers the notice that says so (`other_session_notice`). Only commands that write
// nothing of the stores, the session or the installation run.
enum class WhileOtherSession { Refused, Runs };

class CommandRegistry {
  public:
    // A command that runs as its own task on the shell's runtime.
    void add_task(std::string name, CommandBody body, WhileOtherSession rule = WhileOtherSession::Refused);
    // A command answered at once on the calling thread (it must not wait).
    void add_inline(std::string name, CommandBody body, WhileOtherSession rule = WhileOtherSession::Refused);

    struct Entry {
        CommandBody body;
        bool runs_inline = false;
        WhileOtherSession while_other_session = WhileOtherSession::Refused;
    };
    // Exact, case-sensitive match of the whole name.
    const Entry* find(std::string_view name) const;
    std::vector<std::string> names() const;

  private:
    std::map<std::string, Entry, std::less<>> entries_;
};

// One call from the page; `resolve` receives the answer once, from any thread.
struct CommandCall {
    std::string name;
    nlohmann::json args;
    std::function<void(CommandResult)> resolve;
};

// Answers false for an unknown name (nothing runs; the shell rejects the call). Otherwise starts
// the command (inline commands answer before this returns) and answers true at once.
bool invoke_handler(const CommandRegistry& registry, ShellHost& host, CommandCall call);

// The shell's answer to a name that nothing serves.
std::string command_not_found_text(std::string_view name);

class Updates;

// The registry of the program's commands, the update commands working on `updates`.
CommandRegistry program_commands(std::shared_ptr<Updates> updates);
// The same with the program's own updates (program_updates()).
CommandRegistry program_commands();

}  // namespace zorvik::app
