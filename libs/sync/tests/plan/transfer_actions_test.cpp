// The upload and download actions of a plan against the fake drive service: what they send and
// fetch, the tracked entries and activity rows they write, the stability and hash shortcuts of
// an upload, the temporary file of a download, the protection of local changes, and the stop of
// a running transfer.

#include "sync/plan/transfers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/digest.hpp"
#include "sync_support/failing_disk.hpp"
#include "transfer_action_fixture.hpp"
#include "sync/transfer/upload.hpp"

namespace zorvik::sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using transfer_testing::ActionTest;
using transfer_testing::fault;
using transfer_testing::kMiB;
using plan_testing::row;
using transfer_testing::unix_now;
using zorvik::testing::FaultKind;

// ---------------------------------------------------------------------------------------------
// Upload action

TEST_F(ActionTest, NewFileAtTheTopIsSentAndTracked) {
    write("notes.txt", "bonjour");
    // The odd nanoseconds are there for the check on the tracked time below; the minute of age is
    // a plain past date.
    set_mtime("notes.txt", unix_now() - 60, 123'456'789);
    ASSERT_TRUE(run_upload_action(engine, "notes.txt", std::nullopt, std::nullopt));

    const std::string id = *drive().find("", "notes.txt");
    const auto item = *drive().item(id);
    EXPECT_EQ(item.parent_id, std::nullopt);
    EXPECT_EQ(drive().content(id), "bonjour");
    const auto entry = by_path("notes.txt");
    ASSERT_TRUE(entry);
    // Comparing the whole entry, not single fields, also catches a field that the action sets
    // without need.
    TrackedEntry expected = plan_testing::PlanFixture::entry(id, "file", "notes.txt");
    expected.size_bytes = 7;
    expected.remote_updated_at = item.updated_at;
    expected.remote_hash = api::sha256_hex("bonjour");
    expected.local_mtime_ns = local_mtime_ns(meta("notes.txt"));
    expected.local_size = 7;
    expected.local_hash = api::sha256_hex("bonjour");
    EXPECT_EQ(*entry, expected);
    // The tracked time has a step of 100 ns: 123,456,789 ns was set on the file and 123,456,700 is
    // kept, the last 89 ns being cut off.
    EXPECT_EQ(entry->local_mtime_ns.value() % 1'000'000'000, 123'456'700);
    EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("upload", "notes.txt", "up")}));
}

TEST_F(ActionTest, FileInAFolderGoesToTheTrackedFolder) {
    const std::string folder = drive().add_folder("", std::nullopt, "docs");
    // The tracked row of the folder is what ties the path "docs" to a remote id. The upload takes
    // its parent id from there, as the second half of the test shows with a folder that has no
    // row.
    put(entry(folder, "folder", "docs"));
    write("docs/a.txt", "x");
    ASSERT_TRUE(run_upload_action(engine, "docs/a.txt", std::nullopt, std::nullopt));
    const auto id = drive().find("", "docs/a.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(by_path("docs/a.txt")->parent_remote_id, folder);

    write("inconnu/b.txt", "y");
    // Forgets the requests of the first upload, so that the empty list below proves that the
    // unknown parent was noticed before anything was sent.
    drive().clear_requests();
    EXPECT_EQ(run_upload_action(engine, "inconnu/b.txt", std::nullopt, std::nullopt),
              std::unexpected(UploadError::other("dossier parent inconnu: inconnu")));
    EXPECT_TRUE(api_requests().empty());
}

TEST_F(ActionTest, EditReplacesTheRemoteFileAndEvictsAStaleRowAtThePath) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "v1");
    const std::string version = drive().item(id)->updated_at;
    // Another remote id already holds the path. The upload must remove this row when it writes its
    // own, or two entries would claim "a.txt".
    put(entry("ancien", "file", "a.txt"));
    write("a.txt", "v2");
    ASSERT_TRUE(run_upload_action(engine, "a.txt", id, version));
    EXPECT_EQ(drive().content(id), "v2");
    EXPECT_EQ(by_path("a.txt")->remote_id, id);
    EXPECT_EQ(by_id("ancien"), std::nullopt);

    write("a.txt", "v3");
    // `version` was read before the first edit. That edit gave the remote file a new version, so
    // sending the old one again fails the precondition and the content stays "v2".
    EXPECT_EQ(run_upload_action(engine, "a.txt", id, version), std::unexpected(UploadError::precondition()));
    EXPECT_EQ(drive().content(id), "v2");
}

