/*
 * Runs SHA-256 hashing of real files and compares the hex digests with known values or with a
 * one-call OpenSSL digest. Each hash takes over a FileHandle, so the tests note the raw descriptor
 * number first and check afterwards that it is closed. The large-file tests watch a running job
 * from outside: a duplicate descriptor shares its read offset, which shows that reading has begun
 * and, later, that it ended before the end of the file. Stops come from a shared flag or from
 * dropping the pending result. A worker pool that is already shut down covers the job that cannot
 * start.
 */
#include "sync/root/content_hash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace zorvik::sync {
namespace {

namespace fs = std::filesystem;

// Digest of bytes in memory, in one call: an oracle independent of the block-wise reading.
std::string one_shot_sha256(const std::string& data) {
    // The buffer has room for the longest digest OpenSSL supports; EVP_Digest writes the real size
    // into length, 32 bytes for SHA-256, hence 64 hex digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char kDigits[] = "0123456789abcdef";
        // High four bits first: the byte 0xe3 gives 'e' and then '3'.
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0x0F];
    }
    return hex;
}

FileHandle open_read(const fs::path& path) { return FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// F_GETFD fails on a closed number. The kernel hands out the lowest free number again, so ask
// before anything else opens a descriptor, or the reused number reads as open.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A success gets a text of its own, so comparing it with an expected error fails with a readable
// message instead of reading an error that is not there.
std::string error_text(const HashResult& result) { return result ? std::string("(succès)") : result.error().display(); }

class ContentHashTest : public ::testing::Test {
  protected:
    zorvik::testing::TempDir temp_;
};

TEST_F(ContentHashTest, HashesTheWholeContentInLowercaseHex) {
    struct Case {
        const char* label;
        std::string content;
        std::string expected;  // empty: computed by the one-shot oracle
    };
    // The extra 12345 bytes keep the length from being just three blocks.
    std::string pseudo_random(3 * kHashBlockSize + 12345, '\0');
    // The bytes vary with their position: i = 0, 1, 2 give 0x00, 0xBB, 0x77.
    for (std::size_t i = 0; i < pseudo_random.size(); ++i) pseudo_random[i] = static_cast<char>((i * 2654435761u) >> 13);
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"one million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"exactly one block", std::string(kHashBlockSize, 'z'), ""},
        {"one block and one byte", std::string(kHashBlockSize + 1, 'y'), ""},
        {"several blocks", pseudo_random, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = temp_ / "f.bin";
        zorvik::testing::write_file(path, c.content);
        FileHandle file = open_read(path);
        // Taken before the move, after which the handle no longer gives the number.
        const int fd = file.get();
        auto hash = hash_file(std::move(file), nullptr);
        ASSERT_TRUE(hash) << error_text(hash);
        // It is the expected text that selects the oracle, not the content: the "empty" case has
        // its digest written out and is compared with that.
        EXPECT_EQ(*hash, c.expected.empty() ? one_shot_sha256(c.content) : c.expected);
        EXPECT_EQ(hash->find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_FALSE(fd_is_open(fd)) << "the file was left open";
    }
}

TEST_F(ContentHashTest, StartsFromTheFirstByteWhateverThePosition) {
    const fs::path path = temp_ / "written.bin";
    // Opened for both reading and writing, since the same descriptor writes the content and is
    // then hashed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);  // position now at the end, as after writing a download
    // A flag that is present but false must let the hash run to its end.
    auto hash = hash_file(FileHandle(fd), std::make_shared<std::atomic<bool>>(false));
    // Hashing from the current offset would find no bytes and give the digest of empty content,
    // e3b0c442…, instead.
    EXPECT_EQ(hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ContentHashTest, FailuresCarryTheirStepAndCloseTheFile) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[1]);
    const fs::path path = temp_ / "a.txt";
    zorvik::testing::write_file(path, "abc");

    struct Case {
        const char* label;
        // A raw number of its own for each case, because hash_file consumes and closes the handle
        // built on it.
        int fd;
        bool cancel_set;
        std::string expected;
    };
    // A write-only descriptor can be rewound but not read, which separates a failure of the read
    // from one of the seek.
    const int write_only = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const int write_only_cancelled = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const int readable_cancelled = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(write_only >= 0 && write_only_cancelled >= 0 && readable_cancelled >= 0);
    const Case cases[] = {
        // The rewind comes first, even before a set cancel flag.
        {"not seekable", pipe_fds[0], true, "seek: Illegal seek (os error 29)"},
        {"read refused", write_only, false, "lecture: Bad file descriptor (os error 9)"},
        // A set flag stops before the first read: the unreadable file is never read.
        {"cancelled before reading", write_only_cancelled, true, kHashCancelledText},
        {"cancelled readable file", readable_cancelled, true, kHashCancelledText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = hash_file(FileHandle(c.fd), std::make_shared<std::atomic<bool>>(c.cancel_set));
        ASSERT_FALSE(result);
        // The kind is the same for a failed seek, a failed read and a cancellation, so the text
        // alone tells them apart.
        EXPECT_EQ(result.error().kind, api::ApiError::Kind::Protocol);
        EXPECT_EQ(result.error().display(), c.expected);
        EXPECT_FALSE(fd_is_open(c.fd));
    }
}

// A large sparse file reads quickly from no disk at all and takes long enough to hash that a
// stop can be observed in the middle. `position` shares the hashing descriptor's offset.
class LargeFileHashTest : public ContentHashTest {
  protected:
    void SetUp() override {
        path_ = temp_ / "sparse.bin";
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Growing an empty file this way writes no data: the whole length is a hole that reads as
        // zeros.
        ASSERT_EQ(::ftruncate(fd, kSize), 0);
        ::close(fd);
    }

    // Starting from off_t keeps the product, 8589934592, out of int arithmetic, where it would
    // overflow.
    static constexpr off_t kSize = off_t{8} * 1024 * 1024 * 1024;
    fs::path path_;

    // Waits until the job has read at least one block through `observer`.
    static void wait_until_reading(int observer) {
        while (::lseek(observer, 0, SEEK_CUR) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
};

TEST_F(LargeFileHashTest, ACancelFlagSetWhileReadingStopsAfterTheCurrentBlock) {
    FileHandle file = open_read(path_);
    // dup shares the offset but is closed separately, so it can still be queried once the job has
    // closed its own descriptor.
    const int observer = ::dup(file.get());
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    PendingHash pending = start_hash_file(std::move(file), cancel);
    wait_until_reading(observer);
    cancel->store(true);
    auto result = pending.wait();
    EXPECT_EQ(error_text(result), kHashCancelledText);
    // An offset short of the size proves that the job stopped early rather than finishing before
    // it saw the flag.
    EXPECT_LT(::lseek(observer, 0, SEEK_CUR), kSize);
    ::close(observer);
}

TEST_F(LargeFileHashTest, GivingUpTheWaitStopsTheJobAndClosesTheFile) {
    WorkerPool pool(1);
    FileHandle file = open_read(path_);
    const int fd = file.get();
    const int observer = ::dup(file.get());
    {
        // With no cancel flag passed, the end of this scope is the one thing that asks the job to
        // stop.
        PendingHash pending = start_hash_file(std::move(file), nullptr, pool);
        wait_until_reading(observer);
    }  // the caller stops waiting here
    // The next job of the single thread runs only once the abandoned hash has ended.
    pool.submit([] {}).get();
    EXPECT_LT(::lseek(observer, 0, SEEK_CUR), kSize);
    EXPECT_FALSE(fd_is_open(fd));
    ::close(observer);
}

TEST_F(ContentHashTest, AJobThatNeverRunsGivesTheTaskText) {
    WorkerPool stopped(1);
    stopped.shutdown();
    zorvik::testing::write_file(temp_ / "a.txt", "abc");
    FileHandle file = open_read(temp_ / "a.txt");
    const int fd = file.get();
    // The handle has already been given away when the pool refuses the job, so it must be closed
    // even though no hashing takes place.
    auto result = hash_file(std::move(file), nullptr, stopped);
    EXPECT_EQ(error_text(result), "tâche hash: pool de travail arrêté");
    EXPECT_FALSE(fd_is_open(fd));
}

}  // namespace
}  // namespace zorvik::sync
