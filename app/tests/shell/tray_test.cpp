#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/context_stores.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/ui_assets.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/captured_log.hpp"
#include "app/tests/no_thread_left.hpp"
#include "app/tests/fake_host.hpp"
#include "app/thread_barrier.hpp"
#include "sync/store/store.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::CapturedLog;
using testing::personal;
using testing::space;
using zorvik::testing::read_file;

struct Pixel {
    std::uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

Pixel pixel_at(const TrayImage& image, int x, int y) {
    const auto i = (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
    return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

bool within(int x, int y, int cx, int cy, int d) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= d * d; }

// The embedded glyph, decoded, before any badge or outline.
TrayImage embedded_glyph() {
    const EmbeddedAsset* file = find_asset(embedded_resources(), "/tray.png");
    EXPECT_NE(file, nullptr);
    auto decoded = decode_png_rgba(file != nullptr ? file->bytes : std::string_view());
    EXPECT_TRUE(decoded);
    return decoded ? std::move(*decoded) : TrayImage{};
}

TrayImage painted_glyph(TrayBadge badge) {
    TrayImage image = embedded_glyph();
    paint_badge(image.rgba, static_cast<std::int32_t>(image.width), static_cast<std::int32_t>(image.height), badge);
    return image;
}

TEST(TrayIcon, TheEmbeddedGlyphIsWhiteOnTransparentAndWhole) {
    const auto image = embedded_glyph();
    ASSERT_EQ(image.width, 44u);
    ASSERT_EQ(image.height, 44u);
    ASSERT_EQ(image.rgba.size(), 7744u);
    int opaque = 0;
    for (int y = 0; y < 44; ++y) {
        for (int x = 0; x < 44; ++x) {
            const auto p = pixel_at(image, x, y);
            if (p.a == 0) {
                EXPECT_EQ(p, (Pixel{0, 0, 0, 0})) << x << "," << y;
            } else {
                EXPECT_EQ(p.r, 255);
                ++opaque;
            }
        }
    }
    EXPECT_GT(opaque, 100);
    // No notch is left for a badge: the badges are painted over the glyph, and without one (the
    // "À jour" icon) the glyph is whole where they go.
    EXPECT_EQ(pixel_at(image, 33, 33), (Pixel{255, 255, 255, 255}));
}

// Each badge over the 44 × 44 glyph (r = 8, centre 33,33): which pixels end opaque white, and
// every other pixel of the cut-out disc of radius 9 ends fully transparent white. The pause bars
// and the exclamation mark are cut out of a white disc of radius 7, so that they show as a round
// badge with dark marks on any panel.
TEST(TrayIcon, BadgesArePaintedIntoTheCutOut) {
    struct Case {
        TrayBadge badge;
        bool (*painted)(int x, int y);
    };
    const Case cases[] = {
        {TrayBadge::Syncing, [](int x, int y) { return within(x, y, 33, 33, 6); }},
        {TrayBadge::Paused,
         [](int x, int y) {
             const bool bar = y >= 29 && y <= 37 && ((x >= 29 && x <= 31) || (x >= 35 && x <= 37));
             return within(x, y, 33, 33, 7) && !bar;
         }},
        {TrayBadge::Error,
         [](int x, int y) {
             const bool mark = (x >= 32 && x <= 34 && y >= 28 && y <= 33) || within(x, y, 33, 37, 2);
             return within(x, y, 33, 33, 7) && !mark;
         }},
    };
    const auto plain = embedded_glyph();
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.badge));
        const auto image = painted_glyph(c.badge);
        for (int y = 0; y < 44; ++y) {
            for (int x = 0; x < 44; ++x) {
                const auto p = pixel_at(image, x, y);
                if (c.painted(x, y)) {
                    EXPECT_EQ(p, (Pixel{255, 255, 255, 255})) << x << "," << y;
                } else if (within(x, y, 33, 33, 9)) {
                    EXPECT_EQ(p, (Pixel{255, 255, 255, 0})) << x << "," << y;
                } else {
                    EXPECT_EQ(p, pixel_at(plain, x, y)) << x << "," << y;
                }
            }
        }
    }
    // The edge of the cut-out: (33, 42) lies inside it, (40, 40) does not.
    EXPECT_EQ(pixel_at(painted_glyph(TrayBadge::Syncing), 33, 42), (Pixel{255, 255, 255, 0}));
    EXPECT_EQ(badge_geometry(44, 44).r, 8);
}

