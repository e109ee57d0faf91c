/*
 * Reads JSON from a text view by moving a single cursor, pos_, forward on demand. A caller asks
 * for a string, a u32 or an i64, or skips a value of whatever type, and finishes with
 * expect_end(). Each failure comes back as a JsonError with a line and column worked out from the
 * cursor, which is why the point where reading stops matters throughout. When a value has the
 * wrong type, it is read and described so that the message can name what was found. The cursor is
 * not rewound after a failure.
 */
#include "sync/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zorvik::sync {

namespace {

// Bounds the recursion of skip_value_at() and so its stack use: 128 nested containers are accepted
// and the 129th is refused.
constexpr int kMaxDepth = 128;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects a code point up to 0x10FFFF that is not a surrogate, which the escape handling in
// read_string() ensures. For example 0xE9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 |
// 0x29 gives A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string render_float(double v) {
    std::string s = fmt::format("{}", v);
    // fmt prints 1.0 as "1", which would read like an integer in a message, so ".0" is added
    // unless a point or an exponent is already there.
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Depends on read_number() storing non-negative integers as uint64 and int64 only for values below
// zero.
std::string describe_number(const JsonReader::Number& n) {
    if (auto* u = std::get_if<std::uint64_t>(&n.value)) return fmt::format("integer `{}`", *u);
    if (auto* i = std::get_if<std::int64_t>(&n.value)) return fmt::format("integer `{}`", *i);
    return fmt::format("floating point `{}`", render_float(std::get<double>(n.value)));
}

}  // namespace

std::string JsonError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

JsonError JsonReader::error(std::string message) const {
    const std::size_t i = std::min(pos_, text_.size());
    const std::size_t nl = i == 0 ? std::string_view::npos : text_.substr(0, i).rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line = 1;
    for (std::size_t k = 0; k < line_start; ++k) line += text_[k] == '\n';
    return {std::move(message), line, i - line_start};
}

// For a byte that was looked at but not consumed: a copy of the reader steps one past it, so the
// column names that byte, while the real cursor stays put.
JsonError JsonReader::peek_error(std::string message) const {
    JsonReader at(*this);
    at.pos_ = std::min(text_.size(), pos_ + 1);
    return at.error(std::move(message));
}

char JsonReader::peek_after_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    // The returned byte is not consumed. '\0' stands for the end of the text.
    return pos_ < text_.size() ? text_[pos_] : '\0';
}

// Must be called with the cursor on the opening quote, and leaves it just after the closing one.
// Escapes are decoded on the way and other bytes from 0x20 up are copied unchanged.
JsonResult<std::string> JsonReader::read_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char c = text_[pos_++];
        if (c == '"') return out;
        // Without the cast, bytes of multi-byte UTF-8 characters would be negative where char is
        // signed, and would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char e = text_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // Reads exactly four hex digits in either case. It is a lambda because a character
                // outside the basic plane needs it twice, once for each half of the pair.
                auto hex4 = [&]() -> JsonResult<std::uint32_t> {
                    if (pos_ + 4 > text_.size()) {
                        // Moves to the end first so that the error points there and not at the
                        // start of the cut-off escape.
                        pos_ = text_.size();
                        return std::unexpected(error("EOF while parsing a string"));
                    }
                    std::uint32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const char h = text_[pos_++];
                        int d = is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                      : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                                               : -1;
                        if (d < 0) return std::unexpected(error("invalid escape"));
                        v = v * 16 + static_cast<std::uint32_t>(d);
                    }
                    return v;
                };
                auto cp = hex4();
                if (!cp) return std::unexpected(cp.error());
                // A low surrogate has meaning only as the second half of a pair, so one met first
                // is an error.
                if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                }
                if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                    // The second escape must follow at once. The length test comes first so that
                    // neither byte is read past the end.
                    if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return std::unexpected(error("unexpected end of hex escape"));
                    }
                    // Each half carries ten bits. For D83D followed by DE00 the sum is 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600, which append_utf8() then writes as four
                    // bytes.
                    pos_ += 2;
                    auto low = hex4();
                    if (!low) return std::unexpected(low.error());
                    if (*low < 0xDC00 || *low > 0xDFFF) {
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    }
                    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, *cp);
                break;
            }
            default:
                return std::unexpected(error("invalid escape"));
        }
    }
}

