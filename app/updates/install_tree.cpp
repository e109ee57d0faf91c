// The install tree opened once, its lock, and `current` (see install_tree.hpp).

#include "app/updates/install_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "app/lock_file.hpp"
#include "app/updates/install_common.hpp"
#include "app/updates/install_layout.hpp"
#include "sync/root/disk.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;
using sync::entries_of;
using sync::FileHandle;
using sync::FileId;
using sync::mount_place_at;
using sync::open_dir_at;
using sync::os_error_text;

namespace {

// What a sentence of the tree's opening calls what it was opened for.
std::string_view doing(TreeUse use) {
    return use == TreeUse::uninstallation ? "désinstallation" : "installation";
}

// The tree's lock, taken at once or not at all, on the lock file that stands in the tree as it is
// now: an uninstallation removes the lock file, then the emptied tree, while it holds the lock, so
// a lock taken on a file that is no longer there (or in a folder that is gone) is let go and the
// tree opened again. None for another try; the error is the sentence of the installation or
// uninstallation (`use`).
std::expected<std::optional<FileHandle>, std::string> lock_tree_as_it_stands(int root, TreeUse use) {
    const std::string name(kInstallLockFile);
    const auto failed = [&](int code) {
        return failed_at(doing(use), "verrou d’installation", os_error_text(code));
    };
    auto lock = open_lock_file(root, name.c_str());
    if (!lock && lock.error() == ENOENT) return std::nullopt;  // the folder went meanwhile
    if (!lock) return failed(lock.error());
    const auto taken = lock_exclusive(lock->get(), false);
    if (!taken) return failed(taken.error());
    if (!*taken) return std::unexpected(std::string(kUpdateBusyText));
    struct stat held {};
    struct stat standing {};
    struct stat folder {};
    if (::fstat(lock->get(), &held) != 0 || ::fstat(root, &folder) != 0) return failed(errno);
    if (folder.st_nlink == 0 || ::fstatat(root, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0 ||
        FileId::of(held) != FileId::of(standing)) {
        return std::nullopt;
    }
    return std::move(*lock);
}

// Why the entry `name` of the folder open as `dir` could not be opened as a folder (errno `code`),
// as the end of a sentence: in French where it is a link (never followed in the tree) or no folder
// at all, else the system's text.
std::string not_opened_as_folder(int dir, const std::string& name, int code) {
    struct stat st {};
    if ((code == ENOTDIR || code == ELOOP) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return "c’est un lien symbolique, qui n’est jamais suivi dans l’installation";
        if (!S_ISDIR(st.st_mode)) return "ce n’est pas un dossier";
    }
    return os_error_text(code);
}

}  // namespace

std::expected<std::optional<InstallTree>, std::string> open_install_tree(const fs::path& root, bool create,
                                                                         TreeUse use) {
    const auto failed = [&](std::string_view what, int code) {
        return failed_at(doing(use), what, os_error_text(code));
    };
    InstallTree tree;
    for (int attempt = 0;; ++attempt) {
        if (create) {
            std::error_code ec;
            fs::create_directories(root, ec);
            if (ec) return failed("dossier d’installation", ec.value());
        }
        tree.root = FileHandle(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!tree.root) {
            if (!create && errno == ENOENT) return std::nullopt;
            return failed("dossier d’installation", errno);
        }
        if (use == TreeUse::look_up) break;
        auto held = lock_tree_as_it_stands(tree.root.get(), use);
        if (!held) return std::unexpected(std::move(held.error()));
        if (*held) {
            tree.lock = std::move(**held);
            break;
        }
        // Removed by an uninstallation between the opening and the lock: opened again, as it is
        // now. Only another uninstallation at each try could keep this going.
        if (attempt == 3) return std::unexpected(std::string(kUpdateBusyText));
    }
    const std::string versions_name(kVersionsFolder);
    if (create && ::mkdirat(tree.root.get(), versions_name.c_str(), 0755) != 0 && errno != EEXIST)
        return failed("dossier des versions", errno);
    tree.versions = open_dir_at(tree.root.get(), versions_name.c_str());
    if (!tree.versions) {
        if (!create && errno == ENOENT) return tree;
        return failed_at(doing(use), "dossier des versions",
                         not_opened_as_folder(tree.root.get(), versions_name, errno));
    }
    if (::fstat(tree.versions.get(), &tree.versions_id) != 0) return failed("dossier des versions", errno);
    const auto mount = mount_place_at(tree.versions.get(), "");
    if (!mount) return failed("dossier des versions", errno);
    tree.mount = *mount;
    return tree;
}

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

std::expected<std::optional<std::string>, int> current_version(int root, int versions) {
    struct stat target {};
    const std::string current_name(kCurrentLink);
    if (::fstatat(root, current_name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode))
        return std::nullopt;
    const auto entries = entries_of(versions);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (entry.metadata.is_dir() && entry.metadata.id() == FileId::of(target)) {
            return entry.name;
        }
    }
    return std::nullopt;
}

bool current_leads_to(int root, const std::string& name, int dir) {
    struct stat target {};
    struct stat folder {};
    const std::string current_name(kCurrentLink);
    return ::fstatat(root, current_name.c_str(), &target, 0) == 0 &&
           ::fstatat(dir < 0 ? root : dir, name.c_str(), &folder, AT_SYMLINK_NOFOLLOW) == 0 &&
           FileId::of(target) == FileId::of(folder);
}

std::expected<std::optional<std::string>, int> current_text(int root) {
    std::array<char, PATH_MAX> text{};
    const std::string current_name(kCurrentLink);
    const ssize_t length = ::readlinkat(root, current_name.c_str(), text.data(), text.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) >= text.size()) return std::unexpected(ENAMETOOLONG);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

std::expected<void, int> point_current_at(const InstallTree& tree, const std::string& target) {
    const std::string link_name = unique_name(kLinkPrefix);
    const std::string current_name(kCurrentLink);
    if (::symlinkat(target.c_str(), tree.root.get(), link_name.c_str()) != 0) return std::unexpected(errno);
    if (sync::disk().renameat(tree.root.get(), link_name.c_str(), tree.root.get(), current_name.c_str()) !=
        0) {
        const int code = errno;
        ::unlinkat(tree.root.get(), link_name.c_str(), 0);
        return std::unexpected(code);
    }
    if (::fsync(tree.root.get()) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace zorvik::app
