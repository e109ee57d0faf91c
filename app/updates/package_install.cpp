#include "app/updates/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/autostart.hpp"
#include "app/desktop_entry.hpp"
#include "app/lock_file.hpp"
#include "app/updates/semver.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/io.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/root/utf8_text.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

using sync::FileHandle;
using sync::os_error_text;

constexpr std::string_view kVersionsFolder = "versions";
constexpr std::string_view kCurrentLink = "current";
constexpr std::string_view kPartialPrefix = ".partial-";
constexpr std::string_view kRemovingPrefix = ".removing-";
constexpr std::string_view kLinkPrefix = ".current-";
// The most a name of the tree may hold (the file system's NAME_MAX), and a whole path below its
// top (PATH_MAX less the ending NUL).
constexpr std::size_t kNameBytes = 255;
constexpr std::size_t kPathBytes = 4095;

std::unexpected<std::string> failed(std::string_view what, int code) {
    return std::unexpected(fmt::format("installation impossible ({}) : {}", what, os_error_text(code)));
}

// An entry's name as a sentence shows it: escaped, and cut after its first 200 bytes.
std::string shown_name(std::string_view name) {
    const auto head = sync::utf8_prefix(name, 200);
    return api::shown_text(head) + (head.size() < name.size() ? "…" : "");
}

std::unexpected<std::string> refused(std::string_view name, std::string_view why) {
    return std::unexpected(fmt::format("entrée refusée dans le paquet « {} » : {}", shown_name(name), why));
}

// A count written the French way, its digits grouped by three: "1 073 741 824".
std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u202f";
        out += digits[i];
    }
    return out;
}

FileHandle open_dir_at(int parent, const char* name) {
    return FileHandle(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool sync_dir_at(int parent, const char* name) {
    const FileHandle dir = open_dir_at(parent, name);
    return dir && ::fsync(dir.get()) == 0;
}

std::vector<std::string> components_of(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// A link stays inside the tree when its target is relative, climbs with leading ".." no higher
// than the tree's top, and then only descends. Every folder it climbs from is a real folder (the
// unpacking never goes through a link), and every link it may descend through was held to the
// same rule, so the kernel's resolution stays inside as well.
bool link_stays_inside(std::size_t depth, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t climbs = 0;
    bool descended = false;
    for (const auto& part : components_of(target)) {
        if (part == "..") {
            if (descended) return false;
            ++climbs;
        } else {
            descended = true;
        }
    }
    return climbs <= depth;
}

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string unreadable(archive* reader) {
    const char* text = archive_error_string(reader);
    return fmt::format("paquet de mise à jour illisible : {}",
                       text != nullptr ? api::shown_text(text) : std::string("format inconnu"));
}

// A reader over the archive in memory, with the compression filters built into the library
// only: none that runs an outside program.
std::expected<ArchiveReader, std::string> open_archive(std::string_view archive_bytes) {
    ArchiveReader reader(archive_read_new(), archive_read_free);
    if (!reader) return std::unexpected(std::string("paquet de mise à jour illisible"));
    if (archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_filter_xz(reader.get()) != ARCHIVE_OK ||
        archive_read_support_filter_zstd(reader.get()) != ARCHIVE_OK ||
        archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
        return std::unexpected(unreadable(reader.get()));
    }
    return reader;
}

// The size a file entry unpacks to: the whole of a sparse file, holes included.
std::uint64_t unpacked_size(archive_entry* entry) {
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) return 0;
    const auto size = archive_entry_size(entry);
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

PackageEntryKind kind_of(archive_entry* entry) {
    if (archive_entry_hardlink(entry) != nullptr) return PackageEntryKind::hard_link;
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
            return PackageEntryKind::file;
        case AE_IFDIR:
            return PackageEntryKind::folder;
        case AE_IFLNK:
            return PackageEntryKind::link;
        default:
            return PackageEntryKind::other;
    }
}

// An archive entry: its name, the components of its path inside the tree (package_entry_path)
// and, for a link, its target; or the refusal.
struct PlacedEntry {
    std::string name;
    std::vector<std::string> parts;
    std::string link_target;
};
std::expected<PlacedEntry, std::string> place_of(archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    const std::string_view name = raw_name != nullptr ? raw_name : "";
    const char* raw_target = archive_entry_filetype(entry) == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
    const std::string_view link_target = raw_target != nullptr ? raw_target : "";
    // Judged where the reader holds them: a name or a target past the bounds is refused before
    // any copy of it is made.
    auto parts = package_entry_path(name, kind_of(entry), link_target);
    if (!parts) return refused(name, parts.error());
    return PlacedEntry{std::string(name), std::move(*parts), std::string(link_target)};
}

// Unpacks one archive into the folder `top` (an open descriptor), never following a link.
class Unpacker {
  public:
    explicit Unpacker(int top) : top_(top) {}

    std::expected<void, std::string> run(std::string_view archive_bytes) {
        auto reader = open_archive(archive_bytes);
        if (!reader) return std::unexpected(std::move(reader.error()));
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(reader->get(), &entry);
            if (status == ARCHIVE_EOF) break;
            if (status != ARCHIVE_OK) return std::unexpected(unreadable(reader->get()));
            if (auto done = unpack_entry(reader->get(), entry); !done) return done;
        }
        for (const auto& dir : dirs_) {
            if (!sync_dir_at(top_, dir.c_str())) return failed("synchronisation d’un dossier", errno);
        }
        if (::fsync(top_) != 0) return failed("synchronisation d’un dossier", errno);
        return {};
    }

  private:
    std::expected<void, std::string> unpack_entry(archive* reader, archive_entry* entry) {
        auto placed = place_of(entry);
        if (!placed) return std::unexpected(std::move(placed.error()));
        const std::string& name = placed->name;
        auto& parts = placed->parts;
        if (parts.empty()) return {};  // the top of the tree itself ("./")
        const auto type = archive_entry_filetype(entry);

        const std::string leaf = parts.back();
        parts.pop_back();
        auto parent = open_parent(name, parts);
        if (!parent) return std::unexpected(parent.error());
        const int at = parent->valid() ? parent->get() : top_;
        const auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 0777);

        if (type == AE_IFDIR) {
            if (::mkdirat(at, leaf.c_str(), mode | 0700) != 0) {
                if (errno != EEXIST) return failed("création d’un dossier", errno);
                struct stat st {};
                if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
                    return refused(name, "déjà présent");
                }
            } else {
                note_dir(parts, leaf);
            }
            return {};
        }
        if (type == AE_IFLNK) {
            if (::symlinkat(placed->link_target.c_str(), at, leaf.c_str()) != 0) {
                if (errno == EEXIST) return refused(name, "déjà présent");
                return failed("création d’un lien", errno);
            }
            return {};
        }
        const FileHandle file(
            ::openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            if (errno == EEXIST) return refused(name, "déjà présent");
            return failed("création d’un fichier", errno);
        }
        if (auto written = write_data(reader, file.get(), name, unpacked_size(entry)); !written)
            return written;
        if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0)
            return failed("écriture d’un fichier", errno);
        return {};
    }

    // Writes each block of data where it belongs; the holes of a sparse file stay holes, and the
    // file is given its full size even when it ends in one (or is nothing but one). A block that
    // reaches past the entry's declared size, or one more byte than that size written in all
    // (regions over one another), refuses the package before it is written: what the unpacking
    // writes stays within the sizes that the survey counted against the limit and the room.
    static std::expected<void, std::string> write_data(archive* reader, int fd, std::string_view name,
                                                       std::uint64_t size) {
        std::uint64_t written = 0;
        for (;;) {
            const void* block = nullptr;
            std::size_t length = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(reader, &block, &length, &offset);
            if (status == ARCHIVE_EOF) break;
            if (status != ARCHIVE_OK) return std::unexpected(unreadable(reader));
            if (offset < 0 || length > size - written || static_cast<std::uint64_t>(offset) > size - length) {
                return std::unexpected(fmt::format(
                    "paquet de mise à jour refusé : données au-delà de la taille de l’entrée « {} »",
                    shown_name(name)));
            }
            written += length;
            for (std::size_t done = 0; done < length;) {
                const auto w = sync::disk().pwrite(fd, static_cast<const char*>(block) + done, length - done,
                                                   static_cast<off_t>(offset) + static_cast<off_t>(done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return failed("écriture d’un fichier", errno);
                }
                done += static_cast<std::size_t>(w);
            }
        }
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return failed("écriture d’un fichier", errno);
        return {};
    }

    // Walks to (and creates) the entry's folder, one real folder at a time: a link on the way
    // is refused, never followed. An empty walk answers no descriptor (the top).
    std::expected<FileHandle, std::string> open_parent(const std::string& name,
                                                       const std::vector<std::string>& parts) {
        FileHandle current;
        std::string walked;
        for (const auto& part : parts) {
            const int at = current ? current.get() : top_;
            const std::string path = walked.empty() ? part : walked + "/" + part;
            if (::mkdirat(at, part.c_str(), 0755) == 0) {
                note_dir_path(path);
            } else if (errno != EEXIST) {
                return failed("création d’un dossier", errno);
            }
            FileHandle next = open_dir_at(at, part.c_str());
            if (!next) {
                if (errno == ELOOP || errno == ENOTDIR) return refused(name, "chemin qui passe par un lien");
                return failed("ouverture d’un dossier", errno);
            }
            current = std::move(next);
            walked = path;
        }
        return current;
    }

    void note_dir(const std::vector<std::string>& parts, const std::string& leaf) {
        std::string path;
        for (const auto& part : parts) path += part + "/";
        note_dir_path(path + leaf);
    }
    void note_dir_path(std::string path) { dirs_.insert(std::move(path)); }

    int top_;
    std::set<std::string> dirs_;  // created folders, relative to the top
};

