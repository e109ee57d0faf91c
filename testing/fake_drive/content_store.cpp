/*
 * Stores byte contents under their hash, either in memory or as one file each in a folder, and
 * hands them out as shared immutable objects. With a folder, put() hashes the bytes, writes the
 * file through write_atomically() if needed and drops the bytes; stored() finds an existing file
 * again from its hash and size. Both return a Content holding only a path, which read() opens anew
 * each time. keep_only() therefore has to be given every hash still in use.
 */
#include "fake_drive/content_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "fake_drive/util.hpp"

namespace zorvik::testing::fake {

namespace fs = std::filesystem;

namespace {

// The default argument takes errno at the call, before the formatting in the body can change it.
std::runtime_error os_failure(std::string_view what, const fs::path& path, int error = errno) {
    return std::runtime_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(error)));
}

bool is_hash_name(std::string_view name) {
    return name.size() == 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Closes on every path; the first failure wins.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // close(2)'s own answer: a write may fail only there (NFS, quotas).
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

}  // namespace

void write_atomically(const fs::path& path, std::string_view text) {
    fs::path temporary = path;
    temporary += ".tmp";
    // O_TRUNC discards what an interrupted write left under this name, and O_NOFOLLOW makes the
    // open fail if the name is a symbolic link.
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throw os_failure("création impossible de", temporary);
    std::size_t done = 0;
    // write() may take only part of the text, so each round resumes at `done`; EINTR just retries.
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_failure("écriture impossible de", temporary);
        done += static_cast<std::size_t>(n);
    }
    // The flush comes before the rename, or a crash could leave the final name on incomplete data.
    // If fsync fails, close() is skipped and the destructor closes the descriptor.
    if (::fsync(fd.get()) != 0 || fd.close() != 0) throw os_failure("écriture impossible de", temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw os_failure("remplacement impossible de", path);
    fs::path folder = path.parent_path();
    // A bare file name has an empty parent, which open() would reject.
    if (folder.empty()) folder = ".";
    // Failures here are ignored: the new file is already in place under its name.
    if (Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

// `size_` is declared before `memory_`, so the size is read before the pointer is moved away;
// reordering the fields would break this.
Content::Content(std::string hash, std::shared_ptr<const std::string> bytes)
    : hash_(std::move(hash)), size_(bytes->size()), memory_(std::move(bytes)) {}

Content::Content(std::string hash, std::uint64_t size, fs::path file)
    : hash_(std::move(hash)), size_(size), file_(std::move(file)) {}

std::string Content::read(std::uint64_t offset, std::uint64_t length) const {
    // Checked first so that the subtraction below cannot wrap. With size 10, offset 8 and length
    // 5, the length becomes 2; empty content returns here without opening a file.
    if (offset >= size_) return {};
    length = std::min(length, size_ - offset);
    if (memory_) return memory_->substr(offset, length);
    Descriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw os_failure("lecture impossible de", file_);
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_failure("lecture impossible de", file_);
        // End of file before `length` bytes means the file is now shorter than the recorded size.
        if (n == 0) throw std::runtime_error(fmt::format("contenu tronqué: {}", file_.string()));
        done += static_cast<std::size_t>(n);
    }
    return out;
}

ContentStore::ContentStore(fs::path folder) : folder_(std::move(folder)) {
    // EEXIST is accepted whatever holds the name, hence the directory check below. Only the last
    // path level is created.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) throw os_failure("création impossible de", folder_);
    struct stat info{};
    if (::stat(folder_.c_str(), &info) != 0) throw os_failure("lecture impossible de", folder_);
    // stat() succeeded, so errno has no reason to offer and ENOTDIR is passed explicitly.
    if (!S_ISDIR(info.st_mode)) throw os_failure("création impossible de", folder_, ENOTDIR);
}

ContentRef ContentStore::put(std::string bytes) {
    std::string hash = sha256_hex(bytes);
    if (in_memory()) return std::make_shared<const Content>(std::move(hash), std::make_shared<const std::string>(std::move(bytes)));
    const fs::path file = folder_ / hash;
    // Written once: a file of that name holds these bytes already (it is only ever renamed into
    // place whole), unless its size says otherwise.
    struct stat info{};
    // lstat() does not follow links, so a symbolic link under this name counts as absent and the
    // rename replaces it.
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != bytes.size()) {
        write_atomically(file, bytes);
    }
    return std::make_shared<const Content>(std::move(hash), bytes.size(), file);
}

ContentRef ContentStore::stored(const std::string& hash, std::uint64_t size) const {
    // Requiring 64 lowercase hex digits keeps separators and ".." out of the path built next.
    if (!is_hash_name(hash)) throw std::invalid_argument("empreinte invalide: " + hash);
    const fs::path file = folder_ / hash;
    struct stat info{};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::invalid_argument("contenu absent: " + file.string());
    }
    if (static_cast<std::uint64_t>(info.st_size) != size) {
        throw std::invalid_argument(fmt::format("contenu de {} octets au lieu de {}: {}", info.st_size, size, file.string()));
    }
    return std::make_shared<const Content>(hash, size, file);
}

void ContentStore::keep_only(const std::set<std::string>& kept) const {
    if (in_memory()) return;
    std::error_code ec;
    // If the folder cannot be opened, `ec` is set and the loop has no entries; a failed removal is
    // likewise passed over.
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".tmp") || (is_hash_name(name) && !kept.contains(name))) fs::remove(entry.path(), ec);
    }
}

}  // namespace zorvik::testing::fake
