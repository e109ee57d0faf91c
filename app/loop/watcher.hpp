#pragma once

// The file watcher: a debouncing watcher over the sync roots that exist on disk, which wakes the
// sync loop through `watch_wake` when something changes outside the ".zorvik" metadata folders,
// and the watcher thread that keeps its set of roots in line with the accepted spaces.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/loop/notify.hpp"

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
    // A path is delivered once this long has passed since its first change not yet delivered.
    std::chrono::milliseconds timeout{2000};
    // How often pending changes are examined and delivered.
    std::chrono::milliseconds tick{500};
};

// The changes a debouncer holds back. A path waits `timeout` from its first change not yet
// delivered; later changes join that wait instead of restarting it, so that a file that keeps
// changing is still delivered every `timeout` or so.
class DebounceQueue {
  public:
    using Clock = std::chrono::steady_clock;

    explicit DebounceQueue(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    void record(const std::string& path, Clock::time_point at);
    // The paths whose wait has ended at `now`, one event each, in path order; they leave the
    // queue, and a later change starts a new wait.
    std::vector<DebouncedEvent> take_due(Clock::time_point now);
    bool empty() const { return first_change_.empty(); }

  private:
    std::chrono::milliseconds timeout_;
    std::map<std::string, Clock::time_point> first_change_;
};

// A debouncing file-system watcher. The handler runs on the watcher's own thread; destroying
// the watcher ends its watches, and the handler is not called any more once it has returned.
class Debouncer {
  public:
    virtual ~Debouncer() = default;
    // Watches the folder and everything below it, including folders created later, except the
    // ".zorvik" metadata folders. Fails only when the folder itself cannot be watched; a folder
    // below it that cannot be watched (the system's limit on watches reached) is reported to
    // the handler as an error and the others stay watched. A root whose watch starts counts as
    // changed, since what happened in it before is unknown.
    virtual std::expected<void, std::string> watch_recursive(const std::filesystem::path& root) = 0;
};

using DebouncerFactory = std::function<std::expected<std::unique_ptr<Debouncer>, std::string>(
    const DebounceSettings&, DebounceHandler)>;

// The debouncer of this system, on inotify: one watch per folder, added for new folders as
// they appear (and dropped for folders moved away). Lost events (a queue overflow) count as a
// change of every watched root. Error texts are the system's ("{message} (os error {n})"),
// after the folder's path for a folder below a root.
std::expected<std::unique_ptr<Debouncer>, std::string> create_inotify_debouncer(
    const DebounceSettings& settings, DebounceHandler handler);

// Stands in for inotify_add_watch (same arguments; -1 with errno set on failure), so that a test
// can make a watch fail as the system's limit on watches does.
using AddWatch = std::function<int(int inotify_fd, const char* path, std::uint32_t mask)>;
std::expected<std::unique_ptr<Debouncer>, std::string> create_inotify_debouncer_using(
    const DebounceSettings& settings, DebounceHandler handler, AddWatch add_watch);

// True when one component of the path ("/"-separated) is exactly ".zorvik".
bool lies_in_metadata_folder(std::string_view path);

// The handler of the watcher thread's debouncers: an event batch signals `watch_wake` once at
// its first path outside a metadata folder. An error batch wakes nothing; the first one that a
// debouncer delivers is logged (`error_logged` remembers it), later ones are not, so that a
// watch limit reached folder after folder gives one line.
void on_debounced_events(const DebounceBatch& batch, Notify& watch_wake, bool& error_logged);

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
