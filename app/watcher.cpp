/*
 * Turns inotify events on the sync roots into wake-ups of a shared `Notify`. `run_watcher_thread`
 * calls `RootWatcher::cycle` at intervals, which builds a new debouncer whenever the set of
 * existing roots changes. Each inotify debouncer runs its own thread, which reads kernel events,
 * keeps the latest change time of each path, and hands over the paths that have been quiet long
 * enough. That batch reaches `on_debounced_events`, which leaves out metadata folders and
 * notifies. The table of watched folders is shared between the thread that adds roots and the
 * delivery thread, under one mutex.
 */
#include "app/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "api/log.hpp"
#include "app/contexts.hpp"
#include "app/state.hpp"
#include "sync/io.hpp"

namespace zorvik::app {
namespace {

using Clock = std::chrono::steady_clock;

// Opening and reading are left out, so the walk's own listing of folders raises no event.
// IN_ONLYDIR makes a path that is no longer a folder fail with ENOTDIR, and IN_EXCL_UNLINK
// silences files already unlinked but still held open.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR | IN_EXCL_UNLINK;

// "/data//" gives "/data", while "/" stays as it is.
std::string strip_trailing_separators(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
}

// The separator is added only when missing, so that a child of "/" is "/a" and not "//a";
// `drop_tree` relies on one spelling per path.
std::string child_path(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (!out.ends_with('/')) out.push_back('/');
    out.append(name);
    return out;
}

// Owns both descriptors and the delivery thread once constructed. `dirs_` mirrors the kernel's
// watches: an event carries only a watch descriptor and a name, and the path is rebuilt from this
// table.
class InotifyDebouncer final : public Debouncer {
  public:
    InotifyDebouncer(int inotify_fd, int stop_fd, DebounceSettings settings, DebounceHandler handler)
        : fd_(inotify_fd), stop_fd_(stop_fd), settings_(settings), handler_(std::move(handler)) {
        // Started in the body, when every other member is initialised, since `run` uses them at
        // once.
        thread_ = std::thread([this] { run(); });
    }

    // The order matters: the thread is woken through the eventfd, which takes 8-byte writes, then
    // joined, and only then are the descriptors it polls closed. Changes still pending are
    // dropped, not delivered.
    ~InotifyDebouncer() override {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
        ::close(fd_);
        ::close(stop_fd_);
    }

    std::expected<void, std::string> watch_recursive(const std::filesystem::path& root) override {
        const std::string path = strip_trailing_separators(root.string());
        // Held for the whole walk: an event from a watch just added waits in `handle` until its
        // folder is in `dirs_`, instead of being taken for an unknown one.
        std::lock_guard lock(mutex_);
        std::vector<int> added;
        if (auto done = add_tree(path, /*follow_top=*/true, added); !done) {
            // Leave nothing of a root that is only partly watched.
            for (int wd : added) {
                ::inotify_rm_watch(fd_, wd);
                dirs_.erase(wd);
            }
            return std::unexpected(sync::os_error_text(done.error()));
        }
        // Recorded only once the whole tree is watched; a queue overflow marks these paths as
        // changed.
        roots_.push_back(path);
        return {};
    }

