// Update checks and installations around a scripted updater: the phases published, the one
// notification per version, the busy update lock, the schedule of the background checks, the
// size limit on received and announced bytes, and the stop of the sync pass before installing.

#include "app/updates/updates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#include "app/commands/dispatcher.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/fake_host.hpp"
#include "app/tests/fake_shell.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {
namespace {

using testing::RecordingHandle;

// An updater whose answers the test sets. The download hands out the scripted chunk lengths
// (the bytes it returns are `bytes`), waiting for data before each chunk and, unless the end
// arrives with the last chunk, once more after it; a set abort flag is seen at each wait.
struct UpdaterScript {
    // Three answers in one: a version on offer, nullopt when nothing newer exists (the default),
    // or an error text when the server cannot be asked. Installations read it too, since they
    // check again before downloading.
    std::expected<std::optional<AvailableUpdate>, std::string> offered = std::nullopt;
    // These lengths are only reported to the callback, so a test can claim gigabytes without
    // allocating them. The default 6 matches the length of "paquet".
    std::vector<std::uint64_t> chunks{6};
    // Passed along with each chunk; nullopt stands for a server that gives no length.
    std::optional<std::uint64_t> announced;
    // When true, an abort raised by the last chunk goes unseen and the package is returned all the
    // same; when false, one more look at the flag catches it.
    bool end_with_last_chunk = true;
    std::string bytes = "paquet";
    // When set, the download fails before its first chunk, so `handed` stays at 0.
    std::optional<std::string> download_error;
    // Default construction of this type means success.
    std::expected<void, std::string> install_result;
    // The three hooks run inside the updater's calls, on the thread of the operation and in the
    // middle of it. They may throw, which is how the tests put an exception inside a step.
    std::function<void()> while_checking;
    std::function<void()> while_downloading;
    std::function<void()> while_installing;

    // The counters live in the script and not in the updater, because the factory makes a new
    // updater at each call. Assigning a fresh UpdaterScript sets them back to 0.
    int checks = 0;
    int downloads = 0;
    int handed = 0;                      // chunks given to the callback
    std::vector<std::string> installed;  // versions handed to install
};

// Plays the script by reference: a test may change the script at any time, even after the Updates
// object exists, and the next call sees it. The script must outlive the updater.
class ScriptedUpdater final : public Updater {
  public:
    explicit ScriptedUpdater(UpdaterScript& script) : s_(script) {}

    std::expected<std::optional<AvailableUpdate>, std::string> check() override {
        // Counted before the hook, so a check whose hook throws is counted too.
        ++s_.checks;
        if (s_.while_checking) s_.while_checking();
        return s_.offered;
    }
    std::expected<UpdatePackage, DownloadError> download(const AvailableUpdate& update,
                                                         const ChunkCallback& on_chunk,
                                                         const std::atomic<bool>& abort) override {
        ++s_.downloads;
        if (s_.while_downloading) s_.while_downloading();
        // The first member tells a plain failure (false) from a download given up because of the
        // abort flag (true, as below).
        if (s_.download_error) return std::unexpected(DownloadError{false, *s_.download_error});
        for (const auto chunk : s_.chunks) {
            // The flag is read before a chunk is handed out, never after. With chunks {GiB, 1, 5}
            // and a limit of GiB, the second chunk raises the flag, the third is not handed out,
            // and `handed` ends at 2.
            if (abort) return std::unexpected(DownloadError{true, "abandon"});
            on_chunk(chunk, s_.announced);
            ++s_.handed;
        }
        if (!s_.end_with_last_chunk && abort) return std::unexpected(DownloadError{true, "abandon"});
        return UpdatePackage{update.version, s_.bytes};
    }
    std::expected<void, std::string> install(UpdatePackage package) override {
        if (s_.while_installing) s_.while_installing();
        // Recorded only on success, so an empty `installed` proves that no installation step
        // completed.
        if (s_.install_result) s_.installed.push_back(package.version);
        return s_.install_result;
    }