TEST_F(ActionTest, FileThatIsNotThereOrNotAFileIsNotSent) {
    mkdir("dossier");
    // Both refusals come from looking at the local path: the first passes on the system's text for
    // a missing file, the second is the action's own text for a folder.
    EXPECT_EQ(run_upload_action(engine, "absent.txt", std::nullopt, std::nullopt),
              std::unexpected(UploadError::other("No such file or directory (os error 2)")));
    EXPECT_EQ(run_upload_action(engine, "dossier", std::nullopt, std::nullopt),
              std::unexpected(UploadError::other("fichier ordinaire requis")));
    EXPECT_TRUE(api_requests().empty());
}

TEST_F(ActionTest, RecentlyModifiedFileWaitsForStability) {
    // A window far wider than any pause of a loaded machine between dating the file and the check.
    engine.upload_settle_delay = 1h;
    write("a.txt", "x");
    struct Case {
        const char* label;
        std::int64_t age_seconds;
        bool sent;
    };
    // The age is subtracted from the present, so -30 dates the file 30 seconds ahead. With a
    // window of 3600 s, ages of 1 and -30 are held back and 7200 passes, even though the change
    // time of the file is recent in all three cases.
    const Case cases[] = {{"modified a second ago", 1, false}, {"modified in the future", -30, false},
                          {"modified two hours ago", 7200, true}};
    for (const auto& c : cases) {
        set_mtime("a.txt", unix_now() - c.age_seconds);
        auto done = run_upload_action(engine, "a.txt", std::nullopt, std::nullopt);
        if (c.sent) {
            // The message after << is evaluated only when the check fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(done) << c.label << ": " << done.error();
        } else {
            EXPECT_EQ(done, std::unexpected(UploadError::unsettled())) << c.label;
        }
    }
    // Only the last case reached the service; the two held back sent nothing.
    EXPECT_EQ(api_requests().size(), 1u);
}