// Must be called with the cursor on a minus sign or a digit. It first checks the literal against
// the JSON grammar while moving the cursor, then converts the exact span it covered.
JsonResult<JsonReader::Number> JsonReader::read_number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    // JSON allows no leading zeros, so 0 and 0.5 pass while 01 fails at its second digit.
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    } else {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    // Decided by spelling, not by value: 1.0 and 1e2 become doubles, and the integer readers
    // therefore refuse them.
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    if (integral) {
        const std::string_view digits = negative ? literal.substr(1) : literal;
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        // from_chars reports an error when the digits exceed 64 bits; control then falls through
        // to the double conversion.
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            if (!negative) return Number{magnitude};
            // -0 is stored as unsigned zero, so int64 is used only for numbers below zero.
            if (magnitude == 0) return Number{std::uint64_t{0}};
            // The lowest int64 has a magnitude of 2^63, one more than the highest int64, so it
            // can't be produced by negating a positive one and is chosen directly. Anything below
            // it becomes a double.
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (magnitude <= kMinMagnitude) {
                const std::int64_t v = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                  : -static_cast<std::int64_t>(magnitude);
                return Number{v};
            }
        }
        // Too large for 64 bits: read as a double like any other non-integer.
    }
    // strtod needs a terminating null, which a view into the middle of the text does not have.
    const std::string owned(literal);
    const double v = std::strtod(owned.c_str(), nullptr);
    // A literal such as 1e400 overflows to infinity and is rejected here; one too small for a
    // double is not an error.
    if (!std::isfinite(v)) return std::unexpected(error("number out of range"));
    return Number{v};
}

// Takes the letters after the first one, which the caller has already matched by peeking. The byte
// behind the word is left unread for whichever check comes next.
JsonResult<void> JsonReader::read_literal(std::string_view rest) {
    ++pos_;  // first letter, already matched
    for (char want : rest) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (text_[pos_++] != want) return std::unexpected(error("expected ident"));
    }
    return {};
}

JsonResult<void> JsonReader::skip_value() { return skip_value_at(0); }

