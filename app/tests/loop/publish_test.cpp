// Status publication: the tray line and badge of every state, the shortened error detail, the
// "sync-status" event and `last_status`, and the throttled progress callback.

#include "app/loop/publish.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/shell/tray_presenter.hpp"
#include "app/tests/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHandle;

// Counts UTF-8 characters rather than bytes. Continuation bytes have the form 10xxxxxx, so a byte
// whose top two bits differ from that starts a character: "é" is two bytes and counts as one, "…"
// is three bytes and counts as one.
std::size_t chars(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// Leaves last_sync empty and needs_2fa false, so a status built here equals a published one only
// when no last successful sync could be read from the store.
SyncStatus st(std::string state, std::optional<std::string> detail = std::nullopt,
              std::optional<SyncProgress> progress = std::nullopt, std::optional<SyncGuard> guard = std::nullopt) {
    return SyncStatus{std::move(state), std::move(detail), std::nullopt, std::move(progress), std::move(guard), false};
}

TEST(TrayPresentation, LineBadgeAndClickableStatusPerState) {
    const SyncGuard guard{"acme", "Acme", "suspendue par sécurité : dossier vide"};
    // Shortened, this keeps 57 characters, up to "dossier". Adding " est" would make 61, more than
    // the 59 that leave room for the ellipsis. The limit covers the detail alone: the "Erreur : "
    // before it is not counted.
    const std::string volume = "Personnel : Volume indisponible : le disque de ce dossier est absent ou débranché.";
    struct Case {
        std::string name;
        SyncStatus status;
        std::string line;
        TrayBadge badge;
        bool enabled;
    };
    // For an error, the line takes the detail, then the guard's message, then a general sentence;
    // an empty detail counts as none. A signed-out status ignores its detail, a total of zero
    // shows no counter, and a state with no text of its own is shown as it is, without a badge.
    const std::vector<Case> cases = {
        {"idle", st("idle"), "À jour", TrayBadge::None, false},
        {"paused", st("paused"), "En pause", TrayBadge::Paused, false},
        {"error_without_detail", st("error"), "Erreur de synchronisation", TrayBadge::Error, true},
        {"error_with_empty_detail", st("error", ""), "Erreur de synchronisation", TrayBadge::Error, true},
        {"error_with_detail", st("error", "Réseau coupé"), "Erreur : Réseau coupé", TrayBadge::Error, true},
        {"error_with_only_a_guard", st("error", std::nullopt, std::nullopt, guard),
         "Erreur : suspendue par sécurité : dossier vide", TrayBadge::Error, true},
        {"error_detail_before_guard", st("error", "Réseau coupé", std::nullopt, guard), "Erreur : Réseau coupé",
         TrayBadge::Error, true},
        {"error_with_a_long_detail", st("error", volume),
         "Erreur : Personnel : Volume indisponible : le disque de ce dossier…", TrayBadge::Error, true},
        {"syncing_without_progress", st("syncing"), "Synchronisation…", TrayBadge::Syncing, false},
        {"syncing_empty_plan", st("syncing", std::nullopt, SyncProgress{0, 0, std::nullopt}), "Synchronisation…",
         TrayBadge::Syncing, false},
        {"syncing_with_progress", st("syncing", std::nullopt, SyncProgress{3, 10, "a.txt"}),
         "Synchronisation 3/10", TrayBadge::Syncing, false},
        {"signed_out", st("signed_out", "Session expirée — reconnectez-vous."), "Déconnecté — reconnexion requise",
         TrayBadge::Error, true},
        {"unknown_state", st("ailleurs"), "ailleurs", TrayBadge::None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TrayPresentation shown = tray_presentation(c.status);
        EXPECT_EQ(shown.line, c.line);
        EXPECT_EQ(shown.badge, c.badge);
        EXPECT_EQ(shown.status_enabled, c.enabled);
        EXPECT_EQ(shown.title, "Zorvik Fichiers — " + c.line);
        // The line shortens a long detail; the description, what assistive technology reads,
        // keeps it whole.
        EXPECT_EQ(shown.description, c.name == "error_with_a_long_detail" ? "Zorvik Fichiers — Erreur : " + volume
                                                                          : shown.title);
    }
}

TEST(ShortenErrorDetail, CutsLongDetailsAtAWordAndEndsWithAnEllipsis) {
    const std::string sixty(60, 'x');
    // One character past the limit, so it has to be cut: the last word goes whole, together with
    // the space before it, and 50 letters and the ellipsis remain.
    const std::string words61 = std::string(50, 'a') + " bbbbbbbbbb";  // 61 characters
    // Accented letters count as one character each.
    const std::string accented60 = std::string(40, 'e') + " " + "ééééééééééééééééééé";
    struct Case {
        std::string name;
        std::string detail;
        std::string expected;
    };
    // Up to 60 characters pass unchanged; past that at most 59 are kept, so that the ellipsis
    // makes 60. Two words of 29 letters and their space fill exactly 59, so the second one stays.
    // The white-space case comes down to 20 characters but still gets the ellipsis, because the
    // length that counts is that of the raw text, 65 characters. A first word that is too long
    // leaves no space to cut at and is split.
    const std::vector<Case> cases = {
        {"sixty_characters_stay_whole", sixty, sixty},
        {"sixty_accented_characters_stay_whole", accented60, accented60},
        {"cut_at_the_last_word_that_fits", words61, std::string(50, 'a') + "…"},
        {"one_long_word_is_cut_at_59", std::string(61, 'z'), std::string(59, 'z') + "…"},
        {"first_word_too_long", std::string(59, 'y') + "y suite", std::string(59, 'y') + "…"},
        {"white_space_reduced_still_gets_the_ellipsis",
         "  un" + std::string(40, ' ') + "deux\t\ttrois\u00a0\u00a0quatre  ", "un deux trois quatre…"},
        {"word_ending_exactly_at_59",
         std::string(29, 'a') + " " + std::string(29, 'b') + " cc", std::string(29, 'a') + " " + std::string(29, 'b') + "…"},
        {"accented_cut_at_59_characters", std::string(70, 'x').replace(0, 0, "é"), "é" + std::string(58, 'x') + "…"},
    };
    for (const auto& c : cases) {
        const std::string shortened = shorten_error_detail(c.detail);
        EXPECT_EQ(shortened, c.expected) << c.name;
        // The bound is in characters: 59 letters and the ellipsis are 60 characters but 62 bytes.
        EXPECT_LE(chars(shortened), 60u) << c.name;
    }
}

// Gives each test its own store in a temporary directory and a shell that records what it is asked
// to show. Members are destroyed in reverse order, so the state that holds the store goes before
// the directory the store lives in; keep `dir` declared first.
class Publish : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = sync::open_store(dir / "state.db");
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null
        // state.
        ASSERT_TRUE(store);
        state = std::make_unique<AppState>(dir.path(), *store);
    }
    // Copies the status under the mutex that guards it, so the caller can inspect it without
    // holding the lock.
    std::optional<SyncStatus> last() {
        std::lock_guard lock(state->last_status_mutex);
        return state->last_status;
    }

    zorvik::testing::TempDir dir;
    std::unique_ptr<AppState> state;
    RecordingHandle handle;
};