std::expected<void, std::string> check_program(int top) {
    struct stat st {};
    const std::string program(kProgramInTree);
    if (::fstatat(top, program.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & S_IXUSR) == 0) {
        return std::unexpected(std::string("le paquet de mise à jour ne contient pas le programme"));
    }
    return {};
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where a path lies in the version folders: the folder's name and the path below it.
struct InVersion {
    std::string name;
    fs::path below;
};

// The version folder `path` lies in, for a `versions` folder known by its identity: the
// component of the resolved path whose parent is that folder.
std::optional<InVersion> version_folder_in(const struct stat& versions, const fs::path& path) {
    std::error_code ec;
    const auto resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    for (auto inside = resolved; inside.has_relative_path(); inside = inside.parent_path()) {
        struct stat parent {};
        if (::stat(inside.parent_path().c_str(), &parent) == 0 && same_file(parent, versions)) {
            auto name = inside.filename().string();
            if (name.starts_with('.')) return std::nullopt;  // a folder being unpacked
            return InVersion{std::move(name), resolved.lexically_relative(inside)};
        }
    }
    return std::nullopt;
}

// What a walk over a folder of the tree could not do, and where: the path below the folder the
// walk was given, that folder's name first.
struct WalkFailure {
    enum class Kind { listing, opening, removing, moving, mount_point, stopped };
    Kind kind = Kind::removing;
    int code = 0;  // the errno; none for a mount point
    std::string path;
};

// The failure as the end of a sentence, its path escaped.
std::string cause_of(const WalkFailure& failure) {
    const auto where = shown_name(failure.path);
    switch (failure.kind) {
        case WalkFailure::Kind::listing:
            return fmt::format("le dossier « {} » n’a pas pu être lu : {}", where, os_error_text(failure.code));
        case WalkFailure::Kind::opening:
            return fmt::format("le dossier « {} » n’a pas pu être ouvert : {}", where, os_error_text(failure.code));
        case WalkFailure::Kind::removing:
            return fmt::format("« {} » n’a pas pu être supprimé : {}", where, os_error_text(failure.code));
        case WalkFailure::Kind::moving:
            return fmt::format("« {} » n’a pas pu être mis à l’écart : {}", where, os_error_text(failure.code));
        case WalkFailure::Kind::mount_point:
            return fmt::format(
                "« {} » est le point de montage d’un autre système de fichiers ; il est laissé tel quel", where);
        case WalkFailure::Kind::stopped:
            break;
    }
    return fmt::format("suppression de « {} » arrêtée", where);
}

// A folder of a walk, opened from its parent's descriptor through the disk in use, never
// through a link.
FileHandle open_walked(int parent, const char* name) {
    return FileHandle(sync::disk().openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The entries of the folder open as `dir`, each as itself (a link is not followed), through a
// descriptor of its own so that `dir` is left as it was; or the errno of the failure to list it.
std::expected<std::vector<sync::DirEntry>, int> entries_of(int dir) {
    FileHandle own = open_walked(dir, ".");
    if (!own) return std::unexpected(errno);
    auto entries = sync::list_open_dir(std::move(own));
    if (!entries) return std::unexpected(entries.error().code != 0 ? entries.error().code : EIO);
    return std::move(*entries);
}

// The file system and the mount that an item lies on: its device and, where the kernel tells
// it, the number of its mount, so that a bind mount of the same file system is told apart too.
struct MountPlace {
    dev_t device = 0;
    std::optional<std::uint64_t> mount;
};

// The place of `name` in the folder open as `dir` (of `dir` itself for ""), a link not followed;
// none, with errno set, when it cannot be read.
std::optional<MountPlace> mount_place_at(int dir, const char* name) {
    struct statx st {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(dir, name, flags, STATX_INO | STATX_MNT_ID, &st) != 0) return std::nullopt;
    MountPlace place{makedev(st.stx_dev_major, st.stx_dev_minor), std::nullopt};
    if ((st.stx_mask & STATX_MNT_ID) != 0) place.mount = st.stx_mnt_id;
    return place;
}

// Whether two folders lie on one file system and one mount, as `rm --one-file-system` tells it
// and by the mount too. Only folders are told by their device: a file of an overlay can show its
// lower layer's while it lies on the overlay's mount.
bool same_mount(const MountPlace& a, const MountPlace& b) {
    return a.device == b.device && (!a.mount || !b.mount || *a.mount == *b.mount);
}
bool same_mount_for_a_file(const MountPlace& file, const MountPlace& tree) {
    return !file.mount || !tree.mount || *file.mount == *tree.mount;
}

// A file told by its identity, whatever path leads to it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

// What the programs of /proc run, each file told by its identity (device and inode), never by a
// path: each program's executable (the file that /proc/PID/exe leads to, whatever path or mount
// namespace it was started through, and wherever it was moved since) and every file it maps,
// its libraries included (the device and inode that /proc/PID/maps gives). Another user's
// programs, and those that end meanwhile, are passed over.
std::set<FileId> running_files() {
    std::set<FileId> running;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto pid = it->path().filename().string();
        if (pid.empty() || pid.front() < '0' || pid.front() > '9') continue;
        struct stat st {};
        if (::stat((it->path() / "exe").c_str(), &st) == 0) running.insert({st.st_dev, st.st_ino});
        std::ifstream maps(it->path() / "maps");
        std::string line;
        while (std::getline(maps, line)) {
            // start-end perms offset major:minor inode path
            unsigned major = 0;
            unsigned minor = 0;
            unsigned long long inode = 0;
            if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 && inode != 0)
                running.insert({makedev(major, minor), static_cast<ino_t>(inode)});
        }
    }
    return running;
}

// Whether a program runs from the entry `name` of the folder open as `dir`: the entry, or a file
// below it, is one of `running`. The walk goes down by descriptors and never follows a link.
// Another file system mounted inside (a folder or a file whose device or mount differs from
// `tree`'s) is not gone into: it is answered as a failure, since a removal would have to leave
// it, and the folder around it, where they are.
std::expected<bool, WalkFailure> runs_from(int dir, const std::string& name, const std::set<FileId>& running,
                                           const MountPlace& tree) {
    using Kind = WalkFailure::Kind;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(WalkFailure{Kind::opening, errno, name});
    }
    if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) && running.contains({st.st_dev, st.st_ino});
    struct Level {
        FileHandle folder;
        std::string path;
        std::vector<std::string> folders;  // still to walk
    };
    std::vector<Level> levels;
    // Goes into the folder `sub` of the deepest level (or of `dir`); true when a file there runs.
    const auto enter = [&](const std::string& sub) -> std::expected<bool, WalkFailure> {
        const int parent = levels.empty() ? dir : levels.back().folder.get();
        std::string path = levels.empty() ? sub : levels.back().path + "/" + sub;
        FileHandle folder = open_walked(parent, sub.c_str());
        if (!folder) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;  // no longer a folder
            return std::unexpected(WalkFailure{Kind::opening, errno, std::move(path)});
        }
        const auto place = mount_place_at(folder.get(), "");
        if (!place) return std::unexpected(WalkFailure{Kind::opening, errno, std::move(path)});
        if (!same_mount(*place, tree)) return std::unexpected(WalkFailure{Kind::mount_point, 0, std::move(path)});
        auto entries = entries_of(folder.get());
        if (!entries) return std::unexpected(WalkFailure{Kind::listing, entries.error(), std::move(path)});
        Level level{std::move(folder), std::move(path), {}};
        for (const auto& entry : *entries) {
            if (entry.metadata.is_dir()) {
                level.folders.push_back(entry.name);
                continue;
            }
            // A file mounted over a file of the tree.
            const auto file_place = mount_place_at(level.folder.get(), entry.name.c_str());
            if (file_place && !same_mount_for_a_file(*file_place, tree))
                return std::unexpected(WalkFailure{Kind::mount_point, 0, level.path + "/" + entry.name});
            if (entry.metadata.is_file() && running.contains({static_cast<dev_t>(entry.metadata.device),
                                                              static_cast<ino_t>(entry.metadata.inode)})) {
                return true;
            }
        }
        levels.push_back(std::move(level));
        return false;
    };
    for (auto found = enter(name);;) {
        if (!found || *found) return found;
        while (!levels.empty() && levels.back().folders.empty()) levels.pop_back();
        if (levels.empty()) return false;
        const std::string sub = std::move(levels.back().folders.back());
        levels.back().folders.pop_back();
        found = enter(sub);
    }
}

