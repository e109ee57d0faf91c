/*
 * Turns the folder tree under a sync root into entries of a LocalMap, and judges by the end of a
 * path whether its file type is forbidden. scan_tree_blocking lists a folder through
 * read_dir_entries, filters and records its entries, and calls itself for each subfolder with the
 * same map and cancel flag. An error at any depth ends the whole walk and is handed up unchanged.
 * The map is not rolled back then, so it holds whatever was added before the failure.
 */
#include "sync/local_scan.hpp"

#include <array>
#include <climits>
#include <utility>

#include "sync/names.hpp"

namespace zorvik::sync {

namespace {

// Each ending must be lower case and carry its dot, because only the path is lowered before
// comparing: "a/Setup.EXE" matches ".exe", while "a/exe" does not.
constexpr std::array<std::string_view, 13> kForbiddenEndings = {
    ".app", ".bat", ".cmd", ".com", ".dll", ".dmg", ".exe", ".msi", ".ps1", ".scr", ".sh", ".so", ".vbs"};

// A null flag means the walk cannot be cancelled. The relaxed load orders no other memory, so the
// flag must not be used to publish other data.
bool is_cancelled(const std::shared_ptr<std::atomic<bool>>& cancel) {
    return cancel && cancel->load(std::memory_order_relaxed);
}

IoError walk_cancelled() { return IoError::of_kind(IoErrorKind::Interrupted, kWalkCancelledText); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
    if (text.size() < lower_suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - lower_suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (ascii_lower(tail[i]) != lower_suffix[i]) return false;
    }
    return true;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative, and without the cast this test
        // would never be true.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Nanoseconds since 1970 in steps of 100, 0 before 1970; a time too far ahead to count in
// nanoseconds (after 2262) stays at the largest such count.
std::expected<std::int64_t, IoError> item_mtime_ns(const Metadata& metadata) {
    if (!metadata.modified) {
        return std::unexpected(IoError::other("heure de modification indisponible"));
    }
    if (metadata.modified->sec < 0) return 0;
    if (auto ns = local_mtime_ns(metadata)) return *ns;
    // The division and multiplication drop the last digits, giving 9223372036854775800, so the cap
    // is a multiple of 100 like the other results.
    return INT64_MAX / 100 * 100;
}

}  // namespace

bool has_forbidden_ending(std::string_view rel_path) {
    // Lower-casing an ASCII text is letter by letter; anything else takes the full Unicode
    // mapping of the whole path.
    if (is_ascii(rel_path)) {
        for (std::string_view ending : kForbiddenEndings) {
            if (ends_with_ascii_ci(rel_path, ending)) return true;
        }
        return false;
    }
    // Full lower-casing can change the byte length, so the endings are compared with the end of
    // the lowered copy and not at an offset in the original path.
    const std::string lowered = full_lower(rel_path);
    for (std::string_view ending : kForbiddenEndings) {
        if (std::string_view(lowered).ends_with(ending)) return true;
    }
    return false;
}

std::expected<std::vector<DirEntry>, IoError> read_dir_entries(const SyncRoot& root, std::string_view rel_path,
                                                               const std::shared_ptr<std::atomic<bool>>& cancel) {
    auto names = validate_rel_path(root.path, rel_path);
    if (!names) return std::unexpected(std::move(names.error()));
    auto dir = open_dir_chain(root.dir, *names, false);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return list_open_dir(std::move(*dir), [&cancel]() -> std::optional<IoError> {
        if (is_cancelled(cancel)) return walk_cancelled();
        return std::nullopt;
    });
}

std::expected<void, IoError> scan_tree_blocking(const SyncRoot& root, std::string_view rel_path, LocalMap& map,
                                                const std::shared_ptr<std::atomic<bool>>& cancel) {
    if (is_cancelled(cancel)) return std::unexpected(walk_cancelled());
    auto entries = read_dir_entries(root, rel_path, cancel);
    if (!entries) return std::unexpected(std::move(entries.error()));

    for (const DirEntry& entry : *entries) {
        if (is_cancelled(cancel)) return std::unexpected(walk_cancelled());
        // Has to stay ahead of the two skips below, so that a bad name is reported even on an
        // entry that would be left out.
        if (!is_valid_utf8(entry.name)) return std::unexpected(IoError::other(kNonUtf8NameText));
        if (is_ignored_name(entry.name)) continue;
        const FileKind kind = entry.metadata.kind;
        // Links are never followed. Pipes, sockets and devices have no content to send: taken
        // as files they could never be opened for hashing and would fail every pass.
        if (kind != FileKind::File && kind != FileKind::Folder) continue;

        std::string path = join_rel_path(rel_path, entry.name);
        auto mtime = item_mtime_ns(entry.metadata);
        // One entry without a modification time fails the whole scan; it is not skipped.
        if (!mtime) return std::unexpected(std::move(mtime.error()));

        if (kind == FileKind::File) {
            map.insert_or_assign(std::move(path), LocalItem{entry.metadata.size, *mtime, false, std::nullopt});
            continue;
        }
        auto [it, inserted] = map.insert_or_assign(std::move(path), LocalItem{0, *mtime, true, std::nullopt});
        (void)inserted;
        // `path` was moved from, so the folder's path is read back from its key in the map. Deeper
        // calls insert into that same map while they hold this view, so LocalMap must be a
        // container whose keys stay in place on insertion.
        if (auto inner = scan_tree_blocking(root, it->first, map, cancel); !inner) return inner;
    }
    return {};
}

}  // namespace zorvik::sync
