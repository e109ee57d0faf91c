#include "sync/model/reconciler.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace zorvik::sync {
namespace {


// Whether two texts are the same; a text viewed where it already is, as the stored and the remote
// values of an unchanged item are, is not read.
bool same_text(std::string_view a, std::string_view b) {
    return (a.data() == b.data() && a.size() == b.size()) || a == b;
}

bool same_size(std::int64_t stored, std::uint64_t scanned) {
    return stored >= 0 && static_cast<std::uint64_t>(stored) == scanned;
}

bool same_hash(const std::optional<HashText>& a, const std::optional<std::string_view>& b) {
    return a && b && *a == *b;
}

// The size and time the scan saw a file at, as an entry records them. A count that stands for
// many times (0 for any up to 1970, the largest for any after 2262) is no time: the next scan
// then reads such a file again rather than trust it unchanged.
LocalFileMetadata seen_by_scan(const LocalItem& l) {
    const bool countable = l.mtime_ns > 0 && l.mtime_ns != kLatestMtimeNs;
    return LocalFileMetadata{l.size, countable ? std::optional(l.mtime_ns) : std::nullopt};
}

// The local copy of a tracked file differs from what was last synchronised, unless its size and
// time are those recorded, or its content hash is the recorded one.
bool changed_locally(const BaseEntry& b, const LocalItem& l) {
    if (b.local_size && same_size(*b.local_size, l.size) && b.local_mtime_ns && *b.local_mtime_ns == l.mtime_ns) {
        return false;
    }
    if (l.hash && b.local_hash && *l.hash == *b.local_hash) return false;
    return true;
}

// The working state of one call. Lookups that the walks make for every item go through flat hash
// indexes or through merge walks of two sorted sequences: a pass may hold millions of items.
class Reconciler {
public:
    Reconciler(const BaseMap& base, const LocalMap& local, const RemoteInventory& remote)
        : base_(base), local_(local), remote_(remote), handled_(remote.size(), false) {}

    std::vector<SyncAction> run() {
        locate_base_entries();
        build_path_index();
        base_walk();
        remote_walk();
        local_walk();
        local_moves();
        remote_trash();
        return std::move(out_);
    }

private:
    // The remote item of every base entry, found once: where the inventory put the tracked entry
    // the base entry was built from, when both were built from the same entries, without a
    // lookup. Live items that still stand at the path of their own entry are noted, by entry and
    // by item: the entry has not moved, and the path index can leave the item out (below).
    //
    // The base map is in path order and the inventory in id order: each entry's item lies
    // anywhere in memory. The items a few entries ahead are fetched while the current one is
    // looked at, and their paths once they are there, so that the misses overlap.
    void locate_base_entries() {
        const auto entries = base_.entries();
        remote_of_.resize(entries.size());
        unmoved_.assign(entries.size(), false);
        at_own_path_.assign(remote_.size(), false);
        const auto fetch_ahead = [&](std::size_t k, RemoteInventory::Fetch what) {
            if (k >= entries.size()) return;
            if (const std::optional<std::size_t> source = base_.source_of(k)) remote_.prefetch_entry(*source, what);
        };
        for (std::size_t k = 0; k < entries.size(); ++k) {
            fetch_ahead(k + 3 * kAhead, RemoteInventory::Fetch::Place);
            fetch_ahead(k + 2 * kAhead, RemoteInventory::Fetch::Item);
            fetch_ahead(k + kAhead, RemoteInventory::Fetch::Path);
            const std::optional<std::size_t> source = base_.source_of(k);
            const std::optional<std::size_t> position = source ? remote_.position_of_entry(*source, entries[k].remote_id)
                                                               : remote_.position(entries[k].remote_id);
            remote_of_[k] = position ? static_cast<std::uint32_t>(*position) : no_item;
            if (!position) continue;
            const RemoteItem& r = remote_.at(*position).item;
            if (!r.deleted && r.rel_path && same_text(*r.rel_path, entries[k].rel_path)) {
                unmoved_[k] = true;
                at_own_path_[*position] = true;
            }
        }
    }