  private:
    UpdaterScript& s_;
};

// The address and the signature are fixed because ScriptedUpdater reads nothing but the version.
AvailableUpdate offer(std::string version, std::optional<std::string> notes = std::nullopt) {
    return AvailableUpdate{std::move(version), std::move(notes), "https://exemple.test/p.tar.gz", "sig"};
}

// Each test drives one Updates object against the script, a recording handle and the store of the
// fixture. Replacing `updates_` plays a restart: what the object held in memory is gone, what the
// store holds remains.
class UpdatesTest : public testing::AppFixture {
  protected:
    std::unique_ptr<Updates> make_updates() {
        // The factory reads `creation_error_` and `script_` when it is called, not when it is
        // made, so tests can set them after this point. It captures `this`, so the object must not
        // outlive the fixture.
        return std::make_unique<Updates>("0.1.0-beta.5",
                                         [this]() -> std::expected<std::unique_ptr<Updater>, std::string> {
                                             if (creation_error_) return std::unexpected(*creation_error_);
                                             return std::make_unique<ScriptedUpdater>(script_);
                                         });
    }

    // The phases published so far, with their version, as "phase" or "phase version".
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& e : app_.events()) {
            // The handle records other events as well; only the status ones count here.
            if (e.name != "update-status") continue;
            const auto& p = *e.payload;
            out.push_back(p["phase"].get<std::string>() +
                          (p["version"].is_null() ? "" : " " + p["version"].get<std::string>()));
        }
        return out;
    }
    // The status as published last, its place in the order aside.
    UpdateStatus status() {
        auto status = *updates_->status().snapshot();
        // The tests write their expected statuses without a sequence, so it is levelled to 0 here
        // for the comparison to bear on the other members.
        status.sequence = 0;
        return status;
    }
    std::optional<std::string> notified() {
        // Reads the store directly and not the Updates object. Nullopt means that the key was
        // never written. The read result is dereferenced unchecked, so this must not be called
        // once the store is poisoned.
        return *sync::get_config(*state_->app_store, kNotifiedUpdateVersionKey);
    }
    // Makes the store refuse to write the notified version.
    void refuse_notified_writes() {
        auto made = state_->app_store->with_connection([](sqlite3* db) -> sync::DbResult<> {
            // The key may be written as a new row or over an existing one, so both statements need
            // a trigger. The WHEN clause leaves the other keys of the table writable.
            for (const char* when : {"INSERT", "UPDATE"}) {
                const auto sql = std::string("CREATE TRIGGER no_notified_") + when + " BEFORE " + when +
                                 " ON config WHEN NEW.key = 'notified_update_version' "
                                 "BEGIN SELECT RAISE(ABORT, 'écriture refusée'); END";
                if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
                    return std::unexpected(sync::DbError::from_connection(db));
                }
            }
            return {};
        });
        // ASSERT_TRUE leaves only this helper; the calling test goes on after a failure here.
        ASSERT_TRUE(made);
    }

    RecordingHandle app_;
    UpdaterScript script_;
    std::optional<std::string> creation_error_;
    // Declared last so that it is built after the members its factory reads, and destroyed before
    // them.
    std::unique_ptr<Updates> updates_ = make_updates();
};

// --- Checks ---

TEST_F(UpdatesTest, ACheckWithoutANewerVersionEndsCurrent) {
    EXPECT_TRUE(run_update_check(*updates_, app_, *state_));
    EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "current"}));
    EXPECT_TRUE(app_.notifications().empty());
    // With nothing to announce, the key is not written at all.
    EXPECT_EQ(notified(), std::nullopt);
}

