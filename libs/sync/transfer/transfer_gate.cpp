/*
 * Computes what a retry record is filed under and compared with, from a planned action and the
 * present state of both sides. The action is first reduced to kind, path and remote id; the path
 * then leads to the local file's metadata and the id to the remote item. Action, metadata and item
 * are rendered to text and hashed together. The store and base delay are only passed along from
 * the engine.
 */
#include "sync/transfer/transfer_gate.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "api/digest.hpp"
#include "sync/root/sync_root.hpp"

namespace zorvik::sync {

namespace {

// The views own nothing, so the text behind them must outlive this value; it is used within a call
// and not kept.
struct GatedParts {
    std::string_view kind;
    std::string_view rel_path;
    std::optional<std::string_view> remote_id;
};

GatedParts gated_parts(const SyncAction& action) {
    return std::visit(
        [](const auto& a) -> GatedParts {
            using A = std::decay_t<decltype(a)>;
            // New and edited files share one kind, and so one record key per path; the fingerprint
            // still tells them apart, since it renders the whole action.
            if constexpr (std::is_same_v<A, DownloadNew> || std::is_same_v<A, DownloadEdit>) {
                return {"down", a.rel_path, a.remote_id};
            } else if constexpr (std::is_same_v<A, UploadNew>) {
                return {"up", a.rel_path, std::nullopt};
            } else if constexpr (std::is_same_v<A, UploadEdit>) {
                return {"up", a.rel_path, a.remote_id};
            } else if constexpr (std::is_same_v<A, Conflict>) {
                return {"conflict", a.rel_path, a.remote_id};
            } else {
                return {};
            }
        },
        action);
}

// Zero and negative delays give the default value, which also keeps negative counts out of the
// unsigned fields. A delay of 1.5 s is split into 1 second and 500,000,000 nanoseconds.
RetryDelay retry_delay(std::chrono::nanoseconds delay) {
    if (delay <= std::chrono::nanoseconds::zero()) return {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay);
    return RetryDelay{static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>((delay - seconds).count())};
}

}  // namespace

std::string_view transfer_kind_text(const SyncAction& action) {
    return gated_parts(action).kind;
}

// Hashing gives a key of the same length however long the path is.
std::string transfer_retry_key(std::string_view kind, std::string_view rel_path) {
    return fmt::format("{}{}", kTransferRetryPrefix, api::sha256_hex(fmt::format("{}:{}", kind, rel_path)));
}

std::expected<TransferRetryGate, std::string> transfer_retry_gate(const SyncEngine& engine, const SyncAction& action,
                                                                  const RemoteInventory& remote) {
    const GatedParts parts = gated_parts(action);
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error().text));

    std::optional<LocalFileMetadata> local;
    // When the file cannot be examined, `local` stays empty and the gate is still built, with the
    // absence as part of its fingerprint.
    if (auto meta = stat_in_root(**root, parts.rel_path)) {
        LocalFileMetadata m{meta->size, std::nullopt};
        // The fingerprint keeps the time as the file system gives it, before 1970 included.
        if (meta->modified) {
            std::int64_t ns = 0;
            // Nanoseconds in 64 bits reach about 292 years either side of 1970; a time beyond that
            // is held at the nearer limit instead of overflowing.
            if (__builtin_mul_overflow(meta->modified->sec, std::int64_t{1'000'000'000}, &ns) ||
                __builtin_add_overflow(ns, static_cast<std::int64_t>(meta->modified->nsec), &ns)) {
                ns = meta->modified->sec < 0 ? std::numeric_limits<std::int64_t>::min()
                                             : std::numeric_limits<std::int64_t>::max();
            }
            m.mtime_ns = ns;
        }
        local = m;
    }
    // An UploadNew has no remote id, so its item is null and is rendered as such.
    const RemoteItem* item = parts.remote_id ? remote.find(*parts.remote_id) : nullptr;

    const std::string material =
        fmt::format("{}:{}:{}", render_action(action), render_local_metadata(local), render_remote_item(item));
    return TransferRetryGate{
        .key = transfer_retry_key(parts.kind, parts.rel_path),
        .fingerprint = api::sha256_hex(material),
        .base_delay = retry_delay(engine.retry_base_delay),
        .store = engine.store,
    };
}

}  // namespace zorvik::sync
