/*
 * Splits requests by size alone: blocks below kHugePageSize come from operator new, larger ones
 * from their own mapping. Nothing is stored beside a block, so release_big works out from the same
 * size and alignment where it came from and how long it is.
 */
#include "sync/root/big_memory.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>

namespace zorvik::sync {
namespace {

// A plain total that orders no other memory, so relaxed access is enough.
std::atomic<std::size_t> g_mapped{0};

// Rounds up to whole huge pages: 3 MiB becomes 4 MiB. Close to SIZE_MAX the sum wraps to a small
// value, which allocate_big tests for.
std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1); }

}  // namespace

std::size_t big_mapped_bytes() { return g_mapped.load(std::memory_order_relaxed); }

void release_free_heap_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

bool huge_pages_advised() {
    // Only the presence of the variable counts, so an empty value also turns the advice off.
    static const bool advised = std::getenv("ZORVIK_NO_HUGEPAGES") == nullptr;
    return advised;
}

void* allocate_big(std::size_t bytes, std::size_t align) {
    if (bytes < kHugePageSize) {
        if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes);
        return ::operator new(bytes, std::align_val_t{align});
    }
    const std::size_t size = mapped_size(bytes);
    // The first test catches the wrapped rounding, the second keeps size + kHugePageSize below
    // from overflowing.
    if (size < bytes || size > SIZE_MAX - kHugePageSize) throw std::bad_alloc();
    // Map one huge page more than needed and give back what lies outside the aligned span, so
    // that the kernel can back every 2 MiB of it with one page.
    void* const mapped = ::mmap(nullptr, size + kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    // For 4 MiB mapped at 5 MiB, the mapping ends at 11 MiB and the aligned block is 6 to 10 MiB:
    // 1 MiB goes back at each end.
    const std::uintptr_t aligned = (start + kHugePageSize - 1) & ~std::uintptr_t{kHugePageSize - 1};
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::size_t tail = start + size + kHugePageSize - (aligned + size);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    // Advice only: a kernel without huge pages leaves it ordinary memory.
    if (huge_pages_advised()) ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    g_mapped.fetch_add(size, std::memory_order_relaxed);
    return reinterpret_cast<void*>(aligned);
}

void release_big(void* memory, std::size_t bytes, std::size_t align) noexcept {
    if (memory == nullptr) return;
    if (bytes < kHugePageSize) {
        if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            ::operator delete(memory);
        } else {
            ::operator delete(memory, std::align_val_t{align});
        }
        return;
    }
    ::munmap(memory, mapped_size(bytes));
    // Subtracts the rounded size, the same amount that allocate_big added.
    g_mapped.fetch_sub(mapped_size(bytes), std::memory_order_relaxed);
}

}  // namespace zorvik::sync
