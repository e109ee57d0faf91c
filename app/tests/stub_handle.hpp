#pragma once

// The shell facilities that a test handle does not script: every dialog is cancelled, start at
// log-in is off and cannot be switched, there is no log folder, every path opens and no
// notification can be shown.

#include "app/app_handle.hpp"

namespace zorvik::app::testing {

class StubAppHandle : public AppHandle {
  public:
    std::expected<void, std::string> notify_desktop(std::string_view, std::string_view) override {
        return std::unexpected(std::string("notifications indisponibles"));
    }
    std::expected<std::optional<std::string>, std::string> pick_folder() override { return std::nullopt; }
    std::expected<bool, std::string> ask_confirmation(std::string_view, std::string_view, std::string_view,
                                                      std::string_view) override {
        return false;
    }
    std::expected<std::optional<std::filesystem::path>, std::string> choose_save_path(
        std::string_view, const std::vector<FileFilter>&) override {
        return std::nullopt;
    }
    std::expected<bool, std::string> start_at_login_state() override { return false; }
    std::expected<void, std::string> enable_start_at_login() override { return std::unexpected(std::string("indisponible")); }
    std::expected<void, std::string> disable_start_at_login() override { return std::unexpected(std::string("indisponible")); }
    std::expected<std::filesystem::path, std::string> log_folder_path() override {
        return std::unexpected(std::string("unknown path"));
    }
    std::expected<void, std::string> open_path(std::string_view) override { return {}; }
};

}  // namespace zorvik::app::testing
