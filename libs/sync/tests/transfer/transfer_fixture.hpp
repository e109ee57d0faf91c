/*
 * Runs transfers on real files in a temporary sync root against a fake drive that logs each
 * request. SetUp opens the root in the engine, then hands it the store, the signed-in client and
 * the cancel flag, so a test can go through the engine or use those pieces directly. A test writes
 * files, plans failing replies with respond(), and afterwards reads the request log, filtered by
 * path.
 */
#pragma once

// Shared pieces of the transfer tests: a context store, a sync root and a signed-in client of the
// fake drive service, with helpers for local files, request logs and canned replies.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/digest.hpp"
#include "fake_drive/fake_drive.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "sync/model/engine.hpp"
#include "sync/root/io.hpp"
#include "sync/tests/store/store_fixture.hpp"

namespace zorvik::sync::transfer_testing {

using zorvik::testing::Fault;
using zorvik::testing::FaultKind;
using zorvik::testing::RecordedRequest;

// `size` bytes that differ from one offset to the next and from one seed to another.
inline std::string pattern_bytes(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    // The multiplier is odd, so two different 32-bit seeds start from different states. The same
    // size and seed give the same bytes again.
    std::uint32_t x = 2463534242u ^ (seed * 0x9E3779B9u);
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

// `times` is how many requests get this reply: 1 lets a retry reach the service, 2 makes the retry
// fail as well.
inline Fault respond(std::string method, std::string path, unsigned status, std::string body = {}, int times = 1) {
    Fault fault;
    fault.method = std::move(method);
    fault.path = std::move(path);
    fault.status = status;
    fault.body = std::move(body);
    fault.times = times;
    return fault;
}

inline FileHandle open_read(const std::filesystem::path& path, int flags = O_RDONLY) {
    // A failed open is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value; the handle then wraps -1.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return FileHandle(fd);
}

// Sets a file's modification time to `seconds` since 1970 (and `nanos`).
inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanos = 0) {
    timespec times[2];
    times[0].tv_sec = 0;
    // Entry 0 is the access time, which UTIME_OMIT leaves as it is; entry 1 is the modification
    // time.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = nanos;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class TransferFixture : public fixtures::StoreFixture {
  protected:
    explicit TransferFixture(zorvik::testing::SignedInOptions options = {}) : remote_(std::move(options)) {}

    void SetUp() override {
        // The base runs first because the inherited tmp_ and store_ are used right below.
        fixtures::StoreFixture::SetUp();
        std::filesystem::create_directories(tmp_ / "root" / ".zorvik" / "tmp");
        engine_.open_root((tmp_ / "root").string());
        // A fatal failure here also keeps gtest from running the test body with a half-filled
        // engine.
        ASSERT_TRUE(engine_.root) << engine_.root.error();
        engine_.store = store_;
        engine_.client = remote_.client();
        engine_.cancel_flag = cancel_;
        engine_.upload_settle_delay = std::chrono::nanoseconds(0);
    }

    zorvik::testing::FakeDrive& drive() { return remote_.drive(); }
    const api::ApiClient& client() const { return remote_.client(); }
    std::filesystem::path local(std::string_view rel) const { return tmp_ / "root" / std::string(rel); }

    void write_local(std::string_view rel, const std::string& content) {
        std::filesystem::create_directories(local(rel).parent_path());
        zorvik::testing::write_file(local(rel), content);
    }

    // The requests whose path starts with `prefix`, without the identity provider's.
    std::vector<RecordedRequest> api_requests(std::string_view prefix = "/api/") const {
        auto all = remote_.drive().requests();
        // Erasing keeps the order of the log, so tests may index the result as first request,
        // second request.
        std::erase_if(all, [&](const RecordedRequest& r) { return !r.path.starts_with(prefix); });
        return all;
    }
    std::vector<std::string> request_lines(std::string_view prefix = "/api/") const {
        std::vector<std::string> out;
        for (const auto& r : api_requests(prefix)) out.push_back(r.method + " " + r.path + " " + std::to_string(r.status));
        return out;
    }
    // Counts over the unfiltered log, as the "/api/" filter leaves token requests out.
    std::size_t token_requests() const {
        std::size_t n = 0;
        for (const auto& r : remote_.drive().requests()) n += r.path.ends_with("/token") ? 1 : 0;
        return n;
    }

    // Declared before engine_, so it is destroyed after the engine that was given its client.
    zorvik::testing::SignedInDrive remote_;
    // Shared with engine_ in SetUp: storing true here is what the engine sees as a stop.
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    SyncEngine engine_;
};

}  // namespace zorvik::sync::transfer_testing
