#pragma once

// A drive client signed in with an access token handed over by a benchmark's driver, for the
// child processes that stand for the program.

#include <optional>
#include <string>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "support/process.hpp"

namespace zorvik::bench {

inline api::ApiClient signed_in_client(const std::string& base, const std::string& access_token,
                                       std::optional<std::string> tenant = std::nullopt) {
    const api::HttpClient http = api::build_http_client();
    auto session = api::fetch_oidc_config(http, base);
    if (!session) die("discovery: " + session.error().display());
    if (auto accepted = api::accept_token_response(**session, api::TokenResponse{access_token, std::nullopt, 36'000});
        !accepted) {
        die("token: " + accepted.error().display());
    }
    return api::with_tenant(api::new_api_client(http, base, *session), std::move(tenant));
}

}  // namespace zorvik::bench
