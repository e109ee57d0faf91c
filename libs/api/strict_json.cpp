/*
 * Turns JSON text or an already parsed value into one flat list of tokens, which Reader then walks
 * with a cursor. from_text runs the nlohmann SAX parser over a counting iterator, so that tokens
 * know the byte where they end; from_value walks the tree and records no positions. A syntax error
 * becomes a token as well and surfaces only when reading reaches it, so finish has to be called
 * after the last value. Typed reads look at the next token with peek, and errors take their line
 * and column from the token offsets.
 */
#include "api/strict_json.hpp"

#include "api/debug_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <iterator>
#include <utility>

namespace zorvik::api::strict_json {
namespace {

// Input iterator over the text that publishes how many bytes the parser has taken so far; the
// parser copies its iterators, so the count lives outside.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* base, const char* position, std::size_t* consumed)
        : base_(base), position_(position), consumed_(consumed) {}

    reference operator*() const { return *position_; }
    CountingIterator& operator++() {
        // The count is the distance from the start of the text, not a running sum, so a copy that
        // advances publishes a correct absolute offset.
        ++position_;
        *consumed_ = static_cast<std::size_t>(position_ - base_);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator copy = *this;
        ++*this;
        return copy;
    }
    // Only positions are compared: the end iterator is never advanced and so never touches the
    // shared count.
    bool operator==(const CountingIterator& other) const { return position_ == other.position_; }

private:
    const char* base_ = nullptr;
    const char* position_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Collects the parser's events as tokens, each with the byte offset where it ends.
class Tokenizer {
public:
    Tokenizer(std::string_view text, std::vector<Token>& tokens) : text_(text), tokens_(tokens) {}

    // The iterators write through this pointer, so the tokenizer has to stay where it is until the
    // parse is over.
    std::size_t* consumed() { return &consumed_; }

    bool null() { return push(TokenKind::Null); }
    bool boolean(bool value) {
        push(TokenKind::Boolean);
        tokens_.back().boolean = value;
        return true;
    }
    bool number_integer(std::int64_t value) {
        push_number(TokenKind::Signed);
        tokens_.back().signed_value = value;
        return true;
    }
    bool number_unsigned(std::uint64_t value) {
        push_number(TokenKind::Unsigned);
        tokens_.back().unsigned_value = value;
        return true;
    }
    // The number's source text is ignored; push_number finds its extent in the original text.
    bool number_float(double value, const std::string&) {
        push_number(TokenKind::Float);
        tokens_.back().float_value = value;
        return true;
    }
    bool string(std::string& value) {
        push(TokenKind::String);
        tokens_.back().text = std::move(value);
        return true;
    }
    bool binary(nlohmann::json::binary_t&) { return true; }  // JSON text never holds binary values
    bool start_object(std::size_t) { return push(TokenKind::ObjectBegin); }
    bool key(std::string& value) {
        push(TokenKind::Key);
        tokens_.back().text = std::move(value);
        return true;
    }
    bool end_object() { return push(TokenKind::ObjectEnd); }
    bool start_array(std::size_t) { return push(TokenKind::ArrayBegin); }
    bool end_array() { return push(TokenKind::ArrayEnd); }
    // The library's own position is ignored in favour of the offset worked out from the tokens.
    // Returning false stops the parser, which leaves the error as the last token.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        const auto [message, offset] = describe_syntax_error(error.what());
        push(TokenKind::SyntaxError);
        tokens_.back().text = message;
        tokens_.back().end = offset;
        return false;
    }

