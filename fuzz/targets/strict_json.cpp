// The strict JSON kit. Its tokenizer and the fast parser agree on what is JSON; a parsed value
// reads back the same from its own text; a refused text names a position inside it; and a record
// read from the text is the record read from the parsed value.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "api/json_text.hpp"
#include "api/strict_json.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

namespace sj = zorvik::api::strict_json;

// A record with one field of every kind the readers use.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    bool flag = false;
    std::optional<std::size_t> kind;
    std::optional<std::int64_t> size;
    std::vector<std::string> tags;

    bool operator==(const Sample&) const = default;
};

constexpr std::array<sj::Field, 7> kFields{{
    {"name", sj::Presence::Required},
    {"count", sj::Presence::Required},
    {"note", sj::Presence::Optional},
    {"flag", sj::Presence::Defaulted},
    {"kind", sj::Presence::Optional},
    {"size", sj::Presence::Optional},
    {"tags", sj::Presence::Defaulted},
}};

constexpr std::array<std::string_view, 2> kKinds{"file", "folder"};

sj::Result<Sample> read_sample(sj::Reader& reader) {
    Sample sample;
    auto read =
        reader.record("Sample", kFields, [&sample](sj::Reader& r, std::size_t index) -> sj::Result<void> {
            switch (index) {
                case 0:
                    return sj::assign(sample.name, r.string());
                case 1:
                    return sj::assign(sample.count, r.integer<std::uint32_t>());
                case 2:
                    return sj::assign(sample.note, r.optional_string());
                case 3:
                    return sj::assign(sample.flag, r.boolean());
                case 4:
                    return sj::assign(sample.kind, r.unit_variant(kKinds));
                case 5:
                    return sj::assign(sample.size, r.optional_integer<std::int64_t>());
                default:
                    return r.sequence([&sample](sj::Reader& element) {
                        return sj::assign(sample.tags.emplace_back(), element.string());
                    });
            }
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return sample;
}

// "... at line L column C" with L and C inside the text.
void check_position(const std::string& error, std::string_view text) {
    const auto at = error.rfind(" at line ");
    ZORVIK_FUZZ_CHECK(at != std::string::npos);
    unsigned long line = 0, column = 0;
    ZORVIK_FUZZ_CHECK(std::sscanf(error.c_str() + at, " at line %lu column %lu", &line, &column) == 2);
    std::size_t lines = 1, last_line = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++lines;
            last_line = i + 1;
        }
    }
    ZORVIK_FUZZ_CHECK(line >= 1 && line <= lines);
    ZORVIK_FUZZ_CHECK(column <= text.size());
    if (line == lines) ZORVIK_FUZZ_CHECK(column <= text.size() - last_line);
}

}  // namespace

ZORVIK_FUZZ_TARGET(strict_json) {
    const bool byte_order_mark = input.starts_with("\xEF\xBB\xBF");
    const bool is_json = !byte_order_mark && nlohmann::json::accept(input);

    auto parsed = zorvik::api::parse_json_text(input);
    ZORVIK_FUZZ_CHECK(parsed.has_value() == is_json);

    auto tokens = sj::Reader::from_text(input);
    auto skipped = tokens.skip();
    if (skipped) skipped = tokens.finish();
    ZORVIK_FUZZ_CHECK(skipped.has_value() == is_json);

    if (!parsed) {
        check_position(parsed.error(), input);
    } else {
        auto again = zorvik::api::parse_json_text(parsed->dump());
        ZORVIK_FUZZ_CHECK(again && *again == *parsed);
    }

    auto text_reader = sj::Reader::from_text(input);
    auto from_text = read_sample(text_reader);
    if (from_text) {
        auto end = text_reader.finish();
        if (!end) {
            check_position(end.error().text(), input);
            from_text = std::unexpected(end.error());
        }
    } else {
        check_position(from_text.error().text(), input);
    }
    if (parsed) {
        auto value_reader = sj::Reader::from_value(*parsed);
        auto from_value = read_sample(value_reader);
        // The text reader refuses a field given twice, which the parsed value no longer shows;
        // everything it accepts, the value reader reads alike.
        if (from_text) ZORVIK_FUZZ_CHECK(from_value && *from_value == *from_text);
        if (!from_value) ZORVIK_FUZZ_CHECK(from_value.error().line == 0);
    } else {
        ZORVIK_FUZZ_CHECK(!from_text);
    }
}
