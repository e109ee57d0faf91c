/*
 * Turns technical failures into the French sentences shown to the user. Bare text goes through
 * user_error_text, which looks for known fragments and stops at the first match, so the order of
 * its tests decides the answer. Structured API errors go through user_message_for_api_error, which
 * logs the detail and then chooses by kind. Both paths share the same storage-full test and
 * sentences, so a full storage reads alike wherever it is found.
 */
#include "app/errors.hpp"

#include <array>

#include "api/log.hpp"
#include "sync/root/names.hpp"
#include "sync/root/sync_root.hpp"

namespace zorvik::app {

namespace {

constexpr std::string_view kStorageFull =
    "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.";
constexpr std::string_view kSessionExpired = "Session expirée — reconnectez-vous.";
constexpr std::string_view kGenericInterface =
    "Une erreur est survenue — détails dans les journaux de l'application.";

// What a pass or a session restore says that the user can act on (plug the disk back in,
// choose another folder, unlock the keyring): shown as it is rather than hidden behind the
// generic sentence.
constexpr std::array<std::string_view, 4> kActionableTexts = {
    sync::kVolumeUnavailableText, sync::kRootOwnedElsewhereText, kKeyringLockedText, kKeyringLockedAtStartText};

// Expects text already lowered by the caller: "Quota exceeded" matches only once it has become
// "quota exceeded".
bool lowered_storage_full(std::string_view lowered) {
    for (std::string_view word : {"quota", "insufficient storage", "stockage plein"}) {
        if (lowered.contains(word)) return true;
    }
    return false;
}

}  // namespace

std::string user_error_text(std::string_view message) {
    // Tested first, so that a message which also mentions a timeout or a quota still warns against
    // deleting the database.
    if (message.contains("RECOVERY_REQUIRED:")) {
        return "Récupération locale requise — la synchronisation est suspendue. Ne supprimez pas la base ni le "
               "dossier .zorvik ; contactez l’assistance en conservant les copies locales.";
    }
    if (message.contains("SYNC_CANCELLED")) {
        return "Synchronisation interrompue ; les fichiers locaux sont conservés.";
    }
    // The whole message is returned, including whatever surrounds the phrase.
    if (message.contains("suspendue par sécurité")) return std::string(message);
    if (message.contains("session expirée")) return std::string(kSessionExpired);
    if (message.contains("Vérification 2FA requise")) {
        return "Vérification requise — poursuivez la connexion dans votre navigateur.";
    }
    // The tests above search the message as received, case included; the network and storage words
    // are compared in lower case.
    const std::string lowered = sync::full_lower(message);
    static constexpr std::array<std::string_view, 11> kNetworkWords = {
        "erreur réseau", "error sending request", "connection refused", "connection reset",
        "connection closed", "timed out", "timeout", "dns error", "failed to lookup", "network", "unreachable"};
    // Network words win over storage words: "timeout while reading quota" gives the server
    // sentence, not the storage one.
    for (std::string_view word : kNetworkWords) {
        if (lowered.contains(word))
            return "Impossible de joindre le serveur. Nouvelle tentative automatique.";
    }
    if (lowered_storage_full(lowered)) return std::string(kStorageFull);
    // Searched in the original message because these sentences contain capitals. Only the known
    // sentence is returned, so a technical prefix or suffix around it is dropped.
    for (std::string_view text : kActionableTexts) {
        if (message.contains(text)) return std::string(text);
    }
    return "Erreur de synchronisation — détails dans les journaux de l'application.";
}

bool is_storage_full(std::string_view message) { return lowered_storage_full(sync::full_lower(message)); }

std::string user_message_for_api_error(const api::ApiError& error) {
    // Logged before the choice, since several branches below discard the technical text.
    log::get("zorvik_drive_lib::errors")->warn("erreur API (détail technique): {}", error.display());
    using Kind = api::ApiError::Kind;
    switch (error.kind) {
        case Kind::Network:
            return "Impossible de joindre le serveur. Vérifiez votre connexion Internet, puis réessayez.";
        case Kind::SessionExpired:
            return std::string(kSessionExpired);
        case Kind::RateLimited:
            return "Le serveur limite temporairement les requêtes — réessayez dans un instant.";
        case Kind::Refused:
            // The error's own text is shown unless it speaks of full storage: "Quota exceeded"
            // becomes the storage sentence.
            return is_storage_full(error.text) ? std::string(kStorageFull) : error.text;
        case Kind::Auth:
            return error.text;
        // These kinds show only the generic sentence; their detail is found in the log line above.
        case Kind::UnexpectedResponse:
        case Kind::PreconditionFailed:
        case Kind::Protocol:
            return std::string(kGenericInterface);
    }
    // Reached only for a value that no case handles; without a default label, the compiler can
    // warn about a newly added kind.
    return std::string(kGenericInterface);
}

}  // namespace zorvik::app
