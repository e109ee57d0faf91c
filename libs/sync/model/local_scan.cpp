#include "sync/model/local_scan.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "sync/root/content_hash.hpp"
#include "sync/root/big_memory.hpp"
#include "sync/root/names.hpp"
#include "sync/root/worker_pool.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync {

namespace {

constexpr std::array<std::string_view, 13> kForbiddenEndings = {
    ".app", ".bat", ".cmd", ".com", ".dll", ".dmg", ".exe", ".msi", ".ps1", ".scr", ".sh", ".so", ".vbs"};

bool is_cancelled(const std::shared_ptr<std::atomic<bool>>& cancel) {
    return cancel && cancel->load(std::memory_order_relaxed);
}

IoError walk_cancelled() { return IoError::of_kind(IoErrorKind::Interrupted, kWalkCancelledText); }

// What ends a walk early: the engine's cancel flag and, for a walk started ahead of its use,
// the pass giving it up.
struct WalkStop {
    const std::shared_ptr<std::atomic<bool>>& cancel;
    const std::atomic<bool>* abandoned = nullptr;

    bool operator()() const {
        return is_cancelled(cancel) || (abandoned != nullptr && abandoned->load(std::memory_order_relaxed));
    }
};

bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
    if (text.size() < lower_suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - lower_suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (ascii_lower(tail[i]) != lower_suffix[i]) return false;
    }
    return true;
}

// Nanoseconds since 1970 in steps of 100, 0 before 1970; a time too far ahead to count in
// nanoseconds (after 2262) stays at the largest such count.
std::expected<std::int64_t, IoError> item_mtime_ns(const Metadata& metadata) {
    if (!metadata.modified) {
        return std::unexpected(IoError::other("heure de modification indisponible"));
    }
    if (metadata.modified->sec < 0) return 0;
    if (auto ns = local_mtime_ns(metadata)) return *ns;
    return kLatestMtimeNs;
}

}  // namespace

bool has_forbidden_ending(std::string_view rel_path) {
    // Lower-casing an ASCII text is letter by letter; anything else takes the full Unicode
    // mapping of the whole path.
    if (is_ascii(rel_path)) {
        for (std::string_view ending : kForbiddenEndings) {
            if (ends_with_ascii_ci(rel_path, ending)) return true;
        }
        return false;
    }
    const std::string lowered = full_lower(rel_path);
    for (std::string_view ending : kForbiddenEndings) {
        if (std::string_view(lowered).ends_with(ending)) return true;
    }
    return false;
}

namespace {

std::expected<std::vector<DirEntry>, IoError> list_folder(const SyncRoot& root, std::string_view rel_path,
                                                          const WalkStop& stop) {
    auto names = validate_rel_path(root.path, rel_path);
    if (!names) return std::unexpected(std::move(names.error()));
    auto dir = open_dir_chain(root.dir, *names, false);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return list_open_dir(std::move(*dir), [&stop]() -> std::optional<IoError> {
        if (stop()) return walk_cancelled();
        return std::nullopt;
    });
}

// A walk's findings, put into the map together once the walk is over: one sort and one merge,
// where the folders' files inserted in listing order would each shift the map's entries.
class MapSink {
  public:
    explicit MapSink(LocalMap& map) : map_(map) {}

    void add_folder(const std::string& path, const LocalItem& item) { found_.emplace_back(path, item); }
    void add_files(std::vector<std::pair<std::string, LocalItem>>& files) {
        for (auto& file : files) found_.push_back(std::move(file));
    }

    // Into the map, a later finding of a path in place of an earlier one.
    void flush() {
        std::vector<LocalMap::value_type> entries;
        entries.reserve(found_.size());
        for (auto& [path, item] : found_) entries.emplace_back(path, std::move(item));
        map_.insert_or_assign_all(std::move(entries));
        found_.clear();
    }

