#pragma once

// The language of the texts the program does not write itself: the toolkit's own (file dialogs'
// buttons, places and questions) follow the program's French where the system has their French
// catalogue, while the programs it starts for the user keep the user's own language.

#include <filesystem>

#include "app/app_handle.hpp"

namespace zorvik::app {

// Puts French first in the language of translated messages (the variable LANGUAGE) when
// `catalogue` (a French message catalogue of the toolkit) exists and French is not first already.
// Answers what a program started for the user gets back: the user's own LANGUAGE (removed when
// it was not set); empty when nothing changed. Call it before any thread starts.
LaunchEnvironment prefer_french_messages(const std::filesystem::path& catalogue);

}  // namespace zorvik::app
