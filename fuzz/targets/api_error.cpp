// Error replies and the small readers of server replies. Input: two bytes of status, then the
// body. The error follows the status's class; a refusal carries the body's "error" string; an
// unexpected reply carries the body's first 500 characters, whole characters of a UTF-8 body; a
// body read under a limit, in chunks cut anywhere, is refused exactly when it is too large or not
// UTF-8; and the id, commit, chunked-session and quota readers agree with the reply they read.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "api/api_error.hpp"
#include "api/json_text.hpp"
#include "api/quota.hpp"
#include "api/upload.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using namespace zorvik::api;

std::size_t code_points(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

void check_error(std::uint16_t status, std::string_view body) {
    const ApiError e = api_error_from_response(status, body);
    const auto json = nlohmann::json::parse(body, nullptr, false);
    switch (status) {
        case 401:
            ZORVIK_FUZZ_CHECK(e.kind == ApiError::Kind::SessionExpired);
            break;
        case 429:
            ZORVIK_FUZZ_CHECK(e.kind == ApiError::Kind::RateLimited);
            break;
        case 412: {
            ZORVIK_FUZZ_CHECK(e.kind == ApiError::Kind::PreconditionFailed);
            const bool has = json.is_object() && json.contains("current");
            ZORVIK_FUZZ_CHECK(e.current == (has ? json["current"] : nlohmann::json()));
            break;
        }
        case 400:
        case 403:
        case 404:
        case 409:
        case 410: {
            ZORVIK_FUZZ_CHECK(e.kind == ApiError::Kind::Refused && e.status == status);
            const bool has = json.is_object() && json.contains("error") && json["error"].is_string();
            ZORVIK_FUZZ_CHECK(e.text ==
                              (has ? json["error"].get<std::string>() : std::string("requête refusée")));
            ZORVIK_FUZZ_CHECK(e.display() == e.text);
            break;
        }
        default: {
            ZORVIK_FUZZ_CHECK(e.kind == ApiError::Kind::UnexpectedResponse && e.status == status);
            ZORVIK_FUZZ_CHECK(body.starts_with(e.text));
            if (is_valid_utf8(body)) {
                ZORVIK_FUZZ_CHECK(is_valid_utf8(e.text));
                ZORVIK_FUZZ_CHECK(code_points(e.text) == std::min<std::size_t>(code_points(body), 500));
                ZORVIK_FUZZ_CHECK(is_valid_utf8(e.display()));
            }
        }
    }
}

void check_capped_read(std::uint8_t cut, std::string_view body) {
    // The body in chunks of `cut` bytes (at least 1), read under limits around its size.
    const std::size_t step = cut == 0 ? 1 : cut;
    for (const std::size_t limit : {body.size(), body.size() + 1, body.size() > 0 ? body.size() - 1 : 0}) {
        for (const bool declared : {false, true}) {
            std::vector<std::string> chunks;
            for (std::size_t i = 0; i < body.size(); i += step) chunks.emplace_back(body.substr(i, step));
            HttpResponse reply(200, {}, declared ? std::optional<std::uint64_t>(body.size()) : std::nullopt,
                               std::make_unique<MemoryBody>(std::move(chunks)));
            auto text = read_body_capped(reply, limit);
            if (body.size() > limit) {
                ZORVIK_FUZZ_CHECK(!text &&
                                  text.error() == ApiError::protocol("réponse serveur trop volumineuse"));
            } else if (!is_valid_utf8(body)) {
                ZORVIK_FUZZ_CHECK(!text && text.error() == ApiError::protocol("réponse serveur non UTF-8"));
            } else {
                ZORVIK_FUZZ_CHECK(text && *text == body);
            }
        }
    }
}

void check_readers(std::string_view body) {
    auto reply = parse_json_text(body);
    if (!reply) return;
    const bool object = reply->is_object();
    const auto string_member = [&](const char* key) -> std::optional<std::string> {
        if (!object) return std::nullopt;
        auto found = reply->find(key);
        if (found == reply->end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };

    auto id = response_id(*reply);
    const auto id_member = string_member("id");
    ZORVIK_FUZZ_CHECK(id.has_value() == (id_member && !id_member->empty()));
    if (id)
        ZORVIK_FUZZ_CHECK(*id == *id_member);
    else
        ZORVIK_FUZZ_CHECK(id.error() == ApiError::protocol("réponse sans id"));

    auto commit = extract_commit_fields(*reply);
    ZORVIK_FUZZ_CHECK(commit.has_value() == id.has_value());
    if (commit) {
        ZORVIK_FUZZ_CHECK(commit->id == *id);
        ZORVIK_FUZZ_CHECK(commit->updated_at == string_member("updated_at").value_or(""));
        const auto hash = string_member("content_hash");
        ZORVIK_FUZZ_CHECK(commit->content_hash == (hash && !hash->empty() ? hash : std::nullopt));
    }

    auto init = parse_chunked_init(*reply);
    if (init) {
        ZORVIK_FUZZ_CHECK(string_member("upload_id") == init->upload_id);
        ZORVIK_FUZZ_CHECK((*reply)["part_size"].is_number_unsigned() &&
                          (*reply)["part_size"].get<std::uint64_t>() == init->part_size);
    }

}

// The quota is read from the reply's text: what reads is a JSON object with the two counts, and
// what is written back reads the same.
void check_quota(std::string_view body) {
    auto quota = parse_quota(body);
    if (!quota) {
        ZORVIK_FUZZ_CHECK(quota.error().kind == ApiError::Kind::Protocol &&
                          quota.error().text.starts_with("quota invalide: "));
        return;
    }
    const auto reply = parse_json_text(body);
    ZORVIK_FUZZ_CHECK(reply && reply->is_object());
    ZORVIK_FUZZ_CHECK((*reply)["used_bytes"] == quota->used_bytes && (*reply)["max_bytes"] == quota->max_bytes);
    auto again = parse_quota(quota_json(*quota).dump());
    ZORVIK_FUZZ_CHECK(again && *again == *quota);
}

}  // namespace

ZORVIK_FUZZ_TARGET(api_error) {
    if (input.size() < 2) return;
    const auto status = static_cast<std::uint16_t>(static_cast<std::uint8_t>(input[0]) << 8 |
                                                   static_cast<std::uint8_t>(input[1]));
    const std::string_view body = input.substr(2);
    // Every status from 0 to 599, the body's chunking from the second byte.
    check_error(status % 600, body);
    check_capped_read(static_cast<std::uint8_t>(input[1]), body);
    check_readers(body);
    check_quota(body);
}
