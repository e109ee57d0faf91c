#pragma once

// The installation of an update package by hand, as a command of its own
// (zorvik-fichiers-install, installed beside the program): scripts/install-user runs it, so that
// an installation from a package or a build keeps every rule of the program's own updates (the
// tree's lock, the versions kept, the limits, no link followed).
//   zorvik-fichiers-install --package FICHIER --version VERSION
//   zorvik-fichiers-install --uninstall      (the user's uninstallation, from the installation's own
//                                            current/bin; scripts/run, for the demonstration's update)
//   zorvik-fichiers-install --program-version   (the version of the program of its build, which
//                                               scripts/install-user installs a build as)

#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace zorvik::app {

// The bytes of the package file at `path`, read whole and no further than the size it has when
// opened; "mise à jour trop volumineuse" past the 1 GiB that a download may bring, "paquet de
// mise à jour illisible : …" when it cannot be read. It is opened without waiting and without
// following a link, and refused at once when it is not a regular file (a pipe, a device).
std::expected<std::string, std::string> read_package_file(const std::string& path);

// What a version looks like, for the sentences that refuse one.
inline constexpr std::string_view kVersionForm =
    "une version a la forme MAJEUR.MINEUR.CORRECTIF, suivie ou non de -préversion, comme 0.1.0-beta.5";

// Installs the package for the user running the process (user_install_layout) through
// install_package, or with --uninstall removes the installation through uninstall_versions; this
// process (told by /proc/self) is never taken for a program running from a version, since it may
// run from the very version it removes, and it holds no program's mark. With --program-version
// alone, writes the version of the program built with it (program_version(), which the program
// links as this command does) on a line of `out`. Answers the exit code: 0 installed,
// uninstalled or told (a line saying so on `out`, and one for each entry kept as the user's), 1
// refused or failed, or uninstalled with an entry that could not go (the French sentences on
// `err`), 2 when the arguments are not understood (the usage on `err`) or the version is not one
// (a sentence saying what a version looks like). Texts of the caller are shown escaped.
int run_install_command(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace zorvik::app
