// Writing and removing the installation's desktop entries (see install_entries.hpp).

#include "app/updates/install_entries.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>
#include <vector>

#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/autostart.hpp"
#include "app/desktop_entry.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// Writes an entry whole, or passes on why it has no text.
std::expected<void, std::string> write_entry(const fs::path& path,
                                             const std::expected<std::string, std::string>& text) {
    if (!text) return std::unexpected(text.error());
    return write_desktop_file(path, *text);
}

}  // namespace

fs::path launcher_entry_path(const InstallLayout& layout) {
    return layout.applications_dir / "quebec.zorvik.fichiers.desktop";
}

std::expected<std::string, std::string> launcher_entry_text(const InstallLayout& layout) {
    const auto exec = desktop_exec_value(stable_program_path(layout));
    if (!exec) return std::unexpected(exec.error());
    const auto icon = desktop_path_value(layout.root / kCurrentLink / kIconInTree);
    if (!icon) return std::unexpected(icon.error());
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
        "synchronisation de bureau\nExec={}\nIcon={}\nTerminal=false\nCategories=Network;FileTransfer;\n"
        "StartupNotify=false\n",
        *exec, *icon);
}

void write_entries(const InstallLayout& layout) {
    const auto logger = log::get("zorvik_drive_lib::updater");
    const auto launcher = launcher_entry_path(layout);
    const auto launcher_written = write_entry(launcher, launcher_entry_text(layout));
    if (!launcher_written)
        logger->warn("lanceur non écrit ({}): {}", api::debug_quote(launcher.string()),
                     launcher_written.error());

    const auto autostart = autostart_entry_path(layout.config_dir);
    const auto skipped = [&](std::string_view why) {
        logger->warn("lancement au démarrage non mis à jour ({}): {}", api::debug_quote(autostart.string()),
                     why);
    };
    const auto entry = read_desktop_entry(autostart);
    if (!entry) return skipped(entry.error());
    if (entry->kind == DesktopEntry::Kind::not_a_file) return skipped("ce n’est pas un fichier ordinaire");
    const auto program = stable_program_path(layout);
    if (!is_own_entry(*entry, program) || !entry->starts) return;
    const auto written = write_entry(autostart, autostart_entry_text(program));
    if (!written) skipped(written.error());
}

std::expected<bool, std::string> remove_entries(const InstallLayout& layout) {
    const auto program = stable_program_path(layout);
    bool removed_one = false;
    std::vector<std::string> causes;
    const auto remove = [&](const fs::path& path, std::string_view what) {
        const auto removed = remove_own_desktop_entry(path, program);
        if (!removed) {
            causes.push_back(fmt::format("désinstallation impossible ({}) : {}", what, removed.error()));
        } else {
            removed_one = removed_one || *removed;
        }
    };
    remove(launcher_entry_path(layout), "lanceur");
    remove(autostart_entry_path(layout.config_dir), "lancement au démarrage");
    if (!causes.empty()) return std::unexpected(fmt::format("{}", fmt::join(causes, " ; ")));
    return removed_one;
}

}  // namespace zorvik::app
