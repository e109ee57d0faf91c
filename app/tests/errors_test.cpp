/*
 * Checks how technical error texts and API errors turn into the French sentences shown to the
 * user. One table feeds plain strings to user_error_text, where the text alone decides. Another
 * feeds typed errors to user_message_for_api_error, where the kind decides first, and a fixture
 * captures the log line that each call must also write.
 */
#include "app/errors.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "api/log.hpp"

namespace zorvik::app {
namespace {

// Sentences are compared byte for byte: this one has a typographic apostrophe in "l’assistance",
// while kStorage and kGenericSync have straight ones, so retyping either kind breaks the match.
const std::string kRecovery =
    "Récupération locale requise — la synchronisation est suspendue. Ne supprimez pas la base ni le dossier "
    ".zorvik ; contactez l’assistance en conservant les copies locales.";
const std::string kCancelled = "Synchronisation interrompue ; les fichiers locaux sont conservés.";
const std::string kNetwork = "Impossible de joindre le serveur. Nouvelle tentative automatique.";
const std::string kStorage = "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.";
const std::string kGenericSync = "Erreur de synchronisation — détails dans les journaux de l'application.";
const std::string kVolume = "Volume indisponible : le disque de ce dossier est absent ou débranché.";
const std::string kOtherOwnerText = "ce dossier appartient à un autre compte ou espace Zorvik";

// Rows with two markers pin the order of the tests: recovery wins over cancellation, and network
// wins over both storage ("NetWorkError quota") and the volume sentence.
TEST(UserErrorText, FirstMatchingTestDecides) {
    struct Case {
        std::string message;
        std::string expected;
    };
    // Near misses show how strict each test is: RECOVERY_REQUIRED counts only with its colon, and
    // "session expirée" only in lower case, whereas network and storage words match in either case
    // and inside longer words, as in "subnetworks".
    const std::vector<Case> cases = {
        {"RECOVERY_REQUIRED: base illisible SYNC_CANCELLED", kRecovery},
        {"contexte perso : RECOVERY_REQUIRED:x", kRecovery},
        {"RECOVERY_REQUIRED sans deux-points", kGenericSync},
        {"scan: SYNC_CANCELLED", kCancelled},
        {"xxSYNC_CANCELLEDyy", kCancelled},
        {"Perso : synchronisation suspendue par sécurité (120 suppressions)",
         "Perso : synchronisation suspendue par sécurité (120 suppressions)"},
        {"session expirée, reconnexion requise", "Session expirée — reconnectez-vous."},
        {"Session expirée, reconnexion requise", kGenericSync},
        {"serveur: Vérification 2FA requise", "Vérification requise — poursuivez la connexion dans votre navigateur."},
        {"erreur réseau: Connection Refused", kNetwork},
        {"ERREUR RÉSEAU", kNetwork},
        {"operation TIMED OUT", kNetwork},
        {"NetWorkError quota", kNetwork},
        {"subnetworks", kNetwork},
        {"refusé (507): QUOTA dépassé", kStorage},
        {"Insufficient Storage", kStorage},
        {"STOCKAGE PLEIN", kStorage},
        // Sentences the user can act on come through; only the sentence, never the text around it.
        {kVolume, kVolume},
        {kOtherOwnerText, kOtherOwnerText},
        {"revendication : " + kOtherOwnerText + " (owner)", kOtherOwnerText},
        {std::string(kKeyringLockedText), std::string(kKeyringLockedText)},
        {std::string(kKeyringLockedAtStartText), std::string(kKeyringLockedAtStartText)},
        {"Volume indisponible", kGenericSync},
        {"erreur réseau puis " + kVolume, kNetwork},
        {"", kGenericSync},
        {"quelque chose", kGenericSync},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_error_text(c.message), c.expected) << c.message;
    }
}

// The words must be adjacent: "stockage presque plein" holds both but does not match.
TEST(StorageFull, LowerCasedSubstrings) {
    EXPECT_TRUE(is_storage_full("Quota exceeded"));
    EXPECT_TRUE(is_storage_full("507 insufficient STORAGE"));
    EXPECT_TRUE(is_storage_full("Stockage Plein"));
    EXPECT_FALSE(is_storage_full(""));
    EXPECT_FALSE(is_storage_full("stockage presque plein"));
}

// The logger is looked up by name and outlives each test, while the sink keeps a reference to
// out_; TearDown must therefore detach it before the fixture's stream is destroyed.
class ApiErrorMessage : public ::testing::Test {
protected:
    void SetUp() override {
        auto logger = log::get("zorvik_drive_lib::errors");
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Level, logger name and text only: without a timestamp the whole line can be compared
        // exactly.
        sink_->set_pattern("%l %n %v");
        logger->sinks().push_back(sink_);
    }
    void TearDown() override {
        auto& sinks = log::get("zorvik_drive_lib::errors")->sinks();
        // Compares pointers, so only this test's sink goes and the logger's others stay.
        std::erase(sinks, sink_);
    }
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(ApiErrorMessage, SentencePerKindAndOneWarnLineEach) {
    using api::ApiError;
    struct Case {
        ApiError error;
        std::string expected;
    };
    const std::string generic = "Une erreur est survenue — détails dans les journaux de l'application.";
    // The server's own words reach the user for refusals and authentication errors, even when
    // empty; a refusal that mentions a quota gives the storage sentence instead.
    const std::vector<Case> cases = {
        {ApiError::network("connexion refusée"),
         "Impossible de joindre le serveur. Vérifiez votre connexion Internet, puis réessayez."},
        {ApiError::unexpected_response(500, "boom"), generic},
        {ApiError::session_expired(), "Session expirée — reconnectez-vous."},
        {ApiError::precondition_failed(nullptr), generic},
        {ApiError::rate_limited(), "Le serveur limite temporairement les requêtes — réessayez dans un instant."},
        {ApiError::refused(403, "Votre QUOTA est atteint"), kStorage},
        {ApiError::refused(403, "Accès refusé au dossier"), "Accès refusé au dossier"},
        {ApiError::refused(403, ""), ""},
        {ApiError::auth("délai de connexion dépassé"), "délai de connexion dépassé"},
        {ApiError::auth(""), ""},
        {ApiError::protocol("réponse invalide"), generic},
    };
    for (const auto& c : cases) {
        // Emptied before each call, so that the equality below also proves that exactly one line
        // was written for this row.
        out_.str("");
        EXPECT_EQ(user_message_for_api_error(c.error), c.expected) << c.error.display();
        EXPECT_EQ(out_.str(), "warning zorvik_drive_lib::errors erreur API (détail technique): " +
                                  c.error.display() + "\n");
    }
}

}  // namespace
}  // namespace zorvik::app
