/*
 * Runs the start-at-log-in, log-folder and diagnostic commands, and checks both what they answer
 * and what they leave behind. A test scripts the desktop side through fields of handle_, calls a
 * command, then reads back the application store, the calls recorded by the handle, or the disk.
 * One test swaps in a handle that runs the real autostart functions on a folder of its own.
 * Failures come back as plain text and are mostly compared word for word, so rewording an error in
 * a command breaks a test here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "app/commands/commands_settings.hpp"
#include "app/entries/autostart.hpp"
#include "app/tests/program_files.hpp"
#include "commands_fixture.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandsFixture;
using testing::personal;
using testing::read_file;
using testing::space;
using testing::write_file;

class SettingsCommandsTest : public CommandsFixture {};

// ---------------------------------------------------------------------------------------------
// Start at log-in

TEST_F(SettingsCommandsTest, AutostartFollowsTheDesktopAndRecordsTheChoice) {
    // The handle says off while the store says "1", so the answer tells which of the two was read.
    // It has to be the desktop's state: the stored value only records the last choice made through
    // the program.
    handle_.autostart_enabled = false;
    set(*state_->app_store, kAutostartPreferenceKey, "1");  // changed outside the program since
    EXPECT_EQ(get_autostart(handle_)->get<bool>(), false);

    // Switching on and then off makes the second round replace the "1" left by the first with "0".
    // A command that recorded the choice only when enabling would fail in that round.
    for (bool enabled : {true, false}) {
        auto answer = set_autostart(*state_, handle_, enabled);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null());
        EXPECT_EQ(handle_.autostart_enabled, enabled);
        EXPECT_EQ(get_autostart(handle_)->get<bool>(), enabled);
        EXPECT_EQ(config(*state_->app_store, kAutostartPreferenceKey), enabled ? "1" : "0");
    }
}

TEST_F(SettingsCommandsTest, AFacilityFailureLeavesThePreference) {
    // This one scripted failure answers reading, enabling and disabling alike.
    handle_.autostart_failure = "Permission denied (os error 13)";
    EXPECT_EQ(get_autostart(handle_).error(), "Permission denied (os error 13)");
    for (bool enabled : {true, false}) {
        auto answer = set_autostart(*state_, handle_, enabled);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Permission denied (os error 13)");
        // Nothing in this test stores the key, so an absent value shows that a failed change
        // records nothing. Writing the choice regardless of the failure would leave a preference
        // that the desktop does not follow.
        EXPECT_EQ(config(*state_->app_store, kAutostartPreferenceKey), std::nullopt);
    }
}

// The desktop's start-at-log-in facility as the shell has it, on the test's configuration folder,
// for the program at `program`.
class DesktopAutostartHandle : public testing::ScriptedAppHandle {
  public:
    DesktopAutostartHandle(fs::path config_dir, fs::path program)
        : config_dir_(std::move(config_dir)), program_(std::move(program)) {}
    std::expected<bool, std::string> start_at_login_state() override {
        // The app:: qualifier is needed: inside the class the bare name finds this method first
        // and never reaches the free function.
        return app::start_at_login_state(config_dir_);
    }
    std::expected<void, std::string> enable_start_at_login() override {
        return app::enable_start_at_login(config_dir_, program_, {});
    }
    std::expected<void, std::string> disable_start_at_login() override {
        return app::disable_start_at_login(config_dir_, {});
    }

  private:
    fs::path config_dir_;
    fs::path program_;
};

// An entry that is a link to the user's own file (a dotfile manager's): the settings show what
// the desktop does with the file behind it, and a change takes effect without writing that file.
TEST_F(SettingsCommandsTest, ALinkedEntryShowsWhatTheDesktopDoesAndItsFileIsNeverWritten) {
    const auto config_dir = home_ / ".config";
    const auto program = testing::put_this_program(home_ / "bin" / "zorvik-fichiers");
    DesktopAutostartHandle desktop(config_dir, program);
    const auto entry = autostart_entry_path(config_dir);
    const auto dotfile = home_ / "dotfiles" / "zorvik.desktop";
    // Creating a symbolic link does not create the folders above it, so the entry's parent has to
    // exist first.
    fs::create_directories(entry.parent_path());
    fs::create_directories(dotfile.parent_path());
    const std::string on = "[Desktop Entry]\nType=Application\nExec=" + program.string() + " --autostart\n";
    // Hidden=true in a desktop entry means that it counts as deleted, so this text must be shown
    // as off although its Exec line is the same.
    const std::string off = on + "Hidden=true\n";
    for (const auto& [text, shown] : {std::pair{on, true}, std::pair{off, false}}) {
        SCOPED_TRACE(text);
        write_file(dotfile, text);
        // The previous round may have left something else at this path, and create_symlink fails
        // on a name that exists. When nothing is there, remove just returns false.
        fs::remove(entry);
        fs::create_symlink(dotfile, entry);
        EXPECT_EQ(get_autostart(desktop)->get<bool>(), shown);

        ASSERT_TRUE(set_autostart(*state_, desktop, true));
        EXPECT_EQ(get_autostart(desktop)->get<bool>(), true);
        EXPECT_EQ(config(*state_->app_store, kAutostartPreferenceKey), "1");
        // With the `off` text the state has gone from false to true while the file behind the link
        // still says Hidden=true, so the change was made at the entry's own path and not through
        // the link.
        EXPECT_EQ(read_file(dotfile), text);

        // The link is put back so that disabling meets the user's link too, and not what enabling
        // left in its place.
        fs::remove(entry);
        fs::create_symlink(dotfile, entry);
        ASSERT_TRUE(set_autostart(*state_, desktop, false));
        EXPECT_EQ(get_autostart(desktop)->get<bool>(), false);
        EXPECT_EQ(config(*state_->app_store, kAutostartPreferenceKey), "0");
        EXPECT_EQ(read_file(dotfile), text);
    }
}

// ---------------------------------------------------------------------------------------------
// Log folder

TEST_F(SettingsCommandsTest, OpensTheLogFolderCreatingItWhenMissing) {
    const fs::path logs = home_ / ".local" / "state" / "quebec.zorvik.fichiers" / "logs";
    handle_.log_folder = logs;
    // The first round has to create the folder and the second finds it there; an existing folder
    // must not be taken for a failure.
    for (int i = 0; i < 2; ++i) {
        auto answer = open_logs_folder(handle_);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(fs::is_directory(logs));
    }
    EXPECT_EQ(handle_.opened, (std::vector<std::string>{logs.string(), logs.string()}));
}

TEST_F(SettingsCommandsTest, LogFolderFailuresAreAnsweredAsTheirText) {
    handle_.log_folder = std::unexpected(std::string("unknown path"));
    EXPECT_EQ(open_logs_folder(handle_).error(), "unknown path");

    write_file(home_ / "fichier", "x");
    // A regular file stands where a parent folder would have to be, so creating the folder fails
    // with the system's error 20, passed on as text.
    handle_.log_folder = home_ / "fichier" / "logs";
    EXPECT_EQ(open_logs_folder(handle_).error(), "Not a directory (os error 20)");

    handle_.log_folder = home_ / "logs";
    handle_.open_failure = "aucun gestionnaire";
    EXPECT_EQ(open_logs_folder(handle_).error(), "aucun gestionnaire");
    // The folder is there although opening it failed: it is created before the desktop is asked to
    // open it, and is not removed afterwards.
    EXPECT_TRUE(fs::is_directory(home_ / "logs"));
}

// ---------------------------------------------------------------------------------------------
// Diagnostic report

const auto kNoon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 12h + 5min + 9s + 250ms;

TEST_F(SettingsCommandsTest, ReportTextHoldsCountsAndNoNames) {
    const auto org = space("organisation-secrète", at("Dossier secret"), /*enabled=*/false);
    store_contexts({personal(at("Mes fichiers")), org});
    // Two rows in entries, one in upload_sessions and none in pending_remote give 2, 1 and 0 for
    // the organisation's space. The personal space gets no rows and so reports zeros. The names
    // planted here, like the folder, slug and e-mail address, must not turn up in the text.
    exec(store_of(org),
         "INSERT INTO entries(remote_id, item_type, name, rel_path, remote_updated_at) VALUES "
         "('r1', 'file', 'confidentiel.pdf', 'confidentiel.pdf', 't'), ('r2', 'folder', 'x', 'x', 't');"
         "INSERT INTO upload_sessions(upload_id, rel_path, total_size, part_size, expires_at) "
         "VALUES ('u1', 'gros.bin', 10, 5, 'x');");
    set(*state_->app_store, "last_successful_sync", "2026-12-14T11:00:00+00:00");
    set(*state_->app_store, "paused", "1");
    set(*state_->app_store, "user_email", "camille@exemple.test");

    // The time is passed in, which keeps generated_at fixed: 12 h + 5 min + 9 s + 250 ms is
    // printed as 12:05:09.250.
    auto report = build_diagnostics_report(*state_, kNoon);
    ASSERT_TRUE(report) << report.error();
    // Comparing the whole text means that a field added to the report fails here, so nothing
    // personal can slip in unnoticed. It also pins the key order and the indentation.
    EXPECT_EQ(diagnostics_report_text(*report),
              R"({
  "application_version": "0.1.0-beta.5",
  "architecture": "x86_64",
  "contexts": [
    {
      "enabled": true,
      "index": 0,
      "pending_remote": 0,
      "tracked": 0,
      "upload_sessions": 0
    },
    {
      "enabled": false,
      "index": 1,
      "pending_remote": 0,
      "tracked": 2,
      "upload_sessions": 1
    }
  ],
  "format_version": 1,
  "generated_at": "2026-12-14T12:05:09.250+00:00",
  "last_successful_sync": "2026-12-14T11:00:00+00:00",
  "os": "linux",
  "paused": true
})");
}

