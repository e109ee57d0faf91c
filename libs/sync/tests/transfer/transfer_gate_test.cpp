// The retry gate of a transfer (record key, fingerprint, base delay) and the race of a transfer
// against the user's stop.

#include "sync/transfer/transfer_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/digest.hpp"
#include "sync/tests/plan/plan_fixture.hpp"
#include "sync/transfer/transfer_race.hpp"

namespace zorvik::sync {
namespace {

using namespace std::chrono_literals;

// Builds gates from the engine of the plan fixture. A gate that cannot be built fails the test,
// and an empty one is returned so that the remaining checks can still run.
class TransferGateTest : public plan_testing::PlanFixture {
  protected:
    TransferRetryGate gate(const SyncAction& action, const RemoteInventory& remote) {
        auto g = transfer_retry_gate(engine, action, remote);
        EXPECT_TRUE(g) << g.error();
        return g.value_or(TransferRetryGate{});
    }
    std::string fingerprint(const SyncAction& action, const RemoteInventory& remote) {
        return gate(action, remote).fingerprint;
    }
};

// The key is "transfer_retry:" followed by the SHA-256 of "kind:path". Item ids, hashes and
// versions stay out of it, so a DownloadNew of r1 and a DownloadEdit of r2 on a/b.txt share one
// record. What changes between attempts belongs to the fingerprint instead.
TEST_F(TransferGateTest, KeyNamesTheKindAndPathOnly) {
    const RemoteInventory none;
    const auto key = [&](const SyncAction& a) { return gate(a, none).key; };
    const std::string down = "transfer_retry:" + api::sha256_hex("down:a/b.txt");
    EXPECT_EQ(key(DownloadNew{"r1", "a/b.txt", std::nullopt}), down);
    EXPECT_EQ(key(DownloadEdit{"r2", "a/b.txt", "h"}), down);
    EXPECT_EQ(key(UploadNew{"a/b.txt"}), "transfer_retry:" + api::sha256_hex("up:a/b.txt"));
    EXPECT_EQ(key(UploadEdit{"r1", "a/b.txt", "v"}), "transfer_retry:" + api::sha256_hex("up:a/b.txt"));
    EXPECT_EQ(key(Conflict{"r1", "a/b.txt", std::nullopt}), "transfer_retry:" + api::sha256_hex("conflict:a/b.txt"));
    // Creating a folder is no transfer, so its kind text is empty.
    EXPECT_EQ(transfer_kind_text(MkdirRemote{"a"}), "");
}

TEST_F(TransferGateTest, FingerprintFollowsTheActionTheFileAndTheRemoteItem) {
    write("a.txt", "un");
    set_mtime("a.txt", 1'700'000'000);
    // Builds an inventory holding the single item r1, where the update stamp is the one thing a
    // caller can vary. A difference between remote("v1") and remote("v2") therefore comes from
    // that stamp alone.
    const auto remote = [](const char* updated) {
        RemoteItem item;
        item.size = 2;
        item.name = "a.txt";
        item.updated_at = updated;
        item.hash = "h1";
        RemoteInventory::Builder builder;
        builder.add("r1", item);
        return std::move(builder).build();
    };
    const RemoteInventory v1 = remote("v1");
    const SyncAction edit = DownloadEdit{"r1", "a.txt", "h1"};
    const std::string base = fingerprint(edit, v1);
    // 64 characters is the length of a SHA-256 in hex.
    ASSERT_EQ(base.size(), 64u);
    EXPECT_EQ(fingerprint(edit, v1), base);  // the same state gives the same fingerprint

    EXPECT_NE(fingerprint(DownloadEdit{"r1", "a.txt", "h2"}, v1), base);  // another field
    EXPECT_NE(fingerprint(DownloadNew{"r1", "a.txt", "h1"}, v1), base);   // another kind
    EXPECT_NE(fingerprint(edit, remote("v2")), base);                     // the remote item changed
    EXPECT_NE(fingerprint(edit, RemoteInventory{}), base);                // the remote item is gone

    // One second later, with the content untouched, is enough to change the fingerprint.
    set_mtime("a.txt", 1'700'000'001);
    const std::string touched = fingerprint(edit, v1);
    EXPECT_NE(touched, base);
    write("a.txt", "deux!");
    // Writing moves the modification time, so it is set back to the same second; what still
    // differs is the size, 5 bytes instead of 2.
    set_mtime("a.txt", 1'700'000'001);
    EXPECT_NE(fingerprint(edit, v1), touched);  // same time, another size
    std::filesystem::remove(at("a.txt"));
    EXPECT_NE(fingerprint(edit, v1), touched);  // no local file

    // A new upload has no remote part: the inventory does not enter its fingerprint.
    EXPECT_EQ(fingerprint(UploadNew{"b.txt"}, v1), fingerprint(UploadNew{"b.txt"}, RemoteInventory{}));
}

TEST_F(TransferGateTest, FileDatedBefore1970StillGivesAFingerprint) {
    write("old.txt", "x");
    // Negative seconds are valid times. Size and path are the same in both calls, so the two
    // results can differ only if the negative time itself is hashed, not replaced by a common
    // value such as zero.
    set_mtime("old.txt", -1'000);
    const std::string before = fingerprint(UploadNew{"old.txt"}, RemoteInventory{});
    set_mtime("old.txt", -2'000);
    EXPECT_NE(fingerprint(UploadNew{"old.txt"}, RemoteInventory{}), before);
}

TEST_F(TransferGateTest, BaseDelayAndStoreComeFromTheEngine) {
    const RemoteInventory none;
    // RetryDelay holds whole seconds and the remaining nanoseconds: the default is 30 s, and 1500
    // ms below splits into 1 s and 500,000,000 ns.
    EXPECT_EQ(gate(UploadNew{"a"}, none).base_delay, (RetryDelay{30, 0}));
    EXPECT_EQ(gate(UploadNew{"a"}, none).store, store_);
    engine.retry_base_delay = 1500ms;
    EXPECT_EQ(gate(UploadNew{"a"}, none).base_delay, (RetryDelay{1, 500'000'000}));
    engine.retry_base_delay = 0ns;
    EXPECT_TRUE(gate(UploadNew{"a"}, none).base_delay.is_zero());
}

TEST_F(TransferGateTest, UnopenedRootGivesItsErrorText) {
    // The root's error text has to come out of transfer_retry_gate unchanged, without a prefix.
    engine.root = std::unexpected(std::string("racine introuvable"));
    EXPECT_EQ(transfer_retry_gate(engine, UploadNew{"a"}, RemoteInventory{}),
              std::unexpected(std::string("racine introuvable")));
}

// ---------------------------------------------------------------------------------------------

// What a transfer throws, as its result: the length of the text.
int failed_with(const std::string& text) {
    // Negative, so a failure cannot be mistaken for the positive results the transfers below
    // return.
    return -static_cast<int>(text.size());
}

TEST(TransferRace, FinishedTransferGivesItsResult) {
    SyncEngine engine;
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(race_against_cancel<int>(
                  engine, [](const CancelFlag&) { return 7; }, failed_with),
              7);

    // This engine has no cancel flag at all; the race must still wait the 150 ms for the result
    // and not treat the missing flag as a stop.
    SyncEngine no_flag;
    EXPECT_EQ(race_against_cancel<int>(
                  no_flag,
                  [](const CancelFlag&) {
                      std::this_thread::sleep_for(150ms);
                      return 8;
                  },
                  failed_with),
              8);
}

TEST(TransferRace, WhatTheTransferThrowsBecomesItsFailure) {
    SyncEngine engine;
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    std::string seen;
    // Keeps the text the race hands over, so that both the returned value and the wording can be
    // checked.
    const auto failed = [&](std::string text) {
        seen = std::move(text);
        return -1;
    };
    EXPECT_EQ(
        race_against_cancel<int>(
            engine, [](const CancelFlag&) -> int { throw std::length_error("réponse démesurée"); }, failed),
        -1);
    EXPECT_EQ(seen, "erreur interne: réponse démesurée");
    // An int does not derive from std::exception and has no what(), hence the fixed text expected
    // below.
    EXPECT_EQ(race_against_cancel<int>(
                  engine, [](const CancelFlag&) -> int { throw 42; }, failed),
              -1);
    EXPECT_EQ(seen, "erreur interne: exception inconnue");
}

TEST(TransferRace, StopGivesUpTheTransferAndWaitsForIt) {
    SyncEngine engine;
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> wound_down{false};
    // The lambda copies the shared pointer, so the flag stays alive for this thread; the jthread
    // joins by itself at the end of the test.
    std::jthread stopper([flag = engine.cancel_flag] {
        std::this_thread::sleep_for(150ms);
        flag->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    auto got = race_against_cancel<int>(
        engine,
        [&](const CancelFlag& abandon) {
            // A transfer that only ends when it is given up (or after a minute).
            for (int i = 0; i < 6000 && !abandon->load(); ++i) std::this_thread::sleep_for(10ms);
            // Winding down takes a little longer than noticing the stop. A race that returned
            // without waiting for the transfer would find wound_down still false, and the transfer
            // would go on using locals of this test.
            std::this_thread::sleep_for(20ms);
            wound_down = true;
            return 1;
        },
        failed_with);
    // After a stop the transfer's own return value, 1, is dropped in favour of nothing.
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(wound_down);
    // Left alone, the loop runs for 6000 times 10 ms, one minute. Ending within 10 s shows that
    // the stop reached `abandon`.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace zorvik::sync
