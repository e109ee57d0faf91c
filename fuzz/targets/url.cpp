// The URL reader. A read URL written out again from its parts reads as the same parts (the
// reader's normal forms are stable), its origin and port follow from its parts, and the redirect
// rule never lets a redirect leave https or the loopback host.

#include <string>

#include <fmt/format.h>

#include "api/http_client.hpp"
#include "api/url.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using zorvik::api::ParsedUrl;

std::string write_url(const ParsedUrl& url) {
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
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

bool same(const ParsedUrl& a, const ParsedUrl& b) {
    return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
           a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

ZORVIK_FUZZ_TARGET(url) {
    using namespace zorvik::api;
    auto url = parse_url(input);
    if (!url) return;

    // A host of another scheme may end in control bytes, which the URL rules trim off the end of
    // a text: such a URL is only written back when something follows its host.
    const std::string written = write_url(*url);
    if (static_cast<unsigned char>(written.back()) > 0x20) {
        auto again = parse_url(written);
        ZORVIK_FUZZ_CHECK(again && same(*again, *url));
    } else {
        ZORVIK_FUZZ_CHECK(!url->is_special());
    }

    ZORVIK_FUZZ_CHECK(url->origin() ==
                      fmt::format("{}://{}:{}", url->scheme, url->host.value_or(""), url->effective_port()));
    if (url->port) ZORVIK_FUZZ_CHECK(url->effective_port() == *url->port);
    if (url->is_special() && url->scheme != "file") ZORVIK_FUZZ_CHECK(url->host && !url->host->empty());

    // A redirect from an https page, or from a loopback http page, to this address: an address
    // that may be fetched (fuzz/targets/server_address holds that policy to libcurl's reading),
    // never plain http from https.
    const bool fetchable = fetch_address_allowed(input);
    ZORVIK_FUZZ_CHECK(!fetchable || (url->host && !url->host->empty() && url->username.empty() &&
                                     url->password.empty() && input.find('\\') == std::string_view::npos));
    ZORVIK_FUZZ_CHECK(redirect_allowed("https://drive.example.com/a", input) ==
                      (fetchable && url->scheme == "https"));
    ZORVIK_FUZZ_CHECK(redirect_allowed("http://127.0.0.1:8080/a", input) == fetchable);
}