// White alone vanishes on a light panel: the rendered icon keeps every white pixel and sets the
// glyph and its badge on a dark outline, and the badge on a dark plate, so that both kinds of
// panel show the shapes.
TEST(TrayIcon, TheOutlineShowsTheGlyphOnLightAndDarkPanels) {
    const Pixel dark{32, 32, 32, 255};
    for (TrayBadge badge : {TrayBadge::None, TrayBadge::Syncing, TrayBadge::Paused, TrayBadge::Error}) {
        SCOPED_TRACE(static_cast<int>(badge));
        const auto mask = painted_glyph(badge);
        const auto image = render_tray_icon(badge);
        ASSERT_EQ(image.rgba.size(), mask.rgba.size());
        // The distance from each pixel to the nearest opaque white pixel and to any white at all.
        const auto nearest = [&](int x, int y, std::uint8_t min_alpha) {
            int best = 1000;
            for (int qy = 0; qy < 44; ++qy) {
                for (int qx = 0; qx < 44; ++qx) {
                    if (pixel_at(mask, qx, qy).a < min_alpha) continue;
                    best = std::min(best, (qx - x) * (qx - x) + (qy - y) * (qy - y));
                }
            }
            return best;
        };
        int outlined = 0;
        for (int y = 0; y < 44; ++y) {
            for (int x = 0; x < 44; ++x) {
                const auto m = pixel_at(mask, x, y);
                const auto p = pixel_at(image, x, y);
                const bool plate = badge != TrayBadge::None && within(x, y, 33, 33, 9);
                if (m.a == 255) {
                    EXPECT_EQ(p, (Pixel{255, 255, 255, 255})) << x << "," << y;
                } else if (m.a == 0 && (plate || nearest(x, y, 255) <= 4)) {
                    EXPECT_EQ(p, dark) << x << "," << y;
                    ++outlined;
                } else if (m.a == 0 && nearest(x, y, 1) > 9) {
                    EXPECT_EQ(p, (Pixel{0, 0, 0, 0})) << x << "," << y;
                } else {
                    // Anti-aliased edges: opaque where the outline is full, never lighter than the glyph.
                    EXPECT_GE(p.a, m.a) << x << "," << y;
                }
            }
        }
        EXPECT_GT(outlined, 50);
    }
}

TEST(TrayIcon, PaintingClipsAtTheEdgesWithoutWrapping) {
    std::vector<std::uint8_t> rgba(4 * 4 * 4, 0);
    fill_disc(rgba, 4, 4, 0, 0, 1, 255);  // reaches x = -1: must not land on the previous row
    fill_rect(rgba, 4, 4, 3, 3, 10, 10);
    fill_rect(rgba, 4, 4, 2, 0, 1, 0);  // empty rectangle
    std::vector<int> painted;
    for (int i = 0; i < 16; ++i) {
        if (rgba[i * 4 + 3] != 0) painted.push_back(i);
    }
    EXPECT_EQ(painted, (std::vector<int>{0, 1, 4, 15}));
    // A buffer shorter than the image is never written past its end.
    std::vector<std::uint8_t> short_buffer(8, 0);
    fill_rect(short_buffer, 4, 4, 0, 0, 3, 3);
    EXPECT_EQ(short_buffer[7], 255);
}

TEST(TrayIcon, SmallImagesUseTheMinimumRadius) {
    // 10 × 10: r = 4 (10 / 5 < 5), centre 3,3; the syncing dot has radius 3.
    std::vector<std::uint8_t> rgba(10 * 10 * 4, 0);
    paint_badge(rgba, 10, 10, TrayBadge::Syncing);
    EXPECT_EQ(rgba[(3 * 10 + 3) * 4 + 3], 255);
    EXPECT_EQ(rgba[(3 * 10 + 6) * 4 + 3], 255);
    EXPECT_EQ(rgba[(3 * 10 + 7) * 4 + 0], 255);  // cut-out, transparent
    EXPECT_EQ(rgba[(3 * 10 + 7) * 4 + 3], 0);
}

TEST(TrayMenu, SixEntriesInOrder) {
    const auto items = build_tray_menu_items("Démarrage…", false);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0], (TrayMenuItem{"status", "Démarrage…", false, false}));
    EXPECT_TRUE(items[1].separator);
    EXPECT_EQ(items[2], (TrayMenuItem{"open_folder", "Ouvrir le dossier Zorvik Fichiers", true, false}));
    EXPECT_EQ(items[3], (TrayMenuItem{"settings", "Réglages…", true, false}));
    EXPECT_TRUE(items[4].separator);
    EXPECT_EQ(items[5], (TrayMenuItem{"quit", "Quitter Zorvik Fichiers", true, false}));
    EXPECT_TRUE(build_tray_menu_items("À jour", true)[0].enabled);
}

