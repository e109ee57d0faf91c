#pragma once

// The names of the temporary files beside the program's desktop entries, which no user picks,
// and the clean-up of those that a writer stopped by a kill left.

#include <chrono>
#include <filesystem>
#include <string>

#include "app/entries/own_entry.hpp"

namespace zorvik::app {

// A fresh temporary name beside the entry at `entry`: ".{name}.zorvik-tmp-" and 16 lowercase
// hexadecimal digits, as a path in the entry's folder.
std::string entry_temporary_name(const std::filesystem::path& entry);

// Removes what writing the entry left behind when it was stopped (a kill): the files of the
// temporary names beside it (entry_temporary_name's, and no other name) that are regular files,
// at least kLeftoverAge old, that no writer holds locked, and whose text is the beginning of a
// text of the program's there (for whatever program). A writer's file is never taken: it has no
// name until it is whole where the file system can, it is fresh, and it is locked where the file
// system has locks. Anything else stays; what cannot go is told in a warning line.
inline constexpr std::chrono::seconds kLeftoverAge{60};
void remove_desktop_file_leftovers(const OwnEntry& own);

}  // namespace zorvik::app
