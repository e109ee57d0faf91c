#pragma once

// The shell as the commands see it: events and opened paths are recorded, the folder picker
// answers what the test set, and the opener can be made to fail.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "stub_handle.hpp"

namespace zorvik::app::testing {

class FakeHandle final : public StubAppHandle {
  public:
    std::expected<void, std::string> open_url(std::string_view url) override {
        std::lock_guard lock(mu_);
        urls_.emplace_back(url);
        return {};
    }
    std::expected<void, std::string> emit(std::string_view event,
                                          const std::optional<nlohmann::ordered_json>& payload) override {
        std::lock_guard lock(mu_);
        events_.push_back(std::string(event) + (payload ? " " + payload->dump() : ""));
        return {};
    }
    std::expected<std::optional<std::string>, std::string> pick_folder() override {
        std::lock_guard lock(mu_);
        ++picks_;
        return pick_answer;
    }
    std::expected<void, std::string> open_path(std::string_view path) override {
        std::lock_guard lock(mu_);
        opened_.emplace_back(path);
        if (open_failure) return std::unexpected(*open_failure);
        return {};
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mu_);
        return opened_;
    }
    int picks() const {
        std::lock_guard lock(mu_);
        return picks_;
    }

    // What the folder picker answers: a folder, none (cancelled) or an error.
    std::expected<std::optional<std::string>, std::string> pick_answer{std::nullopt};
    std::optional<std::string> open_failure;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> events_;
    std::vector<std::string> urls_;
    std::vector<std::string> opened_;
    int picks_ = 0;
};

}  // namespace zorvik::app::testing
