// The presentation's rules: the name of the instance of a display on the bus, the window's close
// and show requests, and the texts of the start-up failure dialog.

#include "app/shell/presentation.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "api/digest.hpp"

namespace zorvik::app {
namespace {

class FakeWindow : public WindowControl {
  public:
    std::expected<void, std::string> hide() override { return step("hide"); }
    std::expected<void, std::string> unminimize() override { return step("unminimize"); }
    std::expected<void, std::string> show() override { return step("show"); }
    std::expected<void, std::string> focus() override { return step("focus"); }

    std::vector<std::string> calls;
    bool failing = false;

  private:
    std::expected<void, std::string> step(const char* name) {
        calls.emplace_back(name);
        if (failing) return std::unexpected(std::string("refusé"));
        return {};
    }
};

// Whether GApplication takes `name` as its id and the bus as a name it can own.
bool valid_bus_name(const std::string& name) {
    return g_application_id_is_valid(name.c_str()) && g_dbus_is_name(name.c_str()) &&
           !g_dbus_is_unique_name(name.c_str());
}

// The launches of one log-on meet under a name of their display, however the launch spells it;
// another display (another log-on on a bus that all the user's log-ons share) gets a name of
// its own.
TEST(SingleInstance, OneNamePerDisplay) {
    const std::string id = "quebec.zorvik.fichiers";
    const std::string runtime = "/run/user/1000";
    const std::string long_display = std::string(100, 'x') + ":0";
    struct Case {
        std::string display;
        std::string runtime_dir;
        std::string name;
    };
    const Case cases[] = {
        // The local X display 0, in every spelling that names it.
        {":0", runtime, id + ".d_3a0"},
        {":0.0", runtime, id + ".d_3a0"},
        {":0.1", runtime, id + ".d_3a0"},
        {"unix:0", runtime, id + ".d_3a0"},
        {"unix:0.0", runtime, id + ".d_3a0"},
        {":00", runtime, id + ".d_3a0"},
        // Other displays.
        {":1", runtime, id + ".d_3a1"},
        {"unix:10.2", runtime, id + ".d_3a10"},
        {"localhost:0", runtime, id + ".dlocalhost_3a0"},  // TCP: not the local socket
        {"localhost:10.0", runtime, id + ".dlocalhost_3a10"},
        {"poste:0.0", runtime, id + ".dposte_3a0"},
        {":0.", runtime, id + ".d_3a0_2e"},  // not a display name of X: kept as it is
        {":x", runtime, id + ".d_3ax"},
        // Wayland: a socket of the runtime folder by its name or its path.
        {"wayland-0", runtime, id + ".dwayland_2d0"},
        {"/run/user/1000/wayland-0", runtime, id + ".dwayland_2d0"},
        {"/run/user/1000//wayland-0", runtime + "/", id + ".dwayland_2d0"},
        {"/run/user/1000/wayland-1", runtime, id + ".dwayland_2d1"},
        {"/tmp/wayland-0", runtime, id + ".d_2ftmp_2fwayland_2d0"},
        {"/run/user/1000/wayland-0", "", id + ".d_2frun_2fuser_2f1000_2fwayland_2d0"},
        // Names that only look like another's.
        {"_3a0", runtime, id + ".d_5f3a0"},
        {"é:0", runtime, id + ".d_c3_a9_3a0"},
        {long_display, runtime, id + ".h" + api::sha256_hex(long_display)},
        {"", runtime, id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display + " in " + c.runtime_dir);
        const auto name = instance_application_id(id, c.display, c.runtime_dir);
        EXPECT_EQ(name, c.name);
        EXPECT_TRUE(valid_bus_name(name));
    }
}

TEST(MainWindow, CloseHidesAndMarksDismissed) {
    Presentation presentation;
    FakeWindow window;
    EXPECT_TRUE(on_close_requested(presentation, "onboarding", &window));
    EXPECT_TRUE(presentation.user_dismissed);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"hide"}));
}

TEST(MainWindow, CloseOfAnotherWindowIsNotHandled) {
    for (const char* label : {"settings", "Onboarding", "onboarding "}) {
        Presentation presentation;
        FakeWindow window;
        EXPECT_FALSE(on_close_requested(presentation, label, &window)) << label;
        EXPECT_FALSE(presentation.user_dismissed);
        EXPECT_TRUE(window.calls.empty());
    }
}

TEST(MainWindow, CloseStaysRefusedWhenHidingFails) {
    Presentation presentation;
    FakeWindow window;
    window.failing = true;
    EXPECT_TRUE(on_close_requested(presentation, "onboarding", &window));
    EXPECT_TRUE(presentation.user_dismissed);
}

// The state table: (dismissed before, force) → shown?, dismissed after.
TEST(MainWindow, ShowRequestsRespectTheUsersDismissal) {
    struct Case {
        bool dismissed;
        bool force;
        bool shown;
    };
    const Case cases[] = {
        {false, false, true},
        {false, true, true},
        {true, false, false},
        {true, true, true},
    };
    for (const auto& c : cases) {
        Presentation presentation;
        presentation.user_dismissed = c.dismissed;
        FakeWindow window;
        show_main_window_now(presentation, &window, c.force);
        if (c.shown) {
            EXPECT_EQ(window.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
            EXPECT_FALSE(presentation.user_dismissed);
        } else {
            EXPECT_TRUE(window.calls.empty());
            EXPECT_TRUE(presentation.user_dismissed);
        }
    }
}

TEST(MainWindow, ShowAttemptsEveryStepAndClearsTheFlagWithoutAWindow) {
    Presentation presentation;
    presentation.user_dismissed = true;
    FakeWindow window;
    window.failing = true;
    show_main_window_now(presentation, &window, true);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));

    presentation.user_dismissed = true;
    show_main_window_now(presentation, nullptr, true);
    EXPECT_FALSE(presentation.user_dismissed);
}

TEST(StartupFailure, AdviceFollowsTheRecoveryMarker) {
    struct Case {
        const char* message;
        bool recovery;
    };
    const Case cases[] = {
        {"RECOVERY_REQUIRED: La base locale ne peut pas être validée (x).", true},
        {"sqlite: échec ; RECOVERY_REQUIRED: raison", true},
        {"recovery_required: raison", false},
        {"RECOVERY_REQUIRED raison", false},
        {"Permission denied", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startup_failure_advice(c.message), c.recovery ? kRecoveryAdvice : kGeneralAdvice) << c.message;
    }
    EXPECT_EQ(startup_failure_text("RECOVERY_REQUIRED: x"),
              "Zorvik Fichiers ne peut pas ouvrir son état local. Vos fichiers n’ont pas été modifiés.\n\n"
              "RECOVERY_REQUIRED: x\n\n"
              "Conservez les données locales et contactez l’assistance pour une récupération accompagnée. "
              "Ne supprimez pas la base ni les copies de fichiers pour forcer une reprise.");
    EXPECT_EQ(startup_failure_text("disque plein"),
              "Zorvik Fichiers ne peut pas ouvrir son état local. Vos fichiers n’ont pas été modifiés.\n\n"
              "disque plein\n\n"
              "Vérifiez l’espace disque et les permissions, puis relancez l’application. Ne supprimez pas la base "
              "d’état.");
}

}  // namespace
}  // namespace zorvik::app