// Checks the full syntax of the value it passes over, so skipped parts of a document must be
// well-formed too. Scalars go through the same readers as wanted values, and their results are
// dropped.
JsonResult<void> JsonReader::skip_value_at(int depth) {
    const char c = peek_after_space();
    switch (c) {
        case '\0':
            return std::unexpected(error("EOF while parsing a value"));
        case 'n':
            return read_literal("ull");
        case 't':
            return read_literal("rue");
        case 'f':
            return read_literal("alse");
        case '"': {
            auto s = read_string();
            if (!s) return std::unexpected(s.error());
            return {};
        }
        case '[':
        case '{': {
            // Tested before the bracket is consumed; depth counts the containers already open
            // around this one.
            if (depth + 1 > kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
            const bool object = c == '{';
            const char close = object ? '}' : ']';
            bump();
            bool first = true;
            for (;;) {
                char next = peek_after_space();
                if (next == '\0') {
                    return std::unexpected(error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
                }
                if (next == close) {
                    // first turns false only after a comma, so [] is accepted while [1,] is
                    // refused at its closing bracket.
                    if (!first) {
                        // only reached right after a comma
                        return std::unexpected(peek_error("trailing comma"));
                    }
                    bump();
                    return {};
                }
                if (object) {
                    // Inside an object each round reads a key and a colon before the value; arrays
                    // go straight to the value.
                    if (next != '"') return std::unexpected(peek_error("key must be a string"));
                    if (auto key = read_string(); !key) return std::unexpected(key.error());
                    char colon = peek_after_space();
                    if (colon == '\0') return std::unexpected(error("EOF while parsing an object"));
                    if (colon != ':') return std::unexpected(peek_error("expected `:`"));
                    bump();
                }
                if (auto v = skip_value_at(depth + 1); !v) return v;
                next = peek_after_space();
                if (next == ',') {
                    bump();
                    first = false;
                    continue;
                }
                // Closing after a value is handled here, separately from the check at the top of
                // the loop, because no comma precedes it.
                if (next == close) {
                    bump();
                    return {};
                }
                if (next == '\0') {
                    return std::unexpected(error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
                }
                return std::unexpected(peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
            }
        }
        default:
            if (c == '-' || is_digit(c)) {
                auto n = read_number();
                if (!n) return std::unexpected(n.error());
                return {};
            }
            return std::unexpected(peek_error("expected value"));
    }
}

// Names the value at the cursor for an "invalid type" message. Scalars are consumed, so the
// error's column falls at their end; for an array or object the opening bracket stays unread. If
// the value itself is malformed, that syntax error is returned instead and the expect functions
// pass it on.
JsonResult<std::string> JsonReader::describe_unexpected() {
    const char c = peek_after_space();
    switch (c) {
        case '\0':
            return std::unexpected(error("EOF while parsing a value"));
        case 'n':
            if (auto l = read_literal("ull"); !l) return std::unexpected(l.error());
            return std::string("null");
        case 't':
            if (auto l = read_literal("rue"); !l) return std::unexpected(l.error());
            return std::string("boolean `true`");
        case 'f':
            if (auto l = read_literal("alse"); !l) return std::unexpected(l.error());
            return std::string("boolean `false`");
        case '"': {
            auto s = read_string();
            if (!s) return std::unexpected(s.error());
            return fmt::format("string \"{}\"", *s);
        }
        case '[':
            return std::string("sequence");
        case '{':
            return std::string("map");
        default:
            if (c == '-' || is_digit(c)) {
                auto n = read_number();
                if (!n) return std::unexpected(n.error());
                return describe_number(*n);
            }
            return std::unexpected(peek_error("expected value"));
    }
}

// The expected text completes the message, as in "invalid type: null, expected ..." followed by
// the caller's wording.
JsonResult<std::string> JsonReader::expect_string(std::string_view expected) {
    if (peek_after_space() == '"') return read_string();
    auto found = describe_unexpected();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(error(fmt::format("invalid type: {}, expected {}", *found, expected)));
}

// Separates two failures: an integer outside the range is an invalid value, while a fraction or a
// non-number is an invalid type. So 4294967296 and -1 give "invalid value", and 1.0 gives "invalid
// type".
JsonResult<std::uint32_t> JsonReader::expect_u32() {
    const char c = peek_after_space();
    if (c == '-' || is_digit(c)) {
        auto n = read_number();
        if (!n) return std::unexpected(n.error());
        if (auto* u = std::get_if<std::uint64_t>(&n->value)) {
            if (*u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*u);
        }
        if (std::holds_alternative<double>(n->value)) {
            return std::unexpected(error(fmt::format("invalid type: {}, expected u32", describe_number(*n))));
        }
        return std::unexpected(error(fmt::format("invalid value: {}, expected u32", describe_number(*n))));
    }
    auto found = describe_unexpected();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(error(fmt::format("invalid type: {}, expected u32", *found)));
}

JsonResult<std::int64_t> JsonReader::expect_i64() {
    const char c = peek_after_space();
    if (c == '-' || is_digit(c)) {
        auto n = read_number();
        if (!n) return std::unexpected(n.error());
        // Negative integers arrive as int64 and fit as they are. The others arrive unsigned and
        // have to be checked against the int64 maximum before the cast.
        if (auto* i = std::get_if<std::int64_t>(&n->value)) return *i;
        if (auto* u = std::get_if<std::uint64_t>(&n->value)) {
            if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(*u);
            }
            return std::unexpected(error(fmt::format("invalid value: {}, expected i64", describe_number(*n))));
        }
        // Only the double case is left here, which includes integers too large for 64 bits.
        return std::unexpected(error(fmt::format("invalid type: {}, expected i64", describe_number(*n))));
    }
    auto found = describe_unexpected();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(error(fmt::format("invalid type: {}, expected i64", *found)));
}

// To be called after the last value: trailing whitespace is accepted, and other leftover text is
// reported at its first byte.
JsonResult<void> JsonReader::expect_end() {
    if (peek_after_space() != '\0') return std::unexpected(peek_error("trailing characters"));
    return {};
}

}  // namespace zorvik::sync
