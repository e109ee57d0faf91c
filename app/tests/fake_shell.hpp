#pragma once

// The desktop shell as the sync loop and the status publisher see it: events, tray changes and
// desktop notifications are recorded; each can be made to fail.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"
#include "stub_handle.hpp"
#include "app/shell/tray_presenter.hpp"
#include "scripted_app_handle.hpp"

namespace zorvik::app::testing {

class RecordingTray final : public TrayPresenter {
  public:
    std::expected<void, std::string> set_badge(TrayBadge badge) override {
        std::lock_guard lock(mu_);
        badge_ = badge;
        return fail();
    }
    std::expected<void, std::string> set_tooltip(std::string_view tooltip) override {
        std::lock_guard lock(mu_);
        tooltip_ = tooltip;
        return fail();
    }
    std::expected<void, std::string> set_status_line(std::string_view line, bool enabled) override {
        std::lock_guard lock(mu_);
        line_ = line;
        enabled_ = enabled;
        return fail();
    }

    std::optional<TrayBadge> badge() const { std::lock_guard lock(mu_); return badge_; }
    std::string tooltip() const { std::lock_guard lock(mu_); return tooltip_; }
    std::string line() const { std::lock_guard lock(mu_); return line_; }
    bool enabled() const { std::lock_guard lock(mu_); return enabled_; }

    bool failing = false;

  private:
    std::expected<void, std::string> fail() const {
        if (failing) return std::unexpected(std::string("icône disparue"));
        return {};
    }
    mutable std::mutex mu_;
    std::optional<TrayBadge> badge_;
    std::string tooltip_;
    std::string line_;
    bool enabled_ = false;
};

class RecordingHandle final : public StubAppHandle {
  public:
    struct Event {
        std::string name;
        std::optional<nlohmann::ordered_json> payload;
    };

    std::expected<void, std::string> open_url(std::string_view) override { return {}; }
    std::expected<void, std::string> emit(std::string_view event, const std::optional<nlohmann::ordered_json>& payload) override {
        std::lock_guard lock(mu_);
        events_.push_back({std::string(event), payload});
        if (emit_failure) return std::unexpected(*emit_failure);
        return {};
    }
    TrayPresenter* tray() override { return with_tray ? &tray_ : nullptr; }
    std::expected<void, std::string> notify_desktop(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mu_);
        notifications_.emplace_back(std::string(title), std::string(body));
        if (notify_failure) return std::unexpected(*notify_failure);
        return {};
    }

    std::vector<Event> events() const { std::lock_guard lock(mu_); return events_; }
    // The names of the events, in order.
    std::vector<std::string> event_names() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> names;
        for (const auto& e : events_) names.push_back(e.name);
        return names;
    }
    // The states of the published statuses, in order.
    std::vector<std::string> published_states() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> states;
        for (const auto& e : events_) {
            if (e.name == "sync-status" && e.payload) states.push_back((*e.payload)["state"].get<std::string>());
        }
        return states;
    }
    std::vector<std::pair<std::string, std::string>> notifications() const {
        std::lock_guard lock(mu_);
        return notifications_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
        notifications_.clear();
    }

    RecordingTray& tray_icon() { return tray_; }

    bool with_tray = true;
    std::optional<std::string> emit_failure;
    std::optional<std::string> notify_failure;

  private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
    std::vector<std::pair<std::string, std::string>> notifications_;
    RecordingTray tray_;
};

}  // namespace zorvik::app::testing
