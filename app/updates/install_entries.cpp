// Writing and removing the installation's desktop entries (see install_entries.hpp).

#include "app/updates/install_entries.hpp"

#include <fmt/format.h>

#include <string_view>

#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/autostart.hpp"
#include "app/desktop_entry.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// One of the installation's entries: where it stands, its text and how the log names it.
struct EntryKind {
    fs::path path;
    OwnEntryText own_text;
    std::string_view not_written;  // the warning's start when it is not written
};

std::vector<EntryKind> entry_kinds(const InstallLayout& layout) {
    return {
        {launcher_entry_path(layout), launcher_entry_text, "lanceur non écrit"},
        {autostart_entry_path(layout.config_dir), autostart_entry_text,
         "lancement au démarrage non mis à jour"},
    };
}

// Writes the entry `kind` for `program` where nothing stands (with `where_absent`) or where the
// program's own entry stands; see write_entries.
void write_own_entry(const EntryKind& kind, const fs::path& program, bool where_absent) {
    const auto logger = log::get("zorvik_drive_lib::updater");
    const auto shown = api::debug_quote(kind.path.string());
    const auto skipped = [&](std::string_view why) {
        logger->warn("{} ({}): {}", kind.not_written, shown, why);
    };
    const auto entry = read_desktop_entry(kind.path);
    if (!entry) return skipped(entry.error());
    if (entry->kind == DesktopEntry::Kind::not_a_file) return skipped("ce n’est pas un fichier ordinaire");
    if (!entry->stands() && !where_absent) return;
    if (entry->stands() && !is_own_entry(*entry, kind.own_text)) {
        logger->info("entrée gardée telle quelle ({}): ce n’est pas celle qu’écrit Zorvik Fichiers", shown);
        return;
    }
    const auto text = kind.own_text(program);
    if (!text) return skipped(text.error());
    if (entry->text == *text) return;
    if (const auto written = write_desktop_file(kind.path, *text); !written) skipped(written.error());
}

}  // namespace

fs::path launcher_entry_path(const InstallLayout& layout) {
    return layout.applications_dir / "quebec.zorvik.fichiers.desktop";
}

std::expected<std::string, std::string> launcher_entry_text(const fs::path& program) {
    const auto exec = desktop_exec_value(program);
    if (!exec) return std::unexpected(exec.error());
    const auto icon = desktop_path_value(program.parent_path().parent_path() / kIconInTree);
    if (!icon) return std::unexpected(icon.error());
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
        "synchronisation de bureau\nExec={}\nIcon={}\nTerminal=false\nCategories=Network;FileTransfer;\n"
        "StartupNotify=false\n",
        *exec, *icon);
}

void write_entries(const InstallLayout& layout) {
    const auto program = stable_program_path(layout);
    const auto kinds = entry_kinds(layout);
    write_own_entry(kinds[0], program, true);
    write_own_entry(kinds[1], program, false);
}

EntriesRemoval remove_entries(const InstallLayout& layout) {
    remove_entry_leftovers(layout);
    EntriesRemoval removal;
    for (const auto& kind : entry_kinds(layout)) {
        const auto removed = remove_own_desktop_entry(kind.path, kind.own_text);
        if (!removed) {
            removal.failed.push_back(fmt::format("l’entrée « {} » reste : {}",
                                                 api::shown_text(kind.path.string()), removed.error()));
        } else if (*removed == EntryRemoval::removed) {
            removal.removed = true;
        } else if (*removed == EntryRemoval::kept) {
            removal.kept.push_back(kind.path);
        }
    }
    return removal;
}

void remove_entry_leftovers(const InstallLayout& layout) {
    for (const auto& kind : entry_kinds(layout)) remove_desktop_file_leftovers(kind.path, kind.own_text);
}

}  // namespace zorvik::app
