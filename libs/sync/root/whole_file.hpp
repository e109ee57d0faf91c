#pragma once

// Files written whole: the text written and synced under a temporary name beside the file's
// place, then put in place in one step, where nothing stands or over what was read there and
// nothing else; and a file removed only while it is what was read. Every call that changes a
// name goes through the disk in use.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sync/root/io.hpp"

namespace zorvik::sync {

// A name in the folder open as `dir` (AT_FDCWD: `name` is a path).
struct Place {
    int dir = -1;
    std::string name;
};

// A fresh temporary name beside the file's place (in its folder, as `Place::name` is given), each
// time it is called.
using TemporaryName = std::function<std::string()>;

// How a file is written under its temporary name.
struct Staging {
    TemporaryName temporary;
    std::optional<mode_t> mode;  // none: 0666 less the umask
    // Written unnamed (O_TMPFILE) and named once whole, where the file system and /proc allow it.
    bool unnamed_first = false;
    // Held by its writer's lock (flock) while it is written and put in place, where the file
    // system has locks.
    bool locked = false;
};

// A file written whole and synced under a temporary name, held open; the name goes with the
// object unless the file was put in place.
class StagedFile {
  public:
    StagedFile(Place at, FileHandle handle) : at_(std::move(at)), handle_(std::move(handle)) {}
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept
        : at_(std::move(other.at_)),
          handle_(std::move(other.handle_)),
          named_(std::exchange(other.named_, false)) {}
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const Place& at() const { return at_; }
    int fd() const { return handle_.get(); }
    // Its temporary name now holds another file, or none: it is no longer the object's to remove.
    void let_go() { named_ = false; }

  private:
    Place at_;
    FileHandle handle_;
    bool named_ = true;
};

// Writes `text` whole under a temporary name beside `place` and syncs it. The error is the
// system's, of the first call that failed; nothing is left behind then.
std::expected<StagedFile, IoError> write_staged(const Place& place, std::string_view text,
                                                const Staging& how);

// Puts `staged` at `place` where nothing stands (rename_no_replace: one rename that refuses to
// replace, or where the file system has no such flag (NFS) a link, which refuses an existing name
// too, then the temporary name removed). False when something stands there.
std::expected<bool, IoError> place_without_replacing(StagedFile& staged, const Place& place);

// Whether the file at a name is what was read at the file's place, though it was renamed since
// (FileState::same_but_renamed).
using AsRead = std::function<bool(const Place&)>;

enum class Replacement {
    done,     // `staged` stands at the place; what was read there is gone
    changed,  // what stood there was not what was read: it stands there again, `staged` is gone
};
// Puts `staged` at `place` over what was read there (`as_read`) and nothing else: the two are
// exchanged in one step (RENAME_EXCHANGE) and what came out is compared, then removed, or
// exchanged back when it is not what was read. A file saved at the place between the two
// exchanges is newer than the one going back, which then goes as that save would have replaced
// it. Saves that keep coming at each exchange back (16 in a row) end it: the newest, come out,
// takes the older one's place by a plain rename just after a check that the older one still
// stands there, or goes when a newer one does; nothing stays under the temporary name. Where the
// file system has no exchange (NFS), `as_read` is asked of the place itself just before a plain
// rename: a file saved there in between is replaced.
std::expected<Replacement, IoError> replace_as_read(StagedFile& staged, const Place& place,
                                                    const AsRead& as_read);

enum class Removal {
    removed,  // what was read is gone
    absent,   // nothing stood at the place
    changed,  // what stood there was not what was read: it stands there again
};
// Removes what stands at `place` only while it is what was read (`as_read`): renamed aside to a
// fresh temporary name (`aside`), compared, then removed, or put back when it is not what was
// read. A file saved at the place while it was aside is newer: it stays, and the one aside goes
// as that save would have replaced it.
std::expected<Removal, IoError> remove_as_read(const Place& place, const TemporaryName& aside,
                                               const AsRead& as_read);

}  // namespace zorvik::sync
