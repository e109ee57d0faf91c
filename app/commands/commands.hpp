#pragma once

// Interface commands. Each takes the application state and, where it needs the desktop, the
// application handle; it answers its result or the French sentence the interface shows.

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/callback_server.hpp"
#include "api/credentials.hpp"
#include "app/app_handle.hpp"
#include "app/errors.hpp"
#include "app/state.hpp"

namespace zorvik::app {

// The drive service signed in to when the environment names none.
inline constexpr std::string_view kBuiltInServerUrl = "https://drive.zorvik.quebec";
// Replaces the built-in address when set, valid UTF-8 and not empty.
inline constexpr const char* kServerUrlVariable = "ZORVIK_SERVER_URL";

// The server address of a new sign-in, as obtained (never trimmed).
std::string sign_in_server_url();

// Who signed in, as the interface receives it.
struct SignedInUser {
    std::optional<std::string> email;
    std::optional<std::string> name;

    bool operator==(const SignedInUser&) const = default;
};

// {"email": ..., "name": ...} in this order, absent values as null.
nlohmann::ordered_json serialize_signed_in_user(const SignedInUser& user);

// The state of the store that keeps the refresh token (the desktop's Secret Service), or its own
// text when it does not answer; with `unlock` true a locked store is first asked to unlock, which
// shows its own password prompt (api::secret_service_state).
using KeyringCheck = std::function<std::expected<api::KeyringState, std::string>(bool unlock)>;

// Followed by the opener's own text.
std::string no_browser_text(std::string_view system_text);

// `login`: signs the user in through the system browser and makes the new client the signed-in
// one. Stops a running pass and holds `sync_lock` throughout, the browser wait (at most
// `callback_limit`, and ended by a quit: `user_waits`) included, so sign-ins never overlap each
// other or a pass. Without a keyring
// (`keyring` fails), or with one that stays locked once asked to unlock, no browser is opened:
// the session could not be kept. When the tokens arrive but the keyring does not keep them, the
// answer says whether it was gone, locked or refused the write.
std::expected<SignedInUser, std::string> login(AppState& state, AppHandle& handle,
                                               std::chrono::milliseconds callback_limit = api::kCallbackTimeLimit,
                                               const KeyringCheck& keyring = {});

}  // namespace zorvik::app
