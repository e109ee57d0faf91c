#pragma once

// The fake drive's file contents. Without a folder they live in memory; with one, each content is
// one file in that folder named by its SHA-256, written once and atomically, and read back from
// there on demand, so that a kept state of gigabytes is neither read at start nor written again
// when its metadata changes. Not thread-safe on its own: FakeDrive serialises every call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace zorvik::testing::fake {

// `text` becomes the whole content of `path` at once: written to `path`.tmp, flushed to the disk,
// renamed over `path`, and the folder flushed, so that a crash leaves the old file or the new one.
// The file is for the user alone (0600). Throws std::runtime_error with the system's reason.
void write_atomically(const std::filesystem::path& path, std::string_view text);

// One immutable content: its bytes in memory or in its file in the store's folder.
class Content {
public:
    Content(std::string hash, std::shared_ptr<const std::string> bytes);
    Content(std::string hash, std::uint64_t size, std::filesystem::path file);

    const std::string& hash() const { return hash_; }
    std::uint64_t size() const { return size_; }
    // Bytes [offset, offset + length) clipped to the content; throws std::runtime_error when the
    // file cannot be read (removed or cut short behind the service's back).
    std::string read(std::uint64_t offset, std::uint64_t length) const;
    std::string bytes() const { return read(0, size_); }

private:
    std::string hash_;
    std::uint64_t size_ = 0;
    std::shared_ptr<const std::string> memory_;  // null when the bytes are in `file_`
    std::filesystem::path file_;
};

using ContentRef = std::shared_ptr<const Content>;

class ContentStore {
public:
    // In memory.
    ContentStore() = default;
    // In `folder`, made (0700) when missing; throws std::runtime_error when it cannot be.
    explicit ContentStore(std::filesystem::path folder);

    bool in_memory() const { return folder_.empty(); }
    const std::filesystem::path& folder() const { return folder_; }

    // The content of `bytes`; in a folder, its file is written unless it is already there.
    // Throws std::runtime_error when the file cannot be written (nothing then refers to it).
    ContentRef put(std::string bytes);
    // The content already in the folder under `hash`; throws std::invalid_argument when its file
    // is missing or does not have `size` bytes (the bytes themselves are not read).
    ContentRef stored(const std::string& hash, std::uint64_t size) const;
    // Removes the contents whose hash is not in `kept` and the temporary files a crash left
    // behind; other names are left alone. Nothing to do in memory.
    void keep_only(const std::set<std::string>& kept) const;

private:
    std::filesystem::path folder_;
};

}  // namespace zorvik::testing::fake
