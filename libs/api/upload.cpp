/*
 * Sends file content to the drive service, either as one multipart form or through the separate
 * requests of the chunked protocol, and reports failures as ApiError. The simple path loads the
 * descriptor's content into memory, checks its hash, then renders a form under a fresh boundary
 * for each attempt. The chunked functions are independent steps: the caller opens a session, reads
 * its JSON with parse_chunked_init, sends parts under the returned upload_id and then completes.
 * Parts and completion share chunked_exchange, while the simple upload runs its own loop around
 * exchange. Both loops renew the token through client.auth after a first 401 and treat a second
 * one as an ordinary error.
 */
#include "api/upload.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "api/auth.hpp"
#include "api/authorized.hpp"
#include "api/digest.hpp"
#include "api/drive_ops.hpp"
#include "api/json_text.hpp"

namespace zorvik::api {

namespace {

// Local reads are made in blocks of this size.
constexpr std::size_t kReadBlock = 2 * 1024 * 1024;

std::string system_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns the address of the text, which may be a static string instead of
    // `buffer`, so the returned pointer is the one to format.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, code);
}

// Folds A to Z only and leaves other bytes alone whatever the locale, which is enough for
// hexadecimal digests: "AB0f" becomes "ab0f".
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Rounds up without forming n + d - 1, which could wrap for n near the 64-bit maximum: 32769 over
// 32768 gives 1, plus 1 for the remainder, so 2. `d` must not be zero; the callers pass constants.
std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) {
    return n / d + (n % d != 0 ? 1 : 0);
}

// One attempt's reply: its status and its body read up to the upload cap.
struct ReadReply {
    std::uint16_t status = 0;
    std::string body;
};

// Sends a prepared request and reads its reply, masking the bearer in the body (a server that
// echoes what it received must not carry the token into an error text).
std::expected<ReadReply, ApiError> exchange(HttpRequest request) {
    // Copied out before the send, because the reply's text is masked with it afterwards.
    const std::string bearer(bearer_of(request));
    auto reply = request.send();
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The body is read whatever the status, a 401 included, so a reading failure ends the upload
    // before upload_simple can look at the status.
    auto text = read_body_capped(*reply, kUploadReplyLimit);
    if (!text) return std::unexpected(std::move(text.error()));
    return ReadReply{reply->status(), mask_secret(std::move(*text), bearer)};
}

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// multipart/form-data

MultipartForm& add_multipart_field(MultipartForm& form, std::string_view name, std::string_view value) {
    form.parts.push_back(MultipartPart{std::string(name), std::nullopt, std::string(value)});
    return form;
}

// Each thread seeds its own generator once, so no lock is needed. The result has 4 * 16 digits and
// 3 hyphens, 67 characters, within the 70 that MIME allows for a boundary.
std::string new_multipart_boundary() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", generator(), generator(), generator(), generator());
}

