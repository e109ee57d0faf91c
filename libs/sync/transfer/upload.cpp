/*
 * Sends one local file to the server, in a single request below a size threshold and part by part
 * from there on. The chunked path keeps a session row in the store and updates it after each
 * accepted part, so that a later call can skip what the server already has. The row is used only
 * while its key, size and expiry still fit. Parts go one after another through a shared buffer,
 * and the open file is compared with its starting state before the upload is completed. A session
 * lost by the server is replaced once.
 */
#include "sync/transfer/upload.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "api/digest.hpp"
#include "sync/root/names.hpp"
#include "sync/root/rfc3339.hpp"

namespace zorvik::sync {

namespace {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The most one read asks for, so that the abort flag is tested between blocks: a part of 5 MiB is
// read as 2, 2 and 1.
constexpr std::size_t kReadBlock = 2 * 1024 * 1024;

Instant now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Has the form of a network failure, so a stop noticed between requests reads like an aborted
// request.
UploadError aborted() {
    return UploadError::other(api::ApiError::network(std::string(api::kAbortedText)).display());
}

// Whether the open file still has the size and modification time the upload started from.
bool unchanged_since_start(const UploadFile& upload) {
    struct stat st {};
    // A file that cannot be examined counts as changed, which prevents the upload from being
    // completed.
    if (::fstat(upload.file.get(), &st) != 0) return false;
    const Metadata meta = metadata_from_stat(st);
    // The time is needed besides the size, since an edit can leave the length as it was.
    return meta.size == upload.size && local_mtime_ns(meta) == upload.mtime_ns;
}

// Only these two statuses mean that the session no longer exists and a new one may help; other
// refusals concern the upload itself.
bool session_gone(const api::ApiError& error) {
    return error.kind == api::ApiError::Kind::Refused && (error.status == 404 || error.status == 410);
}

// Store failures on the session row never stop an upload: the row only saves work later.
void write_session_quietly(SyncStore& store, const UploadSession& session) {
    (void)upsert_upload_session(store, session);
}

void delete_session_quietly(SyncStore& store, std::string_view rel_path) {
    (void)delete_upload_session(store, rel_path);
}

}  // namespace

// The buffer only grows, and its old content is not carried over. The old block is released before
// the new one is allocated, so that two large parts are not held at once. A span handed out
// earlier shares this memory and must not be used after the next call.
std::span<char> PartBuffer::take(std::size_t length) {
    if (length > capacity_) {
        bytes_.reset();
        bytes_ = std::make_unique_for_overwrite<char[]>(length);
        capacity_ = length;
    }
    return {bytes_.get(), length};
}

// Fills the buffer with exactly `length` bytes or fails; the result is a view into `buffer`, valid
// until its next use.
std::expected<std::span<const char>, UploadError> read_upload_part(const FileHandle& file,
                                                                   std::uint64_t offset, std::uint64_t length,
                                                                   PartBuffer& buffer,
                                                                   const api::AbortFlag& abort) {
    // A duplicate shares its file position with the original, so each part has to seek first, and
    // two parts of one file cannot be read at the same time.
    auto dup = file.duplicate();
    if (!dup) return std::unexpected(UploadError::other(dup.error().text));
    if (length > api::kMaxPartSize) return std::unexpected(UploadError::other("taille de part excessive"));
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(dup->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        // With an offset too large for off_t, lseek was not called and errno would hold something
        // unrelated, hence the fixed code.
        const int code =
            offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? EINVAL : errno;
        return std::unexpected(UploadError::other(fmt::format("seek: {}", os_error_text(code))));
    }
    const std::span<char> bytes = buffer.take(static_cast<std::size_t>(length));
    std::size_t have = 0;
    while (have < bytes.size()) {
        if (api::abort_requested(abort)) return std::unexpected(aborted());
        const std::size_t want = std::min(kReadBlock, bytes.size() - have);
        ssize_t got;
        do {
            got = ::read(dup->get(), bytes.data() + have, want);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return std::unexpected(UploadError::other(fmt::format("lecture part: {}", os_error_text(errno))));
        // The end of the file before the part is full means that the file is shorter than the size
        // the parts were planned from.
        if (got == 0) return std::unexpected(UploadError::other("lecture part: early eof"));
        have += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Rounds up without adding to `size`, which could overflow: size 10 with parts of 4 gives 2 + 1 =
// 3, size 8 gives 2. An empty file still has one part, of length zero. `part_size` must not be
// zero.
std::uint64_t chunk_part_count(std::uint64_t size, std::uint64_t part_size) {
    return std::max<std::uint64_t>(1, size / part_size + (size % part_size != 0 ? 1 : 0));
}

// Identifies what is uploaded and where to, so a change in one of these fields prevents an old
// session from being resumed. The JSON array keeps the fields apart and a missing value distinct
// from an empty one, which plain joining would not.
std::string upload_session_key(const api::UploadTarget& target) {
    const auto text_or_null = [](const std::optional<std::string>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    const nlohmann::json key =
        nlohmann::json::array({target.content_hash, target.file_name, text_or_null(target.folder),
                               text_or_null(target.file_id), text_or_null(target.expected_updated_at)});
    // Names are UTF-8; should one not be, a replaced byte still gives a stable key.
    return api::sha256_hex(key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Tells three outcomes apart: an error, an empty optional when there is no row, and the session.
// The column numbers follow the order of the select statement and must change with it.
DbResult<std::optional<UploadSession>> load_upload_session(SyncStore& store, std::string_view rel_path) {
    return store.with_connection([&](sqlite3* db) -> DbResult<std::optional<UploadSession>> {
        auto stmt = Statement::prepare(db, kSelectUploadSessionSql);
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, rel_path);
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<UploadSession>();
        UploadSession session;
        session.upload_id = stmt->text(0);
        session.rel_path = stmt->text(1);
        session.total_size = stmt->int64(2);
        session.part_size = stmt->int64(3);
        // A list that cannot be parsed counts as no part done, which costs sending the parts again
        // but skips none.
        session.parts_done = parse_parts_done(stmt->text(4)).value_or(std::vector<std::uint32_t>{});
        session.file_hash = stmt->optional_text(5);
        session.expires_at = stmt->text(6);
        return std::optional<UploadSession>(std::move(session));
    });
}

std::expected<UploadCommit, UploadError> upload_chunked(const UploadFile& upload,
                                                        const api::ApiClient& client, SyncStore& store,
                                                        const api::AbortFlag& abort) {
    const std::string key = upload_session_key(upload.target);
    const std::string expiry = rfc3339_utc(now_utc() + kUploadSessionTrust);

    PartBuffer buffer;
    // The second round serves only a session the server has lost; its row is deleted first, so
    // that the load here finds none and a new session is opened.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A row that cannot be read is no row: the worst outcome is a session opened anew.
        std::optional<UploadSession> stored =
            load_upload_session(store, upload.rel_path).value_or(std::nullopt);
        bool resume = false;
        // `file_hash` holds the key from `upload_session_key`, not the bare content hash. The sign
        // is tested before the cast, which would turn a negative size into a huge one.
        if (stored && stored->file_hash == key && stored->total_size >= 0 &&
            static_cast<std::uint64_t>(stored->total_size) == upload.size) {
            const auto expires = parse_rfc3339(stored->expires_at);
            resume = expires && *expires > now_utc();
        }

        UploadSession session;
        if (resume) {
            session = std::move(*stored);
            // The renewed expiry reaches the store with the next accepted part.
            session.expires_at = expiry;
        } else {
            if (api::abort_requested(abort)) return std::unexpected(aborted());
            auto reply = api::request_chunked_session(client, upload.target, upload.size, abort);
            if (!reply) return std::unexpected(upload_error_from_api_error(reply.error()));
            auto init = api::parse_chunked_init(*reply);
            if (!init)
                return std::unexpected(
                    UploadError::other(fmt::format("init chunké invalide: {}", init.error())));
            session.upload_id = std::move(init->upload_id);
            session.rel_path = std::string(upload.rel_path);
            session.total_size = static_cast<std::int64_t>(upload.size);
            session.part_size = static_cast<std::int64_t>(init->part_size);
            session.file_hash = key;
            session.expires_at = expiry;
            // Written before the first part goes out, so that the session can be found again if
            // the upload stops early.
            write_session_quietly(store, session);
        }

        const auto part_size = static_cast<std::uint64_t>(session.part_size);
        // Also guards the division that follows, and catches a negative stored value, which the
        // cast has made far too large.
        if (part_size == 0 || part_size > api::kMaxPartSize) {
            return std::unexpected(UploadError::other("taille de part serveur invalide"));
        }
        const std::uint64_t parts = chunk_part_count(upload.size, part_size);
        // Part numbers are sent and stored as 32-bit values, so the count must fit for the cast in
        // the loop to keep them distinct.
        if (parts > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(UploadError::other("taille de part serveur invalide"));
        }

        bool session_lost = false;
        for (std::uint64_t p = 1; p <= parts; ++p) {
            const auto part = static_cast<std::uint32_t>(p);
            if (std::ranges::find(session.parts_done, part) != session.parts_done.end()) continue;
            if (api::abort_requested(abort)) return std::unexpected(aborted());
            // Parts count from 1 and the last one takes the rest: with size 10 and parts of 4,
            // part 3 starts at 8 and has min(4, 2) = 2 bytes.
            const std::uint64_t offset = (p - 1) * part_size;
            const std::uint64_t length = std::min(part_size, upload.size - offset);
            auto bytes = read_upload_part(upload.file, offset, length, buffer, abort);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto sent = api::send_chunk_part(client, session.upload_id, part, *bytes, abort);
            if (sent) {
                // Recorded only once the server has accepted the part; a crash in between costs
                // one repeated part, never a missing one.
                session.parts_done.push_back(part);
                write_session_quietly(store, session);
                continue;
            }
            if (session_gone(sent.error())) {
                session_lost = true;
                break;
            }
            return std::unexpected(upload_error_from_api_error(sent.error()));
        }
        if (session_lost) {
            delete_session_quietly(store, upload.rel_path);
            if (attempt == 0) continue;
            return std::unexpected(UploadError::other("session d'upload expirée"));
        }

        // The parts were read at different moments, so a file edited meanwhile could have been
        // sent as a mix of two versions. The row goes too, since the parts it lists belong to the
        // old content.
        if (!unchanged_since_start(upload)) {
            delete_session_quietly(store, upload.rel_path);
            return std::unexpected(
                UploadError::other("fichier modifié pendant l'upload chunké — re-planifié"));
        }
        if (api::abort_requested(abort)) return std::unexpected(aborted());
        auto commit = api::complete_chunked_upload(client, session.upload_id, upload.target.content_hash,
                                                   upload.size, abort);
        if (commit) {
            delete_session_quietly(store, upload.rel_path);
            return std::move(*commit);
        }
        const api::ApiError& error = commit.error();
        if (session_gone(error) && attempt == 0) {
            delete_session_quietly(store, upload.rel_path);
            continue;
        }
        // After a definite refusal the session is given up. Other errors, such as a lost
        // connection, keep the row: a later call then finds all parts done and goes straight to
        // the completion.
        if (error.kind == api::ApiError::Kind::PreconditionFailed ||
            error.kind == api::ApiError::Kind::Refused) {
            delete_session_quietly(store, upload.rel_path);
        }
        return std::unexpected(upload_error_from_api_error(error));
    }
    // Both attempts continue only after a lost session, and the second one returns.
    return std::unexpected(UploadError::other("session d'upload expirée"));
}

// A file exactly at the threshold is already chunked. Below it no session row is written, so a
// failed upload starts again from the first byte.
std::expected<UploadCommit, UploadError> upload_one(const UploadFile& upload, const api::ApiClient& client,
                                                    SyncStore& store, const api::AbortFlag& abort) {
    if (upload.size >= api::kChunkedUploadThreshold) return upload_chunked(upload, client, store, abort);
    auto dup = upload.file.duplicate();
    if (!dup) return std::unexpected(UploadError::other(dup.error().text));
    auto commit = api::upload_simple(client, dup->get(), upload.target, abort);
    if (!commit) return std::unexpected(upload_error_from_api_error(commit.error()));
    return std::move(*commit);
}

}  // namespace zorvik::sync
