/*
 * Makes identifiers out of sixteen bytes: the kernel's generator fills them, or a mix of process
 * id, counter and clock when it fails. The version and variant bits are then stamped over either
 * result, so both look alike once written as hexadecimal.
 */
#include "sync/root/random_id.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace zorvik::sync {

namespace {

// One call may deliver fewer bytes than asked, or be interrupted by a signal, so the loop resumes
// at `filled`. After false the array may be half written; the fallback overwrites all sixteen
// bytes.
bool fill_from_system(std::array<unsigned char, 16>& bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

void fill_unique_fallback(std::array<unsigned char, 16>& bytes) {
    static std::atomic<std::uint64_t> counter{0};
    const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                                std::chrono::nanoseconds(1));
    const std::uint64_t mixed = (static_cast<std::uint64_t>(::getpid()) << 40) ^ counter.fetch_add(1);
    // The counter sits in the low bytes, away from the version and variant bits set later.
    std::memcpy(bytes.data(), &mixed, sizeof mixed);
    std::memcpy(bytes.data() + sizeof mixed, &now, sizeof now);
}

}  // namespace

std::string random_uuid_hex() {
    std::array<unsigned char, 16> bytes{};
    if (!fill_from_system(bytes)) fill_unique_fallback(bytes);
    // The high half of the byte is replaced and the low half kept: 0xab becomes 0x4b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex;
    hex.reserve(32);
    for (unsigned char b : bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
    return hex;
}

}  // namespace zorvik::sync
