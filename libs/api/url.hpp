#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::api {

// An absolute URL read by the WHATWG URL rules: scheme and domain in lower case, IPv4 hosts
// in dotted decimal (shorthand, octal and hexadecimal forms included), IPv6 hosts in their
// shortest bracketed form, international domains in their ASCII form, default ports dropped.
struct ParsedUrl {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    std::string path;
    std::optional<std::string> query;     // present, possibly empty, when the text has a '?'
    std::optional<std::string> fragment;  // present, possibly empty, when the text has a '#'

    bool is_special() const;
    // The port in use: the explicit one or the scheme's default (0 when there is none).
    std::uint16_t effective_port() const;
    // "scheme://host:port" with the effective port.
    std::string origin() const;
};

// The text of the failure is for logs only; callers show their own sentences.
std::expected<ParsedUrl, std::string> parse_url(std::string_view input);

// The host as the address policy sees it: "localhost", "127.0.0.1" or "[::1]".
bool is_loopback_host(std::string_view normalised_host);

}  // namespace zorvik::api
