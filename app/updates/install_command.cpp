// The install command by hand: its arguments, and what it says of an installation or an
// uninstallation (see install_command.hpp).

#include "app/updates/install_command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/entries/autostart.hpp"
#include "app/program_version.hpp"
#include "app/updates/install_common.hpp"
#include "app/updates/install_entries.hpp"
#include "app/updates/install_steps.hpp"
#include "app/updates/package_install.hpp"
#include "app/updates/package_uninstall.hpp"
#include "app/updates/semver.hpp"
#include "app/updates/update_settings.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/io.hpp"

namespace zorvik::app {

namespace {

constexpr std::string_view kUsage =
    "usage : zorvik-fichiers-install --package PAQUET --version VERSION\n"
    "        zorvik-fichiers-install --uninstall\n"
    "        zorvik-fichiers-install --program-version";

// For the time of the command, the installation's warnings (an entry left as it was, an old
// version that stays) are lines of their own on `err`, beside its errors.
class WarningsTo {
  public:
    explicit WarningsTo(std::ostream& err)
        : logger_(log::get("zorvik_drive_lib::updater")),
          saved_(logger_->sinks()),
          sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(err, true)) {
        sink_->set_pattern("%v");
        logger_->sinks() = {sink_};
    }
    ~WarningsTo() { logger_->sinks() = saved_; }
    WarningsTo(const WarningsTo&) = delete;
    WarningsTo& operator=(const WarningsTo&) = delete;

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::vector<spdlog::sink_ptr> saved_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::unexpected<std::string> package_unreadable(std::string_view why) {
    return std::unexpected(fmt::format("paquet de mise à jour illisible : {}", why));
}

// In test builds only (update_settings_from_environment), ZORVIK_TEST_KILL_AT names a step of the
// installation or of the uninstallation (`Step`, by its name in kNamedSteps), "STEP" or "STEP:N"
// for its N-th time, where the command kills itself with SIGKILL, as a power cut or `kill -9`
// would.
template <class Step>
std::function<std::expected<void, std::string>(Step)> kill_point_from_environment() {
    const char* set = std::getenv("ZORVIK_TEST_KILL_AT");
    if (!update_settings_from_environment() || set == nullptr) return {};
    const std::string_view text = set;
    const auto colon = text.find(':');
    int nth = 1;
    if (colon != std::string_view::npos) nth = std::atoi(std::string(text.substr(colon + 1)).c_str());
    const auto step = step_named<Step>(text.substr(0, colon));
    if (!step) return {};
    return [step = *step, nth, reached = 0](Step at) mutable -> std::expected<void, std::string> {
        if (at == step && ++reached == nth) ::kill(::getpid(), SIGKILL);
        return {};
    };
}

// In test builds only, ZORVIK_TEST_RENAME_FLAGS=refused: the command works as on NFS, where
// renameat2 takes no flags.
bool rename_flags_refused_from_environment() {
    const char* set = std::getenv("ZORVIK_TEST_RENAME_FLAGS");
    return update_settings_from_environment() && set != nullptr && std::string_view(set) == "refused";
}

// Uninstalls, then says what happened: the program gone (or nothing installed), each entry kept
// as the user's, each entry that stays with its cause and the command that removes it by hand
// (this command went with the program, so it cannot be run again); 1 when something was left.
int report_uninstallation(const InstallLayout& layout, std::ostream& out, std::ostream& err) {
    const auto removed = uninstall_versions(layout, RunningCheck::all_but_this_process, "/proc/self/exe",
                                            kill_point_from_environment<UninstallStep>());
    if (!removed) {
        err << removed.error() << '\n';
        return 1;
    }
    out << (removed->installed ? "Zorvik Fichiers désinstallé : " : "aucune version installée : ")
        << api::shown_text(layout.root.string()) << '\n';
    for (const auto& kept : removed->entries.kept) {
        out << fmt::format(
            "l’entrée « {} » reste : ce n’est pas celle qu’écrit Zorvik Fichiers, elle est à vous\n",
            api::shown_text(kept.string()));
    }
    for (const auto& failed : removed->entries.failed) err << failed << '\n';
    if (removed->entries.failed.empty()) return 0;
    for (const auto& entry : {launcher_entry_path(layout), autostart_entry_path(layout.config_dir)}) {
        struct stat st {};
        const bool gone = ::lstat(entry.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        if (gone || std::ranges::find(removed->entries.kept, entry) != removed->entries.kept.end()) continue;
        err << fmt::format("pour retirer à la main l’entrée « {} », si elle n’est pas à vous : rm -f -- {}\n",
                           api::shown_text(entry.string()), shell_quoted(entry.string()));
    }
    return 1;
}

}  // namespace

std::expected<std::string, std::string> read_package_file(const std::string& path) {
    auto file = sync::open_file_to_read(AT_FDCWD, path.c_str(), sync::AtLink::refuse);
    if (!file) {
        switch (file.error().kind) {
            case sync::IoErrorKind::Link:
                return package_unreadable("c’est un lien symbolique ; donnez le fichier lui-même");
            case sync::IoErrorKind::NotAFile:
                return package_unreadable("ce n’est pas un fichier ordinaire");
            default:
                return package_unreadable(file.error().text);
        }
    }
    if (file->size > kUpdateSizeLimit) return std::unexpected(std::string("mise à jour trop volumineuse"));
    auto bytes = sync::read_at_most(file->handle.get(), static_cast<std::size_t>(file->size));
    if (!bytes) return package_unreadable(bytes.error().text);
    return std::move(*bytes);
}

int run_install_command(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    std::string package;
    std::string version;
    bool uninstall = false;
    bool asks_version = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        if (arg == "--package" || arg == "--version") {
            if (i + 1 == args.size()) {
                err << fmt::format("valeur manquante après {}\n{}\n", arg, kUsage);
                return 2;
            }
            (arg == "--package" ? package : version) = std::string(args[++i]);
            continue;
        }
        if (arg == "--uninstall" || arg == "--program-version") {
            (arg == "--uninstall" ? uninstall : asks_version) = true;
            continue;
        }
        err << fmt::format("argument inconnu : {}\n{}\n", api::shown_text(arg), kUsage);
        return 2;
    }
    if (asks_version && args.size() == 1) {
        out << program_version() << '\n';
        return 0;
    }
    if (asks_version ||
        (uninstall ? !package.empty() || !version.empty() : package.empty() || version.empty())) {
        err << kUsage << '\n';
        return 2;
    }
    if (!uninstall && !parse_semver(version)) {
        err << fmt::format("version invalide : {} ; {}\n", api::shown_text(version), kVersionForm);
        return 2;
    }
    const WarningsTo warnings(err);
    sync::NoRenameFlags as_on_nfs;
    std::optional<sync::ScopedDisk> nfs;
    if (rename_flags_refused_from_environment()) nfs.emplace(as_on_nfs);
    const auto layout = user_install_layout();
    if (!layout) {
        err << "installation impossible : dossier personnel inconnu (HOME)\n";
        return 1;
    }
    if (uninstall) return report_uninstallation(*layout, out, err);
    auto bytes = read_package_file(package);
    if (!bytes) {
        err << bytes.error() << '\n';
        return 1;
    }
    if (auto installed = install_package(*layout, version, *bytes, kill_point_from_environment<InstallStep>(),
                                         {}, RunningCheck::all_but_this_process);
        !installed) {
        err << installed.error() << '\n';
        return 1;
    }
    out << fmt::format("Zorvik Fichiers {} installé : {}\n", api::shown_text(version),
                       api::shown_text(stable_program_path(*layout).string()));
    return 0;
}

}  // namespace zorvik::app