    // An exception thrown during the parse ends up as a token too, so the reader reports it the
    // same way as a syntax error instead of throwing.
    void internal_error(std::string message) {
        push(TokenKind::SyntaxError);
        tokens_.back().text = std::move(message);
    }

private:
    // Turns the parser's syntax error into the reader's wording and the byte offset it points
    // after: the byte where a token went wrong, the end of the text, or the first byte of a token
    // that is well formed but not allowed where it stands.
    std::pair<std::string, std::size_t> describe_syntax_error(std::string_view what) const {
        // The cases below are told apart by the wording of nlohmann's messages, so a library
        // version that rewords them changes which case is chosen.
        const auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
        // SyntaxError stands for "no previous token" here, since a real one ends the parse and
        // cannot come before another.
        const TokenKind previous = tokens_.empty() ? TokenKind::SyntaxError : tokens_.back().kind;

        // Where the offending token starts: after the previous token, its whitespace and, where
        // the parser had taken one, a ',' or ':'.
        const bool after_separator = !has("; expected end of input") && !has("while parsing object separator") &&
                                     !has("while parsing object -") && !has("while parsing array -") &&
                                     previous != TokenKind::ObjectBegin && previous != TokenKind::ArrayBegin &&
                                     !tokens_.empty();
        std::size_t start = tokens_.empty() ? 0 : tokens_.back().end;
        const auto skip_whitespace = [&] {
            while (start < text_.size() && is_json_whitespace(text_[start])) ++start;
        };
        skip_whitespace();
        bool skipped_comma = false;
        // In `{"a":1,}` the number ends at byte 6, where the comma stands; stepping over it puts
        // `start` on the `}` at byte 7, and the result is "trailing comma" with offset 8.
        if (after_separator && start < text_.size() && (text_[start] == ',' || text_[start] == ':')) {
            skipped_comma = text_[start] == ',';
            ++start;
            skip_whitespace();
        }
        const char first = start < text_.size() ? text_[start] : '\0';
        // One past the token's first byte, which makes the column count from 1; at the end of the
        // text it stays at the text's size.
        const std::size_t at_token = std::min(start + 1, text_.size());

        // An overflow such as `1e999` comes as a different exception, without the "while parsing"
        // wording, so it is tested first.
        if (has("number overflow")) return {"number out of range", consumed_};
        // The leading "; " matters: "unexpected end of input" contains the same words and must
        // reach the next test instead.
        if (has("; expected end of input")) return {"trailing characters", at_token};
        if (has("unexpected end of input")) {
            if (has("while parsing object")) return {"EOF while parsing an object", consumed_};
            // After a lone `[` the library says it was parsing a value, so only the previous token
            // shows that the list was just opened. `[1,` has a number before it and gives "EOF
            // while parsing a value".
            if (has("while parsing array") || previous == TokenKind::ArrayBegin) return {"EOF while parsing a list", consumed_};
            return {"EOF while parsing a value", consumed_};
        }
        // Tested before the lexer errors: in `{x` the lexer fails on the `x`, but the fault to
        // report is that no string stands there. When the first byte is a quote, the failure lies
        // inside the key and the lexer cases below describe it.
        if (has("while parsing object key") && first != '"') {
            return {skipped_comma && first == '}' ? "trailing comma" : "key must be a string", at_token};
        }
        if (has("; last read: ")) {
            // The lexer stopped inside a token.
            if (has("missing closing quote")) return {"EOF while parsing a string", consumed_};
            if (has("control character")) {
                return {"control character (\\u0000-\\u001F) found while parsing a string", consumed_};
            }
            if (has("forbidden character after backslash") || has("must be followed by 4 hex digits")) {
                return {"invalid escape", consumed_};
            }
            if (has("surrogate") || has("ill-formed UTF-8")) return {"invalid unicode code point", consumed_};
            if (has("invalid number")) return {"invalid number", consumed_};
            // A first letter of `true`, `false` or `null` means a misspelt literal; other bytes
            // could not have begun a value at all.
            if (first == 't' || first == 'f' || first == 'n') return {"expected ident", consumed_};
            return {"expected value", consumed_};
        }
        if (has("while parsing object key")) {
            return {skipped_comma && first == '}' ? "trailing comma" : "key must be a string", at_token};
        }
        // "while parsing object" is also a prefix of the separator and key messages, so the
        // narrower tests have to come before the wider one.
        if (has("while parsing object separator")) return {"expected `:`", at_token};
        if (has("while parsing object")) return {"expected `,` or `}`", at_token};
        if (has("while parsing array")) return {"expected `,` or `]`", at_token};
        // `[1,]` ends here: the comma at byte 2 is skipped, `]` is found at byte 3, and the offset
        // is 4.
        if (skipped_comma && first == ']') return {"trailing comma", at_token};
        return {"expected value", at_token};
    }

