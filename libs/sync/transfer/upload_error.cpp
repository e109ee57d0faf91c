/*
 * Narrows API errors to the kinds the upload path distinguishes, and renders such an error as text
 * for streams.
 */
#include "sync/transfer/upload_error.hpp"

#include "api/debug_text.hpp"

namespace zorvik::sync {

std::string debug_text(const UploadError& error) {
    switch (error.kind) {
        case UploadError::Kind::Precondition:
            return "Precondition";
        case UploadError::Kind::Rejected:
            return "Rejected(" + api::debug_quote(error.text) + ")";
        case UploadError::Kind::Other:
            return "Other(" + api::debug_quote(error.text) + ")";
        case UploadError::Kind::Unsettled:
            return "Unsettled(" + api::debug_quote(error.text) + ")";
    }
    // Reached only by a value outside the four enumerators; with no default label, compilers can
    // warn when a new kind lacks its case.
    return {};
}

std::ostream& operator<<(std::ostream& os, const UploadError& error) { return os << debug_text(error); }

UploadError upload_error_from_api_error(const api::ApiError& error) {
    switch (error.kind) {
        case api::ApiError::Kind::PreconditionFailed:
            return UploadError::precondition();
        case api::ApiError::Kind::Refused:
            return UploadError::rejected(error.text);
        // Any kind added to ApiError later lands here as Other; Unsettled never results from an
        // API error.
        default:
            return UploadError::other(error.display());
    }
}

}  // namespace zorvik::sync