  private:
    LocalMap& map_;
    std::vector<std::pair<std::string, LocalItem>> found_;
};

// Lists one folder: its files go to the sink together, its folders one by one, each also
// handed to `into_folder` (which walks it or keeps it for later) before the next entry is read.
template <class Sink, class IntoFolder>
std::expected<void, IoError> walk_folder(const SyncRoot& root, std::string_view rel_path, Sink& sink,
                                         const WalkStop& stop, IntoFolder&& into_folder) {
    if (stop()) return std::unexpected(walk_cancelled());
    auto entries = list_folder(root, rel_path, stop);
    if (!entries) return std::unexpected(std::move(entries.error()));

    std::vector<std::pair<std::string, LocalItem>> files;
    for (const DirEntry& entry : *entries) {
        if (stop()) return std::unexpected(walk_cancelled());
        if (!is_valid_utf8(entry.name)) return std::unexpected(IoError::other(kNonUtf8NameText));
        if (is_ignored_name(entry.name)) continue;
        const FileKind kind = entry.metadata.kind;
        // Links are never followed. Pipes, sockets and devices have no content to send: taken
        // as files they could never be opened for hashing and would fail every pass.
        if (kind != FileKind::File && kind != FileKind::Folder) continue;

        std::string path = join_rel_path(rel_path, entry.name);
        auto mtime = item_mtime_ns(entry.metadata);
        if (!mtime) return std::unexpected(std::move(mtime.error()));

        if (kind == FileKind::File) {
            files.emplace_back(std::move(path), LocalItem{entry.metadata.size, *mtime, false, std::nullopt});
            continue;
        }
        sink.add_folder(path, LocalItem{0, *mtime, true, std::nullopt});
        if (auto inner = into_folder(std::move(path)); !inner) return inner;
    }
    sink.add_files(files);
    return {};
}

// The whole subtree, depth first in listing order: the first failure met in that order ends it.
template <class Sink>
std::expected<void, IoError> walk_tree(const SyncRoot& root, std::string_view rel_path, Sink& sink,
                                       const WalkStop& stop) {
    return walk_folder(root, rel_path, sink, stop, [&](std::string path) {
        return walk_tree(root, path, sink, stop);
    });
}

unsigned walk_threads() {
    // Listing folders waits on the file system more than on the processor: a few threads keep
    // it busy, more only contend on it.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// The walk of the whole root by several threads; none when it failed or was stopped.
template <class List>
std::optional<List> walk_in_parallel(const SyncRoot& root, const WalkStop& stop, unsigned threads) {
    // Folders wait on one stack; each thread takes the next one, lists it into a list of its
    // own and puts the folders it finds back on the stack. Once the stack is empty and no thread
    // is listing, the walk is over. The first failure stops every thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> waiting{std::string()};
    unsigned listing = 0;
    bool failed = false;
    std::vector<List> lists(threads);
    const auto work = [&](List& list) {
        std::vector<std::string> found;
        for (;;) {
            std::string folder;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return failed || !waiting.empty() || listing == 0; });
                if (failed || waiting.empty()) return;
                folder = std::move(waiting.back());
                waiting.pop_back();
                ++listing;
            }
            found.clear();
            std::expected<void, IoError> listed;
            try {
                listed = walk_folder(root, folder, list, stop, [&found](std::string path) -> std::expected<void, IoError> {
                    found.push_back(std::move(path));
                    return {};
                });
            } catch (const std::exception&) {
                // Counted as a failure: the walk depth first meets it again and reports it.
                listed = std::unexpected(IoError::other("liste interrompue"));
            }
            {
                std::lock_guard lock(mutex);
                --listing;
                if (!listed) failed = true;
                for (std::string& path : found) waiting.push_back(std::move(path));
            }
            changed.notify_all();
        }
    };
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back([&work, &list = lists[t]] { work(list); });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the walk goes on with those it has
        }
    }
    work(lists[0]);
    helpers.clear();  // joins them
    if (failed) return std::nullopt;
    for (std::size_t t = 1; t < lists.size(); ++t) lists[0].append(std::move(lists[t]));
    return std::move(lists[0]);
}

}  // namespace

