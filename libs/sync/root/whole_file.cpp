// Files written whole, put in place and removed only as read (see whole_file.hpp).

#include "sync/root/whole_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "sync/root/disk.hpp"
#include "sync/root/rename_no_replace.hpp"

namespace zorvik::sync {

namespace {

// Fresh names tried before giving up: a clash means another writer drew the same name.
constexpr int kNameAttempts = 100;
// Exchanges back before the newest save is kept by a compare and a plain rename (keep_the_newest):
// each one more needs another save at the place within the instant of the one before.
constexpr int kPutBackRounds = 16;

std::unexpected<IoError> errno_failure() {
    return std::unexpected(IoError::from_errno(errno));
}

int rename_at(const Place& from, const Place& to, unsigned flags) {
    return disk().renameat2(from.dir, from.name.c_str(), to.dir, to.name.c_str(), flags);
}

// A file held open (without following a link), so that its identity cannot pass to another file
// while it is compared.
struct Held {
    FileHandle handle;
    FileId id;
};
std::optional<Held> hold(const Place& at) {
    FileHandle handle(::openat(at.dir, at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!handle || ::fstat(handle.get(), &st) != 0) return std::nullopt;
    return Held{std::move(handle), FileId::of(st)};
}

// Writes the whole of `text` to `fd`, then syncs it.
std::expected<void, IoError> write_synced(int fd, std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = disk().pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_failure();
        if (n == 0) return std::unexpected(IoError::from_errno(EIO));
        done += static_cast<std::size_t>(n);
    }
    if (disk().fdatasync(fd) != 0) return errno_failure();
    return {};
}

// The writer's lock, where the file system has locks (NFS without its lock service has none).
void lock_if_possible(int fd, const Staging& how) {
    if (how.locked) (void)disk().flock(fd, LOCK_EX | LOCK_NB);
}

// The file's contents and permissions, once it is open.
std::expected<void, IoError> fill(int fd, std::string_view text, const Staging& how) {
    lock_if_possible(fd, how);
    if (how.mode && ::fchmod(fd, *how.mode) != 0) return errno_failure();
    return write_synced(fd, text);
}

// Written unnamed, then given a temporary name; none where the file system or the kernel cannot
// make or name such a file (nothing is left then).
std::optional<std::expected<StagedFile, IoError>> write_unnamed(const Place& place, std::string_view text,
                                                                const Staging& how) {
    const auto folder = std::filesystem::path(place.name).parent_path();
    FileHandle handle(::openat(place.dir, folder.empty() ? "." : folder.c_str(),
                               O_TMPFILE | O_WRONLY | O_CLOEXEC, how.mode.value_or(0666)));
    if (!handle) return std::nullopt;
    if (auto filled = fill(handle.get(), text, how); !filled) return std::unexpected(filled.error());
    const std::string self = fmt::format("/proc/self/fd/{}", handle.get());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        Place at{place.dir, how.temporary()};
        if (disk().linkat(AT_FDCWD, self.c_str(), at.dir, at.name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return StagedFile(std::move(at), std::move(handle));
        if (errno != EEXIST) break;
    }
    return std::nullopt;
}

// Named from the start, where there is no unnamed file.
std::expected<StagedFile, IoError> write_named(const Place& place, std::string_view text,
                                               const Staging& how) {
    for (int attempt = 0;; ++attempt) {
        Place at{place.dir, how.temporary()};
        FileHandle handle(::openat(at.dir, at.name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   how.mode.value_or(0666)));
        if (!handle) {
            if (errno == EEXIST && attempt + 1 < kNameAttempts) continue;
            return errno_failure();
        }
        StagedFile staged(std::move(at), std::move(handle));
        if (auto filled = fill(staged.fd(), text, how); !filled) return std::unexpected(filled.error());
        return staged;
    }
}

// Puts the file at `from` at `to` where nothing stands (see place_without_replacing); false when
// something stands there.
std::expected<bool, IoError> move_without_replacing(const Place& from, const Place& to) {
    auto moved = rename_no_replace(from.dir, from.name.c_str(), to.dir, to.name.c_str());
    if (moved) return true;
    if (moved.error() == EEXIST) return false;
    return std::unexpected(IoError::from_errno(moved.error()));
}

// The end of put_back once saves kept coming: the newest save known, at `ours`, takes the place
// of `out` (the older one that went back there), compared just before a plain rename, or the place
// where nothing stands any more; it goes when a newer save stands there since. Nothing stays at
// `ours`.
std::expected<void, IoError> keep_the_newest(const Place& ours, const Place& place, const Held& out) {
    const auto standing = id_at(place.dir, place.name.c_str());
    if (standing == out.id) {
        if (rename_at(ours, place, 0) != 0) return errno_failure();
        return {};
    }
    if (!standing) {
        auto moved = move_without_replacing(ours, place);
        if (!moved) return std::unexpected(moved.error());
        if (*moved) return {};
    }
    (void)disk().unlinkat(ours.dir, ours.name.c_str(), 0);
    return {};
}

// Brings the file at `ours` (a temporary name) back to `place`, where `out` stands and goes: the
// two exchanged, then `out` removed once it comes out. When another file comes out, it was saved
// at the place meanwhile: it goes back in turn, and the older one that went in comes out. After
// kPutBackRounds exchanges that each brought out a newer save, the newest is kept
// (keep_the_newest).
std::expected<void, IoError> put_back(const Place& ours, const Place& place, Held out) {
    for (int round = 0; round < kPutBackRounds; ++round) {
        auto going_back = hold(ours);
        if (!going_back) return errno_failure();
        if (rename_at(ours, place, RENAME_EXCHANGE) != 0) {
            if (errno != ENOENT) return errno_failure();
            // Nothing stands at the place any more: the file goes back there, unless a newer one came.
            auto moved = move_without_replacing(ours, place);
            if (!moved) return std::unexpected(moved.error());
            if (*moved) return {};
            continue;
        }
        if (id_at(ours.dir, ours.name.c_str()) == out.id) {
            (void)disk().unlinkat(ours.dir, ours.name.c_str(), 0);
            return {};
        }
        out = std::move(*going_back);
    }
    return keep_the_newest(ours, place, out);
}

}  // namespace

StagedFile::~StagedFile() {
    if (named_ && handle_) (void)disk().unlinkat(at_.dir, at_.name.c_str(), 0);
}

std::expected<StagedFile, IoError> write_staged(const Place& place, std::string_view text,
                                                const Staging& how) {
    if (how.unnamed_first) {
        if (auto unnamed = write_unnamed(place, text, how)) return std::move(*unnamed);
    }
    return write_named(place, text, how);
}

std::expected<bool, IoError> place_without_replacing(StagedFile& staged, const Place& place) {
    auto placed = move_without_replacing(staged.at(), place);
    if (placed && *placed) staged.let_go();
    return placed;
}

std::expected<Replacement, IoError> replace_as_read(StagedFile& staged, const Place& place,
                                                    const AsRead& as_read) {
    const Place& ours = staged.at();
    if (rename_at(ours, place, RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT) return Replacement::changed;  // nothing stands there any more
        if (!rename_flags_refused(errno)) return errno_failure();
        if (!as_read(place)) return Replacement::changed;
        if (rename_at(ours, place, 0) != 0) return errno_failure();
        staged.let_go();
        return Replacement::done;
    }
    // The temporary name now holds what stood at the place.
    staged.let_go();
    if (as_read(ours)) {
        (void)disk().unlinkat(ours.dir, ours.name.c_str(), 0);
        return Replacement::done;
    }
    struct stat st {};
    if (::fstat(staged.fd(), &st) != 0) return errno_failure();
    auto back = put_back(ours, place, Held{FileHandle(), FileId::of(st)});
    if (!back) return std::unexpected(back.error());
    return Replacement::changed;
}

std::expected<Removal, IoError> remove_as_read(const Place& place, const TemporaryName& aside,
                                               const AsRead& as_read) {
    const Place set_aside{place.dir, aside()};
    if (rename_at(place, set_aside, RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT) return Removal::absent;
        if (!rename_flags_refused(errno)) return errno_failure();
        // A fresh name: nothing stands there to be replaced.
        if (disk().renameat(place.dir, place.name.c_str(), set_aside.dir, set_aside.name.c_str()) != 0)
            return errno == ENOENT ? std::expected<Removal, IoError>(Removal::absent) : errno_failure();
    }
    if (as_read(set_aside)) {
        if (disk().unlinkat(set_aside.dir, set_aside.name.c_str(), 0) != 0 && errno != ENOENT) {
            const int code = errno;
            (void)move_without_replacing(set_aside, place);
            return std::unexpected(IoError::from_errno(code));
        }
        return Removal::removed;
    }
    auto back = move_without_replacing(set_aside, place);
    if (!back) return std::unexpected(back.error());
    // A newer file was saved at the place meanwhile: the one aside goes, as that save replaced it.
    if (!*back) (void)disk().unlinkat(set_aside.dir, set_aside.name.c_str(), 0);
    return Removal::changed;
}

}  // namespace zorvik::sync
