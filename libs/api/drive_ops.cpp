/*
 * Turns each folder or file operation into one JSON request to the drive service. Names are
 * checked for UTF-8 before anything is sent, ids are percent-encoded into the path, and an absent
 * parent travels as JSON null. Creating a folder needs a reply with an id; the other operations
 * share a helper that keeps the error and discards the reply. No state is held here.
 */
#include "api/drive_ops.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/authorized.hpp"

namespace zorvik::api {

namespace {

using Json = nlohmann::json;

// A name goes into a JSON body, which must be text.
std::expected<Json, ApiError> name_value(std::string_view name) {
    // A json string accepts any bytes and by default throws only when it is serialized, so bad
    // bytes are turned into an ordinary error here, before the request.
    if (!is_valid_utf8(name)) return std::unexpected(ApiError::protocol("nom de fichier non UTF-8"));
    return Json(std::string(name));
}

// An explicit null keeps the key in the body, so a move to the root still names its destination.
Json optional_id(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

std::expected<void, ApiError> send_and_drop(const ApiClient& client, HttpMethod method, const std::string& path,
                                            std::optional<Json> body) {
    auto reply = request_json(client, method, path, body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

// kind goes into the path as it stands, so callers pass a fixed word, "folders" or "files"; only
// id is encoded.
std::expected<void, ApiError> rename_item(const ApiClient& client, std::string_view kind, std::string_view id,
                                          std::string_view name) {
    auto value = name_value(name);
    if (!value) return std::unexpected(std::move(value.error()));
    Json body = Json::object();
    body["name"] = std::move(*value);
    return send_and_drop(client, HttpMethod::Patch, fmt::format("/api/v1/drive/{}/{}/", kind, path_segment(id)),
                         std::move(body));
}

}  // namespace

// Works byte by byte, so a multi-byte character gives several escapes. '.' and '%' are escaped
// too: "../a" becomes "%2E%2E%2Fa", and an id that is already encoded is encoded again.
std::string path_segment(std::string_view id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (const char c : id) {
        // Unsigned, so that the shift below gives an index from 0 to 15; a negative char would
        // give a negative one.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
            b == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

std::expected<CreatedFolder, ApiError> create_folder(const ApiClient& client, std::string_view name,
                                                     const std::optional<std::string>& parent) {
    auto value = name_value(name);
    if (!value) return std::unexpected(std::move(value.error()));
    Json body = Json::object();
    body["name"] = std::move(*value);
    body["parent"] = optional_id(parent);
    auto reply = request_json(client, HttpMethod::Post, "/api/v1/drive/folders/", body, {}, JsonReply::Required);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Without an id the call fails, even though the server may already have created the folder.
    auto id = response_id(*reply);
    if (!id) return std::unexpected(std::move(id.error()));
    CreatedFolder folder{std::move(*id), {}};
    // response_id has established that the reply is an object.
    if (auto it = reply->find("updated_at"); it != reply->end() && it->is_string()) {
        // Filled only from a JSON string; a missing key, null or a number leaves it empty instead
        // of failing the call.
        folder.updated_at = it->get<std::string>();
    }
    return folder;
}

std::expected<void, ApiError> rename_folder(const ApiClient& client, std::string_view id, std::string_view name) {
    return rename_item(client, "folders", id, name);
}

std::expected<void, ApiError> rename_file(const ApiClient& client, std::string_view id, std::string_view name) {
    return rename_item(client, "files", id, name);
}

std::expected<void, ApiError> move_folder(const ApiClient& client, std::string_view id,
                                          const std::optional<std::string>& parent) {
    Json body = Json::object();
    body["parent"] = optional_id(parent);
    return send_and_drop(client, HttpMethod::Patch, fmt::format("/api/v1/drive/folders/{}/move/", path_segment(id)),
                         std::move(body));
}

std::expected<void, ApiError> move_file(const ApiClient& client, std::string_view id,
                                        const std::optional<std::string>& folder) {
    Json body = Json::object();
    // A file's container is sent under "folder", a folder's under "parent".
    body["folder"] = optional_id(folder);
    return send_and_drop(client, HttpMethod::Patch, fmt::format("/api/v1/drive/files/{}/move/", path_segment(id)),
                         std::move(body));
}

std::expected<void, ApiError> trash_folder(const ApiClient& client, std::string_view id) {
    return send_and_drop(client, HttpMethod::Delete, fmt::format("/api/v1/drive/folders/{}/", path_segment(id)),
                         std::nullopt);
}

std::expected<void, ApiError> trash_file(const ApiClient& client, std::string_view id) {
    return send_and_drop(client, HttpMethod::Delete, fmt::format("/api/v1/drive/files/{}/", path_segment(id)),
                         std::nullopt);
}

}  // namespace zorvik::api
