/*
 * Signs the configured user in without a form and issues, renews, checks and ends the resulting
 * tokens. authorize() stores a short-lived code, token() trades it for a session, and
 * token_reply() mints the tokens for that session; a refresh token leads back to the same session
 * later. Access tokens are signed JWTs, yet check_bearer() also looks up their session, so
 * logout() and revoke_all() take effect at once. The maps of codes, sessions and refresh tokens
 * are shared by these methods without a lock here, so callers must serialise the calls. state()
 * and load_state() carry everything but the pending codes across a restart.
 */
#include "fake_drive/identity.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace zorvik::testing::fake {

namespace {


Reply oauth_error(unsigned status, std::string_view error, std::string_view description) {
    Reply r = json_reply(status, {{"error", std::string(error)}, {"error_description", std::string(description)}});
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// The message is placed in the page as markup, without escaping; authorize() passes fixed texts
// only.
Reply html_error(unsigned status, std::string_view message) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = fmt::format("<html lang=\"fr\"><meta charset=\"utf-8\"><title>Connexion</title><body>{}</body></html>",
                         message);
    return r;
}

// `message` goes to error_reply() and `code` into the WWW-Authenticate header: invalid_request
// when no bearer token came, invalid_token when one came and was refused.
Reply unauthorized(std::string_view message, std::string_view code) {
    Reply r = error_reply(401, message);
    r.headers.emplace_back("WWW-Authenticate", fmt::format("Bearer error=\"{}\"", code));
    return r;
}

// Compares whole space-separated words, so "offline" does not match "offline_access". With "openid
// offline_access" the first word is [0, 6), the second starts at 7 and ends at the size, 21; pos
// then becomes 22 and the loop stops.
bool has_scope(const std::string& scope, std::string_view wanted) {
    std::size_t pos = 0;
    while (pos <= scope.size()) {
        const auto end = std::min(scope.find(' ', pos), scope.size());
        if (std::string_view(scope).substr(pos, end - pos) == wanted) return true;
        pos = end + 1;
    }
    return false;
}

// Native-app redirects must come back to this machine over plain HTTP (loopback redirect);
// anything else could hand the code to a third party.
bool is_loopback_redirect(std::string_view uri) {
    constexpr std::string_view scheme = "http://";
    if (uri.substr(0, scheme.size()) != scheme) return false;
    std::string_view rest = uri.substr(scheme.size());
    // A fragment would swallow the query that authorize() appends to this address.
    if (rest.find('#') != std::string_view::npos) return false;
    const auto end = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 host contains colons itself, so it is cut at the closing bracket, which stays in
    // `host`: "[::1]:8400" gives "[::1]" and ":8400".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    // `port` still holds its colon, so sizes 2 to 6 mean one to five digits. An address without
    // any port is accepted too.
    if (!port.empty()) {
        if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
        if (!std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    }
    // The whole host is compared, not a prefix, so "localhost.example" does not pass.
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool valid_verifier(std::string_view v) {
    if (v.size() < 43 || v.size() > 128) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~';
    });
}

// A SHA-256 hash is 32 bytes, or 256 bits; at 6 bits a character that makes 43 characters of
// unpadded base64url, hence the exact length.
bool valid_challenge(std::string_view c) {
    return c.size() == 43 && std::all_of(c.begin(), c.end(), [](char ch) {
               return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_';
           });
}

// CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be compared
// first. Its running time does not depend on where the contents differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A missing parameter and an empty one look the same to the callers; authorize() looks up `state`
// itself because it must tell them apart.
std::string param(const std::map<std::string, std::string>& m, const std::string& key) {
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

}  // namespace

// A fresh random key means that tokens signed by an earlier instance fail the signature check,
// unless load_state() puts the earlier key back.
IdentityProvider::IdentityProvider() : signing_key_(random_bytes(32)) {}

// base_url_ must be set before tokens or the discovery reply are produced, since the issuer is
// built from it at each call.
std::string IdentityProvider::issuer() const { return base_url_ + "/realms/zorvik"; }

std::string IdentityProvider::endpoint(std::string_view which) const {
    return base_url_ + std::string(kEndpointPrefix) + std::string(which);
}

nlohmann::json IdentityProvider::discovery() const {
    // The override replaces this reply only: issuer() and the claims in the tokens do not follow
    // it.
    if (discovery_override_) return *discovery_override_;
    return {
        {"authorization_endpoint", endpoint("auth")},
        {"token_endpoint", endpoint("token")},
        {"logout_endpoint", endpoint("logout")},
        {"userinfo_endpoint", endpoint("userinfo")},
        {"client_id", std::string(kClientId)},
        {"desktop_client_id", std::string(kDesktopClientId)},
        {"api_base_url", base_url_},
        {"realm", "zorvik"},
        {"issuer", issuer()},
    };
}

Reply IdentityProvider::authorize(const Request& req) {
    const auto q = req.query_params();
    const std::string client_id = param(q, "client_id");
    const std::string redirect_uri = param(q, "redirect_uri");
    // Without a known client and a safe redirect there is nobody to send an error to.
    if (!known_client(client_id)) return html_error(400, "Client inconnu.");
    if (!is_loopback_redirect(redirect_uri)) return html_error(400, "Adresse de retour refusée.");

    const auto state = q.find("state");
    auto redirect = [&](std::vector<std::pair<std::string, std::string>> pairs) {
        if (state != q.end()) pairs.emplace_back("state", state->second);
        Reply r = empty_reply(302);
        const char sep = redirect_uri.find('?') == std::string::npos ? '?' : '&';
        r.headers.emplace_back("Location", redirect_uri + sep + form_encode(pairs));
        r.headers.emplace_back("Cache-Control", "no-store");
        return r;
    };
    auto fail = [&](std::string error, std::string description) {
        return redirect({{"error", std::move(error)}, {"error_description", std::move(description)}});
    };

    if (param(q, "response_type") != "code") return fail("unsupported_response_type", "response_type=code attendu");
    if (param(q, "code_challenge_method") != "S256" || !valid_challenge(param(q, "code_challenge"))) {
        return fail("invalid_request", "PKCE S256 requis");
    }
    const std::string scope = param(q, "scope");
    if (!has_scope(scope, "openid")) return fail("invalid_scope", "scope openid requis");
    // Scripted refusals come after the validation, so a malformed request does not use one up.
    // With a count of 2 the next two valid requests fail and the third gets a code; a negative
    // count is never decremented and refuses every time.
    if (deny_count_ != 0) {
        if (deny_count_ > 0) --deny_count_;
        return fail(deny_error_, "connexion refusée");
    }

    // Codes that were never exchanged are cleared here. One that has expired therefore gives "code
    // expiré" in token() until the next successful authorization, and "code inconnu" afterwards;
    // both are invalid_grant.
    std::erase_if(codes_, [now = WallClock::now()](const auto& c) { return c.second.expires <= now; });
    const std::string code = random_token(32);
    // The user is copied into the code, and from there into the session, so changing the
    // configured user later does not alter a sign-in under way.
    codes_[code] = Code{client_id, redirect_uri, param(q, "code_challenge"), scope, user_,
                        WallClock::now() + code_lifetime_};
    return redirect({{"code", code}});
}

Reply IdentityProvider::token(const Request& req) {
    const auto form = parse_form(req.body);
    const std::string grant = param(form, "grant_type");
    const std::string client_id = param(form, "client_id");
    if (grant != "authorization_code" && grant != "refresh_token") {
        return oauth_error(400, "unsupported_grant_type", "type de demande non pris en charge");
    }
    if (!known_client(client_id)) return oauth_error(401, "invalid_client", "client inconnu");

    if (grant == "authorization_code") {
        const auto it = codes_.find(param(form, "code"));
        if (it == codes_.end()) return oauth_error(400, "invalid_grant", "code inconnu ou déjà utilisé");
        // A code is good for one exchange only, whatever its outcome.
        const Code code = it->second;
        // Erasing invalidates `it`, so the checks below work on the copy. Because the code goes
        // first, a wrong client, redirect_uri or verifier burns it as well.
        codes_.erase(it);
        if (WallClock::now() >= code.expires) return oauth_error(400, "invalid_grant", "code expiré");
        if (code.client_id != client_id) return oauth_error(400, "invalid_grant", "code émis pour un autre client");
        if (param(form, "redirect_uri") != code.redirect_uri) {
            return oauth_error(400, "invalid_grant", "redirect_uri différente");
        }
        const std::string verifier = param(form, "code_verifier");
        // Hashing the verifier must reproduce the challenge given to authorize(), which ties the
        // exchange to whoever began the sign-in.
        if (!valid_verifier(verifier) ||
            !constant_time_equal(base64url_encode(sha256_raw(verifier)), code.challenge)) {
            return oauth_error(400, "invalid_grant", "code_verifier invalide");
        }
        const std::string sid = new_uuid();
        // The session has to be stored before token_reply(), which looks it up by its id.
        sessions_[sid] = Session{code.user, client_id, code.scope, true};
        return token_reply(sid);
    }

    const auto it = refresh_tokens_.find(param(form, "refresh_token"));
    if (it == refresh_tokens_.end()) return oauth_error(400, "invalid_grant", "refresh_token inconnu");
    if (!it->second.current) return oauth_error(400, "invalid_grant", "refresh_token révoqué ou déjà utilisé");
    const auto session = sessions_.find(it->second.sid);
    // The session is checked as well as the token: logout() clears the flag of the one refresh
    // token it was given, and any other token of that session is stopped here.
    if (session == sessions_.end() || !session->second.active) {
        return oauth_error(400, "invalid_grant", "session terminée");
    }
    if (session->second.client_id != client_id) {
        return oauth_error(400, "invalid_grant", "refresh_token émis pour un autre client");
    }
    // The old entry is flagged rather than erased, so a second use is reported as revoked instead
    // of unknown, and logout() can still find the session through it. All checks come before this
    // step, so a refused request leaves the refresh token usable.
    it->second.current = false;  // rotation
    return token_reply(it->second.sid);
}

// Mints the tokens for a session that must already be in sessions_; at() throws for an unknown id.
// Both the first exchange and every renewal come through here, so a renewal keeps the session's
// user, client and scope.
Reply IdentityProvider::token_reply(const std::string& sid) {
    // Moves with each change to the sessions or refresh tokens. authorize() leaves it alone, since
    // codes are not part of state().
    ++revision_;
    const Session& s = sessions_.at(sid);
    const auto now = WallClock::now();
    // Each access token gets its own increasing number, which check_bearer() compares with
    // min_generation_. Raising that minimum cuts off the older access tokens while sessions and
    // refresh tokens go on working.
    const std::uint64_t generation = next_generation_++;
    nlohmann::json claims = {
        {"iss", issuer()},
        {"sub", s.user.sub},
        {"aud", "zorvik-drive"},
        {"azp", s.client_id},
        {"exp", unix_seconds(now + access_lifetime_)},
        {"iat", unix_seconds(now)},
        {"jti", new_uuid()},
        {"sid", sid},
        {"email", s.user.email},
        {"name", s.user.name},
        {"preferred_username", s.user.email},
        {"scope", s.scope},
        {"gen", generation},
    };
    nlohmann::json body = {
        {"access_token", make_jwt(claims)},
        {"token_type", "Bearer"},
        {"expires_in", access_lifetime_.count()},
        {"scope", s.scope},
    };
    // The ID token describes the sign-in to the client, so its audience is the client id; `scope`
    // and `gen` concern access tokens and are left out.
    nlohmann::json id_claims = claims;
    id_claims["aud"] = s.client_id;
    id_claims.erase("scope");
    id_claims.erase("gen");
    body["id_token"] = make_jwt(id_claims);
    // Without offline_access the reply has no refresh_token field, and the client must authorize
    // again once the access token expires.
    if (has_scope(s.scope, "offline_access")) {
        const std::string refresh = random_token(48);
        refresh_tokens_[refresh] = Refresh{sid, true};
        body["refresh_token"] = refresh;
        body["refresh_expires_in"] = 0;
    }
    Reply r = json_reply(200, body);
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("Pragma", "no-cache");
    return r;
}

// Opens a session directly, with no code or PKCE, then reads the tokens back from the same reply a
// client would get. The client id is not checked here. refresh_token stays empty when the scope
// lacks offline_access.
TokenSet IdentityProvider::issue_tokens(const std::string& client_id, const std::string& scope) {
    const std::string sid = new_uuid();
    sessions_[sid] = Session{user_, client_id, scope, true};
    const Reply r = token_reply(sid);
    const auto body = nlohmann::json::parse(r.body);
    TokenSet t;
    t.access_token = body.at("access_token").get<std::string>();
    t.refresh_token = body.value("refresh_token", "");
    t.expires_in = body.at("expires_in").get<std::int64_t>();
    return t;
}

// The signature covers the encoded text "header.payload", so check_bearer() can recompute it from
// the received characters without serialising the claims again.
std::string IdentityProvider::make_jwt(const nlohmann::json& claims) const {
    const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT","kid":"fake-drive"})");
    const std::string payload = base64url_encode(claims.dump());
    const std::string signing_input = header + "." + payload;
    return signing_input + "." + base64url_encode(hmac_sha256(signing_key_, signing_input));
}

