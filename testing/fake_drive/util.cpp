/*
 * Turns bytes into the text forms that HTTP messages use and back again, and builds the replies,
 * digests and random identifiers that go with them. The public Base64 functions choose an alphabet
 * and padding for one shared encoder and decoder, while query strings and form bodies share one
 * parser built on percent_decode. Multipart parsing takes two steps: multipart_boundary reads the
 * boundary from the Content-Type value, then parse_multipart cuts the body with it. Malformed
 * Base64 or multipart input yields an empty optional, whereas a failing OpenSSL call throws. The
 * functions keep no state between calls.
 */
#include "fake_drive/util.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace zorvik::testing::fake {

namespace {

// A character's position is its 6-bit value, so the order matters to encoder and decoder alike.
// The two alphabets differ in their last two characters.
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes. "paq" is 0x706171, which
// splits into 28, 6, 5 and 49 and gives "cGFx".
std::string b64_encode(std::string_view data, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 14 bytes give 16 / 3 * 4 = 20 characters, the padded length.
    // Unpadded output may be shorter.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // The casts to unsigned char stop bytes of 0x80 and above from being sign-extended over
        // their neighbours.
        const std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                                (static_cast<unsigned char>(data[i + 1]) << 8) |
                                static_cast<unsigned char>(data[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    // One leftover byte needs two characters (8 bits in 12) and two leftover bytes need three (16
    // bits in 18); the spare low bits are zero.
    if (rest == 1) {
        const std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v =
            (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<std::string> b64_decode(std::string_view text, std::string_view alphabet) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // With padding gone, a remainder of one character holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const auto pos = alphabet.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        // Older bits may shift out of the top: acc is unsigned, so that is well defined, and at
        // most the low 12 bits are still needed.
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        // A byte is emitted as soon as 8 bits are held, and the rest wait. For "Qw" the values 16
        // and 48 give 12 bits: 0x43 comes out and the last 4 bits are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Returns -1 for a character that is not a hex digit, which percent_decode uses to tell an escape
// from a plain '%'.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string to_hex(std::string_view raw) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Strips spaces and tabs but not CR or LF. The result is a view into the caller's text and must
// not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Reads a parameter value of a Content-Disposition or Content-Type header: a token or a
// quoted string whose backslash escapes stand for the character that follows.
std::string read_param_value(std::string_view& s) {
    // Consumes what it reads from s, so the caller goes on from the text after the value.
    std::string value;
    if (!s.empty() && s.front() == '"') {
        s.remove_prefix(1);
        while (!s.empty() && s.front() != '"') {
            // Drops the backslash and keeps the next character, even a quote: "a\"b" reads as a"b.
            // A backslash that is the last character left is kept as it is.
            if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
            value += s.front();
            s.remove_prefix(1);
        }
        if (!s.empty()) s.remove_prefix(1);
    } else {
        while (!s.empty() && s.front() != ';') {
            value += s.front();
            s.remove_prefix(1);
        }
        // The trimmed view points into value itself, so it is copied to a new string before value
        // is assigned.
        value = std::string(trim(value));
    }
    return value;
}

// Parameters after the first ';' of a header value, names lower-cased.
std::map<std::string, std::string> header_params(std::string_view value) {
    std::map<std::string, std::string> params;
    const auto semi = value.find(';');
    if (semi == std::string_view::npos) return params;
    std::string_view s = value.substr(semi + 1);
    while (!s.empty()) {
        s = trim(s);
        const auto eq = s.find('=');
        const auto next_semi = s.find(';');
        // A piece without '=' before its ';' is skipped rather than joined to the next name: in
        // "flag; name=x" the ';' at 4 precedes the '=' at 10, so parsing resumes at " name=x".
        if (eq == std::string_view::npos || (next_semi != std::string_view::npos && next_semi < eq)) {
            if (next_semi == std::string_view::npos) break;
            s.remove_prefix(next_semi + 1);
            continue;
        }
        std::string name(trim(s.substr(0, eq)));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.remove_prefix(eq + 1);
        s = trim(s);
        // The value is read before the next ';' is searched for, so a quoted "a;b" stays whole. A
        // repeated name keeps its last value.
        params[name] = read_param_value(s);
        const auto after = s.find(';');
        if (after == std::string_view::npos) break;
        s.remove_prefix(after + 1);
    }
    return params;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

std::map<std::string, std::string> Request::query_params() const { return parse_form(query); }

Reply json_reply(unsigned status, const nlohmann::json& body) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    // Names set through the control surface may hold any bytes; they must not stop a reply.
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

Reply error_reply(unsigned status, std::string_view message, const nlohmann::json& extra) {
    nlohmann::json body = {{"error", std::string(message)}};
    if (extra.is_object()) {
        // Extra members are written last, so an "error" key in extra replaces the message.
        for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    }
    return json_reply(status, body);
}

Reply empty_reply(unsigned status) {
    Reply r;
    r.status = status;
    return r;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so bytes go through unsigned
        // char first.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string sha256_raw(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 indisponible");
    }
    // The digest is 32 raw bytes that may include NUL, so the string is built with an explicit
    // length.
    return std::string(reinterpret_cast<const char*>(digest.data()), len);
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256_raw(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &len) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 indisponible");
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), len);
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // Asking for zero bytes returns an empty string without calling RAND_bytes.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("générateur aléatoire indisponible");
    }
    return out;
}

std::string random_hex(std::size_t bytes) { return to_hex(random_bytes(bytes)); }

std::string random_token(std::size_t bytes) { return base64url_encode(random_bytes(bytes)); }

std::string new_uuid() {
    std::string b = random_bytes(16);
    // Sets the version and variant bits and leaves the rest random: byte 6 gets high nibble 4
    // (0xAB becomes 0x4B) and byte 8 gets top bits 10 (0xFF becomes 0xBF). In hex they open the
    // third and fourth groups.
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    const std::string h = to_hex(b);
    return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                       h.substr(20));
}

std::string base64url_encode(std::string_view data) { return b64_encode(data, kB64Url, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return b64_decode(text, kB64Url); }
std::string base64_encode(std::string_view data) { return b64_encode(data, kB64Std, true); }
std::optional<std::string> base64_decode(std::string_view text) { return b64_decode(text, kB64Std); }

std::string form_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Other bytes become '%' and two upper-case digits, so "1/2 a" gives "1%2F2+a". UTF-8 text
        // is escaped byte by byte.
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        // Each pair adds at least '=', so a non-empty out means that a pair came before, even one
        // with an empty key and value.
        if (!out.empty()) out += '&';
        out += form_encode(k);
        out += '=';
        out += form_encode(v);
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_space) {
            // A '+' becomes a space when the caller asks for form rules; otherwise it stays a
            // plus.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, 'A'. A '%' without two hex digits after it is copied
            // unchanged, and decoded output is not scanned again, so "%2541" ends as "%41".
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::map<std::string, std::string> parse_form(std::string_view body) {
    std::map<std::string, std::string> out;
    while (!body.empty()) {
        const auto amp = body.find('&');
        // Splitting comes before decoding, so an escaped '&' or '=' stays inside its key or value.
        // "a=1&b&a=2" gives a = "2" and b = "", and empty pieces are skipped.
        const std::string_view piece = body.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                out[percent_decode(piece, true)] = "";
            } else {
                out[percent_decode(piece.substr(0, eq), true)] = percent_decode(piece.substr(eq + 1), true);
            }
        }
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return out;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    std::int64_t secs = us / 1'000'000;
    std::int64_t frac = us % 1'000'000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives
    // frac -1 and secs 0, corrected to 999999 and -1, which prints as 23:59:59.999999 on 31
    // December 1969.
    if (frac < 0) {
        frac += 1'000'000;
        secs -= 1;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const auto semi = content_type.find(';');
    // Without a ';' the substr takes the whole value. The media type is compared without regard to
    // case, while the boundary keeps its case.
    if (!iequals(trim(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
    const auto params = header_params(content_type);
    const auto it = params.find("boundary");
    if (it == params.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<std::vector<FormPart>> parse_multipart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    // The CRLF before a delimiter belongs to the delimiter, so it is left out of the part's
    // content.
    const std::string next_delimiter = "\r\n" + delimiter;
    std::vector<FormPart> parts;

    // The first delimiter may follow a preamble; later ones are always preceded by CRLF.
    std::size_t pos;
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = delimiter.size();
    } else {
        const auto first = body.find(next_delimiter);
        if (first == std::string_view::npos) return std::nullopt;
        pos = first + next_delimiter.size();
    }
    while (true) {
        if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
        // Transport padding after the delimiter is allowed before its CRLF.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
        const auto headers_end = body.find("\r\n\r\n", pos);
        // A CRLF right here means an empty header block. It must be told apart first, because
        // headers_end could then be a blank line inside the content.
        const bool no_headers = body.substr(pos, 2) == "\r\n";
        if (!no_headers && headers_end == std::string_view::npos) return std::nullopt;
        const std::string_view header_block =
            no_headers ? std::string_view{} : body.substr(pos, headers_end - pos);
        pos = no_headers ? pos + 2 : headers_end + 4;

        FormPart part;
        bool has_disposition = false;
        std::string_view lines = header_block;
        while (!lines.empty()) {
            const auto eol = lines.find("\r\n");
            const std::string_view line = lines.substr(0, eol);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "Content-Disposition")) {
                const std::string_view value = trim(line.substr(colon + 1));
                const auto params = header_params(value);
                if (auto it = params.find("name"); it != params.end()) {
                    part.name = it->second;
                    has_disposition = true;
                }
                // filename stays empty when the parameter is absent, so a caller can tell that
                // from a filename given as "".
                if (auto it = params.find("filename"); it != params.end()) part.filename = it->second;
            }
            if (eol == std::string_view::npos) break;
            lines.remove_prefix(eol + 2);
        }
        // A part without a Content-Disposition name makes the whole body invalid, including the
        // parts already read.
        if (!has_disposition) return std::nullopt;

        // The search starts at the first content byte, so a delimiter found right there gives an
        // empty part. A body that ends without a further delimiter is refused.
        const auto end = body.find(next_delimiter, pos);
        if (end == std::string_view::npos) return std::nullopt;
        part.content = std::string(body.substr(pos, end - pos));
        parts.push_back(std::move(part));
        pos = end + next_delimiter.size();
    }
}

bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    // Tested before the single '*', which would otherwise match the first star of "**" and stop at
    // a slash.
    if (pattern.substr(0, 2) == "**") {
        const std::string_view rest = pattern.substr(2);
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (glob_match(rest, text.substr(i))) return true;
        }
        return false;
    }
    if (pattern.front() == '*') {
        const std::string_view rest = pattern.substr(1);
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (glob_match(rest, text.substr(i))) return true;
            if (i < text.size() && text[i] == '/') break;
        }
        return false;
    }
    if (text.empty() || pattern.front() != text.front()) return false;
    return glob_match(pattern.substr(1), text.substr(1));
}

}  // namespace zorvik::testing::fake
