// Start at log-in through the desktop's autostart folder (see autostart.hpp).

#include "app/autostart.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/desktop_entry.hpp"
#include "sync/root/io.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

fs::path autostart_entry_path(const fs::path& config_dir) {
    return config_dir / "autostart" / "quebec.zorvik.fichiers.desktop";
}

std::expected<std::string, std::string> autostart_entry_text(const fs::path& program) {
    const auto exec = desktop_exec_value(program, " --autostart");
    if (!exec) return std::unexpected(exec.error());
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
        "synchronisation "
        "de bureau\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
        *exec);
}

namespace {

// The entry written for `program`, unless it already holds that text, or a link the user keeps (a
// dotfile) already starts it.
std::expected<void, std::string> write_entry_unless_on(const fs::path& config_dir, const fs::path& path,
                                                       const DesktopEntry& entry, const fs::path& program) {
    if (entry.linked && desktop_starts(entry, desktop_session(config_dir))) return {};
    const auto text = autostart_entry_text(program);
    if (!text) return std::unexpected(text.error());
    if (!entry.linked && entry.text == *text) return {};
    return write_desktop_file(path, *text);
}

}  // namespace

std::expected<void, std::string> enable_start_at_login(const fs::path& config_dir, const fs::path& program) {
    const auto path = autostart_entry_path(config_dir);
    const auto entry = read_desktop_entry(path);
    if (!entry) return write_entry_unless_on(config_dir, path, DesktopEntry{}, program);
    return write_entry_unless_on(config_dir, path, *entry, program);
}

std::expected<bool, std::string> enable_start_at_login_first_run(const fs::path& config_dir,
                                                                 const fs::path& program) {
    const auto path = autostart_entry_path(config_dir);
    const auto entry = read_desktop_entry(path);
    if (!entry) return std::unexpected(entry.error());
    if (entry->stands() && !is_own_entry(*entry, autostart_entry_text)) {
        const bool starts = desktop_starts(*entry, desktop_session(config_dir));
        const auto shown = api::debug_quote(path.string());
        if (starts) {
            log::get("zorvik_drive_lib")
                ->info("lancement au démarrage laissé tel quel : l’entrée {} est celle de l’utilisateur",
                       shown);
        } else {
            log::get("zorvik_drive_lib")
                ->info("lancement au démarrage laissé désactivé : l’entrée {} le désactive", shown);
        }
        return starts;
    }
    if (auto written = write_entry_unless_on(config_dir, path, *entry, program); !written)
        return std::unexpected(written.error());
    return true;
}

std::expected<void, std::string> disable_start_at_login(const fs::path& config_dir) {
    const auto path = autostart_entry_path(config_dir);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sync::os_error_text(errno));
    return {};
}

std::expected<bool, std::string> start_at_login_state(const fs::path& config_dir) {
    const auto entry = read_desktop_entry(autostart_entry_path(config_dir));
    if (!entry) return std::unexpected(entry.error());
    return desktop_starts(*entry, desktop_session(config_dir));
}

}  // namespace zorvik::app
