#pragma once

// The upload of one local file: in one multipart request below 8 MiB, in resumable chunks from
// 8 MiB. The chunked way records every acknowledged part in the context store's
// `upload_sessions`, so that an upload broken off (cancelled, failed, program ended) resumes
// with the missing parts on a later call for the same content, name, place and version.
//
// Neither way reports progress or writes a log line; the caller decides about retries.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/upload.hpp"
#include "sync/root/io.hpp"
#include "sync/store/pending.hpp"
#include "sync/store/store.hpp"
#include "sync/transfer/upload_error.hpp"

namespace zorvik::sync {

using api::UploadCommit;

// One file to send. Everything is borrowed for the duration of the call.
struct UploadFile {
    const FileHandle& file;                // open for reading; duplicated, never closed here
    std::string_view rel_path;             // keys the upload session
    std::uint64_t size = 0;                // as the caller measured it; picks the way
    std::optional<std::int64_t> mtime_ns;  // as the caller measured it; checked before completion
    const api::UploadTarget& target;       // name, content hash, remote ids, expected version
};

// Sends the file and answers what the server committed. `abort` is the caller giving up: the
// request in flight ends early and nothing more is sent (a chunked session keeps its parts).
std::expected<UploadCommit, UploadError> upload_one(const UploadFile& upload, const api::ApiClient& client,
                                                    SyncStore& store, const api::AbortFlag& abort = {});

// The chunked way, for files of 8 MiB and more (`upload_one` picks it).
std::expected<UploadCommit, UploadError> upload_chunked(const UploadFile& upload,
                                                        const api::ApiClient& client, SyncStore& store,
                                                        const api::AbortFlag& abort = {});

// The session row of a path; a `parts_done` text that cannot be read gives an empty list.
DbResult<std::optional<UploadSession>> load_upload_session(SyncStore& store, std::string_view rel_path);

// SHA-256 hex of the compact JSON array [content_hash, file_name, folder, file_id,
// expected_updated_at] (absent values as null): a stored session is continued only by an upload
// with the same five values.
std::string upload_session_key(const api::UploadTarget& target);

// Sessions are trusted for 23 h, one hour short of the server's 24.
inline constexpr std::chrono::seconds kUploadSessionTrust{82'800};

// The bytes of one part at a time. One buffer serves every part of an upload: a fresh one per
// part would have the system hand over and clear up to 64 MiB of pages again each time.
class PartBuffer {
  public:
    // Room for `length` bytes, grown when needed; what it held before is not kept.
    std::span<char> take(std::size_t length);

  private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
};

// Reads exactly `length` bytes at `offset` of a duplicate of `file` into `buffer`. `abort` is
// looked at before every block of 2 MiB, so that a stop is not held back by a part that the
// disk delivers slowly. Errors: "taille de part excessive" (over 64 MiB), "seek: {}",
// "lecture part: {}" ("early eof" for a file shorter than that), the handle duplication's own
// text, and "requête abandonnée" once `abort` is set.
std::expected<std::span<const char>, UploadError> read_upload_part(const FileHandle& file,
                                                                   std::uint64_t offset, std::uint64_t length,
                                                                   PartBuffer& buffer,
                                                                   const api::AbortFlag& abort = {});

// The number of parts of a file: max(1, ceil(size / part_size)); part_size must not be 0.
std::uint64_t chunk_part_count(std::uint64_t size, std::uint64_t part_size);

}  // namespace zorvik::sync