  private:
    // Watches `top` and every folder below it, never going through links below the top. Folders
    // that vanish or cannot be read meanwhile are skipped; any other failure ends the walk with
    // its errno. `added` receives the watches that did not exist before. Runs under `mutex_`.
    std::expected<void, int> add_tree(const std::string& top, bool follow_top, std::vector<int>& added) {
        // An explicit stack instead of recursion, so that deep trees do not use up the call stack.
        // Only the top may be followed through a link; what is pushed later carries false.
        std::vector<std::pair<std::string, bool>> stack{{top, follow_top}};
        bool first = true;
        while (!stack.empty()) {
            auto [dir, follow] = std::move(stack.back());
            stack.pop_back();
            const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask | (follow ? 0u : IN_DONT_FOLLOW));
            if (wd < 0) {
                const int code = errno;
                const bool vanished = code == ENOENT || code == ENOTDIR || code == EACCES || code == ELOOP;
                // The top folder must be watchable, whatever the error; below it, a folder that
                // went away or is closed to us is passed over.
                if (first || !vanished) return std::unexpected(code);
                continue;
            }
            first = false;
            // The kernel returns the existing descriptor for a folder already watched. With roots
            // "/a" and "/a/b", the second walk finds the watches of the first and leaves them out
            // of `added`, so undoing a failed second root does not remove them.
            if (dirs_.find(wd) == dirs_.end()) added.push_back(wd);
            dirs_[wd] = dir;

            // Listed after the watch is in place: a folder created meanwhile is either listed
            // here or reported by the watch.
            DIR* listing = ::opendir(dir.c_str());
            if (listing == nullptr) continue;
            while (const dirent* entry = ::readdir(listing)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                bool is_dir = entry->d_type == DT_DIR;
                // Some file systems give no type in the listing, so it is asked for; links are not
                // followed here either.
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    is_dir = ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(st.st_mode);
                }
                if (is_dir) stack.emplace_back(child_path(dir, name), false);
            }
            ::closedir(listing);
        }
        return {};
    }

    // Stops watching a folder moved away and everything below it. Runs under `mutex_`.
    void drop_tree(const std::string& top) {
        // The slash keeps siblings apart: dropping "/r/a" takes "/r/a/x" but not "/r/ab".
        const std::string prefix = top + "/";
        for (auto it = dirs_.begin(); it != dirs_.end();) {
            if (it->second == top || it->second.starts_with(prefix)) {
                ::inotify_rm_watch(fd_, it->first);
                it = dirs_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Overwriting the time restarts the path's quiet period, so a file written continuously is
    // held back until the writing pauses.
    void record(const std::string& path, Clock::time_point now) { pending_[path] = now; }

    // Turns one event into a pending path, then keeps the watches in step with folders that appear
    // or move away.
    void handle(const inotify_event& event, std::string_view name, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        // Tested before the lookup because an overflow event belongs to no watch: its descriptor
        // is -1.
        if (event.mask & IN_Q_OVERFLOW) {
            // Changes were lost: every root may have changed.
            for (const std::string& root : roots_) record(root, now);
            return;
        }
        const auto dir = dirs_.find(event.wd);
        // Events already queued when their watch was dropped still arrive, and no longer have a
        // path.
        if (dir == dirs_.end()) return;
        // The kernel has already removed this watch, after a deletion or our own removal; only the
        // table entry remains to be erased.
        if (event.mask & IN_IGNORED) {
            dirs_.erase(dir);
            return;
        }
        // An empty name means the event concerns the watched folder itself.
        const std::string path = name.empty() ? dir->second : child_path(dir->second, name);
        record(path, now);
        if (!(event.mask & IN_ISDIR) || name.empty()) return;
        // Renaming "/r/a" to "/r/b" arrives as two events: the first drops the watches under the
        // old path, the second adds them again under the new one. Without the drop, later events
        // would be told with the old path.
        if (event.mask & IN_MOVED_FROM) {
            drop_tree(path);
        } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            std::vector<int> added;
            // What was put in the folder before its watch existed raises no event of its own; the
            // folder's path, recorded above, stands for it.
            if (auto done = add_tree(path, /*follow_top=*/false, added); !done) {
                const bool vanished =
                    done.error() == ENOENT || done.error() == ENOTDIR || done.error() == ELOOP;
                // Here the new folder is the top of the walk, so a refused access comes back as a
                // failure and is reported, unlike one met deeper down.
                if (!vanished) errors_.push_back(sync::os_error_text(done.error()));
            }
        }
    }

    void read_events() {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer;
        for (;;) {
            // The descriptor does not block: the loop drains the queue and leaves at EAGAIN.
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) errors_.push_back(sync::os_error_text(errno));
                return;
            }
            if (n == 0) return;
            const auto now = Clock::now();
            for (ssize_t offset = 0; offset < n;) {
                inotify_event event{};
                std::memcpy(&event, buffer.data() + offset, sizeof event);
                const char* name = buffer.data() + offset + sizeof(inotify_event);
                // The name is padded with NULs up to `len`.
                const std::size_t name_length = event.len > 0 ? ::strnlen(name, event.len) : 0;
                handle(event, std::string_view(name, name_length), now);
                // The padded length counts, not the name's: "a.txt" padded to 16 bytes after a
                // 16-byte header advances by 32, though the name is 5 long.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
        }
    }

    // Hands over the paths quiet for `timeout`, each as its own event, then the errors gathered
    // since the last tick. With 2000 ms and 500 ms ticks, a path changed at 0 s and again at 1.3 s
    // is due from 3.3 s and goes out at the next tick. `mutex_` is not held while the handler
    // runs.
    void deliver(Clock::time_point now) {
        std::vector<DebouncedEvent> events;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (now - it->second >= settings_.timeout) {
                events.push_back(DebouncedEvent{{it->first}});
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<std::string> errors;
        // Taken out before the calls, so nothing is handed over twice, even when the handler
        // throws.
        errors.swap(errors_);
        try {
            if (!events.empty()) handler_(DebounceBatch(std::move(events)));
            if (!errors.empty()) handler_(DebounceBatch(std::unexpect, std::move(errors)));
        } catch (...) {
            // A handler's failure must not end the watcher.
        }
    }

    void run() {
        auto next_tick = Clock::now() + settings_.tick;
        for (;;) {
            // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the tick. A tick
            // already past is clamped to 0 below, as a negative timeout would make poll wait
            // without limit.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
            std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
            const int ready =
                ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(0, wait.count())));
            if (ready < 0 && errno != EINTR) errors_.push_back(sync::os_error_text(errno));
            // Looked at before the events, so that a busy folder cannot delay the stop.
            if (ready > 0 && (fds[1].revents & POLLIN)) return;
            if (ready > 0 && (fds[0].revents & POLLIN)) read_events();
            const auto now = Clock::now();
            // Checked after every wake-up, not only on a timeout: a steady flow of events would
            // otherwise hold back delivery.
            if (now >= next_tick) {
                deliver(now);
                next_tick = now + settings_.tick;
            }
        }
    }

