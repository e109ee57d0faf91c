#include "app/updates/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "api/log.hpp"
#include "app/autostart.hpp"
#include "app/updates/semver.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionsFolder = "versions";
constexpr std::string_view kCurrentLink = "current";
constexpr std::string_view kPartialPrefix = ".partial-";

std::string os_error(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::unexpected<std::string> failed(std::string_view what, int code) {
    return std::unexpected(fmt::format("installation impossible ({}) : {}", what, os_error(code)));
}

std::unexpected<std::string> refused(std::string_view name, std::string_view why) {
    return std::unexpected(fmt::format("entrée refusée dans le paquet « {} » : {}", name, why));
}

// A file descriptor closed when it goes away.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

Fd open_dir_at(int parent, const char* name) {
    return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool sync_dir_at(int parent, const char* name) {
    const Fd dir = open_dir_at(parent, name);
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

// Unpacks one archive into the folder `top` (an open descriptor), never following a link.
class Unpacker {
  public:
    explicit Unpacker(int top) : top_(top) {}

    std::expected<void, std::string> run(std::string_view archive_bytes) {
        std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
        if (!reader) return std::unexpected(std::string("paquet de mise à jour illisible"));
        // Compression filters built into the library only: none that runs an outside program.
        if (archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
            archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
            archive_read_support_filter_xz(reader.get()) != ARCHIVE_OK ||
            archive_read_support_filter_zstd(reader.get()) != ARCHIVE_OK ||
            archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) !=
                ARCHIVE_OK) {
            return std::unexpected(unreadable(reader.get()));
        }
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_EOF) break;
            if (status != ARCHIVE_OK) return std::unexpected(unreadable(reader.get()));
            if (auto done = unpack_entry(reader.get(), entry); !done) return done;
        }
        for (const auto& dir : dirs_) {
            if (!sync_dir_at(top_, dir.c_str())) return failed("synchronisation d’un dossier", errno);
        }
        if (::fsync(top_) != 0) return failed("synchronisation d’un dossier", errno);
        return {};
    }

  private:
    static PackageEntryKind kind_of(archive_entry* entry) {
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

    static std::string unreadable(archive* reader) {
        const char* text = archive_error_string(reader);
        return fmt::format("paquet de mise à jour illisible : {}", text != nullptr ? text : "format inconnu");
    }

    std::expected<void, std::string> unpack_entry(archive* reader, archive_entry* entry) {
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name != nullptr ? raw_name : "";
        const auto type = archive_entry_filetype(entry);
        const char* link_target = type == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
        auto path = package_entry_path(name, kind_of(entry), link_target != nullptr ? link_target : "");
        if (!path) return refused(name, path.error());
        if (path->empty()) return {};  // the top of the tree itself ("./")
        auto parts = std::move(*path);

        const std::string leaf = parts.back();
        parts.pop_back();
        auto parent = open_parent(name, parts);
        if (!parent) return std::unexpected(parent.error());
        const int at = parent->get() >= 0 ? parent->get() : top_;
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
            if (::symlinkat(link_target, at, leaf.c_str()) != 0) {
                if (errno == EEXIST) return refused(name, "déjà présent");
                return failed("création d’un lien", errno);
            }
            return {};
        }
        const Fd file(::openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            if (errno == EEXIST) return refused(name, "déjà présent");
            return failed("création d’un fichier", errno);
        }
        std::array<char, 64 * 1024> buffer{};
        for (;;) {
            const auto n = archive_read_data(reader, buffer.data(), buffer.size());
            if (n < 0) return std::unexpected(unreadable(reader));
            if (n == 0) break;
            for (la_ssize_t written = 0; written < n;) {
                const auto w =
                    ::write(file.get(), buffer.data() + written, static_cast<std::size_t>(n - written));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return failed("écriture d’un fichier", errno);
                }
                written += w;
            }
        }
        if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0)
            return failed("écriture d’un fichier", errno);
        return {};
    }

    // Walks to (and creates) the entry's folder, one real folder at a time: a link on the way
    // is refused, never followed. An empty walk answers no descriptor (the top).
    std::expected<Fd, std::string> open_parent(const std::string& name,
                                               const std::vector<std::string>& parts) {
        Fd current;
        std::string walked;
        for (const auto& part : parts) {
            const int at = current ? current.get() : top_;
            if (::mkdirat(at, part.c_str(), 0755) == 0) {
                note_dir_path(walked.empty() ? part : walked + "/" + part);
            } else if (errno != EEXIST) {
                return failed("création d’un dossier", errno);
            }
            Fd next = open_dir_at(at, part.c_str());
            if (!next) {
                if (errno == ELOOP || errno == ENOTDIR) return refused(name, "chemin qui passe par un lien");
                return failed("ouverture d’un dossier", errno);
            }
            current = std::move(next);
            walked = walked.empty() ? part : walked + "/" + part;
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

// The name of the version folder a path lies in, when it lies in one of the layout's.
std::optional<std::string> version_folder_of(const InstallLayout& layout, const fs::path& path) {
    const auto versions = (layout.root / kVersionsFolder).lexically_normal();
    const auto relative = path.lexically_normal().lexically_relative(versions);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return std::nullopt;
    return relative.begin()->string();
}

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return fs::path(value);
}

std::expected<void, std::string> write_entries(const InstallLayout& layout) {
    if (auto written = write_desktop_file(launcher_entry_path(layout), launcher_entry_text(layout));
        !written) {
        return std::unexpected(fmt::format("installation impossible (lanceur) : {}", written.error()));
    }
    // An autostart entry the user keeps follows the program to its stable path; one that the
    // user turned off, or never had, is left as it is.
    auto autostart = start_at_login_state(layout.config_dir);
    if (autostart && *autostart) {
        if (auto written = enable_start_at_login(layout.config_dir, stable_program_path(layout)); !written) {
            return std::unexpected(
                fmt::format("installation impossible (lancement au démarrage) : {}", written.error()));
        }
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

}  // namespace

std::expected<std::vector<std::string>, std::string_view> package_entry_path(std::string_view name,
                                                                             PackageEntryKind kind,
                                                                             std::string_view link_target) {
    if (name.empty()) return std::unexpected("nom vide");
    if (name.front() == '/') return std::unexpected("chemin absolu");
    auto parts = components_of(name);
    for (const auto& part : parts) {
        if (part == "..") return std::unexpected("chemin qui sort du dossier");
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
    std::error_code ec;
    if (auto running = fs::read_symlink("/proc/self/exe", ec); !ec) layout.running_program = running;
    return layout;
}

fs::path stable_program_path(const InstallLayout& layout) {
    return layout.root / kCurrentLink / kProgramInTree;
}

fs::path program_launch_path(const InstallLayout& layout, const fs::path& program) {
    const auto folder = version_folder_of(layout, program);
    if (!folder || folder->starts_with('.')) return program;
    const auto inside =
        program.lexically_normal().lexically_relative(layout.root / kVersionsFolder / *folder);
    return layout.root / kCurrentLink / inside;
}

fs::path launcher_entry_path(const InstallLayout& layout) {
    return layout.applications_dir / "quebec.zorvik.fichiers.desktop";
}

std::string launcher_entry_text(const InstallLayout& layout) {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
        "synchronisation "
        "de "
        "bureau\nExec={}\nIcon={}\nTerminal=false\nCategories=Network;FileTransfer;\nStartupNotify=false\n",
        exec_quoted(stable_program_path(layout).string()),
        (layout.root / kCurrentLink / kIconInTree).string());
}

std::expected<void, std::string> install_package(const InstallLayout& layout, std::string_view version,
                                                 std::string_view archive,
                                                 const InstallCheckpoint& checkpoint) {
    // A version text has no '/' and is never "." or "..": it can name a folder.
    if (!parse_semver(version))
        return std::unexpected(fmt::format("version de mise à jour invalide : {}", version));
    const auto stop_at = [&](InstallStep step) -> std::expected<void, std::string> {
        if (checkpoint) return checkpoint(step);
        return {};
    };
    const std::string version_name(version);
    const std::string versions_name(kVersionsFolder);
    const std::string current_name(kCurrentLink);

    std::error_code ec;
    fs::create_directories(layout.root / kVersionsFolder, ec);
    if (ec) return failed("dossier des versions", ec.value());
    const Fd root(::open(layout.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return failed("dossier d’installation", errno);
    const Fd versions = open_dir_at(root.get(), versions_name.c_str());
    if (!versions) return failed("dossier des versions", errno);

    // 1. Unpacked and synced beside the versions, under a name no version can have.
    const std::string partial = unique_name(kPartialPrefix);
    if (::mkdirat(versions.get(), partial.c_str(), 0755) != 0) return failed("dossier temporaire", errno);
    const auto discard_partial = [&] { fs::remove_all(layout.root / kVersionsFolder / partial, ec); };
    {
        const Fd top = open_dir_at(versions.get(), partial.c_str());
        if (!top) {
            const int code = errno;
            discard_partial();
            return failed("dossier temporaire", code);
        }
        auto unpacked = unpack_package(top.get(), archive);
        if (unpacked) unpacked = check_program(top.get());
        if (!unpacked) {
            discard_partial();
            return unpacked;
        }
    }
    if (auto go_on = stop_at(InstallStep::unpacked); !go_on) return go_on;

    // 2. Placed as versions/{version}. A folder of that name (an earlier attempt, or the version
    // `current` already names) is exchanged in one step, so `current` never names a missing tree.
    if (::renameat2(versions.get(), partial.c_str(), versions.get(), version_name.c_str(),
                    RENAME_NOREPLACE) != 0) {
        if (errno != EEXIST || ::renameat2(versions.get(), partial.c_str(), versions.get(),
                                           version_name.c_str(), RENAME_EXCHANGE) != 0) {
            const int code = errno;
            discard_partial();
            return failed("mise en place de la version", code);
        }
        discard_partial();  // now the replaced tree
    }
    if (::fsync(versions.get()) != 0) return failed("synchronisation d’un dossier", errno);
    if (auto go_on = stop_at(InstallStep::placed); !go_on) return go_on;

    // 3. The launcher and the autostart entry name the stable path, whatever version it leads to.
    if (auto written = write_entries(layout); !written) return written;
    if (auto go_on = stop_at(InstallStep::launcher); !go_on) return go_on;

    // 4. `current` switched by renaming a new link over it.
    std::optional<std::string> previous;
    {
        std::array<char, 4096> target{};
        const auto n = ::readlinkat(root.get(), current_name.c_str(), target.data(), target.size() - 1);
        if (n > 0)
            previous = fs::path(std::string(target.data(), static_cast<std::size_t>(n))).filename().string();
    }
    const std::string link_name = unique_name(".current-");
    const std::string link_target = versions_name + "/" + version_name;
    if (::symlinkat(link_target.c_str(), root.get(), link_name.c_str()) != 0)
        return failed("lien de version", errno);
    if (::renameat(root.get(), link_name.c_str(), root.get(), current_name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(root.get(), link_name.c_str(), 0);
        return failed("lien de version", code);
    }
    if (::fsync(root.get()) != 0) return failed("synchronisation d’un dossier", errno);
    if (auto go_on = stop_at(InstallStep::switched); !go_on) return go_on;

    // 5. Older versions and leftovers of interrupted installations go; a failure only stays.
    std::set<std::string> keep{version_name};
    if (previous) keep.insert(*previous);
    if (layout.running_program) {
        if (auto running = version_folder_of(layout, *layout.running_program)) keep.insert(*running);
    }
    for (const auto& entry : fs::directory_iterator(layout.root / kVersionsFolder, ec)) {
        const auto name = entry.path().filename().string();
        if (keep.contains(name)) continue;
        std::error_code remove_error;
        fs::remove_all(entry.path(), remove_error);
        if (remove_error) {
            log::get("zorvik_drive_lib::updater")
                ->warn("ancienne version non supprimée ({}): {}", name, remove_error.message());
        }
    }
    for (const auto& entry : fs::directory_iterator(layout.root, ec)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".current-")) ::unlinkat(root.get(), name.c_str(), 0);
    }
    return {};
}

}  // namespace zorvik::app
