// The program's own command registry, as the page reaches it: every interface command is
// registered under its exact name, with the argument keys and the hidden parameters it
// declares, and a call whose arguments cannot be decoded never reaches its body.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "app/app_config.hpp"
#include "app/commands/dispatcher.hpp"
#include "api/credentials.hpp"
#include "app/context_stores.hpp"
#include "app/contexts.hpp"
#include "app/errors.hpp"
#include "app/other_session.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/updates/update_status.hpp"
#include "app/tests/fake_host.hpp"
#include "support/temp_dir.hpp"

namespace zorvik::app {
namespace {

using nlohmann::json;
using testing::FakeHost;

// One argument key and how the page must send it.
enum class ArgKind { Slug, Boolean, Text, Texts, Contexts };

struct Command {
    const char* name;
    std::vector<std::pair<const char*, ArgKind>> args;
    bool needs_state;
    // Runs while another session of the user runs the program: it writes nothing.
    bool runs_meanwhile = false;
};

// The interface's commands with their argument keys.
const std::vector<Command> kCommands = {
    {"get_app_status", {}, true, true},
    {"login", {}, true},
    {"logout", {}, true},
    {"complete_onboarding", {}, true},
    {"list_sync_contexts", {}, true},
    {"save_sync_contexts", {{"contexts", ArgKind::Contexts}}, true},
    {"choose_context_folder", {{"slug", ArgKind::Slug}}, true},
    {"open_context_folder", {{"slug", ArgKind::Slug}}, true},
    {"open_legacy_folder", {{"slug", ArgKind::Slug}}, true},
    {"open_recovery_folder", {{"slug", ArgKind::Slug}}, true},
    {"resync_context", {{"slug", ArgKind::Slug}}, true},
    {"set_selective_sync", {{"slug", ArgKind::Slug}, {"excluded", ArgKind::Texts}}, true},
    {"list_root_folders", {{"slug", ArgKind::Slug}}, true},
    {"get_paused", {}, true, true},
    {"set_paused", {{"paused", ArgKind::Boolean}}, true},
    {"sync_now", {}, true},
    {"get_sync_status", {}, true, true},
    {"recent_activity", {}, true},
    {"confirm_deletions", {{"slug", ArgKind::Slug}}, true},
    {"get_quota", {}, true},
    {"export_diagnostics", {}, true},
    {"open_logs_folder", {}, false, true},
    {"get_autostart", {}, false, true},
    {"set_autostart", {{"enabled", ArgKind::Boolean}}, true},
    {"check_update", {}, true},
    {"install_update", {{"version", ArgKind::Text}}, true},
    {"get_update_status", {}, false, true},
};

// A valid value of each kind, and one of the wrong JSON type with the reason it gives.
json valid_value(ArgKind kind) {
    switch (kind) {
        case ArgKind::Slug:
            return nullptr;
        case ArgKind::Boolean:
            return true;
        case ArgKind::Text:
            return "0.2.0";
        case ArgKind::Texts:
            return json::array({"f1"});
        case ArgKind::Contexts:
            return json::array({{{"slug", nullptr}, {"enabled", true}}});
    }
    return nullptr;
}

struct WrongValue {
    json value;
    std::string reason;
};

WrongValue wrong_value(ArgKind kind) {
    switch (kind) {
        case ArgKind::Slug:
            return {5, "invalid type: number, expected a string or null"};
        case ArgKind::Boolean:
            return {"1", "invalid type: string, expected a boolean"};
        case ArgKind::Text:
            return {true, "invalid type: boolean, expected a string"};
        case ArgKind::Texts:
            return {json::array({"f1", 2}), "invalid type: number, expected a string"};
        case ArgKind::Contexts:
            return {json::array({{{"slug", nullptr}}}), "missing field `enabled` at index 0"};
    }
    return {};
}

class ProgramCommandsTest : public ::testing::Test {
  protected:
    // Invokes through the program's registry and runs the spawned task.
    std::optional<CommandResult> call(const std::string& name, json args) {
        std::optional<CommandResult> answer;
        const bool taken =
            invoke_handler(registry_, host_, {name, std::move(args), [&](CommandResult r) { answer = std::move(r); }});
        EXPECT_TRUE(taken) << name;
        host_.run_tasks();
        return answer;
    }

    // What the host was asked besides starting tasks: a body that ran would ask for something.
    std::vector<std::string> facility_calls() const {
        std::vector<std::string> calls = host_.calls;
        std::erase(calls, "spawn");
        return calls;
    }

    void expect_only_readers_run(const std::function<void()>& unchanged_elsewhere);

