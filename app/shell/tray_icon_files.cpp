// The tray icon's image files, in a folder of their process's under the user's runtime folder.

#include "app/shell/tray_icon_files.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "sync/root/io.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// The process id that a folder's name is, if it is one.
std::optional<pid_t> pid_of(std::string_view name) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be digits of a positive number: "12a" stops before the end, and a number
    // too large for pid_t reports an error. Zero and negatives must go, because kill() takes them
    // for process groups, not for one process.
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    if (fmt::format("{}", pid) != name) return std::nullopt;  // "007" names no process
    return pid;
}

}  // namespace

TrayIconFiles::TrayIconFiles(fs::path base, pid_t pid) : folder_(std::move(base) / fmt::format("{}", pid)) {}

std::expected<fs::path, std::string> TrayIconFiles::write(const TrayImage& image, std::string_view badge) {
    // Encoding comes before the lock, so a slow image holds up no other writer or close().
    auto png = encode_png_rgba(image);
    if (!png) return std::unexpected(png.error());
    std::lock_guard lock(mutex_);
    // Checked under the lock that close() takes: a write that passes here creates its folder and
    // file before close() removes them, never after.
    if (closed_) return std::unexpected(std::string(kClosedText));
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return std::unexpected(ec.message());
    const auto path = folder_ / fmt::format("zorvik-tray-{}-{}.png", badge, ++serial_);
    sync::FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(sync::os_error_text(errno));
    if (auto written = sync::write_all(file.get(), *png); !written) return std::unexpected(written.error().text);
    return path;
}

void TrayIconFiles::remove(const fs::path& image) const {
    // Compares the path's text with folder_, which no method changes, so no lock is taken.
    if (image.parent_path() != folder_) return;
    std::error_code ec;
    fs::remove(image, ec);
}

void TrayIconFiles::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void TrayIconFiles::remove_stale(const fs::path& base) {
    std::error_code ec;
    // A base that is missing or cannot be read sets ec, and the scan ends without an error.
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = pid_of(it->path().filename().string());
        std::error_code type_error;
        // is_directory() follows links, so the link test is needed to leave a link to a folder
        // alone.
        if (!pid || !it->is_directory(type_error) || it->is_symlink(type_error)) continue;
        // A process that exists, even another user's, keeps its folder.
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        // A separate error code, so that one folder that cannot be removed does not end the scan.
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace zorvik::app
