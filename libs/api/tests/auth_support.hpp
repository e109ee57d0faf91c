#pragma once

// Shared pieces of the discovery, token-session and authorised-request tests: unsigned tokens,
// a settable monotonic clock, a recording persister, a log capture and a signed-in client of
// the fake drive service.

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/auth.hpp"
#include "api/authorized.hpp"
#include "api/client.hpp"
#include "api/log.hpp"
#include "fake_drive/fake_drive.hpp"

namespace zorvik::api::testing {

inline std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
    }
    if (bytes.size() - i == 1) {
        const auto n = static_cast<unsigned char>(bytes[i]) << 16;
        for (int shift : {18, 12}) out.push_back(kAlphabet[(n >> shift) & 63]);
    } else if (bytes.size() - i == 2) {
        const auto n =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(n >> shift) & 63]);
    }
    return out;
}

// An unsigned token whose payload is `claims` (the client never verifies signatures).
inline std::string make_jwt(const nlohmann::json& claims) {
    return base64url(R"({"alg":"none"})") + "." + base64url(claims.dump()) + ".c2lnbmF0dXJl";
}

// A monotonic clock that moves only when told to.
class ManualClock {
  public:
    MonotonicInstant now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
    void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }
    MonotonicClock as_function() const {
        return [this] { return now(); };
    }

  private:
    MonotonicInstant start_ = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offset_{0};
};

// Installs a persister that records its calls, and empties the slot again afterwards.
class RecordingPersister {
  public:
    struct Call {
        std::string account;
        std::string refresh_token;
        bool operator==(const Call&) const = default;
    };

    RecordingPersister() {
        reset_session_persister_for_tests();
        set_session_persister(
            [this](std::string_view account, std::string_view token) -> std::expected<void, std::string> {
                std::lock_guard lock(mu_);
                calls_.push_back({std::string(account), std::string(token)});
                if (failure_) return std::unexpected(*failure_);
                return {};
            });
    }
    ~RecordingPersister() { reset_session_persister_for_tests(); }
    RecordingPersister(const RecordingPersister&) = delete;
    RecordingPersister& operator=(const RecordingPersister&) = delete;

    void fail_with(std::string text) {
        std::lock_guard lock(mu_);
        failure_ = std::move(text);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::optional<std::string> failure_;
};

// Collects what the client library's targets log, one "level target message" line each.
class LogCapture {
  public:
    LogCapture() {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("%l %n %v");
        for (const char* target : {"zorvik_api::auth", "zorvik_api::client"}) {
            auto logger = log::get(target);
            logger->sinks().push_back(sink_);
            loggers_.push_back(std::move(logger));
        }
    }
    ~LogCapture() {
        for (auto& logger : loggers_) std::erase(logger->sinks(), sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::istringstream in(text());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Read once the logging threads are done.
    std::string text() const {
        sink_->flush();
        return out_.str();
    }

  private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

// A fault that answers `times` matching requests with `status` and `body` in place of the service.
inline zorvik::testing::Fault respond(std::string method, std::string path, unsigned status,
                                      std::string body = {}, int times = 1) {
    zorvik::testing::Fault fault;
    fault.method = std::move(method);
    fault.path = std::move(path);
    fault.status = status;
    fault.body = std::move(body);
    fault.times = times;
    return fault;
}

// The fake drive service with a signed-in client on a settable clock. The session's account
// key is set as the sign-in sets it, and every accepted refresh token is recorded.
class SignedInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drive.start();
        http = build_http_client();
        auto discovered = fetch_oidc_config(http, drive.base_url());
        ASSERT_TRUE(discovered) << discovered.error();
        session = std::make_shared<AuthSession>((*discovered)->config, http, clock.as_function());
        client = new_api_client(http, drive.base_url(), session);
        account_key = make_account_key(drive.issuer(), drive.user().sub);
        *session->account.lock() = account_key;
        drive.clear_requests();
    }

    // Installs fresh tokens of the fake provider, as the sign-in would; `expires_in` replaces
    // the provider's lifetime as the client sees it.
    void sign_in(std::optional<std::uint64_t> expires_in = std::nullopt) {
        issued = drive.issue_tokens();
        const TokenResponse reply{issued.access_token, issued.refresh_token,
                                  expires_in ? expires_in : std::optional<std::uint64_t>(issued.expires_in)};
        auto accepted = accept_token_response(*session, reply);
        ASSERT_TRUE(accepted) << accepted.error();
        drive.clear_requests();
    }

    std::optional<TokenState> tokens() { return *session->tokens.lock(); }

    std::vector<zorvik::testing::RecordedRequest> requests_to(std::string_view method,
                                                              std::string_view path) const {
        auto all = drive.requests();
        std::erase_if(all, [&](const auto& r) { return r.method != method || r.path != path; });
        return all;
    }
    std::vector<zorvik::testing::RecordedRequest> refresh_requests() const {
        return requests_to("POST", "/realms/zorvik/protocol/openid-connect/token");
    }

    RecordingPersister persister;
    zorvik::testing::FakeDrive drive;
    ManualClock clock;
    HttpClient http = http_client_builder().build();
    std::shared_ptr<AuthSession> session;
    ApiClient client = new_api_client(http, "http://127.0.0.1", nullptr);
    std::string account_key;
    zorvik::testing::TokenSet issued;
};

inline const std::string kTokenPath = "/realms/zorvik/protocol/openid-connect/token";
inline const std::string kQuotaPath = "/api/v1/drive/quota/";

}  // namespace zorvik::api::testing
