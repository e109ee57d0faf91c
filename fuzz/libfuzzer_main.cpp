// The libFuzzer program of the fuzz build: every target linked into one program, which fuzzes the
// one that ZORVIK_FUZZ_TARGET names (scripts/fuzz sets it; libFuzzer's own -jobs and -fork
// children inherit it).
//
//   ZORVIK_FUZZ_TARGET=NAME zorvik_fuzz [libFuzzer options] CORPUS...

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"

namespace {

zorvik::fuzz::TargetBody chosen = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* name = std::getenv("ZORVIK_FUZZ_TARGET");
    chosen = name == nullptr ? nullptr : zorvik::fuzz::find_target(name);
    if (chosen == nullptr) {
        std::fprintf(stderr, "usage: ZORVIK_FUZZ_TARGET=NAME zorvik_fuzz [libFuzzer options] CORPUS...\ntargets: %s\n",
                     zorvik::fuzz::target_names().c_str());
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    chosen(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
