#pragma once

// What an instance says while another session of the user runs the program and holds the
// instance lock: the notice of its window, its tray and the commands it refuses meanwhile, and
// the same places when its wait for the other instance's end has failed and is tried again.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::app {

struct AppState;

inline constexpr std::string_view kOtherSessionTitle =
    "Zorvik Fichiers fonctionne déjà dans une autre session de votre compte.";
inline constexpr std::string_view kOtherSessionNote =
    "C’est là que vos fichiers se synchronisent. Quittez-le dans cette autre session : il prendra le relais ici de "
    "lui-même.";

// How long a failed wait for the other instance's end rests before it is tried again.
inline constexpr std::chrono::seconds kTakeOverRetryDelay{30};
inline constexpr std::string_view kTakeOverFailedTitle =
    "Zorvik Fichiers ne peut pas prendre le relais dans cette session.";
// {} is the failure's text, then the delay in seconds.
inline constexpr std::string_view kTakeOverFailedNote =
    "L’attente de la fin de l’autre session a échoué ({}). Nouvel essai dans {} secondes.";
// The tray lines; {} is the delay in seconds.
inline constexpr std::string_view kOtherSessionTrayLine = "Actif dans une autre session";
inline constexpr std::string_view kTakeOverFailedTrayLine = "Reprise impossible — nouvel essai dans {} s";

// A heading and the sentences under it; `text()` is both, as one answer or description.
struct OtherSessionNotice {
    std::string title;
    std::string note;
    // The wait for the other instance's end failed, and is tried again.
    bool take_over_failed = false;

    std::string text() const;
    bool operator==(const OtherSessionNotice&) const = default;
};

// The notice while another session runs the program: its failure to wait when there is one;
// none once this instance holds the instance lock.
std::optional<OtherSessionNotice> other_session_notice(AppState& state);

// The take-over's failure, shown until `clear_take_over_failure`, which answers whether there
// was one.
void set_take_over_failure(AppState& state, std::string text);
bool clear_take_over_failure(AppState& state);

}  // namespace zorvik::app