    bool push(TokenKind kind) {
        Token& token = tokens_.emplace_back();
        token.kind = kind;
        // Right for strings, literals and brackets, where the parser stops on their last byte;
        // numbers and syntax errors overwrite it afterwards.
        token.end = consumed_;
        return true;
    }

    // The parser reads one byte past a number before it reports it; find the number's own end
    // from its start, which follows the previous token after whitespace and one ',' or ':'.
    void push_number(TokenKind kind) {
        // In `[12, 3]` the first number starts at byte 1 and ends at 3, although the parser has by
        // then taken the comma and counts 4. The second starts the search at 3, passes the comma
        // and the space, and ends at 6.
        std::size_t i = tokens_.empty() ? 0 : tokens_.back().end;
        while (i < text_.size() && (is_json_whitespace(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
        const auto digits = [&] {
            while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
        };
        // The parser has already accepted the number, so this only measures its length and checks
        // nothing about its form.
        if (i < text_.size() && text_[i] == '-') ++i;
        digits();
        if (i < text_.size() && text_[i] == '.') {
            ++i;
            digits();
        }
        if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
            ++i;
            if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
            digits();
        }
        push(kind);
        // Set after push, which stored the parser's count; the next number and the error offsets
        // start from this value.
        tokens_.back().end = i;
    }

    std::string_view text_;
    std::vector<Token>& tokens_;
    std::size_t consumed_ = 0;
};

// Gives the same token sequence the text parser would, without end offsets: `{"a":[true]}` becomes
// ObjectBegin, Key, ArrayBegin, Boolean, ArrayEnd, ObjectEnd. Frames point into the tree, which
// has to stay unchanged during the walk.
void tokenize_value(const nlohmann::json& root, std::vector<Token>& tokens) {
    // Iterative walk: a deeply nested value must not exhaust the stack.
    struct Frame {
        const nlohmann::json* container;
        nlohmann::json::const_iterator position;
    };
    std::vector<Frame> stack;
    // Writes a scalar whole, but for an object or array only the opening token; the loop below
    // emits its members and the closing token.
    const auto emit_scalar_or_open = [&](const nlohmann::json& value) {
        Token& token = tokens.emplace_back();
        switch (value.type()) {
            case nlohmann::json::value_t::null:
            case nlohmann::json::value_t::discarded:
                token.kind = TokenKind::Null;
                break;
            case nlohmann::json::value_t::boolean:
                token.kind = TokenKind::Boolean;
                token.boolean = value.get<bool>();
                break;
            case nlohmann::json::value_t::number_integer:
                token.kind = TokenKind::Signed;
                token.signed_value = value.get<std::int64_t>();
                break;
            case nlohmann::json::value_t::number_unsigned:
                token.kind = TokenKind::Unsigned;
                token.unsigned_value = value.get<std::uint64_t>();
                break;
            case nlohmann::json::value_t::number_float:
                token.kind = TokenKind::Float;
                token.float_value = value.get<double>();
                break;
            case nlohmann::json::value_t::string:
                token.kind = TokenKind::String;
                token.text = value.get_ref<const std::string&>();
                break;
            case nlohmann::json::value_t::binary:
                // Never produced by the JSON text parser; seen as an array of bytes.
                token.kind = TokenKind::ArrayBegin;
                // Adding elements may move the vector's storage, so `token` must be complete
                // before this loop and not be touched after it.
                for (const std::uint8_t byte : value.get_binary()) {
                    Token& element = tokens.emplace_back();
                    element.kind = TokenKind::Unsigned;
                    element.unsigned_value = byte;
                }
                tokens.emplace_back().kind = TokenKind::ArrayEnd;
                break;
            case nlohmann::json::value_t::object:
                token.kind = TokenKind::ObjectBegin;
                stack.push_back({&value, value.cbegin()});
                break;
            case nlohmann::json::value_t::array:
                token.kind = TokenKind::ArrayBegin;
                stack.push_back({&value, value.cbegin()});
                break;
        }
    };
    emit_scalar_or_open(root);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.position == frame.container->cend()) {
            tokens.emplace_back().kind =
                frame.container->is_object() ? TokenKind::ObjectEnd : TokenKind::ArrayEnd;
            stack.pop_back();
            continue;
        }
        // The parent moves on before its child is emitted, so that it resumes at the next member
        // once the child's frame is popped.
        const auto current = frame.position++;
        if (frame.container->is_object()) {
            Token& key = tokens.emplace_back();
            key.kind = TokenKind::Key;
            key.text = current.key();
        }
        emit_scalar_or_open(*current);  // may push a frame: `frame` is not used afterwards
    }
}

std::string render_float(double value) {
    // Shortest text that reads back as the same number, in plain decimal notation, always with
    // a decimal point.
    char buffer[512];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text = ec == std::errc{} ? std::string(buffer, end) : fmt::format("{}", value);
    // 2.0 is written as "2" and becomes "2.0", which keeps it apart from an integer in messages.
    // The digit test leaves "inf" and "nan" as they are.
    if (text.find('.') == std::string::npos && text.find_first_of("0123456789") != std::string::npos) {
        text += ".0";
    }
    return text;
}

// Three names give "one of `a`, `b`, `c`"; two are joined with "or".
std::string expected_names(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

}  // namespace

std::string Error::text() const {
    // Line numbers start at 1, so 0 marks an error without a position, as from_value readers give.
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string describe_unexpected(const Token& token) {
    switch (token.kind) {
        case TokenKind::Null: return "null";
        case TokenKind::Boolean: return fmt::format("boolean `{}`", token.boolean ? "true" : "false");
        case TokenKind::Signed: return fmt::format("integer `{}`", token.signed_value);
        case TokenKind::Unsigned: return fmt::format("integer `{}`", token.unsigned_value);
        case TokenKind::Float: return fmt::format("floating point `{}`", render_float(token.float_value));
        case TokenKind::String: return "string " + debug_quote(token.text);
        case TokenKind::ArrayBegin: return "sequence";
        case TokenKind::ObjectBegin: return "map";
        case TokenKind::Key:
        case TokenKind::ObjectEnd:
        case TokenKind::ArrayEnd:
        case TokenKind::SyntaxError: break;
    }
    // Keys and closing brackets are not values, so a read that meets one where a value was wanted
    // names it this way.
    return "end of value";
}

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the `< 0x20` test and
        // be escaped; as unsigned they are copied through and UTF-8 stays intact.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// Does not fail itself: broken text gives a reader whose last token is the error. The reader keeps
// a view of the text for its positions, so the text has to outlive it.
Reader Reader::from_text(std::string_view text) {
    Reader reader;
    reader.text_ = text;
    reader.from_text_ = true;
    // The parser underneath would skip a leading byte-order mark, which is not JSON whitespace.
    if (text.starts_with("\xEF\xBB\xBF")) {
        Token refused;
        refused.kind = TokenKind::SyntaxError;
        refused.text = "expected value";
        refused.end = 1;
        reader.tokens_.push_back(std::move(refused));
        return reader;
    }
    Tokenizer tokenizer(text, reader.tokens_);
    try {
        const CountingIterator first(text.data(), text.data(), tokenizer.consumed());
        const CountingIterator last(text.data(), text.data() + text.size(), tokenizer.consumed());
        // The result is not needed, as a failed parse has already left its SyntaxError token. The
        // parser also refuses anything but whitespace after the first value.
        nlohmann::json::sax_parse(first, last, &tokenizer);
    } catch (const std::exception& e) {
        tokenizer.internal_error(e.what());
    }
    return reader;
}

Reader Reader::from_value(const nlohmann::json& value) {
    Reader reader;
    tokenize_value(value, reader.tokens_);
    return reader;
}

// Past the last token it returns a fixed SyntaxError token, so callers need no bounds check. Any
// other kind proves that `next_` is a valid index, which the direct uses of `tokens_[next_]` rely
// on.
const Token& Reader::peek() const {
    static const Token end_of_input = [] {
        Token token;
        token.kind = TokenKind::SyntaxError;
        token.text = "EOF while parsing a value";
        return token;
    }();
    return next_ < tokens_.size() ? tokens_[next_] : end_of_input;
}

void Reader::advance() {
    if (next_ < tokens_.size()) {
        // Remembered for errors about something absent, which have no token of their own to point
        // at.
        consumed_end_ = tokens_[next_].end;
        ++next_;
    }
}

std::optional<std::size_t> Reader::field_index(std::span<const Field> fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) return i;
    }
    return std::nullopt;
}