TEST_F(UpdatesTest, ANewVersionIsAnnouncedOncePerVersionAcrossRestarts) {
    const std::pair<std::string, std::string> notification{
        "Mise à jour de Zorvik Fichiers disponible",
        "La version 0.1.0-beta.6 est prête. Ouvrez les réglages pour l’installer."};
    script_.offered = offer("0.1.0-beta.6", "Corrections diverses");
    ASSERT_TRUE(run_update_check(*updates_, app_, *state_));
    EXPECT_EQ(status(), (UpdateStatus{"0.1.0-beta.5", "available", "0.1.0-beta.6", "Corrections diverses"}));
    EXPECT_EQ(app_.notifications(), (std::vector{notification}));
    EXPECT_EQ(notified(), "0.1.0-beta.6");

    // The same version a second time, within the same run: no new notification.
    ASSERT_TRUE(run_update_check(*updates_, app_, *state_));
    updates_ = make_updates();  // a restart: the record starts afresh, the store stays
    EXPECT_EQ(status().phase, "unchecked");
    ASSERT_TRUE(run_update_check(*updates_, app_, *state_));
    EXPECT_EQ(status().phase, "available");
    // Still one after three checks, the last of them by an object that could know of the
    // notification only from the store.
    EXPECT_EQ(app_.notifications().size(), 1u);

    // Another version is announced again; a failed notification changes nothing else.
    script_.offered = offer("0.1.0");
    app_.notify_failure = "pas de service de notifications";
    ASSERT_TRUE(run_update_check(*updates_, app_, *state_));
    // The handle records the attempt even though it is set to fail.
    EXPECT_EQ(app_.notifications().size(), 2u);
    // The version is stored despite the failed notification, so the next check will not try it
    // again.
    EXPECT_EQ(notified(), "0.1.0");
    EXPECT_EQ(status(), (UpdateStatus{"0.1.0-beta.5", "available", "0.1.0", std::nullopt}));
}

TEST_F(UpdatesTest, FailedChecksPublishTheErrorAndAnswerTheReason) {
    const UpdateStatus error{"0.1.0-beta.5", "error", std::nullopt,
                             "Impossible de vérifier les mises à jour. Réessayez plus tard."};
    creation_error_ = "aucune clé de signature des mises à jour n’est intégrée à ce programme";
    // The caller gets the precise reason, while the published status carries one general sentence
    // that is the same whatever the cause.
    EXPECT_EQ(run_update_check(*updates_, app_, *state_), std::unexpected(*creation_error_));
    EXPECT_EQ(status(), error);
    // "checking" comes before the updater is made, so even a factory failure shows both phases.
    EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "error"}));

    creation_error_.reset();
    script_.offered = std::unexpected(std::string("le serveur de mises à jour a répondu HTTP 503"));
    EXPECT_EQ(run_update_check(*updates_, app_, *state_),
              std::unexpected(std::string("le serveur de mises à jour a répondu HTTP 503")));
    EXPECT_EQ(status(), error);
}

TEST_F(UpdatesTest, TheNotifiedVersionThatCannotBeWrittenFailsTheCheckAndIsTriedAgain) {
    script_.offered = offer("0.2.0");
    refuse_notified_writes();
    EXPECT_EQ(run_update_check(*updates_, app_, *state_),
              std::unexpected(std::string("sqlite: écriture refusée")));
    // The new version is published first; the failed write then replaces "available" with "error",
    // because the version could not be remembered.
    EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "available 0.2.0", "error"}));
    ASSERT_TRUE(run_update_check(*updates_, app_, *state_) ==
                std::unexpected(std::string("sqlite: écriture refusée")));
    // One notification per check: it goes out even though the write fails, and since nothing was
    // stored the second check notifies again.
    EXPECT_EQ(app_.notifications().size(), 2u);

    // A store that cannot even be read counts as not yet notified.
    state_->app_store->poison();
    EXPECT_EQ(run_update_check(*updates_, app_, *state_), std::unexpected(std::string("db verrouillée")));
    EXPECT_EQ(app_.notifications().size(), 3u);
}

TEST_F(UpdatesTest, ABusyUpdateLockFailsAtOnceAndChangesNothing) {
    script_.offered = offer("0.2.0");
    // Kept in a named variable so that the lock stays taken until the test ends.
    const auto held = updates_->try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(run_update_check(*updates_, app_, *state_), std::unexpected(std::string(kUpdateBusyText)));
    EXPECT_EQ(install_update(*updates_, app_, *state_, "0.2.0"),
              std::unexpected(std::string(kUpdateBusyText)));
    // The refusal comes before "checking" is published, so whatever phase was shown by the holder
    // of the lock is not overwritten.
    EXPECT_TRUE(app_.events().empty());
    EXPECT_EQ(script_.checks, 0);
}

