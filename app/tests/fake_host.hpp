#pragma once

// A shell host for tests: records every call in order; each facility can be made to fail.
// Its dialogs are cancelled, start at log-in follows enable/disable (the first run's switch-on
// leaves it off while `autostart_kept_off`), the log folder is the one `log_dir` names, and
// opened paths are recorded.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "app/shell/shell.hpp"
#include "app/tests/fake_shell.hpp"

namespace zorvik::app::testing {

namespace fs = std::filesystem;

class FakeHost : public ShellHost {
  public:
    explicit FakeHost(fs::path root) : root_(std::move(root)) {}

    std::expected<fs::path, std::string> log_dir() override {
        calls.push_back("log_dir");
        if (log_dir_error) return std::unexpected(*log_dir_error);
        return root_ / "local" / "quebec.zorvik.fichiers" / "logs";
    }
    std::expected<fs::path, std::string> data_dir() override {
        calls.push_back("data_dir");
        if (data_dir_error) return std::unexpected(*data_dir_error);
        return root_ / "data" / "quebec.zorvik.fichiers";
    }
    void manage_presentation(std::shared_ptr<Presentation> p) override {
        calls.push_back("presentation");
        presentation = std::move(p);
    }
    void manage_log_guard(std::shared_ptr<DailyLogWriter>) override { calls.push_back("log_guard"); }
    void manage_state(std::shared_ptr<AppState> s) override {
        calls.push_back("state");
        if (!state_) state_ = std::move(s);
    }
    std::shared_ptr<AppState> state() override { return state_; }
    std::shared_ptr<DailyLogWriter> start_logging(const fs::path&) override {
        calls.push_back("logging");
        return nullptr;
    }
    void install_session_persister() override { calls.push_back("persister"); }
    void report_startup_failure(std::string message) override {
        calls.push_back("failure");
        failure = std::move(message);
    }
    std::expected<void, std::string> enable_start_at_login() override {
        calls.push_back("enable_autostart");
        if (autostart_error) return std::unexpected(*autostart_error);
        autostart_enabled = true;
        return {};
    }
    std::expected<bool, std::string> enable_start_at_login_first_run() override {
        calls.push_back("enable_autostart_first_run");
        if (autostart_error) return std::unexpected(*autostart_error);
        if (!autostart_kept_off) autostart_enabled = true;
        return autostart_enabled;
    }
    std::expected<void, std::string> disable_start_at_login() override {
        calls.push_back("disable_autostart");
        if (autostart_error) return std::unexpected(*autostart_error);
        autostart_enabled = false;
        return {};
    }
    std::expected<bool, std::string> start_at_login_state() override {
        calls.push_back("autostart_state");
        if (autostart_error) return std::unexpected(*autostart_error);
        return autostart_enabled;
    }
    std::expected<std::optional<std::string>, std::string> pick_folder() override {
        calls.push_back("pick_folder");
        return std::nullopt;
    }
    std::expected<bool, std::string> ask_confirmation(std::string_view title, std::string_view, std::string_view,
                                                      std::string_view) override {
        calls.push_back("confirm " + std::string(title));
        return false;
    }
    std::expected<std::optional<fs::path>, std::string> choose_save_path(std::string_view default_name,
                                                                         const std::vector<FileFilter>&) override {
        calls.push_back("save " + std::string(default_name));
        return std::nullopt;
    }
    std::expected<fs::path, std::string> log_folder_path() override { return log_dir(); }
    std::expected<void, std::string> open_path(std::string_view path) override {
        calls.push_back("open " + std::string(path));
        return {};
    }
    std::expected<void, std::string> notify_desktop(std::string_view title, std::string_view) override {
        calls.push_back("notify " + std::string(title));
        return {};
    }
    void show_main_window(bool force) override { calls.push_back(force ? "show_forced" : "show"); }
    void spawn(std::function<void()> task, FailureReport = {}) override {
        calls.push_back("spawn");
        tasks.push_back(std::move(task));
    }
    // Kept until the test lets the delay pass (`spawn_delayed`).
    void spawn_after(std::chrono::seconds delay, std::function<void()> task, FailureReport failed = {}) override {
        calls.push_back(fmt::format("spawn_after {}", delay.count()));
        delayed.push_back({std::move(task), std::move(failed)});
    }
    // The first delayed task's delay has passed: it is spawned as `spawn_after` does then.
    void spawn_delayed() {
        ASSERT_FALSE(delayed.empty());
        auto later = std::move(delayed.front());
        delayed.erase(delayed.begin());
        spawn(std::move(later.task), std::move(later.failed));
    }
    std::expected<void, std::string> create_tray(const TrayImage& icon, std::string_view tooltip,
                                                 const std::vector<TrayMenuItem>& menu) override {
        calls.push_back("tray");
        tray_icon = icon;
        tray_tooltip = std::string(tooltip);
        tray_menu = menu;
        if (tray_error) return std::unexpected(*tray_error);
        tray_created = true;
        return {};
    }
    void start_watcher_thread() override { calls.push_back("watcher"); }
    void start_sync_thread() override { calls.push_back("sync"); }
    void start_update_checks() override { calls.push_back("updates"); }
    std::expected<bool, std::string> load_account(AppState& state) override {
        calls.push_back("load_account");
        lock_held_during_load = !state.sync_lock.try_lock();
        if (!lock_held_during_load) state.sync_lock.unlock();
        if (during_load) during_load();
        if (load_account_throws) throw std::runtime_error("panne du trousseau");
        // A restored account is signed in, as with the real restore.
        if (account && *account) {
            state.set_session(api::new_api_client(api::build_http_client(), "https://drive.example.test", nullptr));
        }
        return account;
    }
    std::expected<void, std::string> open_url(std::string_view) override { return {}; }
    std::expected<void, std::string> emit(std::string_view event, const std::optional<nlohmann::ordered_json>&) override {
        calls.push_back("emit " + std::string(event));
        resume_pending_at_emit = state_ && state_->resume_pending;
        return std::unexpected(std::string("aucune fenêtre"));  // ignored by the callers
    }

