#pragma once

// A fake drive service on the loopback interface with a drive client signed in to it, for the
// tests of the sync library that talk to the server:
//
//   zorvik::testing::SignedInDrive remote;            // started and signed in
//   auto id = remote.drive().add_file_at("", "a/b.txt", "contenu");
//   engine.client = remote.client();                  // an api::ApiClient of the personal space
//   remote.drive().requests();                        // what the client sent
//
// The session has no account key and no credential-store writer: renewals work, nothing is
// persisted. Construction throws std::runtime_error when the service cannot be started or the
// sign-in fails.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "fake_drive/fake_drive.hpp"

namespace zorvik::testing {

struct SignedInOptions {
    FakeDriveOptions drive{};
    // How long the shared client waits for the next piece of a reply (the program uses 60 s);
    // whole seconds, at least one.
    std::chrono::seconds read_timeout{60};
    // The space the client speaks for; nothing is the personal space.
    std::optional<std::string> tenant{};
};

class SignedInDrive {
  public:
    explicit SignedInDrive(SignedInOptions options = {});
    ~SignedInDrive();
    SignedInDrive(const SignedInDrive&) = delete;
    SignedInDrive& operator=(const SignedInDrive&) = delete;

    FakeDrive& drive() { return *drive_; }
    const FakeDrive& drive() const { return *drive_; }

    // The signed-in client; copies share its session, HTTP clients and throttle.
    const api::ApiClient& client() const { return client_; }
    // A copy that speaks for another space (an organisation's slug, or nothing).
    api::ApiClient client_for(std::optional<std::string> tenant) const;

    const std::shared_ptr<api::AuthSession>& session() const { return session_; }
    // The tokens installed at sign-in.
    const TokenSet& issued() const { return issued_; }

    // Installs fresh tokens of the fake provider, as a new sign-in would.
    void sign_in_again();

  private:
    std::unique_ptr<FakeDrive> drive_;
    std::shared_ptr<api::AuthSession> session_;
    api::ApiClient client_;
    TokenSet issued_;
};

}  // namespace zorvik::testing
