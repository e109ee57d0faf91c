/*
 * Runs logout, recent_activity and get_quota on the fixture's state and checks the answer together
 * with the traces left behind. A test plants keys, credentials, activity rows or a session taken
 * from a simulated drive, calls the command, then looks at the stores, the published events and
 * the requests the drive received. Set-up itself can produce requests and events, so those lists
 * are cleared just before the call whose effects are counted. The quota parser is also fed raw
 * replies directly, without a drive.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/credentials.hpp"
#include "api/form.hpp"
#include "api/quota.hpp"
#include "app/commands/commands_account.hpp"
#include "app/loop/publish.hpp"
#include "commands_fixture.hpp"
#include "support/signed_in.hpp"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
using testing::CommandsFixture;
using testing::personal;
using testing::space;
using zorvik::testing::Fault;

// Serves both to check the request and to place faults, so the two cannot drift apart.
const std::string kLogoutPath = "/realms/zorvik/protocol/openid-connect/logout";

// A credential store that records what was removed, and may refuse.
class RecordingCredentials final : public api::CredentialStore {
  public:
    std::expected<std::string, api::SecretError> read(const api::CredentialEntry& entry) override {
        return memory.read(entry);
    }
    std::expected<void, api::SecretError> write(const api::CredentialEntry& entry, std::string_view secret) override {
        return memory.write(entry, secret);
    }
    // The account is noted before the refusal is decided, so a refused removal still shows up in
    // the list while its entry stays in memory.
    std::expected<void, api::SecretError> remove(const api::CredentialEntry& entry) override {
        removed.push_back(entry.account);
        if (failing) return std::unexpected(api::SecretError::unavailable("service indisponible"));
        return memory.remove(entry);
    }
    api::MemoryCredentialStore memory;
    // Accounts in the order removal was asked for, including refused removals and entries that did
    // not exist.
    std::vector<std::string> removed;
    bool failing = false;
};

// GoogleTest builds a new fixture for each test, so the credentials start empty there, but turns
// of a loop inside one test share them.
class LogoutTest : public CommandsFixture {
  protected:
    // Plants a remembered account without opening a session: four keys in the app store, a plain
    // entry and its "#2fa-trust" companion. Tests that need a live session call set_session
    // themselves.
    void sign_in_identity(const std::string& account) {
        for (const char* key : {"user_email", "user_name", "onboarding_done"}) set(*state_->app_store, key, "v");
        set(*state_->app_store, "keychain_account", account);
        // A failed ASSERT leaves this helper only; the calling test carries on.
        ASSERT_TRUE(api::write_secret(credentials_, account, "jeton"));
        ASSERT_TRUE(api::write_secret(credentials_, account + "#2fa-trust", "confiance"));
    }
    void expect_identity_gone() {
        for (const char* key : {"keychain_account", "user_email", "user_name", "onboarding_done"})
            EXPECT_EQ(config(*state_->app_store, key), std::nullopt) << key;
        // The owner key has to survive a sign-out: without it recent_activity answers "compte non
        // initialisé", and the activity must stay readable afterwards.
        EXPECT_EQ(config(*state_->app_store, kContextOwnerKey), "proprietaire-test");
    }
    RecordingCredentials credentials_;
};

// With no keychain_account there is no entry name to remove, yet the leftover user_email must
// still be deleted. The cancel flag goes up even without a session, and no wake-up is left waiting
// for the sync loop.
TEST_F(LogoutTest, SignedOutWithoutIdentityTouchesNoCredentials) {
    set(*state_->app_store, "user_email", "v");
    EXPECT_TRUE(logout(*state_, handle_, credentials_).is_null());
    EXPECT_TRUE(credentials_.removed.empty());
    expect_identity_gone();
    EXPECT_TRUE(state_->cancel_flag->load());
    EXPECT_FALSE(state_->sync_wake->try_take());
}

// A remembered account with no session means the server cannot be told, which earns the offline
// notice instead of null. The plain entry goes before its trust entry.
TEST_F(LogoutTest, SignedOutWithAStoredAccountIsAnOfflineSignOut) {
    sign_in_identity("realm|sujet");
    EXPECT_EQ(logout(*state_, handle_, credentials_), std::string(kOfflineLogoutNotice));
    EXPECT_EQ(credentials_.removed, (std::vector<std::string>{"realm|sujet", "realm|sujet#2fa-trust"}));
    EXPECT_EQ(credentials_.memory.size(), 0u);
    expect_identity_gone();

    // A second sign-out finds nothing left to do.
    credentials_.removed.clear();
    // Null this time, because the first call deleted keychain_account, the key that made it an
    // offline sign-out.
    EXPECT_TRUE(logout(*state_, handle_, credentials_).is_null());
    EXPECT_TRUE(credentials_.removed.empty());
}

TEST_F(LogoutTest, RevokesTheSessionOnTheServer) {
    zorvik::testing::SignedInDrive remote;
    store_contexts({personal(at("Zorvik"))});
    // The stored account and the session's account differ on purpose, so logout has to clean up
    // after both. Only the "b|compte" entries exist; those of "a|session" are asked for all the
    // same.
    sign_in_identity("b|compte");
    *remote.session()->account.lock() = "a|session";
    state_->set_session(remote.client());
    const api::ApiClient elsewhere = remote.client();  // a copy another task still holds
    remote.drive().clear_requests();

    EXPECT_TRUE(logout(*state_, handle_, credentials_).is_null());
    EXPECT_FALSE(state_->signed_in_client());
    // Both keys, smaller first, each plain entry before its trust entry; a missing one is fine.
    EXPECT_EQ(credentials_.removed, (std::vector<std::string>{"a|session", "a|session#2fa-trust", "b|compte",
                                                              "b|compte#2fa-trust"}));
    expect_identity_gone();
    // The copy shares its auth object with the session, so emptying tokens and account in place
    // also disarms clients held elsewhere. Dropping just the state's own client would leave this
    // copy able to make calls.
    EXPECT_FALSE(elsewhere.auth->tokens.lock()->has_value());
    EXPECT_FALSE(elsewhere.auth->account.lock()->has_value());

    const auto requests = remote.drive().requests();
    // Fatal on purpose: the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kLogoutPath);
    // The refresh token in the form body identifies the session, so neither a bearer header nor a
    // tenant header goes along.
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[0].header("X-Zorvik-Tenant"), std::nullopt);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body_head,
              api::form_urlencode({{"client_id", "zorvik-desktop"}, {"refresh_token", remote.issued().refresh_token}}));
    EXPECT_EQ(remote.drive().active_sessions(), 0u);

    // The activity stays; the server can no longer be asked.
    EXPECT_TRUE(recent_activity(*state_));
    EXPECT_EQ(get_quota(*state_).error(), "non connecté");
}

TEST_F(LogoutTest, AnUnconfirmedRevocationStillSignsOutLocally) {
    struct Case {
        unsigned status;
        bool confirmed;
    };
    // Only the 2xx replies count as confirmation; the redirect is unconfirmed even though it names
    // a Location. Each turn needs a new drive, since logout empties the session's tokens.
    for (const Case c : {Case{204, true}, Case{200, true}, Case{400, false}, Case{503, false}, Case{302, false}}) {
        SCOPED_TRACE(c.status);
        zorvik::testing::SignedInDrive remote;
        remote.drive().inject_fault(
            Fault{.method = "POST", .path = kLogoutPath, .status = c.status,
                  .headers = c.status == 302 ? std::vector<std::pair<std::string, std::string>>{{"Location", "/ailleurs"}}
                                             : std::vector<std::pair<std::string, std::string>>{}});
        state_->set_session(remote.client());
        const auto notice = logout(*state_, handle_, credentials_);
        if (c.confirmed) {
            EXPECT_TRUE(notice.is_null());
        } else {
            EXPECT_EQ(notice, std::string(kUnconfirmedLogoutNotice));
        }
        EXPECT_FALSE(state_->signed_in_client());
        // Tokens are dropped even when the server refused to revoke them, so a 503 cannot keep the
        // user signed in on this machine.
        EXPECT_FALSE(remote.session()->tokens.lock()->has_value());
    }
}

TEST_F(LogoutTest, NoTokensMeansNothingToRevoke) {
    zorvik::testing::SignedInDrive remote;
    // The session is still set but holds no tokens. Logout then sends nothing and returns null,
    // without the unconfirmed notice.
    remote.session()->tokens.lock()->reset();
    state_->set_session(remote.client());
    remote.drive().clear_requests();
    EXPECT_TRUE(logout(*state_, handle_, credentials_).is_null());
    EXPECT_TRUE(remote.drive().requests().empty());
}

// The same set-up with a willing store gives the offline notice; here the refusal to remove
// credentials takes its place.
TEST_F(LogoutTest, ACleanupFailureReplacesEveryOtherNotice) {
    sign_in_identity("realm|sujet");
    credentials_.failing = true;
    EXPECT_EQ(logout(*state_, handle_, credentials_), std::string(kCleanupFailedNotice));
    // Both entries were still attempted, and the keys deleted.
    EXPECT_EQ(credentials_.removed.size(), 2u);
    expect_identity_gone();
}

// The tray and the interface no longer tell of the account: the signed-out status is published
// once, after the session is gone, whatever the outcome.
TEST_F(LogoutTest, PublishesTheSignedOutStatus) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        zorvik::testing::SignedInDrive remote;
        state_->set_session(remote.client());
        // Planted again on each turn, because the previous logout deleted the keys.
        sign_in_identity("realm|sujet");
        credentials_.failing = failing;
        // Starting from "idle" makes the sign-out a real change of status. Its own event is then
        // cleared, so the count of one below covers logout alone.
        publish_status(*state_, handle_, "idle");
        handle_.events.clear();

        (void)logout(*state_, handle_, credentials_);
        ASSERT_EQ(handle_.events.size(), 1u);
        EXPECT_EQ(handle_.events[0], R"(sync-status {"state":"signed_out","detail":null,"last_sync":null,)"
                                     R"("progress":null,"guard":null,"needs_2fa":false})");
        // last_status is shared with other threads and is read under its mutex.
        std::lock_guard lock(state_->last_status_mutex);
        EXPECT_EQ(state_->last_status->state, "signed_out");
    }
}

// Holding sync_lock plays the part of a pass in progress. Logout must raise the cancel flag before
// it waits for the lock, otherwise a running pass would not learn that it should stop and the loop
// below would spin forever.
TEST_F(LogoutTest, WaitsForTheRunningPass) {
    std::unique_lock pass(state_->sync_lock);
    // The async policy is required: a deferred call would not start until get(), and the flag
    // would never rise.
    auto command = std::async(std::launch::async, [&] { return logout(*state_, handle_, credentials_); });
    while (!state_->cancel_flag->load()) std::this_thread::yield();
    // The flag shows that logout has started; the timeout shows that it is held up by the lock.
    // Unlocking has to come before get(), or both sides would wait on each other.
    EXPECT_EQ(command.wait_for(100ms), std::future_status::timeout);
    pass.unlock();
    EXPECT_TRUE(command.get().is_null());
}

// ---------------------------------------------------------------------------------------------
// Recent activity

class ActivityTest : public CommandsFixture {
  protected:
    // Rows (ts, path) inserted in the order given, direction and detail NULL.
    void journal(const SyncContext& ctx, const std::vector<std::pair<std::string, std::string>>& rows) {
        for (const auto& [ts, path] : rows) {
            exec(store_of(ctx), "INSERT INTO activity_log(ts, action, rel_path) VALUES ('" + ts + "', 'download', '" +
                                    path + "')");
        }
    }
    // Returns just the rel_path values, in answer order. A failed call is reported and gives an
    // empty list, so the caller's comparison fails too instead of crashing.
    std::vector<std::string> paths() {
        auto answer = recent_activity(*state_);
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // success.
        EXPECT_TRUE(answer) << answer.error();
        std::vector<std::string> out;
        if (answer)
            for (const auto& row : *answer) out.push_back(row["rel_path"].get<std::string>());
        return out;
    }
};

// With a single space the path has no prefix. The 10:00 row is inserted first and still comes out
// first, so the timestamp decides, not the insertion order.
TEST_F(ActivityTest, OneSpaceKeepsPathsAndNulls) {
    const auto ctx = personal(at("Zorvik"));
    store_contexts({ctx});
    journal(ctx, {{"2026-12-14 10:00:00", "docs/a.txt"}});
    exec(store_of(ctx), "INSERT INTO activity_log(ts, action, rel_path, direction, detail) "
                        "VALUES ('2026-12-14 09:00:00', 'upload', 'b.txt', 'up', 'détail')");
    auto answer = recent_activity(*state_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(),
              R"([{"ts":"2026-12-14 10:00:00","action":"download","rel_path":"docs/a.txt","direction":null,"detail":null},)"
              R"({"ts":"2026-12-14 09:00:00","action":"upload","rel_path":"b.txt","direction":"up","detail":"détail"}])");
}

// Only one space has rows to show, yet its path is prefixed: the prefix depends on the spaces
// listed, not on the rows found. The disabled space holds the newest row, at 11:00, and
// contributes nothing.
TEST_F(ActivityTest, SeveralSpacesArePrefixedMergedAndCut) {
    const auto mine = personal(at("Zorvik"));
    const auto empty = space("vide", at("Vide"));
    const auto hidden = space("cache", at("Cache"), /*enabled=*/false);
    store_contexts({mine, empty, hidden});
    journal(mine, {{"2026-12-14 10:00:00", "docs/a.txt"}});
    journal(hidden, {{"2026-12-14 11:00:00", "secret"}});
    EXPECT_EQ(paths(), std::vector<std::string>{"Personnel › docs/a.txt"});
}

