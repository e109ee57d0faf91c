/*
 * Finds, opens and caches the database of each space, and checkpoints all open ones. A store
 * belongs to an owner and a space, and both go into its key and file name. The first open of a
 * store whose file is missing or empty may fill it from the older single-store layout, by way of a
 * temporary file renamed into place. The cache mutex covers lookup, copy and opening.
 */
#include "app/context_stores.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "api/digest.hpp"
#include "app/state.hpp"
#include "sync/root/io.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {
namespace {

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    // `+=` appends to the name itself, where `/` would add a path component: "a.db" with "-wal"
    // gives "a.db-wal", the name SQLite uses beside the database.
    out += std::string(suffix);
    return out;
}

// Whether the item, queried without following links, is absent or an empty regular file.
bool absent_or_empty_file(const std::filesystem::path& path) {
    struct stat st {};
    // Only ENOENT means absent. Any other failure, such as a denied permission, counts as
    // occupied, so no copy is tried over something that could not be examined.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && st.st_size == 0;
}

// A copy from the single-store layout is worth trying only while the target holds nothing yet:
// it is missing, or it and its journals are empty files (an interrupted creation).
bool target_may_be_filled(const std::filesystem::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT;
    return absent_or_empty_file(target) && absent_or_empty_file(with_suffix(target, "-wal")) &&
           absent_or_empty_file(with_suffix(target, "-journal"));
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The copy is written without being synchronised to disk; it must be durable before it takes
// the target's name, or a power loss could leave a damaged store where the target stood.
std::expected<void, std::string> sync_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(sync::os_error_text(errno));
    const int rc = ::fsync(fd);
    // Saved before `close`, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(sync::os_error_text(code));
    return {};
}

// Syncing the folder makes the rename itself durable. Failure is ignored because the copy is
// already complete under its final name.
void sync_folder_quietly(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

enum class Copy { Done, NotNeeded };

// The one-time copy of the space's store of the single-store layout into `target`. Runs while
// the cache is held.
std::expected<Copy, std::string> copy_legacy_store(AppState& state, const SyncContext& context,
                                                   std::string_view owner, std::string_view key,
                                                   const std::filesystem::path& target) {
    auto legacy_owner = sync::get_config(*state.app_store, kLegacyContextOwnerKey);
    if (!legacy_owner) return std::unexpected(sync::format_db_error(legacy_owner.error()));
    // The old layout records one owner for its stores; without a match, its data belongs to
    // someone else and must not reach this account.
    if (!*legacy_owner || **legacy_owner != owner) return Copy::NotNeeded;
    const auto legacy_key = legacy_context_key(context.slug);
    if (!legacy_key) return Copy::NotNeeded;
    const std::filesystem::path legacy = store_file(state.data_dir, *legacy_key);
    struct stat st {};
    if (::stat(legacy.c_str(), &st) != 0) return Copy::NotNeeded;

    // The temporary file sits in the same folder as the target, so the rename stays within one
    // file system and replaces the target in one step.
    const std::filesystem::path migration = with_suffix(store_file(state.data_dir, key), ".migration");
    // Leftovers of an interrupted attempt go first, so that the backup starts from nothing and no
    // old journal is applied to it.
    remove_quietly(migration);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) remove_quietly(with_suffix(migration, suffix));

    if (auto copied = sync::backup_store_to(legacy, migration); !copied) {
        return std::unexpected(sync::format_db_error(copied.error()));
    }
    if (auto synced = sync_file(migration); !synced) return std::unexpected(std::move(synced.error()));

    // SQLite looks for a -wal file by the database's name, so one left from the former target
    // would be taken for the new store's. It must be gone before the rename.
    remove_quietly(with_suffix(target, "-wal"));
    remove_quietly(with_suffix(target, "-shm"));
    if (::rename(migration.c_str(), target.c_str()) != 0) return std::unexpected(sync::os_error_text(errno));
    sync_folder_quietly(state.data_dir);
    return Copy::Done;
}

}  // namespace

bool is_slug_text(std::string_view text) {
    for (const char c : text) {
        const bool ok =
            c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok) return false;
    }
    return true;
}

// Hashing lets a slug hold any character and still give a plain file name. The "t-" prefix keeps a
// space whose slug is "personal" apart from the personal space.
std::string context_key(const std::optional<std::string>& slug) {
    if (!slug) return "personal";
    return "t-" + api::sha256_hex(*slug);
}

// The old layout used the slug as it stands: "acme" gives "t-acme". A slug with other characters,
// such as "/", has no old key, so it cannot lead the path out of the data folder.
std::optional<std::string> legacy_context_key(const std::optional<std::string>& slug) {
    if (!slug) return std::string("personal");
    if (!is_slug_text(*slug)) return std::nullopt;
    return "t-" + *slug;
}

// Owner "u1" without a slug gives "u1-personal", which `store_file` turns into
// "sync-u1-personal.db".
std::string store_key(std::string_view owner, const std::optional<std::string>& slug) {
    return fmt::format("{}-{}", owner, context_key(slug));
}

std::filesystem::path store_file(const std::filesystem::path& data_dir, std::string_view key) {
    return data_dir / fmt::format("sync-{}.db", key);
}

std::expected<sync::StorePtr, std::string> open_context_store(AppState& state, const SyncContext& context) {
    auto owner = sync::get_config(*state.app_store, kContextOwnerKey);
    if (!owner) return std::unexpected(sync::format_db_error(owner.error()));
    if (!*owner) return std::unexpected(std::string(kNoOwnerText));
    const std::string key = store_key(**owner, context.slug);

    // Held across the file work too, so that two callers never open or copy the same store twice.
    std::lock_guard lock(state.context_stores_mutex);
    if (auto cached = state.context_stores.find(key); cached != state.context_stores.end()) {
        return cached->second;
    }

    const std::filesystem::path target = store_file(state.data_dir, key);
    if (target_may_be_filled(target)) {
        auto copied = copy_legacy_store(state, context, **owner, key, target);
        // A failed copy ends the call before the target is opened. Opening could put content into
        // it, and a target with content is no longer filled from the old store.
        if (!copied) return std::unexpected(std::move(copied.error()));
    }

    auto store = sync::open_store(target);
    if (!store) return std::unexpected(sync::format_db_error(store.error()));
    // Only a store that opened is cached, so a failure is tried again on the next call.
    state.context_stores[key] = *store;
    return std::move(*store);
}

// One failing store does not stop the others: each failure goes to `failed` if it is set, and the
// first text is returned at the end. For space stores `failed` runs with the cache mutex held, so
// it must not call `open_context_store`.
std::expected<void, std::string> checkpoint_all_stores(AppState& state, const CheckpointFailure& failed) {
    std::optional<std::string> first;
    const auto checkpoint = [&](sync::SyncStore& store, std::string_view name) {
        auto done = sync::checkpoint_wal(store);
        if (done) return;
        std::string text = sync::format_db_error(done.error());
        if (failed) failed(name, text);
        if (!first) first = std::move(text);
    };
    {
        std::lock_guard lock(state.context_stores_mutex);
        for (auto& [key, store] : state.context_stores) {
            checkpoint(*store, store_file(state.data_dir, key).filename().string());
        }
    }
    checkpoint(*state.app_store, kAppStoreFile);
    if (first) return std::unexpected(std::move(*first));
    return {};
}

}  // namespace zorvik::app
