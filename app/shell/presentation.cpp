#include "app/shell/presentation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "api/digest.hpp"
#include "api/log.hpp"

namespace zorvik::app {

bool is_autostart_launch(std::span<const std::string> args) {
    return std::ranges::any_of(args, [](const std::string& arg) { return arg == kAutostartArgument; });
}

std::string instance_application_id(std::string_view application_id, std::string_view display) {
    // "host:display.screen": the screen is part of the same display.
    if (const auto colon = display.rfind(':'); colon != std::string_view::npos) {
        if (const auto dot = display.find('.', colon); dot != std::string_view::npos) display = display.substr(0, dot);
    }
    if (display.empty()) return std::string(application_id);
    std::string element = "d";
    for (const char c : display) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
            element += c;
        } else {
            element += fmt::format("_{:02x}", byte);
        }
    }
    // Well within the 255 bytes of a bus name.
    if (element.size() > 64) element = fmt::format("h{}", api::sha256_hex(display));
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
