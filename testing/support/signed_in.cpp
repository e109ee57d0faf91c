/*
 * Starts the fake service, discovers its sign-in configuration over HTTP, and builds a client
 * around the resulting session. The order matters: the base URL is asked for once the service
 * runs, and tokens can be installed only once discovery has given a session.
 */
#include "support/signed_in.hpp"

#include <stdexcept>

namespace zorvik::testing {

SignedInDrive::SignedInDrive(SignedInOptions options)
    : drive_(std::make_unique<FakeDrive>(options.drive)),
      client_(api::new_api_client(api::http_client_builder().build(), "http://127.0.0.1", nullptr)) {
    drive_->start();
    // The wait is raised to at least one second: 0 s becomes 1000 ms, 60 s becomes 60000 ms.
    const api::HttpClient http = api::http_client_builder()
                                     .read_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::max(options.read_timeout, std::chrono::seconds(1))))
                                     .build();
    auto discovered = api::fetch_oidc_config(http, drive_->base_url());
    if (!discovered) throw std::runtime_error("découverte du faux service: " + discovered.error().display());
    session_ = std::move(*discovered);
    client_ = api::with_tenant(api::new_api_client(http, drive_->base_url(), session_), options.tenant);
    sign_in_again();
}

SignedInDrive::~SignedInDrive() {
    drive_->stop();
}

api::ApiClient SignedInDrive::client_for(std::optional<std::string> tenant) const {
    return api::with_tenant(client_, std::move(tenant));
}

void SignedInDrive::sign_in_again() {
    issued_ = drive_->issue_tokens();
    const api::TokenResponse reply{issued_.access_token, issued_.refresh_token,
                                   static_cast<std::uint64_t>(issued_.expires_in)};
    if (auto accepted = api::accept_token_response(*session_, reply); !accepted) {
        throw std::runtime_error("jetons du faux service refusés: " + accepted.error().display());
    }
    // Empties the request log, so a test starts without the discovery traffic; calling this
    // mid-test also drops what was logged before.
    drive_->clear_requests();
}

}  // namespace zorvik::testing
