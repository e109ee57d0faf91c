#pragma once

// Commands of the application status, the pause setting and the immediate retry.

#include <string>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/commands/command_frame.hpp"
#include "app/state.hpp"

namespace zorvik::app {

// `get_app_status`: whether the session restore still runs, who is signed in, whether the
// choice of spaces is done and, while another session of the user runs the program, the notice
// that says so (`other_session`: {"title", "note"}, null otherwise), as
// {"finder_integration", "finder_legacy_folders", "server_url", "signed_in", "user_email",
// "user_name", "onboarding_done", "resume_pending", "other_session"}. Never fails: unreadable
// settings read as absent. Runs beside a pass.
nlohmann::ordered_json get_app_status(AppState& state);

// `get_sync_status`: the last published status, null before the first publication.
CommandResult get_sync_status(AppState& state);

// `get_paused`: true only when the stored value is exactly "1"; a failed read is false.
bool get_paused(AppState& state);

// `set_paused`: stops the running pass, stores "1" or "0", publishes at once what holds until
// the next pass ("paused"; on resume "syncing" only when a pass will run, see
// `publish_coming_status`) and wakes the loop. Fails with the store's text when the value
// cannot be written; then nothing is published and the loop is not woken.
CommandResult set_paused(AppState& state, AppHandle& handle, bool paused);

// `sync_now`: deletes the transfer retry records of every enabled space so that the next pass
// tries those transfers at once, then wakes the loop. Stops at the first space whose store
// cannot be opened or cleared (spaces already cleared stay cleared; the loop is not woken).
CommandResult sync_now(AppState& state);

}  // namespace zorvik::app
