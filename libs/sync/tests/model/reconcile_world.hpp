#pragma once

// Builds the three inputs of the reconciler in a few words, for the reconciler's own tests and
// for the plan execution tests that replay the same situations on disk.

#include "sync/model/inventory.hpp"
#include "sync/model/local_item.hpp"
#include "sync/model/reconciler.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zorvik::sync::fixtures {

// A tracked file as last synchronised: by default 10 bytes, time 1000, hash "h1" on both sides,
// remote stamp "u1".
struct Synced {
    std::int64_t size = 10;
    std::int64_t mtime = 1000;
    std::optional<std::string> local_hash = "h1";
    std::optional<std::string> remote_hash = "h1";
    std::string updated_at = "u1";
};

class World {
public:
    World& base_file(const std::string& id, const std::string& path, const Synced& s = {}) {
        TrackedEntry e = entry(id, "file", path);
        e.local_size = s.size;
        e.local_mtime_ns = s.mtime;
        e.local_hash = s.local_hash;
        e.remote_hash = s.remote_hash;
        e.remote_updated_at = s.updated_at;
        entries_.push_back(e);
        return *this;
    }
    World& base_folder(const std::string& id, const std::string& path) {
        entries_.push_back(entry(id, "folder", path));
        return *this;
    }

    // A local file; by default the content of the default Synced state, unhashed as the scan
    // leaves unchanged files.
    World& local_file(const std::string& path, std::uint64_t size = 10, std::int64_t mtime = 1000,
                      std::optional<std::string> hash = std::nullopt) {
        local_[path] = LocalItem{size, mtime, false, std::move(hash)};
        return *this;
    }
    World& local_folder(const std::string& path) {
        local_[path] = LocalItem{0, 500, true, std::nullopt};
        return *this;
    }

    World& remote_file(const std::string& id, std::optional<std::string> path, std::optional<std::string> hash = "h1",
                       const std::string& updated_at = "u1") {
        remote_.push_back(Remote{id, std::move(path), false, std::move(hash), updated_at, false});
        return *this;
    }
    World& remote_folder(const std::string& id, std::optional<std::string> path, const std::string& updated_at = "u1") {
        remote_.push_back(Remote{id, std::move(path), true, std::nullopt, updated_at, false});
        return *this;
    }
    // An item in the server's trash: no path.
    World& remote_deleted(const std::string& id, bool is_dir = false) {
        remote_.push_back(Remote{id, std::nullopt, is_dir, std::nullopt, "u9", true});
        return *this;
    }

    BaseMap base() const { return index_entries_by_path(entries_); }
    const LocalMap& local() const { return local_; }
    RemoteInventory remote() const {
        RemoteInventory::Builder builder;
        for (const Remote& r : remote_) {
            builder.add(r.id, RemoteItem{
                                  .size = 10,
                                  .is_dir = r.is_dir,
                                  .rel_path = r.path ? std::optional<std::string_view>(*r.path) : std::nullopt,
                                  .name = "n",
                                  .parent_id = std::nullopt,
                                  .updated_at = r.updated_at,
                                  .hash = r.hash ? std::optional<std::string_view>(*r.hash) : std::nullopt,
                                  .deleted = r.deleted,
                              });
        }
        return std::move(builder).build();
    }

    std::vector<SyncAction> plan() const {
        const BaseMap b = base();
        const RemoteInventory r = remote();
        return reconcile(b, local_, r);
    }

private:
    struct Remote {
        std::string id;
        std::optional<std::string> path;
        bool is_dir;
        std::optional<std::string> hash;
        std::string updated_at;
        bool deleted;
    };

    static TrackedEntry entry(const std::string& id, const std::string& type, const std::string& path) {
        TrackedEntry e;
        e.remote_id = id;
        e.item_type = type;
        e.name = path.substr(path.rfind('/') + 1);
        e.rel_path = path;
        e.remote_updated_at = "u1";
        e.status = "synced";
        return e;
    }

    std::vector<TrackedEntry> entries_;
    LocalMap local_;
    std::vector<Remote> remote_;
};

// A tracked file a.txt moved on the server to b.txt, while an untracked local file with other
// content stands at b.txt. The reconciler plans MoveLocal a.txt -> b.txt; carrying it out must
// keep the content of the local b.txt recoverable (conflict copy or quarantine).
inline World remote_move_onto_untracked_local_file() {
    World w;
    w.base_file("A", "a.txt").local_file("a.txt").local_file("b.txt", 7, 2000, "hU").remote_file("A", "b.txt");
    return w;
}

}  // namespace zorvik::sync::fixtures
