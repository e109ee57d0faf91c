#pragma once

// Version texts of the program and of its updates, and their order: Semantic Versioning 2.0
// precedence, pre-releases included (0.1.0-beta.5 < 0.1.0-beta.6 < 0.1.0 < 0.1.1); build
// metadata after '+' is kept but never changes the order.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::app {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
    std::string build;                     // after '+', without it
};

// Nothing for a text that is not a version: three numbers without leading zeros, an optional
// pre-release of non-empty [0-9A-Za-z-] identifiers (numeric ones without leading zeros) and
// optional build metadata of non-empty identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release before its release, then the pre-release
// identifiers one by one (numeric ones by value and before alphanumeric ones, which compare as
// ASCII), a shorter list first when all its identifiers are equal. Build metadata is ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace zorvik::app
