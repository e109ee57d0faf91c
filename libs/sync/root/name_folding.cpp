#include "sync/root/name_folding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sync/root/names.hpp"
#include "sync/root/random_id.hpp"

namespace zorvik::sync {

std::string folded_key(std::string_view text, NameFolding folding) {
    if (folding.letter_case && folding.normal_form) return collision_key(text);
    if (folding.letter_case) return full_lower(text);
    if (folding.normal_form) return nfc_text(text);
    return std::string(text);
}

namespace {

// Whether `name` in the folder opens the probe: the same device and inode, or, on a disk whose
// inode numbers follow the name looked up (some user-space file systems), a regular file that
// holds the probe's token. Not found, or another item, is no.
std::expected<bool, IoError> opens_probe(int dir, std::string_view name, const struct stat& probe,
                                         std::string_view token) {
    const std::string variant(name);
    struct stat st {};
    if (::fstatat(dir, variant.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int code = errno;
        if (code == ENOENT) return false;
        return std::unexpected(IoError::from_errno(code));
    }
    if (FileId::of(st) == FileId::of(probe)) return true;
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != token.size()) return false;
    const int fd = ::openat(dir, variant.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    const FileHandle file(fd);
    std::string held(token.size() + 1, '\0');
    const ssize_t got = ::pread(file.get(), held.data(), held.size(), 0);
    if (got < 0) return std::unexpected(IoError::from_errno(errno));
    held.resize(static_cast<std::size_t>(got));
    return held == token;
}


}  // namespace

std::expected<NameFolding, IoError> probe_name_folding(const SyncRoot& root) {
    auto meta = open_dir_chain(root.dir, ValidatedPath{".zorvik"}, true);
    if (!meta) return std::unexpected(std::move(meta.error()));
    const std::string probe_name(kFoldingProbeName);
    // A probe left by an interrupted run is reused; a link there is refused, never followed.
    const int fd =
        ::openat(meta->get(), probe_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    FileHandle file(fd);
    const std::string token = random_uuid_hex();
    struct stat probe {};
    std::expected<bool, IoError> by_case = false;
    std::expected<bool, IoError> by_form = false;
    if (auto written = write_all(file.get(), token); !written) {
        by_case = std::unexpected(std::move(written.error()));
    } else if (::fstat(file.get(), &probe) != 0) {
        by_case = std::unexpected(IoError::from_errno(errno));
    } else {
        by_case = opens_probe(meta->get(), kFoldingProbeCaseVariant, probe, token);
        if (by_case) by_form = opens_probe(meta->get(), kFoldingProbeFormVariant, probe, token);
    }
    // The probe goes whatever the answers, closed first: some disks keep an open file that is
    // removed under another name until it is closed. A failure to remove it changes no answer.
    file.reset();
    (void)::unlinkat(meta->get(), probe_name.c_str(), 0);
    if (!by_case) return std::unexpected(std::move(by_case.error()));
    if (!by_form) return std::unexpected(std::move(by_form.error()));
    return NameFolding{*by_case, *by_form};
}

}  // namespace zorvik::sync
