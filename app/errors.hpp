#pragma once

#include <string>
#include <string_view>

#include "api/api_error.hpp"

namespace zorvik::app {

// What a sign-in answers when the desktop's keyring cannot keep the session.
inline constexpr std::string_view kKeyringUnavailableText =
    "Le trousseau du système est indisponible : aucun service de secrets (GNOME Keyring, KWallet) ne répond "
    "dans cette session. Démarrez-en un, puis reconnectez-vous.";
inline constexpr std::string_view kKeyringLockedText =
    "Le trousseau du système est verrouillé : la session ne peut pas y être enregistrée. Déverrouillez-le avec "
    "son mot de passe (celui de votre session, en général), puis reconnectez-vous.";
// What a session restore answers when the keyring holds the session but is locked.
inline constexpr std::string_view kKeyringLockedAtStartText =
    "Le trousseau du système est verrouillé : la session enregistrée ne peut pas y être lue. Déverrouillez-le "
    "avec son mot de passe (celui de votre session, en général), puis reconnectez-vous.";
inline constexpr std::string_view kKeyringRefusedText =
    "Le trousseau du système a refusé d’enregistrer la session. Vérifiez qu’il est déverrouillé et qu’il "
    "accepte de nouveaux éléments, puis reconnectez-vous.";

// The status detail published for a failed account restore or synchronisation pass. A sentence
// that tells the user what to do (a disk that is not there, a folder of another account, a
// locked keyring) comes through as it is; other technical texts become the generic sentence.
std::string user_error_text(std::string_view message);

// Whether an error text means that the user's storage on the drive service is full.
bool is_storage_full(std::string_view message);

// The sentence the interface shows for a failed call to the drive service; logs the technical text.
std::string user_message_for_api_error(const api::ApiError& error);

}  // namespace zorvik::app
