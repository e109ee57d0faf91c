/*
 * Serves the program-wide settings: the start-at-login switch, the log folder and the exported
 * diagnostic report. The export runs in three steps: build_diagnostics_report gathers values from
 * the application store and from each space's own store, diagnostics_report_text turns them into
 * text, and write_whole_file puts that text where the user chose. Store errors pass through
 * format_db_error and system errors through os_error_text, so every failure reaches the caller as
 * text. The commands that have nothing to report answer JSON null.
 */
#include "app/commands/commands_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/context_stores.hpp"
#include "app/contexts.hpp"
#include "sync/root/io.hpp"
#include "sync/root/rfc3339.hpp"
#include "sync/store/settings.hpp"
#include "sync/store/store.hpp"

namespace zorvik::app {

namespace {

// The platform is fixed at compile time: the architecture comes from the compiler's predefined
// macros, and a target other than the two tested still builds and reports "unknown".
constexpr const char* kOsName = "linux";
#if defined(__x86_64__)
constexpr const char* kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "aarch64";
#else
constexpr const char* kArchitecture = "unknown";
#endif

// The field order matters: count_rows fills the struct by position from the columns of its query.
struct RowCounts {
    std::int64_t tracked = 0;
    std::int64_t pending_remote = 0;
    std::int64_t upload_sessions = 0;
};

// Takes the three counts in a single statement, so they describe the same state of the store even
// if another connection writes meanwhile. A SELECT without FROM gives exactly one row, and empty
// tables count as 0, so a missing row is treated as an error and not as zero.
sync::DbResult<RowCounts> count_rows(sync::SyncStore& store) {
    return store.with_connection([](sqlite3* db) -> sync::DbResult<RowCounts> {
        auto stmt = sync::Statement::prepare(
            db,
            "SELECT (SELECT COUNT(*) FROM entries), (SELECT COUNT(*) FROM pending_remote), "
            "(SELECT COUNT(*) FROM upload_sessions)");
        if (!stmt) return std::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(sync::DbError::sqlite(SQLITE_ERROR, "aucune ligne de comptage"));
        for (int column = 0; column < 3; ++column) {
            // SQLite would silently convert another type to an integer, so the type is checked
            // before int64 reads the column.
            if (sqlite3_column_type(stmt->handle(), column) != SQLITE_INTEGER)
                return std::unexpected(sync::DbError::sqlite(SQLITE_MISMATCH, "colonne de comptage non entière"));
        }
        return RowCounts{stmt->int64(0), stmt->int64(1), stmt->int64(2)};
    });
}

// Writes the whole text to `path`, creating or truncating it.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile. The mode applies only when
    // the file is created and is reduced by the umask; an existing file keeps its own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(sync::os_error_text(errno));
    std::size_t written = 0;
    // write may accept only part of the bytes. For 10 bytes where the first call takes 4, the next
    // one starts at offset 4 and asks for 6. Empty text skips the loop and leaves an empty file.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int code = errno;
            ::close(fd);
            return std::unexpected(sync::os_error_text(code));
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so success is not announced before
    // this check.
    if (::close(fd) != 0) return std::unexpected(sync::os_error_text(errno));
    return {};
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> get_autostart(AppHandle& handle) {
    auto enabled = handle.start_at_login_state();
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    return *enabled;
}

// The desktop entry goes first: when that change is refused, the function returns before the
// preference is touched. The stored value is the text "1" or "0".
std::expected<nlohmann::ordered_json, std::string> set_autostart(AppState& state, AppHandle& handle, bool enabled) {
    auto changed = enabled ? handle.enable_start_at_login() : handle.disable_start_at_login();
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (auto written = sync::set_config(*state.app_store, kAutostartPreferenceKey, enabled ? "1" : "0"); !written)
        return std::unexpected(sync::format_db_error(written.error()));
    return nullptr;
}

std::expected<nlohmann::ordered_json, std::string> open_logs_folder(AppHandle& handle) {
    auto folder = handle.log_folder_path();
    if (!folder) return std::unexpected(std::move(folder.error()));
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    // The error code is tested rather than the return value, because create_directories also
    // returns false when the folder already exists, which is fine here.
    if (ec) return std::unexpected(sync::os_error_text(ec.value()));
    if (auto opened = handle.open_path(folder->string()); !opened) return std::unexpected(std::move(opened.error()));
    return nullptr;
}

// The time is a parameter, so the same stores and the same instant give the same report. One space
// whose store cannot be opened or counted fails the whole report; no partial list is returned.
std::expected<nlohmann::json, std::string> build_diagnostics_report(
    AppState& state, std::chrono::sys_time<std::chrono::nanoseconds> now) {
    const auto contexts = load_sync_contexts(*state.app_store);
    nlohmann::json entries = nlohmann::json::array();
    std::uint64_t index = 0;
    for (const auto& context : contexts) {
        auto store = open_context_store(state, context);
        if (!store) return std::unexpected(std::move(store.error()));
        auto counts = count_rows(**store);
        if (!counts) return std::unexpected(sync::format_db_error(counts.error()));
        nlohmann::json entry = nlohmann::json::object();
        entry["enabled"] = context.enabled;
        // Position in the stored list, starting at 0 and counting disabled spaces too. It is what
        // tells the entries apart, since the name is left out.
        entry["index"] = index++;
        entry["pending_remote"] = counts->pending_remote;
        entry["tracked"] = counts->tracked;
        entry["upload_sessions"] = counts->upload_sessions;
        entries.push_back(std::move(entry));
    }

    nlohmann::json report = nlohmann::json::object();
    report["format_version"] = 1u;
    report["application_version"] = kApplicationVersion;
    report["os"] = kOsName;
    report["architecture"] = kArchitecture;
    report["generated_at"] = sync::rfc3339_utc(now);
    auto last = sync::get_config(*state.app_store, "last_successful_sync");
    if (!last) return std::unexpected(sync::format_db_error(last.error()));
    // A key that was never written becomes JSON null, whereas a failed read has already ended the
    // report above.
    report["last_successful_sync"] = *last ? nlohmann::json(**last) : nlohmann::json(nullptr);
    auto paused = sync::get_config(*state.app_store, kPausedKey);
    // Unlike the value before it, a failed read is tolerated: an error, an absent key or any text
    // other than "1" all report false.
    report["paused"] = paused && *paused && **paused == "1";
    report["contexts"] = std::move(entries);
    return report;
}

std::string diagnostics_report_text(const nlohmann::json& report) {
    // nlohmann::json keeps object members in a std::map: byte order of the keys.
    return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> write_diagnostics_report(AppHandle& handle, AppState& state) {
    // Built before the dialog opens, so a failure is reported without first asking for a path, and
    // the report's time precedes the user's choice.
    auto report = build_diagnostics_report(
        state, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    if (!report) return std::unexpected(std::move(report.error()));

    auto location = handle.choose_save_path(kDiagnosticFileName, {FileFilter{"JSON", {"json"}}});
    if (!location) return std::unexpected(std::move(location.error()));
    if (!*location) return {};
    return write_whole_file(**location, diagnostics_report_text(*report));
}

std::expected<nlohmann::ordered_json, std::string> export_diagnostics(AppState& state, AppHandle& handle) {
    if (auto written = write_diagnostics_report(handle, state); !written)
        return std::unexpected(std::move(written.error()));
    return nullptr;
}

}  // namespace zorvik::app
