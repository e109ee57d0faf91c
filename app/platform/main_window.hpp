#pragma once

// The main window: the web view of the program's own interface, served from the embedded files
// under the "zorvik" scheme, the bridge of its command calls, and the events sent to the page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/command_frame.hpp"
#include "app/shell/presentation.hpp"

namespace zorvik::app::platform {

class MainWindow {
  public:
    // A command call from the program's own page, allowed to that window: its name, arguments and
    // where its answer goes (any thread).
    using Commands =
        std::function<void(std::string name, nlohmann::json args, std::function<void(CommandResult)> answer)>;

    // Main thread, once GTK runs: the window, hidden, of `app`, loading the interface. `close`
    // answers whether the window's close box only hides it.
    MainWindow(GtkApplication* app, const char* application_id, Commands commands,
               std::function<bool()> close);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return window_; }
    WindowControl& control() { return control_; }
    // Every event goes to the page, which keeps its own subscriptions; main thread.
    void deliver_event(const std::string& event, const std::string& payload_json);

  private:
    class Control : public WindowControl {
      public:
        explicit Control(const MainWindow& owner) : owner_(owner) {}
        std::expected<void, std::string> hide() override;
        std::expected<void, std::string> unminimize() override;
        std::expected<void, std::string> show() override;
        std::expected<void, std::string> focus() override;

      private:
        const MainWindow& owner_;
    };

    void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);

    Commands commands_;
    std::function<bool()> close_;
    WebKitWebView* web_view_ = nullptr;
    GtkWindow* window_ = nullptr;
    Control control_{*this};
};

}  // namespace zorvik::app::platform