    const int fd_;
    const int stop_fd_;
    const DebounceSettings settings_;
    const DebounceHandler handler_;

    // The watched folders by watch descriptor, and the roots: the delivery thread adds and drops
    // folders as they come and go while `watch_recursive` adds roots.
    std::mutex mutex_;
    std::unordered_map<int, std::string> dirs_;
    std::vector<std::string> roots_;

    // Touched by the delivery thread only: the time of each path's latest change, and the
    // errors to deliver at the next tick.
    std::map<std::string, Clock::time_point> pending_;
    std::vector<std::string> errors_;

    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Debouncer>, std::string> create_inotify_debouncer(
    const DebounceSettings& settings, DebounceHandler handler) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(sync::os_error_text(errno));
    const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd < 0) {
        // Saved first, since close may change errno.
        const int code = errno;
        ::close(fd);
        return std::unexpected(sync::os_error_text(code));
    }
    // When the constructor throws, the destructor does not run, so the descriptors are closed
    // here.
    try {
        return std::make_unique<InotifyDebouncer>(fd, stop_fd, settings, std::move(handler));
    } catch (const std::system_error& error) {  // the delivery thread could not be started
        ::close(fd);
        ::close(stop_fd);
        return std::unexpected(std::string(error.what()));
    }
}

// Compares whole components: "/r/.zorvik/db" matches, "/r/.zorvik2" does not.
bool lies_in_metadata_folder(std::string_view path) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(pos, end - pos) == ".zorvik") return true;
        pos = end + 1;
    }
    return false;
}

