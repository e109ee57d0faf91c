/*
 * Carries one upload or one download from end to end, around a transfer that the user's stop can
 * interrupt. An upload opens the file once, checks that it has settled, finds its hash, sends it
 * and then tracks what was sent. A download fills a temporary file named after the remote version,
 * moves aside whatever stands at the destination, renames the temporary file into place and then
 * tracks it. In both, the synced entry is written only after the content has arrived, so an
 * earlier failure does not mark the file as in sync. Both public entry points turn exceptions into
 * ordinary errors.
 */
#include "sync/plan/transfers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "api/digest.hpp"
#include "api/log.hpp"
#include "api/upload.hpp"
#include "sync/plan/conflict_name.hpp"
#include "sync/plan/local_folders.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/plan/remote_ops.hpp"
#include "sync/root/content_hash.hpp"
#include "sync/root/internal_error.hpp"
#include "sync/root/names.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/store/settings.hpp"
#include "sync/transfer/download.hpp"
#include "sync/transfer/transfer_race.hpp"
#include "sync/transfer/upload.hpp"
#include "sync/model/rel_path.hpp"

namespace zorvik::sync {

namespace {

std::shared_ptr<spdlog::logger> engine_logger() {
    return log::get("zorvik_sync::engine");
}

constexpr std::string_view kNoClientText = "aucune session du service pour cet espace";

// Reads through the open handle and not the path, so the answer stays about the same file even if
// another one takes its name. The error is the raw errno, which callers turn into text.
std::expected<Metadata, int> metadata_of(const FileHandle& file) {
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(errno);
    return metadata_from_stat(st);
}

// The hash the scan of this pass recorded for the file when its size and time still match.
std::optional<std::string> cached_hash(const SyncEngine& engine, std::string_view rel_path, std::uint64_t size,
                                       const std::optional<std::int64_t>& mtime_ns) {
    // Without a modification time nothing shows that the recorded hash still belongs to this
    // content, so the file is hashed again.
    if (!mtime_ns) return std::nullopt;
    return engine.scan_hashes.read([&](const ScanHashes& cache) -> std::optional<std::string> {
        const auto it = cache.find(std::string(rel_path));
        // Both size and time must match exactly: an edit that keeps the size at 100 bytes but
        // moves the time by one nanosecond already rules the recorded hash out.
        if (it == cache.end() || it->second.size != size || it->second.mtime_ns != *mtime_ns) return std::nullopt;
        return it->second.hash;
    });
}

// The store's columns are signed, so a size above 2^63 - 1 turns negative here. local_file_changed
// treats a negative size as a mismatch, never as a match.
std::optional<std::int64_t> as_column(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Upload action

bool modified_too_recently(const Metadata& meta, std::chrono::nanoseconds window,
                           std::chrono::sys_time<std::chrono::nanoseconds> now) {
    if (window <= std::chrono::nanoseconds::zero() || !meta.modified) return false;
    const auto recent = [&](const FileTime& time) {
        const std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::seconds(time.sec) +
                                                                 std::chrono::nanoseconds(time.nsec)};
        return now < at || now - at < window;
    };
    // With a window of 2 s and a clock at 10 s, a modification time of 8 s has age 2 and is not
    // recent, while 9 s or 12 s is. A file modified at 12 s but last changed at 5 s therefore
    // passes, since both times have to be recent to hold it back. Without a change time the
    // modification time decides alone.
    return recent(*meta.modified) && (!meta.changed || recent(*meta.changed));
}

namespace {

// The same handle serves for the metadata, the hash and the sending, so all three concern one
// file. Size and time are taken before the hash is looked up or computed, and these earlier values
// are the ones tracked at the end: a write that comes later then differs from the entry.
std::expected<void, UploadError> upload_action(const SyncEngine& engine, std::string_view rel_path,
                                               std::optional<std::string> file_id,
                                               std::optional<std::string> expected_updated_at) {
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(UploadError::other(root.error().text));
    auto opened = open_regular_file(**root, rel_path);
    if (!opened) return std::unexpected(UploadError::other(opened.error().text));
    const FileHandle file = std::move(*opened);

    auto before = metadata_of(file);
    if (!before) return std::unexpected(UploadError::other(fmt::format("stat: {}", os_error_text(before.error()))));
    const std::uint64_t size = before->size;
    const std::optional<std::int64_t> mtime_ns = local_mtime_ns(*before);

    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // Checked before any hashing, so a file still being written costs no full read and opens no
    // transfer.
    if (modified_too_recently(*before, engine.upload_settle_delay, now)) {
        return std::unexpected(UploadError::unsettled());
    }

    std::string content_hash;
    if (auto cached = cached_hash(engine, rel_path, size, mtime_ns)) {
        content_hash = std::move(*cached);
    } else {
        // No hash of the scan fits the file as it is now: hashing reads all of it.
        commit_before_slow_work(engine);
        // hash_file takes over the handle it is given, and the original is still needed to send
        // the file and to read its metadata afterwards.
        auto dup = file.duplicate();
        if (!dup) return std::unexpected(UploadError::other(dup.error().text));
        auto hashed = hash_file(std::move(*dup), engine.cancel_flag);
        if (!hashed) return std::unexpected(UploadError::other(hashed.error().display()));
        content_hash = std::move(*hashed);
    }

    // The new remote file needs its parent's remote id, so a folder whose id cannot be found fails
    // the upload before anything is sent.
    auto folder = parent_remote_id(engine, rel_path);
    if (!folder) return std::unexpected(UploadError::other(folder.error()));
    if (!engine.client) return std::unexpected(UploadError::other(std::string(kNoClientText)));

    const api::UploadTarget target{std::string(name_of(rel_path)), content_hash, std::move(file_id), *folder,
                                   std::move(expected_updated_at)};
    const UploadFile upload{file, rel_path, size, mtime_ns, target};
    const api::ApiClient& client = *engine.client;
    SyncStore& store = *engine.store;
    // The result has two layers: an empty outer one means the user's stop won, and the inner one
    // is the transfer's own answer. The first callback borrows `upload`, `client` and `store` by
    // reference, so these must stay alive for as long as the transfer runs. The second one wraps a
    // plain text in the transfer's error type.
    auto sent = race_against_cancel<std::expected<UploadCommit, UploadError>>(
        engine, [&](const CancelFlag& abandon) { return upload_one(upload, client, store, abandon); },
        [](std::string text) { return std::unexpected(UploadError::other(std::move(text))); });
    if (!sent) return std::unexpected(UploadError::other(kUploadInterruptedText));
    if (!*sent) return std::unexpected(std::move(sent->error()));
    const UploadCommit& commit = **sent;

    // The entry describes what was sent; a file changed meanwhile shows up as changed to the
    // next scan, which sends it again.
    auto after = metadata_of(file);
    // A failed second reading counts as a change. Either way the upload is not undone: the change
    // is only logged, and the entry below keeps the first size and time. If 100 bytes were sent
    // and the file has grown to 120, the entry says 100 and the next scan finds a difference.
    if (!after || after->size != size || local_mtime_ns(*after) != mtime_ns) {
        engine_logger()->info("{} modifié pendant l'upload — resynchronisation au prochain cycle", rel_path);
        (void)log_activity(store, "upload", rel_path, "up", "modifié pendant l'upload — sera resynchronisé");
    }

    // An entry of another remote file may still claim this path, so it is removed before the new
    // one is written. From here on the service already has the content, and an error means only
    // that the store could not follow.
    if (auto evicted = evict_stale_entry_at_path(engine, rel_path, commit.id)) {
        return std::unexpected(UploadError::other(std::move(*evicted)));
    }
    TrackedEntry entry;
    entry.remote_id = commit.id;
    entry.item_type = "file";
    entry.parent_remote_id = target.folder;
    entry.name = target.file_name;
    entry.rel_path = std::string(rel_path);
    entry.size_bytes = as_column(size);
    entry.remote_updated_at = commit.updated_at;
    // The hash the service reports takes precedence; when it gives none, the hash of the content
    // sent stands in for it.
    entry.remote_hash = commit.content_hash ? commit.content_hash : std::optional<std::string>(content_hash);
    entry.local_mtime_ns = mtime_ns;
    entry.local_size = as_column(size);
    entry.local_hash = content_hash;
    entry.status = "synced";
    if (auto written = upsert_entry(store, entry); !written) {
        return std::unexpected(UploadError::other(format_db_error(written.error())));
    }
    (void)log_activity(store, "upload", rel_path, "up", std::nullopt);
    return {};
}

}  // namespace

std::expected<void, UploadError> run_upload_action(const SyncEngine& engine, std::string_view rel_path,
                                                   std::optional<std::string> file_id,
                                                   std::optional<std::string> expected_updated_at) {
    // What escapes the action fails this file only; the plan records it and goes on.
    try {
        return upload_action(engine, rel_path, std::move(file_id), std::move(expected_updated_at));
    } catch (...) {
        return std::unexpected(UploadError::other(internal_error_text()));
    }
}

// ---------------------------------------------------------------------------------------------
// Download action

std::string download_file_key(std::string_view remote_id) {
    // Whatever characters the remote id holds, the digest is 64 hex digits with no slash, so it
    // can be used as part of a file name.
    return api::sha256_hex(remote_id);
}

// A change of date, size or expected hash gives another name, so a partial file is never continued
// with the bytes of another version. The newlines keep the fields apart: without them a date
// ending in 1 with size 23 would read the same as that date ending in 12 with size 3. The whole
// name is 64 + 1 + 16 + 5 = 86 characters.
std::string download_temp_name(std::string_view remote_id, std::string_view updated_at, std::uint64_t size,
                               std::optional<std::string_view> expected_hash) {
    const std::string version =
        api::sha256_hex(fmt::format("{}\n{}\n{}", updated_at, size, expected_hash.value_or(""))).substr(0, 16);
    return fmt::format("{}.{}.part", download_file_key(remote_id), version);
}

// An entry that names another path describes the file where it used to be, and says nothing about
// what now stands at the destination.
std::optional<TrackedEntry> entry_if_path_matches(std::optional<TrackedEntry> entry, std::string_view rel_path) {
    if (entry && entry->rel_path == rel_path) return entry;
    return std::nullopt;
}

// Covers a new remote file taking the path of a deleted one: the old file's entry tells whether
// the local copy was edited. An item merely absent from the inventory does not count as deleted,
// and a failed store read gives no entry. In both cases the local file is then treated as changed
// and kept as a conflict copy.
std::optional<TrackedEntry> fallback_entry_for_path(std::optional<TrackedEntry> entry, const SyncEngine& engine,
                                                    std::string_view rel_path, const RemoteInventory& remote) {
    if (entry) return entry;
    auto at_path = get_entry_by_rel_path(*engine.store, rel_path);
    if (!at_path || !*at_path) return std::nullopt;
    const RemoteItem* item = remote.find((*at_path)->remote_id);
    if (item != nullptr && item->deleted) return std::move(**at_path);
    return std::nullopt;
}

// The download action calls this and the two functions below only after a failed step and
// dereferences the result at once, so a call without an error must not be handled that way.
std::optional<std::string> keep_before_replace_error_text(const std::optional<IoError>& error) {
    if (!error) return std::nullopt;
    return fmt::format("conservation avant remplacement: {}", error->text);
}

std::optional<std::string> final_rename_error_text(const std::optional<IoError>& error) {
    if (!error) return std::nullopt;
    return fmt::format("rename final: {}", error->text);
}

std::optional<std::string> keep_old_location_error_text(const std::optional<IoError>& error) {
    if (!error) return std::nullopt;
    return fmt::format("conservation de l'ancien emplacement: {}", error->text);
}

namespace {

// Deletes the partial downloads of other versions of the same remote file. The first failure
// stops the clean-up; it never stops the download.
std::optional<IoError> remove_stale_partials(const SyncEngine& engine, std::string_view file_key,
                                             std::string_view keep) {
    auto root = sync_root_dir(engine);
    if (!root) return std::move(root.error());
    auto listed = list_dir_in_root(**root, kDownloadTempFolder);
    if (!listed) return std::move(listed.error());
    // The dot ends the key, so only files of exactly this remote id match.
    const std::string prefix = fmt::format("{}.", file_key);
    for (const DirEntry& entry : *listed) {
        const std::string_view name = entry.name;
        // `keep` is the partial file of the version about to be fetched; deleting it would throw
        // away what an earlier attempt already received. Names that are not valid UTF-8 are passed
        // over before they are used to build a path.
        if (!is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(".part") || name == keep) continue;
        const std::string rel = fmt::format("{}/{}", kDownloadTempFolder, name);
        auto parent = resolve_parent(**root, rel);
        if (!parent) return std::move(parent.error());
        // Without a flag this removes files but no folder, so a folder bearing such a name ends
        // the clean-up with an error.
        if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) return IoError::from_errno(errno);
    }
    return std::nullopt;
}

// Opens (creating it empty when missing) the temporary file for reading and writing, without
// following a link and without truncating what an earlier attempt left in it.
std::expected<FileHandle, std::string> open_temp_file(const SyncEngine& engine, std::string_view rel) {
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    auto parent = resolve_parent(**root, rel);
    if (!parent) return std::unexpected(std::move(parent.error().text));
    // O_NOFOLLOW makes a link at the last name fail with ELOOP instead of writing to its target.
    // O_NONBLOCK keeps the open from waiting on something that is not an ordinary file, and
    // O_NOCTTY keeps a terminal from becoming the process's own.
    const int fd = ::openat(parent->dir.get(), parent->name.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // A folder or a link stands there.
        if (errno == EISDIR || errno == ELOOP) return std::unexpected(std::string(kTemporaryFileKindText));
        return std::unexpected(os_error_text(errno));
    }
    // The handle owns the descriptor from here, so every return below closes it; `fd` is only
    // borrowed for the fcntl calls.
    FileHandle file(fd);
    auto meta = metadata_of(file);
    if (!meta) return std::unexpected(os_error_text(meta.error()));
    if (!meta->is_file()) return std::unexpected(std::string(kTemporaryFileKindText));
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode was wanted for the open alone. If the flags cannot be read or set, the
    // file is used as it is.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

// Whether the local file at the destination differs from its reference entry.
bool local_file_changed(const std::optional<TrackedEntry>& reference, const std::expected<Metadata, IoError>& now) {
    // With nothing to compare against, any file present counts as changed and an absent one does
    // not. With a reference, a file that cannot be read counts as changed too.
    if (!reference) return now.has_value();
    if (!now) return true;
    if (reference->local_mtime_ns != local_mtime_ns(*now)) return true;
    // The sign is tested before the cast: a size of -1 would otherwise become a huge unsigned
    // number and be compared as if it were real.
    return !reference->local_size || *reference->local_size < 0 ||
           static_cast<std::uint64_t>(*reference->local_size) != now->size;
}

// The order protects local content: the transfer finishes in the temporary file first, then the
// destination is cleared by a conflict copy or by quarantine, and only then does the rename take
// place. Each step that fails returns before the next, so the destination is not touched for a
// download that did not complete.
std::expected<void, std::string> download_action(const SyncEngine& engine, const RemoteInventory& remote,
                                                 std::string_view remote_id, std::string_view rel_path,
                                                 std::optional<std::string> expected_hash) {
    const RemoteItem* found = remote.find(remote_id);
    // The size is part of the temporary file's name and is what the transfer is given as the
    // expected length, so nothing can start without it.
    if (found == nullptr || !found->size) return std::unexpected(std::string(kDownloadSizeMissingText));
    const RemoteItem item = *found;
    const std::uint64_t size = *item.size;

    const std::string file_key = download_file_key(remote_id);
    const std::string temp_name = download_temp_name(remote_id, item.updated_at, size, expected_hash);
    const std::string temp_rel = fmt::format("{}/{}", kDownloadTempFolder, temp_name);

    if (auto failed = remove_stale_partials(engine, file_key, temp_name)) {
        engine_logger()->warn("nettoyage des téléchargements partiels obsolètes: {}", failed->text);
    }

    auto temp = open_temp_file(engine, temp_rel);
    if (!temp) return std::unexpected(std::move(temp.error()));

    if (!engine.client) return std::unexpected(std::string(kNoClientText));
    const api::ApiClient& client = *engine.client;
    // The transfer is given up through its cancel flag: the race decides, so what the abandoned
    // transfer answers is never looked at.
    auto fetched = race_against_cancel<std::expected<std::uint64_t, api::ApiError>>(
        engine,
        [&](const CancelFlag& abandon) {
            // The handle is moved into the transfer, so this callback can run only once;
            // afterwards the temporary file is reached by its path.
            return download_one(client, remote_id, std::move(*temp), size, expected_hash, abandon);
        },
        [](std::string text) { return std::unexpected(api::ApiError::protocol(std::move(text))); });
    // As for an upload, the outer layer is empty when the stop won, and the inner one holds the
    // transfer's own error.
    if (!fetched) return std::unexpected(std::string(kDownloadInterruptedText));
    if (!*fetched) return std::unexpected(fetched->error().display());

    const std::string_view parent = parent_of(rel_path);
    {
        auto root = sync_root_dir(engine);
        if (!root) return std::unexpected(std::move(root.error().text));
        // Made only after the transfer succeeded, so a failed download leaves no empty folder
        // behind.
        if (auto made = ensure_root_folder(**root, parent); !made) return std::unexpected(std::move(made.error().text));
    }

    // A local file that changed since it was last in sync is kept as a conflict copy.
    {
        auto root = sync_root_dir(engine);
        if (!root) return std::unexpected(std::move(root.error().text));
        if (stat_in_root(**root, rel_path)) {
            std::optional<TrackedEntry> by_id;
            // A failed read counts as having no entry for this id, which leans towards keeping the
            // local file as a conflict copy.
            if (auto got = get_entry_by_remote_id(*engine.store, remote_id)) by_id = std::move(*got);
            const std::optional<TrackedEntry> reference =
                fallback_entry_for_path(entry_if_path_matches(std::move(by_id), rel_path), engine, rel_path, remote);
            auto again_root = sync_root_dir(engine);
            if (!again_root) return std::unexpected(std::move(again_root.error().text));
            // The file is read again after the store lookup, so the comparison uses its latest
            // state. If the entry says 100 bytes and the file has 100 with the same time, it is
            // left for the quarantine below; with 120 it becomes a conflict copy.
            if (local_file_changed(reference, stat_in_root(**again_root, rel_path))) {
                const std::string copy = conflict_copy_name(engine, rel_path);
                auto copy_root = sync_root_dir(engine);
                if (!copy_root) return std::unexpected(std::move(copy_root.error().text));
                auto renamed = rename_to_conflict_copy(**copy_root, rel_path, copy);
                if (!renamed) {
                    return std::unexpected(*conflict_copy_error_text(std::optional<IoError>(std::move(renamed.error()))));
                }
                engine_logger()->info("{} modifié pendant le téléchargement — copie de conflit {}", rel_path, copy);
                (void)log_activity(*engine.store, "conflict", rel_path, std::nullopt, copy);
            }
        }
    }

    // Whatever stands at the destination now is kept in quarantine before it is replaced.
    {
        auto root = sync_root_dir(engine);
        if (!root) return std::unexpected(std::move(root.error().text));
        // After a conflict copy the place is normally empty, so this mostly meets an unchanged
        // file. If it cannot be kept, the action ends rather than replace it.
        if (stat_in_root(**root, rel_path)) {
            if (auto kept = quarantine_local_copy(engine, rel_path); !kept) {
                return std::unexpected(*keep_before_replace_error_text(std::move(kept.error())));
            }
        }
    }

    // The size and time the entry records are those of the content just verified, taken before
    // the file is in the user's hands: one taken after could be an edit's, which the entry would
    // then pass for the downloaded content. The rename keeps both.
    std::optional<LocalFileMetadata> landed;
    {
        auto root = sync_root_dir(engine);
        if (!root) return std::unexpected(std::move(root.error().text));
        // When this reading fails, `landed` stays empty and the download still goes on; the entry
        // is then committed without these values.
        if (auto metadata = stat_in_root(**root, temp_rel)) landed = LocalFileMetadata{metadata->size, local_mtime_ns(*metadata)};
        // A file made at the destination since it was cleared stays: the download waits for the
        // next pass, which sees that file as a local change, and keeps its complete temporary file.
        if (auto moved = rename_in_root(**root, temp_rel, rel_path); !moved) {
            // Only the log line sets this case apart: it returns a failure like any other rename
            // error, and the download phase records it as one.
            if (moved.error().kind == IoErrorKind::AlreadyExists) {
                engine_logger()->info("{} apparu pendant le téléchargement — conservé, téléchargement "
                                      "reporté au prochain cycle",
                                      rel_path);
            }
            return std::unexpected(*final_rename_error_text(std::move(moved.error())));
        }
    }

    // The file moved on the server: what stands at its old place goes into quarantine.
    if (auto old = get_entry_by_remote_id(*engine.store, remote_id); old && *old && (*old)->rel_path != rel_path) {
        if (auto kept = quarantine_if_present(engine, (*old)->rel_path); !kept) {
            return std::unexpected(*keep_old_location_error_text(std::move(kept.error())));
        }
    }

    // Last of the steps that can fail, so the entry says synced only once the file is in place and
    // its old location is dealt with.
    if (auto failed = commit_synced_file_entry(engine, remote_id, item, rel_path, expected_hash, landed)) {
        return std::unexpected(std::move(*failed));
    }
    (void)log_activity(*engine.store, "download", rel_path, "down", std::nullopt);
    return {};
}

}  // namespace

std::expected<void, std::string> run_download_action(const SyncEngine& engine, const RemoteInventory& remote,
                                                     std::string_view remote_id, std::string_view rel_path,
                                                     std::optional<std::string> expected_hash) {
    // What escapes the action fails this file only; the plan records it and goes on.
    try {
        return download_action(engine, remote, remote_id, rel_path, std::move(expected_hash));
    } catch (...) {
        return std::unexpected(internal_error_text());
    }
}

}  // namespace zorvik::sync
