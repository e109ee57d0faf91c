#pragma once

// What every fuzz target shares. A target is one file in targets/ whose body receives one input
// and checks what must hold for it; it is compiled two ways:
// - with ZORVIK_LIBFUZZER (the `fuzz` preset, clang), as the libFuzzer program fuzz_<name>;
// - otherwise into the replay program of the test build, which runs it over its seed corpus.
// A broken property aborts with the file, line and condition, so both ways report it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace zorvik::fuzz {

using TargetBody = void (*)(std::string_view input);

// Replay program: makes the target reachable by its name.
bool register_target(std::string_view name, TargetBody body);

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

#if defined(ZORVIK_LIBFUZZER)
#define ZORVIK_FUZZ_TARGET(name)                                                        \
    static void zorvik_fuzz_body(std::string_view input);                               \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        zorvik_fuzz_body(std::string_view(reinterpret_cast<const char*>(data), size));  \
        return 0;                                                                       \
    }                                                                                   \
    static void zorvik_fuzz_body(std::string_view input)
#else
#define ZORVIK_FUZZ_TARGET(name)                                   \
    static void zorvik_fuzz_body(std::string_view input);          \
    [[maybe_unused]] static const bool zorvik_fuzz_registered =    \
        ::zorvik::fuzz::register_target(#name, &zorvik_fuzz_body); \
    static void zorvik_fuzz_body(std::string_view input)
#endif
