#pragma once

// Uploads to the drive service: the simple upload of a small file in one multipart request, and
// the three requests of the chunked protocol (session, part, completion) that the sync library
// drives for large files. Nothing here keeps state between calls or touches a store.
//
// Every request goes through `send_authorized` on the client's `upload_http` (or `request_json`
// for the session request) with a time-out that grows with the bytes sent, and may be given an
// abort flag that ends it early (the transfer was given up).

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "api/http_client.hpp"

namespace zorvik::api {

// What the server committed for an uploaded file.
using UploadCommit = CommitFields;

// Files of this size and more go up in chunks.
inline constexpr std::uint64_t kChunkedUploadThreshold = 8 * 1024 * 1024;
// The simple upload reads one byte more than the largest file it takes, to see growth.
inline constexpr std::uint64_t kSimpleUploadReadLimit = kChunkedUploadThreshold + 1;
// Cap on the reply of an upload, a part or a completion.
inline constexpr std::uint64_t kUploadReplyLimit = 65'536;
// Largest part size accepted from the server, and largest part read from a file.
inline constexpr std::uint64_t kMaxPartSize = 64 * 1024 * 1024;

inline constexpr std::string_view kSimpleUploadPath = "/api/v1/drive/upload/";
inline constexpr std::string_view kChunkedInitPath = "/api/v1/drive/upload/chunked/init/";

// Where a file goes and what the server must check before it takes it.
struct UploadTarget {
    std::string file_name;     // the item's name, announced to the server
    std::string content_hash;  // as the caller computed it, sent unchanged
    std::optional<std::string> file_id;               // the remote file an edit replaces
    std::optional<std::string> folder;                // the parent folder; none at the top
    std::optional<std::string> expected_updated_at;   // the version an edit replaces (412 otherwise)

    // Only a new file that must not replace a namesake asks for "create only".
    bool create_only() const { return !file_id && !expected_updated_at; }
};

// ---------------------------------------------------------------------------------------
// multipart/form-data

struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;  // only the file part has one
    std::string content;
};

struct MultipartForm {
    std::vector<MultipartPart> parts;
};

// Appends a text part (no file name, no content type) and returns the form.
MultipartForm& add_multipart_field(MultipartForm& form, std::string_view name, std::string_view value);

// Four random 64-bit values as 16 lowercase hexadecimal digits each, joined by '-'.
std::string new_multipart_boundary();

// The file name as it stands between the quotes of filename="…": raw UTF-8, with '\', '"', CR
// and LF each preceded by a backslash.
std::string escape_multipart_filename(std::string_view name);

// The body: for each part "--{boundary}\r\n", one Content-Disposition line, an empty line, the
// content and "\r\n"; then "--{boundary}--\r\n".
std::string render_multipart(const MultipartForm& form, std::string_view boundary);

// The simple upload's form: "file", "content_hash", then "file_id" or "create_only", "folder"
// and "expected_updated_at" as the target has them.
MultipartForm simple_upload_form(const UploadTarget& target, std::string content);

// ceil(bytes / 32768) + 60 seconds: the limit on a request that sends `bytes`.
std::chrono::seconds upload_timeout(std::uint64_t bytes);
// ceil(size / 1 MiB) + 120 seconds: the limit on the completion of a chunked upload.
std::chrono::seconds completion_timeout(std::uint64_t size);

// ---------------------------------------------------------------------------------------
// Simple upload

// Reads the whole file behind `fd` from offset 0 (at most `kSimpleUploadReadLimit` bytes),
// checks it against the target's content hash and sends it in one multipart request, with one
// forced renewal and one repeat after a 401. Errors of this function's own:
//   Protocol with the system's description   seek or read failure
//   "fichier agrandi pendant l'upload simple"             the file outgrew 8 MiB
//   "fichier modifié pendant la préparation de l'upload"  the bytes do not hash to content_hash
//   "réponse upload invalide: {}"                          a 2xx reply that is not JSON
// `fd` stays open; the caller owns it.
std::expected<UploadCommit, ApiError> upload_simple(const ApiClient& client, int fd, const UploadTarget& target,
                                                    const AbortFlag& abort = {});

// ---------------------------------------------------------------------------------------
// Chunked upload requests

// The server's answer to a session request.
struct ChunkedInit {
    std::string upload_id;
    std::uint64_t part_size = 0;

    bool operator==(const ChunkedInit&) const = default;
};

// The session request's body: eight members in name order, no white space.
nlohmann::json chunked_init_body(const UploadTarget& target, std::uint64_t total_size);

// Reads a session reply: a JSON object with a string "upload_id" and a non-negative integer
// "part_size"; other members are ignored. The error describes the fault.
std::expected<ChunkedInit, std::string> parse_chunked_init(const nlohmann::json& reply);

// POST of the session request through `request_json`; answers the parsed JSON reply.
std::expected<nlohmann::json, ApiError> request_chunked_session(const ApiClient& client, const UploadTarget& target,
                                                                std::uint64_t total_size,
                                                                const AbortFlag& abort = {});

// "/api/v1/drive/upload/chunked/{upload_id}/parts/{part}/" and ".../{upload_id}/complete/".
std::string chunked_part_path(std::string_view upload_id, std::uint32_t part);
std::string chunked_complete_path(std::string_view upload_id);

// PUT of one part as application/octet-stream; a 2xx reply completes it. One forced renewal
// and one repeat after a 401. The bytes are sent from where they are, never copied.
std::expected<void, ApiError> send_chunk_part(const ApiClient& client, std::string_view upload_id, std::uint32_t part,
                                              std::span<const char> bytes, const AbortFlag& abort = {});

// POST of the completion {"content_hash": …}; a 2xx reply must be JSON ("finalisation chunkée
// invalide: {}" otherwise) naming the file. One forced renewal and one repeat after a 401.
std::expected<UploadCommit, ApiError> complete_chunked_upload(const ApiClient& client, std::string_view upload_id,
                                                              std::string_view content_hash, std::uint64_t total_size,
                                                              const AbortFlag& abort = {});

}  // namespace zorvik::api