TEST_F(UpdatesTest, ACheckDuringADownloadIsRefusedAndLeavesTheDownloadingPhase) {
    script_.offered = offer("0.2.0");
    // The outer optional stays empty if the thread never asked, which the final comparison would
    // then catch.
    std::optional<std::expected<void, std::string>> during;
    // The hook runs within the download, while the installation holds the update lock. Joining
    // inside it makes sure the answer is in before the download goes on.
    script_.while_downloading = [&] {
        // Another task asks meanwhile.
        std::thread([&] { during = run_update_check(*updates_, app_, *state_); }).join();
        EXPECT_EQ(status().phase, "downloading");
    };
    ASSERT_TRUE(install_update(*updates_, app_, *state_, "0.2.0"));
    EXPECT_EQ(during, std::unexpected(std::string(kUpdateBusyText)));
}

TEST_F(UpdatesTest, BackgroundChecksComeAMinuteAfterStartThenSixHoursAfterEachEnd) {
    std::vector<std::string> timeline;
    int waits = 0;
    update_check_loop(*updates_, app_, *state_, [&](std::chrono::seconds delay) {
        // Each wait begins once the check before it has ended (its result published).
        timeline.push_back("attente " + std::to_string(delay.count()) + " s après " +
                           std::to_string(script_.checks) + " vérification(s)");
        // The fourth wait answers false and ends the loop, which leaves three checks between the
        // four waits.
        return ++waits < 4;
    });
    EXPECT_EQ(timeline, (std::vector<std::string>{
                            "attente 60 s après 0 vérification(s)",
                            "attente 21600 s après 1 vérification(s)",
                            "attente 21600 s après 2 vérification(s)",
                            "attente 21600 s après 3 vérification(s)",
                        }));
    EXPECT_EQ(phases().size(), 6u);  // checking and current, three times

    // A check that fails or finds the lock busy does not stop the loop.
    creation_error_ = "panne";
    waits = 0;
    const auto held = updates_->try_lock();
    // The lock is held throughout, so both checks made between the three waits are refused, and
    // the loop still comes back to wait.
    update_check_loop(*updates_, app_, *state_, [&](std::chrono::seconds) { return ++waits < 3; });
    EXPECT_EQ(waits, 3);
}

// --- Installation ---