Reply IdentityProvider::logout(const Request& req) {
    const auto form = parse_form(req.body);
    if (!known_client(param(form, "client_id"))) return oauth_error(401, "invalid_client", "client inconnu");
    // Unknown or already revoked tokens are answered like known ones (token revocation rules).
    const auto it = refresh_tokens_.find(param(form, "refresh_token"));
    // A rotated refresh token still ends its session, because `current` is not consulted. Marking
    // the session inactive is what stops its access tokens.
    if (it != refresh_tokens_.end()) {
        if (auto s = sessions_.find(it->second.sid); s != sessions_.end()) s->second.active = false;
        it->second.current = false;
        ++revision_;
    }
    return empty_reply(204);
}

// Returns the claims, or the finished 401 reply for the caller to send. The signature is verified
// before the payload is decoded, so the claims read below are ones signed with this key.
std::variant<AccessClaims, Reply> IdentityProvider::check_bearer(const Request& req) const {
    const auto auth = req.header("Authorization");
    // "Bearer " is 7 characters long, and the size test comes first so that the scheme can be
    // compared, in either case, and then cut off.
    if (!auth || auth->size() < 7 || !iequals(auth->substr(0, 7), "Bearer ")) {
        return unauthorized("authentification requise", "invalid_request");
    }
    const std::string token = auth->substr(7);
    const auto dot1 = token.find('.');
    // For "aa.bb.cc" dot1 is 2 and dot2 is 5: the signed part is the first 5 characters, the
    // signature starts at 6, and the payload is the 5 - 2 - 1 = 2 characters from 3.
    const auto dot2 = dot1 == std::string::npos ? std::string::npos : token.find('.', dot1 + 1);
    if (dot2 == std::string::npos) return unauthorized("jeton invalide", "invalid_token");
    const auto signature = base64url_decode(std::string_view(token).substr(dot2 + 1));
    if (!signature || !constant_time_equal(*signature, hmac_sha256(signing_key_, token.substr(0, dot2)))) {
        return unauthorized("jeton invalide", "invalid_token");
    }
    const auto payload = base64url_decode(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
    if (!payload) return unauthorized("jeton invalide", "invalid_token");
    // With exceptions turned off, a parse failure yields a discarded value, which is not an object
    // and so falls into the next test.
    const auto claims = nlohmann::json::parse(*payload, nullptr, false);
    if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer()) {
        return unauthorized("jeton invalide", "invalid_token");
    }
    // A token is already expired in the second named by `exp`: issued at 1000 with a lifetime of
    // 300, it passes at 1299 and fails at 1300. Likewise, with min_generation_ at 5, generation 4
    // is refused and 5 accepted; a missing `gen` counts as 0.
    if (claims["exp"].get<std::int64_t>() <= unix_seconds(WallClock::now()) ||
        claims.value("gen", std::uint64_t{0}) < min_generation_) {
        return unauthorized("jeton expiré", "invalid_token");
    }
    const std::string sid = claims.value("sid", "");
    const auto s = sessions_.find(sid);
    if (s == sessions_.end() || !s->second.active) return unauthorized("session révoquée", "invalid_token");
    return AccessClaims{claims.value("sub", ""), claims.value("email", ""), claims.value("name", ""), sid};
}

