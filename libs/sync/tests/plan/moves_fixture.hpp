#pragma once

// The plan fixture with what the tests of local moves and their journal add: entries tracked
// from what is on disk, file contents read back by relative path, and content hashes.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plan_fixture.hpp"
#include "sync/root/content_hash.hpp"

namespace zorvik::sync::plan_testing {

class MovesFixture : public PlanFixture {
protected:
    void SetUp() override {
        PlanFixture::SetUp();
        // Crashes are simulated by stopping between steps, not by losing power: the store need
        // not wait for the disk, which keeps the many rounds of these tests fast.
        exec("PRAGMA synchronous=OFF");
    }

    std::string read(const std::string& rel) const { return zorvik::testing::read_file(at(rel)); }

    // Tracks the item at `rel` as the last sync left it: a file with its size and time on disk.
    void track(const std::string& id, const std::string& rel) {
        put(fs::is_directory(at(rel)) ? entry(id, "folder", rel) : synced_file(id, rel));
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

    std::optional<std::string> config(std::string_view key) {
        auto v = get_config(store(), key);
        EXPECT_TRUE(v);
        return v.value_or(std::nullopt);
    }

    // The items of a folder of the root by name: a file's content, "<dir>" for a folder.
    std::map<std::string, std::string> listing(const std::string& rel) const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(at(rel), ec)) {
            out[item.path().filename().string()] =
                item.is_directory() ? std::string("<dir>") : zorvik::testing::read_file(item.path());
        }
        return out;
    }
    // The contents of the files in the quarantine folder, sorted.
    std::vector<std::string> quarantined_contents() const {
        std::vector<std::string> out;
        for (const auto& [name, content] : listing(".zorvik/trash")) out.push_back(content);
        std::sort(out.begin(), out.end());
        return out;
    }

    // "action|path|direction|detail" of every activity row, oldest first.
    std::vector<std::string> activity_lines() {
        return texts(
            "SELECT action || '|' || rel_path || '|' || ifnull(direction, 'NULL') || '|' || ifnull(detail, 'NULL') "
            "FROM activity_log ORDER BY id");
    }

    static RemoteSpec remote_item(std::string id, std::string name, std::optional<std::string> parent = std::nullopt,
                                  std::string updated_at = "u2", bool deleted = false) {
        RemoteSpec spec;
        spec.id = std::move(id);
        spec.name = std::move(name);
        spec.parent_id = std::move(parent);
        spec.updated_at = std::move(updated_at);
        spec.deleted = deleted;
        return spec;
    }

    std::string hash_of(const std::string& content) {
        const fs::path p = tmp_.path() / "hash-input";
        zorvik::testing::write_file(p, content);
        auto h = hash_file(FileHandle(::open(p.c_str(), O_RDONLY | O_CLOEXEC)), nullptr);
        EXPECT_TRUE(h);
        return h.value_or("");
    }
};

}  // namespace zorvik::sync::plan_testing
