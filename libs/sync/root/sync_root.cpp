/*
 * Reaches the items of a sync root through open folder descriptors instead of full path strings. A
 * path is first checked as text and split into names; the folders are then opened one after the
 * other, each from the one before and none through a link. Stat, reading and renaming act on the
 * last name inside its open parent, while listing opens the whole chain. The ownership claim at
 * the end is built from these same steps. Failures come back as IoError values.
 */
#include "sync/root/sync_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>  // renameat
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sync/root/disk.hpp"
#include "sync/root/names.hpp"
#include "sync/root/rename_no_replace.hpp"
#include "sync/root/whole_file.hpp"

namespace zorvik::sync {

namespace {

constexpr std::string_view kOutsideRoot = "chemin hors du miroir";
constexpr std::string_view kInvalidPath = "chemin de synchronisation invalide";
constexpr std::string_view kRootRefused = "opération interdite sur la racine";

constexpr std::string_view kMetaFolder = ".zorvik";
constexpr std::size_t kOwnerReadLimit = 1024;

// Reads errno as it stands, so it must come right after the failed call, before anything else can
// change it.
IoError last_error() {
    return IoError::from_errno(errno);
}

// The parts of a '/'-separated path, empty ones included, in order.
std::vector<std::string_view> split_parts(std::string_view path) {
    // "a//b" gives "a", "" and "b"; "a/" gives "a" and "". The `<=` below yields that last empty
    // part, and makes an empty path one empty part rather than none.
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

// The error of a name on the chain that could not be opened as a folder. A link is never
// walked through (kind Link); a file or other item standing there means the folder the path
// needs does not exist (kind NotFound, with the system's own text).
IoError chain_open_error(int dir_fd, const std::string& name, int code) {
    // The code alone cannot tell a link from a file, since opening a link with O_DIRECTORY and
    // O_NOFOLLOW may report ENOTDIR too; the item itself is looked at. If that look fails, or
    // shows a folder by now, the first code is the answer.
    if (code == ENOTDIR || code == ELOOP) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return IoError::from_errno(ELOOP);
            if (!S_ISDIR(st.st_mode)) return IoError{IoErrorKind::NotFound, code, os_error_text(code)};
        }
    }
    return IoError::from_errno(code);
}

// The name has the form "owner.", the process id, 16 hexadecimal digits and ".tmp", so that
// claimers working at once in the same folder do not share a temporary file. A short read from
// getrandom counts as a failure.
std::string temporary_owner_name() {
    std::array<unsigned char, 8> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        // Uniqueness among concurrent claimers is what matters; the pid and address suffice then.
        const auto fallback =
            reinterpret_cast<std::uintptr_t>(&bytes) ^ static_cast<std::uintptr_t>(::getpid());
        std::memcpy(bytes.data(), &fallback, std::min(sizeof fallback, bytes.size()));
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return fmt::format("owner.{}.{}.tmp", ::getpid(), hex);
}

// The marker is opened like any other item of the root, so a link or a folder in its place gives
// an error and is not read.
std::expected<void, IoError> verify_owner(const SyncRoot& root, std::string_view owner) {
    auto file = open_regular_file(root, kOwnerMarkerPath);
    if (!file) return std::unexpected(std::move(file.error()));
    auto content = read_at_most(file->get(), kOwnerReadLimit);
    if (!content) return std::unexpected(std::move(content.error()));
    if (!is_valid_utf8(*content)) {
        return std::unexpected(
            IoError::of_kind(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    // Compared byte for byte, nothing trimmed: a final line break in the marker would already make
    // it another owner.
    if (*content != owner) return std::unexpected(IoError::other(std::string(kRootOwnedElsewhereText)));
    return {};
}

}  // namespace

// The descriptor opened here is where the later walks start; the path is kept as text, to
// recognise absolute paths below the root. O_NOFOLLOW concerns only the last component of `path`.
std::expected<SyncRoot, IoError> open_sync_root(std::string path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return SyncRoot{std::move(path), FileHandle(fd)};
}

// Works on the text alone and never looks at the disk. "a//b/./c" gives a, b and c. An empty
// result means the root itself, which some callers accept and resolve_parent refuses.
std::expected<ValidatedPath, IoError> validate_rel_path(std::string_view root_path,
                                                        std::string_view rel_path) {
    const auto invalid = [] { return std::unexpected(IoError::other(std::string(kInvalidPath))); };

    std::vector<std::string_view> parts = split_parts(rel_path);
    if (rel_path.starts_with('/')) {
        // Absolute: it must continue the root's own path, name by name.
        std::vector<std::string_view> rest;
        // With the root "/data/Sync", "/data/Sync/a/b" leaves a and b. Whole names are compared,
        // not characters, so "/data/Sync2/a" is outside.
        for (std::string_view part : parts) {
            if (!part.empty() && part != ".") rest.push_back(part);
        }
        std::vector<std::string_view> root_parts;
        for (std::string_view part : split_parts(root_path)) {
            if (!part.empty() && part != ".") root_parts.push_back(part);
        }
        // The sizes are compared first because std::equal reads as many names from `rest` as the
        // root has.
        if (!root_path.starts_with('/') || rest.size() < root_parts.size() ||
            !std::equal(root_parts.begin(), root_parts.end(), rest.begin())) {
            return std::unexpected(IoError::other(std::string(kOutsideRoot)));
        }
        parts.assign(rest.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), rest.end());
    } else if (!parts.empty() && parts.front() == ".") {
        // Only a leading "." is refused: "./a" is invalid, while "a/./b" passes and loses its dot
        // below.
        return invalid();
    }

    ValidatedPath names;
    for (const std::string_view part : parts) {
        if (part.empty() || part == ".") continue;
        // ".." would climb out of the folder reached so far. A NUL would end the name early in the
        // system calls, which would then act on another name than the one checked. The remainder
        // of an absolute path goes through this test too.
        if (part == ".." || part.find('\0') != std::string_view::npos) return invalid();
        names.emplace_back(part);
    }
    return names;
}

// With no names, the result is the root's own fresh descriptor. With `create`, missing folders are
// made on the way, and those already made stay when a later step fails.
std::expected<FileHandle, IoError> open_dir_chain(const FileHandle& root_dir, const ValidatedPath& names,
                                                  bool create) {
    // A fresh descriptor of the root rather than a duplicate: a duplicate shares the root's
    // reading position, so once one listing of the root had read it to the end every later
    // listing through the root's descriptor would find it empty.
    const int root_fd = ::openat(root_dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return std::unexpected(last_error());
    std::expected<FileHandle, IoError> current(std::in_place, root_fd);
    for (const std::string& name : names) {
        // EEXIST is no error yet: the name may be held by a folder, a file or a link, and the open
        // below decides which is acceptable.
        if (create && ::mkdirat(current->get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
            return std::unexpected(last_error());
        }
        // Each step starts from the folder already open, so renaming one of its ancestors
        // meanwhile does not divert the walk.
        const int fd =
            ::openat(current->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // `current` is replaced only once the open has succeeded, so the error can still be
        // examined in the parent folder.
        if (fd < 0) return std::unexpected(chain_open_error(current->get(), name, errno));
        *current = FileHandle(fd);
    }
    return current;
}

// Succeeds as well when the folders already exist; the last descriptor is dropped, as only their
// existence matters here.
std::expected<void, IoError> ensure_root_folder(const SyncRoot& root, std::string_view rel_path) {
    auto names = validate_rel_path(root.path, rel_path);
    if (!names) return std::unexpected(std::move(names.error()));
    auto dir = open_dir_chain(root.dir, *names, true);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return {};
}

// Only looks for the name to show: the error has the kind Link whatever is found. For "a/b/c" it
// examines "a", then "a/b", then "a/b/c". Since stat_in_root walks through no link, the first one
// must be met at its own prefix.
IoError link_in_place_of_folder(const SyncRoot& root, std::string_view rel_path) {
    std::string path;
    std::string first_link;
    if (auto names = validate_rel_path(root.path, rel_path)) {
        for (const std::string& name : *names) {
            path.append(path.empty() ? "" : "/").append(name);
            const auto metadata = stat_in_root(root, path);
            if (metadata && metadata->is_link()) {
                first_link = path;
                break;
            }
        }
    }
    // Without a link to name, the whole path is shown, or the text as received when it was invalid
    // or meant the root.
    if (first_link.empty()) first_link = path.empty() ? std::string(rel_path) : path;
    return IoError::of_kind(IoErrorKind::Link,
                            fmt::format("{} est un lien symbolique : il n’est jamais suivi, un dossier est "
                                        "attendu à sa place",
                                        first_link));
}

// "a/b/c" gives the open folder a/b and the name "c". The last name is not looked at: it may be
// missing or be a link, which each caller handles in its own call. The descriptor must stay open
// until that call is done.
std::expected<ParentDir, IoError> resolve_parent(const SyncRoot& root, std::string_view rel_path) {
    auto names = validate_rel_path(root.path, rel_path);
    if (!names) return std::unexpected(std::move(names.error()));
    if (names->empty()) return std::unexpected(IoError::other(std::string(kRootRefused)));
    std::string last = std::move(names->back());
    names->pop_back();
    auto dir = open_dir_chain(root.dir, *names, false);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return ParentDir{std::move(*dir), std::move(last)};
}

// A link among the parent folders keeps the kind Link given by resolve_parent; only one at the
// last name becomes NotAFile.
std::expected<FileHandle, IoError> open_regular_file(const SyncRoot& root, std::string_view rel_path) {
    auto parent = resolve_parent(root, rel_path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto file = open_file_to_read(parent->dir.get(), parent->name.c_str(), AtLink::refuse);
    if (!file) {
        // A link at the last name is one more item that is not a regular file.
        if (file.error().kind == IoErrorKind::Link)
            return std::unexpected(
                IoError::of_kind(IoErrorKind::NotAFile, std::string(kRegularFileRequiredText)));
        return std::unexpected(std::move(file.error()));
    }
    return std::move(file->handle);
}

// A link is described itself, not its target; link_in_place_of_folder relies on this to find it.
// The root cannot be asked about here, as it has no parent to resolve.
std::expected<Metadata, IoError> stat_in_root(const SyncRoot& root, std::string_view rel_path) {
    auto parent = resolve_parent(root, rel_path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    struct stat st {};
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_error());
    }
    return metadata_from_stat(st);
}

// All or nothing: one failure drops the entries gathered so far, including an item that vanishes
// between being read and being examined. A caller thus never takes a partial listing for a
// complete one. The order is the one the file system gives.
std::expected<std::vector<DirEntry>, IoError> list_open_dir(FileHandle dir, const BeforeEntry& before_entry) {
    DIR* stream = ::fdopendir(dir.get());
    if (stream == nullptr) return std::unexpected(last_error());
    dir.release();  // the stream owns the descriptor from here on
    struct Closer {
        DIR* stream;
        ~Closer() { ::closedir(stream); }
    } closer{stream};

    std::vector<DirEntry> entries;
    // Borrowed from the stream, which closes it; it must not be closed separately.
    const int fd = ::dirfd(stream);
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because the calls made for the previous entry may have left
        // a value in it.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(last_error());
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Called before each entry other than "." and "..", when one was given; the error it
        // returns ends the listing.
        if (before_entry) {
            if (auto stop = before_entry()) return std::unexpected(std::move(*stop));
        }
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
        entries.push_back(DirEntry{std::string(name), metadata_from_stat(st)});
    }
    return entries;
}

// An empty path lists the root. The listing consumes the descriptor it receives, which is why it
// gets the one opened by the walk and not `root.dir`.
std::expected<std::vector<DirEntry>, IoError> list_dir_in_root(const SyncRoot& root,
                                                               std::string_view rel_path) {
    auto names = validate_rel_path(root.path, rel_path);
    if (!names) return std::unexpected(std::move(names.error()));
    auto dir = open_dir_chain(root.dir, *names, false);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return list_open_dir(std::move(*dir));
}

// Both parent folders must already exist, as neither is created, and neither end can be the root.
std::expected<void, IoError> rename_in_root(const SyncRoot& root, std::string_view from_rel,
                                            std::string_view to_rel, RenameTo target) {
    auto from = resolve_parent(root, from_rel);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = resolve_parent(root, to_rel);
    if (!to) return std::unexpected(std::move(to.error()));
    const int from_dir = from->dir.get();
    const int to_dir = to->dir.get();
    // A plain rename puts the item in the place of what stands at the destination; the other
    // branch fails with EEXIST in that case.
    if (target == RenameTo::respelling) {
        if (disk().renameat(from_dir, from->name.c_str(), to_dir, to->name.c_str()) != 0) {
            return std::unexpected(last_error());
        }
        return {};
    }
    auto renamed = rename_no_replace(from_dir, from->name.c_str(), to_dir, to->name.c_str());
    if (!renamed) return std::unexpected(IoError::from_errno(renamed.error()));
    return {};
}

// Can be repeated: the owner already named in the marker succeeds again, another one gets the
// error of verify_owner.
std::expected<void, IoError> claim_root_owner(const SyncRoot& root, std::string_view owner) {
    if (auto made = ensure_root_folder(root, kMetaFolder); !made) return made;
    auto meta = resolve_parent(root, kOwnerMarkerPath);
    if (!meta) return std::unexpected(std::move(meta.error()));
    const int dir_fd = meta->dir.get();

    struct stat st {};
    // Whatever stands at the name ends the first-claim path, even a link or a folder, which
    // verify_owner then reports as an error.
    if (::fstatat(dir_fd, meta->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return verify_owner(root, owner);
    if (errno != ENOENT) return std::unexpected(last_error());

    // First claim. The marker only appears complete and on disk: a claim cut short by a
    // crash or a full disk leaves at most a stray temporary file, never a marker that would
    // refuse the rightful owner afterwards.
    const Place place{dir_fd, meta->name};
    auto staged = write_staged(place, owner,
                               Staging{.temporary = temporary_owner_name,
                                       .mode = std::nullopt,
                                       .unnamed_first = false,
                                       .locked = false});
    if (!staged) return std::unexpected(std::move(staged.error()));
    // Someone may have claimed since the look above. The outer result tells of a failure, the
    // inner false that the name was taken. Two claimers can both see no marker; the later one then
    // reads the other's and succeeds only if the owner is the same.
    auto published = place_without_replacing(*staged, place);
    if (!published) return std::unexpected(std::move(published.error()));
    // Another claim got there first: its marker decides.
    if (!*published) return verify_owner(root, owner);
    // Syncing a file does not cover its entry in the folder, so the folder is synced too. If this
    // fails the marker is already in place, and a new attempt goes through verify_owner.
    if (::fsync(dir_fd) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace zorvik::sync