    zorvik::testing::TempDir tmp_;
    FakeHost host_{tmp_.path()};
    const CommandRegistry registry_ = program_commands();
};

TEST_F(ProgramCommandsTest, EveryInterfaceCommandIsRegisteredUnderItsExactName) {
    std::set<std::string> expected;
    for (const auto& command : kCommands) expected.insert(command.name);
    for (const auto& name : registry_.names()) {
        EXPECT_TRUE(expected.contains(name)) << "not an interface command: " << name;
    }
    for (const auto& command : kCommands) {
        EXPECT_NE(registry_.find(command.name), nullptr) << command.name;
        std::string upper = command.name;
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        EXPECT_EQ(registry_.find(upper), nullptr) << upper;
        EXPECT_EQ(registry_.find(std::string(command.name) + " "), nullptr) << command.name;
    }
}

// Before set-up registered the application state, every command that receives it is refused
// with the bridge's text, and nothing of its body runs.
TEST_F(ProgramCommandsTest, CommandsThatReceiveTheStateNeedItRegistered) {
    for (const auto& command : kCommands) {
        if (!command.needs_state) continue;
        host_.calls.clear();
        json args = json::object();
        for (const auto& [key, kind] : command.args) args[key] = valid_value(kind);
        const auto answer = call(command.name, args);
        ASSERT_TRUE(answer) << command.name;
        ASSERT_FALSE(answer->has_value()) << command.name;
        EXPECT_EQ(answer->error(), "state not managed for field `state` on command `" + std::string(command.name) +
                                       "`. You must call `.manage()` before using this command");
        EXPECT_TRUE(facility_calls().empty()) << command.name;
    }
}

// The commands that do without the state run on the shell alone; the update status is answered
// from its record.
TEST_F(ProgramCommandsTest, StartAtLogInLogFolderAndUpdateStatusRunWithoutTheState) {
    auto update = call("get_update_status", json::object());
    ASSERT_TRUE(update && update->has_value()) << (update ? update->error() : "");
    EXPECT_EQ((**update)["phase"], kPhaseUnchecked);
    EXPECT_EQ((**update)["installed_version"], app_config().version);

    auto autostart = call("get_autostart", json::object());
    ASSERT_TRUE(autostart && autostart->has_value());
    EXPECT_EQ(**autostart, json(false));

    auto logs = call("open_logs_folder", json::object());
    ASSERT_TRUE(logs && logs->has_value()) << (logs ? logs->error() : "");
    const auto folder = tmp_.path() / "local" / "quebec.zorvik.fichiers" / "logs";
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(std::ranges::count(host_.calls, "open " + folder.string()), 1);
}

// With the state registered: each argument key, absent or of the wrong type, is refused with the
// bridge's text naming the key and the command; the body does not run (no pass is asked to stop,
// no facility is used).
TEST_F(ProgramCommandsTest, ArgumentsThatCannotBeDecodedNeverReachTheBody) {
    ASSERT_TRUE(app_setup(host_, true));
    auto state = host_.state();
    ASSERT_TRUE(state);
    host_.tasks.clear();  // the session restore is not needed here

    for (const auto& command : kCommands) {
        for (const auto& [key, kind] : command.args) {
            // Every other argument valid.
            json args = json::object();
            for (const auto& [other, other_kind] : command.args) {
                if (other != key) args[other] = valid_value(other_kind);
            }
            const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", key, command.name);
            std::vector<std::pair<json, std::string>> cases;
            if (kind != ArgKind::Slug) {
                cases.emplace_back(args, prefix + fmt::format("command {} missing required key {}", command.name, key));
            }
            const auto wrong = wrong_value(kind);
            json wrong_args = args;
            wrong_args[key] = wrong.value;
            cases.emplace_back(wrong_args, prefix + wrong.reason);
            if (kind != ArgKind::Slug) {
                json null_args = args;
                null_args[key] = nullptr;
                cases.emplace_back(null_args,
                                   prefix + fmt::format("invalid type: null, expected {}",
                                                        kind == ArgKind::Boolean ? "a boolean"
                                                        : kind == ArgKind::Text  ? "a string"
                                                        : kind == ArgKind::Texts ? "a sequence of strings"
                                                                                 : "a sequence"));
            }

            for (const auto& [sent, expected] : cases) {
                host_.calls.clear();
                const auto answer = call(command.name, sent);
                ASSERT_TRUE(answer) << command.name << " " << sent.dump();
                ASSERT_FALSE(answer->has_value()) << command.name << " " << sent.dump();
                EXPECT_EQ(answer->error(), expected) << sent.dump();
                EXPECT_FALSE(state->cancel_flag->load()) << command.name;
                EXPECT_TRUE(facility_calls().empty()) << command.name;
            }
        }
    }
}

// Every setting of the application store, in key order.
std::vector<std::pair<std::string, std::string>> settings_of(sync::SyncStore& store) {
    using Rows = std::vector<std::pair<std::string, std::string>>;
    return *store.with_connection([](sqlite3* db) -> sync::DbResult<Rows> {
        Rows rows;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT key, value FROM config ORDER BY key", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                              reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        }
        sqlite3_finalize(stmt);
        return rows;
    });
}

// Relative path -> content of every file under `root` (a folder's path maps to "/").
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto rel = entry.path().lexically_relative(root).string();
        files[rel] = entry.is_directory() ? "/" : zorvik::testing::read_file(entry.path());
    }
    return files;
}

