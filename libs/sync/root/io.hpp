#pragma once

// File-system values shared by the name rules and the sync-root layer: the I/O error,
// an item's metadata, an owned file descriptor and the one way a regular file is opened to read.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik::sync {

// What kind of failure an I/O error is. Callers branch on the kind, never on the text:
//   NotFound       the item, or a folder on the way to it, does not exist (a file or other
//                  non-folder standing where a folder of the path should be counts as missing);
//   AlreadyExists  exclusive creation met an existing name;
//   Interrupted    the operation was stopped on request (the scan's "SYNC_CANCELLED");
//   Link           a symbolic link stands where the path needs a folder: it is never followed
//                  (system code ELOOP);
//   InvalidData    content that could not be read as expected (a marker that is not UTF-8);
//   NotAFile       a folder, pipe, device or socket where a regular file is required
//                  (open_file_to_read: "fichier ordinaire requis");
//   Other          everything else, among them every French refusal of the sync-root layer.
// The remaining kinds carry the system's code for callers that want to say more.
enum class IoErrorKind {
    NotFound,
    AlreadyExists,
    Interrupted,
    PermissionDenied,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    Link,
    InvalidData,
    NotAFile,
    Other,
};

// An I/O error. `text` is the whole display text and is shown to the user unchanged:
// for a system error it is the system's message followed by " (os error N)"; for the
// sync-root layer's own refusals it is a French sentence alone (code 0, kind Other).
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int code = 0;  // errno, or 0 for errors that the program raises itself
    std::string text;

    // The error of a failed system call, from its errno value.
    static IoError from_errno(int code);
    // An error the program raises itself, with its whole text.
    static IoError other(std::string text) { return IoError{IoErrorKind::Other, 0, std::move(text)}; }
    static IoError of_kind(IoErrorKind kind, std::string text) { return IoError{kind, 0, std::move(text)}; }

    bool is_not_found() const { return kind == IoErrorKind::NotFound; }
    bool operator==(const IoError&) const = default;
};

// "{message} (os error {code})" for one errno value.
std::string os_error_text(int code);

// Writes the whole of `data` to `fd`, again after an interruption.
std::expected<void, IoError> write_all(int fd, std::string_view data);
// Reads `fd` up to its end or `limit` bytes, whichever comes first, again after an
// interruption; `limit` bytes are set aside at once.
std::expected<std::string, IoError> read_at_most(int fd, std::size_t limit);

// The kind of an item as seen without following links.
enum class FileKind {
    File,    // a regular file
    Folder,  // a directory
    Link,    // a symbolic link (never followed)
    Other,   // a named pipe, socket or device
};

// A modification time as the system gives it: seconds and nanoseconds since
// 1970-01-01 00:00:00 UTC; times before 1970 have negative seconds.
struct FileTime {
    std::int64_t sec = 0;
    std::uint32_t nsec = 0;  // 0 to 999,999,999
    bool operator==(const FileTime&) const = default;
};

// A file told by its identity (device and inode), whatever path leads to it.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    static FileId of(const struct stat& st);
    auto operator<=>(const FileId&) const = default;
};

// The identity of what stands at `name` in the folder open as `dir`, not through a link; none
// when nothing can be seen there.
std::optional<FileId> id_at(int dir, const char* name);

// A file as it was when looked at: its identity, type and size and both its times, so that
// another file standing at its name since, or the same one changed, tells.
struct FileState {
    FileId id;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    FileTime modified;
    FileTime changed;
    static FileState of(const struct stat& st);
    bool operator==(const FileState&) const = default;
    // The same file, unchanged but for a rename, which sets its change time.
    bool same_but_renamed(const FileState& other) const {
        return id == other.id && mode == other.mode && size == other.size && modified == other.modified;
    }
};

// An item's metadata, read without following a link at the item itself.
struct Metadata {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;            // bytes; a link's size is the length of its target text
    std::uint64_t allocated = 0;       // bytes the disk holds for it: its blocks of 512 bytes, as du counts
    std::optional<FileTime> modified;  // last modification, when the file system keeps one
    // Last change of content or attributes: set by the system at each write, never by a
    // program, so it is never later than the system's clock (unlike `modified`).
    std::optional<FileTime> changed;
    bool readonly = false;             // no write permission bit set
    std::uint32_t mode = 0;            // the system's full mode word
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 1;  // the names the file has (hard links)

    FileId id() const { return {device, inode}; }
    bool is_file() const { return kind == FileKind::File; }
    bool is_dir() const { return kind == FileKind::Folder; }
    bool is_link() const { return kind == FileKind::Link; }
};

Metadata metadata_from_stat(const struct stat& st);

// An owned file descriptor (folder or file), closed when the object goes away.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    void reset();

    // A second descriptor of the same open file or folder (close-on-exec).
    [[nodiscard]] std::expected<FileHandle, IoError> duplicate() const;

  private:
    int fd_ = -1;
};

// Whether open_file_to_read goes through a symbolic link standing at the name.
enum class AtLink { follow, refuse };

// A regular file open to read, and its size when it was opened.
struct FileToRead {
    FileHandle handle;
    std::uint64_t size = 0;
};

// Opens `name` in the folder `dir` (AT_FDCWD: `name` is a path) as a regular file to read, the
// house's one way of doing it, so that nothing but a regular file is ever read and no open waits:
//  1. its kind is looked at first (through a link with AtLink::follow), so that a folder, pipe,
//     device or socket is not even opened;
//  2. it is opened through the disk in use, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, and
//     O_NOFOLLOW with AtLink::refuse: a pipe put there meanwhile answers at once, a terminal is
//     never taken as the process's own;
//  3. the open descriptor is checked again (fstat) before anything can be read, since the name
//     may have changed since step 1; then O_NONBLOCK is taken off for the reads.
// Read it with read_at_most, bounded by `size` or a smaller limit. Errors: the system's (kind
// NotFound for a missing name, Link for a link with AtLink::refuse, or a loop of links), or kind
// NotAFile, "fichier ordinaire requis", for anything but a regular file.
inline constexpr std::string_view kRegularFileRequiredText = "fichier ordinaire requis";
std::expected<FileToRead, IoError> open_file_to_read(int dir, const char* name, AtLink at_link);

}  // namespace zorvik::sync
