/*
 * Watches the accepted sync roots with inotify and wakes the sync loop when something outside the
 * metadata folders changes. A cycling thread compares the roots that exist with the set recorded
 * last and builds a new debouncer when they differ. The debouncer's own thread reads kernel
 * events, holds each path back for the timeout and hands batches to a handler, which filters them
 * and notifies `watch_wake`. The folder map, the waiting changes and the errors are shared between
 * the two threads under one mutex.
 */
#include "app/loop/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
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
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "api/log.hpp"
#include "app/contexts.hpp"
#include "app/state.hpp"
#include "sync/root/internal_error.hpp"
#include "sync/root/io.hpp"

namespace zorvik::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWatcherTarget = "zorvik_drive_lib::watcher";

// IN_ONLYDIR makes the call fail for anything but a folder, and IN_EXCL_UNLINK silences files that
// were deleted but are still open.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR | IN_EXCL_UNLINK;

// Stored paths carry no trailing slash, which the exact and prefix comparisons in `drop_tree` rely
// on: "/a/b//" becomes "/a/b", while "/" stays as it is.
std::string strip_trailing_separators(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
}

// The check avoids a double slash below the volume root: "/" and "a" give "/a".
std::string child_path(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (!out.ends_with('/')) out.push_back('/');
    out.append(name);
    return out;
}

constexpr std::string_view kMetadataFolder = ".zorvik";

// Failures that ordinary activity causes, such as a folder deleted or made unreadable between its
// listing and its watch. `add_one` passes over these silently and reports the others, such as
// ENOSPC at the watch limit.
bool vanished(int code) {
    return code == ENOENT || code == ENOTDIR || code == EACCES || code == ELOOP;
}

// Owns both descriptors once constructed. The handler runs on this object's thread, so it must not
// destroy the object: the destructor would then join its own thread.
class InotifyDebouncer final : public Debouncer {
  public:
    InotifyDebouncer(int inotify_fd, int stop_fd, DebounceSettings settings, DebounceHandler handler,
                     AddWatch add_watch)
        : fd_(inotify_fd),
          stop_fd_(stop_fd),
          settings_(settings),
          handler_(std::move(handler)),
          add_watch_(std::move(add_watch)),
          pending_(settings.timeout) {
        // Started in the body, after every member is initialised, because `run` uses them at once.
        thread_ = std::thread([this] { run(); });
    }

    ~InotifyDebouncer() override {
        // An eventfd takes an 8-byte value; a non-zero count makes `stop_fd_` readable, which ends
        // the poll without waiting for the tick.
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        // Joined before the descriptors are closed, so the thread cannot poll or read a number
        // that has been closed or reused.
        thread_.join();
        ::close(fd_);
        ::close(stop_fd_);
    }

    std::expected<void, std::string> watch_recursive(const std::filesystem::path& root) override {
        const std::string path = strip_trailing_separators(root.string());
        // Held for the whole walk: events read meanwhile wait in `handle` until the folder map is
        // filled in, instead of being dropped as unknown.
        std::lock_guard lock(mutex_);
        // Only a failure on the root itself is returned, and it leaves the map and the root list
        // untouched. Failures further down go to `errors_` and reach the handler at a tick.
        const int wd = add_watch_(fd_, path.c_str(), kWatchMask);
        if (wd < 0) return std::unexpected(sync::os_error_text(errno));
        dirs_[wd] = path;
        add_below(path);
        roots_.push_back(path);
        // Whatever changed before the watch started is unknown: the root counts as changed.
        pending_.record(path, Clock::now());
        return {};
    }