TEST_F(SettingsCommandsTest, ReportWithoutSpacesOrSettings) {
    struct Case {
        std::optional<std::string> contexts;
        std::optional<std::string> paused;
    };
    // The cases share one application store and run in order. The first sees both keys absent;
    // each later one overwrites both. A list of spaces that cannot be parsed, or is not an array,
    // counts as no spaces instead of failing the report, and the text "true" does not count as
    // paused, unlike the "1" of the previous test.
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"pas du json", "0"}, {"[]", "true"}, {"{}", ""},
    };
    for (const auto& c : cases) {
        if (c.contexts) set(*state_->app_store, kSyncContextsKey, *c.contexts);
        if (c.paused) set(*state_->app_store, "paused", *c.paused);
        auto report = build_diagnostics_report(*state_, kNoon);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ((*report)["contexts"].dump(), "[]");
        EXPECT_EQ((*report)["paused"], false);
        EXPECT_TRUE((*report)["last_successful_sync"].is_null());
        EXPECT_NE(diagnostics_report_text(*report).find("\"contexts\": [],"), std::string::npos);
    }
    // With no spaces to count, building the report must not open a store as a side effect.
    EXPECT_TRUE(state_->context_stores.empty());
}

TEST_F(SettingsCommandsTest, ExportWritesTheChosenFileOrNothing) {
    store_contexts({personal(at("Zorvik"))});
    const fs::path target = home_ / "rapport.json";

    // Cancelled: nothing written.
    ASSERT_TRUE(export_diagnostics(*state_, handle_));
    EXPECT_FALSE(fs::exists(target));
    // Cancelling is not an error, yet the dialog was shown once. Requests add up over the calls of
    // this test, so index 0 stays this first one.
    ASSERT_EQ(handle_.save_requests.size(), 1u);
    EXPECT_EQ(handle_.save_requests[0].default_name, "zorvik-fichiers-diagnostic.json");
    ASSERT_EQ(handle_.save_requests[0].filters.size(), 1u);
    EXPECT_EQ(handle_.save_requests[0].filters[0].name, "JSON");
    EXPECT_EQ(handle_.save_requests[0].filters[0].extensions, std::vector<std::string>{"json"});

    // An existing, longer file is replaced entirely.
    write_file(target, std::string(10'000, 'x'));
    handle_.save_answer = target;
    auto answer = export_diagnostics(*state_, handle_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    const auto text = read_file(target);
    EXPECT_EQ(text.front(), '{');
    // The report is far shorter than the 10,000 characters it replaces, so writing over them
    // without truncating would leave an 'x' at the end.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(nlohmann::json::parse(text)["contexts"].size(), 1u);

    handle_.save_answer = std::unexpected(std::string("channel closed"));
    EXPECT_EQ(export_diagnostics(*state_, handle_).error(), "channel closed");

    // Only the last folder of the path is missing. The export does not create it, unlike the
    // command for the log folder, and answers the system's error 2.
    handle_.save_answer = home_ / "absent" / "rapport.json";
    EXPECT_EQ(export_diagnostics(*state_, handle_).error(), "No such file or directory (os error 2)");
}

TEST_F(SettingsCommandsTest, AGatheringFailureShowsNoDialog) {
    store_contexts({personal(at("Zorvik"))});
    // Without a recorded owner no space's store can be opened, so the counts cannot be gathered.
    ASSERT_TRUE(sync::delete_config(*state_->app_store, kContextOwnerKey));
    // The dialog would have given a usable path. That no request was recorded shows that the
    // report is built first, so the user is not asked for a place to save something that cannot be
    // made.
    handle_.save_answer = home_ / "rapport.json";
    EXPECT_EQ(export_diagnostics(*state_, handle_).error(), "compte non initialisé");
    EXPECT_TRUE(handle_.save_requests.empty());
    EXPECT_FALSE(fs::exists(home_ / "rapport.json"));
}

}  // namespace
}  // namespace zorvik::app
