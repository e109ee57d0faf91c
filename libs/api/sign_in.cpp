// Browser sign-in: PKCE values, the authorization address, the callback wait and the code
// exchange.

#include "api/sign_in.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <spdlog/logger.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "api/form.hpp"
#include "api/http_client.hpp"
#include "api/log.hpp"
#include "api/url.hpp"

namespace zorvik::api {

namespace {

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Without a seeded generator no verifier or state can be drawn: going on would make
        // them guessable.
        if (sodium_init() < 0) {
            log::get("zorvik_api::auth")->critical("initialisation de libsodium impossible");
            std::abort();
        }
    });
}

std::string base64url_no_padding(const unsigned char* bytes, std::size_t length) {
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_ENCODED_LEN(length, kVariant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, length, kVariant);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// The URL as text: the parsed parts put back together, without query and fragment.
std::string without_query(const ParsedUrl& url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += "@";
        }
        out += *url.host;
        if (url.port) out += fmt::format(":{}", *url.port);
    }
    out += url.path;
    return out;
}

// Text claims: a member's value when it is a JSON string.
std::optional<std::string> string_claim(const nlohmann::json& claims, std::string_view key) {
    if (!claims.is_object()) return std::nullopt;
    const auto it = claims.find(key);
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The display name: `name` when the claims carry it (a text, or nothing when it is not one),
// else `preferred_username`.
std::optional<std::string> name_claim(const nlohmann::json& claims) {
    if (claims.is_object() && claims.contains("name")) return string_claim(claims, "name");
    return string_claim(claims, "preferred_username");
}

std::expected<std::string, ApiError> exchange_code(AuthSession& session, std::string_view client_id,
                                                   std::string_view code, std::string_view redirect_uri,
                                                   std::string_view verifier) {
    const std::string form = form_urlencode({
        {"grant_type", "authorization_code"},
        {"client_id", client_id},
        {"code", code},
        {"redirect_uri", redirect_uri},
        {"code_verifier", verifier},
    });
    auto posted = post_token_form(session, form);
    if (!posted) return std::unexpected(std::move(posted.error()));
    const std::uint16_t status = posted->status;
    std::string* body = &posted->body;
    if (status == 200) return std::move(*body);
    // A success status other than 200 may well carry tokens: its body is never quoted. A
    // refusal's body is quoted in part, without the secrets of this exchange.
    if (status >= 200 && status < 300) {
        return std::unexpected(ApiError::auth(fmt::format("échange de code refusé ({})", status)));
    }
    std::string quoted = std::move(*body);
    for (const std::string_view secret : {code, verifier}) {
        // A server may echo the form as it was sent, encoded, or decoded.
        quoted = mask_secret(mask_secret(std::move(quoted), form_urlencode(secret)), secret);
    }
    return std::unexpected(ApiError::auth(
        fmt::format("échange de code refusé ({}): {}", status, first_chars(quoted, kUnexpectedBodyChars))));
}

}  // namespace

std::string random_url_safe_string(std::size_t length) {
    if (length == 0) return {};
    ensure_sodium();
    std::vector<unsigned char> bytes(length);
    randombytes_buf(bytes.data(), bytes.size());
    std::string text = base64url_no_padding(bytes.data(), bytes.size());
    sodium_memzero(bytes.data(), bytes.size());
    text.resize(length);
    return text;
}

std::string pkce_code_challenge(std::string_view verifier) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != 32) {
        // SHA-256 over memory does not fail short of a broken library.
        log::get("zorvik_api::auth")->critical("SHA-256 indisponible");
        std::abort();
    }
    return base64url_no_padding(digest.data(), length);
}

