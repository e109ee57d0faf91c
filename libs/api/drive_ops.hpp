#pragma once

// Remote folder and file operations of the drive service: create a folder, rename, move and
// trash files and folders. Each is one JSON request through `request_json` (throttle, token,
// time-out, one repeat after a refused token); the replies of rename, move and trash are read
// and dropped. A missing parent (nullopt) is the space's root folder.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/client.hpp"

namespace zorvik::api {

// What the server answers for a new folder.
struct CreatedFolder {
    std::string id;
    std::string updated_at;  // empty when the reply has none

    bool operator==(const CreatedFolder&) const = default;
};

// A remote id as one segment of a request path: letters, digits, '-', '_' and '~' stay, every
// other byte becomes %XX, so no id can add segments, a query or a dot segment to the path.
std::string path_segment(std::string_view id);

// POST "/api/v1/drive/folders/" {"name", "parent"}.
std::expected<CreatedFolder, ApiError> create_folder(const ApiClient& client, std::string_view name,
                                                     const std::optional<std::string>& parent);
// PATCH "/api/v1/drive/folders/{id}/" and "/api/v1/drive/files/{id}/" {"name"}.
std::expected<void, ApiError> rename_folder(const ApiClient& client, std::string_view id, std::string_view name);
std::expected<void, ApiError> rename_file(const ApiClient& client, std::string_view id, std::string_view name);
// PATCH "/api/v1/drive/folders/{id}/move/" {"parent"} and "/api/v1/drive/files/{id}/move/" {"folder"}.
std::expected<void, ApiError> move_folder(const ApiClient& client, std::string_view id,
                                          const std::optional<std::string>& parent);
std::expected<void, ApiError> move_file(const ApiClient& client, std::string_view id,
                                        const std::optional<std::string>& folder);
// DELETE "/api/v1/drive/folders/{id}/" and "/api/v1/drive/files/{id}/": into the server's trash.
std::expected<void, ApiError> trash_folder(const ApiClient& client, std::string_view id);
std::expected<void, ApiError> trash_file(const ApiClient& client, std::string_view id);

}  // namespace zorvik::api
