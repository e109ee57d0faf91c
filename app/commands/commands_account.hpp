#pragma once

// Sign-out, the recent activity of the enabled spaces and the account's storage quota.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/credentials.hpp"
#include "app/app_handle.hpp"
#include "app/state.hpp"

namespace zorvik::app {

inline constexpr std::string_view kOfflineLogoutNotice =
    "Déconnexion locale effectuée hors ligne. Vérifiez vos sessions dans les réglages du compte pour "
    "confirmer leur révocation sur le serveur.";
inline constexpr std::string_view kUnconfirmedLogoutNotice =
    "Déconnexion locale effectuée. La révocation de la session sur le serveur n’a pas pu être confirmée ; "
    "vérifiez vos sessions dans les réglages du compte.";
inline constexpr std::string_view kCleanupFailedNotice =
    "Le nettoyage local de la session ou du trousseau a échoué. Vérifiez les sessions et le trousseau de "
    "cet appareil avant de le partager.";
// Appended to an account key: the second credential-store entry of an account.
inline constexpr std::string_view kTwoFactorTrustSuffix = "#2fa-trust";

// How many rows `recent_activity` answers, and reads from each space at most.
inline constexpr int kRecentActivityRows = 20;

// `logout`: stops the pass, takes the client out, revokes the session on the server when it
// can, deletes the account's credential-store entries and the identity keys, and publishes the
// signed-out status, so that the tray no longer tells of the account. Never an error: null, or
// the notice the sign-in screen shows.
nlohmann::ordered_json logout(AppState& state, AppHandle& handle, api::CredentialStore& credentials);
nlohmann::ordered_json logout(AppState& state, AppHandle& handle);

// `recent_activity`: the 20 newest journal rows of all enabled spaces (newest first), paths
// prefixed with the space's name when several spaces are enabled.
std::expected<nlohmann::ordered_json, std::string> recent_activity(AppState& state);

// `get_quota`: the signed-in account's quota.
std::expected<nlohmann::ordered_json, std::string> get_quota(AppState& state);

}  // namespace zorvik::app
