#pragma once

// A sync root on disk with its context store and engine, for the tests of local moves,
// their journal and conflicts: files are written and read by relative path, tracked entries
// are recorded from what is on disk, and the remote inventory is built in a few words.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "sync/content_hash.hpp"
#include "sync/engine.hpp"
#include "sync/entries.hpp"
#include "sync/inventory.hpp"
#include "sync/names.hpp"
#include "sync/settings.hpp"
#include "sync/sync_root.hpp"

namespace zorvik::sync::testing {

// One remote item as a test describes it.
struct RemoteSpec {
    std::string id;
    std::string name = "n";
    std::optional<std::string> parent_id;
    std::string updated_at = "u2";
    bool is_dir = false;
    bool deleted = false;
};

class MovesFixture : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        root_ = tmp_.path() / "racine";
        std::filesystem::create_directories(root_);
        engine_.open_root(root_.string());
        engine_.store = store_;
        engine_.device_name = "PC-1";
    }

    std::filesystem::path abs(const std::string& rel) const { return root_ / rel; }

    void write(const std::string& rel, const std::string& content) {
        std::filesystem::create_directories(abs(rel).parent_path());
        zorvik::testing::write_file(abs(rel), content);
    }
    void mkdir(const std::string& rel) { std::filesystem::create_directories(abs(rel)); }
    std::string read(const std::string& rel) const { return zorvik::testing::read_file(abs(rel)); }
    bool exists(const std::string& rel) const {
        std::error_code ec;
        return std::filesystem::symlink_status(abs(rel), ec).type() != std::filesystem::file_type::not_found;
    }

    // A tracked entry as the last sync left it: for a file, the size and time it has on disk now.
    TrackedEntry entry_for(const std::string& id, const std::string& rel) {
        TrackedEntry e;
        e.remote_id = id;
        e.name = rel.substr(rel.rfind('/') + 1);
        e.rel_path = rel;
        e.remote_updated_at = "u1";
        e.status = "synced";
        auto root = sync_root_dir(engine_);
        auto meta = stat_in_root(**root, rel);
        if (meta && meta->is_dir()) {
            e.item_type = "folder";
        } else {
            e.item_type = "file";
            if (meta) {
                e.local_size = static_cast<std::int64_t>(meta->size);
                e.size_bytes = e.local_size;
                e.local_mtime_ns = local_mtime_ns(*meta);
            }
        }
        return e;
    }
    void track(const std::string& id, const std::string& rel) {
        auto done = upsert_entry(store(), entry_for(id, rel));
        ASSERT_TRUE(done) << format_db_error(done.error());
    }

    // "id=path" for every tracked entry, sorted.
    std::vector<std::string> tracked() {
        auto all = load_all_entries(store());
        EXPECT_TRUE(all);
        std::vector<std::string> out;
        for (const TrackedEntry& e : all.value_or(std::vector<TrackedEntry>{})) out.push_back(e.remote_id + "=" + e.rel_path);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::optional<TrackedEntry> entry(const std::string& id) {
        auto e = get_entry_by_remote_id(store(), id);
        EXPECT_TRUE(e);
        return e.value_or(std::nullopt);
    }

    std::optional<std::string> config(std::string_view key) {
        auto v = get_config(store(), key);
        EXPECT_TRUE(v);
        return v.value_or(std::nullopt);
    }

    // Contents of the files in a folder of the root (relative), by name; folders as "<dir>".
    std::map<std::string, std::string> listing(const std::string& rel) const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (const auto& item : std::filesystem::directory_iterator(abs(rel), ec)) {
            out[item.path().filename().string()] =
                item.is_directory() ? std::string("<dir>") : zorvik::testing::read_file(item.path());
        }
        return out;
    }
    // Contents of every file in the quarantine folder.
    std::vector<std::string> quarantined() const {
        std::vector<std::string> out;
        for (const auto& [name, content] : listing(".zorvik/trash")) out.push_back(content);
        std::sort(out.begin(), out.end());
        return out;
    }

    // "action|path|direction|detail" of every activity row, oldest first.
    std::vector<std::string> activity() {
        return texts(
            "SELECT action || '|' || rel_path || '|' || ifnull(direction, 'NULL') || '|' || ifnull(detail, 'NULL') "
            "FROM activity_log ORDER BY id");
    }

    std::string hash_of(const std::string& content) {
        const std::filesystem::path p = tmp_.path() / "hash-input";
        zorvik::testing::write_file(p, content);
        FileHandle fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        auto h = hash_file(std::move(fd), nullptr);
        EXPECT_TRUE(h);
        return h.value_or("");
    }

    static RemoteInventory inventory(const std::vector<RemoteSpec>& items) {
        RemoteInventory::Builder builder;
        for (const RemoteSpec& r : items) {
            builder.add(r.id, RemoteItem{
                                  .size = r.is_dir ? std::nullopt : std::optional<std::uint64_t>(1),
                                  .is_dir = r.is_dir,
                                  .rel_path = std::nullopt,
                                  .name = r.name,
                                  .parent_id = r.parent_id ? std::optional<std::string_view>(*r.parent_id)
                                                           : std::nullopt,
                                  .updated_at = r.updated_at,
                                  .hash = std::nullopt,
                                  .deleted = r.deleted,
                              });
        }
        return std::move(builder).build();
    }

    std::filesystem::path root_;
    SyncEngine engine_;
};

}  // namespace zorvik::sync::testing