  private:
    // Watches every folder below `top` (already watched), never going through links nor into
    // metadata folders. Folders that vanish or cannot be read meanwhile are skipped; a folder
    // that cannot be watched for another reason (the watch limit) is reported and skipped, and
    // the walk goes on. Runs under `mutex_`.
    void add_below(const std::string& top) {
        // An explicit stack replaces recursion, so deep trees do not consume call stack.
        std::vector<std::string> stack{top};
        while (!stack.empty()) {
            const std::string dir = std::move(stack.back());
            stack.pop_back();
            // Listed after the watch is in place: a folder created meanwhile is either listed
            // here or reported by the watch.
            DIR* listing = ::opendir(dir.c_str());
            if (listing == nullptr) continue;
            while (const dirent* entry = ::readdir(listing)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == ".." || name == kMetadataFolder) continue;
                // A symbolic link is listed as DT_LNK, so it is not taken for a folder even when
                // it points to one.
                bool is_dir = entry->d_type == DT_DIR;
                // Some file systems do not fill in the type; the entry is then examined itself,
                // without following a link.
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    is_dir = ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(st.st_mode);
                }
                if (!is_dir) continue;
                std::string child = child_path(dir, name);
                if (add_one(child)) stack.push_back(std::move(child));
            }
            ::closedir(listing);
        }
    }

    // Watches one folder below a root, without following a link there. Runs under `mutex_`.
    bool add_one(const std::string& dir) {
        // IN_DONT_FOLLOW covers a folder replaced by a link after it was listed.
        const int wd = add_watch_(fd_, dir.c_str(), kWatchMask | IN_DONT_FOLLOW);
        if (wd < 0) {
            // Saved first, because formatting the message may change errno.
            const int code = errno;
            if (!vanished(code)) errors_.push_back(fmt::format("{}: {}", dir, sync::os_error_text(code)));
            return false;
        }
        // The kernel returns the same descriptor for a folder already watched, so adding it twice
        // only rewrites its path.
        dirs_[wd] = dir;
        return true;
    }

    // Stops watching a folder moved away and everything below it. Runs under `mutex_`.
    void drop_tree(const std::string& top) {
        // The slash keeps siblings apart: dropping "/a/b" also drops "/a/b/c" but not "/a/bc".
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

    // Turns one kernel event into a waiting change and keeps the watched tree in step with folders
    // that appear or move.
    void handle(const inotify_event& event, std::string_view name, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        // Tested before the lookup, since an overflow event carries descriptor -1 and belongs to
        // no folder.
        if (event.mask & IN_Q_OVERFLOW) {
            // Changes were lost: every root may have changed.
            for (const std::string& root : roots_) pending_.record(root, now);
            return;
        }
        const auto dir = dirs_.find(event.wd);
        // Events still queued for a watch that `drop_tree` removed end here, including the
        // IN_IGNORED that the removal itself produces.
        if (dir == dirs_.end()) return;
        if (event.mask & IN_IGNORED) {
            dirs_.erase(dir);
            return;
        }
        // An event about the watched folder itself has no name and counts as a change of that
        // folder.
        const std::string path = name.empty() ? dir->second : child_path(dir->second, name);
        pending_.record(path, now);
        if (!(event.mask & IN_ISDIR) || name.empty() || name == kMetadataFolder) return;
        if (event.mask & IN_MOVED_FROM) {
            // A watch follows the folder, not its path, so after a move the stored paths would be
            // wrong. A move inside the root is picked up again by IN_MOVED_TO under the new path.
            drop_tree(path);
        } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            // Watch first, then list. Files put in the folder before its watch existed have no
            // event of their own, but the folder's path was recorded above, so the change is still
            // delivered.
            if (add_one(path)) add_below(path);
        }
    }

    // Drains the queue until the non-blocking read reports EAGAIN. One read returns whole events
    // only, so none is split between two buffers.
    void read_events() {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) report(sync::os_error_text(errno));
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
                // Events vary in length: a 16-byte header with `len` 16 moves the offset by 32.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
        }
    }

    void report(std::string text) {
        std::lock_guard lock(mutex_);
        errors_.push_back(std::move(text));
    }

    // Takes what is due under the lock but calls the handler after releasing it, so a slow handler
    // does not hold up `watch_recursive`.
    void deliver(Clock::time_point now) {
        std::vector<DebouncedEvent> events;
        std::vector<std::string> errors;
        {
            std::lock_guard lock(mutex_);
            events = pending_.take_due(now);
            errors.swap(errors_);
        }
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
            try {
                // Rounded up: with 0.4 ms left, rounding down would give a zero timeout and spin
                // until the tick.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
                std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
                // Clamped at zero because poll takes a negative timeout as an endless wait.
                const int ready =
                    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(0, wait.count())));
                if (ready < 0 && errno != EINTR) report(sync::os_error_text(errno));
                // Stop is checked before reading, and changes still held back are not delivered.
                if (ready > 0 && (fds[1].revents & POLLIN)) return;
                if (ready > 0 && (fds[0].revents & POLLIN)) read_events();
                const auto now = Clock::now();
                if (now >= next_tick) {
                    deliver(now);
                    // Counted from now, so a late tick is not followed by a burst of catch-up
                    // ticks.
                    next_tick = now + settings_.tick;
                }
            } catch (...) {
                // Nothing may end the delivery thread: what escaped goes to the handler as an
                // error, and the changes it may have lost count as changes of every root.
                try {
                    std::string text = sync::internal_error_text();
                    std::lock_guard lock(mutex_);
                    errors_.push_back(std::move(text));
                    for (const std::string& root : roots_) pending_.record(root, Clock::now());
                } catch (...) {
                }
                next_tick = Clock::now() + settings_.tick;
            }
        }
    }

    const int fd_;
    const int stop_fd_;
    const DebounceSettings settings_;
    const DebounceHandler handler_;
    const AddWatch add_watch_;

    // Shared by the delivery thread and `watch_recursive`: the watched folders by watch
    // descriptor, the roots, the changes held back and the errors to deliver at the next tick.
    std::mutex mutex_;
    std::unordered_map<int, std::string> dirs_;
    std::vector<std::string> roots_;
    DebounceQueue pending_;
    std::vector<std::string> errors_;

    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Debouncer>, std::string> create_inotify_debouncer(
    const DebounceSettings& settings, DebounceHandler handler) {
    return create_inotify_debouncer_using(settings, std::move(handler), ::inotify_add_watch);
}

