#pragma once

// The native dialogs, modal over the main window: the folder picker, the save dialog and the
// message boxes that commands wait for, the page's message boxes and the start-up failure's. A
// quit answers every wait for a dialog as the user's cancel would, and closes the boxes.

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/commands/command_frame.hpp"
#include "app/user_waits.hpp"

namespace zorvik::app::platform {

class Dialogs {
  public:
    // `parent` answers the main window over which they open (null before it exists); main thread.
    explicit Dialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    // For command tasks, never the main thread: each shows its dialog from the main thread and waits
    // for the user's answer, which the end of `waits` (a quit) gives as a cancel. The answers are
    // AppHandle's.
    std::expected<std::optional<std::string>, std::string> pick_folder(UserWaits& waits);
    std::expected<bool, std::string> ask_confirmation(UserWaits& waits, std::string_view title,
                                                      std::string_view message,
                                                      std::string_view confirm_label,
                                                      std::string_view cancel_label);
    std::expected<std::optional<std::filesystem::path>, std::string> choose_save_path(
        UserWaits& waits, std::string_view default_name, const std::vector<FileFilter>& filters);

    // Main thread. The page's message box ({title, message, kind, buttons}): `answer` gets the label
    // of the button chosen, the cancel label for any other close.
    void show_message_box(const nlohmann::json& args, std::function<void(CommandResult)> answer);
    // The start-up failure's box, centred; `closed` runs however it is closed.
    void show_failure(std::string_view title, std::string_view text, std::function<void()> closed);
    // Every message box open now (the failure's aside) answers as cancelled and closes; the file
    // choosers stay, whose waits the quit has answered.
    void close_all();

  private:
    template <class R, class Show>
    R ask(UserWaits& waits, const R& cancelled, Show show);
    void show_question(const std::string& title, const std::string& message, const std::string& confirm,
                       const std::string& cancel, GtkMessageType type, std::function<void(bool)> done);
    GtkFileChooserNative* new_chooser(GtkFileChooserAction action, const char* accept);
    void forget(GObject* dialog);

    std::function<GtkWindow*()> parent_;
    std::vector<GObject*> open_;  // main thread only
};

}  // namespace zorvik::app::platform
