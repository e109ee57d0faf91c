// The address policies, checked against what the HTTP client will do with the same text. They
// read an address by the URL rules, while the text itself goes to libcurl; so every address the
// policy of fetches accepts (the updater's endpoint and packages, redirects) must mean the same
// to libcurl's own URL reader: a URL with the same scheme and host, no user name or password;
// and a server address is such an address without query or fragment.

#include <curl/curl.h>

#include <optional>
#include <string>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/http_client.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

struct CurlView {
    std::string scheme;
    std::string host;
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool query = false;
    bool fragment = false;
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// The address as libcurl reads it for a request (the flags it uses for CURLOPT_URL).
std::optional<CurlView> curl_view(const std::string& address) {
    CURLU* url = curl_url();
    std::optional<CurlView> view;
    if (curl_url_set(url, CURLUPART_URL, address.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
        CURLUE_OK) {
        view.emplace();
        view->scheme = part(url, CURLUPART_SCHEME).value_or("");
        view->host = part(url, CURLUPART_HOST).value_or("");
        view->user = part(url, CURLUPART_USER);
        view->password = part(url, CURLUPART_PASSWORD);
        view->query = part(url, CURLUPART_QUERY).has_value();
        view->fragment = part(url, CURLUPART_FRAGMENT).has_value();
    }
    curl_url_cleanup(url);
    return view;
}

// An address accepted for `scheme` and `host` reads alike for libcurl, or libcurl refuses it
// (the request then fails and nothing is sent).
void check_curl_agrees(const std::string& address, const std::string& scheme, const std::string& host) {
    const auto curl = curl_view(address);
    if (!curl) return;
    ZORVIK_FUZZ_CHECK(curl->scheme == scheme);
    // An empty user name carries nothing; any other one would be sent.
    ZORVIK_FUZZ_CHECK(curl->user.value_or("").empty() && curl->password.value_or("").empty());
    // The same host: libcurl's host text, read by the URL rules, is the policy's host.
    auto read = zorvik::api::parse_url(curl->scheme + "://" + curl->host);
    ZORVIK_FUZZ_CHECK(read && read->host == host);
}

}  // namespace

ZORVIK_FUZZ_TARGET(server_address) {
    using namespace zorvik::api;
    if (fetch_address_allowed(input)) {
        auto url = parse_url(input);
        ZORVIK_FUZZ_CHECK(url && url->host && url->username.empty() && url->password.empty());
        ZORVIK_FUZZ_CHECK(url->scheme == "https" || (url->scheme == "http" && is_loopback_host(*url->host)));
        check_curl_agrees(std::string(input), url->scheme, *url->host);
    }

    auto strict = validate_server_url(input, false);
    auto loose = validate_server_url(input, true);
    ZORVIK_FUZZ_CHECK(validate_server_address(input).has_value() == loose.has_value());
    if (strict) ZORVIK_FUZZ_CHECK(loose && strict->scheme == "https");
    if (!loose) {
        ZORVIK_FUZZ_CHECK(loose.error().kind == ApiError::Kind::Auth);
        return;
    }
    ZORVIK_FUZZ_CHECK(loose->username.empty() && loose->password.empty() && !loose->query &&
                      !loose->fragment);
    ZORVIK_FUZZ_CHECK(fetch_address_allowed(input));

    // What is sent: the address itself (endpoints, the API base) and the discovery address.
    for (const std::string& address : {std::string(input), discovery_address(input)}) {
        check_curl_agrees(address, loose->scheme, *loose->host);
        const auto curl = curl_view(address);
        ZORVIK_FUZZ_CHECK(!curl || (!curl->query && !curl->fragment));
    }
}
