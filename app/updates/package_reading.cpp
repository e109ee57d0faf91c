// Reading an update package: the entry policy, the survey and the unpacking (see
// package_reading.hpp), with the compression filters built into libarchive only.

#include "app/updates/package_reading.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "api/debug_text.hpp"
#include "app/updates/install_common.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/io.hpp"
#include "sync/root/tree_walk.hpp"

namespace zorvik::app {

namespace {

using sync::FileHandle;
using sync::open_dir_at;

// The most a name of the tree may hold (the file system's NAME_MAX), and a whole path below its
// top (PATH_MAX less the ending NUL).
constexpr std::size_t kNameBytes = 255;
constexpr std::size_t kPathBytes = 4095;

std::unexpected<std::string> refused(std::string_view name, std::string_view why) {
    return std::unexpected(fmt::format("entrée refusée dans le paquet « {} » : {}", shown_name(name), why));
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

std::string archive_unreadable(archive* reader) {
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
        return std::unexpected(archive_unreadable(reader.get()));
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
std::expected<PlacedEntry, std::string> placed_entry_of(archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    const std::string_view name = raw_name != nullptr ? raw_name : "";
    const char* raw_target =
        archive_entry_filetype(entry) == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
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
            if (status != ARCHIVE_OK) return std::unexpected(archive_unreadable(reader->get()));
            if (auto done = unpack_entry(reader->get(), entry); !done) return done;
        }
        for (const auto& dir : dirs_) {
            if (!sync_dir_at(top_, dir.c_str())) return install_failed("synchronisation d’un dossier", errno);
        }
        if (::fsync(top_) != 0) return install_failed("synchronisation d’un dossier", errno);
        return {};
    }

  private:
    std::expected<void, std::string> unpack_entry(archive* reader, archive_entry* entry) {
        auto placed = placed_entry_of(entry);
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
                if (errno != EEXIST) return install_failed("création d’un dossier", errno);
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
                return install_failed("création d’un lien", errno);
            }
            return {};
        }
        const FileHandle file(
            ::openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            if (errno == EEXIST) return refused(name, "déjà présent");
            return install_failed("création d’un fichier", errno);
        }
        if (auto written = write_data(reader, file.get(), name, unpacked_size(entry)); !written)
            return written;
        if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0)
            return install_failed("écriture d’un fichier", errno);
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
            if (status != ARCHIVE_OK) return std::unexpected(archive_unreadable(reader));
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
                    return install_failed("écriture d’un fichier", errno);
                }
                done += static_cast<std::size_t>(w);
            }
        }
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            return install_failed("écriture d’un fichier", errno);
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
                return install_failed("création d’un dossier", errno);
            }
            FileHandle next = open_dir_at(at, part.c_str());
            if (!next) {
                if (errno == ELOOP || errno == ENOTDIR) return refused(name, "chemin qui passe par un lien");
                return install_failed("ouverture d’un dossier", errno);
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
        if (status != ARCHIVE_OK) return std::unexpected(archive_unreadable(reader->get()));
        auto placed = placed_entry_of(entry);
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
            return std::unexpected(archive_unreadable(reader->get()));
    }
    return survey;
}

std::expected<void, std::string> unpack_package(int top, std::string_view archive) {
    return Unpacker(top).run(archive);
}

}  // namespace zorvik::app
