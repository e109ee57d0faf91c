#pragma once

// A shell host for tests: records every call in order; each facility can be made to fail.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.hpp"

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
        return {};
    }
    void show_main_window(bool force) override { calls.push_back(force ? "show_forced" : "show"); }
    void spawn(std::function<void()> task) override {
        calls.push_back("spawn");
        tasks.push_back(std::move(task));
    }
    std::expected<void, std::string> create_tray(const TrayImage& icon, std::string_view tooltip,
                                                 const std::vector<TrayMenuItem>& menu) override {
        calls.push_back("tray");
        tray_icon = icon;
        tray_tooltip = std::string(tooltip);
        tray_menu = menu;
        if (tray_error) return std::unexpected(*tray_error);
        return {};
    }
    void start_watcher_thread() override { calls.push_back("watcher"); }
    void start_sync_thread() override { calls.push_back("sync"); }
    void start_update_checks() override { calls.push_back("updates"); }
    std::expected<bool, std::string> load_account(AppState& state) override {
        calls.push_back("load_account");
        lock_held_during_load = !state.sync_lock.try_lock();
        if (!lock_held_during_load) state.sync_lock.unlock();
        return account;
    }
    std::expected<void, std::string> open_url(std::string_view) override { return {}; }
    std::expected<void, std::string> emit(std::string_view event, const std::optional<nlohmann::ordered_json>&) override {
        calls.push_back("emit " + std::string(event));
        resume_pending_at_emit = state_ && state_->resume_pending;
        return std::unexpected(std::string("aucune fenêtre"));  // ignored by the callers
    }

    void run_tasks() {
        for (auto& task : tasks) task();
        tasks.clear();
    }

    std::vector<std::string> calls;
    std::optional<std::string> log_dir_error, data_dir_error, autostart_error, tray_error;
    std::optional<std::string> failure;
    std::shared_ptr<Presentation> presentation;
    std::vector<std::function<void()>> tasks;
    TrayImage tray_icon;
    std::string tray_tooltip;
    std::vector<TrayMenuItem> tray_menu;
    std::expected<bool, std::string> account = false;
    bool lock_held_during_load = false;
    bool resume_pending_at_emit = true;

  private:
    fs::path root_;
    std::shared_ptr<AppState> state_;
};

}  // namespace zorvik::app::testing