TEST_F(ActivityTest, TwentyNewestOverAllSpacesWithStableTies) {
    const auto a = space("a", at("A"));
    const auto b = space("b", at("B"));
    const auto c = space("c", at("C"));
    store_contexts({a, b, c});
    for (const auto* ctx : {&a, &b, &c}) {
        std::vector<std::pair<std::string, std::string>> rows;
        // The path repeats the minute, which makes the result easy to read back. Two-digit padding
        // keeps text order equal to time order: "10:09" sorts before "10:10".
        for (int i = 0; i < 25; ++i) rows.emplace_back(fmt::format("2026-12-14 10:{:02}:00", i), fmt::format("{}", i));
        journal(*ctx, rows);
    }
    const auto got = paths();
    ASSERT_EQ(got.size(), 20u);
    // Minutes 24…18 from each space, equal times in list order, then minutes 17 of a and b.
    EXPECT_EQ(got[0], "Espace a › 24");
    EXPECT_EQ(got[1], "Espace b › 24");
    EXPECT_EQ(got[2], "Espace c › 24");
    // Minutes 24 to 19 from three spaces fill indices 0 to 17. The last two places go to minute 18
    // of a and b, and c's row for that minute is cut.
    EXPECT_EQ(got[18], "Espace a › 18");
    EXPECT_EQ(got[19], "Espace b › 18");
}

