// The program's one quit: whoever asks first starts it, later askers leave it to finish, and a
// signal that comes while it runs ends the program at once.

#include "app/shell/program_quit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/commands_contexts.hpp"
#include "app/commands/commands_settings.hpp"
#include "app/commands/commands_spaces.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/captured_log.hpp"
#include "app/tests/commands/commands_fixture.hpp"
#include "app/tests/fake_host.hpp"
#include "app/tests/no_thread_left.hpp"
#include "app/thread_barrier.hpp"
#include "support/watchdog.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {
namespace {

using testing::AppFixture;
using testing::CapturedLog;
using zorvik::testing::read_file;

class ProgramQuitTest : public AppFixture {};

// What the user, the desktop or the system asks, in order: a request (tray, launcher, action)
// or a signal by its number.
struct Ask {
    int signal_number = 0;  // 0: a request
};
constexpr Ask kRequest{};
constexpr Ask kTerm{SIGTERM};
constexpr Ask kInt{SIGINT};
constexpr Ask kHup{SIGHUP};

TEST_F(ProgramQuitTest, TheFirstAskerStartsTheQuitAndASignalDuringItEndsAtOnce) {
    struct Case {
        const char* name;
        bool with_state;
        std::vector<Ask> asks;
        std::vector<std::string> calls;
        std::vector<int> requested;  // exit codes asked of the event loop
        std::vector<int> ended;      // exit codes of an end at once
        std::string log;
    };
    const std::string asked = "info fermeture demandée (plateau)\n";
    const Case cases[] = {
        {"une demande", true, {kRequest}, {"spawn"}, {0}, {}, asked},
        {"deux demandes", true, {kRequest, kRequest}, {"spawn"}, {0}, {}, asked},
        {"sans état", false, {kRequest}, {}, {0}, {}, asked},
        {"SIGTERM", true, {kTerm}, {"spawn"}, {0}, {}, "info fermeture demandée (signal SIGTERM)\n"},
        {"SIGHUP sans état", false, {kHup}, {}, {0}, {}, "info fermeture demandée (signal SIGHUP)\n"},
        {"deux SIGINT",
         true,
         {kInt, kInt},
         {"spawn"},
         {},
         {130},
         "info fermeture demandée (signal SIGINT)\nwarning signal SIGINT pendant la fermeture : arrêt "
         "immédiat\n"},
        {"une demande puis SIGHUP",
         true,
         {kRequest, kHup},
         {"spawn"},
         {},
         {129},
         asked + "warning signal SIGHUP pendant la fermeture : arrêt immédiat\n"},
        {"SIGTERM puis une demande",
         true,
         {kTerm, kRequest},
         {"spawn"},
         {0},
         {},
         "info fermeture demandée (signal SIGTERM)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeHost host(tmp_.path());
        if (c.with_state) host.manage_state(state_);
        host.calls.clear();
        state_->cancel_flag->store(false);
        std::vector<int> requested;
        std::vector<int> ended;
        CapturedLog log;
        ProgramQuit quit(
            host, [&](int code) { requested.push_back(code); }, [&](int code) { ended.push_back(code); });
        for (const Ask& ask : c.asks) {
            if (ask.signal_number == 0) {
                quit.request("plateau");
            } else {
                quit.on_signal(ask.signal_number);
            }
        }
        EXPECT_EQ(host.calls, c.calls);
        // An end at once does not wait for the quit's task; the task, had it run, would ask for
        // the exit as well.
        if (c.ended.empty()) host.run_tasks();
        EXPECT_EQ(requested, c.requested);
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(log.text(), c.log);
        if (c.with_state && c.ended.empty()) {
            EXPECT_TRUE(state_->cancel_flag->load());
        }
    }
}

// A quit whose thread cannot start still ends the program, without the checkpoint (the
// write-ahead logs stay for the next start): a quit that does nothing would leave the user no way
// out but killing it.
TEST_F(ProgramQuitTest, AQuitWhoseThreadCannotStartExitsWithoutTheCheckpoint) {
    ASSERT_TRUE(sync::set_config(*state_->app_store, "ecrit", "marque-du-journal"));
    testing::DetachingHost host(tmp_.path());
    host.manage_state(state_);
    host.calls.clear();
    const testing::NoThreadLeft no_thread_left;
    CapturedLog log("zorvik_drive_lib::tray");
    std::vector<int> requested;
    ProgramQuit quit(
        host, [&](int code) { requested.push_back(code); }, [](int) { ADD_FAILURE() << "fin immédiate"; });
    quit.request("plateau");
    EXPECT_EQ(log.text(),
              "warning fermeture sans checkpoint: erreur interne: Resource temporarily unavailable\n");
    EXPECT_EQ(host.calls, std::vector<std::string>{"spawn"});
    EXPECT_EQ(requested, std::vector<int>{0});
    EXPECT_FALSE(state_->cancel_flag->load());
    // No checkpoint: the write is still in the write-ahead log only.
    EXPECT_EQ(read_file(data_ / "state.db").find("marque-du-journal"), std::string::npos);
}

// A host whose dialogs stay open until the user answers, as the desktop's do: each one waits
// through the state's waits for the user, which a quit ends.
class OpenDialogsHost : public testing::FakeHost {
  public:
    using FakeHost::FakeHost;

    std::expected<std::optional<std::string>, std::string> pick_folder() override {
        return keep_open<std::expected<std::optional<std::string>, std::string>>(
            std::optional<std::string>());
    }
    std::expected<bool, std::string> ask_confirmation(std::string_view, std::string_view, std::string_view,
                                                      std::string_view) override {
        return keep_open<std::expected<bool, std::string>>(false);
    }
    std::expected<std::optional<std::filesystem::path>, std::string> choose_save_path(
        std::string_view, const std::vector<FileFilter>&) override {
        return keep_open<std::expected<std::optional<std::filesystem::path>, std::string>>(
            std::optional<std::filesystem::path>());
    }

    // Waits until `count` dialogs have been shown.
    void wait_shown(std::size_t count) {
        std::unique_lock lock(mutex_);
        shown_changed_.wait(lock, [&] { return open_.size() >= count; });
    }
    std::size_t shown() {
        std::lock_guard lock(mutex_);
        return open_.size();
    }

  private:
    template <class R>
    R keep_open(const R& cancelled) {
        return ask_user(state()->user_waits, cancelled, [this](OneShotSender<R> sender) {
            std::lock_guard lock(mutex_);
            open_.push_back(std::make_shared<OneShotSender<R>>(std::move(sender)));  // never answered
            shown_changed_.notify_all();
        });
    }

    std::mutex mutex_;
    std::condition_variable shown_changed_;
    std::vector<std::shared_ptr<void>> open_;
};

class QuitWithADialogOpenTest : public testing::CommandsFixture {
  protected:
    const SyncContext ctx_ = testing::personal(at("Zorvik"));
    void SetUp() override { store_contexts({ctx_}); }
};

// The quit answers every dialog a command waits for as the user's cancel would, and goes on: the
// box "Confirmer les suppressions" (which holds the pass lock while it is open) confirms nothing,
// the folder picker moves nothing, the save dialog writes nothing. A dialog asked for after the
// quit answers at once, unshown.
TEST_F(QuitWithADialogOpenTest, TheQuitAnswersTheDialogAsCancelAndEnds) {
    // A quit that no longer answers a dialog would leave the command, and the test, waiting for
    // good: the test program ends instead, and the command's thread with it.
    const zorvik::testing::Watchdog watchdog("QuitWithADialogOpenTest", std::chrono::seconds(60));
    const std::string plan = "[\"a.txt\",\"b.txt\"]";
    set(store_of(ctx_), kPendingDeletionPlanKey, plan);
    struct Case {
        const char* name;
        std::function<CommandResult(AppState&, AppHandle&)> command;
    };
    const Case cases[] = {
        {"Confirmer les suppressions",
         [](AppState& state, AppHandle& handle) { return confirm_deletions(state, handle, std::nullopt); }},
        {"choix du dossier",
         [](AppState& state, AppHandle& handle) {
             return choose_context_folder(state, handle, std::nullopt);
         }},
        {"enregistrement du diagnostic",
         [](AppState& state, AppHandle& handle) { return export_diagnostics(state, handle); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A program of its own for each case: a quit ends the waits for good.
        const auto state = std::make_shared<AppState>(state_->data_dir, state_->app_store);
        OpenDialogsHost host(tmp_.path());
        host.manage_state(state);
        auto command = std::async(std::launch::async, [&] { return c.command(*state, host); });
        host.wait_shown(1);
        std::vector<int> requested;
        ProgramQuit quit(
            host, [&](int code) { requested.push_back(code); },
            [](int) { ADD_FAILURE() << "fin immédiate"; });
        quit.request("plateau");
        host.run_tasks();
        EXPECT_EQ(requested, std::vector<int>{0});
        const auto answer = command.get();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null());

        const auto later = c.command(*state, host);  // after the quit: answered at once, unshown
        ASSERT_TRUE(later) << later.error();
        EXPECT_TRUE(later->is_null());
        EXPECT_EQ(host.shown(), 1u);
    }
    EXPECT_EQ(config(store_of(ctx_), kConfirmedDeletionPlanKey), std::nullopt);
    EXPECT_EQ(config(store_of(ctx_), kPendingDeletionPlanKey), plan);
    EXPECT_EQ(load_sync_contexts(*state_->app_store), std::vector<SyncContext>{ctx_});
}

}  // namespace
}  // namespace zorvik::app
