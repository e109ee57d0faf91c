/*
 * Builds the client's error values and turns HTTP replies into either checked data or one of those
 * errors. A reply body is first read under a byte limit and checked as UTF-8; an unaccepted status
 * is then mapped to an error kind, while an accepted JSON reply yields its id and commit fields.
 * The named constructors go through one helper, so members that a kind does not use keep neutral
 * values. Results travel as `std::expected`, and the JSON parse here runs without exceptions. No
 * state is shared between calls.
 */
#include "api/api_error.hpp"

#include <limits>

namespace zorvik::api {

namespace {

// `current` defaults to JSON null, so errors of two kinds that carry no such value still compare
// equal in that member.
ApiError make(ApiError::Kind kind, std::uint16_t status, std::string text, nlohmann::json current = nullptr) {
    ApiError e;
    e.kind = kind;
    e.status = status;
    e.text = std::move(text);
    e.current = std::move(current);
    return e;
}

}  // namespace

ApiError ApiError::network(std::string description) {
    return make(Kind::Network, 0, std::move(description));
}

ApiError ApiError::unexpected_response(std::uint16_t status, std::string body) {
    return make(Kind::UnexpectedResponse, status, std::move(body));
}

// The status stays 0 even when a 401 reply led here; the same holds for the 412 and 429 kinds.
// Code that needs to recognise these cases must test `kind`, not `status`.
ApiError ApiError::session_expired() {
    return make(Kind::SessionExpired, 0, {});
}

ApiError ApiError::precondition_failed(nlohmann::json current) {
    return make(Kind::PreconditionFailed, 0, {}, std::move(current));
}

ApiError ApiError::rate_limited() {
    return make(Kind::RateLimited, 0, {});
}

ApiError ApiError::refused(std::uint16_t status, std::string message) {
    return make(Kind::Refused, status, std::move(message));
}

ApiError ApiError::auth(std::string text) {
    return make(Kind::Auth, 0, std::move(text));
}

ApiError ApiError::protocol(std::string text) {
    return make(Kind::Protocol, 0, std::move(text));
}

std::string ApiError::display() const {
    switch (kind) {
        case Kind::Network:
            return fmt::format("erreur réseau: {}", text);
        case Kind::UnexpectedResponse:
            return fmt::format("réponse inattendue du serveur ({}): {}", status, text);
        case Kind::SessionExpired:
            return "session expirée, reconnexion requise";
        case Kind::PreconditionFailed:
            return "précondition échouée (fichier modifié côté serveur)";
        case Kind::RateLimited:
            return "limite de requêtes atteinte";
        case Kind::Refused:
            return text;
        case Kind::Auth:
            return fmt::format("erreur d'authentification: {}", text);
        case Kind::Protocol:
            return text;
    }
    // Reached only when `kind` holds a value outside the enumerators, for instance after a cast.
    // Leaving out a `default` lets the compiler warn when a new kind has no case.
    return text;
}

std::string_view kind_name(ApiError::Kind kind) {
    switch (kind) {
        case ApiError::Kind::Network:
            return "Network";
        case ApiError::Kind::UnexpectedResponse:
            return "UnexpectedResponse";
        case ApiError::Kind::SessionExpired:
            return "SessionExpired";
        case ApiError::Kind::PreconditionFailed:
            return "PreconditionFailed";
        case ApiError::Kind::RateLimited:
            return "RateLimited";
        case ApiError::Kind::Refused:
            return "Refused";
        case ApiError::Kind::Auth:
            return "Auth";
        case ApiError::Kind::Protocol:
            return "Protocol";
    }
    return "?";
}

// Prints the kind and then the display text, as in "RateLimited(limite de requêtes atteinte)".
std::ostream& operator<<(std::ostream& os, const ApiError& e) {
    return os << kind_name(e.kind) << "(" << e.display() << ")";
}

// Walks the text one sequence at a time: the lead byte fixes the length and the range of the
// second byte, and later bytes need only be continuation bytes. E0 80 80 is refused because 80
// lies below the A0 bound. Empty text is valid.
bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            // Lead bytes 80 to BF are stray continuations, C0 and C1 could only start overlong
            // forms, and F5 to FF lie beyond Unicode.
            return false;
        }
        // Must come before the reads of the following bytes. `i < n` holds here, so the unsigned
        // subtraction cannot wrap.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

