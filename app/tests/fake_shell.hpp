/*
 * Stands in for the desktop shell in tests: the handle keeps emitted events and desktop
 * notifications in call order, and its tray keeps the presentations it is given. The code under
 * test gets that tray as a pointer from tray(), while a test reads the same object through
 * tray_icon(), even when with_tray is false. A call is recorded before the failure setting is
 * looked at, so a call answered with an error still appears in the record. Handle and tray each
 * guard their records with their own mutex and hand out copies, so a test may read while another
 * thread records.
 */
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
    std::expected<void, std::string> show(const TrayPresentation& shown) override {
        std::lock_guard lock(mu_);
        shown_.push_back(shown);
        if (failing) return std::unexpected(std::string("icône disparue"));
        return {};
    }

    // Every presentation shown, in order.
    std::vector<TrayPresentation> shown() const { std::lock_guard lock(mu_); return shown_; }
    std::optional<TrayPresentation> last() const {
        std::lock_guard lock(mu_);
        if (shown_.empty()) return std::nullopt;
        return shown_.back();
    }
    // Goes through last(), which takes the mutex, so it must not be called with mu_ held. Nothing
    // shown yet gives nullopt here, but an empty string or false from the three readers below.
    std::optional<TrayBadge> badge() const { auto l = last(); return l ? std::optional(l->badge) : std::nullopt; }
    std::string tooltip() const { auto l = last(); return l ? l->title : std::string(); }
    std::string line() const { auto l = last(); return l ? l->line : std::string(); }
    bool enabled() const { auto l = last(); return l && l->status_enabled; }

    bool failing = false;

  private:
    mutable std::mutex mu_;
    std::vector<TrayPresentation> shown_;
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
            // Events without a payload are passed over. The payload is const here, so operator[]
            // cannot add a key: a "sync-status" payload must contain "state" as a string.
            if (e.name == "sync-status" && e.payload) states.push_back((*e.payload)["state"].get<std::string>());
        }
        return states;
    }
    std::vector<std::pair<std::string, std::string>> notifications() const {
        std::lock_guard lock(mu_);
        return notifications_;
    }
    // The tray's presentations and the failure settings stay: tray_icon().last() still answers
    // what was shown before.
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
