/*
 * Answers every shell request from public fields under one mutex, so code that would open a dialog
 * or touch the desktop runs to its end without a user. A test sets the answer fields first, runs
 * the code, then reads the recording vectors, which keep requests in call order. The three
 * start-at-login methods share one flag, so an enable is seen by the next state query. Unless a
 * test says otherwise, dialogs answer as if the user had cancelled or refused.
 */
#pragma once

// A stand-in for the desktop shell whose dialogs and facilities answer what the test set, and
// which records what it was asked.

#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"

namespace zorvik::app::testing {

class ScriptedAppHandle : public AppHandle {
  public:
    // Owns copies of the texts, because ask_confirmation receives views that need not outlive the
    // call.
    struct Confirmation {
        std::string title, message, confirm_label, cancel_label;
    };
    struct SaveRequest {
        std::string default_name;
        std::vector<FileFilter> filters;
    };

    // Shares the opened list with open_path, so URLs and paths appear there in one sequence;
    // open_failure has no effect here.
    std::expected<void, std::string> open_url(std::string_view url) override {
        std::lock_guard lock(mu);
        opened.emplace_back(url);
        return {};
    }
    std::expected<void, std::string> emit(std::string_view event,
                                          const std::optional<nlohmann::ordered_json>& payload) override {
        std::lock_guard lock(mu);
        // An event "x" without a payload is recorded as "x", and with the payload {"n":1} as "x
        // {"n":1}". A payload that is JSON null still gives "x null". The ordered JSON type keeps
        // keys in insertion order, so tests can compare the whole string.
        events.push_back(std::string(event) + (payload ? " " + payload->dump() : ""));
        return {};
    }
    std::expected<void, std::string> notify_desktop(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mu);
        notifications.push_back(std::string(title) + " — " + std::string(body));
        return {};
    }
    std::expected<std::optional<std::string>, std::string> pick_folder() override {
        std::lock_guard lock(mu);
        return pick_answer;
    }
    std::expected<bool, std::string> ask_confirmation(std::string_view title, std::string_view message,
                                                      std::string_view confirm_label,
                                                      std::string_view cancel_label) override {
        std::lock_guard lock(mu);
        confirmations.push_back({std::string(title), std::string(message), std::string(confirm_label),
                                 std::string(cancel_label)});
        return confirmation_answer;
    }
    std::expected<std::optional<std::filesystem::path>, std::string> choose_save_path(
        std::string_view default_name, const std::vector<FileFilter>& filters) override {
        std::lock_guard lock(mu);
        save_requests.push_back({std::string(default_name), filters});
        return save_answer;
    }
    std::expected<bool, std::string> start_at_login_state() override {
        std::lock_guard lock(mu);
        if (autostart_failure) return std::unexpected(*autostart_failure);
        return autostart_enabled;
    }
    std::expected<void, std::string> enable_start_at_login() override {
        std::lock_guard lock(mu);
        // Tested before the flag is written, so a scripted failure leaves the previous state in
        // place.
        if (autostart_failure) return std::unexpected(*autostart_failure);
        autostart_enabled = true;
        return {};
    }
    std::expected<void, std::string> disable_start_at_login() override {
        std::lock_guard lock(mu);
        if (autostart_failure) return std::unexpected(*autostart_failure);
        autostart_enabled = false;
        return {};
    }
    std::expected<std::filesystem::path, std::string> log_folder_path() override {
        std::lock_guard lock(mu);
        return log_folder;
    }
    std::expected<void, std::string> open_path(std::string_view path) override {
        std::lock_guard lock(mu);
        // Recorded before the failure is looked at: a refused open still shows up as an attempt.
        opened.emplace_back(path);
        if (open_failure) return std::unexpected(*open_failure);
        return {};
    }

    // Not recursive: a test that holds it to read the fields must not call an override on the same
    // thread.
    std::mutex mu;
    std::vector<std::string> opened;
    std::vector<std::string> events;
    std::vector<std::string> notifications;
    // The empty optional inside a success means that no folder was picked; an unexpected value
    // means that the dialog itself failed.
    std::expected<std::optional<std::string>, std::string> pick_answer = std::nullopt;
    std::vector<Confirmation> confirmations;
    std::expected<bool, std::string> confirmation_answer = false;
    std::vector<SaveRequest> save_requests;
    std::expected<std::optional<std::filesystem::path>, std::string> save_answer = std::nullopt;
    bool autostart_enabled = false;
    std::optional<std::string> autostart_failure;
    // An error until a test sets a path.
    std::expected<std::filesystem::path, std::string> log_folder = std::unexpected(std::string("unknown path"));
    std::optional<std::string> open_failure;
};

}  // namespace zorvik::app::testing