std::expected<std::string, ApiError> authorization_address(const OidcConfig& config,
                                                           std::string_view redirect_uri,
                                                           std::string_view state,
                                                           std::string_view code_challenge) {
    auto endpoint = parse_url(config.authorization_endpoint);
    if (!endpoint) {
        return std::unexpected(
            ApiError::auth(fmt::format("authorization_endpoint invalide: {}", endpoint.error())));
    }
    const std::string pairs = form_urlencode({
        {"response_type", "code"},
        {"prompt", "login"},
        {"client_id", config.effective_client_id()},
        {"redirect_uri", redirect_uri},
        {"scope", kSignInScope},
        {"state", state},
        {"code_challenge", code_challenge},
        {"code_challenge_method", "S256"},
    });
    // The pairs follow whatever query the endpoint already has; a fragment stays last.
    std::string address = without_query(*endpoint) + "?";
    if (endpoint->query && !endpoint->query->empty()) address += *endpoint->query + "&";
    address += pairs;
    if (endpoint->fragment) address += "#" + *endpoint->fragment;
    return encode_request_url(address);
}

std::expected<void, ApiError> open_in_browser(SystemOpener& opener, std::string_view url) {
    auto opened = opener.open_url(url);
    if (!opened)
        return std::unexpected(ApiError::auth(fmt::format("ouverture du navigateur: {}", opened.error())));
    return {};
}

std::expected<SignInIdentity, ApiError> sign_in_with_browser(AuthSession& session, SystemOpener& opener,
                                                             std::chrono::milliseconds callback_limit,
                                                             const std::atomic<bool>* stop) {
    const std::string verifier = random_url_safe_string(64);
    const std::string challenge = pkce_code_challenge(verifier);
    const std::string state = random_url_safe_string(32);

    auto listener = LoopbackListener::bind();
    if (!listener) {
        return std::unexpected(
            ApiError::auth(fmt::format("listener loopback impossible: {}", listener.error())));
    }
    const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());
    const std::string& client_id = session.config.effective_client_id();

    auto address = authorization_address(session.config, redirect_uri, state, challenge);
    if (!address) return std::unexpected(std::move(address.error()));
    if (auto opened = open_in_browser(opener, *address); !opened)
        return std::unexpected(std::move(opened.error()));

    // The wait runs on a thread of its own, which owns the listener and closes it when it ends.
    std::expected<std::string, ApiError> code = std::unexpected(ApiError::auth({}));
    try {
        auto waiting = std::async(
            std::launch::async, [listener = std::move(*listener), state, callback_limit, stop]() mutable {
                return login_callback_server(std::move(listener), std::move(state), callback_limit, stop);
            });
        code = waiting.get();
    } catch (const std::exception& e) {
        return std::unexpected(ApiError::auth(fmt::format("tâche callback: {}", e.what())));
    } catch (...) {
        return std::unexpected(ApiError::auth("tâche callback: erreur inconnue"));
    }
    if (!code) return std::unexpected(std::move(code.error()));

    auto body = exchange_code(session, client_id, *code, redirect_uri, verifier);
    if (!body) return std::unexpected(std::move(body.error()));

    auto reply = parse_token_response(*body);
    if (!reply)
        return std::unexpected(ApiError::auth(fmt::format("réponse de jetons invalide: {}", reply.error())));
    // An empty refresh token is no refresh token: nothing could restore the session later.
    if (!reply->refresh_token || reply->refresh_token->empty()) {
        return std::unexpected(ApiError::auth("pas de refresh_token (scope offline_access ?)"));
    }

    auto claims = decode_jwt_claims(reply->access_token);
    if (!claims) return std::unexpected(std::move(claims.error()));
    SignInIdentity identity;
    identity.subject = string_claim(*claims, "sub").value_or(std::string());
    identity.email = string_claim(*claims, "email");
    identity.name = name_claim(*claims);
    if (identity.subject.empty()) return std::unexpected(ApiError::auth("identité OIDC absente"));
    identity.account_key = make_account_key(session.expected_issuer(), identity.subject);

    *session.account.lock() = identity.account_key;
    if (auto accepted = accept_token_response(session, *reply); !accepted) {
        return std::unexpected(std::move(accepted.error()));
    }
    return identity;
}

}  // namespace zorvik::api
