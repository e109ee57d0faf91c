/*
 * Moves local items out of the way by renaming them into the quarantine folder of their sync root,
 * and tells whether a local file still matches its store entry. The public moves share one helper,
 * which creates the folder, builds a name from the clock, a random identifier and the item's last
 * name, renames, then counts the item in the engine. They differ in what they check around that
 * rename: nothing, presence beforehand, or identity afterwards. The comparison with the store only
 * reads, and answers "changed" whenever it is in doubt.
 */
#include "sync/plan/quarantine.hpp"

#include <fmt/format.h>

#include <chrono>

#include "api/log.hpp"
#include "sync/root/names.hpp"
#include "sync/root/random_id.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/root/utf8_text.hpp"
#include "sync/store/entries.hpp"

namespace zorvik::sync {

namespace {

// Bounds the last name only. With a 13-digit time, a 32-character identifier and two dashes the
// whole is 197 bytes, below the usual limit of 255 for a file name.
constexpr std::size_t kQuarantineNameBytes = 150;

}  // namespace

std::int64_t unix_millis_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string_view last_path_name(std::string_view path) {
    for (;;) {
        while (path.ends_with('/')) path.remove_suffix(1);
        const std::size_t slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        // A final "." names the folder before it, so "a/b/." is cut to "a/b" and the next turn
        // gives "b".
        if (last == "." && slash != std::string_view::npos) {
            path = path.substr(0, slash);
            continue;
        }
        if (last == "." || last == "..") return {};
        return last;
    }
}

std::string quarantine_name(std::string_view last_name, std::int64_t unix_ms, std::string_view identifier) {
    // Made valid before it is cut, since U+FFFD takes three bytes: 100 bytes of 0xFF grow to 300,
    // then are cut to 150.
    const std::string text = utf8_lossy(last_name);
    return fmt::format("{}-{}-{}", unix_ms, identifier, utf8_prefix(text, kQuarantineNameBytes));
}

namespace {

// Moves the item at `path` into the quarantine (see quarantine_local_copy); its path there.
std::expected<std::string, IoError> move_into_quarantine(const SyncEngine& engine, const SyncRoot& root,
                                                         std::string_view path) {
    if (auto made = ensure_root_folder(root, kQuarantineFolder); !made) {
        return std::unexpected(std::move(made.error()));
    }
    // The time is that of the move, not of the file's last change; quarantine_time reads it back
    // from the name to order and age the items.
    const std::string name = quarantine_name(last_path_name(path), unix_millis_now(), random_uuid_hex());
    std::string quarantined = fmt::format("{}/{}", kQuarantineFolder, name);
    auto moved = rename_in_root(root, path, quarantined);
    if (!moved) return std::unexpected(std::move(moved.error()));
    // Counted only after the rename worked. A count above zero makes trim_quarantine_when_due skip
    // its one-day wait.
    engine.quarantined_items.fetch_add(1);
    return quarantined;
}

// The same file, of the same kind, size and modification time.
bool as_seen(const Metadata& now, const Metadata& seen) {
    // A rename changes none of these four, so the comparison holds at the new path too.
    return now.id() == seen.id() && now.kind == seen.kind && now.size == seen.size &&
           now.modified == seen.modified;
}

}  // namespace

std::expected<void, IoError> quarantine_local_copy(const SyncEngine& engine, std::string_view path) {
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error()));
    auto moved = move_into_quarantine(engine, **root, path);
    if (!moved) return std::unexpected(std::move(moved.error()));
    return {};
}

std::expected<void, IoError> quarantine_as_seen(const SyncEngine& engine, std::string_view path,
                                                const Metadata& seen) {
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error()));
    // Moved first and compared after: a check made before the rename would miss a save landing
    // between the two.
    auto moved = move_into_quarantine(engine, **root, path);
    if (!moved) {
        auto still = stat_in_root(**root, path);
        if (!still && still.error().is_not_found()) return {};
        return std::unexpected(std::move(moved.error()));
    }
    auto now = stat_in_root(**root, *moved);
    if (!now || as_seen(*now, seen)) return {};
    // Saved at the path since it was seen: it goes back there.
    if (auto back = rename_in_root(**root, *moved, path); !back) {
        log::get("zorvik_sync::engine")
            ->warn("{} : modifié pendant sa mise en quarantaine, ne peut y revenir ({}) — gardé sous {}",
                   path, back.error().text, *moved);
    }
    // Returned whether or not the item could go back, so the caller never takes a changed file for
    // a quarantined one.
    return std::unexpected(
        IoError::of_kind(IoErrorKind::AlreadyExists, std::string(kChangedWhileQuarantinedText)));
}

std::expected<void, IoError> quarantine_if_present(const SyncEngine& engine, std::string_view path) {
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error()));
    auto found = stat_in_root(**root, path);
    // An item that vanishes between the stat and this move gives the error of the failed rename.
    if (found) return quarantine_local_copy(engine, path);
    if (found.error().is_not_found()) return {};
    return std::unexpected(std::move(found.error()));
}

bool local_changed_since_entry(SyncStore& store, std::string_view rel_path, const Metadata& metadata) {
    auto entry = get_entry_by_rel_path(store, rel_path);
    if (!entry || !*entry) return true;
    // Times are compared as the store keeps them: nanoseconds since 1970 in steps of 100,
    // absent before 1970 or when the file system keeps none.
    if ((*entry)->local_mtime_ns != local_mtime_ns(metadata)) return true;
    const std::optional<std::int64_t>& size = (*entry)->local_size;
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
    return !size || *size < 0 || static_cast<std::uint64_t>(*size) != metadata.size;
}

bool unchanged_since_entry(const std::expected<Metadata, IoError>& stat, const SyncEngine& engine,
                           std::string_view rel_path) {
    // False here means "not known to be unchanged", so a missing file gives false as well.
    // `engine.store` must be set when the stat succeeded.
    if (!stat) return false;
    return !local_changed_since_entry(*engine.store, rel_path, *stat);
}

}  // namespace zorvik::sync