TEST_F(UpdatesTest, AnInstallationStopsThePassCheckpointsAndEndsRestartReady) {
    script_.offered = offer("0.2.0", "Notes");
    // A pass runs when the installation begins; it stops at its next checkpoint.
    std::atomic<bool> pass_started{false};
    std::atomic<bool> pass_ended{false};
    std::thread pass([&] {
        // Taken before `pass_started` is set; otherwise the installation could win the lock first
        // and there would be no pass to stop.
        std::lock_guard lock(state_->sync_lock);
        pass_started = true;
        while (!state_->cancel_flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Set while the lock is still held, so whoever takes the lock next is sure to see it.
        pass_ended = true;
    });
    while (!pass_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    script_.while_downloading = [&] {
        // Synchronisation goes on while the package downloads.
        EXPECT_FALSE(state_->cancel_flag->load());
        EXPECT_FALSE(pass_ended.load());
    };
    script_.while_installing = [&] {
        EXPECT_TRUE(pass_ended.load());
        // The text about the running pass is published together with "installing" and still stands
        // during the installation step, as no second status is published for it.
        EXPECT_EQ(status(), (UpdateStatus{"0.1.0-beta.5", "installing", "0.2.0",
                                          "Fin de l’opération de synchronisation en cours…"}));
        // Tried from another thread because the installation holds the lock on this one, and
        // trying a standard mutex that the calling thread already owns is undefined behaviour.
        bool held_by_installation = false;
        std::thread([&] {
            held_by_installation = !state_->sync_lock.try_lock();
            // Given back if it was free, so that a failed expectation does not leave the mutex
            // locked by a finished thread.
            if (!held_by_installation) state_->sync_lock.unlock();
        }).join();
        EXPECT_TRUE(held_by_installation);  // no pass runs until the installation step ends
    };
    EXPECT_TRUE(install_update(*updates_, app_, *state_, "0.2.0"));
    // The pass ends only when the cancel flag is set, so this join would hang if the installation
    // never asked for the stop.
    pass.join();

    EXPECT_EQ(phases(),
              (std::vector<std::string>{"downloading 0.2.0", "installing 0.2.0", "restart_ready 0.2.0"}));
    EXPECT_EQ(status(), (UpdateStatus{"0.1.0-beta.5", "restart_ready", "0.2.0",
                                      "Mise à jour installée. Quittez puis relancez Zorvik Fichiers."}));
    EXPECT_EQ(script_.installed, (std::vector<std::string>{"0.2.0"}));
    // The installation leaves its stop request in place after success too.
    EXPECT_TRUE(state_->cancel_flag->load());
    EXPECT_TRUE(app_.notifications().empty());
    // Both locks are free again.
    EXPECT_TRUE(state_->sync_lock.try_lock());
    state_->sync_lock.unlock();
    EXPECT_TRUE(updates_->try_lock());
}

TEST_F(UpdatesTest, InstallationFailuresPublishTheErrorAndLeaveSynchronisationFree) {
    const std::string install_failed =
        "La mise à jour n’a pas pu être installée. Vos fichiers restent conservés.";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
        std::vector<std::string> phases;
        // True where the failure comes after the download, once the running pass has been asked to
        // stop. Every earlier failure must leave synchronisation undisturbed.
        bool cancel_set;
    };
    // Ordered by how far the installation gets. The first four fail before anything is downloaded
    // and publish "error" alone; the fifth fails in the download; the last two fail after
    // "installing" is published.
    const std::vector<Case> cases = {
        {"updater_cannot_be_made",
         [this] { creation_error_ = "adresse du serveur de mises à jour refusée"; },
         "adresse du serveur de mises à jour refusée",
         {"error"},
         false},
        {"check_fails",
         [this] { script_.offered = std::unexpected(std::string("serveur injoignable")); },
         "serveur injoignable",
         {"error"},
         false},
        {"no_update",
         [this] { script_.offered = std::nullopt; },
         "aucune mise à jour disponible",
         {"error"},
         false},
        {"version_changed",
         [this] { script_.offered = offer("0.3.0"); },
         "la version disponible a changé ; vérifiez à nouveau",
         {"error"},
         false},
        {"download_fails",
         [this] { script_.download_error = "signature de mise à jour invalide"; },
         "signature de mise à jour invalide",
         {"downloading 0.2.0", "error"},
         false},
        {"installation_step_fails",
         [this] { script_.install_result = std::unexpected(std::string("disque plein")); },
         "disque plein",
         {"downloading 0.2.0", "installing 0.2.0", "error"},
         true},
        // Last: the store stays poisoned.
        {"checkpoint_fails",
         [this] { state_->app_store->poison(); },
         "db verrouillée",
         {"downloading 0.2.0", "installing 0.2.0", "error"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = UpdaterScript{};
        script_.offered = offer("0.2.0");
        creation_error_.reset();
        // An earlier case may have left the request set, which would hide what this one does.
        state_->cancel_flag->store(false);
        updates_ = make_updates();
        app_.clear();
        // Runs after the resets above, which would otherwise wipe out what it arranges.
        c.arrange();

        EXPECT_EQ(install_update(*updates_, app_, *state_, "0.2.0"), std::unexpected(c.error));
        EXPECT_EQ(phases(), c.phases);
        // The same sentence for every case; only the returned error names the cause.
        EXPECT_EQ(status(), (UpdateStatus{"0.1.0-beta.5", "error", std::nullopt, install_failed}));
        // For the checkpoint case this also proves the order: the script would have let the
        // installation succeed, so the checkpoint must come first.
        EXPECT_TRUE(script_.installed.empty());
        // The cancel request stays for the loop's next pass, which clears it; the lock is free.
        EXPECT_EQ(state_->cancel_flag->load(), c.cancel_set);
        EXPECT_TRUE(state_->sync_lock.try_lock());
        state_->sync_lock.unlock();
    }
}

TEST_F(UpdatesTest, PackagesAboveTheSizeLimitAreRefused) {
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Two texts for two guards: this one when the abort flag ends the download, the next when the
    // download returns and the package itself is measured.
    const std::string interrupted = "mise à jour trop volumineuse ; téléchargement interrompu";
    const std::string too_large = "mise à jour trop volumineuse";
    struct Case {
        std::string name;
        std::uint64_t limit;
        std::vector<std::uint64_t> chunks;
        std::optional<std::uint64_t> announced;
        bool end_with_last_chunk;
        std::string bytes;
        // Nullopt where the package must be accepted and installed.
        std::optional<std::string> error;
        int chunks_seen;  // chunks handed out before the download ended
    };
    // The limit is inclusive: two halves of a GiB pass, one more byte does not. In the crossing
    // case 4 + 5 = 9 exceeds 8, but the download ends with that chunk and returns, so the 9 bytes
    // of the package are compared with 8. With a limit of 9 the same package is installed.
    const std::vector<Case> cases = {
        {"exactly_the_limit_announced", GiB, {GiB / 2, GiB / 2}, GiB, true, "p", std::nullopt, 2},
        {"exactly_the_limit_unannounced", GiB, {GiB / 2, GiB / 2}, std::nullopt, false, "p", std::nullopt, 2},
        // One byte more while the download still waits for data: abandoned at that wait.
        {"one_byte_more_then_a_wait", GiB, {GiB, 1, 5}, std::nullopt, false, "p", interrupted, 2},
        {"one_byte_more_at_the_end_unannounced", GiB, {GiB, 1}, std::nullopt, false, "p", interrupted, 2},
        // An announced length above the limit ends the download at its first wait.
        {"announced_above_the_limit", GiB, {1, 1, 1}, GiB + 1, false, "p", interrupted, 1},
        {"announced_far_above", GiB, {1}, max, false, "p", interrupted, 1},
        // The count saturates instead of wrapping round to a small number.
        {"count_saturates", GiB, {max, 10}, std::nullopt, false, "p", interrupted, 1},
        // The chunk that crosses the limit and the end of the package arrive together: the
        // download returns, and the package's own length is checked.
        {"crossing_chunk_ends_the_package", 8, {4, 5}, std::nullopt, true, "123456789", too_large, 2},
        {"crossing_chunk_is_the_announced_package", 8, {9}, 9, true, "123456789", too_large, 1},
        {"small_limit_exactly", 9, {4, 5}, 9, true, "123456789", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = UpdaterScript{};
        script_.offered = offer("0.2.0");
        script_.announced = c.announced;
        script_.end_with_last_chunk = c.end_with_last_chunk;
        script_.bytes = c.bytes;
        script_.chunks = c.chunks;
        updates_ = make_updates();
        // Set on the new object before each installation, since the object made above starts with
        // its own default.
        updates_->size_limit = c.limit;
        app_.clear();

        auto result = install_update(*updates_, app_, *state_, "0.2.0");
        if (c.error) {
            EXPECT_EQ(result, std::unexpected(*c.error));
            EXPECT_TRUE(script_.installed.empty());
            // "installing" is missing: a package that is too large is refused before the
            // installation step is announced.
            EXPECT_EQ(phases(), (std::vector<std::string>{"downloading 0.2.0", "error"}));
        } else {
            // The streamed error() is evaluated only if the expectation fails, when the result
            // does hold an error.
            EXPECT_TRUE(result) << result.error();
            EXPECT_EQ(script_.installed, (std::vector<std::string>{"0.2.0"}));
        }
        // Shows where the download stopped: an announced GiB + 1 ends it after 1 chunk of 3,
        // although only one byte had been received.
        EXPECT_EQ(script_.handed, c.chunks_seen);
    }
}

// After "restart_ready" the program still runs the old version: a check, the user's or the
// periodic one, must neither offer the version just installed again nor lose the request to
// restart, whatever the server answers; an installation is refused before anything is asked or
// downloaded.
TEST_F(UpdatesTest, AfterRestartReadyChecksKeepThePhaseUntilTheRestart) {
    const UpdateStatus restart_ready{"0.1.0-beta.5", "restart_ready", "0.1.0-beta.6",
                                     "Mise à jour installée. Quittez puis relancez Zorvik Fichiers."};
    struct Case {
        std::string name;
        // What the server would answer after the installation; no operation may get as far as
        // asking.
        std::function<void()> server;
    };
    const std::vector<Case> cases = {
        {"still_offers_the_installed_version", [this] { script_.offered = offer("0.1.0-beta.6"); }},
        {"offers_nothing_newer", [this] { script_.offered = std::nullopt; }},
        {"fails", [this] { script_.offered = std::unexpected(std::string("serveur injoignable")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = UpdaterScript{};
        script_.offered = offer("0.1.0-beta.6");
        updates_ = make_updates();
        ASSERT_TRUE(install_update(*updates_, app_, *state_, "0.1.0-beta.6"));
        app_.clear();
        // Taken after the installation, which has itself made a check and a download, so that only
        // later calls would change the numbers.
        const int checks = script_.checks;
        const int downloads = script_.downloads;
        c.server();

        // Counts as a success although the server is not asked.
        EXPECT_TRUE(run_update_check(*updates_, app_, *state_));
        int waits = 0;
        update_check_loop(*updates_, app_, *state_, [&](std::chrono::seconds) { return ++waits < 3; });
        // Both the installed version and a different one are refused.
        for (const char* version : {"0.1.0-beta.6", "0.2.0"}) {
            EXPECT_EQ(install_update(*updates_, app_, *state_, version),
                      std::unexpected(std::string(kAlreadyInstalledText)));
        }
        EXPECT_EQ(status(), restart_ready);
        // One from the direct check and two from the loop, whose third wait ends it. The refused
        // installations publish nothing.
        EXPECT_EQ(phases(), (std::vector<std::string>(3, "restart_ready 0.1.0-beta.6")));
        EXPECT_EQ(script_.checks, checks);
        EXPECT_EQ(script_.downloads, downloads);
        EXPECT_TRUE(app_.notifications().empty());
    }
    // A restart starts afresh.
    script_.offered = offer("0.1.0-beta.6");
    updates_ = make_updates();
    EXPECT_TRUE(run_update_check(*updates_, app_, *state_));
    // "restart_ready" is kept only in the Updates object, not in the store, so a new object offers
    // the version again.
    EXPECT_EQ(status().phase, "available");
}

// An exception inside the steps of a check or an installation (memory exhausted, a fault of
// ours) ends the operation as a failure: the phase does not stay "checking", "downloading" or
// "installing" with the buttons disabled, and both locks are free again.
TEST_F(UpdatesTest, AnExceptionInsideTheStepsPublishesTheError) {
    // Throws a standard exception with a text; the bad_alloc case below covers one thrown without
    // any.
    const auto boom = [] { throw std::runtime_error("panne"); };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        // Chooses the operation to run, and with it the general sentence expected in the status.
        bool install;
        std::vector<std::string> phases;
    };
    const std::vector<Case> cases = {
        {"check_asks_the_server", [&] { script_.while_checking = boom; }, false, {"checking", "error"}},
        {"check_runs_out_of_memory",
         [&] { script_.while_checking = [] { throw std::bad_alloc(); }; },
         false,
         {"checking", "error"}},
        {"install_downloads",
         [&] { script_.while_downloading = boom; },
         true,
         {"downloading 0.2.0", "error"}},
        {"install_installs",
         [&] { script_.while_installing = boom; },
         true,
         {"downloading 0.2.0", "installing 0.2.0", "error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = UpdaterScript{};
        script_.offered = offer("0.2.0");
        updates_ = make_updates();
        app_.clear();
        c.arrange();

        const auto result = c.install ? install_update(*updates_, app_, *state_, "0.2.0")
                                      : run_update_check(*updates_, app_, *state_);
        // Stops here on an unexpected success, as reading error() from a result that holds no
        // error is undefined.
        ASSERT_FALSE(result);
        // Only the prefix is compared: what follows depends on the exception, and the text of
        // bad_alloc varies between standard libraries.
        EXPECT_TRUE(result.error().starts_with("erreur interne: ")) << result.error();
        EXPECT_EQ(phases(), c.phases);
        EXPECT_EQ(
            status(),
            (UpdateStatus{"0.1.0-beta.5", "error", std::nullopt,
                          c.install ? "La mise à jour n’a pas pu être installée. Vos fichiers "
                                      "restent conservés."
                                    : "Impossible de vérifier les mises à jour. Réessayez plus tard."}));
        // Matters most in the last case, where the exception leaves the installation step while
        // the sync lock is held.
        EXPECT_TRUE(state_->sync_lock.try_lock());
        state_->sync_lock.unlock();
        EXPECT_TRUE(updates_->try_lock());
    }
}

// --- The three commands in the program's registry ---

TEST_F(UpdatesTest, TheUpdateCommandsAnswerInTheProgramsRegistry) {
    // Borrows the factory of the fixture through a temporary Updates. The updater it returns
    // refers to `script_`, not to that temporary, so it stays valid afterwards.
    auto updates =
        std::make_shared<Updates>("0.1.0-beta.5", [this] { return make_updates()->create_updater(); });
    const auto registry = program_commands(updates);
    testing::FakeHost host(tmp_.path());
    // Runs one command and returns its answer, or an empty optional if none came. The callback
    // writes to a local variable, so `run` may be false only for commands that answer inline; a
    // task left in the queue would write to it after it is gone.
    const auto call = [&](const std::string& name, nlohmann::json args, bool run = true) {
        std::optional<CommandResult> answer;
        EXPECT_TRUE(
            invoke_handler(registry, host, {name, std::move(args), [&](CommandResult r) { answer = r; }}))
            << name;
        if (run) host.run_tasks();
        return answer;
    };

    // Answered at once, before any task runs, even before the state is registered.
    const auto status = call("get_update_status", nlohmann::json::object(), false);
    ASSERT_TRUE(status && status->has_value());
    // Compared as text, so the order of the keys and the explicit nulls are part of what is
    // checked.
    EXPECT_EQ(
        (*status)->dump(),
        R"({"installed_version":"0.1.0-beta.5","phase":"unchecked","version":null,"detail":null,"sequence":0})");
    EXPECT_TRUE(host.tasks.empty());

    // Needed from here on: the check and the installation work on the registered state.
    host.manage_state(state_);
    script_.offered = offer("0.2.0");
    const auto checked = call("check_update", nlohmann::json::object());
    ASSERT_TRUE(checked && checked->has_value());
    // A successful check answers null; its outcome is read from the status.
    EXPECT_TRUE((*checked)->is_null());
    EXPECT_EQ((*call("get_update_status", nlohmann::json::object()))->at("phase"), "available");

    // The missing argument is refused with a message that names it.
    const auto no_version = call("install_update", nlohmann::json::object());
    ASSERT_TRUE(no_version && !no_version->has_value());
    EXPECT_NE(no_version->error().find("`version`"), std::string::npos) << no_version->error();
    // The server still offers 0.2.0, so asking for 0.3.0 fails on the comparison made after the
    // new check.
    const auto changed = call("install_update", {{"version", "0.3.0"}});
    ASSERT_TRUE(changed && !changed->has_value());
    EXPECT_EQ(changed->error(), "la version disponible a changé ; vérifiez à nouveau");

    // A poisoned record answers the lock's text.
    class Throwing : public testing::StubAppHandle {
      public:
        std::expected<void, std::string> open_url(std::string_view) override { return {}; }
        std::expected<void, std::string> emit(std::string_view,
                                              const std::optional<nlohmann::ordered_json>&) override {
            // Thrown in the middle of a publication, which is what leaves the record poisoned.
            throw std::runtime_error("panne");
        }
    } throwing;
    // publish lets the exception through to its caller; the poisoning shows at the next access.
    EXPECT_THROW(updates->status().publish(throwing, kPhaseChecking), std::runtime_error);
    // The command turns the poisoned record into an ordinary error answer instead of throwing.
    const auto poisoned = call("get_update_status", nlohmann::json::object(), false);
    ASSERT_TRUE(poisoned && !poisoned->has_value());
    EXPECT_EQ(poisoned->error(), "poisoned lock: another task failed inside");

    // The program's own registry holds them too.
    const auto program = program_commands();
    for (const char* name : {"check_update", "install_update", "get_update_status"}) {
        EXPECT_NE(program.find(name), nullptr) << name;
    }
    // This setting is what lets the status be answered above without running any task.
    EXPECT_TRUE(program.find("get_update_status")->runs_inline);
}

}  // namespace
}  // namespace zorvik::app
