// Large arrays mapped aligned to 2 MiB and advised for huge pages, small ones from the heap:
// every size usable over its whole extent, the advice only on large mappings, vectors across the
// threshold.

#include "sync/root/big_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zorvik::sync {
namespace {

// Checks the blocks that `allocate_big` hands out and `release_big` takes back, first directly and
// then through `BigVector`. Addresses are tested for alignment, while the huge page advice is read
// back from the kernel's own description of the mapping. Each block is released with the size and
// alignment it was requested with.
bool aligned_to(const void* memory, std::size_t align) { return reinterpret_cast<std::uintptr_t>(memory) % align == 0; }

// The VmFlags line of the mapping that holds `address`, from /proc/self/smaps.
std::string vm_flags_of(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        // A mapping starts with a line such as "7f00-7f10 rw-p ...", whose first space comes
        // before any colon. Attribute lines such as "Size: 4 kB" have the colon first and leave
        // `inside` as it was.
        if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            // The end address is exclusive, and each new mapping line decides again, so flags of a
            // neighbour are not returned.
            inside = start <= target && target < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line;
        }
    }
    return {};
}

TEST(HugePages, EverySizeIsAlignedWritableAndGivenBack) {
    struct Case {
        std::size_t bytes;
        std::size_t align;
    };
    // Covers empty requests, small ones, both sides of the threshold and a size that is no whole
    // number of huge pages.
    const Case cases[] = {
        {0, 1},
        {0, 16},
        {1, 1},
        {100, 8},
        {4096, 64},
        {kHugePageSize - 1, 8},
        {kHugePageSize, 8},
        {kHugePageSize + 1, 16},
        {3 * kHugePageSize + 5, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " bytes aligned to " << c.align);
        char* const memory = static_cast<char*>(allocate_big(c.bytes, c.align));
        // Holds for zero bytes too: an empty request still gets a pointer.
        ASSERT_NE(memory, nullptr);
        EXPECT_TRUE(aligned_to(memory, c.align));
        if (c.bytes >= kHugePageSize) {
            EXPECT_TRUE(aligned_to(memory, kHugePageSize));
        }
        // Touches the whole extent, so a mapping shorter than requested would show here.
        std::memset(memory, 0x5a, c.bytes);
        if (c.bytes > 0) {
            EXPECT_EQ(memory[c.bytes - 1], 0x5a);
        }
        release_big(memory, c.bytes, c.align);
    }
    // Null is accepted even with a size that would otherwise mean a mapping.
    release_big(nullptr, kHugePageSize, 8);
}

TEST(HugePages, OnlyLargeRequestsAreAdvised) {
    if (!huge_pages_advised()) GTEST_SKIP() << "ZORVIK_NO_HUGEPAGES is set";
    char* const large = static_cast<char*>(allocate_big(2 * kHugePageSize, 8));
    const std::string large_flags = vm_flags_of(large);
    char* const small = static_cast<char*>(allocate_big(64 * 1024, 8));
    const std::string small_flags = vm_flags_of(small);
    // Both flag lines are already copied, so the blocks can go before the assertions and a failed
    // one leaves nothing allocated.
    release_big(small, 64 * 1024, 8);
    release_big(large, 2 * kHugePageSize, 8);
    // An empty line would mean that the mapping was not found, which is a different failure from
    // missing advice.
    ASSERT_FALSE(large_flags.empty());
    // "hg" is the kernel's mark for a mapping advised for huge pages.
    EXPECT_NE(large_flags.find(" hg"), std::string::npos) << large_flags;
    EXPECT_EQ(small_flags.find(" hg"), std::string::npos) << small_flags;
}

TEST(HugePages, VectorKeepsItsValuesAcrossTheThresholdBothWaysAndIsReused) {
    // The second round allocates after the first has given its buffers back, so it also covers
    // memory that is reused.
    for (int round = 0; round < 2; ++round) {
        BigVector<std::uint64_t> values;
        // With 2 MiB pages and 8-byte values this is 786432 + 7 = 786439 elements.
        const std::size_t count = 3 * kHugePageSize / sizeof(std::uint64_t) + 7;  // grows from heap to mapped buffers
        for (std::uint64_t i = 0; i < count; ++i) values.push_back(i * 2654435761u);
        values.resize(1000);  // back below the threshold
        // `resize` alone keeps the large buffer; this call is what asks for the 1000 values, 8000
        // bytes, to move to a small one.
        values.shrink_to_fit();
        ASSERT_EQ(values.size(), 1000u);
        for (std::uint64_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i * 2654435761u) << i;
        // The move must carry the contents along: the last value is the one written for index 999.
        BigVector<std::uint64_t> moved = std::move(values);
        EXPECT_EQ(moved.back(), std::uint64_t{999} * 2654435761u);
    }
}

}  // namespace
}  // namespace zorvik::sync