    // Runs the tasks in order, those they spawn too.
    void run_tasks() {
        while (auto task = next_task()) task();
    }
    // The first task not run yet, taken out of the queue; none when the queue is empty.
    std::function<void()> next_task() {
        if (tasks.empty()) return {};
        auto task = std::move(tasks.front());
        tasks.erase(tasks.begin());
        return task;
    }
    TrayPresenter* tray() override { return tray_created ? &tray_shown : nullptr; }

    std::vector<std::string> calls;
    std::optional<std::string> log_dir_error, data_dir_error, autostart_error, tray_error;
    std::optional<std::string> failure;
    std::shared_ptr<Presentation> presentation;
    std::vector<std::function<void()>> tasks;
    struct Delayed {
        std::function<void()> task;
        FailureReport failed;
    };
    std::vector<Delayed> delayed;
    TrayImage tray_icon;
    std::string tray_tooltip;
    std::vector<TrayMenuItem> tray_menu;
    bool tray_created = false;
    // What the tray icon was given to show after its creation.
    RecordingTray tray_shown;
    std::expected<bool, std::string> account = false;
    bool load_account_throws = false;
    // Runs inside the account restore, as a slow keyring or server would.
    std::function<void()> during_load;
    bool autostart_enabled = false;
    // The user's entry turns start at log-in off: the first run leaves it so.
    bool autostart_kept_off = false;
    bool lock_held_during_load = false;
    bool resume_pending_at_emit = true;

  private:
    fs::path root_;
    std::shared_ptr<AppState> state_;
};

// A host that starts each task on a thread of its own, as the program's shell does: with a
// `ScopedThreadStart` that fails, a task's failure report runs at once on the calling thread.
class DetachingHost : public FakeHost {
  public:
    using FakeHost::FakeHost;
    void spawn(std::function<void()> task, FailureReport failed = {}) override {
        calls.push_back("spawn");
        start_detached("tâche", std::move(task), std::move(failed));
    }
};

}  // namespace zorvik::app::testing
