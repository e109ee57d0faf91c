// Start at log-in through the desktop's autostart folder (see autostart.hpp).

#include "app/autostart.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/autostart_reading.hpp"
#include "sync/root/io.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// The text that versions up to 0.1.0-beta.5 wrote: today's without its TryExec.
std::expected<std::string, std::string> autostart_text_without_try_exec(const fs::path& program) {
    // Must keep giving that older text byte for byte: an entry counts as the program's own only
    // when it matches exactly, so a changed character would turn old entries into the user's.
    const auto exec = desktop_exec_value(program, " --autostart");
    if (!exec) return std::unexpected(exec.error());
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
        "synchronisation de bureau\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
        *exec);
}

}  // namespace

fs::path autostart_entry_path(const fs::path& config_dir) {
    return config_dir / "autostart" / "quebec.zorvik.fichiers.desktop";
}

// TryExec holds the path alone, without the argument, and lets a desktop skip the entry once the
// program is gone. After a change to this text, the former one belongs in the `past` list of
// autostart_own_entry(), or entries already written are no longer recognised.
std::expected<std::string, std::string> autostart_entry_text(const fs::path& program) {
    const auto exec = desktop_exec_value(program, " --autostart");
    if (!exec) return std::unexpected(exec.error());
    const auto try_exec = desktop_path_value(program);
    if (!try_exec) return std::unexpected(try_exec.error());
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
        "synchronisation de bureau\nExec={}\nTryExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
        *exec, *try_exec);
}

// Passes the functions that make the texts, not finished texts, so that an entry can be compared
// for whatever program path it names.
OwnEntry autostart_own_entry(const fs::path& config_dir, const fs::path& install_root) {
    return OwnEntry{
        .path = autostart_entry_path(config_dir),
        .text = autostart_entry_text,
        .past = {{"0.1.0-beta.5", autostart_text_without_try_exec}},
        .install_root = install_root,
    };
}

std::expected<void, std::string> enable_start_at_login(const fs::path& config_dir, const fs::path& program,
                                                       const fs::path& install_root) {
    const auto session = desktop_session(config_dir);
    // The condition is false only for an entry of the user's that already starts the program; one
    // of the user's that does not start it is replaced, since the user has just asked for it.
    const auto step =
        write_own_entry(autostart_own_entry(config_dir, install_root), program,
                        [&](Standing standing, const DesktopEntry& entry) {
                            return standing != Standing::users || !desktop_starts(entry, session);
                        });
    if (!step) return std::unexpected(step.error());
    // The caller is not told whether the entry was written or left alone.
    return {};
}

std::expected<bool, std::string> enable_start_at_login_first_run(const fs::path& config_dir,
                                                                 const fs::path& program,
                                                                 const fs::path& install_root) {
    const auto step =
        write_own_entry(autostart_own_entry(config_dir, install_root), program,
                        [](Standing standing, const DesktopEntry&) { return standing != Standing::users; });
    if (!step) return std::unexpected(step.error());
    // Reads the entry back instead of assuming true, so the answer is what the desktop will do and
    // a failed read is reported as an error.
    if (step->standing != Standing::users) return start_at_login_state(config_dir);
    // The user's entry was not written over, so the one returned by the step is judged as it
    // stands.
    const bool starts = desktop_starts(step->entry, desktop_session(config_dir));
    const auto shown = api::debug_quote(autostart_entry_path(config_dir).string());
    if (starts) {
        log::get("zorvik_drive_lib")
            ->info("lancement au démarrage laissé tel quel : l’entrée {} est celle de l’utilisateur", shown);
    } else {
        log::get("zorvik_drive_lib")
            ->info("lancement au démarrage laissé désactivé : l’entrée {} le désactive", shown);
    }
    return starts;
}

std::expected<void, std::string> disable_start_at_login(const fs::path& config_dir) {
    const auto path = autostart_entry_path(config_dir);
    // A folder standing at this path makes unlink fail; it stays and the system's error text is
    // returned.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sync::os_error_text(errno));
    return {};
}

std::expected<bool, std::string> start_at_login_state(const fs::path& config_dir) {
    const auto entry = read_desktop_entry(autostart_entry_path(config_dir));
    // A failed read is an error, not false, so callers can tell "off" from "not known".
    if (!entry) return std::unexpected(entry.error());
    return desktop_starts(*entry, desktop_session(config_dir));
}

}  // namespace zorvik::app
