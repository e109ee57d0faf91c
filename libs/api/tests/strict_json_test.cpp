/*
 * Holds JSON reading, JSON string writing and text escaping to exact expected texts. A small
 * record is read through Reader either from raw text or from a parsed value, and the outcome, good
 * or bad, is flattened into one string that a table row can state. Errors from raw text carry a
 * line and column, those from a parsed value do not. The other tests call unit_variant,
 * append_json_string, debug_quote and shown_text directly. Each case builds its own reader, so
 * rows do not affect one another.
 */
#include "api/debug_text.hpp"
#include "api/strict_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>

namespace zorvik::api::strict_json {
namespace {

// A small record: {"name": string, "count": u32 (required), "note": optional string, "flag": bool
// (defaults to false)}.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    // nullopt stands for both an absent field and an explicit null.
    std::optional<std::string> note;
    bool flag = false;
};

// The position of an entry is the index that read_sample switches on, and also its place when the
// record is written as an array. Reordering the entries means changing the switch and the array
// rows with them.
constexpr std::array<Field, 4> sample_fields{{
    {"name", Presence::Required},
    {"count", Presence::Required},
    {"note", Presence::Optional},
    {"flag", Presence::Defaulted},
}};

Result<void> read_sample(Reader& reader, Sample& out) {
    // The callback reads the value of the field whose index it is given, and an error it returns
    // ends the record. Fields read before that stay written in `out`, so a failed sample may be
    // half filled.
    return reader.record("Sample", sample_fields, [&out](Reader& r, std::size_t index) -> Result<void> {
        switch (index) {
            case 0: {
                auto v = r.string();
                if (!v) return std::unexpected(v.error());
                out.name = *v;
                return {};
            }
            case 1: {
                auto v = r.integer<std::uint32_t>();
                if (!v) return std::unexpected(v.error());
                out.count = *v;
                return {};
            }
            case 2: {
                auto v = r.optional_string();
                if (!v) return std::unexpected(v.error());
                out.note = *v;
                return {};
            }
            // This branch serves index 3, the flag. Unlike the note, the flag may be left out but
            // not be null. A fifth field would also land here unless it gets its own case.
            default: {
                auto v = r.boolean();
                if (!v) return std::unexpected(v.error());
                out.flag = *v;
                return {};
            }
        }
    });
}

std::string read_text(std::string_view text) {
    Reader reader = Reader::from_text(text);
    Sample sample;
    if (auto r = read_sample(reader, sample); !r) return r.error().text();
    // finish runs after the record and reports whatever follows it, such as the "x" in "{...} x".
    // An error inside the record is returned first.
    if (auto r = reader.finish(); !r) return r.error().text();
    // A missing note is shown as "-", which looks the same as a note with that text, so the rows
    // use other notes.
    return "ok " + sample.name + " " + std::to_string(sample.count) + " " + sample.note.value_or("-") + " " +
           (sample.flag ? "true" : "false");
}

std::string read_value(std::string_view text) {
    // The input must be valid JSON, because parse throws on anything else. Syntax errors are
    // therefore tested through read_text only.
    Reader reader = Reader::from_value(nlohmann::json::parse(text));
    Sample sample;
    if (auto r = read_sample(reader, sample); !r) return r.error().text();
    return "ok " + sample.name + " " + std::to_string(sample.count) + " " + sample.note.value_or("-") + " " +
           (sample.flag ? "true" : "false");
}

// The input is a C string and ends at its first NUL. Inputs that contain one are checked outside
// the tables with an explicit length.
struct Case {
    const char* input;
    const char* expected;
};

TEST(StrictJsonText, RecordsAndErrorTexts) {
    // Columns start at 1 and point at the last character read. For the repeated "name" that is
    // column 28, the closing quote of the second key, and for the integer 5 it is column 9. Empty
    // input gives column 0. In array form the flag at the end may be missing, but a one-element
    // array is too short. An unknown key may appear twice, since only known fields are checked for
    // duplicates.
    const Case cases[] = {
        {R"({"name":"a","count":3})", "ok a 3 - false"},
        {R"({"count":3,"name":"a","note":"n","flag":true})", "ok a 3 n true"},
        {R"({"name":"a","count":3,"other":[1,{"x":[]}],"note":null})", "ok a 3 - false"},
        {R"( ["a", 3, "n", true] )", "ok a 3 n true"},
        {R"(["a", 3, null])", "ok a 3 - false"},
        {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
        {"{\n\"count\": 1\n}", "missing field `name` at line 3 column 1"},
        {R"({"name":"a","count":3,"name":"b"})", "duplicate field `name` at line 1 column 28"},
        {R"({"name":"a","count":3,"zz":1,"zz":2})", "ok a 3 - false"},
        {R"({"name":5,"count":3})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":3,"flag":null})", "invalid type: null, expected a boolean at line 1 column 33"},
        {R"({"name":"a","count":3,"flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 34"},
        {R"({"name":[1],"count":3})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"name":{},"count":3})", "invalid type: map, expected a string at line 1 column 9"},
        {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
        {R"(["a", 3, null, false, 1])", "trailing characters at line 1 column 23"},
        {R"({"name":"a","count":3} x)", "trailing characters at line 1 column 24"},
        {R"({"name":"a","count":3}{})", "trailing characters at line 1 column 23"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        {R"({"name":)", "EOF while parsing a value at line 1 column 8"},
        {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
        {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
        {R"([)", "EOF while parsing a list at line 1 column 1"},
        {R"(["a")", "EOF while parsing a list at line 1 column 4"},
        {R"({"name" "a"})", "expected `:` at line 1 column 9"},
        {R"({"name":"a" "count":3})", "expected `,` or `}` at line 1 column 13"},
        {R"({"name":"a",})", "trailing comma at line 1 column 13"},
        {R"({name:1})", "key must be a string at line 1 column 2"},
        {R"({"name":tru})", "expected ident at line 1 column 12"},
        {R"({"name":x})", "expected value at line 1 column 9"},
        {R"({"name":-})", "invalid number at line 1 column 10"},
        {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
        {R"(["a", 3, null, false,])", "trailing comma at line 1 column 22"},
        // A data error that comes before a syntax error is the one reported.
        {R"({"name":5,"count":3)", "invalid type: integer `5`, expected a string at line 1 column 9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_text(c.input), c.expected) << c.input;
    }
}

TEST(StrictJsonValue, ErrorsCarryNoPositionAndLongArraysAreCounted) {
    // A parsed array has a known size, so six elements are reported as "invalid length 6". The
    // text reader instead stops at the first extra element and calls it trailing characters.
    const Case cases[] = {
        {R"({"name":"a","count":3})", "ok a 3 - false"},
        {R"({"name":"a"})", "missing field `count`"},
        {R"({"name":null,"count":3})", "invalid type: null, expected a string"},
        {R"(["a", 3, null, false, 1, 2])", "invalid length 6, expected fewer elements in array"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements"},
        {R"([])", "invalid length 0, expected struct Sample with 4 elements"},
        {R"("a")", "invalid type: string \"a\", expected struct Sample"},
        {R"({"name":"a","count":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected u32"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_value(c.input), c.expected) << c.input;
    }
}

TEST(StrictJsonVariant, NamesStringsAndSingleKeyMaps) {
    const std::array<std::string_view, 2> names{"file", "folder"};
    // Returns the index of the matching name as text, so "0" is "file" and "1" is "folder".
    // from_value chooses which of the two sources is read.
    const auto variant = [&](std::string_view text, bool from_value) -> std::string {
        Reader reader = from_value ? Reader::from_value(nlohmann::json::parse(text)) : Reader::from_text(text);
        auto v = reader.unit_variant(names);
        if (!v) return v.error().text();
        return std::to_string(*v);
    };
    EXPECT_EQ(variant(R"("file")", false), "0");
    EXPECT_EQ(variant(R"({"folder":null})", true), "1");
    EXPECT_EQ(variant(R"("Folder")", true), "unknown variant `Folder`, expected `file` or `folder`");
    EXPECT_EQ(variant(R"(7)", true), "invalid type: integer `7`, expected string or map");
    // An empty map and a map with two keys give the same error. With exactly one key, the value
    // has to be null, and names are compared with regard to case.
    EXPECT_EQ(variant(R"({})", true), "invalid value: map, expected map with a single key");
    EXPECT_EQ(variant(R"({"file":null,"folder":null})", true), "invalid value: map, expected map with a single key");
    EXPECT_EQ(variant(R"({"file":1})", true), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(variant(R"({"File":null})", true), "unknown variant `File`, expected `file` or `folder`");
}

TEST(StrictJsonText, DeepNestingInSkippedValueDoesNotExhaustTheStack) {
    // Skipping the unknown field "x" passes through 20000 open brackets. A skip that called itself
    // for each level would need as many stack frames.
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    EXPECT_EQ(read_text(R"({"name":"a","count":1,"x":)" + deep + "}"), "ok a 1 - false");
    EXPECT_EQ(read_value(R"({"name":"a","count":1,"x":)" + deep + "}"), "ok a 1 - false");
}

TEST(StrictJsonWrite, StringEscapesReadBack) {
    const std::string original = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é");
    std::string out;
    append_json_string(out, original);
    EXPECT_EQ(out, std::string("\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\""));
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), original);
}

TEST(DebugQuote, EscapesLikeADebugDump) {
    // Invisible and combining characters become their code point in hex without leading zeros,
    // while printable letters of other scripts stay. An invalid byte turns into the replacement
    // character. The no-break space row splits its literal because a hex escape would otherwise
    // take the following "b" as another digit.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
        {"l'été ’", "\"l'été ’\""},
        {"e\xcc\x81", "\"e\\u{301}\""},         // combining acute accent
        {"\x07", "\"\\u{7}\""},                 // bell
        {"a\xc2\xa0" "b", "\"a\\u{a0}b\""},     // no-break space
        {"\xe2\x80\xa8", "\"\\u{2028}\""},      // line separator
        {"\xef\xbb\xbf", "\"\\u{feff}\""},      // format character
        {"\xff", "\"\xef\xbf\xbd\""},           // invalid byte
        {"日本", "\"日本\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(debug_quote(c.input), c.expected) << c.input;
    }
    // The length is given explicitly, since a view made from the C string alone would be empty.
    EXPECT_EQ(debug_quote(std::string_view("\0", 1)), "\"\\0\"");
}

// An outside text inside a sentence: nothing that a terminal would act on is left, and the rest
// reads as it was.
TEST(ShownText, EscapesWhatATerminalWouldActOn) {
    const Case cases[] = {
        {"5.0.0\x1b]0;owned\x07\x1b[2J", "5.0.0\\u{1b}]0;owned\\u{7}\\u{1b}[2J"},
        {"a\\u{1b}", "a\\\\u{1b}"},  // a backslash in the text cannot pass for an escape
        {"t\tn\nr\r", "t\\tn\\nr\\r"},
        {"\xc2\x9b" "2J", "\\u{9b}2J"},  // the one-character control sequence introducer
        {"\xe2\x80\xae" "gpj.exe", "\\u{202e}gpj.exe"},  // right-to-left override
        {"« l'été » \"dit\" re\xcc\x81sume\xcc\x81", "« l'été » \"dit\" re\xcc\x81sume\xcc\x81"},
        {"\xff", "\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown_text(c.input), c.expected) << c.input;
    }
    EXPECT_EQ(shown_text(std::string_view("a\0b", 3)), "a\\0b");
}

}  // namespace
}  // namespace zorvik::api::strict_json