    // Live remote items that have a path, by path; of two items on one path the greater id wins.
    // The index is asked only for paths that are not base keys (local walk) and for the paths of
    // entries whose remote item is gone (base walk). An item that stands at the path of its own
    // entry can answer neither: its path is a base key, and that entry's item is live. Leaving
    // those items out keeps the index to the items that moved or are new.
    void build_path_index() {
        const auto key_of = [this](std::uint32_t n) { return *remote_.at(n).item.rel_path; };
        for (std::uint32_t n = 0; n < remote_.size(); ++n) {
            const RemoteItem& item = remote_.at(n).item;
            if (item.deleted || !item.rel_path || at_own_path_[n]) continue;
            path_index_.insert(n, key_of, true);  // ascending id: the later insert is the greater id
        }
    }

    std::optional<std::uint32_t> path_index_find(std::string_view path) const {
        return path_index_.find(path, [this](std::uint32_t n) { return *remote_.at(n).item.rel_path; });
    }

    const LocalItem* local_at(std::string_view path) const {
        const auto it = local_.find(path);
        return it == local_.end() ? nullptr : &it->second;
    }

    bool base_has_remote_id(std::string_view id) {
        if (!base_ids_built_) {
            // Needed only when a path of a gone item is taken by another live item: built once, on demand.
            const auto entries = base_.entries();
            base_ids_.reserve(entries.size());
            const auto key_of = [entries](std::uint32_t n) { return entries[n].remote_id; };
            for (std::uint32_t n = 0; n < entries.size(); ++n) base_ids_.insert(n, key_of, false);
            base_ids_built_ = true;
        }
        const auto entries = base_.entries();
        return base_ids_.find(id, [entries](std::uint32_t n) { return entries[n].remote_id; }).has_value();
    }

    void base_walk() {
        auto local_it = local_.begin();
        const auto entries = base_.entries();
        for (std::size_t k = 0; k < entries.size(); ++k) {
            // Each entry's item lies anywhere in the inventory: fetched a few entries ahead.
            if (k + kAhead < entries.size() && remote_of_[k + kAhead] != no_item) remote_.prefetch(remote_of_[k + kAhead]);
            const BaseEntry& b = entries[k];
            while (local_it != local_.end() && std::string_view(local_it->first) < b.rel_path) ++local_it;
            const LocalItem* l =
                local_it != local_.end() && std::string_view(local_it->first) == b.rel_path ? &local_it->second : nullptr;
            visit_entry(b, l, remote_of_[k], unmoved_[k]);
        }
    }

    void visit_entry(const BaseEntry& b, const LocalItem* l, std::uint32_t position, bool unmoved) {
        const RemoteItem* r = nullptr;
        if (position != no_item) {
            handled_[position] = true;
            r = &remote_.at(position).item;
        }

        Facts f;
        f.gone = r == nullptr || r->deleted;
        if (!f.gone && r->rel_path) f.rp = r->rel_path;
        f.moved = f.rp && !unmoved;
        if (!f.gone) {
            f.changed_remotely = r->hash && b.remote_hash ? !same_text(*r->hash, *b.remote_hash)
                                                          : !same_text(r->updated_at, b.remote_updated_at) && !b.is_folder;
        }
        f.target = f.rp ? *f.rp : b.rel_path;

        if (f.gone) {
            if (const auto taken_by = path_index_find(b.rel_path); taken_by && remote_.at(*taken_by).id != b.remote_id) {
                occupied_path(b, l, *taken_by);
                return;
            }
        }
        if (b.is_folder) {
            folder_table(b, l, r, f);
        } else {
            file_table(b, l, r, f);
        }
    }

    struct Facts {
        bool gone = false;
        std::optional<std::string_view> rp;  // the remote path, when present
        bool moved = false;
        bool changed_remotely = false;
        std::string_view target;  // rp when present, else the base path
    };