// Removes a keyring entry of the test when it ends, however it ends.
class SecretCleanup {
  public:
    explicit SecretCleanup(std::string account) : account_(std::move(account)) {}
    ~SecretCleanup() { (void)api::delete_secret(account_); }
    SecretCleanup(const SecretCleanup&) = delete;
    SecretCleanup& operator=(const SecretCleanup&) = delete;

  private:
    std::string account_;
};

// The keyring account of the signed-in user of these tests.
std::string test_account() { return fmt::format("zorvik-test-{}|sujet", ::getpid()); }

// While another session of the user runs the program, a command that would write the stores,
// the session or the installation answers the notice that says so, and nothing of its body runs:
// no pass is asked to stop, no facility is used, and the application store, the space's store
// and the files (the space's folder, the data folder) stay as they were; `unchanged_elsewhere`
// checks what else must stay, after each command. Those that only read run. The same holds while
// the wait for that session's end has failed: the answer is then that notice.
void ProgramCommandsTest::expect_only_readers_run(const std::function<void()>& unchanged_elsewhere) {
    ASSERT_TRUE(app_setup(host_, true));
    auto state = host_.state();
    ASSERT_TRUE(state);
    host_.tasks.clear();

    // A signed-in user's stores and folder, which the refused commands would change.
    const auto root = tmp_.path() / "Zorvik";
    std::filesystem::create_directories(root / "dossier");
    std::filesystem::create_directories(root / ".zorvik" / "trash");
    zorvik::testing::write_file(root / "a.txt", "un");
    zorvik::testing::write_file(root / "dossier" / "b.txt", "deux");
    zorvik::testing::write_file(root / ".zorvik" / "trash" / "c.txt", "trois");
    for (const auto& [key, value] : std::vector<std::pair<std::string_view, std::string>>{
             {kContextOwnerKey, std::string(64, 'a')},
             {kSyncContextsKey, sync_contexts_json({testing::personal(root.string())})},
             {"keychain_account", test_account()},
             {"user_email", "camille@exemple.test"},
             {kOnboardingDoneKey, "1"}}) {
        ASSERT_TRUE(sync::set_config(*state->app_store, key, value));
    }
    auto space_store = open_context_store(*state, testing::personal(root.string()));
    ASSERT_TRUE(space_store) << space_store.error();
    ASSERT_TRUE(sync::set_config(**space_store, "transfer_retry:f1", "1"));
    ASSERT_TRUE(sync::set_config(**space_store, "sync_anchor", "ancre"));

    const auto settings = settings_of(*state->app_store);
    const auto space_settings = settings_of(**space_store);
    const auto files = tree_of(root);
    const auto data_files = tree_of(state->data_dir);

    state->other_session = true;
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "wait failed" : "waiting");
        if (failed) set_take_over_failure(*state, "verrou d’instance : Bad file descriptor");
        const auto notice = other_session_notice(*state);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->take_over_failed, failed);
        for (const auto& command : kCommands) {
            SCOPED_TRACE(command.name);
            host_.calls.clear();
            json args = json::object();
            for (const auto& [key, kind] : command.args) args[key] = valid_value(kind);
            const auto answer = call(command.name, args);
            ASSERT_TRUE(answer);
            const bool refused = !answer->has_value() && answer->error() == notice->text();
            EXPECT_EQ(refused, !command.runs_meanwhile) << (answer->has_value() ? (*answer)->dump() : answer->error());
            if (refused) {
                EXPECT_FALSE(state->cancel_flag->load());
                EXPECT_TRUE(facility_calls().empty());
            }
            EXPECT_EQ(settings_of(*state->app_store), settings);
            EXPECT_EQ(settings_of(**space_store), space_settings);
            EXPECT_EQ(tree_of(root), files);
            EXPECT_EQ(tree_of(state->data_dir), data_files);
            unchanged_elsewhere();
        }
        const auto status = call("get_app_status", json::object());
        ASSERT_TRUE(status && status->has_value());
        EXPECT_EQ((**status)["other_session"], (nlohmann::ordered_json{{"title", notice->title}, {"note", notice->note}}));
    }
}

TEST_F(ProgramCommandsTest, WhileAnotherSessionRunsTheProgramOnlyTheReadersRun) {
    expect_only_readers_run([] {});
}

// The same, with the user's session in the keyring: the refused commands leave its entry.
TEST_F(ProgramCommandsTest, WhileAnotherSessionRunsTheProgramTheKeyringEntryStays) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') {
        GTEST_SKIP() << "pas de bus de session, donc pas de trousseau : l’entrée du trousseau n’est pas vérifiée "
                        "(scripts/with-session-bus en donne un)";
    }
    const std::string account = test_account();
    const SecretCleanup cleanup(account);
    ASSERT_TRUE(api::write_secret(account, "jeton"));
    expect_only_readers_run([&] { EXPECT_EQ(api::read_secret(account), "jeton"); });
}

}  // namespace
}  // namespace zorvik::app
