// Start at log-in through the desktop's autostart folder (see autostart.hpp).

#include "app/entries/autostart.hpp"

#include <fmt/format.h>

#include <vector>

#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/entries/desktop_value.hpp"
#include "app/entries/entry_writing.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// The same name serves in the user's folder and in the system's: a user's autostart file takes the
// place of a system one only when both have the same name.
constexpr std::string_view kEntryName = "quebec.zorvik.fichiers.desktop";

// The text that versions up to 0.1.0-beta.5 wrote: today's without its TryExec.
std::expected<std::string, std::string> autostart_text_without_try_exec(const fs::path& program) {
    const auto exec = desktop_exec_value(program, " --autostart");
    if (!exec) return std::unexpected(exec.error());
    // Compared byte for byte to recognise an old entry as the program's own: any change here would
    // make such entries count as the user's.
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
        "synchronisation de bureau\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
        *exec);
}

// The entries of the program's name in the system's folders, in the order the desktops read them.
std::expected<std::vector<DesktopEntry>, std::string> system_entries(const DesktopSession& session) {
    // One element per folder, even where nothing stands, so the order of the folders is kept for
    // starts_at_login.
    std::vector<DesktopEntry> entries;
    for (const auto& folder : session.system_config_dirs) {
        auto entry = read_desktop_entry(autostart_entry_path(folder));
        if (!entry) return std::unexpected(entry.error());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// Whether a desktop would start the program at log-in from the system's folders alone.
std::expected<bool, std::string> system_starts(const DesktopSession& session) {
    const auto entries = system_entries(session);
    if (!entries) return std::unexpected(entries.error());
    const auto at_login = starts_at_login(*entries, session);
    // One of the two is enough here, where start_at_login_state asks for both: a single starter
    // left in the system's folders already means that removing the user's entry would not turn the
    // start off.
    return at_login.gnome || at_login.systemd;
}

}  // namespace

fs::path autostart_entry_path(const fs::path& config_dir) {
    return config_dir / "autostart" / kEntryName;
}

// The path is escaped differently in the two keys: a backslash in it is written as four in Exec,
// which is quoted and then escaped again, but as two in TryExec. When this text changes, the
// former one has to join `past` in autostart_own_entry, or the entries already written are no
// longer recognised.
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

// Hidden=true makes the desktop treat the entry as deleted, and with it the system entries of the
// same name. It names no program, so one fixed text serves for any build.
std::string autostart_turned_off_text() {
    return "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
           "synchronisation de bureau\nHidden=true\n";
}

OwnEntry autostart_own_entry(const fs::path& config_dir, const fs::path& install_root) {
    return OwnEntry{
        .path = autostart_entry_path(config_dir),
        .text = autostart_entry_text,
        .past = {{"0.1.0-beta.5", autostart_text_without_try_exec}},
        .install_root = install_root,
        .turned_off = autostart_turned_off_text(),
    };
}

std::expected<void, std::string> enable_start_at_login(const fs::path& config_dir, const fs::path& program,
                                                       const fs::path& install_root) {
    const auto session = desktop_session(config_dir);
    const auto step =
        write_own_entry(autostart_own_entry(config_dir, install_root), program,
                        [&](Standing standing, const DesktopEntry& entry) {
                            // A user's entry is kept when the desktop already starts it, and
                            // written over when it would not. The first run, below, is stricter
                            // and never writes over a user's entry.
                            return standing != Standing::users || !desktop_starts(entry, session);
                        });
    if (!step) return std::unexpected(step.error());
    return {};
}

std::expected<bool, std::string> enable_start_at_login_first_run(const fs::path& config_dir,
                                                                 const fs::path& program,
                                                                 const fs::path& install_root) {
    const auto step =
        write_own_entry(autostart_own_entry(config_dir, install_root), program,
                        [](Standing standing, const DesktopEntry&) { return standing != Standing::users; });
    if (!step) return std::unexpected(step.error());
    // Read afresh from the disk after the step, so the answer takes in a user's entry that was
    // kept and the system's folders too.
    const auto starts = start_at_login_state(config_dir);
    // Only a user's entry that was left in place is worth a log line; an error or an entry of the
    // program's returns here.
    if (!starts || step->standing != Standing::users) return starts;
    const auto shown = api::debug_quote(autostart_entry_path(config_dir).string());
    if (*starts) {
        log::get("zorvik_drive_lib")
            ->info("lancement au démarrage laissé tel quel : l’entrée {} est celle de l’utilisateur", shown);
    } else {
        log::get("zorvik_drive_lib")
            ->info("lancement au démarrage laissé désactivé : l’entrée {} le désactive", shown);
    }
    return starts;
}

// Turns the start off in one of two ways: with a system entry that would start the program, a
// turned-off text is written in the user's folder to hide it; otherwise the program's entry is
// simply removed. A user's entry is never touched, and is an error only if the program still
// starts.
std::expected<void, std::string> disable_start_at_login(const fs::path& config_dir,
                                                        const fs::path& install_root) {
    const auto own = autostart_own_entry(config_dir, install_root);
    const auto session = desktop_session(config_dir);
    // The program's to write over or remove: its own entry, either text, or a link (never read).
    const auto programs = [&](const DesktopEntry& entry) {
        // An empty place counts as well, since the turned-off text may have to be written where
        // the user has no entry yet.
        return !entry.stands() || entry.linked || is_own_entry(entry, own) || is_own_turned_off(entry, own);
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto entry = read_desktop_entry(own.path);
        if (!entry) return std::unexpected(entry.error());
        if (!programs(*entry)) {
            const auto starts = start_at_login_state(config_dir);
            if (!starts) return std::unexpected(starts.error());
            if (!*starts) return {};
            return std::unexpected(fmt::format(
                "lancement au démarrage laissé tel quel : l’entrée « {} » est celle de l’utilisateur",
                api::shown_text(own.path.string())));
        }
        // Asked before anything is removed, because removing the user's file would uncover the
        // system's entry and the start would stay on.
        const auto below = system_starts(session);
        if (!below) return std::unexpected(below.error());
        if (*below) {
            // The entry is read again while writing, so the same test is put to what stands there
            // then, not to what was read above.
            const auto step = write_entry_text(
                own, [&] { return std::expected<std::string, std::string>(own.turned_off); },
                [&](Standing, const DesktopEntry& entry) { return programs(entry); });
            if (!step) return std::unexpected(step.error());
            // `written` is false both when the turned-off text was already there and when the test
            // refused the entry; only the first is a success.
            if (step->written || is_own_turned_off(step->entry, own)) return {};
            continue;  // the user's entry stands there since it was read
        }
        if (!entry->stands()) return {};
        const auto removed = remove_entry_as_read(*entry);
        if (!removed) return std::unexpected(removed.error());
        // Something else stood there by the time of the removal: the loop reads and decides again,
        // three times in all, before giving up with the error below.
        if (*removed != EntryRemoval::changed) return {};
    }
    return std::unexpected(std::string("l’entrée a changé pendant sa suppression ; elle reste telle quelle"));
}

std::expected<bool, std::string> start_at_login_state(const fs::path& config_dir) {
    const auto session = desktop_session(config_dir);
    auto user = read_desktop_entry(autostart_entry_path(config_dir));
    if (!user) return std::unexpected(user.error());
    auto entries = system_entries(session);
    if (!entries) return std::unexpected(entries.error());
    // The user's entry goes in front, as the desktops read that folder before the system's.
    entries->insert(entries->begin(), std::move(*user));
    const auto at_login = starts_at_login(*entries, session);
    // Reported as on only when both would start the program; if just one does, the answer is
    // false.
    return at_login.gnome && at_login.systemd;
}

}  // namespace zorvik::app
