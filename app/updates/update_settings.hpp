#pragma once

// The updater's settings fixed when the program is built: the CMake cache variables
// ZORVIK_UPDATE_ENDPOINT (address of the manifest) and ZORVIK_UPDATE_PUBLIC_KEY (Base64 of the
// minisign public key file that signs the packages). Without a release key the key is a
// placeholder that the updater refuses. Nothing at run time replaces them, except in builds
// configured with ZORVIK_UPDATE_SETTINGS_FROM_ENV (the test preset only), where
// ZORVIK_TEST_UPDATE_ENDPOINT and ZORVIK_TEST_UPDATE_PUBLIC_KEY do, so that a test can point the
// real program at its own server and key, ZORVIK_TEST_LATE_MARK_GRACE_MS sets how long the
// installer waits for a program's late mark (RunningCheck::late_mark_grace),
// ZORVIK_TEST_KILL_AT a step where the install command kills itself while it installs or
// uninstalls, ZORVIK_TEST_RENAME_FLAGS=refused has it work as on NFS, where renameat2 takes no
// flags, ZORVIK_TEST_PAUSE_AT a step of the program where it stops itself, and ZORVIK_TEST_HOLD_AT
// one where the thread that reaches it then stays (test_pause).

#include <string_view>

namespace zorvik::app {

std::string_view built_update_endpoint();
std::string_view built_update_public_key();
bool update_settings_from_environment();

}  // namespace zorvik::app
