#include "app/shell/presentation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "api/digest.hpp"
#include "api/log.hpp"

namespace zorvik::app {

namespace {

// One spelling of each display, so that every launch of one log-on finds the same name.
// X: "[host]:display[.screen]", where no host and "unix" both name the local socket and the
// screen is part of the display (":0", ":0.1", "unix:0.0" and ":00" are ":0"); "localhost:0"
// goes through TCP, which is how a forwarded display (ssh -X) is reached, and stays apart.
// Wayland: a socket named in the runtime folder, or by its whole path there, is its name alone
// ("wayland-0"). Any other name is kept as it is.
std::string canonical_display(std::string_view display, std::string_view runtime_dir) {
    if (display.starts_with('/')) {
        const auto socket = std::filesystem::path(display).lexically_normal();
        auto runtime = std::filesystem::path(runtime_dir).lexically_normal();
        // "/run/user/1000/" is "/run/user/1000".
        if (!runtime.has_filename() && runtime != runtime.root_path()) runtime = runtime.parent_path();
        if (runtime.is_absolute() && socket.has_filename() && socket.parent_path() == runtime) {
            return socket.filename().string();
        }
        return socket.string();
    }
    const auto colon = display.rfind(':');
    if (colon == std::string_view::npos) return std::string(display);
    const auto digits = [](std::string_view text) {
        return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string_view host = display.substr(0, colon);
    std::string_view number = display.substr(colon + 1);
    if (const auto dot = number.find('.'); dot != std::string_view::npos) {
        if (!digits(number.substr(dot + 1))) return std::string(display);
        number = number.substr(0, dot);
    }
    if (!digits(number)) return std::string(display);
    while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
    if (host == "unix") host = {};
    return fmt::format("{}:{}", host, number);
}

}  // namespace

std::string instance_application_id(std::string_view application_id, std::string_view display,
                                    std::string_view runtime_dir) {
    const std::string name = canonical_display(display, runtime_dir);
    if (name.empty()) return std::string(application_id);
    std::string element = "d";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
            element += c;
        } else {
            element += fmt::format("_{:02x}", byte);
        }
    }
    // Well within the 255 bytes of a bus name.
    if (element.size() > 64) element = fmt::format("h{}", api::sha256_hex(name));
    return fmt::format("{}.{}", application_id, element);
}

bool on_close_requested(Presentation& presentation, std::string_view label, WindowControl* window) {
    if (label != kMainWindowLabel) return false;
    presentation.user_dismissed.store(true, std::memory_order_relaxed);
    if (window != nullptr) {
        if (auto hidden = window->hide(); !hidden) {
            log::get("zorvik_drive_lib::presentation")->warn("fermeture de la fenêtre: {}", hidden.error());
        }
    }
    return true;
}

void show_main_window_now(Presentation& presentation, WindowControl* window, bool force) {
    if (!force && presentation.user_dismissed.load(std::memory_order_relaxed)) return;
    presentation.user_dismissed.store(false, std::memory_order_relaxed);
    if (window == nullptr) return;
    // Each step is attempted whatever the previous one gave; failures are not reported.
    (void)window->unminimize();
    (void)window->show();
    (void)window->focus();
}

std::string_view startup_failure_advice(std::string_view message) {
    return message.find(kRecoveryMarker) != std::string_view::npos ? kRecoveryAdvice : kGeneralAdvice;
}

std::string startup_failure_text(std::string_view message) {
    return fmt::format(
        "Zorvik Fichiers ne peut pas ouvrir son état local. Vos fichiers n’ont pas été modifiés.\n\n{}\n\n{}", message,
        startup_failure_advice(message));
}

}  // namespace zorvik::app
