#pragma once

// The version the program reports (its application configuration, hence the update status and the
// updater's comparisons). It is a build setting, compiled alone into its own object so that a
// test or demonstration build can link the same program again under the next version
// (zorvik-fichiers-next, offered as an update) without building anything else twice.

#include <string_view>

namespace zorvik::app {

std::string_view program_version();

}  // namespace zorvik::app
