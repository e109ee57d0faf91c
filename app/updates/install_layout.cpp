// The user's install layout, from the XDG folders (see install_layout.hpp).

#include "app/updates/install_layout.hpp"

#include <cstdlib>

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// An absolute path or none: unset, empty and relative values are all refused, an empty one because
// its first character is the terminator, not '/'.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return fs::path(value);
}

}  // namespace

std::optional<InstallLayout> user_install_layout() {
    auto data = absolute_env("XDG_DATA_HOME");
    auto config = absolute_env("XDG_CONFIG_HOME");
    // HOME is needed only when one of the two is missing. With XDG_DATA_HOME=/d alone, the root is
    // /d/zorvik-fichiers and config_dir is $HOME/.config; with both set, an absent HOME does no
    // harm.
    if (!data || !config) {
        const auto home = absolute_env("HOME");
        if (!home) return std::nullopt;
        if (!data) data = *home / ".local" / "share";
        if (!config) config = *home / ".config";
    }
    InstallLayout layout;
    layout.root = *data / "zorvik-fichiers";
    layout.applications_dir = *data / "applications";
    layout.config_dir = *config;
    return layout;
}

fs::path stable_program_path(const InstallLayout& layout) {
    return layout.root / kCurrentLink / kProgramInTree;
}

fs::path stable_install_command_path(const InstallLayout& layout) {
    return layout.root / kCurrentLink / kInstallCommandInTree;
}

}  // namespace zorvik::app
