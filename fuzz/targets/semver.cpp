// Version texts and their precedence. Input: up to three version texts, one per line. The reader
// agrees with a second reading written from the grammar (numbers too large for 64 bits may be
// refused), an accepted version is written back as the same text, and the comparison agrees with
// a second one written from the precedence rules, is equal exactly when everything but the build
// metadata is equal, and is a total order on the texts of the input: antisymmetric and
// transitive.

#include "app/updates/semver.hpp"

#include <algorithm>
#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"

namespace {

using zorvik::app::SemVer;

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool digits_only(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_characters(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

bool numeric_without_leading_zero(std::string_view text) {
    return digits_only(text) && (text.size() == 1 || text.front() != '0');
}

// The grammar: <core> ["-" <pre-release>] ["+" <build>]; the pre-release ends at the first '+',
// the core at the first '-'.
struct Reading {
    std::vector<std::string_view> core;
    std::vector<std::string_view> pre_release;
    std::string_view build;
    bool has_build = false;
};

std::optional<Reading> second_reading(std::string_view text) {
    Reading out;
    const auto plus = text.find('+');
    std::string_view before_build = text.substr(0, plus);
    if (plus != std::string_view::npos) {
        out.has_build = true;
        out.build = text.substr(plus + 1);
        for (const auto identifier : split(out.build, '.')) {
            if (!identifier_characters(identifier)) return std::nullopt;
        }
    }
    const auto dash = before_build.find('-');
    if (dash != std::string_view::npos) {
        for (const auto identifier : split(before_build.substr(dash + 1), '.')) {
            if (!identifier_characters(identifier)) return std::nullopt;
            if (digits_only(identifier) && !numeric_without_leading_zero(identifier)) return std::nullopt;
            out.pre_release.push_back(identifier);
        }
    }
    out.core = split(before_build.substr(0, dash), '.');
    if (out.core.size() != 3) return std::nullopt;
    for (const auto number : out.core) {
        if (!numeric_without_leading_zero(number)) return std::nullopt;
    }
    return out;
}

bool fits_64_bits(std::string_view number) {
    constexpr std::string_view kMax = "18446744073709551615";
    return number.size() < kMax.size() || (number.size() == kMax.size() && number <= kMax);
}

std::string written(const SemVer& v) {
    std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    for (std::size_t i = 0; i < v.pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre_release[i];
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

// Numbers as texts without leading zeros: pad to the same width, then compare the digits.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    const std::size_t width = std::max(a.size(), b.size());
    const std::string pa = std::string(width - a.size(), '0') + std::string(a);
    const std::string pb = std::string(width - b.size(), '0') + std::string(b);
    return pa.compare(pb) <=> 0;
}

std::strong_ordering second_comparison(const Reading& a, const Reading& b) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (const auto c = compare_numbers(a.core[i], b.core[i]); c != 0) return c;
    }
    // A version without pre-release ranks above every pre-release of the same numbers.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
        const auto x = a.pre_release[i];
        const auto y = b.pre_release[i];
        const bool x_numeric = digits_only(x);
        const bool y_numeric = digits_only(y);
        std::strong_ordering c = std::strong_ordering::equal;
        if (x_numeric && y_numeric) {
            c = compare_numbers(x, y);
        } else if (x_numeric || y_numeric) {
            c = x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            // ASCII order, byte by byte.
            c = x.compare(y) <=> 0;
        }
        if (c != 0) return c;
    }
    return a.pre_release.size() <=> b.pre_release.size();
}

std::strong_ordering reversed(std::strong_ordering order) {
    return 0 <=> order;
}

}  // namespace

ZORVIK_FUZZ_TARGET(semver) {
    using namespace zorvik::app;
    const auto texts = split(input, '\n');
    if (texts.size() > 3) return;

    std::vector<SemVer> versions;
    std::vector<Reading> readings;
    for (const auto text : texts) {
        const auto version = parse_semver(text);
        const auto reading = second_reading(text);
        if (!version) {
            ZORVIK_FUZZ_CHECK(!reading ||
                              !std::all_of(reading->core.begin(), reading->core.end(), fits_64_bits));
            continue;
        }
        ZORVIK_FUZZ_CHECK(reading.has_value());
        ZORVIK_FUZZ_CHECK(written(*version) == text);
        ZORVIK_FUZZ_CHECK(version->pre_release.size() == reading->pre_release.size());
        ZORVIK_FUZZ_CHECK(version->build == reading->build);
        versions.push_back(*version);
        readings.push_back(*reading);
    }

    const std::size_t n = versions.size();
    for (std::size_t i = 0; i < n; ++i) {
        ZORVIK_FUZZ_CHECK(compare_precedence(versions[i], versions[i]) == 0);
        for (std::size_t j = 0; j < n; ++j) {
            const auto c = compare_precedence(versions[i], versions[j]);
            ZORVIK_FUZZ_CHECK(c == second_comparison(readings[i], readings[j]));
            ZORVIK_FUZZ_CHECK(c == reversed(compare_precedence(versions[j], versions[i])));
            const bool same =
                versions[i].major == versions[j].major && versions[i].minor == versions[j].minor &&
                versions[i].patch == versions[j].patch && versions[i].pre_release == versions[j].pre_release;
            ZORVIK_FUZZ_CHECK((c == 0) == same);
            for (std::size_t k = 0; k < n; ++k) {
                const auto d = compare_precedence(versions[j], versions[k]);
                const auto e = compare_precedence(versions[i], versions[k]);
                if (c <= 0 && d <= 0) ZORVIK_FUZZ_CHECK(e <= 0);
                if (c == 0 && d == 0) ZORVIK_FUZZ_CHECK(e == 0);
            }
        }
    }
}