TEST_F(ActionTest, FileDatedInTheFutureIsSentOnceItStaysUnchanged) {
    // Its change, just made, lies well within a window of an hour, however slow the machine.
    engine.upload_settle_delay = 1h;
    write("futur.txt", "x");
    set_mtime("futur.txt", unix_now() + 86'400);
    EXPECT_EQ(run_upload_action(engine, "futur.txt", std::nullopt, std::nullopt),
              std::unexpected(UploadError::unsettled()));
    // Left alone for longer than a window of 50 ms: its date still lies a day ahead.
    engine.upload_settle_delay = 50ms;
    // Setting the date also renewed the change time of the file. After 100 ms that change is older
    // than the window of 50 ms, which is enough to let the file through despite its date.
    std::this_thread::sleep_for(100ms);
    auto done = run_upload_action(engine, "futur.txt", std::nullopt, std::nullopt);
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(by_path("futur.txt")->status, "synced");
}

TEST(UploadStability, BothTheModificationAndTheChangeTimeMustBeRecent) {
    using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
    const Instant now{std::chrono::seconds(1'700'000'000)};
    // Splits an instant into whole seconds and the nanoseconds left over. Rounding down rather
    // than towards zero keeps the rest from being negative, as its unsigned field requires. An
    // offset of -1s gives 1,699,999,999 seconds and 0 ns.
    const auto at = [&](std::chrono::nanoseconds offset) {
        const auto since_epoch = (now + offset).time_since_epoch();
        const auto sec = std::chrono::floor<std::chrono::seconds>(since_epoch);
        return FileTime{sec.count(), static_cast<std::uint32_t>((since_epoch - sec).count())};
    };
    struct Case {
        const char* label;
        std::chrono::nanoseconds modified;
        std::optional<std::chrono::nanoseconds> changed;
        bool too_recent;
    };
    // The window is 2 s. A file is held back when its modification time is less than 2 s old or
    // lies ahead, and its change time is also less than 2 s old. So 3600s with -1s is held back,
    // while 3600s with -2s passes because the change has reached the full window. Without a change
    // time the modification time decides alone.
    const Case cases[] = {
        {"being written", -1s, -1s, true},
        {"dated in the future, just set", 3600s, -1s, true},
        {"dated in the future, unchanged for the window", 3600s, -2s, false},
        {"dated in the past, just set (a copy keeping its date)", -3600s, -1s, false},
        {"old", -10s, -10s, false},
        {"written just now, no change time", -1s, std::nullopt, true},
        {"dated in the future, no change time", 3600s, std::nullopt, true},
    };
    for (const Case& c : cases) {
        Metadata meta;
        meta.modified = at(c.modified);
        // Otherwise the change time stays unset, which is the state that the last two cases test.
        if (c.changed) meta.changed = at(*c.changed);
        EXPECT_EQ(modified_too_recently(meta, 2s, now), c.too_recent) << c.label;
    }
}

TEST(UploadStability, AnAgeEqualToTheWindowPasses) {
    using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
    Metadata meta;
    meta.modified = FileTime{1'700'000'000, 500};
    // The same instant as the FileTime above, its 500 ns included, so that the checks below can be
    // exact to one nanosecond.
    const Instant modified{std::chrono::seconds(1'700'000'000) + 500ns};
    // The comparison is strict: an age of exactly 2 s passes, and one nanosecond less is held
    // back. For the same reason a window of zero lets a file of age zero through.
    EXPECT_FALSE(modified_too_recently(meta, 2s, modified + 2s));
    EXPECT_TRUE(modified_too_recently(meta, 2s, modified + 2s - 1ns));
    EXPECT_TRUE(modified_too_recently(meta, 2s, modified - 1ns));  // modified in the future
    EXPECT_FALSE(modified_too_recently(meta, 0s, modified));
    meta.modified.reset();
    // A file without a modification time cannot be judged, and is not held back.
    EXPECT_FALSE(modified_too_recently(meta, 2s, modified));
}

TEST_F(ActionTest, ScanHashIsReusedOnlyForTheSameSizeAndTime) {
    write("a.txt", "contenu");
    set_mtime("a.txt", 1'700'000'000);
    // Read back from the file rather than computed, so that the cache entry carries exactly the
    // value the upload will compare.
    const std::int64_t mtime = *local_mtime_ns(meta("a.txt"));
    // A wrong hash in the scan's cache proves that the file was not read for hashing: the upload
    // then finds that the bytes do not match it.
    engine.scan_hashes.write([&](ScanHashes& cache) { cache["a.txt"] = ScanHash{7, mtime, std::string(64, 'f')}; });
    EXPECT_EQ(run_upload_action(engine, "a.txt", std::nullopt, std::nullopt),
              std::unexpected(UploadError::other("fichier modifié pendant la préparation de l'upload")));

    // Only the time differs now, by 100 ns, while the size is still 7. That is enough to discard
    // the cached hash, so the file is read and its real hash is tracked.
    engine.scan_hashes.write([&](ScanHashes& cache) { cache["a.txt"] = ScanHash{7, mtime + 100, std::string(64, 'f')}; });
    ASSERT_TRUE(run_upload_action(engine, "a.txt", std::nullopt, std::nullopt));
    EXPECT_EQ(by_path("a.txt")->local_hash, api::sha256_hex("contenu"));
}

TEST_F(ActionTest, FileDatedBefore1970IsHashedAndTrackedWithoutTime) {
    write("vieux.txt", "x");
    set_mtime("vieux.txt", -86'400);
    // The time in this cache entry is 0 and its size matches. If a date before 1970 were taken as
    // 0, the wrong hash would be reused and the upload would fail as in the test above. Success
    // shows that the file was hashed.
    engine.scan_hashes.write([&](ScanHashes& cache) { cache["vieux.txt"] = ScanHash{1, 0, std::string(64, 'f')}; });
    ASSERT_TRUE(run_upload_action(engine, "vieux.txt", std::nullopt, std::nullopt));
    const auto entry = by_path("vieux.txt");
    // The row has no time for such a date, but size and hash are still recorded.
    EXPECT_EQ(entry->local_mtime_ns, std::nullopt);
    EXPECT_EQ(entry->local_size, 1);
    EXPECT_EQ(entry->local_hash, api::sha256_hex("x"));
}

TEST_F(ActionTest, ReplyWithoutHashKeepsTheLocalHash) {
    write("a.txt", "x");
    // Replaces the service's own reply by one that holds nothing but an id. The upload must still
    // count as done, taking the hash of the bytes it sent as the remote hash.
    auto reply = fault("POST", "/api/v1/drive/upload/", FaultKind::Respond);
    reply.status = 201;
    reply.body = R"({"id":"srv-1"})";
    drive().inject_fault(reply);
    ASSERT_TRUE(run_upload_action(engine, "a.txt", std::nullopt, std::nullopt));
    const auto entry = by_id("srv-1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->remote_hash, api::sha256_hex("x"));
    EXPECT_EQ(entry->remote_updated_at, "");
}

TEST_F(ActionTest, FileAppendedToWhileItsRequestIsInFlightIsTrackedAsSent) {
    write("a.txt", "avant");
    set_mtime("a.txt", unix_now() - 60);
    auto slow = fault("POST", "/api/v1/drive/upload/", FaultKind::Stall);
    slow.delay = 1500ms;
    drive().inject_fault(slow);
    // The file grows once the service holds the whole request, while its reply is held back.
    std::jthread writer([this, path = at("a.txt")] {
        const auto arrived = [this] {
            return std::ranges::any_of(api_requests(), [](const auto& r) { return r.path == "/api/v1/drive/upload/"; });
        };
        for (int i = 0; i < 1000 && !arrived(); ++i) std::this_thread::sleep_for(5ms);
        std::ofstream(path, std::ios::app) << " et après";
    });
    ASSERT_TRUE(run_upload_action(engine, "a.txt", std::nullopt, std::nullopt));
    const auto entry = by_path("a.txt");
    // The entry describes the five bytes of "avant" that were sent, not the longer file now on
    // disk. Tracking the new size would make the local change look synchronised, and it would
    // never be sent.
    EXPECT_EQ(entry->local_size, 5);
    EXPECT_EQ(entry->local_hash, api::sha256_hex("avant"));
    // The upload succeeded, so its usual row is there, and a second one tells the user that the
    // file will be sent again.
    EXPECT_EQ(activity(), (std::vector<ActivityEntry>{
                              row("upload", "a.txt", "up", "modifié pendant l'upload — sera resynchronisé"),
                              row("upload", "a.txt", "up")}));
}

TEST_F(ActionTest, StopDuringAChunkedUploadKeepsTheSessionForTheNextPass) {
    // Nine MiB take the chunked way and make two parts here: the first is finished before the
    // stop, and the next pass sends only "/parts/2/".
    const std::string content = std::string(9 * kMiB, 'z');
    write("gros.bin", content);
    auto stall = fault("PUT", "/api/v1/drive/upload/chunked/*/parts/2/", FaultKind::Stall);
    drive().inject_fault(stall);  // waits until the client leaves
    std::jthread stopper([this] {
        // Waits for three recorded requests, for about five seconds at most, then a little longer,
        // so that the stop comes while part 2 is held and part 1 is already noted as done.
        for (int i = 0; i < 500 && drive().requests().size() < 3; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        cancel->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_upload_action(engine, "gros.bin", std::nullopt, std::nullopt),
              std::unexpected(UploadError::other(kUploadInterruptedText)));
    // The stall has no end of its own, so returning within 20 s shows that the flag broke the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const auto session = load_upload_session(store(), "gros.bin");
    // The first test is for a load that worked, the second for a session that was found.
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->parts_done, std::vector<std::uint32_t>{1});
    EXPECT_EQ(by_path("gros.bin"), std::nullopt);
    EXPECT_TRUE(activity().empty());

    // The join must come before the flag is cleared: otherwise the thread could still set it to
    // true afterwards and stop the second upload.
    stopper.join();
    cancel->store(false);
    drive().clear_faults();
    // The list of parts below must hold only what the second pass sends.
    drive().clear_requests();
    ASSERT_TRUE(run_upload_action(engine, "gros.bin", std::nullopt, std::nullopt));
    EXPECT_EQ(drive().content(by_path("gros.bin")->remote_id), content);
    std::vector<std::string> parts;
    for (const auto& r : api_requests()) {
        // Cuts off everything before "/parts/", since the session id in the path is not known to
        // the test.
        if (r.method == "PUT") parts.push_back(r.path.substr(r.path.find("/parts/")));
    }
    EXPECT_EQ(parts, std::vector<std::string>{"/parts/2/"});
}

TEST_F(ActionTest, StopWhileHashingEndsTheUploadBeforeSending) {
    write("a.txt", "x");
    // The flag is already set when the action starts, so the stop is noticed while the hash is
    // computed. The text differs from the one for a stop during sending, which tells the two
    // stages apart.
    cancel->store(true);
    EXPECT_EQ(run_upload_action(engine, "a.txt", std::nullopt, std::nullopt),
              std::unexpected(UploadError::other("SYNC_CANCELLED: calcul d’empreinte interrompu")));
    EXPECT_TRUE(api_requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Download action

TEST_F(ActionTest, NewRemoteFileIsPutInPlaceAndTracked) {
    const std::string id = drive().add_file_at("", "docs/a.txt", "contenu");
    track_remote(id);
    // The local folder "docs" was never created by the test; the action has to make it before it
    // can put the file in place.
    ASSERT_TRUE(download(id, "docs/a.txt"));
    EXPECT_EQ(zorvik::testing::read_file(at("docs/a.txt")), "contenu");
    EXPECT_TRUE(temp_files().empty());
    const auto entry = by_path("docs/a.txt");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->remote_id, id);
    EXPECT_EQ(entry->local_size, 7);
    EXPECT_EQ(entry->local_hash, api::sha256_hex("contenu"));
    EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("download", "docs/a.txt", "down")}));
    // Nothing stood at the destination, so nothing had to be put aside.
    EXPECT_TRUE(quarantined().empty());
}

TEST_F(ActionTest, RemoteItemWithoutSizeIsRefusedUntouched) {
    track_missing_size("r1");
    EXPECT_EQ(download("r1", "a.txt"), std::unexpected(std::string(kDownloadSizeMissingText)));
    // An id unknown to the inventory gives the same text as an item without a size. Both are
    // refused before a temporary file is made or a request sent.
    EXPECT_EQ(download("absent", "a.txt"), std::unexpected(std::string(kDownloadSizeMissingText)));
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(api_requests().empty());
}

TEST_F(ActionTest, TemporaryNameFollowsTheRemoteVersion) {
    const std::string name = download_temp_name("r1", "2025-01-01T00:00:00Z", 42, "abc");
    // 64 hex digits for the id, a dot, 16 digits for the version and 5 characters for ".part" make
    // 86.
    EXPECT_EQ(name.size(), 86u);
    EXPECT_EQ(name, api::sha256_hex("r1") + "." +
                        api::sha256_hex("2025-01-01T00:00:00Z\n42\nabc").substr(0, 16) + ".part");
    // Without a hash the last field is empty but its separating newline stays, so the three fields
    // keep their places.
    EXPECT_EQ(download_temp_name("r1", "2025-01-01T00:00:00Z", 42, std::nullopt),
              api::sha256_hex("r1") + "." + api::sha256_hex("2025-01-01T00:00:00Z\n42\n").substr(0, 16) + ".part");
    // A change of size alone gives another name, so bytes of one version are never continued with
    // those of another.
    EXPECT_NE(download_temp_name("r1", "v", 42, std::nullopt), download_temp_name("r1", "v", 43, std::nullopt));
}

TEST_F(ActionTest, StoppedDownloadResumesFromItsTemporaryFile) {
    const std::string content(256 * 1024, 'd');
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);
    track_remote(id);
    // 48 KiB, then nothing until the client leaves; the stop comes once they are in the file.
    constexpr std::uint64_t kSent = 48 * 1024;
    auto stalled = fault("GET", "/api/v1/drive/files/" + id + "/stream/", FaultKind::StallBody);
    stalled.after_bytes = kSent;
    drive().inject_fault(stalled);
    std::jthread stopper([this] {
        const auto deadline = std::chrono::steady_clock::now() + 1min;
        const auto received = [this] {
            const auto temps = temp_files();
            std::error_code ec;
            // On an error file_size returns the largest value of its type, which would pass the
            // comparison, so `ec` must be checked too. The && operators run from left to right, so
            // it is set by then, and `temps[0]` is read only when there is a file.
            return temps.size() == 1 && fs::file_size(root() / ".zorvik/tmp" / temps[0], ec) >= kSent && !ec;
        };
        while (!received() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        // Also reached when the deadline passes, so that the download ends and the test fails
        // instead of hanging.
        cancel->store(true);
    });
    EXPECT_EQ(download(id, "a.bin"), std::unexpected(std::string(kDownloadInterruptedText)));
    stopper.join();
    const auto temps = temp_files();
    ASSERT_EQ(temps.size(), 1u);
    const std::uint64_t kept = fs::file_size(root() / ".zorvik/tmp" / temps[0]);
    // Each byte received before the stop is in the file: 48 KiB, or 49,152 bytes. The next request
    // therefore asks for "bytes=49152-", and the 206 reply shows that only the rest was fetched.
    EXPECT_EQ(kept, kSent);
    EXPECT_FALSE(exists("a.bin"));
    EXPECT_TRUE(activity().empty());

    cancel->store(false);
    drive().clear_requests();
    ASSERT_TRUE(download(id, "a.bin"));
    EXPECT_EQ(zorvik::testing::read_file(at("a.bin")), content);
    EXPECT_EQ(stream_requests(), std::vector<std::string>{"206 bytes=" + std::to_string(kept) + "-"});
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(ActionTest, StopWhileWaitingForDataEndsAtOnceAndKeepsTheTemporaryFile) {
    const std::string id = drive().add_file("", std::nullopt, "a.bin", "contenu");
    track_remote(id);
    drive().inject_fault(fault("GET", "/api/v1/drive/files/" + id + "/stream/", FaultKind::Stall));
    // The stop comes once the service holds the request, the temporary file made.
    std::jthread stopper([this] {
        const auto deadline = std::chrono::steady_clock::now() + 1min;
        while (stream_requests().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        cancel->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(download(id, "a.bin"), std::unexpected(std::string(kDownloadInterruptedText)));
    // The stall would last until the client leaves; the stop ends the wait within about 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The file is kept even though no byte had come in.
    EXPECT_EQ(temp_files().size(), 1u);
}

TEST_F(ActionTest, NewRemoteVersionDropsOlderPartialFilesOfTheSameFileOnly) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "nouveau");
    track_remote(id);
    const std::string tmp = ".zorvik/tmp/";
    // Shares the hash of the id with the current temporary name but has another version part,
    // which is how leftovers of the same file are recognised. `other` starts with the hash of a
    // different id, and "notes.txt" does not follow the pattern at all.
    const std::string older = download_temp_name(id, "ancienne", 3, std::nullopt);
    const std::string other = download_temp_name("autre", "v", 3, std::nullopt);
    write(tmp + older, "anc");
    write(tmp + other, "aut");
    write(tmp + "notes.txt", "n");
    ASSERT_TRUE(download(id, "a.txt"));
    // A hex name sorts before "notes.txt", because its first character is a digit or a letter up
    // to f. The temporary file of this download is gone as well, having become "a.txt".
    EXPECT_EQ(temp_files(), (std::vector<std::string>{other, "notes.txt"}));
    EXPECT_EQ(zorvik::testing::read_file(at("a.txt")), "nouveau");
}

TEST_F(ActionTest, FolderAtTheTemporaryPathIsRefused) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "x");
    track_remote(id);
    const RemoteInventory items = inventory();
    const RemoteItem& item = *items.find(id);
    // The name must be built from the same id, version, size and hash that the action uses, or the
    // folder would stand elsewhere and block nothing. The size is 1 for the content "x".
    mkdir(".zorvik/tmp/" + download_temp_name(id, item.updated_at, 1, std::string(*item.hash)));
    EXPECT_EQ(download(id, "a.txt"), std::unexpected(std::string(kTemporaryFileKindText)));
    EXPECT_TRUE(api_requests().empty());
}

TEST_F(ActionTest, WhatStandsAtTheDestinationIsKeptOrCopied) {
    struct Case {
        const char* label;
        bool tracked;            // an entry of the same remote id at the path
        bool edited;             // the local file changed since that entry
        bool size_recorded;      // the entry records the local size
        bool conflict_copy;      // expected: the local file becomes a conflict copy
    };
    const Case cases[] = {
        {"unchanged tracked file", true, false, true, false},
        {"edited since the last sync", true, true, true, true},
        {"untracked file", false, false, true, true},
        {"entry without a local size", true, false, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // One path for each case, so that the files and quarantined versions of earlier cases do
        // not count in later ones.
        const std::string rel = "f" + std::to_string(n++) + ".txt";
        const std::string id = drive().add_file("", std::nullopt, rel, "distant");
        track_remote(id);
        write(rel, "local");
        set_mtime(rel, 1'600'000'000);
        if (c.tracked) {
            // The entry is made after the file is written and dated, so that it matches the file
            // as it stands. Without a recorded local size the action cannot tell that the file is
            // unchanged, and treats it as changed.
            TrackedEntry e = synced_file(id, rel);
            if (!c.size_recorded) e.local_size.reset();
            put(e);
        }
        if (c.edited) {
            // Changes both signs of an edit: the size goes from 5 to 14 bytes, as é takes two, and
            // the date moves by 100 s.
            write(rel, "local modifié");
            set_mtime(rel, 1'600'000'100);
        }
        const auto trash_before = quarantined().size();
        exec("DELETE FROM activity_log");

        ASSERT_TRUE(download(id, rel)) << c.label;
        EXPECT_EQ(zorvik::testing::read_file(at(rel)), "distant") << c.label;
        std::vector<std::string> copies;
        for (const auto& f : local_files()) {
            // The first two characters are the name without its extension, such as "f0". This
            // holds while there are no more than ten cases.
            if (f.starts_with(rel.substr(0, 2) + " (conflit de PC-1 ")) copies.push_back(f);
        }
        if (c.conflict_copy) {
            ASSERT_EQ(copies.size(), 1u) << c.label;
            EXPECT_TRUE(copies[0].ends_with(").txt")) << copies[0];
            EXPECT_EQ(zorvik::testing::read_file(at(copies[0])), c.edited ? "local modifié" : "local") << c.label;
            EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("conflict", rel, std::nullopt, copies[0]),
                                                              row("download", rel, "down")}))
                << c.label;
            // A conflict copy stays among the user's files, so the version kept that way must not
            // also go to quarantine.
            EXPECT_EQ(quarantined().size(), trash_before) << c.label;
        } else {
            EXPECT_TRUE(copies.empty()) << c.label;
            EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("download", rel, "down")})) << c.label;
            // A version already synchronised needs no visible copy: it is moved to quarantine when
            // the remote one replaces it.
            EXPECT_EQ(quarantined().count(rel), 1u) << c.label;
        }
    }
}

TEST_F(ActionTest, FileOfADeletedRemoteItemIsReplacedWithoutConflictCopy) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "nouveau");
    track_remote(id);
    // The path is tracked for another remote id, now deleted, and the recorded size of 3 matches
    // "old". Because the local file is unchanged since its sync, it may be replaced, yet its bytes
    // still go to quarantine.
    specs.push_back({.id = "mort", .name = "a.txt", .updated_at = "v", .deleted = true, .size = 3});
    write("a.txt", "old");
    put(synced_file("mort", "a.txt"));
    ASSERT_TRUE(download(id, "a.txt"));
    EXPECT_EQ(zorvik::testing::read_file(at("a.txt")), "nouveau");
    EXPECT_EQ(local_files(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(quarantined(), std::multiset<std::string>{"a.txt"});
    EXPECT_EQ(by_path("a.txt")->remote_id, id);
    // The new id takes over the path, and the row of the deleted item goes with it.
    EXPECT_EQ(by_id("mort"), std::nullopt);
}

TEST_F(ActionTest, FileMovedOnTheServerLeavesItsOldPlaceInQuarantine) {
    const std::string id = drive().add_file_at("", "b/a.txt", "contenu");
    track_remote(id);
    write("a.txt", "contenu");
    // The entry still points to the old path while the service has the file under "b". Downloading
    // to the new path must therefore also clear the old one, or the file would exist twice
    // locally.
    put(synced_file(id, "a.txt"));
    ASSERT_TRUE(download(id, "b/a.txt"));
    EXPECT_EQ(local_files(), std::vector<std::string>{"b/a.txt"});
    EXPECT_EQ(quarantined(), std::multiset<std::string>{"a.txt"});
    EXPECT_EQ(by_id(id)->rel_path, "b/a.txt");
}

TEST_F(ActionTest, VerifiedTemporaryFileIsTakenIntoPlaceWithoutARequest) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "complet");
    track_remote(id);
    const RemoteInventory items = inventory();
    const RemoteItem& item = *items.find(id);
    // A complete file left by an earlier attempt: the right name, 7 bytes and a matching hash.
    // Those checks replace the transfer, so no stream request is made.
    write(".zorvik/tmp/" + download_temp_name(id, item.updated_at, 7, std::string(*item.hash)), "complet");
    ASSERT_TRUE(download(id, "a.txt"));
    EXPECT_EQ(zorvik::testing::read_file(at("a.txt")), "complet");
    EXPECT_TRUE(stream_requests().empty());
}

TEST_F(ActionTest, FailedTransferLeavesTheTemporaryFileAndTheDestinationAlone) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "contenu");
    track_remote(id);
    // This file is untracked and would become a conflict copy if the download succeeded. It must
    // stay where it is, because local files are touched only once the new bytes have arrived.
    write("a.txt", "local");
    auto gone = fault("GET", "/api/v1/drive/files/" + id + "/stream/", FaultKind::Respond);
    gone.status = 404;
    gone.body = R"({"error":"fichier introuvable"})";
    drive().inject_fault(gone);
    // The text is taken from the "error" field of the reply.
    EXPECT_EQ(download(id, "a.txt"), std::unexpected(std::string("fichier introuvable")));
    EXPECT_EQ(zorvik::testing::read_file(at("a.txt")), "local");
    EXPECT_EQ(temp_files().size(), 1u);
    EXPECT_EQ(by_path("a.txt"), std::nullopt);
    EXPECT_TRUE(activity().empty());
}

// The disk fails at each step that writes: the temporary file, its sync to disk, the conflict
// copy, the quarantine of the replaced version and the final rename. Each failure ends in its
// text with the local file and the downloaded bytes kept, and the next attempt completes.
TEST_F(ActionTest, EachDiskFailureEndsInItsTextAndLosesNothing) {
    using zorvik::testing::DiskCall;
    using zorvik::testing::DiskFault;
    struct Case {
        const char* label;
        bool edited;  // the local file changed since its last sync: it becomes a conflict copy
        DiskFault fault;
        std::string error;
        bool local_in_place;  // the local version still stands at the destination afterwards
    };
    // The number in each fault says which call of that kind fails. The first rename puts the local
    // version aside, as a conflict copy or in quarantine, and the second puts the new file in
    // place. For a short write the expected text is that of a full disk, error 28, although the
    // fault itself carries EIO.
    const Case cases[] = {
        {"temporary file write", false, {DiskCall::Write, 1, EIO}, "écriture tmp: Input/output error (os error 5)",
         true},
        {"short write on a full disk", false, {DiskCall::Write, 1, EIO, true},
         "écriture tmp: No space left on device (os error 28)", true},
        {"sync to disk", false, {DiskCall::Sync, 1, EIO}, "fsync: Input/output error (os error 5)", true},
        {"sync to disk of a full disk", false, {DiskCall::Sync, 1, ENOSPC},
         "fsync: No space left on device (os error 28)", true},
        {"conflict copy", true, {DiskCall::Rename, 1, EIO}, "copie de conflit: Input/output error (os error 5)",
         true},
        {"quarantine of the replaced version", false, {DiskCall::Rename, 1, ENOSPC},
         "conservation avant remplacement: No space left on device (os error 28)", true},
        {"final rename", false, {DiskCall::Rename, 2, EXDEV},
         "rename final: Invalid cross-device link (os error 18)", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string rel = "f" + std::to_string(n++) + ".txt";
        const std::string remote_content = "version distante " + std::string(c.label);
        const std::string local_content = std::string(c.edited ? "modifiée ici " : "synchronisée ") + c.label;
        const std::string id = drive().add_file("", std::nullopt, rel, remote_content);
        track_remote(id);
        write(rel, local_content);
        set_mtime(rel, 1'600'000'000);
        put(synced_file(id, rel));
        // Only the date moves here; the bytes are those of the entry. A different time is enough
        // to count as edited and to get a conflict copy.
        if (c.edited) set_mtime(rel, 1'600'000'100);
        const TrackedEntry before = by_id(id).value();
        exec("DELETE FROM activity_log");

        {
            zorvik::testing::FailingDisk failing(c.fault);
            // The failing disk is in use only inside this block. The checks and the second attempt
            // after it work on the normal disk again.
            sync::ScopedDisk in_use(failing);
            EXPECT_EQ(download(id, rel), std::unexpected(c.error));
        }
        // The entry changes only when the new file is in place. Writing it earlier would record a
        // remote version that is not on disk.
        EXPECT_EQ(by_id(id), before);
        EXPECT_EQ(activity(), std::vector<ActivityEntry>{});
        // When the final rename fails, the local version has already been moved away, so the
        // destination is empty and the old bytes are found in quarantine. In the other cases the
        // failure comes before or during that move, and the file still stands.
        if (c.local_in_place) {
            EXPECT_EQ(zorvik::testing::read_file(at(rel)), local_content);
            EXPECT_EQ(quarantined().count(rel), 0u);
        } else {
            EXPECT_FALSE(exists(rel));
            ASSERT_EQ(quarantined().count(rel), 1u);
            EXPECT_EQ(zorvik::testing::read_file(quarantined_path(rel)), local_content);
        }
        std::vector<std::string> copies;
        for (const auto& f : local_files()) {
            if (f.starts_with(rel.substr(0, 2) + " (conflit de ")) copies.push_back(f);
        }
        EXPECT_TRUE(copies.empty());

        // The disk works again: the attempt completes, and the local version is kept aside.
        drive().clear_requests();
        ASSERT_TRUE(download(id, rel));
        EXPECT_EQ(zorvik::testing::read_file(at(rel)), remote_content);
        if (c.edited) {
            for (const auto& f : local_files()) {
                if (f.starts_with(rel.substr(0, 2) + " (conflit de ")) copies.push_back(f);
            }
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(zorvik::testing::read_file(at(copies[0])), local_content);
        } else {
            // Still exactly one. After a failed final rename the version was put aside by the
            // first attempt, and the second finds an empty destination and adds nothing.
            ASSERT_EQ(quarantined().count(rel), 1u);
            EXPECT_EQ(zorvik::testing::read_file(quarantined_path(rel)), local_content);
        }
        // The bytes written were kept: a complete temporary file is verified and used without a
        // request, a partial one is completed.
        EXPECT_EQ(stream_requests().size(), c.fault.call == DiskCall::Write ? 1u : 0u);
    }
}

TEST(DownloadErrorTexts, NameTheStepThatFailed) {
    const IoError error = IoError::from_errno(EACCES);
    // No error in gives no text out, so the result of a step can be passed through these functions
    // without a check first.
    EXPECT_EQ(keep_before_replace_error_text(std::nullopt), std::nullopt);
    EXPECT_EQ(keep_before_replace_error_text(error), "conservation avant remplacement: " + error.text);
    EXPECT_EQ(final_rename_error_text(error), "rename final: " + error.text);
    EXPECT_EQ(keep_old_location_error_text(error), "conservation de l'ancien emplacement: " + error.text);
    EXPECT_EQ(final_rename_error_text(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zorvik::sync