void on_debounced_events(const DebounceBatch& batch, Notify& watch_wake) {
    if (!batch) return;
    for (const DebouncedEvent& event : *batch) {
        for (const std::string& path : event.paths) {
            if (lies_in_metadata_folder(path)) continue;
            // The signal carries no path, so one is enough for the whole batch.
            watch_wake.notify();
            return;
        }
    }
}

// "/home//a/./b/" gives "/", "home", "a", "b". A leading "." is kept in a relative path, so "./a"
// and "a" differ.
std::vector<std::string> root_components(std::string_view path) {
    std::vector<std::string> out;
    if (path.starts_with('/')) out.emplace_back("/");
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && (part != "." || out.empty())) out.emplace_back(part);
        pos = end + 1;
    }
    return out;
}

RootWatcher::RootWatcher(std::shared_ptr<Notify> watch_wake, DebounceSettings settings,
                         DebouncerFactory factory)
    : watch_wake_(std::move(watch_wake)), settings_(settings), factory_(std::move(factory)) {}

// The order is that of the components, not of the texts: "/a/b" comes before "/a-b".
std::vector<std::string> RootWatcher::recorded_roots() const {
    std::vector<std::string> out;
    for (const auto& [key, path] : recorded_) out.push_back(path);
    return out;
}

void RootWatcher::cycle(const AppState& state) {
    // Sorted by components; the first text of a root in list order stands for it.
    std::map<std::vector<std::string>, std::string> roots;
    for (const SyncContext& context : load_active_contexts(state).accepted) {
        std::error_code ec;
        // The error code form answers false instead of throwing. A root that is missing now
        // changes the set when it appears, which rebuilds the debouncer at that cycle.
        if (std::filesystem::is_directory(context.root_path, ec)) {
            roots.emplace(root_components(context.root_path), context.root_path);
        }
    }
    if (roots.empty()) {
        debouncer_.reset();
        // Cleared so that the same roots, when they come back, count as a change.
        recorded_.clear();
        return;
    }
    // Sizes are compared first because `std::equal` reads as many recorded entries as there are
    // roots. Only keys count: "/data/x" respelled "/data/x/" rebuilds nothing.
    const bool same = roots.size() == recorded_.size() &&
                      std::equal(roots.begin(), roots.end(), recorded_.begin(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; });
    if (same) return;

    auto logger = log::get("zorvik_drive_lib::watcher");
    // The handler holds its own share of the `Notify`, which therefore lives as long as the
    // debouncer that signals it.
    auto created = factory_(
        settings_, [wake = watch_wake_](const DebounceBatch& batch) { on_debounced_events(batch, *wake); });
    // Recorded whatever happens next: a failure is tried again only when the set changes.
    recorded_ = roots;
    if (!created) {
        logger->warn("watcher: {}", created.error());
        return;
    }
    std::size_t watched = 0;
    for (const auto& [key, path] : roots) {
        // A root that fails is logged and does not keep the others from being watched.
        if (auto done = (*created)->watch_recursive(path); !done) {
            logger->warn("surveillance de {} impossible: {}; scan périodique toutes les cinq minutes", path,
                         done.error());
        } else {
            ++watched;
        }
    }
    if (watched == 0) return;
    logger->info("surveillance active sur {} dossier(s)", watched);
    // The former debouncer works until this point; its destruction here waits for its thread to
    // end.
    debouncer_ = std::move(*created);
}

void run_watcher_thread(std::shared_ptr<const AppState> state, std::stop_token stop,
                        WatcherThreadSettings settings) {
    RootWatcher watcher(state->watch_wake, settings.debounce, std::move(settings.factory));
    std::mutex mutex;
    std::condition_variable_any pause;
    while (!stop.stop_requested()) {
        try {
            watcher.cycle(*state);
        } catch (...) {
            // Nothing may end the thread: the next cycle tries again.
        }
        std::unique_lock lock(mutex);
        // The predicate is always false, so only the elapsed pause or a stop request ends the
        // wait; the mutex is there for the wait alone and guards no data.
        pause.wait_for(lock, stop, settings.cycle_pause, [] { return false; });
    }
}

}  // namespace zorvik::app
