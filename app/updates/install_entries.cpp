// Writing and removing the installation's desktop entries (see install_entries.hpp).

#include "app/updates/install_entries.hpp"

#include <fmt/format.h>

#include <string_view>

#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/entries/autostart.hpp"
#include "app/entries/desktop_value.hpp"
#include "app/entries/entry_leftovers.hpp"
#include "app/entries/entry_writing.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// The launcher's icon in the tree of `program`.
std::expected<std::string, std::string> icon_value(const fs::path& program) {
    // Two levels up from the program is the top of its tree: `T/bin/app` gives `T` joined with
    // kIconInTree.
    return desktop_path_value(program.parent_path().parent_path() / kIconInTree);
}

// The launcher that versions up to 0.1.0-beta.5 wrote: today's without its action.
std::expected<std::string, std::string> launcher_text_without_action(const fs::path& program) {
    const auto exec = desktop_exec_value(program);
    if (!exec) return std::unexpected(exec.error());
    const auto icon = icon_value(program);
    if (!icon) return std::unexpected(icon.error());
    // launcher_own_entry lists this text as a past one, so it has to stay what that version wrote
    // even when launcher_entry_text changes.
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
        "synchronisation de bureau\nExec={}\nIcon={}\nTerminal=false\nCategories=Network;FileTransfer;\n"
        "StartupNotify=false\n",
        *exec, *icon);
}

// Writes the entry `own` for `program` where nothing stands (with `where_absent`) or where the
// program's own entry stands; see write_entries.
void write_entry(const OwnEntry& own, const fs::path& program, bool where_absent,
                 std::string_view not_written) {
    const auto logger = log::get("zorvik_drive_lib::updater");
    const auto shown = api::debug_quote(own.path.string());
    // The callback decides by what stands at the path: the program's own entry is accepted, an
    // empty place is accepted if `where_absent` is set, and anything else is turned down.
    const auto step = write_own_entry(own, program, [&](Standing standing, const DesktopEntry&) {
        return standing == Standing::own || (standing == Standing::absent && where_absent);
    });
    if (!step) {
        logger->warn("{} ({}): {}", not_written, shown, step.error());
    } else if (step->entry.kind == DesktopEntry::Kind::not_a_file) {
        // Tested before the standing, so that a folder or other special file gets a warning of its
        // own.
        logger->warn("{} ({}): ce n’est pas un fichier ordinaire", not_written, shown);
    } else if (step->standing == Standing::users && !is_own_turned_off(step->entry, own)) {
        // Standing::users can also be an own entry that was turned off; that one is left without a
        // line in the log.
        logger->info("entrée gardée telle quelle ({}): ce n’est pas celle qu’écrit Zorvik Fichiers", shown);
    }
}

// One list for remove_entries and remove_entry_leftovers, so that both work on the same two
// entries.
std::vector<OwnEntry> own_entries(const InstallLayout& layout) {
    return {launcher_own_entry(layout), autostart_own_entry(layout.config_dir, layout.root)};
}

}  // namespace

fs::path launcher_entry_path(const InstallLayout& layout) {
    return layout.applications_dir / "quebec.zorvik.fichiers.desktop";
}

std::expected<std::string, std::string> launcher_entry_text(const fs::path& program) {
    const auto exec = desktop_exec_value(program);
    if (!exec) return std::unexpected(exec.error());
    const auto icon = icon_value(program);
    if (!icon) return std::unexpected(icon.error());
    // {0} is used twice: the quit action runs the same program with --quit. The name in `Actions=`
    // must match the `[Desktop Action quit]` group for a desktop to offer the action.
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
        "synchronisation de bureau\nExec={0}\nIcon={1}\nTerminal=false\nCategories=Network;FileTransfer;\n"
        "StartupNotify=false\nActions=quit;\n\n[Desktop Action quit]\nName=Quitter Zorvik Fichiers\n"
        "Exec={0} --quit\n",
        *exec, *icon);
}

OwnEntry launcher_own_entry(const InstallLayout& layout) {
    // `text` and the entry in `past` are given as functions, since the content depends on the
    // program's path.
    return OwnEntry{
        .path = launcher_entry_path(layout),
        .text = launcher_entry_text,
        .past = {{"0.1.0-beta.5", launcher_text_without_action}},
        .install_root = layout.root,
    };
}

// The launcher is created when missing; the autostart entry is not, so writing the entries does
// not turn on starting at login by itself. Failures are logged and do not reach the caller.
void write_entries(const InstallLayout& layout) {
    const auto program = stable_program_path(layout);
    write_entry(launcher_own_entry(layout), program, true, "lanceur non écrit");
    write_entry(autostart_own_entry(layout.config_dir, layout.root), program, false,
                "lancement au démarrage non mis à jour");
}

// Clears leftovers first, then tries each entry by itself: a failure is recorded in `failed` and
// the next entry is still tried. `removed` becomes true once at least one entry went, and a result
// that is neither removed nor kept adds nothing to the answer.
EntriesRemoval remove_entries(const InstallLayout& layout) {
    remove_entry_leftovers(layout);
    EntriesRemoval removal;
    for (const auto& own : own_entries(layout)) {
        const auto removed = remove_own_desktop_entry(own);
        if (!removed) {
            removal.failed.push_back(fmt::format("l’entrée « {} » reste : {}",
                                                 api::shown_text(own.path.string()), removed.error()));
        } else if (*removed == EntryRemoval::removed) {
            removal.removed = true;
        } else if (*removed == EntryRemoval::kept) {
            removal.kept.push_back(own.path);
        }
    }
    return removal;
}

void remove_entry_leftovers(const InstallLayout& layout) {
    for (const auto& own : own_entries(layout)) remove_desktop_file_leftovers(own);
}

}  // namespace zorvik::app
