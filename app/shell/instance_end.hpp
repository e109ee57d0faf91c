#pragma once

// The record of an instance's end, which the instance writes as its process ends: a later launch
// with "--quit" that no longer finds the instance it was started for (two started together, the
// other one's quit over before this one looks) tells that end from an instance that never ran.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace zorvik::app {

// The record of the instance `instance_id` in `folder`, the program's own in the runtime folder.
std::filesystem::path instance_end_record(const std::filesystem::path& folder, std::string_view instance_id);

// Writes the time of now (since boot) to `record`, making its folder; nothing is said of a write
// that fails. Any thread, at the very end of the process.
void record_instance_end(const std::filesystem::path& record) noexcept;

// Whether `record` tells an end that came after this process was started.
bool ended_since_this_launch(const std::filesystem::path& record);

// The time `limit` after this process was started (exec'd: the loading of its libraries counts),
// on the steady clock; `limit` from now when the start cannot be read.
std::chrono::steady_clock::time_point this_launch_deadline(std::chrono::nanoseconds limit);

}  // namespace zorvik::app