Error Reader::positioned(std::string message, std::size_t offset) const {
    Error error{std::move(message)};
    if (!from_text_) return error;
    // The column is computed from the offset itself, so an offset beyond the text must be cut back
    // first.
    offset = std::min(offset, text_.size());
    const std::string_view before = text_.substr(0, offset);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    error.line = 1;
    for (std::size_t i = 0; i < line_start; ++i) {
        if (before[i] == '\n') ++error.line;
    }
    error.column = offset - line_start;
    return error;
}

Error Reader::at_next(std::string message) const { return positioned(std::move(message), peek().end); }

Error Reader::at_consumed(std::string message) const { return positioned(std::move(message), consumed_end_); }

Error Reader::unexpected_token() const {
    const Token& token = peek();
    if (token.kind == TokenKind::SyntaxError) {
        // The fixed token from peek has no place in the text, so the end of the text is used for
        // it.
        return positioned(token.text, next_ < tokens_.size() ? token.end : text_.size());
    }
    return at_next("expected value");
}

Error Reader::invalid_type(std::string_view expected) const {
    // Broken JSON takes precedence: where no token could be read, a type complaint would hide the
    // syntax error.
    if (peek().kind == TokenKind::SyntaxError) return unexpected_token();
    return at_next(fmt::format("invalid type: {}, expected {}", describe_unexpected(peek()), expected));
}

