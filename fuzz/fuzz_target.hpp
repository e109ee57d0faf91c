#pragma once

// What every fuzz target shares. A target is one file in targets/ whose body receives one input
// and checks what must hold for it. Every target registers itself by name in the program it is
// linked into: the libFuzzer program zorvik_fuzz of the `fuzz` preset (clang), which fuzzes the
// one named by ZORVIK_FUZZ_TARGET, or the replay program of the test build, which runs one over
// its seed corpus. A broken property aborts with the file, line and condition, so both report it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::fuzz {

using TargetBody = void (*)(std::string_view input);

// Makes the target reachable by its name in the program it is linked into (registry.cpp).
bool register_target(std::string_view name, TargetBody body);
// The target registered under `name`, or null.
TargetBody find_target(std::string_view name);
// Every registered name, in order, separated by spaces.
std::string target_names();

[[noreturn]] inline void property_broken(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
    std::abort();
}

// Whether an error text ends with the position of a text reader: " at line L column C".
inline bool ends_with_position(std::string_view text) {
    // Takes "<label><digits>" off the end of `text`.
    const auto take = [&text](std::string_view label) {
        std::size_t begin = text.size();
        while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
        if (begin == text.size() || !text.substr(0, begin).ends_with(label)) return false;
        text = text.substr(0, begin - label.size());
        return true;
    };
    return take(" column ") && take(" at line ");
}

// The input cut at its NUL bytes, for targets that read several fields from one input.
inline std::vector<std::string_view> fields_of(std::string_view input) {
    std::vector<std::string_view> fields;
    while (!input.empty()) {
        const auto end = input.find('\0');
        fields.push_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return fields;
}

}  // namespace zorvik::fuzz

#define ZORVIK_FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::zorvik::fuzz::property_broken(#condition, __FILE__, __LINE__))

#define ZORVIK_FUZZ_TARGET(name)                                   \
    static void zorvik_fuzz_body(std::string_view input);          \
    [[maybe_unused]] static const bool zorvik_fuzz_registered =    \
        ::zorvik::fuzz::register_target(#name, &zorvik_fuzz_body); \
    static void zorvik_fuzz_body(std::string_view input)
