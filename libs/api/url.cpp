/*
 * Splits a URL into scheme, user information, host, port, path, query and fragment, and brings the
 * host to one canonical text, so that equal hosts compare equal as strings. parse_url walks the
 * text from left to right, cutting each component off the front of a view. parse_host then chooses
 * between a bracketed IPv6 address, a host kept as written for non-special schemes, and a domain
 * that is decoded, converted to ASCII and possibly read as IPv4. The helpers keep no state between
 * calls and report a fault as a French text, which is passed up unchanged.
 */
#include "api/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "api/hex.hpp"

namespace zorvik::api {
namespace {

using Fail = std::unexpected<std::string>;

// These tests compare ASCII ranges directly, so they do not depend on the locale and take any char
// value, negative ones included.
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Expects a lowercase scheme, which parse_url ensures. No value means that the scheme has no
// default, as for "file" and unknown schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Special schemes accept '\' as a slash, go through domain processing and get at least "/" as
// path. "file" is among them although it has no default port.
bool special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Characters that would be confused with URL syntax if they stood inside a host. This set alone
// applies to non-special hosts; domains use the wider one below.
bool forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// '%' is refused here because it can only remain after decoding if it was malformed or itself
// encoded: "%2541" decodes once to "%41" and is then rejected.
bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' without two hexadecimal digits after it is copied as it stands. For "%41", i + 2
        // is 2 and the size 3, so the last digit is still in range and the result is 'A'.
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// --- IPv6 -------------------------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
    // Pieces are filled from the left. `compress` records the index just after the "::" gap, and
    // the pieces read after it are moved to the right end when the input is used up.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    // Reads past the end give -1, which no byte can equal, so the code can look ahead without
    // checking bounds.
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    const auto bad = [] { return Fail("adresse IPv6 invalide"); };

    // A leading ':' is valid only as part of "::". The gap takes up one piece, so for "::1" the
    // next value goes to index 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        // Guards the array: any further text after eight pieces is an error, before anything is
        // written.
        if (piece == 8) return bad();
        // A ':' at this point is the second one of a "::", as the first was consumed after the
        // previous piece. Only one gap is allowed, since two would make their lengths ambiguous.
        if (at(p) == ':') {
            if (compress) return bad();
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            // The digits just read as hexadecimal are really the first decimal number of an
            // embedded IPv4 address, so the position goes back to read them again.
            p -= static_cast<std::size_t>(length);
            // The IPv4 tail fills two pieces, so it must start at index 6 or earlier.
            if (piece > 6) return bad();
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return bad();
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return bad();
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    const unsigned digit = static_cast<unsigned>(at(p) - '0');
                    if (!v4) {
                        // A number that is already 0 may not be followed by another digit, so
                        // leading zeros such as "01" are refused.
                        v4 = digit;
                    } else if (*v4 == 0) {
                        return bad();
                    } else {
                        v4 = *v4 * 10 + digit;
                    }
                    if (*v4 > 255) return bad();
                    ++p;
                }
                // Two numbers share a piece, the first in the high byte: 1 then 2 gives 1 * 256 +
                // 2 = 0x102. The piece index moves on after the second and the fourth number.
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad();
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single ':' must be followed by something, so "1:" is refused, while in "1::" the
            // second ':' is handled by the next pass.
            if (at(p) == -1) return bad();
        } else if (at(p) != -1) {
            return bad();
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Swaps the pieces after the gap to the end, last one first. For "1::2", the 2 sits at
        // index 2 with compress 2 and piece 3, so one swap exchanges indexes 7 and 2 and leaves
        // zeros between.
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(*compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight pieces must be written out.
        return bad();
    }
    return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces becomes "::".
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
        // Strictly greater, so the earlier of two equal runs wins. Starting best_len at 1 keeps a
        // single zero piece from being shortened.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // Skips the rest of the run that "::" already stands for; the first non-zero piece ends
        // the skipping, so later zeros are printed.
        if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // After a printed piece its ':' is already in the output, so one more completes the
            // "::". Only a run at the very start has to write both.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[static_cast<std::size_t>(i)]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// --- IPv4 -------------------------------------------------------------------------------

// One dotted part: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part is refused, but "0x" with nothing after it passes and counts as 0. A lone "0"
    // stays decimal, and "08" fails because 8 is no octal digit.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        unsigned d;
        if (radix == 16 && is_hex(c)) {
            d = static_cast<unsigned>(hex_value(c));
        } else if (radix == 10 && is_digit(c)) {
            d = static_cast<unsigned>(c - '0');
        } else if (radix == 8 && c >= '0' && c <= '7') {
            d = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + d;
        if (value > (1ull << 40)) value = (1ull << 40);  // anything this large is refused below
    }
    return value;
}

// Returns at least one part, empty for an empty input, so callers may use back() freely. The parts
// are views into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a host must be an IPv4 address, from its last part alone and ignoring one final
// dot. "a.09" answers true, so parse_ipv4 then refuses it instead of letting it pass as a name.
bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return std::all_of(last.begin() + 2, last.end(), is_hex);
    }
    return false;
}

