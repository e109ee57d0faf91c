#pragma once

// What the walks over a folder tree share (the removal's, the installer's look for running
// programs, the quarantine's measure): a folder opened from its parent's descriptor, never
// through a link, and opened up to be emptied or read; its entries; the mount an item lies on; a
// folder of the root's own (".zorvik/trash") opened to remove from; and what a walk could not do,
// told in each caller's words.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/root/io.hpp"
#include "sync/root/sync_root.hpp"

namespace zorvik::sync {

// What a walk over a folder tree could not do, and where: the path below the folder the walk
// was given, that folder's name first.
struct WalkFailure {
    enum class Kind { listing, opening, removing, moving, mount_point, stopped, program };
    Kind kind = Kind::removing;
    int code = 0;  // the errno; none for a mount point
    std::string path;
};

// How a caller tells a walk's failures: for each kind, a text in which "{path}" stands for the
// failure's path (as the caller shows it) and "{cause}" for the system's text of its errno.
struct WalkFailureWords {
    std::string_view listing;
    std::string_view opening;
    std::string_view removing;
    std::string_view moving;
    std::string_view mount_point;
    std::string_view stopped;
    std::string_view program;
};

// `failure` told with `words` (the text of its kind), its path given as `path`.
std::string tell_walk_failure(const WalkFailure& failure, const WalkFailureWords& words,
                              std::string_view path);

// The folder `name` of the folder open as `parent`, opened through the disk in use, never
// through a link; an invalid handle, with errno set, when it cannot be opened.
FileHandle open_dir_at(int parent, const char* name);

// The entries of the folder open as `dir`, each as itself (a link is not followed), through a
// descriptor of its own so that `dir` is left as it was; or the errno of the failure to list it.
std::expected<std::vector<DirEntry>, int> entries_of(int dir);

// The file system and the mount that an item lies on: its device and, where the kernel tells
// it, the number of its mount, so that a bind mount of the same file system is told apart too.
struct MountPlace {
    dev_t device = 0;
    std::optional<std::uint64_t> mount;
};

// The place of `name` in the folder open as `dir` (of `dir` itself for ""), a link not followed;
// none, with errno set, when it cannot be read.
std::optional<MountPlace> mount_place_at(int dir, const char* name);

// Whether two folders lie on one file system and one mount, as `rm --one-file-system` tells it
// and by the mount too. Only folders are told by their device: a file of an overlay can show its
// lower layer's while it lies on the overlay's mount.
bool same_mount(const MountPlace& a, const MountPlace& b);
bool same_mount_for_a_file(const MountPlace& file, const MountPlace& tree);

// The folder `name` of the folder open as `parent`, opened as open_dir_at does, when it lies on
// the mount `tree`. With `open_up` (to be emptied), its owner's read, write and search bits are
// set where any is missing (a folder made read-only: mode 555, 444 or 000), on the folder opened,
// never through a link; a folder that its owner cannot open (000) is first opened as a path only
// (O_PATH, never through a link), given those bits through that descriptor, then opened through
// it. The other bits stay as they were; a mode that cannot be changed (another owner's folder)
// stays too, and the folder is answered all the same when it could be opened. An invalid handle,
// with errno set, when it cannot be opened; EXDEV for a folder on another mount, whose mode is
// left alone.
FileHandle open_dir_on_mount(int parent, const char* name, const MountPlace& tree, bool open_up);

// A folder of the root's own that a cleaning removes from (".zorvik/trash", ".zorvik/tmp"), opened
// from the root without following a link; none when it is not there: nothing to do. Nothing is
// ever removed across a mount point: a folder that does not lie on the root's own mount is refused
// with "{path} est un point de montage : rien n’y est retiré", a link on the way with
// link_in_place_of_folder's sentence; any other failure to open it is the system's error.
std::expected<std::optional<FileHandle>, IoError> open_folder_to_clean(const SyncRoot& root,
                                                                       std::string_view rel_path);

// A folder opened to be read (a measure, which leaves the tree as it found it), and the mode it
// had when it had to be opened up for that, to be given back.
struct FolderToRead {
    FileHandle folder;
    std::optional<mode_t> mode_before;
};

// The folder `name` of the folder open as `parent`, opened as open_dir_on_mount does when it lies
// on the mount `tree`, to be read: a folder of this process's user that lacks its owner's read or
// search bit (mode 000, 300, 444) is given them as open_dir_on_mount opens a folder up (on the
// folder opened, never through a link), and `mode_before` keeps the mode it had; another owner's
// folder is never changed. An invalid handle, with errno set, when it cannot be opened; EXDEV for a
// folder on another mount, whose mode is left alone.
FolderToRead open_dir_to_read(int parent, const char* name, const MountPlace& tree);

// Gives a folder opened up to be read its mode back, on its descriptor; nothing for one that kept
// its mode.
void give_mode_back(FolderToRead& opened);

}  // namespace zorvik::sync
