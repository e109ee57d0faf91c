// The uninstallation's own install command, and what stood at `current` beside it (see
// uninstall_command.hpp).

#include "app/updates/uninstall_command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>  // RENAME_EXCHANGE
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "api/log.hpp"
#include "app/updates/current_switch.hpp"
#include "app/updates/install_layout.hpp"
#include "app/updates/version_removal.hpp"
#include "app/updates/walk_failure_sentence.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/rename_no_replace.hpp"
#include "sync/root/tree_removal.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;
using sync::entries_of;
using sync::FileHandle;
using sync::mount_place_at;
using sync::MountPlace;
using sync::open_dir_at;
using sync::os_error_text;
using sync::remove_tree_at;
using sync::WalkFailure;

namespace {

// Puts the install command `command` in the folder open as `bin`, as `name`: a link to its file
// where the file system allows it, else a copy of it, executable; synced. The error is the errno.
std::expected<void, int> place_command_file(const fs::path& command, int bin, const char* name) {
    // AT_SYMLINK_FOLLOW gives the command's own file a second name even when `command` is a
    // symbolic link. Whatever makes linkat fail, such as two different file systems, leads to the
    // copy; if `name` already exists, O_EXCL makes the copy fail too, so an existing file is not
    // overwritten.
    if (::linkat(AT_FDCWD, command.c_str(), bin, name, AT_SYMLINK_FOLLOW) != 0) {
        auto from = sync::open_file_to_read(AT_FDCWD, command.c_str(), sync::AtLink::follow);
        // An open that failed without an errno is given EINVAL, since a code of 0 would read as
        // success in the refusal.
        if (!from) return std::unexpected(from.error().code != 0 ? from.error().code : EINVAL);
        const FileHandle to(::openat(bin, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!to) return std::unexpected(errno);
        std::array<char, 1 << 16> block{};
        for (off_t offset = 0;;) {
            const ssize_t got = ::read(from->handle.get(), block.data(), block.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(errno);
            if (got == 0) break;
            // One pwrite can take less than the block: if 65536 bytes were read and 40000 written,
            // the next turn writes the other 25536 at `offset` + 40000.
            for (ssize_t done = 0; done < got;) {
                const auto put = sync::disk().pwrite(to.get(), block.data() + done,
                                                     static_cast<std::size_t>(got - done), offset + done);
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) return std::unexpected(errno);
                done += put;
            }
            offset += got;
        }
        // The copy is created with 0700 and opened to others only once its content is complete;
        // fchmod, unlike the mode given to openat, is not cut down by the umask.
        if (::fchmod(to.get(), 0755) != 0 || sync::disk().fdatasync(to.get()) != 0)
            return std::unexpected(errno);
    }
    if (::fsync(bin) != 0) return std::unexpected(errno);
    return {};
}

// What point_current_setting_aside put into the command's folder back at `current`, in one
// exchange, or where there is none (NFS) a file by a rename over the link; the error is the errno
// (a folder there, which cannot take a link's place in one step, stays).
std::expected<void, int> put_current_back(const InstallTree& tree, const CommandLeft& left) {
    const int root = tree.root.get();
    const FileHandle folder = open_dir_at(root, left.folder.c_str());
    if (!folder) return std::unexpected(errno);
    const std::string name(kCurrentLink);
    // The exchange leaves no moment without a `current`, and moves the link that stood there into
    // the command's folder.
    if (sync::disk().renameat2(folder.get(), name.c_str(), root, name.c_str(), RENAME_EXCHANGE) != 0) {
        struct stat aside {};
        // Only a refusal of the flag itself leads on to the plain rename; any other errno is the
        // answer. It is tested before fstatat can change it.
        if (!sync::rename_flags_refused(errno)) return std::unexpected(errno);
        if (::fstatat(folder.get(), name.c_str(), &aside, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(errno);
        if (S_ISDIR(aside.st_mode)) return std::unexpected(EISDIR);
        if (sync::disk().renameat(folder.get(), name.c_str(), root, name.c_str()) != 0)
            return std::unexpected(errno);
    }
    if (::fsync(root) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace

std::expected<CommandLeft, std::string> leave_install_command(const InstallTree& tree,
                                                              const fs::path& command,
                                                              const UninstallCheckpoint& stop_at) {
    const int root = tree.root.get();
    const std::string current_name(kCurrentLink);
    CommandLeft left{unique_name(kUninstallingPrefix), std::nullopt};
    // Failures go through here, except those of `stop_at`. If something lies in the new folder
    // under the name `current`, it is what stood in the install folder before, so nothing is
    // removed and the message gives its place. Otherwise the folder goes, unless `current` already
    // leads to it, as the link would then dangle. The code is taken by value because the calls
    // below can change errno.
    const auto refused = [&](int code) {
        const std::string stood = left.folder + "/" + current_name;
        struct stat st {};
        if (::fstatat(root, stood.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return std::unexpected(
                fmt::format("désinstallation impossible (commande de désinstallation) : {} ; ce qui tenait "
                            "lieu de « {} » est "
                            "resté dans « {} »",
                            os_error_text(code), current_name, stood));
        }
        if (const auto mount = mount_place_at(root, ""); mount && !current_leads_to(root, left.folder))
            remove_tree_at(root, left.folder, *mount);
        return std::unexpected(fmt::format("désinstallation impossible (commande de désinstallation) : {}",
                                           os_error_text(code)));
    };
    if (::mkdirat(root, left.folder.c_str(), 0755) != 0) return refused(errno);
    const FileHandle folder = open_dir_at(root, left.folder.c_str());
    const std::string bin_name(kProgramFolder);
    const std::string file_name(kInstallCommandFile);
    if (!folder || ::mkdirat(folder.get(), bin_name.c_str(), 0755) != 0) return refused(errno);
    const FileHandle bin = open_dir_at(folder.get(), bin_name.c_str());
    if (!bin) return refused(errno);
    if (auto placed = place_command_file(command, bin.get(), file_name.c_str()); !placed)
        return refused(placed.error());
    // place_command_file has synced `bin`, and this syncs the entry of `bin` in its folder. Both
    // come before the switch, so that a power cut cannot leave `current` leading to a folder
    // without its command.
    if (::fsync(folder.get()) != 0) return refused(errno);
    // An error of `stop_at` is passed on without `refused`, so the folder and its command stay on
    // disk.
    if (auto go_on = stop_at(UninstallStep::command_placed); !go_on) return std::unexpected(go_on.error());

    auto text = current_text(root);
    if (!text) return refused(text.error());
    left.before = std::move(*text);
    struct stat standing {};
    // True only for something that is no link. With no `current` at all, `before` is empty and
    // fstatat fails, giving false; with a link, `before` holds its text, giving false; with a real
    // folder, `before` is empty and fstatat succeeds, giving true.
    left.set_aside =
        !left.before && ::fstatat(root, current_name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0;
    if (left.set_aside) {
        if (auto pointed =
                point_current_setting_aside(tree, folder.get(), left.folder, current_name, left.folder);
            !pointed)
            return refused(pointed.error());
    } else if (auto pointed = point_current_at(tree, left.folder); !pointed) {
        return refused(pointed.error());
    }
    if (auto go_on = stop_at(UninstallStep::switched); !go_on) return std::unexpected(go_on.error());
    return left;
}

void take_back(const InstallTree& tree, const CommandLeft& left) {
    const std::string current_name(kCurrentLink);
    // Undoes the switch by what leave_install_command recorded: an item set aside is exchanged
    // back, a former link is pointed at its old text, and if there was neither, `current` is
    // simply unlinked. `set_aside` must be tested first, because `before` is empty in that case
    // too and the last branch would drop the link without bringing the item back.
    const auto back = left.set_aside ? put_current_back(tree, left)
                      : left.before  ? point_current_at(tree, *left.before)
                                     : (::unlinkat(tree.root.get(), current_name.c_str(), 0) == 0
                                            ? std::expected<void, int>{}
                                            : std::unexpected(errno));
    if (!back) {
        log::get("zorvik_drive_lib::updater")
            ->warn("le lien « current » n’a pas pu revenir : {}", os_error_text(back.error()));
        return;
    }
    // Reached only once `current` is back, since until then it may still lead to the command's
    // folder.
    remove_root_leftovers(tree);
}

// Works in three passes: the folder's entries except the program folder, then that folder's
// entries except the command, then whatever is left. A failure in either of the first two returns
// before the command is touched.
std::optional<WalkFailure> remove_command_last(int dir, const std::string& name, const MountPlace& mount,
                                               const std::function<bool()>& emptied) {
    // The entries of the folder `path` (open as `at`) but `kept`, removed.
    const auto remove_all_but = [&](int at, const std::string& path,
                                    std::string_view kept) -> std::optional<WalkFailure> {
        const auto entries = entries_of(at);
        if (!entries) return WalkFailure{WalkFailure::Kind::listing, entries.error(), path};
        for (const auto& entry : *entries) {
            if (entry.name == kept) continue;
            if (auto failure = remove_tree_at(at, entry.name, mount, emptied)) {
                // The failure's path starts at the entry given to remove_tree_at, so the folders
                // above are put in front: "lib/a" failing under "v" becomes "v/lib/a".
                failure->path = path + "/" + failure->path;
                return failure;
            }
        }
        return std::nullopt;
    };
    const std::string bin_name(kProgramFolder);
    const FileHandle folder = open_dir_at(dir, name.c_str());
    if (folder) {
        if (auto failure = remove_all_but(folder.get(), name, kProgramFolder)) return failure;
        if (const FileHandle bin = open_dir_at(folder.get(), bin_name.c_str())) {
            if (auto failure = remove_all_but(bin.get(), name + "/" + bin_name, kInstallCommandFile))
                return failure;
        }
    }
    // After both passes only the command and the folders around it are left, and `emptied` is not
    // passed, so it cannot stop the walk between them. A `name` that could not be opened as a
    // folder comes straight here.
    return remove_tree_at(dir, name, mount);
}

std::optional<std::string> remove_install_commands(const InstallTree& tree,
                                                   const std::function<bool()>& emptied) {
    const int root = tree.root.get();
    const auto mount = mount_place_at(root, "");
    if (!mount) return std::nullopt;
    remove_root_leftovers(tree);
    const auto entries = entries_of(root);
    if (!entries) return std::nullopt;
    for (const auto& entry : *entries) {
        if (!entry.name.starts_with(kUninstallingPrefix)) continue;
        const auto failure = remove_command_last(root, entry.name, *mount, emptied);
        const std::string command = entry.name + "/" + std::string(kInstallCommandInTree);
        struct stat st {};
        // A failure is reported only while the command is still in its place and can be run again;
        // otherwise the loop goes on with the next folder.
        if (failure && ::fstatat(root, command.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return cause_of(*failure);
    }
    return std::nullopt;
}

}  // namespace zorvik::app
