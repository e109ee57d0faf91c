/*
 * Brings the bytes of one remote file into an already open temporary file, asking only for those
 * not yet there. The file's length is the whole resume state: each attempt measures it, turns it
 * into a range request, and lets the reply's status decide whether the body lands at byte 0 or
 * behind the bytes present. The body is written at explicit offsets and synced before length and
 * hash are read back. A refused token, a refused range or a wrong hash leads to another attempt
 * while one is left; other failures end the call.
 */
#include "sync/transfer/download.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "api/auth.hpp"
#include "api/authorized.hpp"
#include "api/download.hpp"
#include "sync/root/disk.hpp"

namespace zorvik::sync {

namespace {

api::ApiError system_error(int code) {
    return api::ApiError::protocol(os_error_text(code));
}

api::ApiError cancelled() {
    return api::ApiError::protocol(kDownloadCancelledText);
}

// A null flag means that the call cannot be cancelled. Relaxed order is enough, since the flag
// announces no other data.
bool cancel_set(const CancelFlag& cancel) {
    return cancel && cancel->load(std::memory_order_relaxed);
}

// Changes only A to Z and leaves other bytes alone, whatever the locale: "AB3f" becomes "ab3f".
// Normalising the expected hash once lets the later comparisons be plain equality.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Asks the open descriptor, not a path, so the answer concerns this very file even after a rename.
std::expected<std::uint64_t, api::ApiError> file_length(const FileHandle& file) {
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(system_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// Leaves the descriptor's file position where it was, which does not matter here: the writes that
// follow name their own offset.
std::expected<void, api::ApiError> truncate_to_empty(const FileHandle& file) {
    int rc;
    do {
        rc = ::ftruncate(file.get(), 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(system_error(errno));
    return {};
}

// The content hash of the whole file, read through a duplicate of its handle.
std::expected<std::string, api::ApiError> hash_of(const FileHandle& file, const CancelFlag& cancel) {
    // hash_file receives a handle of its own, so `file` stays open for the truncation or the
    // further attempt that may follow.
    auto dup = file.duplicate();
    if (!dup) return std::unexpected(api::ApiError::protocol(dup.error().text));
    return hash_file(std::move(*dup), cancel);
}

// pwrite may take fewer bytes than offered, so the loop goes on behind what was taken: of 10 bytes
// meant for offset 100, a first write of 6 leaves 4 for offset 106.
std::expected<void, api::ApiError> write_chunk_at(int fd, std::span<const char> bytes, std::uint64_t at) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = disk().pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(api::ApiError::protocol(fmt::format("écriture tmp: {}", os_error_text(errno))));
        // Zero bytes taken would leave `done` unchanged and repeat the loop without end, so it
        // counts as a failure.
        if (n == 0) {
            return std::unexpected(api::ApiError::protocol("écriture tmp: aucun octet écrit"));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes the reply's body from `write_start` on and makes it durable.
std::expected<void, api::ApiError> receive(api::HttpResponse& reply, const FileHandle& tmp, std::uint64_t write_start,
                                           std::uint64_t expected_size, const CancelFlag& cancel) {
    // A body that starts at byte 0 replaces what the file held; a resumed one needs the bytes
    // before `write_start` kept.
    if (write_start == 0) {
        if (auto emptied = truncate_to_empty(tmp); !emptied) return emptied;
    }
    auto writer = tmp.duplicate();
    if (!writer) return std::unexpected(api::ApiError::protocol(writer.error().text));
    // pwrite takes a signed offset, so a start beyond its range must be stopped before the cast.
    if (write_start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(system_error(EINVAL));
    }
    std::uint64_t position = write_start;
    for (;;) {
        auto chunk = reply.next_chunk();
        // Tested before the chunk's own error, so that a read broken off by the cancellation is
        // reported as cancelled and not as a network failure.
        if (cancel_set(cancel)) return std::unexpected(cancelled());
        if (!chunk) return std::unexpected(api::ApiError::network(std::move(chunk.error())));
        if (chunk->empty()) break;
        const std::uint64_t at = position;
        // Compared by subtraction because the sum itself could wrap to a small number and slip
        // past the size check below.
        if (chunk->size() > std::numeric_limits<std::uint64_t>::max() - position) {
            return std::unexpected(api::ApiError::protocol("taille de réponse excessive"));
        }
        position += chunk->size();
        // Checked before the write, so an overlong body never reaches the file: with 100 bytes
        // expected and 90 present, a chunk of 20 gives 110 and is refused unwritten.
        if (position > expected_size) {
            return std::unexpected(api::ApiError::protocol("réponse plus longue que le fichier attendu"));
        }
        if (auto written = write_chunk_at(writer->get(), *chunk, at); !written) return written;
    }
    // The bytes of a short body stay in the file, where a later call finds them by the file's
    // length and continues.
    if (position != expected_size) {
        return std::unexpected(api::ApiError::protocol("réponse tronquée par rapport au fichier attendu"));
    }
    // Writes go straight to the file (no buffer of ours to flush); only the disk sync remains.
    int rc;
    do {
        rc = disk().fdatasync(writer->get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(api::ApiError::protocol(fmt::format("fsync: {}", os_error_text(errno))));
    return {};
}

// A reply the call does not accept: its body (empty when it cannot be read) goes into the error.
api::ApiError error_from_reply(api::HttpResponse& reply, std::string_view bearer) {
    // A server may echo the request's token in its error body, so the token is masked before the
    // text enters an error.
    auto body = api::read_body_capped(reply, api::kSmallBodyLimit);
    return api::api_error_from_response(reply.status(),
                                        body ? api::mask_secret(std::move(*body), bearer) : std::string());
}

}  // namespace

std::expected<std::uint64_t, api::ApiError> download_one(const api::ApiClient& client, std::string_view remote_id,
                                                         FileHandle tmp, std::uint64_t expected_size,
                                                         std::optional<std::string_view> expected_hash,
                                                         const CancelFlag& cancel) {
    if (expected_hash && expected_hash->empty()) expected_hash.reset();
    const std::optional<std::string> wanted_hash =
        expected_hash ? std::optional<std::string>(ascii_lower(*expected_hash)) : std::nullopt;
    const std::string path = api::download_path(remote_id);

    // The loop needs no bound of its own: each case that goes round again (401, 416, wrong hash)
    // returns on the last attempt instead. They share one count, so after a 401 and a 416 the
    // third attempt must succeed.
    for (int attempt = 1;; ++attempt) {
        const bool last_attempt = attempt == kDownloadAttempts;
        auto length = file_length(tmp);
        if (!length) return std::unexpected(std::move(length.error()));
        std::uint64_t offset = *length;
        // A file longer than expected cannot be the beginning of the wanted one, so nothing of it
        // is kept.
        if (*length > expected_size) {
            if (auto emptied = truncate_to_empty(tmp); !emptied) return std::unexpected(std::move(emptied.error()));
            offset = 0;
        } else if (*length == expected_size && *length > 0 && wanted_hash) {
            // A complete file from an earlier call costs no request when it is the right one.
            auto hash = hash_of(tmp, cancel);
            if (!hash) return std::unexpected(std::move(hash.error()));
            if (*hash == *wanted_hash) return *length;
        }

        auto request = api::send_authorized(client, client.http, api::HttpMethod::Get, path, cancel);
        if (!request) {
            if (cancel_set(cancel)) return std::unexpected(cancelled());
            return std::unexpected(std::move(request.error()));
        }
        // A full-length file not accepted above asks for a range just past its last byte, such as
        // from byte 100 of 100. A 416 to that empties the file, and the next attempt fetches it
        // whole.
        if (offset > 0) request->header("Range", api::range_header(offset));
        if (cancel) request->abort_when(cancel);
        // An own copy of the token this attempt sends, needed for masking once the reply is in.
        const std::string bearer(api::bearer_of(*request));
        auto reply = request->send();
        if (!reply) {
            if (cancel_set(cancel)) return std::unexpected(cancelled());
            return std::unexpected(std::move(reply.error()));
        }

        std::uint64_t write_start = 0;
        switch (reply->status()) {
            case 200:
                // A 200 carries the whole file even when a range was asked for, so `write_start`
                // stays 0. A wrong announced length fails here, before `receive` empties the file,
                // and earlier bytes survive; without an announced length, the byte count in
                // `receive` decides.
                if (auto announced = reply->content_length(); announced && *announced != expected_size) {
                    return std::unexpected(api::ApiError::protocol("taille annoncée différente du fichier attendu"));
                }
                break;
            case 206: {
                // The range must be checked before anything is appended: a body from another
                // position could still add up to the right length.
                auto checked =
                    api::check_partial_reply(reply->header("Content-Range"), reply->content_length(), offset, expected_size);
                if (!checked) return std::unexpected(std::move(checked.error()));
                write_start = offset;
                break;
            }
            case 401:
                if (last_attempt) return std::unexpected(error_from_reply(*reply, bearer));
                // The temporary file is untouched, so the next attempt resumes from the same
                // offset with a newly authorised request.
                if (auto renewed = api::force_refresh(*client.auth); !renewed) {
                    return std::unexpected(std::move(renewed.error()));
                }
                continue;
            case 416:
                if (last_attempt) return std::unexpected(error_from_reply(*reply, bearer));
                // The server cannot continue from here: the next attempt starts from the first byte.
                if (auto emptied = truncate_to_empty(tmp); !emptied) return std::unexpected(std::move(emptied.error()));
                continue;
            default:
                return std::unexpected(error_from_reply(*reply, bearer));
        }

        if (auto received = receive(*reply, tmp, write_start, expected_size, cancel); !received) {
            return std::unexpected(std::move(received.error()));
        }

        auto final_length = file_length(tmp);
        if (!final_length) return std::unexpected(std::move(final_length.error()));
        if (!wanted_hash) return *final_length;
        // Covers the whole file, including bytes from earlier calls, because a resumed file may
        // join pieces of two versions.
        auto hash = hash_of(tmp, cancel);
        if (!hash) return std::unexpected(std::move(hash.error()));
        if (*hash == *wanted_hash) return *final_length;
        // Emptied even on the last attempt; otherwise a later call would take the wrong content
        // for a beginning to resume from.
        if (auto emptied = truncate_to_empty(tmp); !emptied) return std::unexpected(std::move(emptied.error()));
        if (last_attempt) return std::unexpected(api::ApiError::protocol(fmt::format("empreinte inattendue pour {}", remote_id)));
    }
}

}  // namespace zorvik::sync
