#include "app/autostart.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "sync/root/disk.hpp"
#include "sync/root/io.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace

std::string exec_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
        } else if (c == '\\') {
            out += "\\\\\\";
        }
        out += c;
    }
    return out + "\"";
}

fs::path autostart_entry_path(const fs::path& config_dir) {
    return config_dir / "autostart" / "quebec.zorvik.fichiers.desktop";
}

std::string autostart_entry_text(const fs::path& program) {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de synchronisation "
        "de bureau\nExec={} --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
        exec_quoted(program.string()));
}

std::expected<void, std::string> write_desktop_file(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    std::string partial = (path.parent_path() / fmt::format(".{}.XXXXXX", path.filename().string())).string();
    const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    const auto fail = [&](int code) {
        ::close(fd);
        ::unlink(partial.c_str());
        return std::unexpected(os_error(code));
    };
    if (::fchmod(fd, 0644) != 0) return fail(errno);
    if (auto written = sync::write_all(fd, text); !written) return fail(written.error().code);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0 || sync::disk().renameat(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str()) != 0) {
        const int code = errno;
        ::unlink(partial.c_str());
        return std::unexpected(os_error(code));
    }
    return {};
}

std::expected<void, std::string> enable_start_at_login(const fs::path& config_dir, const fs::path& program) {
    return write_desktop_file(autostart_entry_path(config_dir), autostart_entry_text(program));
}

std::expected<void, std::string> disable_start_at_login(const fs::path& config_dir) {
    const auto path = autostart_entry_path(config_dir);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    return {};
}

std::expected<StartAtLoginEntry, std::string> read_start_at_login_entry(const fs::path& config_dir) {
    const sync::FileHandle file(
        ::open(autostart_entry_path(config_dir).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return StartAtLoginEntry::absent;
        // A link at the entry (ELOOP), or a device that refuses to be opened.
        if (errno == ELOOP || errno == ENXIO || errno == ENODEV) return StartAtLoginEntry::not_a_file;
        return std::unexpected(os_error(errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode)) return StartAtLoginEntry::not_a_file;
    const auto size = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kStartAtLoginEntryReadLimit);
    const auto text = sync::read_at_most(file.get(), static_cast<std::size_t>(size));
    if (!text) return std::unexpected(text.error().text);
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return StartAtLoginEntry::disabled;
    }
    return StartAtLoginEntry::enabled;
}

std::expected<bool, std::string> start_at_login_state(const fs::path& config_dir) {
    const auto entry = read_start_at_login_entry(config_dir);
    if (!entry) return std::unexpected(entry.error());
    return *entry == StartAtLoginEntry::enabled;
}

}  // namespace zorvik::app