    // The tracked item is gone remotely and another live item now stands at its path.
    void occupied_path(const BaseEntry& b, const LocalItem* l, std::uint32_t other) {
        const std::string_view other_id = remote_.at(other).id;
        const RemoteItem& o = remote_.at(other).item;
        out_.push_back(ForgetEntry{std::string(b.remote_id)});
        if (base_has_remote_id(other_id)) return;
        if (l == nullptr || l->is_dir != b.is_folder) return;
        if (l->is_dir) {
            if (o.is_dir) {
                out_.push_back(MkdirLocal{std::string(other_id), std::string(b.rel_path)});
                handled_[other] = true;
            }
            return;
        }
        if (!o.is_dir && !changed_locally(b, *l)) {
            out_.push_back(DownloadEdit{std::string(other_id), std::string(b.rel_path), owned(o.hash)});
            handled_[other] = true;
        }
    }

    void folder_table(const BaseEntry& b, const LocalItem* l, const RemoteItem*, const Facts& f) {
        const std::string_view id = b.remote_id;
        if (l != nullptr && l->is_dir) {
            if (f.gone) {
                out_.push_back(DeleteLocal{std::string(id), std::string(b.rel_path)});
            } else if (f.moved) {
                out_.push_back(MoveLocal{std::string(id), std::string(b.rel_path), std::string(*f.rp)});
            }
            return;
        }
        if (f.gone) {
            out_.push_back(ForgetEntry{std::string(id)});
            return;
        }
        if (f.moved) {
            const LocalItem* at_rp = local_at(*f.rp);
            if (at_rp != nullptr && at_rp->is_dir && !base_.contains(*f.rp)) {
                out_.push_back(MoveLocal{std::string(id), std::string(b.rel_path), std::string(*f.rp)});
                return;
            }
        }
        out_.push_back(TrashRemote{std::string(id), std::string(b.rel_path)});
    }

    void file_table(const BaseEntry& b, const LocalItem* l, const RemoteItem* r, const Facts& f) {
        const std::string_view id = b.remote_id;
        const auto move_local_if_moved = [&] {
            if (f.moved) out_.push_back(MoveLocal{std::string(id), std::string(b.rel_path), std::string(*f.rp)});
        };
        if (l != nullptr && !l->is_dir) {
            if (!changed_locally(b, *l)) {
                if (f.gone) {
                    out_.push_back(DeleteLocal{std::string(id), std::string(b.rel_path)});
                } else {
                    move_local_if_moved();
                    if (f.changed_remotely) out_.push_back(DownloadEdit{std::string(id), std::string(f.target), owned(r->hash)});
                }
                return;
            }
            if (f.gone) {
                out_.push_back(ForgetEntry{std::string(id)});
                out_.push_back(UploadNew{std::string(b.rel_path)});
                return;
            }
            move_local_if_moved();
            if (!f.changed_remotely) {
                out_.push_back(UploadEdit{std::string(id), std::string(f.target), std::string(r->updated_at)});
            } else if (same_hash(l->hash, r->hash)) {
                out_.push_back(AdoptConverged{std::string(id), std::string(f.target), seen_by_scan(*l)});
            } else {
                out_.push_back(Conflict{std::string(id), std::string(f.target), owned(r->hash)});
            }
            return;
        }
        // No local file at the base path: nothing there, or a folder.
        if (f.gone) {
            out_.push_back(ForgetEntry{std::string(id)});
            return;
        }
        if (f.moved) {
            // The untracked file at the new path is this one only when it is still the content last
            // synchronised (the same move made on both sides). A different file there is a new local
            // file: taking it for this one would replace the server's version with it.
            const LocalItem* at_rp = local_at(*f.rp);
            if (at_rp != nullptr && !at_rp->is_dir && !base_.contains(*f.rp) && !changed_locally(b, *at_rp)) {
                out_.push_back(MoveLocal{std::string(id), std::string(b.rel_path), std::string(*f.rp)});
                if (f.changed_remotely) out_.push_back(DownloadEdit{std::string(id), std::string(*f.rp), owned(r->hash)});
                return;
            }
        }
        if (f.changed_remotely) {
            out_.push_back(DownloadNew{std::string(id), std::string(f.target), owned(r->hash)});
        } else {
            vanished_.push_back(&b);
        }
    }

