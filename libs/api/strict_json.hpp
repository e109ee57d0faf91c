#pragma once

// Strict JSON reading of records, shared by every reader that must refuse what a lenient parser
// would accept: a record field given twice, a value of the wrong type or out of range, anything
// after the value. Values are read from JSON text (errors then carry a line and column) or from an
// already parsed nlohmann::json value (no position). The error texts follow one fixed wording
// ("missing field `x`", "invalid type: null, expected a string", ...) that callers show or store.

#include <nlohmann/json_fwd.hpp>

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::api::strict_json {

struct Error {
    std::string message;
    std::size_t line = 0;  // 1-based; 0 when the error carries no position
    std::size_t column = 0;

    // The message, followed by " at line {} column {}" when the error has a position.
    std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Stores a successful read into `target`, or passes the error on.
template <class T, class U>
Result<void> assign(T& target, Result<U>&& read) {
    if (!read) return std::unexpected(std::move(read.error()));
    target = std::move(*read);
    return {};
}

// What an absent field of a record becomes.
enum class Presence : std::uint8_t {
    Required,   // object form: "missing field `x`"; array form: the array is too short
    Optional,   // object form: absent; array form: the array is too short
    Defaulted,  // object and array forms: the field's default value
};

struct Field {
    std::string_view key;
    Presence presence;
};

enum class TokenKind : std::uint8_t {
    Null,
    Boolean,
    Signed,
    Unsigned,
    Float,
    String,
    ObjectBegin,
    Key,
    ObjectEnd,
    ArrayBegin,
    ArrayEnd,
    SyntaxError,
};

struct Token {
    TokenKind kind = TokenKind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    double float_value = 0.0;
    std::string text;      // string or key contents, or the message of a syntax error
    std::size_t end = 0;   // text source: byte offset just after the token
};

template <std::integral T>
constexpr std::string_view integer_type_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else static_assert(sizeof(T) == 0, "unsupported integer type");
}

// A cursor over one JSON value. Every read consumes exactly one value or fails; after a failure
// the reader must not be used any further.
class Reader {
public:
    // The text must stay alive as long as the reader.
    static Reader from_text(std::string_view text);
    static Reader from_value(const nlohmann::json& value);

    Result<std::string> string();
    Result<std::optional<std::string>> optional_string();
    Result<bool> boolean();
    // Any JSON number, integers converted.
    Result<double> number();

    template <std::integral T>
    Result<T> integer() {
        const Token& token = peek();
        if (token.kind == TokenKind::Unsigned) {
            if (token.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                advance();
                return static_cast<T>(token.unsigned_value);
            }
            return std::unexpected(out_of_range(integer_type_name<T>()));
        }
        if (token.kind == TokenKind::Signed) {
            const std::int64_t v = token.signed_value;
            const bool fits = std::in_range<T>(v);
            if (fits) {
                advance();
                return static_cast<T>(v);
            }
            return std::unexpected(out_of_range(integer_type_name<T>()));
        }
        return std::unexpected(invalid_type(integer_type_name<T>()));
    }

    template <std::integral T>
    Result<std::optional<T>> optional_integer() {
        if (take_null()) return std::optional<T>{};
        auto value = integer<T>();
        if (!value) return std::unexpected(std::move(value.error()));
        return std::optional<T>{*value};
    }

    // Consumes a null when a null comes next.
    bool take_null();

    // Skips one value of any kind.
    Result<void> skip();

    // Reads a record, either as an object whose keys are matched exactly against `fields` (other
    // keys are skipped with their values, a field given twice is refused, the first missing
    // required field in declared order is reported) or as an array of the field values in declared
    // order. `read_field(reader, index)` must read the value of fields[index] and return Result<void>.
    // A record has at most 64 fields.
    template <class ReadField>
    Result<void> record(std::string_view name, std::span<const Field> fields, ReadField&& read_field) {
        assert(fields.size() <= 64);
        const Token& first = peek();
        if (first.kind == TokenKind::ObjectBegin) {
            advance();
            std::uint64_t seen = 0;
            for (;;) {
                const Token& token = peek();
                if (token.kind == TokenKind::ObjectEnd) {
                    advance();
                    break;
                }
                if (token.kind != TokenKind::Key) return std::unexpected(unexpected_token());
                const std::optional<std::size_t> index = field_index(fields, token.text);
                if (!index) {
                    advance();
                    if (auto skipped = skip(); !skipped) return skipped;
                    continue;
                }
                const std::uint64_t bit = std::uint64_t{1} << *index;
                if ((seen & bit) != 0) return std::unexpected(duplicate_field(fields[*index].key));
                seen |= bit;
                advance();
                if (auto read = read_field(*this, *index); !read) return read;
            }
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].presence == Presence::Required && (seen & (std::uint64_t{1} << i)) == 0) {
                    return std::unexpected(missing_field(fields[i].key));
                }
            }
            return {};
        }
        if (first.kind == TokenKind::ArrayBegin) {
            advance();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const Token& token = peek();
                if (token.kind == TokenKind::SyntaxError) return std::unexpected(unexpected_token());
                if (token.kind == TokenKind::ArrayEnd) {
                    if (fields[i].presence == Presence::Defaulted) continue;
                    return std::unexpected(array_too_short(i, name, fields.size()));
                }
                if (auto read = read_field(*this, i); !read) return read;
            }
            return end_of_record_array(fields.size());
        }
        return std::unexpected(invalid_type(std::string("struct ").append(name)));
    }

    // Reads a record given as an object only: the array form is refused as a value of the wrong
    // type, for texts whose records are never positional.
    template <class ReadField>
    Result<void> object_record(std::string_view name, std::span<const Field> fields, ReadField&& read_field) {
        if (peek().kind == TokenKind::ArrayBegin) {
            return std::unexpected(invalid_type(std::string("struct ").append(name)));
        }
        return record(name, fields, std::forward<ReadField>(read_field));
    }

    // Reads an array; `read_element(reader)` reads one element and returns Result<void>.
    template <class ReadElement>
    Result<void> sequence(ReadElement&& read_element) {
        if (peek().kind != TokenKind::ArrayBegin) return std::unexpected(invalid_type("a sequence"));
        advance();
        for (;;) {
            const TokenKind kind = peek().kind;
            if (kind == TokenKind::ArrayEnd) {
                advance();
                return {};
            }
            if (kind == TokenKind::SyntaxError) return std::unexpected(unexpected_token());
            if (auto read = read_element(*this); !read) return read;
        }
    }

    // Reads a variant without data: its name as a string, or an object with exactly one key, the
    // name, whose value is null. Returns the index of the name in `names`.
    Result<std::size_t> unit_variant(std::span<const std::string_view> names);

    // Text source: succeeds when nothing but whitespace follows the value that was read.
    Result<void> finish();

    // Errors positioned at the value that comes next.
    Error invalid_type(std::string_view expected) const;
    Error invalid_value(std::string_view unexpected, std::string_view expected) const;

private:
    Reader() = default;

    const Token& peek() const;
    void advance();
    static std::optional<std::size_t> field_index(std::span<const Field> fields, std::string_view key);

    Error positioned(std::string message, std::size_t offset) const;
    Error at_next(std::string message) const;       // after the token that comes next
    Error at_consumed(std::string message) const;   // after the last consumed token
    Error unexpected_token() const;                 // the syntax error that comes next, or a generic one
    Error out_of_range(std::string_view expected) const;
    Error duplicate_field(std::string_view key) const;
    Error missing_field(std::string_view key) const;
    Error array_too_short(std::size_t present, std::string_view name, std::size_t count) const;
    Result<void> end_of_record_array(std::size_t count);

    std::vector<Token> tokens_;
    std::size_t next_ = 0;
    std::size_t consumed_end_ = 0;
    std::string_view text_;
    bool from_text_ = false;
};

// Renders a value found where another was expected: "null", "boolean `true`", "integer `5`",
// "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Token& token);

// Appends s as a JSON string literal with the standard escapes.
void append_json_string(std::string& out, std::string_view s);

}  // namespace zorvik::api::strict_json