// A status changes the shown menu in place: a click under way on one of its entries (say
// "Quitter", sent by the panel just before the status) must still find that entry.
TEST(TrayMenu, AStatusChangesTheMenuInPlace) {
    const auto starting = build_tray_menu_items("Démarrage…", false);
    auto renamed = starting;
    renamed[3].text = "Préférences…";
    auto reordered = starting;
    std::swap(reordered[2], reordered[3]);
    auto separator_for_entry = starting;
    separator_for_entry[4] = TrayMenuItem{"quit", "Quitter Zorvik Fichiers", true, false};
    auto separator_disabled = starting;
    separator_disabled[1].enabled = false;
    struct Case {
        const char* what;
        std::vector<TrayMenuItem> shown;
        std::vector<TrayMenuItem> next;
        std::optional<std::vector<std::size_t>> changed;
    };
    const Case cases[] = {
        {"the same status", starting, build_tray_menu_items("Démarrage…", false), std::vector<std::size_t>{}},
        {"a new status line", starting, build_tray_menu_items("Démarrage…", true), std::vector<std::size_t>{0}},
        {"a new status", starting, build_tray_menu_items("À jour", true), std::vector<std::size_t>{0}},
        {"back to a disabled line", build_tray_menu_items("À jour", true),
         build_tray_menu_items("Actif dans une autre session", false), std::vector<std::size_t>{0}},
        {"another entry's text", starting, renamed, std::vector<std::size_t>{3}},
        {"a separator's state", starting, separator_disabled, std::vector<std::size_t>{}},
        {"no menu yet", {}, starting, std::nullopt},
        {"one entry fewer", starting, std::vector<TrayMenuItem>(starting.begin(), starting.end() - 1), std::nullopt},
        {"entries in another order", starting, reordered, std::nullopt},
        {"an entry for a separator", starting, separator_for_entry, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_menu_changes(c.shown, c.next), c.changed) << c.what;
    }
}

TEST(TrayMenu, ActionsByIdentifier) {
    EXPECT_EQ(tray_action_for("quit"), TrayAction::Quit);
    EXPECT_EQ(tray_action_for("status"), TrayAction::ShowWindow);
    EXPECT_EQ(tray_action_for("settings"), TrayAction::ShowWindow);
    EXPECT_EQ(tray_action_for("open_folder"), TrayAction::OpenFolder);
    EXPECT_EQ(tray_action_for("Quit"), TrayAction::Nothing);
    EXPECT_EQ(tray_action_for(""), TrayAction::Nothing);
}

TEST(TrayLine, ByStatus) {
    struct Case {
        SyncStatus status;
        std::string line;
        TrayBadge badge;
        bool status_enabled;
    };
    const std::string long_detail =
        "Impossible de joindre le serveur de synchronisation pendant la mise à jour des dossiers";
    auto st = [](std::string state, std::optional<std::string> detail = std::nullopt,
                 std::optional<SyncProgress> progress = std::nullopt, std::optional<SyncGuard> guard = std::nullopt) {
        SyncStatus status;
        status.state = std::move(state);
        status.detail = std::move(detail);
        status.progress = std::move(progress);
        status.guard = std::move(guard);
        return status;
    };
    const Case cases[] = {
        {st("idle"), "À jour", TrayBadge::None, false},
        {st("paused"), "En pause", TrayBadge::Paused, false},
        {st("syncing"), "Synchronisation…", TrayBadge::Syncing, false},
        {st("syncing", {}, SyncProgress{3, 0, {}}), "Synchronisation…", TrayBadge::Syncing, false},
        {st("syncing", {}, SyncProgress{3, 12, {}}), "Synchronisation 3/12", TrayBadge::Syncing, false},
        {st("error"), "Erreur de synchronisation", TrayBadge::Error, true},
        {st("error", std::string()), "Erreur de synchronisation", TrayBadge::Error, true},
        {st("error", std::string("réseau indisponible")), "Erreur : réseau indisponible", TrayBadge::Error, true},
        {st("error", {}, {}, SyncGuard{"acme", "Acme", "suspendue par sécurité"}),
         "Erreur : suspendue par sécurité", TrayBadge::Error, true},
        {st("error", long_detail),
         "Erreur : Impossible de joindre le serveur de synchronisation pendant…", TrayBadge::Error, true},
        {st("signed_out"), "Déconnecté — reconnexion requise", TrayBadge::Error, true},
        {st("autre"), "autre", TrayBadge::None, false},
    };
    for (const auto& c : cases) {
        const TrayPresentation shown = tray_presentation(c.status);
        EXPECT_EQ(shown.line, c.line) << c.status.state;
        EXPECT_EQ(shown.badge, c.badge) << c.status.state;
        EXPECT_EQ(shown.status_enabled, c.status_enabled) << c.status.state;
    }
    EXPECT_EQ(tray_tooltip("À jour"), "Zorvik Fichiers — À jour");
}

