#pragma once

// Memory for the few arrays that hold one record per tracked item while a pass builds its maps.
// Over a million items they span hundreds of megabytes read in scattered order, and with 4 KiB
// pages most of that time goes to address translation. Requests of 2 MiB and more are therefore
// mapped on their own, aligned to 2 MiB and advised for transparent huge pages (which desktop
// kernels grant only where advised); smaller ones come from the ordinary heap. Once a pass is
// done with them, the heap's free memory can be handed back to the system.

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace zorvik::sync {

inline constexpr std::size_t kHugePageSize = std::size_t{2} * 1024 * 1024;

// `bytes` of memory aligned to `align` (a power of two up to 4 KiB); mapped and advised when
// `bytes` is at least kHugePageSize. Throws std::bad_alloc when the system refuses.
void* allocate_big(std::size_t bytes, std::size_t align);
// Gives back what allocate_big answered for the same `bytes` and `align`.
void release_big(void* memory, std::size_t bytes, std::size_t align) noexcept;

// Bytes currently mapped by allocate_big (outside the heap, so unseen by heap counters).
std::size_t big_mapped_bytes();

// Hands back to the system the free memory of every arena of the heap allocator, such as the
// arenas of threads that are done with their work. Costs a walk over the free blocks.
void release_free_heap_memory();

// Whether large requests are advised for huge pages: true unless ZORVIK_NO_HUGEPAGES is set in
// the environment, which the benchmarks use to compare both ways in one build. Read once.
bool huge_pages_advised();

// The allocator of the pass's large arrays: allocate_big's memory, hence huge pages for the large
// buffers and the ordinary heap for the small ones.
template <class T>
struct BigAllocator {
    using value_type = T;

    BigAllocator() noexcept = default;
    template <class U>
    BigAllocator(const BigAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_big(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* memory, std::size_t count) noexcept { release_big(memory, count * sizeof(T), alignof(T)); }

    template <class U>
    bool operator==(const BigAllocator<U>&) const noexcept {
        return true;
    }
};

// A vector whose large buffers are backed by huge pages (see BigAllocator).
template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

// Owner of an allocate_big block of chars.
struct BigBlockDeleter {
    std::size_t bytes = 0;
    void operator()(char* memory) const noexcept { release_big(memory, bytes, 1); }
};
using BigBlock = std::unique_ptr<char[], BigBlockDeleter>;

inline BigBlock make_big_block(std::size_t bytes) {
    return BigBlock(static_cast<char*>(allocate_big(bytes, 1)), BigBlockDeleter{bytes});
}

}  // namespace zorvik::sync