// Removes `name` from the folder open as `dir`: a folder with everything in it, a link as itself
// (never followed). The walk never goes into another file system mounted inside (a folder whose
// device or mount differs from `tree`'s): such a folder stays where it is with every folder above
// it, and the walk goes on with the rest; the first one left is answered.
//
// The walk goes down one folder at a time, each opened from its parent's descriptor, which stays
// open on a stack; it lists a folder, unlinks the names listed there that are not folders
// through that folder's descriptor, and removes an emptied folder through its parent's
// descriptor; it never climbs back by ".." nor reopens a folder by its path. Before it lists a
// folder, and again before it removes one, it checks that every folder of the walk still stands
// under its name in the one above: a folder found moved away (out of the tree, say) is dropped
// from the walk with whatever it holds, and never gone into again.
//
// What that guarantees, and what it does not: the walk never follows a link and never goes into
// a folder it has found moved; it can remove nothing that the user running it could not. A check
// and the calls after it are separate calls, though, and Linux has none that unlinks a name only
// while its folder still stands at a given place: a folder moved out of the tree between its
// check and its unlinks still has the names already listed in it (its files and links) removed,
// at its new place, and an emptied folder whose parent is moved between the check and its
// removal goes from the parent's new place. Nothing else that a moved folder holds is touched.
// Only the user's own programs can move folders in the tree, so that race is the user's own.
//
// `emptied` is called each time a folder has been emptied, before it goes; false stops the walk.
// Answers nothing when all is gone, else the failure that stopped the walk, or the first mount
// point left.
std::optional<WalkFailure> remove_tree_at(int dir, const std::string& name, const MountPlace& tree,
                                          const std::function<bool()>& emptied = {}) {
    using Kind = WalkFailure::Kind;
    auto& disk = sync::disk();
    if (disk.unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
    if (errno == EBUSY) return WalkFailure{Kind::mount_point, 0, name};
    if (errno != EISDIR) return WalkFailure{Kind::removing, errno, name};
    struct Level {
        FileHandle folder;
        std::string name;  // in the level above, or in `dir` for the first
        struct stat id {};
        std::vector<std::string> folders;  // still to walk
        bool keeps = false;                // holds a mount point, so it stays
    };
    std::vector<Level> levels;
    std::optional<WalkFailure> left;
    const auto parent_of = [&](std::size_t level) { return level == 0 ? dir : levels[level - 1].folder.get(); };
    // The path of `leaf` in the deepest level, from the first.
    const auto path_to = [&](std::string_view leaf) {
        std::string path;
        for (const auto& level : levels) path += level.name + "/";
        return path.append(leaf);
    };
    // A mount point met in the deepest level: it stays, and so does every folder above it.
    const auto leave = [&](std::string_view leaf) {
        if (!levels.empty()) levels.back().keeps = true;
        if (!left) left = WalkFailure{Kind::mount_point, 0, path_to(leaf)};
    };
    // How many levels, from the first, still stand where the walk found them.
    const auto levels_in_place = [&] {
        for (std::size_t i = 0; i < levels.size(); ++i) {
            struct stat st {};
            if (::fstatat(parent_of(i), levels[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !same_file(st, levels[i].id)) {
                return i;
            }
        }
        return levels.size();
    };
    // Drops the levels that were moved away, with the walk below them; true when none was.
    const auto still_in_place = [&] {
        const auto kept = levels_in_place();
        const bool all = kept == levels.size();
        levels.resize(kept);
        return all;
    };
    // Unlinks `leaf` of the deepest level (or of `dir`) as itself; a mount point stays.
    const auto unlink_leaf = [&](int parent, const std::string& leaf) -> std::optional<WalkFailure> {
        if (disk.unlinkat(parent, leaf.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
        if (errno != EBUSY) return WalkFailure{Kind::removing, errno, path_to(leaf)};
        leave(leaf);
        return std::nullopt;
    };
    // Goes into the folder `sub` of the deepest level (or of `dir`) and removes all but its folders.
    const auto enter = [&](std::string sub) -> std::optional<WalkFailure> {
        const int parent = parent_of(levels.size());
        FileHandle next = open_walked(parent, sub.c_str());
        if (!next) {
            if (errno == ENOENT) return std::nullopt;  // gone meanwhile
            if (errno != ELOOP && errno != ENOTDIR) return WalkFailure{Kind::opening, errno, path_to(sub)};
            return unlink_leaf(parent, sub);  // no longer a folder: it goes as itself
        }
        Level level{std::move(next), std::move(sub), {}, {}, false};
        const auto place = mount_place_at(level.folder.get(), "");
        if (!place || ::fstat(level.folder.get(), &level.id) != 0)
            return WalkFailure{Kind::opening, errno, path_to(level.name)};
        if (!same_mount(*place, tree)) {
            leave(level.name);
            return std::nullopt;
        }
        levels.push_back(std::move(level));
        if (!still_in_place()) return std::nullopt;
        const int here = levels.back().folder.get();
        auto entries = entries_of(here);
        if (!entries) {
            std::string path = path_to("");
            path.pop_back();
            return WalkFailure{Kind::listing, entries.error(), std::move(path)};
        }
        for (const auto& entry : *entries) {
            if (entry.metadata.is_dir()) {
                levels.back().folders.push_back(entry.name);
            } else if (auto failed = unlink_leaf(here, entry.name)) {
                return failed;
            }
        }
        return std::nullopt;
    };
    if (auto failed = enter(name)) return failed;
    while (!levels.empty()) {
        if (!still_in_place()) continue;
        if (auto& folders = levels.back().folders; !folders.empty()) {
            std::string sub = std::move(folders.back());
            folders.pop_back();
            if (auto failed = enter(std::move(sub))) return failed;
            continue;
        }
        if (levels.back().keeps) {
            levels.pop_back();
            if (!levels.empty()) levels.back().keeps = true;
            continue;
        }
        if (emptied && !emptied()) return WalkFailure{Kind::stopped, ECANCELED, name};
        if (!still_in_place()) continue;
        const int parent = parent_of(levels.size() - 1);
        const std::string leaf = std::move(levels.back().name);
        levels.pop_back();
        if (disk.unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return WalkFailure{Kind::removing, errno, path_to(leaf)};
    }
    return left;
}

// The version folder that `current` leads to, told by the identity (device and inode) of the
// folder it resolves to, whatever the link's text says ("versions/V/", "versions/V/.", an
// absolute path to the same folder); none when it leads to no version folder. The error is the
// errno of a `versions` that cannot be listed.
std::expected<std::optional<std::string>, int> current_version(int root, int versions) {
    struct stat target {};
    const std::string current_name(kCurrentLink);
    if (::fstatat(root, current_name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode))
        return std::nullopt;
    const auto entries = entries_of(versions);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (entry.metadata.is_dir() && !entry.name.starts_with('.') &&
            entry.metadata.device == target.st_dev && entry.metadata.inode == target.st_ino) {
            return entry.name;
        }
    }
    return std::nullopt;
}

// The install tree as every installation, removal and look-up sees it: its folder opened once (a
// link there, or on the way to it, is followed here and nowhere else), and its `versions`
// folder opened from that descriptor, never through a link. Everything after goes through these
// descriptors, so the folders are those opened, whatever the path names later; a version folder
// is told by the identity of `versions`.
struct InstallTree {
    FileHandle root;
    FileHandle versions;  // none when there is none and `create` was false
    struct stat versions_id {};
    MountPlace mount;  // of `versions`: removals never leave it
};

// With `create`, the folders are made when missing; without, none when there is no install
// folder. The error is the installation's sentence.
std::expected<std::optional<InstallTree>, std::string> open_install_tree(const fs::path& root, bool create) {
    if (create) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return failed("dossier d’installation", ec.value());
    }
    InstallTree tree;
    tree.root = FileHandle(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tree.root) {
        if (!create && errno == ENOENT) return std::nullopt;
        return failed("dossier d’installation", errno);
    }
    const std::string versions_name(kVersionsFolder);
    if (create && ::mkdirat(tree.root.get(), versions_name.c_str(), 0755) != 0 && errno != EEXIST)
        return failed("dossier des versions", errno);
    tree.versions = open_dir_at(tree.root.get(), versions_name.c_str());
    if (!tree.versions) {
        if (!create && errno == ENOENT) return tree;
        return failed("dossier des versions", errno);
    }
    if (::fstat(tree.versions.get(), &tree.versions_id) != 0) return failed("dossier des versions", errno);
    const auto mount = mount_place_at(tree.versions.get(), "");
    if (!mount) return failed("dossier des versions", errno);
    tree.mount = *mount;
    return tree;
}

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return fs::path(value);
}

// Writes an entry whole, or passes on why it has no text.
std::expected<void, std::string> write_entry(const fs::path& path,
                                             const std::expected<std::string, std::string>& text) {
    if (!text) return std::unexpected(text.error());
    return write_desktop_file(path, *text);
}

// The launcher, and the autostart entry when it is the program's own and starts, name the
// stable path. Neither stops the installation, whose version starts through `current` whatever
// they hold: what cannot be written (a folder standing there, a path that no entry can carry, a
// failed write) is left as it was, with a warning. Start at log-in is never turned on here: an
// entry that is absent, turned off, or a link to the user's own file (a dotfile) stays as it is,
// and the file behind a link is never written.
void write_entries(const InstallLayout& layout) {
    const auto logger = log::get("zorvik_drive_lib::updater");
    const auto launcher = launcher_entry_path(layout);
    const auto launcher_written = write_entry(launcher, launcher_entry_text(layout));
    if (!launcher_written)
        logger->warn("lanceur non écrit ({}): {}", api::debug_quote(launcher.string()),
                     launcher_written.error());

    const auto autostart = autostart_entry_path(layout.config_dir);
    const auto skipped = [&](std::string_view why) {
        logger->warn("lancement au démarrage non mis à jour ({}): {}", api::debug_quote(autostart.string()),
                     why);
    };
    const auto entry = read_desktop_entry(autostart);
    if (!entry) return skipped(entry.error());
    if (entry->kind == DesktopEntry::Kind::not_a_file) return skipped("ce n’est pas un fichier ordinaire");
    if (entry->kind != DesktopEntry::Kind::file || entry->linked || !entry->starts) return;
    const auto written = write_entry(autostart, autostart_entry_text(stable_program_path(layout)));
    if (!written) skipped(written.error());
}

// Removes the launcher and the autostart entry when they are the program's own (regular files
// that start the stable path); a link, the user's file behind it and anything else stay.
std::expected<void, std::string> remove_entries(const InstallLayout& layout) {
    if (auto removed = remove_own_desktop_entry(launcher_entry_path(layout), stable_program_path(layout));
        !removed) {
        return std::unexpected(fmt::format("désinstallation impossible (lanceur) : {}", removed.error()));
    }
    if (auto removed =
            remove_own_desktop_entry(autostart_entry_path(layout.config_dir), stable_program_path(layout));
        !removed) {
        return std::unexpected(
            fmt::format("désinstallation impossible (lancement au démarrage) : {}", removed.error()));
    }
    return {};
}

// A fresh name beside `prefix` in the folder `dir`.
std::string unique_name(std::string_view prefix) {
    std::array<unsigned char, 6> bytes{};
    static const char digits[] = "0123456789abcdef";
    std::string name(prefix);
    if (::getentropy(bytes.data(), bytes.size()) != 0) {
        name += std::to_string(::getpid());
        return name;
    }
    for (const auto b : bytes) {
        name += digits[b >> 4];
        name += digits[b & 0x0f];
    }
    return name;
}

// The install tree's lock, held while the handle lives; fails at once when another installation
// holds it.
std::expected<FileHandle, std::string> lock_install_tree(int root) {
    const std::string name(kInstallLockFile);
    auto lock = open_lock_file(root, name.c_str());
    if (!lock) return failed("verrou d’installation", lock.error());
    const auto taken = lock_exclusive(lock->get(), false);
    if (!taken) return failed("verrou d’installation", taken.error());
    if (!*taken) return std::unexpected(std::string(kUpdateBusyText));
    return std::move(*lock);
}

// Refuses a package whose version folder a program runs from, or that `current` names: placing
// it would take the tree from under them.
std::expected<void, std::string> check_version_is_free(std::string_view version, bool running,
                                                       const std::optional<std::string>& current) {
    if (running) return std::unexpected(fmt::format("la version {} est déjà en cours d’exécution", version));
    if (current == version) {
        return std::unexpected(
            fmt::format("la version {} est déjà installée ; quittez puis relancez Zorvik Fichiers", version));
    }
    return {};
}

// Room on the disk of `versions` for what the package unpacks to: its bytes, and one block more
// per entry for what the file system adds.
std::expected<void, std::string> check_room(int versions, const PackageSurvey& survey) {
    struct statvfs fs_info {};
    if (::fstatvfs(versions, &fs_info) != 0) return failed("espace disque", errno);
    const std::uint64_t block = fs_info.f_frsize != 0 ? fs_info.f_frsize : 4096;
    const std::uint64_t needed = survey.bytes + survey.entries * block;
    const std::uint64_t available = static_cast<std::uint64_t>(fs_info.f_bavail) * block;
    if (needed > available) {
        return std::unexpected(fmt::format(
            "espace disque insuffisant pour la mise à jour : {} octets nécessaires, {} disponibles",
            grouped(needed), grouped(available)));
    }
    return {};
}

// Removes the links that interrupted installations left beside `current` in the folder `root`.
void remove_link_leftovers(int root) {
    if (const auto entries = entries_of(root)) {
        for (const auto& entry : *entries) {
            if (entry.name.starts_with(kLinkPrefix)) ::unlinkat(root, entry.name.c_str(), 0);
        }
    }
}

// What became of the entries of `versions` that a removal was given: those kept because a
// program runs from them, and those that stayed, each told by its cause.
struct VersionsRemoval {
    std::vector<std::string> running;
    std::vector<std::string> left;
};

// Removes the entries `names` of `versions` (version folders, or what interrupted installations
// and removals left), never one that a program runs from:
//  1. what runs is looked at (running_files, runs_from): a folder a program runs from is kept;
//  2. the others are moved, one by one, into a fresh private folder of `versions`
//     (".removing-{random}", mode 0700), out of reach of `current`, of the launcher and of any
//     path through `versions/{name}`: no program starts from them any more;
//  3. what runs is looked at again, for a program started in between: its folder goes back;
//  4. the rest is removed (remove_tree_at), then the private folder.
// With `all_or_nothing` (an uninstallation), a folder that a program runs from, in step 1 or 3,
// stops everything: what was moved goes back and nothing is removed. A folder that is another
// file system's mount point, or that cannot be looked at, moved or removed, stays, with its
// cause. An error of `checkpoint` (a test's, called each time a folder has been emptied) stops
// the removal there.
std::expected<VersionsRemoval, std::string> remove_out_of_reach(
    const InstallTree& tree, const std::vector<std::string>& names, bool all_or_nothing,
    const std::function<std::expected<void, std::string>()>& checkpoint = {}) {
    using Kind = WalkFailure::Kind;
    const int versions = tree.versions.get();
    VersionsRemoval removal;
    if (names.empty()) return removal;
    std::vector<std::string> doomed;
    const auto running = running_files();
    for (const auto& name : names) {
        const auto runs = runs_from(versions, name, running, tree.mount);
        if (!runs) {
            removal.left.push_back(cause_of(runs.error()));
        } else if (*runs) {
            removal.running.push_back(name);
        } else {
            doomed.push_back(name);
        }
    }
    if (doomed.empty() || (all_or_nothing && !removal.running.empty())) return removal;

    const std::string aside_name = unique_name(kRemovingPrefix);
    if (::mkdirat(versions, aside_name.c_str(), 0700) != 0) {
        removal.left.push_back(
            fmt::format("le dossier « {} » n’a pas pu être créé : {}", aside_name, os_error_text(errno)));
        return removal;
    }
    const FileHandle aside = open_walked(versions, aside_name.c_str());
    if (!aside) {
        removal.left.push_back(cause_of({Kind::opening, errno, aside_name}));
        ::unlinkat(versions, aside_name.c_str(), AT_REMOVEDIR);
        return removal;
    }
    std::vector<std::string> moved;
    for (const auto& name : doomed) {
        if (sync::disk().renameat(versions, name.c_str(), aside.get(), name.c_str()) == 0) {
            moved.push_back(name);
        } else if (errno == EBUSY) {  // mounted on since it was looked at
            removal.left.push_back(cause_of({Kind::mount_point, 0, name}));
        } else if (errno != ENOENT) {
            removal.left.push_back(cause_of({Kind::moving, errno, name}));
        }
    }

    // A folder going back never takes the place of something made there meanwhile; it then stays
    // set aside, never removed, for a later removal to look at again.
    const auto put_back = [&](const std::string& name) {
        if (::renameat2(aside.get(), name.c_str(), versions, name.c_str(), RENAME_NOREPLACE) == 0) return;
        removal.left.push_back(fmt::format("« {} » n’a pas pu revenir de « {} » : {}", shown_name(name),
                                           aside_name, os_error_text(errno)));
    };
    std::vector<std::string> out_of_reach;
    const auto running_now = running_files();
    for (const auto& name : moved) {
        const auto runs = runs_from(aside.get(), name, running_now, tree.mount);
        if (runs && !*runs) {
            out_of_reach.push_back(name);
            continue;
        }
        if (runs) {
            removal.running.push_back(name);
        } else {
            removal.left.push_back(cause_of(runs.error()));
        }
        put_back(name);
    }
    if (all_or_nothing && !removal.running.empty()) {
        for (const auto& name : out_of_reach) put_back(name);
        out_of_reach.clear();
    }

    std::optional<std::string> stopped;
    const auto emptied = [&] {
        if (!checkpoint) return true;
        auto go_on = checkpoint();
        if (!go_on) stopped = std::move(go_on.error());
        return go_on.has_value();
    };
    for (const auto& name : out_of_reach) {
        const auto failure = remove_tree_at(aside.get(), name, tree.mount, emptied);
        if (stopped) return std::unexpected(std::move(*stopped));
        if (failure) removal.left.push_back(cause_of(*failure));
    }
    if (sync::disk().unlinkat(versions, aside_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        removal.left.empty()) {
        removal.left.push_back(cause_of({Kind::removing, errno, aside_name}));
    }
    return removal;
}

// What an installation's clean-up could not remove stays, told in the log.
void warn_not_removed(const std::string& cause) {
    log::get("zorvik_drive_lib::updater")->warn("ancienne version non supprimée : {}", cause);
}

// Removes the version folders of `tree` other than those of `keep` (remove_out_of_reach), and the
// leftovers of interrupted installations beside `current`. What cannot go stays, with a warning;
// an error of `checkpoint` stops there.
std::expected<void, std::string> remove_versions(
    const InstallTree& tree, const std::set<std::string>& keep,
    const std::function<std::expected<void, std::string>()>& checkpoint) {
    if (const auto entries = entries_of(tree.versions.get()); !entries) {
        warn_not_removed(fmt::format("le dossier des versions n’a pas pu être lu : {}", os_error_text(entries.error())));
    } else {
        std::vector<std::string> names;
        for (const auto& entry : *entries) {
            if (!keep.contains(entry.name)) names.push_back(entry.name);
        }
        const auto removal = remove_out_of_reach(tree, names, false, checkpoint);
        if (!removal) return std::unexpected(removal.error());
        for (const auto& cause : removal->left) warn_not_removed(cause);
    }
    remove_link_leftovers(tree.root.get());
    return {};
}

}  // namespace

std::expected<std::vector<std::string>, std::string_view> package_entry_path(std::string_view name,
                                                                             PackageEntryKind kind,
                                                                             std::string_view link_target) {
    if (name.empty()) return std::unexpected("nom vide");
    // The bounds of the file system, checked before the name is taken apart.
    if (name.size() > kPathBytes) return std::unexpected("chemin de plus de 4\u202f095 octets");
    if (link_target.size() > kPathBytes) return std::unexpected("lien de plus de 4\u202f095 octets");
    if (name.front() == '/') return std::unexpected("chemin absolu");
    auto parts = components_of(name);
    for (const auto& part : parts) {
        if (part == "..") return std::unexpected("chemin qui sort du dossier");
        if (part.size() > kNameBytes) return std::unexpected("nom de plus de 255 octets");
    }
    if (kind == PackageEntryKind::hard_link) return std::unexpected("lien physique");
    if (parts.empty()) {
        if (kind == PackageEntryKind::folder) return parts;
        return std::unexpected("chemin vide");
    }
    if (kind == PackageEntryKind::other) return std::unexpected("type d’entrée refusé");
    if (kind == PackageEntryKind::link && !link_stays_inside(parts.size() - 1, link_target)) {
        return std::unexpected("lien qui sort du dossier");
    }
    return parts;
}

std::expected<PackageSurvey, std::string> survey_package(std::string_view archive_bytes,
                                                         const UnpackLimits& limits) {
    auto reader = open_archive(archive_bytes);
    if (!reader) return std::unexpected(std::move(reader.error()));
    PackageSurvey survey;
    // The folders the unpacking makes, named or only implied by an entry below them, each kept
    // as the number of its parent (0 for the top) and its own name, numbered in the order met:
    // the survey holds each name once, whatever the depth it lies at.
    std::map<std::pair<std::size_t, std::string>, std::size_t> folders;
    const auto count_one = [&]() -> std::expected<void, std::string> {
        if (++survey.entries > limits.entries) {
            return std::unexpected(fmt::format(
                "paquet de mise à jour refusé : plus de {} entrées une fois décompressé, dossiers compris",
                grouped(limits.entries)));
        }
        return {};
    };
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader->get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return std::unexpected(unreadable(reader->get()));
        auto placed = place_of(entry);
        if (!placed) return std::unexpected(std::move(placed.error()));
        const auto& parts = placed->parts;
        if (parts.size() > limits.depth)
            return refused(placed->name, fmt::format("chemin de plus de {} niveaux", limits.depth));
        if (auto counted = count_one(); !counted) return std::unexpected(counted.error());
        // Each folder on its way that no earlier entry made is one more entry.
        std::size_t folder = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const auto [at, made] = folders.try_emplace({folder, parts[i]}, folders.size() + 1);
            if (made) {
                if (auto counted = count_one(); !counted) return std::unexpected(counted.error());
            }
            folder = at->second;
        }
        if (kind_of(entry) == PackageEntryKind::folder && !parts.empty())
            folders.try_emplace({folder, parts.back()}, folders.size() + 1);
        const std::uint64_t size = unpacked_size(entry);
        if (size > limits.bytes - survey.bytes) {
            return std::unexpected(
                fmt::format("paquet de mise à jour refusé : plus de {} octets une fois décompressé",
                            grouped(limits.bytes)));
        }
        survey.bytes += size;
        if (archive_read_data_skip(reader->get()) != ARCHIVE_OK)
            return std::unexpected(unreadable(reader->get()));
    }
    return survey;
}

std::expected<void, std::string> unpack_package(int top, std::string_view archive) {
    return Unpacker(top).run(archive);
}

std::optional<InstallLayout> user_install_layout() {
    auto data = absolute_env("XDG_DATA_HOME");
    auto config = absolute_env("XDG_CONFIG_HOME");
    if (!data || !config) {
        const auto home = absolute_env("HOME");
        if (!home) return std::nullopt;
        if (!data) data = *home / ".local" / "share";
        if (!config) config = *home / ".config";
    }
    InstallLayout layout;
    layout.root = *data / "zorvik-fichiers";
    layout.applications_dir = *data / "applications";
    layout.config_dir = *config;
    return layout;
}

fs::path stable_program_path(const InstallLayout& layout) {
    return layout.root / kCurrentLink / kProgramInTree;
}

fs::path program_launch_path(const InstallLayout& layout, const fs::path& program) {
    if (const auto tree = open_install_tree(layout.root, false); tree && *tree && (*tree)->versions) {
        if (const auto inside = version_folder_in((*tree)->versions_id, program))
            return layout.root / kCurrentLink / inside->below;
    }
    // A build run from its folder while an installed version is current: the entry starts the
    // installed one, which updates keep up to date.
    if (::access(stable_program_path(layout).c_str(), X_OK) == 0) return stable_program_path(layout);
    return program;
}

fs::path launcher_entry_path(const InstallLayout& layout) {
    return layout.applications_dir / "quebec.zorvik.fichiers.desktop";
}

std::expected<std::string, std::string> launcher_entry_text(const InstallLayout& layout) {
    const auto exec = desktop_exec_value(stable_program_path(layout));
    if (!exec) return std::unexpected(exec.error());
    const auto icon = desktop_path_value(layout.root / kCurrentLink / kIconInTree);
    if (!icon) return std::unexpected(icon.error());
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
        "synchronisation de bureau\nExec={}\nIcon={}\nTerminal=false\nCategories=Network;FileTransfer;\n"
        "StartupNotify=false\n",
        *exec, *icon);
}