// A declared length above the limit is refused before any chunk is read. The declaration may be
// absent or too small, so the loop counts the received bytes as well.
std::expected<std::string, ApiError> read_body_capped(HttpResponse& reply, std::uint64_t limit) {
    const auto too_large = [] { return ApiError::protocol("réponse serveur trop volumineuse"); };
    if (auto declared = reply.content_length(); declared && *declared > limit)
        return std::unexpected(too_large());

    std::string buffer;
    for (;;) {
        auto chunk = reply.next_chunk();
        if (!chunk) return std::unexpected(ApiError::network(std::move(chunk.error())));
        // An empty chunk marks the end of the body.
        if (chunk->empty()) break;
        const std::uint64_t have = buffer.size();
        const std::uint64_t add = chunk->size();
        // The sum saturates instead of wrapping, as a wrapped total could pass the limit test.
        // With a limit of 65536, 65000 bytes held and a chunk of 600, the total of 65600 is
        // refused before the append; exactly 65536 is accepted.
        const std::uint64_t total = add > std::numeric_limits<std::uint64_t>::max() - have
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : have + add;
        if (total > limit) return std::unexpected(too_large());
        buffer.append(chunk->data(), chunk->size());
    }
    // Checked on the whole body, because a multi-byte character may be split between two chunks.
    if (!is_valid_utf8(buffer)) return std::unexpected(ApiError::protocol("réponse serveur non UTF-8"));
    return buffer;
}

// Steps by the length each lead byte announces, without checking the bytes that follow. For "aé!"
// and a count of 2, `pos` goes 0, 1, 3, and the result is "aé".
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
        const auto c = static_cast<unsigned char>(text[pos]);
        std::size_t len = 1;
        if (c >= 0xF0) {
            len = 4;
        } else if (c >= 0xE0) {
            len = 3;
        } else if (c >= 0xC0) {
            len = 2;
        }
        // A sequence cut short at the end of the text would step past it, so the position is
        // clamped.
        pos = std::min(text.size(), pos + len);
    }
    return std::string(text.substr(0, pos));
}

ApiError api_error_from_response(std::uint16_t status, std::string_view body) {
    // A body that is not JSON gives a discarded value, for which `is_object` is false; each case
    // below then uses its fallback.
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    const bool is_object = json.is_object();
    switch (status) {
        case 401:
            return ApiError::session_expired();
        // The `current` member is passed on whatever its JSON type; a missing one and an explicit
        // null give the same error.
        case 412: {
            if (is_object) {
                if (auto it = json.find("current"); it != json.end())
                    return ApiError::precondition_failed(*it);
            }
            return ApiError::precondition_failed(nullptr);
        }
        case 429:
            return ApiError::rate_limited();
        case 400:
        case 403:
        case 404:
        case 409:
        case 410: {
            if (is_object) {
                if (auto it = json.find("error"); it != json.end() && it->is_string()) {
                    return ApiError::refused(status, it->get<std::string>());
                }
            }
            return ApiError::refused(status, "requête refusée");
        }
        default:
            // Statuses without a case, including 5xx ones, keep the start of the raw body, cut by
            // characters so that no valid sequence is split.
            return ApiError::unexpected_response(status, first_chars(body, kUnexpectedBodyChars));
    }
}

std::expected<std::string, ApiError> response_id(const nlohmann::json& reply) {
    // An empty id would become a tracked remote id and an empty path segment in later
    // requests ("/api/v1/drive/files//"), so it counts as no id at all.
    if (reply.is_object()) {
        if (auto it = reply.find("id"); it != reply.end() && it->is_string()) {
            // The reference points into `reply`; the return copies the string, so the result does
            // not depend on the reply's lifetime.
            const auto& id = it->get_ref<const std::string&>();
            if (!id.empty()) return id;
        }
    }
    return std::unexpected(ApiError::protocol("réponse sans id"));
}

// Only the id is required. A missing or non-string `updated_at` leaves an empty string, while a
// missing, non-string or empty `content_hash` leaves no value.
std::expected<CommitFields, ApiError> extract_commit_fields(const nlohmann::json& reply) {
    auto id = response_id(reply);
    if (!id) return std::unexpected(std::move(id.error()));
    CommitFields fields;
    fields.id = std::move(*id);
    // response_id has established that the reply is an object.
    if (auto it = reply.find("updated_at"); it != reply.end() && it->is_string()) {
        fields.updated_at = it->get<std::string>();
    }
    if (auto it = reply.find("content_hash"); it != reply.end() && it->is_string()) {
        auto hash = it->get<std::string>();
        if (!hash.empty()) fields.content_hash = std::move(hash);
    }
    return fields;
}

ApiError invalid_content_range() {
    return ApiError::protocol("Content-Range invalide");
}

}  // namespace zorvik::api