Reply IdentityProvider::userinfo(const Request& req) const {
    auto checked = check_bearer(req);
    if (auto* reply = std::get_if<Reply>(&checked)) return std::move(*reply);
    const auto& c = std::get<AccessClaims>(checked);
    return json_reply(200, {{"sub", c.sub}, {"email", c.email}, {"name", c.name}, {"preferred_username", c.email}});
}

// Entries are flagged, not removed, so later refresh attempts are answered as revoked and access
// tokens as belonging to an ended session. New sign-ins work as before.
void IdentityProvider::revoke_all() {
    for (auto& [sid, s] : sessions_) s.active = false;
    for (auto& [token, r] : refresh_tokens_) r.current = false;
    ++revision_;
}

// Ended sessions stay in the map, so its size would count too many.
std::size_t IdentityProvider::active_sessions() const {
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& p) { return p.second.active; }));
}

namespace {

nlohmann::json user_state(const FakeUser& user) {
    return {{"sub", user.sub}, {"email", user.email}, {"name", user.name}};
}

// at() and get() throw on a missing or mistyped field, which load_state() relies on to stop before
// it has changed anything.
FakeUser user_from(const nlohmann::json& j) {
    return FakeUser{j.at("sub").get<std::string>(), j.at("email").get<std::string>(), j.at("name").get<std::string>()};
}

}  // namespace