std::expected<void, std::string> install_package(const InstallLayout& layout, std::string_view version,
                                                 std::string_view archive,
                                                 const InstallCheckpoint& checkpoint,
                                                 const UnpackLimits& limits) {
    // A version text has no '/' and is never "." or "..": it can name a folder.
    if (!parse_semver(version))
        return std::unexpected(fmt::format("version de mise à jour invalide : {}", api::shown_text(version)));
    const auto stop_at = [&](InstallStep step) -> std::expected<void, std::string> {
        if (checkpoint) return checkpoint(step);
        return {};
    };
    const std::string version_name(version);
    const std::string versions_name(kVersionsFolder);
    const std::string current_name(kCurrentLink);

    // 0. What the package unpacks to, before anything is made.
    const auto survey = survey_package(archive, limits);
    if (!survey) return std::unexpected(survey.error());

    auto opened = open_install_tree(layout.root, true);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const InstallTree& tree = **opened;
    const FileHandle& versions = tree.versions;
    // One installation at a time in this tree, the user's other sessions included: the lock is
    // held from here to the end of the clean-up.
    const auto lock = lock_install_tree(tree.root.get());
    if (!lock) return std::unexpected(lock.error());
    const auto found_current = current_version(tree.root.get(), versions.get());
    if (!found_current) return failed("liste des versions", found_current.error());
    const std::optional<std::string>& previous = *found_current;
    const auto runs = runs_from(versions.get(), version_name, running_files(), tree.mount);
    if (!runs) return std::unexpected(fmt::format("installation impossible : {}", cause_of(runs.error())));
    if (auto free = check_version_is_free(version, *runs, previous); !free) return free;
    if (auto room = check_room(versions.get(), *survey); !room) return room;

    // 1. Unpacked and synced beside the versions, under a name no version can have.
    const std::string partial = unique_name(kPartialPrefix);
    if (::mkdirat(versions.get(), partial.c_str(), 0755) != 0) return failed("dossier temporaire", errno);
    const auto discard = [&](const std::string& name) { remove_tree_at(versions.get(), name, tree.mount); };
    {
        const FileHandle top = open_dir_at(versions.get(), partial.c_str());
        if (!top) {
            const int code = errno;
            discard(partial);
            return failed("dossier temporaire", code);
        }
        auto unpacked = unpack_package(top.get(), archive);
        if (unpacked) unpacked = check_program(top.get());
        if (!unpacked) {
            discard(partial);
            return unpacked;
        }
    }
    if (auto go_on = stop_at(InstallStep::unpacked); !go_on) return go_on;

    // 2. Placed as versions/{version}. A folder of that name is neither running nor current (see
    // above): an earlier attempt, or an old version, which goes first, out of reach before what
    // runs is looked at again.
    if (struct stat old {}; ::fstatat(versions.get(), version_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        const auto removal = remove_out_of_reach(tree, {version_name}, false);
        if (removal && !removal->running.empty()) {
            discard(partial);
            return std::unexpected(fmt::format("la version {} est déjà en cours d’exécution", version));
        }
        if (removal && !removal->left.empty()) {
            if (::fstatat(versions.get(), version_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
                discard(partial);
                return std::unexpected(fmt::format("installation impossible (mise en place de la version) : {}",
                                                   removal->left.front()));
            }
            for (const auto& cause : removal->left) warn_not_removed(cause);
        }
    }
    if (sync::disk().renameat(versions.get(), partial.c_str(), versions.get(), version_name.c_str()) != 0) {
        const int code = errno;
        discard(partial);
        return failed("mise en place de la version", code);
    }
    if (::fsync(versions.get()) != 0) return failed("synchronisation d’un dossier", errno);
    if (auto go_on = stop_at(InstallStep::placed); !go_on) return go_on;

    // 3. The launcher and the autostart entry name the stable path, whatever version it leads to.
    write_entries(layout);
    if (auto go_on = stop_at(InstallStep::launcher); !go_on) return go_on;

    // 4. `current` switched by renaming a new link over it.
    const std::string link_name = unique_name(kLinkPrefix);
    const std::string link_target = versions_name + "/" + version_name;
    if (::symlinkat(link_target.c_str(), tree.root.get(), link_name.c_str()) != 0)
        return failed("lien de version", errno);
    if (sync::disk().renameat(tree.root.get(), link_name.c_str(), tree.root.get(), current_name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(tree.root.get(), link_name.c_str(), 0);
        return failed("lien de version", code);
    }
    if (::fsync(tree.root.get()) != 0) return failed("synchronisation d’un dossier", errno);
    if (auto go_on = stop_at(InstallStep::switched); !go_on) return go_on;

    // 5. Older versions and leftovers of interrupted installations go, but never the tree a
    // program runs from (remove_out_of_reach); a failure only stays.
    std::set<std::string> keep{version_name};
    if (previous) keep.insert(*previous);
    return remove_versions(tree, keep, [&] { return stop_at(InstallStep::old_folder_emptied); });
}

std::expected<bool, std::string> uninstall_versions(const InstallLayout& layout) {
    auto opened = open_install_tree(layout.root, false);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return false;
    const InstallTree& tree = **opened;
    const auto lock = lock_install_tree(tree.root.get());
    if (!lock) return std::unexpected(lock.error());
    bool installed = false;
    // The versions go first, every one or none while a program runs from one; `current` and the
    // launcher only once nothing is left, so that an uninstallation that stops half-way says so
    // and can be run again.
    if (tree.versions) {
        const auto entries = entries_of(tree.versions.get());
        if (!entries) {
            return std::unexpected(fmt::format(
                "désinstallation impossible : le dossier des versions n’a pas pu être lu : {}",
                os_error_text(entries.error())));
        }
        std::vector<std::string> names;
        for (const auto& entry : *entries) names.push_back(entry.name);
        std::ranges::sort(names);
        installed = !names.empty();
        const auto removal = remove_out_of_reach(tree, names, true);
        if (!removal) return std::unexpected(removal.error());
        if (!removal->running.empty()) {
            return std::unexpected(fmt::format(
                "désinstallation impossible : la version {} est en cours d’exécution ; quittez-la d’abord",
                api::shown_text(removal->running.front())));
        }
        if (!removal->left.empty()) {
            return std::unexpected(fmt::format(
                "désinstallation incomplète : {} ; le lanceur et le lien « current » sont gardés pour une nouvelle "
                "tentative",
                fmt::join(removal->left, " ; ")));
        }
    }
    const std::string current_name(kCurrentLink);
    if (::unlinkat(tree.root.get(), current_name.c_str(), 0) == 0) {
        installed = true;
    } else if (errno != ENOENT) {
        return std::unexpected(fmt::format("désinstallation impossible (lien de version) : {}", os_error_text(errno)));
    }
    if (auto removed = remove_entries(layout); !removed) return std::unexpected(removed.error());
    remove_link_leftovers(tree.root.get());
    return installed;
}

}  // namespace zorvik::app
