#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace zorvik::sync {

// An error of the strict JSON readers: the message and where in the text it arose.
struct JsonError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    // "{message} at line {line} column {column}".
    std::string text() const;
    bool operator==(const JsonError&) const = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// A pull reader over JSON text for records with a fixed shape. It keeps the position of every
// fault (line from 1, column in bytes from the start of the line) and reports type and range
// faults in the same words for every record it reads.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // A number as written: an integer that fits 64 bits, or anything else as a double.
    struct Number {
        std::variant<std::uint64_t, std::int64_t, double> value;  // int64 only for negatives
    };

    // Skips JSON white space (space, tab, line feed, carriage return) and answers the next
    // byte, or 0 at the end of the text.
    char peek_after_space();
    // Consumes one byte already seen by `peek_after_space`.
    void bump() { ++pos_; }

    JsonResult<std::string> read_string();  // the next byte must be '"'
    JsonResult<Number> read_number();       // the next byte must be '-' or a digit
    // Reads and discards one whole value of any kind.
    JsonResult<void> skip_value();

    // Typed reads of the next value (white space first), with the reader's own error words.
    JsonResult<std::string> expect_string(std::string_view expected);
    JsonResult<std::uint32_t> expect_u32();
    JsonResult<std::int64_t> expect_i64();

    // Fails unless only white space remains.
    JsonResult<void> expect_end();

    // An error positioned after the bytes read so far, or at the byte about to be read.
    JsonError error(std::string message) const;
    JsonError peek_error(std::string message) const;

    // How a value that was found is named in a type error, e.g. "string \"x\"" or "map";
    // reads nothing past the value's first token.
    JsonResult<std::string> describe_unexpected();

private:
    JsonResult<void> skip_value_at(int depth);
    JsonResult<void> read_literal(std::string_view rest);

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace zorvik::sync
