#pragma once

// Identity provider of the fake drive service: discovery, authorization endpoint that signs
// the configured user in without a form, token endpoint (authorization code with PKCE S256,
// rotating refresh tokens), logout (revocation) and bearer checks for the drive API.
// Not thread-safe on its own: FakeDrive serialises every call under its mutex.
// What outlives a restart of the service (the signing key, the user, sessions and refresh
// tokens) goes out and comes back as JSON; `revision` moves with every change of it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "fake_drive/fake_drive.hpp"
#include "fake_drive/util.hpp"

namespace zorvik::testing::fake {

// What a valid access token says about its bearer.
struct AccessClaims {
    std::string sub;
    std::string email;
    std::string name;
    std::string sid;
};

class IdentityProvider {
public:
    IdentityProvider();

    void set_base_url(const std::string& base_url) { base_url_ = base_url; }
    std::string issuer() const;
    std::string endpoint(std::string_view which) const;  // "auth", "token", "logout", "userinfo"
    static constexpr std::string_view kEndpointPrefix = "/realms/zorvik/protocol/openid-connect/";

    nlohmann::json discovery() const;
    void set_discovery_override(std::optional<nlohmann::json> config) { discovery_override_ = std::move(config); }

    Reply authorize(const Request& req);
    Reply token(const Request& req);
    Reply logout(const Request& req);
    Reply userinfo(const Request& req) const;

    // The claims of the request's bearer token, or the 401 reply to send.
    std::variant<AccessClaims, Reply> check_bearer(const Request& req) const;

    TokenSet issue_tokens(const std::string& client_id, const std::string& scope);

    void set_user(FakeUser user) {
        user_ = std::move(user);
        ++revision_;
    }
    const FakeUser& user() const { return user_; }
    void deny_authorizations(std::string error, int count) {
        deny_error_ = std::move(error);
        deny_count_ = count;
    }
    void set_access_token_lifetime(std::chrono::seconds s) { access_lifetime_ = s; }
    void set_code_lifetime(std::chrono::seconds s) { code_lifetime_ = s; }
    void expire_access_tokens() {
        min_generation_ = next_generation_;
        ++revision_;
    }
    void revoke_all();
    std::size_t active_sessions() const;

    // The kept state; `load_state` throws nlohmann::json::exception or std::invalid_argument on
    // a record it cannot read, leaving this provider unchanged.
    nlohmann::json state() const;
    void load_state(const nlohmann::json& state);
    std::uint64_t revision() const { return revision_; }

    static constexpr std::string_view kClientId = "zorvik-web";
    static constexpr std::string_view kDesktopClientId = "zorvik-desktop";

private:
    struct Code {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
        std::string scope;
        FakeUser user;
        std::chrono::system_clock::time_point expires;
    };
    struct Session {
        FakeUser user;
        std::string client_id;
        std::string scope;
        bool active = true;
    };
    struct Refresh {
        std::string sid;
        bool current = true;  // false once rotated or revoked
    };

    bool known_client(const std::string& id) const { return id == kClientId || id == kDesktopClientId; }
    Reply token_reply(const std::string& sid);
    std::string make_jwt(const nlohmann::json& claims) const;

    std::string base_url_;
    std::string signing_key_;
    FakeUser user_;
    std::optional<nlohmann::json> discovery_override_;
    std::string deny_error_ = "access_denied";
    int deny_count_ = 0;
    std::chrono::seconds access_lifetime_{300};
    std::chrono::seconds code_lifetime_{60};
    std::uint64_t next_generation_ = 1;
    std::uint64_t min_generation_ = 0;
    std::map<std::string, Code> codes_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, Refresh> refresh_tokens_;
    std::uint64_t revision_ = 0;
};

}  // namespace zorvik::testing::fake