TEST(TrayLine, ShorteningCountsCharactersNotBytes) {
    const std::string sixty(60, 'e');
    EXPECT_EQ(shorten_error_detail(sixty), sixty);
    std::string accented;  // 60 characters, 120 bytes: not shortened
    for (int i = 0; i < 60; ++i) accented += "é";
    EXPECT_EQ(shorten_error_detail(accented), accented);
    // One long word: its first 59 characters and the ellipsis.
    const std::string word = accented + "é";
    EXPECT_EQ(shorten_error_detail(word), accented.substr(0, 118) + "…");
    // White space runs collapse; the ellipsis is added even when every word fits afterwards.
    const std::string spaced = "a" + std::string(30, ' ') + "b" + std::string(30, '\t') + "c";
    EXPECT_EQ(shorten_error_detail(spaced), "a b c…");
}

class TrayTasks : public AppFixture {};

TEST_F(TrayTasks, OpenFolderTakesTheFirstEnabledSpace) {
    store_contexts({personal(at("perso"), false), space("a", at("a")), space("b", at("b"))});
    std::vector<std::string> opened;
    tray_open_folder_task(*state_, [&](const std::string& path) -> std::expected<void, std::string> {
        opened.push_back(path);
        return {};
    });
    EXPECT_EQ(opened, (std::vector<std::string>{at("a")}));
}

TEST_F(TrayTasks, OpenFolderWithoutEnabledSpaceDoesNothing) {
    store_contexts({personal(at("perso"), false)});
    bool called = false;
    tray_open_folder_task(*state_, [&](const std::string&) -> std::expected<void, std::string> {
        called = true;
        return {};
    });
    EXPECT_FALSE(called);
}

// What an opener throws fails the opening only: logged, and the program goes on.
TEST_F(TrayTasks, AnOpenerThatThrowsIsCaught) {
    store_contexts({personal(at("perso"))});
    CapturedLog log;
    tray_open_folder_task(*state_, [](const std::string&) -> std::expected<void, std::string> {
        throw std::runtime_error("gestionnaire absent");
    });
    EXPECT_NE(log.text().find("error ouverture du dossier: erreur interne: gestionnaire absent"), std::string::npos)
        << log.text();
}

TEST_F(TrayTasks, SpaceRootLookupBySlug) {
    store_contexts({space("a", at("a1"), false), personal(at("perso")), space("a", at("a2"))});
    std::vector<std::string> opened;
    FolderOpener opener = [&](const std::string& path) -> std::expected<void, std::string> {
        opened.push_back(path);
        return {};
    };
    EXPECT_TRUE(open_space_root(*state_, std::string("a"), opener));
    EXPECT_TRUE(open_space_root(*state_, std::nullopt, opener));
    EXPECT_EQ(open_space_root(*state_, std::string("A"), opener).error(), "contexte inconnu");
    EXPECT_EQ(opened, (std::vector<std::string>{at("a1"), at("perso")}));
}

TEST_F(TrayTasks, QuitStopsThePassAndWaitsForTheLock) {
    std::unique_lock held(state_->sync_lock);
    std::promise<int> exit_code;
    std::atomic<bool> lock_free_at_exit{true};
    std::thread quitting([&] {
        tray_quit_task(*state_, [&](int code) {
            // The request is made while the task still holds the lock.
            lock_free_at_exit = state_->sync_lock.try_lock();
            if (lock_free_at_exit) state_->sync_lock.unlock();
            exit_code.set_value(code);
        });
    });
    auto future = exit_code.get_future();
    // The pass is asked to stop before the task waits for the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!state_->cancel_flag->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(state_->cancel_flag->load());
    held.unlock();
    EXPECT_EQ(future.get(), 0);
    quitting.join();
    // It held the lock when it asked for the exit, so it took it once the test let it go.
    EXPECT_FALSE(lock_free_at_exit);
}

