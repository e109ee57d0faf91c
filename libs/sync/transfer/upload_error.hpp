#pragma once

#include <ostream>
#include <string>

#include "api/api_error.hpp"

namespace zorvik::sync {

// The error of the upload path, handed by file transfers to plan execution.
struct UploadError {
    enum class Kind { Precondition, Rejected, Other };

    Kind kind = Kind::Other;
    std::string text;  // Rejected: the server's refusal message; Other: the error's display text

    static UploadError precondition() { return {Kind::Precondition, {}}; }
    static UploadError rejected(std::string message) { return {Kind::Rejected, std::move(message)}; }
    static UploadError other(std::string text) { return {Kind::Other, std::move(text)}; }

    bool operator==(const UploadError&) const = default;
};

// The debug form: the variant name, followed for `Rejected` and `Other` by the quoted text in
// parentheses, e.g. Rejected("quota dépassé").
std::string debug_text(const UploadError& error);
std::ostream& operator<<(std::ostream& os, const UploadError& error);

// A precondition failure (the server's copy changed) stays recognisable; a refusal keeps the
// server's message; anything else is carried as its display text.
UploadError upload_error_from_api_error(const api::ApiError& error);

}  // namespace zorvik::sync