Error Reader::invalid_value(std::string_view unexpected, std::string_view expected) const {
    return at_next(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

// Meant for a token of the right kind whose value does not fit; it has to be called before
// advance, since both the value and the position come from the next token. A 300 reads "invalid
// value: integer `300`, expected ...".
Error Reader::out_of_range(std::string_view expected) const {
    return invalid_value(describe_unexpected(peek()), expected);
}

Error Reader::duplicate_field(std::string_view key) const {
    return at_next(fmt::format("duplicate field `{}`", key));
}

Error Reader::missing_field(std::string_view key) const {
    return at_consumed(fmt::format("missing field `{}`", key));
}

Error Reader::array_too_short(std::size_t present, std::string_view name, std::size_t count) const {
    return at_next(fmt::format("invalid length {}, expected struct {} with {} elements", present, name, count));
}

// Called once `count` elements have been read. In text the error points into the surplus: for
// `[1,2,3,4]` and a count of 3, reading stopped at byte 6, the comma is passed, and the column is
// 8.
Result<void> Reader::end_of_record_array(std::size_t count) {
    const Token& token = peek();
    if (token.kind == TokenKind::ArrayEnd) {
        advance();
        return {};
    }
    if (token.kind == TokenKind::SyntaxError) return std::unexpected(unexpected_token());
    if (from_text_) {
        // Point at the first byte of the extra element.
        std::size_t i = consumed_end_;
        while (i < text_.size() && (is_json_whitespace(text_[i]) || text_[i] == ',')) ++i;
        return std::unexpected(positioned("trailing characters", std::min(i + 1, text_.size())));
    }
    std::size_t length = count;
    // A parsed value has no positions, so the message gives the full length instead, which means
    // skipping the rest to count it.
    while (peek().kind != TokenKind::ArrayEnd) {
        if (auto skipped = skip(); !skipped) return skipped;
        ++length;
    }
    return std::unexpected(Error{fmt::format("invalid length {}, expected fewer elements in array", length)});
}

Result<std::string> Reader::string() {
    if (peek().kind != TokenKind::String) return std::unexpected(invalid_type("a string"));
    // The text is moved out of the token, which is fine because the cursor only goes forward. A
    // refused token is left in place, so the error points at it.
    std::string value = std::move(tokens_[next_].text);
    advance();
    return value;
}

Result<std::optional<std::string>> Reader::optional_string() {
    if (take_null()) return std::optional<std::string>{};
    auto value = string();
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::string>{std::move(*value)};
}

Result<bool> Reader::boolean() {
    const Token& token = peek();
    if (token.kind != TokenKind::Boolean) return std::unexpected(invalid_type("a boolean"));
    const bool value = token.boolean;
    advance();
    return value;
}

Result<double> Reader::number() {
    const Token& token = peek();
    double value = 0.0;
    switch (token.kind) {
        case TokenKind::Float:
            value = token.float_value;
            break;
        case TokenKind::Signed:
            // Integers are accepted as numbers; beyond 2^53 in magnitude the conversion may round.
            value = static_cast<double>(token.signed_value);
            break;
        case TokenKind::Unsigned:
            value = static_cast<double>(token.unsigned_value);
            break;
        default:
            return std::unexpected(invalid_type("f64"));
    }
    advance();
    return value;
}

bool Reader::take_null() {
    if (peek().kind != TokenKind::Null) return false;
    advance();
    return true;
}

// Passes over one whole value with a depth count instead of recursion, so nesting cannot exhaust
// the stack. For `{"a":[1]}` the depth goes 1, 2, 1, 0, and the loop ends after the last brace.
Result<void> Reader::skip() {
    std::size_t depth = 0;
    do {
        switch (peek().kind) {
            case TokenKind::SyntaxError:
                return std::unexpected(unexpected_token());
            case TokenKind::ObjectBegin:
            case TokenKind::ArrayBegin:
                ++depth;
                break;
            case TokenKind::ObjectEnd:
            case TokenKind::ArrayEnd:
                // A closing bracket at depth 0 belongs to the enclosing container and must not be
                // consumed; it would also wrap the unsigned depth.
                if (depth == 0) return std::unexpected(unexpected_token());
                --depth;
                break;
            default:
                break;
        }
        advance();
    } while (depth > 0);
    return {};
}

// Accepts a variant as a plain string or as an object with that name as its single key and null as
// the value: `"a"` and `{"a":null}` give the same index.
Result<std::size_t> Reader::unit_variant(std::span<const std::string_view> names) {
    // Leaves the cursor alone, so an unknown name is reported at its own position; the callers
    // advance after a match.
    const auto lookup = [&](const std::string& name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return std::unexpected(at_next(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names))));
    };
    const Token& token = peek();
    if (token.kind == TokenKind::String) {
        auto index = lookup(token.text);
        if (index) advance();
        return index;
    }
    if (token.kind != TokenKind::ObjectBegin) return std::unexpected(invalid_type("string or map"));

    // Count the keys of this object before looking at any of them.
    std::size_t keys = 0;
    std::size_t depth = 0;
    // Looks ahead with its own index, so the cursor still stands on the opening brace if the
    // object is refused.
    for (std::size_t i = next_; i < tokens_.size(); ++i) {
        const TokenKind kind = tokens_[i].kind;
        // Truncated text ends the count early; with one key seen, the reads below then report the
        // syntax error.
        if (kind == TokenKind::SyntaxError) break;
        if (kind == TokenKind::ObjectBegin || kind == TokenKind::ArrayBegin) ++depth;
        if (kind == TokenKind::ObjectEnd || kind == TokenKind::ArrayEnd) {
            if (--depth == 0) break;
        }
        // Only keys of the outer object count: `{"a":{"b":1}}` has one, and is refused later
        // because its value is not null.
        if (kind == TokenKind::Key && depth == 1) ++keys;
    }
    if (keys != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    advance();
    if (peek().kind != TokenKind::Key) return std::unexpected(unexpected_token());
    auto index = lookup(tokens_[next_].text);
    if (!index) return index;
    advance();
    if (!take_null()) return std::unexpected(invalid_type("unit"));
    if (peek().kind != TokenKind::ObjectEnd) return std::unexpected(unexpected_token());
    advance();
    return index;
}

// Succeeds only when no token is left. For `1 2` the number reads without trouble and the parser's
// "trailing characters" error, at column 3, comes out here.
Result<void> Reader::finish() {
    if (next_ >= tokens_.size()) return {};
    if (peek().kind == TokenKind::SyntaxError) return std::unexpected(unexpected_token());
    return std::unexpected(at_next("trailing characters"));
}

}  // namespace zorvik::api::strict_json
