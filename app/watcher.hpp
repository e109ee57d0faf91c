#pragma once

// The file watcher: a debouncing watcher over the sync roots that exist on disk, which wakes the
// sync loop through `watch_wake` when something changes outside the ".zorvik" metadata folders,
// and the watcher thread that keeps its set of roots in line with the accepted spaces.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/notify.hpp"

namespace zorvik::app {

struct AppState;

// One debounced change: the paths it concerns.
struct DebouncedEvent {
    std::vector<std::string> paths;
};

// What a debouncer hands to its handler at a tick: a non-empty batch of events, or a non-empty
// batch of the watching facility's error texts.
using DebounceBatch = std::expected<std::vector<DebouncedEvent>, std::vector<std::string>>;
using DebounceHandler = std::function<void(const DebounceBatch&)>;

struct DebounceSettings {
    // A path is delivered once this long has passed without a new change to it.
    std::chrono::milliseconds timeout{2000};
    // How often pending changes are examined and delivered.
    std::chrono::milliseconds tick{500};
};

// A debouncing file-system watcher. The handler runs on the watcher's own thread; destroying
// the watcher ends its watches, and the handler is not called any more once it has returned.
class Debouncer {
  public:
    virtual ~Debouncer() = default;
    // Watches the folder and everything below it, including folders created later.
    virtual std::expected<void, std::string> watch_recursive(const std::filesystem::path& root) = 0;
};

using DebouncerFactory = std::function<std::expected<std::unique_ptr<Debouncer>, std::string>(
    const DebounceSettings&, DebounceHandler)>;

// The debouncer of this system, on inotify: one watch per folder, added for new folders as
// they appear (and dropped for folders moved away). Lost events (a queue overflow) count as a
// change of every watched root. Error texts are the system's ("{message} (os error {n})").
std::expected<std::unique_ptr<Debouncer>, std::string> create_inotify_debouncer(
    const DebounceSettings& settings, DebounceHandler handler);

// True when one component of the path ("/"-separated) is exactly ".zorvik".
bool lies_in_metadata_folder(std::string_view path);

// The handler of the watcher thread's debouncers: an error batch is dropped; an event batch
// signals `watch_wake` once at its first path outside a metadata folder.
void on_debounced_events(const DebounceBatch& batch, Notify& watch_wake);

// Components of a root path for comparison: "/" separates, repeated and trailing separators
// and "." do not count, letter case does.
std::vector<std::string> root_components(std::string_view path);

// The watcher state that the watcher thread owns: the debouncer in place and the root set of
// the last rebuild.
class RootWatcher {
  public:
    RootWatcher(std::shared_ptr<Notify> watch_wake, DebounceSettings settings,
                DebouncerFactory factory = create_inotify_debouncer);

    // One cycle: reloads the accepted spaces, keeps the roots that are existing folders, and
    // rebuilds the debouncer only when that set differs from the recorded one.
    void cycle(const AppState& state);

    bool watching() const { return debouncer_ != nullptr; }
    // The recorded root set, as the paths' texts in sorted order.
    std::vector<std::string> recorded_roots() const;

  private:
    std::shared_ptr<Notify> watch_wake_;
    DebounceSettings settings_;
    DebouncerFactory factory_;
    std::unique_ptr<Debouncer> debouncer_;
    std::map<std::vector<std::string>, std::string> recorded_;
};

struct WatcherThreadSettings {
    // Pause between two cycles.
    std::chrono::milliseconds cycle_pause{10000};
    DebounceSettings debounce;
    DebouncerFactory factory = create_inotify_debouncer;
};

// The body of the watcher thread: one cycle at once, then one after each pause, until the stop
// token is triggered (the application never triggers it).
void run_watcher_thread(std::shared_ptr<const AppState> state, std::stop_token stop,
                        WatcherThreadSettings settings = {});

}  // namespace zorvik::app
