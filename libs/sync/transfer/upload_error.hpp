#pragma once

#include <ostream>
#include <string>

#include "api/api_error.hpp"

namespace zorvik::sync {

inline constexpr const char* kStillBeingWrittenText =
    "fichier encore en cours d’écriture — nouvelle tentative après stabilisation";

// The error of the upload path, handed by file transfers to plan execution.
struct UploadError {
    // Unsettled: the file was modified too recently to be sent yet; it goes once it settles.
    enum class Kind { Precondition, Rejected, Other, Unsettled };

    Kind kind = Kind::Other;
    // Rejected: the server's refusal message; Other: the error's display text; Unsettled:
    // kStillBeingWrittenText.
    std::string text;

    static UploadError precondition() { return {Kind::Precondition, {}}; }
    static UploadError rejected(std::string message) { return {Kind::Rejected, std::move(message)}; }
    static UploadError other(std::string text) { return {Kind::Other, std::move(text)}; }
    static UploadError unsettled() { return {Kind::Unsettled, kStillBeingWrittenText}; }

    bool operator==(const UploadError&) const = default;
};

// The debug form: the variant name, followed for the kinds with a text by the quoted text in
// parentheses, e.g. Rejected("quota dépassé").
std::string debug_text(const UploadError& error);
std::ostream& operator<<(std::ostream& os, const UploadError& error);

// A precondition failure (the server's copy changed) stays recognisable; a refusal keeps the
// server's message; anything else is carried as its display text.
UploadError upload_error_from_api_error(const api::ApiError& error);

}  // namespace zorvik::sync