std::expected<std::vector<DirEntry>, IoError> read_dir_entries(const SyncRoot& root, std::string_view rel_path,
                                                               const std::shared_ptr<std::atomic<bool>>& cancel) {
    return list_folder(root, rel_path, WalkStop{cancel});
}

std::expected<void, IoError> scan_tree_blocking(const SyncRoot& root, std::string_view rel_path, LocalMap& map,
                                                const std::shared_ptr<std::atomic<bool>>& cancel) {
    MapSink sink(map);
    auto walked = walk_tree(root, rel_path, sink, WalkStop{cancel});
    sink.flush();
    return walked;
}

LocalMap LocalWalk::List::into_map() && {
    std::vector<const Item*> order;
    order.reserve(items_.size());
    for (const Item& item : items_) order.push_back(&item);
    std::sort(order.begin(), order.end(),
              [](const Item* a, const Item* b) { return a->path_view() < b->path_view(); });
    LocalMap::Entries entries;
    entries.reserve(order.size());
    for (const Item* item : order) {
        std::optional<HashText> hash;
        if (item->hash != kNoHash) hash = std::move(hashes_[item->hash]);
        // A walk lists each path once; the map's keys stay unique whatever happens.
        if (!entries.empty() && entries.back().first == item->path_view()) entries.pop_back();
        entries.emplace_back(item->path_view(), LocalItem{item->size, item->mtime_ns, item->is_dir, std::move(hash)});
    }
    LocalMap map = LocalMap::adopting(std::move(entries), std::move(texts_));
    *this = List();
    return map;
}

void LocalWalk::List::hash_files(const SyncRoot& root, const std::function<bool()>& stop,
                                 const std::atomic<bool>& abort, const std::shared_ptr<std::atomic<bool>>& cancel,
                                 unsigned threads) {
    std::vector<Item*> files;
    for (Item& item : items_) {
        if (!item.is_dir) files.push_back(&item);
    }
    hashes_.assign(files.size(), HashText());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t n = next++; n < files.size() && !stop(); n = next++) {
            Item& item = *files[n];
            auto file = open_regular_file(root, item.path_view());
            if (!file) continue;
            auto hash = hash_file_blocking(std::move(*file), abort, cancel);
            if (!hash) continue;
            hashes_[n] = std::move(*hash);
            item.hash = static_cast<std::uint32_t>(n);
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the hashing goes on with those it has
            }
        }
        work();
    }
}

void LocalWalk::List::append(List&& other) {
    texts_.adopt(std::move(other.texts_));
    items_.insert(items_.end(), other.items_.begin(), other.items_.end());
    other = List();
}

void LocalWalk::List::add(std::string_view path, const LocalItem& item) {
    const std::string_view stored = texts_.store(path);
    items_.push_back(
        Item{item.size, item.mtime_ns, stored.data(), static_cast<std::uint32_t>(stored.size()), kNoHash, item.is_dir});
}

LocalWalk LocalWalk::start(const SyncEngine& engine, WorkerPool& pool, Hashing hashing) {
    LocalWalk walk;
    walk.cancel_ = engine.cancel_flag;
    auto root = sync_root_dir(engine);
    if (!root) {
        walk.not_started_ = std::move(root.error().text);
        return walk;
    }
    auto duplicate = (*root)->dir.duplicate();
    if (!duplicate) {
        walk.not_started_ = std::move(duplicate.error().text);
        return walk;
    }
    walk.abandoned_ = std::make_shared<std::atomic<bool>>(false);
    walk.job_ = pool.submit([own_root = SyncRoot{(*root)->path, std::move(*duplicate)}, cancel = walk.cancel_,
                             abandoned = walk.abandoned_, hashing]() -> std::expected<LocalMap, IoError> {
        const WalkStop stop{cancel, abandoned.get()};
        // The map is made here, on the walk's own thread, while the pass thread goes on with its
        // own steps. The list grew in the allocator's arenas of the walk's threads, where the
        // pass never allocates again: once let go, that memory would stay resident beside the
        // whole pass (tens of megabytes over a million files) unless handed back.
        const auto into_map = [](List list) {
            LocalMap map = std::move(list).into_map();
            release_free_heap_memory();
            return map;
        };
        if (auto list = walk_in_parallel<List>(own_root, stop, walk_threads())) {
            if (hashing == Hashing::EveryFile) list->hash_files(own_root, stop, *abandoned, cancel, walk_threads());
            if (stop()) return std::unexpected(walk_cancelled());
            return into_map(std::move(*list));
        }
        if (stop()) return std::unexpected(walk_cancelled());
        // Something failed: the walk depth first tells which failure comes first in its order,
        // so that the answer does not depend on which thread met one first.
        List list;
        if (auto walked = walk_tree(own_root, "", list, stop); !walked) return std::unexpected(std::move(walked.error()));
        return into_map(std::move(list));
    });
    return walk;
}