TEST_F(ActivityTest, FailuresDiscardEverything) {
    EXPECT_EQ(recent_activity(*state_)->dump(), "[]");  // no list at all

    const auto ctx = personal(at("Zorvik"));
    const auto broken = space("b", at("B"));
    store_contexts({ctx, broken});
    journal(ctx, {{"2026-12-14 10:00:00", "a"}});
    // The rebuilt table gives ts no type, so SQLite keeps the 5 as an integer where a timestamp
    // text is expected. The good row of the other space must not come back as a partial answer.
    exec(store_of(broken), "DROP TABLE activity_log; CREATE TABLE activity_log(id INTEGER PRIMARY KEY, ts, "
                           "action, rel_path, direction, detail); INSERT INTO activity_log(ts, action, rel_path) "
                           "VALUES (5, 'x', 'y')");
    auto answer = recent_activity(*state_);
    ASSERT_FALSE(answer);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(answer.error().rfind("sqlite: ", 0), 0u) << answer.error();

    state_->context_stores.clear();
    ASSERT_TRUE(sync::delete_config(*state_->app_store, kContextOwnerKey));
    EXPECT_EQ(recent_activity(*state_).error(), "compte non initialisé");
}

// ---------------------------------------------------------------------------------------------
// Quota

TEST(ParseQuota, ReadsIntegersAndAnyPercentage) {
    struct Case {
        const char* reply;
        const char* result;  // nullptr: refused
    };
    // A missing percent becomes 0.0 and is not worked out: 5 of 10 does not give 50. Unknown keys
    // are ignored, and negative or above-100 values pass unchanged. The byte counts must be
    // integers that fit 64 signed bits, so 9223372036854775807 is accepted and one more is
    // refused.
    const Case cases[] = {
        {R"({"used_bytes":5,"max_bytes":10})", R"({"max_bytes":10,"percent":0.0,"used_bytes":5})"},
        {R"({"used_bytes":5,"max_bytes":10,"percent":50,"autre":"x"})",
         R"({"max_bytes":10,"percent":50.0,"used_bytes":5})"},
        {R"({"used_bytes":-1,"max_bytes":9223372036854775807,"percent":130})",
         R"({"max_bytes":9223372036854775807,"percent":130.0,"used_bytes":-1})"},
        {R"({"used_bytes":1,"max_bytes":2,"percent":-2.5})",
         R"({"max_bytes":2,"percent":-2.5,"used_bytes":1})"},
        {R"({"used_bytes":1.5,"max_bytes":10})", nullptr},
        {R"({"used_bytes":"5","max_bytes":10})", nullptr},
        {R"({"used_bytes":null,"max_bytes":10})", nullptr},
        {R"({"used_bytes":5})", nullptr},
        {R"({"used_bytes":5,"max_bytes":9223372036854775808})", nullptr},
        {R"({"used_bytes":5,"max_bytes":10,"percent":"50"})", nullptr},
        {"null", nullptr},
        {"", nullptr},
        {"[]", nullptr},
        {"[5,10]", nullptr},
        // A key given twice, whichever value comes last.
        {R"({"used_bytes":5,"max_bytes":10,"used_bytes":6})", nullptr},
        {R"({"used_bytes":5,"max_bytes":10,"percent":1,"percent":2})", nullptr},
    };
    for (const auto& c : cases) {
        auto quota = api::parse_quota(c.reply);
        if (c.result) {
            ASSERT_TRUE(quota) << c.reply << ": " << quota.error().display();
            // The expected text lists the keys alphabetically, whatever their order in the reply.
            EXPECT_EQ(api::quota_json(*quota).dump(), c.result);
        } else {
            ASSERT_FALSE(quota) << c.reply;
            EXPECT_EQ(quota.error().kind, api::ApiError::Kind::Protocol);
            EXPECT_EQ(quota.error().display().rfind("quota invalide: ", 0), 0u) << quota.error().display();
        }
    }
}

