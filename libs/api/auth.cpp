// Token session: acceptance of token replies, the refresh-token grant and the forced refresh.

#include "api/auth.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <array>

#include "api/form.hpp"
#include "api/json_text.hpp"
#include "api/log.hpp"
#include "api/strict_json.hpp"

namespace zorvik::api {

namespace {

namespace sj = strict_json;

std::shared_ptr<spdlog::logger> auth_log() {
    return log::get("zorvik_api::auth");
}

// ---- persister slot ---------------------------------------------------------------------

std::mutex& persister_mutex() {
    // A function-local static is built on first use, and that construction is thread-safe, so use
    // during another file's static initialisation works too.
    static std::mutex mu;
    return mu;
}

// Hands out a reference to the shared slot, so callers must hold `persister_mutex` for as long as
// they use it.
std::shared_ptr<const SessionPersister>& persister_slot() {
    static std::shared_ptr<const SessionPersister> slot;
    return slot;
}

// Returns a copy of the pointer: the persister can run after the mutex is released and stays alive
// even if the slot is reset meanwhile.
std::shared_ptr<const SessionPersister> installed_persister() {
    std::lock_guard lock(persister_mutex());
    return persister_slot();
}

// ---- Base64url without padding ------------------------------------------------------------

int base64url_value(unsigned char c) {
    // The results 0 to 63 are the six-bit values of the alphabet; -1 marks any other byte,
    // including "=", "+" and "/".
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict decoding: only the URL-safe alphabet, no padding, and the unused low bits of the last
// character must be zero, so that one text decodes from exactly one encoding.
std::expected<std::string, std::string> base64url_decode_strict(std::string_view input) {
    // Trailing "=" signs are set aside first, so that a bad symbol before them is reported ahead
    // of the padding error.
    std::size_t end = input.size();
    while (end > 0 && input[end - 1] == '=') --end;
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (base64url_value(c) < 0)
            return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (end < input.size()) return std::unexpected(std::string("Invalid padding"));
    // One leftover character carries only 6 bits, too few for a byte. Two leftover characters give
    // one byte and three give two.
    if (input.size() % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", input.size()));
    if (const std::size_t rest = input.size() % 4; rest != 0) {
        const auto last = static_cast<unsigned char>(input.back());
        // Two leftover characters hold 12 bits, of which 4 are unused; three hold 18, of which 2
        // are unused. "QQ" decodes to "A", but "QR" is refused: R is 17, and 17 & 0x0F is 1.
        const int unused_mask = rest == 2 ? 0x0F : 0x03;
        if ((base64url_value(last) & unused_mask) != 0) {
            return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, input.size() - 1));
        }
    }
    std::string out;
    out.reserve(input.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char ch : input) {
        // At most 12 pending bits matter, so older bits may shift out of the top. For "QQ", the
        // first Q (16) leaves 6 bits; the second makes 1040 with 12 bits, and 1040 >> 4 is 65,
        // "A", with 4 bits left over and dropped.
        bits = (bits << 6) | static_cast<std::uint32_t>(base64url_value(static_cast<unsigned char>(ch)));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// ---- token replies ------------------------------------------------------------------------

constexpr std::array<sj::Field, 3> kTokenFields{{
    {"access_token", sj::Presence::Required},
    {"refresh_token", sj::Presence::Optional},
    {"expires_in", sj::Presence::Optional},
}};

// The non-empty string `sub` of claims that form an object.
std::optional<std::string> subject_of(const nlohmann::json& claims) {
    // `find` is meant for objects, so claims of another type are turned away first.
    if (!claims.is_object()) return std::nullopt;
    const auto sub = claims.find("sub");
    if (sub == claims.end() || !sub->is_string()) return std::nullopt;
    const auto& text = sub->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// ---- session ------------------------------------------------------------------------------

AuthSession::AuthSession(OidcConfig config_in, HttpClient http_in, MonotonicClock clock)
    : config(std::move(config_in)), http(std::move(http_in)), clock_(std::move(clock)) {}

MonotonicInstant AuthSession::now() const {
    // The fallback clock is monotonic, so a change of the system's wall clock does not move token
    // expiry.
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Without a configured issuer the token endpoint stands in for it, both in the `iss` comparison
// and in account keys. The reference points into the session's `config`.
const std::string& AuthSession::expected_issuer() const {
    return config.issuer ? *config.issuer : config.token_endpoint;
}

ApiError session_not_kept_error() {
    return ApiError::protocol("Impossible d'enregistrer la session dans le trousseau de cet appareil.");
}

// The first persister installed stays; later calls are ignored without an error.
void set_session_persister(SessionPersister persister) {
    std::lock_guard lock(persister_mutex());
    if (persister_slot()) return;
    persister_slot() = std::make_shared<const SessionPersister>(std::move(persister));
}

#ifdef ZORVIK_TEST_HOOKS
void reset_session_persister_for_tests() {
    std::lock_guard lock(persister_mutex());
    persister_slot().reset();
}
#endif

std::string mask_secret(std::string text, std::string_view secret) {
    // An empty secret would match at every position, and the loop would insert masks without end.
    if (secret.empty()) return text;
    constexpr std::string_view kMask = "[masqué]";
    // The search resumes after the inserted mask, since a short secret such as "a" also occurs
    // inside the mask and would be replaced forever.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMask.size())) {
        text.replace(at, secret.size(), kMask);
    }
    return text;
}

// An error here means that no complete reply was read. A reply of any status counts as success, so
// the caller must look at `status` itself.
std::expected<TokenEndpointReply, ApiError> post_token_form(AuthSession& session, const std::string& form) {
    auto reply = session.http.request(HttpMethod::Post, session.config.token_endpoint)
                     .header("Content-Type", "application/x-www-form-urlencoded")
                     .body(form)
                     .timeout(kIdentityRequestTimeout)
                     .no_redirects()
                     .send();
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The token endpoint's body gets the small limit of 64 KiB and must be UTF-8.
    auto body = read_body_capped(*reply, kSmallBodyLimit);
    if (!body) return std::unexpected(std::move(body.error()));
    return TokenEndpointReply{reply->status(), std::move(*body)};
}

std::string make_account_key(std::string_view issuer, std::string_view subject) {
    return fmt::format("{}|{}", issuer, subject);
}

std::expected<TokenResponse, std::string> parse_token_response(std::string_view text) {
    auto reader = sj::Reader::from_text(text);
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    // The reply is an object; the reader would also take the members as an array.
    if (first != std::string_view::npos && text[first] == '[') {
        return std::unexpected(reader.invalid_type("struct TokenResponse").text());
    }
    TokenResponse reply;
    auto read = reader.record("TokenResponse", kTokenFields, [&reply](sj::Reader& r, std::size_t index) {
        // The indexes follow the order of `kTokenFields`: 0 is the access token, 1 the refresh
        // token and 2, the default, the lifetime. Reordering that table means changing these cases
        // too.
        switch (index) {
            case 0:
                return sj::assign(reply.access_token, r.string());
            case 1:
                return sj::assign(reply.refresh_token, r.optional_string());
            default:
                return sj::assign(reply.expires_in, r.optional_integer<std::uint64_t>());
        }
    });
    // `finish` runs only after the record was read, so the first error is the one reported.
    if (read) read = reader.finish();
    if (!read) return std::unexpected(read.error().text());
    return reply;
}

std::expected<nlohmann::json, ApiError> decode_jwt_claims(std::string_view token) {
    const std::size_t first_dot = token.find('.');
    if (first_dot == std::string_view::npos) return std::unexpected(ApiError::auth("JWT malformé"));
    std::string_view payload = token.substr(first_dot + 1);
    // Takes the segment between the first two dots: "h.p.s" gives "p.s", then "p". With no second
    // dot, `find` returns npos and the whole rest is kept.
    payload = payload.substr(0, payload.find('.'));
    auto bytes = base64url_decode_strict(payload);
    if (!bytes)
        return std::unexpected(ApiError::auth(fmt::format("payload JWT illisible: {}", bytes.error())));
    auto claims = parse_json_text(*bytes);
    if (!claims)
        return std::unexpected(ApiError::auth(fmt::format("claims JWT invalides: {}", claims.error())));
    return std::move(*claims);
}

// The token is copied under the lock, which is released before decoding, so other users of
// `tokens` do not wait for the parsing. The key uses the session's expected issuer, not the
// token's own `iss` claim.
std::expected<std::string, ApiError> account_key_from_token(AuthSession& session) {
    std::string access_token;
    {
        auto tokens = session.tokens.lock();
        if (!*tokens) return std::unexpected(ApiError::session_expired());
        access_token = (*tokens)->access_token;
    }
    auto claims = decode_jwt_claims(access_token);
    if (!claims) return std::unexpected(std::move(claims.error()));
    const auto subject = subject_of(*claims);
    if (!subject) return std::unexpected(ApiError::auth("identité OIDC absente"));
    return make_account_key(session.expected_issuer(), *subject);
}

// The token's subject, issuer and account are checked before anything is stored, so a refusal by
// these checks leaves the session as it was. The `account` and `tokens` locks are taken one after
// the other and not held together; keep it so to avoid an ordering problem between them.
std::expected<void, ApiError> accept_token_response(AuthSession& session, const TokenResponse& reply) {
    auto claims = decode_jwt_claims(reply.access_token);
    if (!claims) return std::unexpected(std::move(claims.error()));
    const auto subject = subject_of(*claims);
    if (!subject) return std::unexpected(ApiError::auth("identité OIDC absente"));
    const std::string& issuer = session.expected_issuer();
    // An absent or non-string `iss` passes; only a string that differs from the expected issuer is
    // refused.
    if (const auto iss = claims->find("iss");
        iss != claims->end() && iss->is_string() && iss->get_ref<const std::string&>() != issuer) {
        return std::unexpected(ApiError::auth("émetteur du jeton inattendu"));
    }
    {
        // Renewed tokens must belong to the account the session was opened for; a key made of the
        // token endpoint in place of the issuer names the same account.
        auto account = session.account.lock();
        // A stored key without "|" is not in the issuer|subject form, so it is not compared with
        // the token's identity.
        if (*account && account->value().find('|') != std::string::npos &&
            **account != make_account_key(issuer, *subject) &&
            **account != make_account_key(session.config.token_endpoint, *subject)) {
            return std::unexpected(ApiError::auth("la session renouvelée appartient à un autre compte"));
        }
    }

    // The cap is applied while the value is still unsigned: a huge `expires_in` converted first
    // could overflow the signed seconds or the later addition to `now()`. A value of 300 below the
    // cap stays 300 seconds.
    const std::chrono::seconds lifetime =
        reply.expires_in
            ? std::chrono::seconds(std::min<std::uint64_t>(*reply.expires_in, kMaxTokenLifetime.count()))
            : kDefaultTokenLifetime;
    std::string kept_refresh;
    {
        auto tokens = session.tokens.lock();
        // A reply may leave out the refresh token; the previous one then stays in use. With
        // neither, `kept_refresh` is empty and nothing is persisted below.
        if (reply.refresh_token) {
            kept_refresh = *reply.refresh_token;
        } else if (*tokens) {
            kept_refresh = (*tokens)->refresh_token;
        }
        *tokens = TokenState{reply.access_token, kept_refresh, session.now() + lifetime};
    }
    // Raised after the new tokens are in place, so a waiter in `force_refresh` that sees the
    // change finds them already stored.
    session.generation.fetch_add(1);

    {
        auto account = session.account.lock();
        // A session with no account, or with no persister installed, is accepted without being
        // written anywhere. By now the tokens and the generation have changed, so a failed write
        // returns its error while the new tokens remain in memory.
        if (*account && !kept_refresh.empty()) {
            if (auto persister = installed_persister()) {
                // Synchronous, under `account`: two acceptances never write at the same time.
                if (auto stored = (*persister)(**account, kept_refresh); !stored) {
                    auth_log()->warn("échec écriture trousseau: {}", stored.error());
                    return std::unexpected(session_not_kept_error());
                }
            }
        }
    }
    return {};
}

// Does not take `refresh_lock` itself; `force_refresh` holds it around this call. The refresh
// token is copied out so that `tokens` is not locked during the network request.
std::expected<void, ApiError> refresh_session(AuthSession& session) {
    std::string refresh_token;
    {
        auto tokens = session.tokens.lock();
        if (!*tokens) return std::unexpected(ApiError::session_expired());
        refresh_token = (*tokens)->refresh_token;
    }

    const std::string form = form_urlencode({
        {"grant_type", "refresh_token"},
        {"client_id", session.config.effective_client_id()},
        {"refresh_token", refresh_token},
    });
    auto posted = post_token_form(session, form);
    if (!posted) return std::unexpected(std::move(posted.error()));
    const std::uint16_t status = posted->status;
    std::string* body = &posted->body;
    if (status != 200) {
        auth_log()->warn("refresh refusé ({})", status);
        const auto json = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
        bool invalid_grant = false;
        if (json.is_object()) {
            const auto error = json.find("error");
            invalid_grant = error != json.end() && error->is_string() &&
                            error->get_ref<const std::string&>() == "invalid_grant";
        }
        // Only these two answers mean the refresh token is finished, so only they drop the tokens;
        // later calls then fail at once with an expired session. After other refusals, such as a
        // 503, the tokens stay and a retry is possible.
        if (status == 401 || (status == 400 && invalid_grant)) {
            session.tokens.lock()->reset();
            return std::unexpected(ApiError::session_expired());
        }
        // Masking comes before the body is shortened to its first 500 characters. In the other
        // order a token crossing the cut would no longer match, and its beginning would remain in
        // the error.
        return std::unexpected(api_error_from_response(status, mask_secret(std::move(*body), refresh_token)));
    }

    auto parsed = parse_token_response(*body);
    if (!parsed)
        return std::unexpected(ApiError::auth(fmt::format("réponse refresh invalide: {}", parsed.error())));
    return accept_token_response(session, *parsed);
}

std::expected<void, ApiError> force_refresh(AuthSession& session) {
    // The generation is read before waiting for the lock. If two callers both see 4 and the first
    // one's refresh raises it to 5, the second finds 5 once it holds the lock and returns success
    // without a request. Read after the lock, the two values would not reveal that refresh.
    const std::uint64_t seen = session.generation.load();
    std::lock_guard refresh(session.refresh_lock);
    // Somebody accepted new tokens while this caller waited: they answer its refusal too.
    if (session.generation.load() != seen) return {};
    return refresh_session(session);
}

}  // namespace zorvik::api