// Accepts one to four parts and writes the usual four decimal numbers. Every part before the last
// is one byte; the last fills all the bytes that remain.
std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Fail("adresse IPv4 invalide");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return Fail("adresse IPv4 invalide");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return Fail("adresse IPv4 invalide");
    }
    const std::size_t n = numbers.size();
    std::uint64_t limit = 1;
    // The last part may use 5 - n bytes: with n = 2 it must be below 256^3, and with n = 1 below
    // 256^4.
    for (std::size_t i = 0; i < 5 - n; ++i) limit *= 256;
    if (numbers.back() >= limit) return Fail("adresse IPv4 invalide");
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        std::uint64_t weight = 1;
        for (std::size_t k = 0; k < 3 - i; ++k) weight *= 256;
        // Part i has weight 256^(3 - i). For "127.1" this gives 127 * 256^3 + 1, printed as
        // 127.0.0.1.
        ipv4 += numbers[i] * weight;
    }
    return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                       ipv4 & 0xFF);
}

// --- Domains ----------------------------------------------------------------------------

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lowered(domain.size(), '\0');
    std::transform(domain.begin(), domain.end(), lowered.begin(), to_lower);
    // Labels starting with "xn--" go through ICU even in plain ASCII, since their encoded content
    // has to be validated. Other ASCII names only need their letters lowered, which avoids opening
    // ICU.
    const bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
    if (ascii && !punycode) return lowered;

    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return Fail("IDNA indisponible");
    // Room for the encoded form to be longer than the input. Should it still not fit, ICU sets a
    // failing status and the name is refused, not cut short.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    // Hyphen placement and DNS lengths are not checked by the URL rules.
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports through two channels: `status` for failures of the call and info.errors for
    // faults in the name. Both must be checked, as a bad label leaves `status` successful.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || n <= 0) return Fail("nom de domaine invalide");
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// `special` is the scheme's kind as parse_url found it; brackets mean IPv6 either way. The IPv6
// result keeps its brackets, which is the form is_loopback_host compares with.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return Fail("adresse IPv6 invalide");
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return Fail(v6.error());
        return serialise_ipv6(*v6);
    }
    // No decoding or change of case here: the host of a non-special scheme is kept byte for byte,
    // and may be empty.
    if (!special) {
        for (unsigned char c : input) {
            if (forbidden_host_code_point(c)) return Fail("hôte invalide");
        }
        return std::string(input);
    }
    if (input.empty()) return Fail("hôte absent");
    // Decoding comes before every check, so an escaped character is judged like a plain one:
    // "a%2Fb" becomes "a/b" and is refused below, and "127.0.0.%31" is read as an IPv4 address.
    const std::string decoded = percent_decode(input);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return ascii;
    // The check runs on the converted name, since decoding and mapping can both produce characters
    // that the input did not show.
    for (unsigned char c : *ascii) {
        if (forbidden_domain_code_point(c)) return Fail("hôte invalide");
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace

bool ParsedUrl::is_special() const {
    return special_scheme(scheme);
}

// Answers 0 when the URL names no port and its scheme has no default.
std::uint16_t ParsedUrl::effective_port() const {
    if (port) return *port;
    return default_port(scheme).value_or(0);
}

// The port is always written out, so a URL without a port and one naming the scheme's default give
// the same text. User information is left out.
std::string ParsedUrl::origin() const {
    return fmt::format("{}://{}:{}", scheme, host.value_or(""), effective_port());
}

// Compares exact texts and so expects a host from parse_host, where "LOCALHOST", "127.1" and
// "[0:0:0:0:0:0:0:1]" already have the forms listed here. Other 127.x.x.x addresses do not match.
bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // An own copy without tabs and line breaks. They are gone before any component is cut, so
    // "ht\ntp:" is read as "http:".
    std::string text;
    text.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    }

    ParsedUrl url;
    std::size_t p = 0;
    if (text.empty() || !is_alpha(text[0])) return Fail("schéma absent");
    while (p < text.size() &&
           (is_alpha(text[p]) || is_digit(text[p]) || text[p] == '+' || text[p] == '-' || text[p] == '.')) {
        url.scheme.push_back(to_lower(text[p]));
        ++p;
    }
    if (p >= text.size() || text[p] != ':') return Fail("schéma absent");
    ++p;
    const bool special = special_scheme(url.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    // `rest` and the slices taken from it are views into `text`, which is local, so whatever is
    // stored in `url` has to be copied into a string.
    std::string_view rest = std::string_view(text).substr(p);
    bool has_authority = false;
    if (url.scheme == "file") {
        // "file:" takes at most two slashes before its host: "file:///x" has an empty host.
        for (int i = 0; i < 2 && !rest.empty() && is_slash(rest.front()); ++i) rest.remove_prefix(1);
        has_authority = true;
    } else if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.starts_with("//")) {
        // Without "//" a non-special URL has no authority: the host stays unset, as opposed to
        // empty, and everything after the scheme belongs to the path.
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);

        // A "file:" host has no user information and no port: '@' and ':' are no host characters.
        if (url.scheme == "file" && authority.find('@') != std::string_view::npos) return Fail("hôte invalide");
        // The last '@' ends the user information, so in "a@b@h" the user name is "a@b" and the
        // host "h". Both name and password are stored as written, without decoding.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            const auto colon = userinfo.find(':');
            // Without a ':' the position is npos and substr takes the whole text. The first ':'
            // separates, so a password may contain more of them.
            url.username = std::string(userinfo.substr(0, colon));
            if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
            authority.remove_prefix(at + 1);
            if (special && authority.empty()) return Fail("hôte absent");
        }

        // The port starts at the first ':' outside brackets.
        std::size_t colon = std::string_view::npos;
        // The colons inside "[::1]" belong to the address, so they must not be taken for the start
        // of a port.
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') in_brackets = true;
            if (authority[i] == ']') in_brackets = false;
            if (authority[i] == ':' && !in_brackets) {
                colon = i;
                break;
            }
        }
        const std::string_view host_text = authority.substr(0, colon);
        if (url.scheme == "file" && colon != std::string_view::npos) return Fail("hôte invalide");
        if (colon != std::string_view::npos) {
            const std::string_view port_text = authority.substr(colon + 1);
            // A ':' with nothing after it is accepted and means no port.
            if (!port_text.empty()) {
                std::uint32_t port = 0;
                for (char c : port_text) {
                    if (!is_digit(c)) return Fail("port invalide");
                    port = port * 10 + static_cast<std::uint32_t>(c - '0');
                    // Tested after every digit, so the value is at most 65535 * 10 + 9 before the
                    // check and cannot overflow, however long the text is.
                    if (port > 65535) return Fail("port invalide");
                }
                // A port equal to the scheme's default is dropped, so "http" with ":80" gives the
                // same result as without it. A scheme that has no default keeps any port.
                if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
            }
            if (special && host_text.empty()) return Fail("hôte absent");
        }
        if (url.scheme == "file") {
            if (host_text.empty()) {
                // Set to empty and not left unset, because a "file" URL does have an authority.
                url.host = "";
            } else {
                auto host = parse_host(host_text, true);
                if (!host) return Fail(host.error());
                // Compared after parse_host has lowered the name, so "LOCALHOST" counts too and
                // becomes the same empty host.
                url.host = *host == "localhost" ? "" : *host;
            }
        } else {
            auto host = parse_host(host_text, special);
            if (!host) return Fail(host.error());
            url.host = std::move(*host);
        }
    }

    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '?' && rest[end] != '#') ++end;
    // Stored as written: escapes are not decoded and "." or ".." segments are not resolved.
    url.path = std::string(rest.substr(0, end));
    if (special) {
        // Only the path is converted; a '\' in the query or fragment stays as it is.
        std::replace(url.path.begin(), url.path.end(), '\\', '/');
        if (url.path.empty()) url.path.push_back('/');
    }
    rest.remove_prefix(end);
    if (!rest.empty() && rest.front() == '?') {
        // The first '#' ends the query, and further '?' characters are part of it. For "?a=1#f"
        // the '#' is at 4, so 3 characters from index 1 give "a=1" and "#f" remains.
        const auto hash = rest.find('#');
        url.query =
            std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
        rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
    }
    // Everything after the '#' is taken, later '#' characters included.
    if (!rest.empty() && rest.front() == '#') url.fragment = std::string(rest.substr(1));
    return url;
}

}  // namespace zorvik::api