TEST_F(Publish, UpdatesTheTrayKeepsTheStatusAndEmitsItsJson) {
    EXPECT_EQ(last(), std::nullopt);
    // The caller of publish_status never passes the time of the last sync: it is read from this
    // key at publication, which is why it turns up in the expected status below.
    ASSERT_TRUE(sync::set_config(*state->app_store, "last_successful_sync", "2026-12-14T06:00:00+00:00"));
    const SyncGuard guard{std::nullopt, "Personnel", "suspendue par sécurité"};
    publish_status(*state, handle, "error", std::nullopt, std::nullopt, guard, true);

    auto& tray = handle.tray_icon();
    EXPECT_EQ(tray.badge(), TrayBadge::Error);
    // With no detail given, the tray falls back to the guard's message. The published status keeps
    // the two apart, and its detail stays null.
    EXPECT_EQ(tray.line(), "Erreur : suspendue par sécurité");
    EXPECT_EQ(tray.tooltip(), "Zorvik Fichiers — Erreur : suspendue par sécurité");
    EXPECT_TRUE(tray.enabled());

    const SyncStatus expected{"error", std::nullopt, "2026-12-14T06:00:00+00:00", std::nullopt, guard, true};
    EXPECT_EQ(last(), expected);
    const auto events = handle.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "sync-status");
    ASSERT_TRUE(events[0].payload);
    EXPECT_EQ(events[0].payload->dump(), serialize_sync_status(expected).dump());  // keys in their order
    EXPECT_TRUE((*events[0].payload)["detail"].is_null());
}

TEST_F(Publish, WithoutLastSyncItPublishesNull) {
    publish_status(*state, handle, "idle");
    ASSERT_TRUE(last());
    EXPECT_EQ(last()->last_sync, std::nullopt);
    EXPECT_TRUE((*handle.events().at(0).payload)["last_sync"].is_null());
    EXPECT_EQ(handle.tray_icon().enabled(), false);
}

