#include "app/autostart.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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
    // Written under a fresh hidden name beside the entry (created, never opened over whatever a
    // link or another file put there) and renamed over it, so that a desktop never reads half an
    // entry and a link planted at the entry is replaced, not followed.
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
    if (::close(fd) != 0 || ::rename(partial.c_str(), path.c_str()) != 0) {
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

std::expected<bool, std::string> start_at_login_state(const fs::path& config_dir) {
    std::ifstream in(autostart_entry_path(config_dir));
    if (!in) return errno == ENOENT ? std::expected<bool, std::string>(false) : std::unexpected(os_error(errno));
    std::string line;
    while (std::getline(in, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

}  // namespace zorvik::app
