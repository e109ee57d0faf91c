// The finished parts of a resumable upload as the store keeps them. The reader agrees with a
// second reading through the general JSON parser (an array of integers from 0 to 4294967295,
// nothing else, no byte-order mark), and what it reads is written back as a compact text that
// reads as the same list.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "sync/store/pending.hpp"

namespace {

std::optional<std::vector<std::uint32_t>> second_reading(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_array()) return std::nullopt;
    std::vector<std::uint32_t> parts;
    for (const auto& element : value) {
        if (element.is_number_unsigned()) {
            const auto n = element.get<std::uint64_t>();
            if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
            parts.push_back(static_cast<std::uint32_t>(n));
        } else if (element.is_number_integer() && element.get<std::int64_t>() == 0) {
            parts.push_back(0);  // "-0"
        } else {
            return std::nullopt;
        }
    }
    return parts;
}

}  // namespace

ZORVIK_FUZZ_TARGET(upload_parts) {
    using namespace zorvik::sync;
    auto parts = parse_parts_done(input);
    const auto second = second_reading(input);
    ZORVIK_FUZZ_CHECK(parts.has_value() == second.has_value());
    if (!parts) return;
    ZORVIK_FUZZ_CHECK(*parts == *second);
    const std::string stored = serialize_parts_done(*parts);
    ZORVIK_FUZZ_CHECK(stored.find_first_of(" \t\r\n") == std::string::npos);
    auto back = parse_parts_done(stored);
    ZORVIK_FUZZ_CHECK(back && *back == *parts);
}