std::expected<std::unique_ptr<Debouncer>, std::string> create_inotify_debouncer_using(
    const DebounceSettings& settings, DebounceHandler handler, AddWatch add_watch) {
    // Non-blocking mode is required by `read_events`, which reads until nothing is left.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(sync::os_error_text(errno));
    const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd < 0) {
        // Saved before `close`, which may overwrite errno.
        const int code = errno;
        ::close(fd);
        return std::unexpected(sync::os_error_text(code));
    }
    try {
        // On success the object owns both descriptors. If its constructor throws, its destructor
        // does not run, so they are closed here.
        return std::make_unique<InotifyDebouncer>(fd, stop_fd, settings, std::move(handler),
                                                  std::move(add_watch));
    } catch (const std::system_error& error) {  // the delivery thread could not be started
        ::close(fd);
        ::close(stop_fd);
        return std::unexpected(std::string(error.what()));
    }
}

// The first time is kept, so a path that changes constantly still comes out. With a timeout of 2
// s, changes at 0 s and 1.5 s are due together at 2 s.
void DebounceQueue::record(const std::string& path, Clock::time_point at) {
    // A change to a path already waiting joins its wait.
    first_change_.try_emplace(path, at);
}

// Removes what it returns, so a later change to the same path starts a new wait.
std::vector<DebouncedEvent> DebounceQueue::take_due(Clock::time_point now) {
    std::vector<DebouncedEvent> due;
    for (auto it = first_change_.begin(); it != first_change_.end();) {
        if (now - it->second >= timeout_) {
            due.push_back(DebouncedEvent{{it->first}});
            it = first_change_.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

// Compares whole components: "/a/.zorvik/tmp" matches, "/a/.zorvik2" does not.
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

// `error_logged` belongs to the caller and lasts across batches, so one debouncer logs at most one
// warning. The first path outside the metadata folders is enough, since one wake-up covers the
// batch.
void on_debounced_events(const DebounceBatch& batch, Notify& watch_wake, bool& error_logged) {
    if (!batch) {
        if (!error_logged && !batch.error().empty()) {
            log::get(kWatcherTarget)
                ->warn("surveillance incomplète: {}; scan périodique toutes les cinq minutes",
                       batch.error().front());
            error_logged = true;
        }
        return;
    }
    for (const DebouncedEvent& event : *batch) {
        for (const std::string& path : event.paths) {
            if (lies_in_metadata_folder(path)) continue;
            watch_wake.notify();
            return;
        }
    }
}

// Gives different spellings of a path the same key: "/a//b/./c/" becomes "/", "a", "b", "c". A "."
// is kept only as the first component, and ".." is not resolved.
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
        // With the error code, a root that is missing or cannot be examined is left out instead of
        // throwing. When it returns, the set differs and the watches are rebuilt.
        if (std::filesystem::is_directory(context.root_path, ec)) {
            roots.emplace(root_components(context.root_path), context.root_path);
        }
    }
    if (roots.empty()) {
        debouncer_.reset();
        // Cleared so that the same roots count as a new set when they come back.
        recorded_.clear();
        return;
    }
    // Only the keys are compared, so a root that is merely spelled differently does not cause a
    // rebuild.
    const bool same = roots.size() == recorded_.size() &&
                      std::equal(roots.begin(), roots.end(), recorded_.begin(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; });
    if (same) return;

    auto logger = log::get(kWatcherTarget);
    // The handler shares ownership of the wake-up object, which the delivery thread uses, and its
    // flag starts afresh with each debouncer.
    auto created =
        factory_(settings_, [wake = watch_wake_, error_logged = false](const DebounceBatch& batch) mutable {
            on_debounced_events(batch, *wake, error_logged);
        });
    // Recorded whatever happens next: a failure is tried again only when the set changes.
    recorded_ = roots;
    if (!created) {
        logger->warn("watcher: {}", created.error());
        return;
    }
    std::size_t watched = 0;
    for (const auto& [key, path] : roots) {
        if (auto done = (*created)->watch_recursive(path); !done) {
            logger->warn("surveillance de {} impossible: {}; scan périodique toutes les cinq minutes", path,
                         done.error());
        } else {
            ++watched;
        }
    }
    if (watched == 0) return;
    logger->info("surveillance active sur {} dossier(s)", watched);
    // The new watches are already in place when the assignment destroys the previous debouncer and
    // joins its thread, so there is no gap between them.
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
            // Nothing may end the thread: the failure is logged and the next cycle tries again.
            try {
                log::get(kWatcherTarget)->error("watcher: {}", sync::internal_error_text());
            } catch (...) {
            }
        }
        std::unique_lock lock(mutex);
        // The predicate stays false, so a spurious wake-up does not shorten the pause; a stop
        // request ends it at once. The mutex protects no data and is there because the wait needs
        // a lock.
        pause.wait_for(lock, stop, settings.cycle_pause, [] { return false; });
    }
}

}  // namespace zorvik::app