LocalWalk::~LocalWalk() {
    if (!job_.valid()) return;
    abandoned_->store(true, std::memory_order_relaxed);
    job_.wait();
}

std::expected<LocalMap, std::string> LocalWalk::take() {
    if (not_started_) return std::unexpected(*std::exchange(not_started_, std::nullopt));
    std::expected<LocalMap, IoError> walked;
    try {
        walked = job_.get();
    } catch (const std::exception& failure) {
        return std::unexpected(fmt::format("tâche scan: {}", failure.what()));
    }
    if (walked && is_cancelled(cancel_)) walked = std::unexpected(walk_cancelled());
    if (!walked) return std::unexpected(fmt::format("scan: {}", walked.error().text));
    return std::move(*walked);
}

namespace {

constexpr std::string_view kBlockedAction = "blocked";
constexpr std::string_view kBlockedDirection = "up";
constexpr std::string_view kBlockedDetail = "type de fichier interdit";

bool stored_state_matches(const BaseEntry* tracked, const LocalItem& item) {
    return tracked != nullptr && tracked->local_size.has_value() && tracked->local_mtime_ns.has_value() &&
           *tracked->local_size >= 0 && static_cast<std::uint64_t>(*tracked->local_size) == item.size &&
           *tracked->local_mtime_ns == item.mtime_ns;
}

// The file hashes of one scan, several running at once on the pool: one file at a time, each
// hash would wait for its own round trip to the pool. Each file is opened and its hash started
// where the scan meets it; the scan goes on to the next files while it runs, and the
// hashes are settled in the order they started, so the first failure in key order is the one
// answered. Hashes still running when the scan ends early are abandoned.
class HashesInFlight {
  public:
    static constexpr std::size_t kInFlight = 16;

    HashesInFlight(SyncEngine& engine, WorkerPool& pool) : engine_(engine), pool_(pool) {}

    // Opens the file at `it` and starts its hash, once fewer than `kInFlight` are running. A
    // file that cannot be opened answers its failure once the hashes started before it are
    // settled (their own failure first).
    std::expected<void, std::string> start(LocalMap::iterator it) {
        if (running_.size() == kInFlight) {
            if (auto settled = settle_oldest(); !settled) return settled;
        }
        auto root = sync_root_dir(engine_);
        if (!root) return fail_after_running(std::move(root.error().text));
        auto file = open_regular_file(**root, it->first);
        if (!file) return fail_after_running(fmt::format("lecture {}: {}", it->first, file.error().text));
        running_.push_back(Running{it, start_hash_file(std::move(*file), engine_.cancel_flag, pool_)});
        return {};
    }

    // Settles every hash still running, in order: each hash goes into its item. The first
    // failure is answered.
    std::expected<void, std::string> finish() {
        while (!running_.empty()) {
            if (auto settled = settle_oldest(); !settled) return settled;
        }
        return {};
    }

