#pragma once

// The download of one remote file into a temporary file that the caller opened: resumed from
// what an earlier call left there, with every announced length checked against the expected
// size, the data synchronised to disk and, when a hash is expected, the content verified (three
// attempts in all). Nothing but the temporary file is written; no progress, no log line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "sync/root/content_hash.hpp"
#include "sync/root/io.hpp"

namespace zorvik::sync {

inline constexpr int kDownloadAttempts = 3;
inline constexpr const char* kDownloadCancelledText = "SYNC_CANCELLED: téléchargement interrompu";

// Fetches the content of `remote_id` into `tmp` (open for reading and writing; closed when the
// call ends, on every path) and answers the file's final length. An empty `expected_hash`
// counts as none; a hash is compared in lower case. `cancel`, when set, stops the call at the
// next piece of the reply (and a request still waiting for its reply), keeping what was written.
std::expected<std::uint64_t, api::ApiError> download_one(const api::ApiClient& client, std::string_view remote_id,
                                                         FileHandle tmp, std::uint64_t expected_size,
                                                         std::optional<std::string_view> expected_hash,
                                                         const CancelFlag& cancel);

}  // namespace zorvik::sync