// The key is raw bytes, which a JSON string cannot hold as they are, hence the base64. Ended
// sessions and used refresh tokens are included, so they are still recognised as such after a
// reload.
nlohmann::json IdentityProvider::state() const {
    nlohmann::json sessions = nlohmann::json::object();
    for (const auto& [sid, s] : sessions_) {
        sessions[sid] = {{"user", user_state(s.user)}, {"client_id", s.client_id}, {"scope", s.scope},
                         {"active", s.active}};
    }
    nlohmann::json refresh = nlohmann::json::object();
    for (const auto& [token, r] : refresh_tokens_) refresh[token] = {{"sid", r.sid}, {"current", r.current}};
    return {{"signing_key", base64_encode(signing_key_)},
            {"user", user_state(user_)},
            {"next_generation", next_generation_},
            {"min_generation", min_generation_},
            {"sessions", sessions},
            {"refresh_tokens", refresh}};
}

// Reads everything into locals first; a missing field, a wrong type or an unreadable key throws
// and leaves the provider as it was. With the key, the sessions and both generation counters back,
// access tokens issued before the restart pass check_bearer() until they expire.
void IdentityProvider::load_state(const nlohmann::json& state) {
    const auto key = base64_decode(state.at("signing_key").get<std::string>());
    if (!key || key->empty()) throw std::invalid_argument("clé de signature illisible");
    std::map<std::string, Session> sessions;
    for (const auto& [sid, s] : state.at("sessions").items()) {
        sessions[sid] = Session{user_from(s.at("user")), s.at("client_id").get<std::string>(),
                                s.at("scope").get<std::string>(), s.at("active").get<bool>()};
    }
    std::map<std::string, Refresh> refresh;
    for (const auto& [token, r] : state.at("refresh_tokens").items()) {
        refresh[token] = Refresh{r.at("sid").get<std::string>(), r.at("current").get<bool>()};
    }
    FakeUser user = user_from(state.at("user"));
    const auto next = state.at("next_generation").get<std::uint64_t>();
    const auto min = state.at("min_generation").get<std::uint64_t>();
    // Everything was read: only now does the provider change.
    signing_key_ = *key;
    user_ = std::move(user);
    next_generation_ = next;
    min_generation_ = min;
    sessions_ = std::move(sessions);
    refresh_tokens_ = std::move(refresh);
    // Pending codes belong to the state being replaced, so a sign-in halfway through must start
    // again.
    codes_.clear();
}

}  // namespace zorvik::testing::fake