    // Whether the file at `it` still has the size and time the walk listed: a walk that hashes
    // every file does it while the feed is paged, and a file edited since must be read again, or
    // the hash of its old content would stand for the new one. Looked at relative to the file's
    // folder, opened once for the run of its files.
    bool unchanged_since_walk(LocalMap::iterator it) {
        const std::string_view path = it->first;
        const std::size_t slash = path.rfind('/');
        const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (!folder_ || folder != folder_path_) {
            folder_.reset();
            folder_path_ = folder;
            auto root = sync_root_dir(engine_);
            if (!root) return false;
            auto names = validate_rel_path((*root)->path, folder);
            if (!names) return false;
            auto opened = open_dir_chain((*root)->dir, *names, false);
            if (!opened) return false;
            folder_ = std::move(*opened);
        }
        const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
        struct stat st {};
        if (::fstatat(folder_->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        const Metadata now = metadata_from_stat(st);
        const auto mtime = item_mtime_ns(now);
        return now.is_file() && now.size == it->second.size && mtime && *mtime == it->second.mtime_ns;
    }

  private:
    struct Running {
        LocalMap::iterator at;
        PendingHash hash;
    };

    std::expected<void, std::string> settle_oldest() {
        Running oldest = std::move(running_.front());
        running_.pop_front();
        auto hash = oldest.hash.wait();
        if (!hash) return std::unexpected(hash.error().display());
        oldest.at->second.hash = std::move(*hash);
        return {};
    }

    std::expected<void, std::string> fail_after_running(std::string failure) {
        if (auto settled = finish(); !settled) return settled;
        return std::unexpected(std::move(failure));
    }

    SyncEngine& engine_;
    WorkerPool& pool_;
    std::deque<Running> running_;
    std::optional<FileHandle> folder_;
    std::string folder_path_;
};

// Puts back the tracked items that the walk did not report but that still exist.
std::expected<void, std::string> restore_unreported(const SyncEngine& engine, const BaseMap& base, LocalMap& map) {
    // Both sides are in ascending byte order: one pass over the map answers "reported as it
    // is?" for every tracked path. The items put back join the map together at the end.
    const NameFolding folding = name_folding_of(engine);
    std::vector<LocalMap::value_type> restored;
    auto cursor = map.begin();
    // Needed only once some tracked path is not reported as it is: an unchanged tree never
    // builds it.
    std::optional<std::unordered_set<std::string>> reported_keys;
    for (const BaseEntry& tracked : base) {
        while (cursor != map.end() && std::string_view(cursor->first) < tracked.rel_path) ++cursor;
        if (cursor != map.end() && cursor->first == tracked.rel_path) continue;
        // On a disk that folds names, the walk reports the tracked item under the spelling the
        // disk holds, and a lookup of the tracked spelling finds that same item. On a disk that
        // keeps names byte for byte, another spelling is another item: only the lookup decides.
        if (folding.any()) {
            if (!reported_keys) {
                reported_keys.emplace();
                reported_keys->reserve(map.size());
                for (const auto& [path, item] : map) reported_keys->insert(folded_key(path, folding));
            }
            if (reported_keys->contains(folded_key(tracked.rel_path, folding))) continue;
        }

        auto root = sync_root_dir(engine);
        if (!root) return std::unexpected(std::move(root.error().text));
        auto found = stat_in_root(**root, tracked.rel_path);
        if (!found) {
            if (found.error().is_not_found()) continue;
            return std::unexpected(
                fmt::format("chemin suivi inaccessible {}: {}", tracked.rel_path, found.error().text));
        }
        const std::int64_t stored_size = tracked.local_size.value_or(0);
        restored.emplace_back(tracked.rel_path,
                              LocalItem{stored_size > 0 ? static_cast<std::uint64_t>(stored_size) : 0,
                                        tracked.local_mtime_ns.value_or(0), tracked.is_folder,
                                        tracked.local_hash ? std::optional<HashText>(*tracked.local_hash)
                                                           : std::nullopt});
    }
    map.insert_or_assign_all(std::move(restored));
    return {};
}

// The scan's work once the walk is over: hash decisions against the base map, blocked files,
// tracked items put back.
std::expected<LocalMap, std::string> finish_scan(SyncEngine& engine, const BaseMap& base,
                                                 std::expected<LocalMap, std::string> walked, WorkerPool& pool) {
    if (!walked) return std::unexpected(std::move(walked.error()));
    LocalMap& map = *walked;

    // The walk's map becomes the result in place: blocked files are taken out, hashes filled in.
    // Map and base map are both in ascending byte order, so one cursor finds each tracked entry.
    const std::span<const BaseEntry> tracked_entries = base.entries();
    std::size_t base_cursor = 0;
    const auto tracked_at = [&](std::string_view path) -> const BaseEntry* {
        while (base_cursor < tracked_entries.size() && tracked_entries[base_cursor].rel_path < path) ++base_cursor;
        if (base_cursor < tracked_entries.size() && tracked_entries[base_cursor].rel_path == path) {
            return &tracked_entries[base_cursor];
        }
        return nullptr;
    };
    const std::uint64_t total = map.size();
    std::uint64_t index = 0;
    HashesInFlight hashes(engine, pool);
    // A stop seen at an item answers the failure of a hash started before it, if any: as when
    // each hash ended before the next item.
    const auto stopped = [&](std::string text) -> std::expected<LocalMap, std::string> {
        if (auto settled = hashes.finish(); !settled) return std::unexpected(std::move(settled.error()));
        return std::unexpected(std::move(text));
    };
    // The blocked files' paths, in key order; they leave the map once the hashes are settled.
    std::vector<std::string_view> blocked;
    for (auto it = map.begin(); it != map.end(); ++it, ++index) {
        const std::string_view path = it->first;
        LocalItem& item = it->second;
        if (auto reported = report_progress(engine, "scan", index, total, path); !reported) {
            return stopped(std::move(reported.error()));
        }
        if (item.is_dir) continue;
        const BaseEntry* tracked = tracked_at(path);
        if (tracked == nullptr && has_forbidden_ending(path)) {
            // The journal only informs the user; failing to write it must not let the file through.
            if (engine.store) {
                (void)log_activity_dedup(*engine.store, kBlockedAction, path, kBlockedDirection, kBlockedDetail);
            }
            blocked.push_back(path);
            continue;
        }
        if (stored_state_matches(tracked, item)) {
            item.hash.reset();  // hashed by a walk that hashed every file: not this scan's to give
        } else {
            if (auto reported = report_progress(engine, "hash", index, total, path); !reported) {
                return stopped(std::move(reported.error()));
            }
            // A hash of the walk stands only for a file unchanged since.
            if (!item.hash || !hashes.unchanged_since_walk(it)) {
                item.hash.reset();
                if (auto started = hashes.start(it); !started) return std::unexpected(std::move(started.error()));
            }
        }
    }

    if (auto settled = hashes.finish(); !settled) return std::unexpected(std::move(settled.error()));
    if (!blocked.empty()) {
        erase_if(map, [&](const LocalMap::value_type& entry) {
            return std::binary_search(blocked.begin(), blocked.end(), entry.first);
        });
    }
    if (auto restored = restore_unreported(engine, base, map); !restored) return std::unexpected(restored.error());
    return std::move(*walked);
}

}  // namespace

std::expected<LocalMap, std::string> scan_local_tree(SyncEngine& engine, const BaseMap& base,
                                                     [[maybe_unused]] const RemoteInventory& remote, WorkerPool& pool) {
    if (auto started = report_progress(engine, "scan", 0, 0); !started) return std::unexpected(started.error());
    return finish_scan(engine, base, LocalWalk::start(engine, pool).take(), pool);
}

std::expected<LocalMap, std::string> scan_local_tree(SyncEngine& engine, const BaseMap& base,
                                                     [[maybe_unused]] const RemoteInventory& remote, LocalWalk walk,
                                                     WorkerPool& pool) {
    if (auto started = report_progress(engine, "scan", 0, 0); !started) return std::unexpected(started.error());
    return finish_scan(engine, base, walk.take(), pool);
}

}  // namespace zorvik::sync