    void remote_walk() {
        for (std::size_t n = 0; n < remote_.size(); ++n) {
            if (handled_[n]) continue;
            const RemoteEntry& entry = remote_.at(n);
            const RemoteItem& r = entry.item;
            if (r.deleted || !r.rel_path) continue;
            const std::string_view rp = *r.rel_path;
            if (r.is_dir) {
                out_.push_back(MkdirLocal{std::string(entry.id), std::string(rp)});
                continue;
            }
            const LocalItem* l = local_at(rp);
            if (l == nullptr) {
                out_.push_back(DownloadNew{std::string(entry.id), std::string(rp), owned(r.hash)});
            } else if (!l->is_dir) {
                if (same_hash(l->hash, r.hash)) {
                    out_.push_back(AdoptConverged{std::string(entry.id), std::string(rp), seen_by_scan(*l)});
                } else {
                    out_.push_back(Conflict{std::string(entry.id), std::string(rp), owned(r.hash)});
                }
            }
        }
    }

    void local_walk() {
        auto base_it = base_.begin();
        for (const auto& [path, item] : local_) {
            const std::string_view lp = path;
            while (base_it != base_.end() && base_it->rel_path < lp) ++base_it;
            if (base_it != base_.end() && base_it->rel_path == lp) continue;
            if (path_index_find(lp)) continue;
            if (item.is_dir) {
                out_.push_back(MkdirRemote{std::string(path)});
            } else {
                new_local_files_.emplace_back(lp, &item);
            }
        }
    }

    // A new local file whose size and content (or, without a hash, time) are those of a vanished
    // tracked file is that file, moved or renamed locally.
    void local_moves() {
        claimed_.assign(vanished_.size(), false);
        // Candidates by recorded size, each size's candidates in vanished order.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> by_size;
        for (std::uint32_t n = 0; n < vanished_.size(); ++n) {
            const BaseEntry& v = *vanished_[n];
            if (v.local_size && *v.local_size >= 0 && v.local_hash) {
                by_size.emplace_back(static_cast<std::uint64_t>(*v.local_size), n);
            }
        }
        std::sort(by_size.begin(), by_size.end());
        for (const auto& [np, l] : new_local_files_) {
            auto it = std::lower_bound(by_size.begin(), by_size.end(), std::make_pair(l->size, std::uint32_t{0}));
            bool matched = false;
            for (; it != by_size.end() && it->first == l->size; ++it) {
                if (claimed_[it->second]) continue;
                const BaseEntry& v = *vanished_[it->second];
                const bool match = l->hash ? *v.local_hash == *l->hash : v.local_mtime_ns && *v.local_mtime_ns == l->mtime_ns;
                if (!match) continue;
                claimed_[it->second] = true;
                out_.push_back(MoveRemote{std::string(v.remote_id), std::string(v.rel_path), std::string(np)});
                matched = true;
                break;
            }
            if (!matched) out_.push_back(UploadNew{std::string(np)});
        }
    }

    void remote_trash() {
        for (std::size_t n = 0; n < vanished_.size(); ++n) {
            if (claimed_[n]) continue;
            out_.push_back(TrashRemote{std::string(vanished_[n]->remote_id), std::string(vanished_[n]->rel_path)});
        }
    }

    const BaseMap& base_;
    const LocalMap& local_;
    const RemoteInventory& remote_;

    static constexpr std::uint32_t no_item = UINT32_MAX;
    // How many entries ahead the memory of an entry's remote item is fetched.
    static constexpr std::size_t kAhead = 8;

    BigVector<std::uint32_t> remote_of_;    // by base position: position in the remote inventory, or no_item
    std::vector<bool> unmoved_;             // by base position: its live remote item stands at its path
    std::vector<bool> at_own_path_;         // by remote position
    TextIndex path_index_;
    std::vector<bool> handled_;  // by position in the remote inventory
    TextIndex base_ids_;
    bool base_ids_built_ = false;
    std::vector<const BaseEntry*> vanished_;
    std::vector<std::pair<std::string_view, const LocalItem*>> new_local_files_;
    std::vector<bool> claimed_;  // by position in vanished_
    std::vector<SyncAction> out_;
};

}  // namespace

std::vector<SyncAction> reconcile(const BaseMap& base, const LocalMap& local, const RemoteInventory& remote) {
    return Reconciler(base, local, remote).run();
}

}  // namespace zorvik::sync
