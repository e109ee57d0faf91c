/*
 * Wraps system calls on files so that their failures come back as IoError values, with the kind
 * derived from errno and the number kept beside it. Results of stat calls become the layer's own
 * types: full metadata, a device and inode pair, or a snapshot to compare later. FileHandle closes
 * the descriptor it owns, and open_file_to_read hands one out with a size that can bound a later
 * read_at_most. Nothing is shared between calls, but errno has to be read before another call can
 * change it.
 */
#include "sync/root/io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "sync/root/disk.hpp"

namespace zorvik::sync {

namespace {

IoErrorKind kind_of_errno(int code) {
    switch (code) {
        case ENOENT:
            return IoErrorKind::NotFound;
        case EEXIST:
            return IoErrorKind::AlreadyExists;
        case EINTR:
            return IoErrorKind::Interrupted;
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case ENOTDIR:
            return IoErrorKind::NotADirectory;
        case EISDIR:
            return IoErrorKind::IsADirectory;
        case ENOTEMPTY:
            return IoErrorKind::DirectoryNotEmpty;
        case ELOOP:
            return IoErrorKind::Link;
        // Codes without a kind of their own stay distinguishable, since from_errno keeps the
        // number in the error.
        default:
            return IoErrorKind::Other;
    }
}

}  // namespace

std::string os_error_text(int code) {
    char buffer[256];
    // The GNU variant returns a pointer that may or may not be the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, code);
}

IoError IoError::from_errno(int code) {
    return IoError{kind_of_errno(code), code, os_error_text(code)};
}

Metadata metadata_from_stat(const struct stat& st) {
    Metadata meta;
    if (S_ISREG(st.st_mode)) {
        meta.kind = FileKind::File;
    } else if (S_ISDIR(st.st_mode)) {
        meta.kind = FileKind::Folder;
    } else if (S_ISLNK(st.st_mode)) {
        meta.kind = FileKind::Link;
    } else {
        meta.kind = FileKind::Other;
    }
    // A negative size would become a huge number in the unsigned cast, so it counts as 0.
    meta.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    constexpr std::uint64_t kBlock = 512;
    const std::uint64_t blocks = st.st_blocks < 0 ? 0 : static_cast<std::uint64_t>(st.st_blocks);
    // 8 blocks give 4096 bytes; a count whose product would overflow is held at the maximum
    // instead of wrapping to a small number.
    meta.allocated = blocks > std::numeric_limits<std::uint64_t>::max() / kBlock
                         ? std::numeric_limits<std::uint64_t>::max()
                         : blocks * kBlock;
    meta.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                             static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    meta.changed = FileTime{static_cast<std::int64_t>(st.st_ctim.tv_sec),
                            static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
    // Tells of the mode bits alone, not of what the calling process may do: 0444 is read-only,
    // 0644 is not.
    meta.readonly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    meta.mode = st.st_mode;
    meta.device = st.st_dev;
    meta.inode = st.st_ino;
    meta.links = st.st_nlink;
    return meta;
}

FileId FileId::of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileId> id_at(int dir, const char* name) {
    struct stat st {};
    // Any failure gives no identity, a refused permission as much as a missing name, so an empty
    // answer does not prove that the name is free.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileId::of(st);
}

FileState FileState::of(const struct stat& st) {
    const auto time = [](const timespec& t) {
        return FileTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
    };
    return {FileId::of(st), st.st_mode, static_cast<std::int64_t>(st.st_size), time(st.st_mtim), time(st.st_ctim)};
}

void FileHandle::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Without this, a second reset or the destructor would close the number again, by then
        // perhaps belonging to another open file.
        fd_ = -1;
    }
}

std::expected<FileHandle, IoError> FileHandle::duplicate() const {
    // Both descriptors share one file offset, so reading through one moves the other. An empty
    // handle passes -1 and gets the system's error back.
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return FileHandle(fd);
}

std::expected<void, IoError> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (written == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        // A short write is normal: if 4 of 10 bytes are taken, the next turn offers the remaining
        // 6. After an error, the bytes already taken stay written.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<std::string, IoError> read_at_most(int fd, std::size_t limit) {
    std::string out(limit, '\0');
    std::size_t total = 0;
    while (total < limit) {
        const ssize_t got = ::read(fd, out.data() + total, limit - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        // End of file: a result shorter than the limit means the end was reached, while a full one
        // does not tell whether more follows.
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    out.resize(total);
    return out;
}

std::expected<FileToRead, IoError> open_file_to_read(int dir, const char* name, AtLink at_link) {
    const auto not_a_file = [] {
        return std::unexpected(
            IoError::of_kind(IoErrorKind::NotAFile, std::string(kRegularFileRequiredText)));
    };
    const bool follow = at_link == AtLink::follow;
    struct stat st {};
    if (::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(IoError::from_errno(errno));
    // Only reached without following, where fstatat succeeds on the link itself; ELOOP gives the
    // same Link kind that O_NOFOLLOW would produce at the open.
    if (S_ISLNK(st.st_mode)) return std::unexpected(IoError::from_errno(ELOOP));
    if (!S_ISREG(st.st_mode)) return not_a_file();

    FileHandle file(
        disk().openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!file) return std::unexpected(IoError::from_errno(errno));
    if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return not_a_file();
    const int flags = ::fcntl(file.get(), F_GETFL);
    // Only O_NONBLOCK is removed; the other status flags are written back as they were read.
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(IoError::from_errno(errno));
    // The size comes from the second look, at the open descriptor, so it belongs to the file that
    // will be read.
    return FileToRead{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace zorvik::sync
