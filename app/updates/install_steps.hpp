#pragma once

// The points between the steps of an installation and of an uninstallation (package_install.hpp),
// where a test can stop one as a kill would, and the one table of their names: the test build's
// install command kills itself at the step ZORVIK_TEST_KILL_AT names, and the tests go through
// every step by it.

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvik::app {

// The points between the steps of an installation, where a test can stop it as a kill would;
// `old_folder_emptied` comes in step 5, each time a folder of a version being removed has been
// emptied, before it goes. Where another build of the current version takes its place on a file
// system without an exchange (step 2), `current_on_unpacked`, `replaced_set_aside` and
// `current_on_replaced` come before `placed`.
enum class InstallStep {
    unpacked,
    current_on_unpacked,
    replaced_set_aside,
    current_on_replaced,
    placed,
    launcher,
    switched,
    old_folder_emptied,
};

// Called after each step; an error stops the installation there with that text.
using InstallCheckpoint = std::function<std::expected<void, std::string>(InstallStep)>;

// The points between the steps of an uninstallation, in order, where a test can stop it as a kill
// would; `version_set_aside` comes each time a version has been moved out of reach,
// `version_folder_emptied` each time a folder of one has been emptied, before it goes, and
// `current_copy_emptied` each time a folder of what stood at `current` when it was no link (a copy
// of a version's tree) has been emptied.
enum class UninstallStep {
    command_placed,
    switched,
    version_set_aside,
    version_folder_emptied,
    versions_removed,
    entries_removed,
    current_copy_emptied,
    command_removed,
};

// Called at each point; an error stops the uninstallation there with that text, leaving what a
// kill there would leave.
using UninstallCheckpoint = std::function<std::expected<void, std::string>(UninstallStep)>;

// Each step by its name, the installation's then the uninstallation's, each in order.
struct NamedStep {
    std::string_view name;
    std::variant<InstallStep, UninstallStep> step;
};
inline constexpr std::array<NamedStep, 16> kNamedSteps{{
    {"unpacked", InstallStep::unpacked},
    {"current_on_unpacked", InstallStep::current_on_unpacked},
    {"replaced_set_aside", InstallStep::replaced_set_aside},
    {"current_on_replaced", InstallStep::current_on_replaced},
    {"placed", InstallStep::placed},
    {"launcher", InstallStep::launcher},
    {"switched", InstallStep::switched},
    {"old_folder_emptied", InstallStep::old_folder_emptied},
    {"command_placed", UninstallStep::command_placed},
    {"switched", UninstallStep::switched},
    {"version_set_aside", UninstallStep::version_set_aside},
    {"version_folder_emptied", UninstallStep::version_folder_emptied},
    {"versions_removed", UninstallStep::versions_removed},
    {"entries_removed", UninstallStep::entries_removed},
    {"current_copy_emptied", UninstallStep::current_copy_emptied},
    {"command_removed", UninstallStep::command_removed},
}};

// The step of the kind `Step` (InstallStep or UninstallStep) named `name`; none for another name.
template <class Step>
constexpr std::optional<Step> step_named(std::string_view name) {
    for (const auto& named : kNamedSteps) {
        if (const auto* step = std::get_if<Step>(&named.step); step && named.name == name) return *step;
    }
    return std::nullopt;
}

// The name of `step`.
template <class Step>
constexpr std::string_view step_name(Step step) {
    for (const auto& named : kNamedSteps) {
        if (const auto* found = std::get_if<Step>(&named.step); found && *found == step) return named.name;
    }
    return {};
}

}  // namespace zorvik::app