TEST_F(Publish, FailuresOfOneTargetLeaveTheOthers) {
    // Tray, event and store all fail in the same call, so an early return on one failure would
    // show up as a missing result in another target.
    handle.tray_icon().failing = true;
    handle.emit_failure = "fenêtre fermée";
    state->app_store->poison();
    publish_status(*state, handle, "paused");
    // The tray was still asked to show the status.
    EXPECT_EQ(handle.tray_icon().badge(), TrayBadge::Paused);
    EXPECT_EQ(handle.tray_icon().tooltip(), "Zorvik Fichiers — En pause");
    EXPECT_EQ(handle.tray_icon().line(), "En pause");
    // The store cannot be read, which leaves last_sync empty, as st() builds it, and does not stop
    // the publication.
    EXPECT_EQ(last(), st("paused"));
    EXPECT_EQ(handle.published_states(), std::vector<std::string>{"paused"});

    // No tray icon yet: the status is still kept and emitted.
    handle.with_tray = false;
    publish_status(*state, handle, "idle");
    EXPECT_EQ(last(), st("idle"));
    // Without a tray icon the second status never reached it, so the line of the first one is
    // still there.
    EXPECT_EQ(handle.tray_icon().line(), "En pause");
}

TEST_F(Publish, ProgressIsThrottledButTheLastEventAlwaysGoesOut) {
    // A clock moved by hand. The callback reads it by reference, so changing `now` moves its time
    // too. It starts one hour in, which leaves room to step backwards further down.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    auto progress = on_sync_progress(*state, handle, [&] { return now; });
    auto send = [&](std::string_view phase, std::uint64_t done, std::uint64_t total) {
        progress(sync::ProgressEvent{phase, done, total, "dossier/f.txt"});
    };

    // Scan and plan events, and an apply event with a total of zero, publish nothing, nor do they
    // start the throttle: the first real apply event below goes out at once.
    send("scan", 1, 10);
    send("plan", 1, 10);
    send("apply", 0, 0);
    EXPECT_TRUE(handle.events().empty());

    // Events 100 ms apart: one publication per 250 ms at most.
    for (std::uint64_t done = 1; done <= 9; ++done) {
        send("apply", done, 10);
        now += 100ms;
    }
    std::vector<std::uint64_t> published;
    for (const auto& e : handle.events()) published.push_back((*e.payload)["progress"]["done"].get<std::uint64_t>());
    // Events 1 to 9 fall at 0, 100, … 800 ms. The first goes out at 0, the fourth at 300 is the
    // first one at least 250 ms later, and the seventh follows at 600. Events 8 and 9 come 100 and
    // 200 ms after that and are dropped.
    EXPECT_EQ(published, (std::vector<std::uint64_t>{1, 4, 7}));

    // The completing event goes out at once; a clock that went backwards counts as too soon.
    now -= 50ms;
    send("apply", 10, 10);
    now -= 10s;
    // The clock now stands 10 s before the last publication. The negative interval must not pass
    // for a long one, so the count stays at four: 1, 4, 7 and 10.
    send("apply", 9, 10);
    const auto events = handle.events();
    ASSERT_EQ(events.size(), 4u);
    const SyncStatus expected = st("syncing", std::nullopt, SyncProgress{10, 10, "dossier/f.txt"});
    EXPECT_EQ(events.back().payload->dump(), serialize_sync_status(expected).dump());
    EXPECT_EQ(handle.tray_icon().line(), "Synchronisation 10/10");

    // Each engine gets its own callback, which starts without a last publication.
    auto next_pass = on_sync_progress(*state, handle, [&] { return now; });
    // The clock is still behind the last publication, so the old callback would hold this event
    // back. It goes out because the throttle's memory belongs to the callback and not to the state
    // or the handle.
    next_pass(sync::ProgressEvent{"apply", 1, 5, std::nullopt});
    EXPECT_EQ(handle.events().size(), 5u);
}

TEST(ShowNotification, HandsTitleAndBodyToTheShellAndSurvivesAFailure) {
    RecordingHandle handle;
    show_notification(handle, "Zorvik Fichiers — stockage plein", "corps");
    // The shell still records a notification that it reports as failed, so the list below proves
    // that the second one was handed over and that its failure did not reach the caller.
    handle.notify_failure = "pas de démon";
    show_notification(handle, "titre", "corps 2");
    EXPECT_EQ(handle.notifications(),
              (std::vector<std::pair<std::string, std::string>>{{"Zorvik Fichiers — stockage plein", "corps"},
                                                                {"titre", "corps 2"}}));
}

}  // namespace
}  // namespace zorvik::app
