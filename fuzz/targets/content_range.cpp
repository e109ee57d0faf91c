// The Content-Range header of a ranged download. The reader agrees with a second reading written
// from the rules; an accepted range reads back the same from its canonical text; and the checks
// of a partial reply accept exactly the range that continues a file where it stops.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/download.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using zorvik::api::ContentRange;

// Strips one leading plus and then refuses any further sign, so "+5" gives 5 while "++5", "+-5"
// and "-5" give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars succeeds on a numeric prefix, so only the end test refuses "12x"; a value past 64
    // bits is reported through ec.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<ContentRange> second_reading(std::string_view header) {
    for (unsigned char c : header) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    if (!header.starts_with("bytes ")) return std::nullopt;
    header.remove_prefix(6);
    const auto slash = header.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view range = header.substr(0, slash);
    // The split is at the first dash, so a second one stays in the last position's text: "bytes
    // 0--5/10" leaves "-5", which number() refuses.
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = number(range.substr(0, dash));
    const auto last = number(range.substr(dash + 1));
    const auto total = number(header.substr(slash + 1));
    // The order first <= last < total means a range holds at least one byte, and keeps the sums in
    // the target below from overflowing.
    if (!first || !last || !total || !(*first <= *last && *last < *total)) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

}  // namespace

ZORVIK_FUZZ_TARGET(content_range) {
    using namespace zorvik::api;
    auto range = parse_content_range(input);
    const auto second = second_reading(input);
    ZORVIK_FUZZ_CHECK(range.has_value() == second.has_value());
    if (!range) {
        ZORVIK_FUZZ_CHECK(range.error() == invalid_content_range());
        ZORVIK_FUZZ_CHECK(check_partial_reply(input, std::nullopt, 0, 0).error() == invalid_content_range());
        return;
    }
    ZORVIK_FUZZ_CHECK(*range == *second);
    // The canonical text drops what number() tolerates: "bytes +0-04/5" becomes "bytes 0-4/5".
    const std::string canonical = fmt::format("bytes {}-{}/{}", range->first, range->last, range->total);
    ZORVIK_FUZZ_CHECK(parse_content_range(canonical) == range);

    // Both bounds are inclusive: 5-9/10 has length 5, and 9 + 1 equals the total, so it reaches
    // the end.
    const std::uint64_t length = range->last - range->first + 1;
    const bool to_the_end = range->last + 1 == range->total;
    auto fits = check_partial_reply(input, length, range->first, range->total);
    ZORVIK_FUZZ_CHECK(fits.has_value() == to_the_end);
    ZORVIK_FUZZ_CHECK(check_partial_reply(input, std::nullopt, range->first, range->total).has_value() ==
                      to_the_end);
    if (to_the_end) {
        // Even where length + 1 wraps to zero it still differs from the true length.
        auto other_length = check_partial_reply(input, length + 1, range->first, range->total);
        ZORVIK_FUZZ_CHECK(!other_length &&
                          other_length.error().text == "Content-Length ne correspond pas au range");
        // A start of zero is left out, since first - 1 would wrap to the largest value.
        if (range->first > 0) {
            auto elsewhere = check_partial_reply(input, length, range->first - 1, range->total);
            ZORVIK_FUZZ_CHECK(!elsewhere && elsewhere.error().text == "Content-Range incohérent");
        }
    } else {
        // Length, start and total all match here, so stopping short, as 0-4/10 does, is the only
        // ground for refusal.
        ZORVIK_FUZZ_CHECK(fits.error().text == "Content-Range incohérent");
    }
}