// A checkpoint that another connection keeps from finishing (a reader of an older state of the
// store) is a failure: the quit logs a warning for each store kept so, with its name, still
// checkpoints the others and exits all the same.
TEST_F(TrayTasks, QuitCheckpointsEveryStoreAndLogsEachOneKeptFromFinishing) {
    ASSERT_TRUE(sync::set_config(*state_->app_store, kContextOwnerKey, std::string(64, 'a')));
    auto perso = open_context_store(*state_, personal(at("perso")));
    auto acme = open_context_store(*state_, space("acme", at("acme")));
    ASSERT_TRUE(perso && acme);
    // A reader of the personal space's store and one of the application store, each in a
    // transaction that began before the last writes; the store's own wait for them, short.
    std::vector<sync::Connection> readers;
    const auto keep_busy = [&](sync::SyncStore& store, const fs::path& file) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        readers.emplace_back(raw);
        ASSERT_TRUE(sync::exec_batch(raw, "BEGIN; SELECT count(*) FROM config"));
        ASSERT_TRUE(store.with_connection([](sqlite3* db) -> sync::DbResult<> {
            sqlite3_busy_timeout(db, 20);
            return {};
        }));
    };
    const fs::path perso_file = store_file(data_, state_->context_stores.begin()->first);
    keep_busy(**perso, perso_file);
    keep_busy(*state_->app_store, data_ / "state.db");
    const std::string page(64 * 1024, 'x');
    for (sync::SyncStore* store : {perso->get(), acme->get(), state_->app_store.get()}) {
        ASSERT_TRUE(sync::set_config(*store, "après", page));
    }
    const fs::path acme_file = store_file(data_, std::next(state_->context_stores.begin())->first);
    const auto acme_size = fs::file_size(acme_file);

    CapturedLog log("zorvik_drive_lib::tray");
    int exit_code = -1;
    tray_quit_task(*state_, [&](int code) { exit_code = code; });
    EXPECT_EQ(exit_code, 0);
    const std::string busy = " : sqlite: point de contrôle du journal WAL incomplet";
    for (const auto& name : {perso_file.filename().string(), std::string("state.db")}) {
        EXPECT_NE(log.text().find("warning checkpoint avant fermeture: " + name + busy), std::string::npos)
            << log.text();
    }
    EXPECT_EQ(std::ranges::count(log.text(), '\n'), 2) << log.text();
    EXPECT_GT(fs::file_size(acme_file), acme_size);  // checkpointed after the busy one
}

// While another session runs the program, the stores are that instance's, which writes them:
// quitting here leaves them as they are, without a checkpoint (which would wait for its writes).
TEST_F(TrayTasks, QuitWhileAnotherSessionRunsTheProgramLeavesTheStoresToIt) {
    ASSERT_TRUE(sync::set_config(*state_->app_store, "ecrit_ailleurs", "marque-du-journal"));
    state_->other_session = true;
    int exit_code = -1;
    tray_quit_task(*state_, [&](int code) { exit_code = code; });
    EXPECT_EQ(exit_code, 0);
    // The write is still in the write-ahead log only.
    EXPECT_EQ(read_file(data_ / "state.db").find("marque-du-journal"), std::string::npos);
}

// A click on each entry of the menu: the folder's task runs on the shell's runtime, the window is
// shown with force, and "Quitter" asks for the program's quit.
TEST_F(TrayTasks, MenuClicksStartTheirActions) {
    store_contexts({personal(at("perso"))});
    struct Case {
        const char* item;
        bool with_state;
        std::vector<std::string> calls;
        int quits;
    };
    const Case cases[] = {
        {"quit", true, {}, 1},
        {"quit", false, {}, 1},
        {"open_folder", true, {"spawn", "open " + at("perso")}, 0},
        {"open_folder", false, {}, 0},
        {"status", true, {"show_forced"}, 0},
        {"settings", true, {"show_forced"}, 0},
        {"autre", true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.item) + (c.with_state ? "" : ", sans état"));
        testing::FakeHost host(tmp_.path());
        if (c.with_state) host.manage_state(state_);
        host.calls.clear();
        int quits = 0;
        on_tray_menu_event(host, c.item, [&] { ++quits; });
        host.run_tasks();
        EXPECT_EQ(host.calls, c.calls);
        EXPECT_EQ(quits, c.quits);
    }
}

// When no thread can be started for "Ouvrir le dossier", the click is logged with the warning of
// its action.
TEST_F(TrayTasks, ATaskWhoseThreadCannotStartIsLogged) {
    store_contexts({personal(at("perso"))});
    testing::DetachingHost host(tmp_.path());
    host.manage_state(state_);
    host.calls.clear();
    const testing::NoThreadLeft no_thread_left;
    CapturedLog log("zorvik_drive_lib::tray");
    on_tray_menu_event(host, "open_folder", [] { ADD_FAILURE() << "quit"; });
    EXPECT_EQ(log.text(), "warning ouverture du dossier: erreur interne: Resource temporarily unavailable\n");
    EXPECT_EQ(host.calls, std::vector<std::string>{"spawn"});
}

}  // namespace
}  // namespace zorvik::app