std::string escape_multipart_filename(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (c == '\\' || c == '"' || c == '\r' || c == '\n') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string render_multipart(const MultipartForm& form, std::string_view boundary) {
    // The 6 covers the "--" before and the "--\r\n" after the closing boundary. The 80 for each
    // part is an allowance for fixed header text, plus some room for a file name; a longer name
    // only makes the string grow, so the estimate affects speed and not the result.
    std::size_t length = boundary.size() + 6;
    for (const auto& part : form.parts) length += boundary.size() + part.name.size() + part.content.size() + 80;
    std::string body;
    body.reserve(length);
    for (const auto& part : form.parts) {
        body += "--";
        body += boundary;
        body += "\r\nContent-Disposition: form-data; name=\"";
        body += part.name;
        body += '"';
        if (part.filename) {
            body += "; filename=\"";
            body += escape_multipart_filename(*part.filename);
            body += '"';
        }
        body += "\r\n\r\n";
        body += part.content;
        body += "\r\n";
    }
    // The closing delimiter is written even for a form without parts, which renders as this line
    // alone.
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

// Takes the content by value and moves it into the file part, so a caller that needs the bytes
// again must pass a copy, as upload_simple does for its repeat.
MultipartForm simple_upload_form(const UploadTarget& target, std::string content) {
    MultipartForm form;
    form.parts.push_back(MultipartPart{"file", target.file_name, std::move(content)});
    add_multipart_field(form, "content_hash", target.content_hash);
    // A file_id takes precedence over "create_only". A target with expected_updated_at but no
    // file_id gets neither field, since create_only() is false then.
    if (target.file_id) {
        add_multipart_field(form, "file_id", *target.file_id);
    } else if (target.create_only()) {
        form.parts.push_back(MultipartPart{"create_only", std::nullopt, "true"});
    }
    if (target.folder) add_multipart_field(form, "folder", *target.folder);
    if (target.expected_updated_at) add_multipart_field(form, "expected_updated_at", *target.expected_updated_at);
    return form;
}

// An empty request gets 60 s, one byte gets 61 s, and 8 MiB gets 256 + 60 = 316 s.
std::chrono::seconds upload_timeout(std::uint64_t bytes) {
    return std::chrono::seconds(static_cast<std::int64_t>(ceil_div(bytes, 32'768) + 60));
}

// Grows with the size of the whole file, though the completion request itself carries only a hash:
// 100 MiB gives 100 + 120 = 220 s.
std::chrono::seconds completion_timeout(std::uint64_t size) {
    return std::chrono::seconds(static_cast<std::int64_t>(ceil_div(size, 1'048'576) + 120));
}

// ---------------------------------------------------------------------------------------
// Simple upload

std::expected<UploadCommit, ApiError> upload_simple(const ApiClient& client, int fd, const UploadTarget& target,
                                                    const AbortFlag& abort) {
    // The descriptor may have been read before, so its offset is put back to the start; the reads
    // below then leave it wherever they stop.
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(ApiError::protocol(system_text(errno)));
    std::string content;
    // Reads until end of file or until the limit is reached. The abort flag is looked at before
    // each block, so a stop waits for at most one block's read.
    while (content.size() < kSimpleUploadReadLimit) {
        if (abort_requested(abort)) return std::unexpected(ApiError::network(std::string(kAbortedText)));
        const std::size_t have = content.size();
        // With the limit at 8 MiB + 1, four full blocks of 2 MiB leave one byte to ask for, and
        // getting that byte proves that the file is too large.
        const std::size_t want = std::min<std::size_t>(kReadBlock, kSimpleUploadReadLimit - have);
        content.resize(have + want);
        ssize_t got;
        // A signal may interrupt the read before it transfers anything; that is no failure, so the
        // same read is made again.
        do {
            got = ::read(fd, content.data() + have, want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::unexpected(ApiError::protocol(system_text(errno)));
        // Cuts the buffer back to what arrived. A short read is normal and the loop goes on; only
        // a read of 0 bytes means end of file.
        content.resize(have + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    if (content.size() >= kSimpleUploadReadLimit) {
        return std::unexpected(ApiError::protocol("fichier agrandi pendant l'upload simple"));
    }
    // The digest is taken over the bytes in memory that will be sent, so later changes to the file
    // cannot affect the upload. Folding the case lets the caller give the hash in capitals, while
    // the form still carries it as given.
    if (sha256_hex(content) != ascii_lower(target.content_hash)) {
        return std::unexpected(ApiError::protocol("fichier modifié pendant la préparation de l'upload"));
    }

    // Counts the content only, not the form text around it, and is the same for both attempts.
    const auto timeout = upload_timeout(content.size());
    for (int attempt = 0;; ++attempt) {
        // The boundary and body are built anew on each pass, because the body is moved into its
        // request and `content` must survive for a repeat.
        const std::string boundary = new_multipart_boundary();
        std::string body = render_multipart(simple_upload_form(target, content), boundary);

        auto request =
            send_authorized(client, client.upload_http, HttpMethod::Post, kSimpleUploadPath, abort);
        if (!request) return std::unexpected(std::move(request.error()));
        request->header("Content-Type", fmt::format("multipart/form-data; boundary={}", boundary))
            .body(std::move(body))
            .timeout(timeout);
        if (abort) request->abort_when(abort);

        auto reply = exchange(std::move(*request));
        if (!reply) return std::unexpected(std::move(reply.error()));
        // Only the first attempt may renew and repeat. On the second pass a 401 falls through to
        // the status check below and becomes the error, so the loop runs at most twice.
        if (reply->status == 401 && attempt == 0) {
            if (auto renewed = force_refresh(*client.auth); !renewed) return std::unexpected(std::move(renewed.error()));
            continue;
        }
        if (!is_success(reply->status)) return std::unexpected(api_error_from_response(reply->status, reply->body));
        auto parsed = parse_json_text(reply->body);
        if (!parsed) return std::unexpected(ApiError::protocol(fmt::format("réponse upload invalide: {}", parsed.error())));
        return extract_commit_fields(*parsed);
    }
}

// ---------------------------------------------------------------------------------------
// Chunked upload requests

nlohmann::json chunked_init_body(const UploadTarget& target, std::uint64_t total_size) {
    const auto text_or_null = [](const std::optional<std::string>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    nlohmann::json body = nlohmann::json::object();
    body["content_hash"] = target.content_hash;
    body["content_type"] = "application/octet-stream";
    body["create_only"] = target.create_only();
    body["expected_updated_at"] = text_or_null(target.expected_updated_at);
    body["file_id"] = text_or_null(target.file_id);
    body["filename"] = target.file_name;
    body["folder"] = text_or_null(target.folder);
    body["total_size"] = total_size;
    return body;
}

// Checks the shape but not the range: a part_size of 0 is accepted here, and kMaxPartSize is not
// applied.
std::expected<ChunkedInit, std::string> parse_chunked_init(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::unexpected(fmt::format("objet attendu, reçu {}", reply.type_name()));
    const auto id = reply.find("upload_id");
    if (id == reply.end()) return std::unexpected("champ upload_id manquant");
    if (!id->is_string()) return std::unexpected(fmt::format("upload_id: chaîne attendue, reçu {}", id->type_name()));
    const auto size = reply.find("part_size");
    if (size == reply.end()) return std::unexpected("champ part_size manquant");
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values. After it, only negative integers reach the next line; a value such as 5.0 is a float
    // and gets the last error.
    if (size->is_number_unsigned()) return ChunkedInit{id->get<std::string>(), size->get<std::uint64_t>()};
    if (size->is_number_integer()) return std::unexpected("part_size: entier positif attendu");
    return std::unexpected(fmt::format("part_size: entier attendu, reçu {}", size->type_name()));
}

// The reply is handed back as plain JSON; parse_chunked_init is the step that extracts the id and
// the part size.
std::expected<nlohmann::json, ApiError> request_chunked_session(const ApiClient& client, const UploadTarget& target,
                                                                std::uint64_t total_size, const AbortFlag& abort) {
    return request_json(client, HttpMethod::Post, kChunkedInitPath, chunked_init_body(target, total_size), abort,
                        JsonReply::Required);
}

std::string chunked_part_path(std::string_view upload_id, std::uint32_t part) {
    return fmt::format("/api/v1/drive/upload/chunked/{}/parts/{}/", path_segment(upload_id), part);
}

std::string chunked_complete_path(std::string_view upload_id) {
    return fmt::format("/api/v1/drive/upload/chunked/{}/complete/", path_segment(upload_id));
}

namespace {

// One request of the chunked protocol with the refused-token rule of its parts and completion:
// a 401 on the first attempt renews the token and sends again without reading that reply;
// otherwise the reply is read (a reading failure is the request's error whatever the status)
// and any status outside 2xx becomes its error.
template <class Prepare>
std::expected<std::string, ApiError> chunked_exchange(const ApiClient& client, HttpMethod method,
                                                      const std::string& path, const AbortFlag& abort,
                                                      Prepare&& prepare) {
    // The request is built again on each pass, after any renewal, so `prepare` may run twice and
    // must leave what it captures fit for a second use.
    for (int attempt = 0;; ++attempt) {
        auto request = send_authorized(client, client.upload_http, method, path, abort);
        if (!request) return std::unexpected(std::move(request.error()));
        prepare(*request);
        if (abort) request->abort_when(abort);
        const std::string bearer(bearer_of(*request));
        auto reply = request->send();
        if (!reply) return std::unexpected(std::move(reply.error()));
        // Unlike exchange, this looks at the status before the body, so a failure to read the
        // refused reply cannot prevent the repeat.
        if (reply->status() == 401 && attempt == 0) {
            if (auto renewed = force_refresh(*client.auth); !renewed) return std::unexpected(std::move(renewed.error()));
            continue;
        }
        auto text = read_body_capped(*reply, kUploadReplyLimit);
        if (!text) return std::unexpected(std::move(text.error()));
        if (!is_success(reply->status())) {
            // Masks the token in the server's text before that text can become part of an error.
            return std::unexpected(api_error_from_response(reply->status(), mask_secret(std::move(*text), bearer)));
        }
        return std::move(*text);
    }
}

}  // namespace

std::expected<void, ApiError> send_chunk_part(const ApiClient& client, std::string_view upload_id, std::uint32_t part,
                                              std::span<const char> bytes, const AbortFlag& abort) {
    // Depends on this part's size alone: a part of 64 MiB gets 2048 + 60 = 2108 s.
    const auto timeout = upload_timeout(bytes.size());
    auto done = chunked_exchange(client, HttpMethod::Put, chunked_part_path(upload_id, part), abort,
                                 [&](HttpRequest& request) {
                                     // The bytes stay with the caller until the part is
                                     // acknowledged, so a repeat sends the same ones; every
                                     // exchange ends before this function returns.
                                     request.header("Content-Type", "application/octet-stream")
                                         .body_view(bytes)
                                         .timeout(timeout);
                                 });
    // The text of a successful reply is dropped; only the 2xx status matters for a part.
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

std::expected<UploadCommit, ApiError> complete_chunked_upload(const ApiClient& client, std::string_view upload_id,
                                                              std::string_view content_hash, std::uint64_t total_size,
                                                              const AbortFlag& abort) {
    // Kept outside the lambda and passed as a constant, so a repeat after a 401 sends the same
    // bytes. total_size is not sent; it only sets the time-out.
    const std::string payload = nlohmann::json{{"content_hash", std::string(content_hash)}}.dump();
    const auto timeout = completion_timeout(total_size);
    auto text = chunked_exchange(client, HttpMethod::Post, chunked_complete_path(upload_id), abort,
                                 [&](HttpRequest& request) {
                                     request.header("Content-Type", "application/json").body(payload).timeout(timeout);
                                 });
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = parse_json_text(*text);
    if (!parsed) {
        return std::unexpected(ApiError::protocol(fmt::format("finalisation chunkée invalide: {}", parsed.error())));
    }
    return extract_commit_fields(*parsed);
}

}  // namespace zorvik::api
