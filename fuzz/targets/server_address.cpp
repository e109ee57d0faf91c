// The server-address policy, checked against what the HTTP client will do with the same text.
// The policy reads an address by the URL rules, while the text itself goes to libcurl; so every
// address the policy accepts must mean the same to libcurl's own URL reader: a URL with the same
// scheme and host, no user name or password, no query or fragment.

#include <curl/curl.h>

#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/auth.hpp"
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

}  // namespace

ZORVIK_FUZZ_TARGET(server_address) {
    using namespace zorvik::api;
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
    ZORVIK_FUZZ_CHECK(loose->scheme == "https" ||
                      (loose->scheme == "http" && is_loopback_host(*loose->host)));

    // What is sent: the address itself (endpoints, the API base) and the discovery address.
    for (const std::string& address : {std::string(input), discovery_address(input)}) {
        const auto curl = curl_view(address);
        if (!curl) continue;  // libcurl refuses it: the request fails, nothing is sent
        ZORVIK_FUZZ_CHECK(curl->scheme == loose->scheme);
        // An empty user name carries nothing; any other one would be sent.
        ZORVIK_FUZZ_CHECK(curl->user.value_or("").empty() && curl->password.value_or("").empty());
        ZORVIK_FUZZ_CHECK(!curl->query && !curl->fragment);
        // The same host: libcurl's host text, read by the URL rules, is the policy's host.
        auto host = parse_url(curl->scheme + "://" + curl->host);
        ZORVIK_FUZZ_CHECK(host && host->host == loose->host);
    }
}
