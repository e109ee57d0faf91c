/*
 * Opens the engine's sync root and gives the steps of a pass their access to it, their
 * cancellation test and their progress reports. A failed opening is kept as text, and
 * sync_root_dir returns it on each call until open_root runs again.
 */
#include "sync/model/engine.hpp"

namespace zorvik::sync {

void SyncEngine::open_root(std::string path) {
    // Copied before `path` is moved from below, and kept even when opening fails.
    root_path = path;
    auto opened = open_sync_root(std::move(path));
    if (opened) {
        root = std::move(*opened);
    } else {
        root = std::unexpected(std::move(opened.error().text));
    }
}

// The pointer leads into the engine, so it must not be used after open_root replaces the root.
std::expected<const SyncRoot*, IoError> sync_root_dir(const SyncEngine& engine) {
    if (!engine.root) return std::unexpected(IoError::other(engine.root.error()));
    return &*engine.root;
}

std::expected<void, std::string> check_cancelled(const SyncEngine& engine) {
    if (engine.cancel_requested()) return std::unexpected(std::string(kPassCancelledText));
    return {};
}

std::expected<void, std::string> report_progress(const SyncEngine& engine, std::string_view phase,
                                                 std::uint64_t done, std::uint64_t total,
                                                 std::optional<std::string_view> current) {
    // Tested even without a progress callback, so each report is also a cancellation point, and a
    // cancelled pass sends no event.
    if (auto running = check_cancelled(engine); !running) return running;
    if (engine.progress) {
        std::optional<std::string> path;
        if (current) path.emplace(*current);
        engine.progress(ProgressEvent{phase, done, total, std::move(path)});
    }
    return {};
}

}  // namespace zorvik::sync