TEST_F(CommandsFixture, GetQuotaAsksTheServerForTheAccount) {
    zorvik::testing::SignedInDrive remote;
    remote.drive().set_quota("", 1000);
    state_->set_session(remote.client());
    // Forgets earlier traffic, so the single request counted below is the quota call.
    remote.drive().clear_requests();
    auto quota = get_quota(*state_);
    ASSERT_TRUE(quota) << quota.error();
    EXPECT_EQ((*quota)["max_bytes"], 1000);
    const auto requests = remote.drive().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/drive/quota/");
    EXPECT_EQ(requests[0].header("X-Zorvik-Tenant"), std::nullopt);

    // A 200 with an empty body is an invalid quota, not an empty one.
    remote.drive().inject_fault(Fault{.method = "GET", .path = "/api/v1/drive/quota/", .status = 200, .body = ""});
    EXPECT_EQ(get_quota(*state_).error().rfind("quota invalide: ", 0), 0u);
    remote.drive().inject_fault(Fault{.method = "GET",
                                      .path = "/api/v1/drive/quota/",
                                      .status = 200,
                                      .body = R"({"used_bytes":5,"max_bytes":10,"max_bytes":20})"});
    // Column 42 is the closing quote of the second "max_bytes": the first 31 characters end with
    // the comma after 10, and the quoted key takes the next 11. The repeat is refused as soon as
    // the key is read, before its value.
    EXPECT_EQ(get_quota(*state_).error(), "quota invalide: duplicate field `max_bytes` at line 1 column 42");
    remote.drive().inject_fault(Fault{.method = "GET", .path = "/api/v1/drive/quota/", .status = 429});
    // A 429 has a message of its own, without the "quota invalide: " prefix, because the reply is
    // not parsed as a quota.
    EXPECT_EQ(get_quota(*state_).error(), "limite de requêtes atteinte");
}

}  // namespace
}  // namespace zorvik::app
