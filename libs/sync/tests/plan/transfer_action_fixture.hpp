/*
 * Sets up what a transfer action needs and gives tests the means to see what it did. A test places
 * files in the fake service and records them in `specs`. From these `inventory()` builds a new
 * RemoteInventory on every call, which `download()` hands to the action together with the engine.
 * The results are then read back from the temporary folder, the local tree and the requests the
 * service recorded. The engine holds the same `cancel` flag as the fixture, so a second thread of
 * a test can stop a transfer while it runs.
 */
#pragma once

// A sync root with its engine, context store and a signed-in client of the fake drive service,
// for the tests of the transfer actions and phases.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plan_fixture.hpp"
#include "support/signed_in.hpp"
#include "sync/plan/transfers.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync::transfer_testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zorvik::testing::Fault;
using zorvik::testing::FaultKind;
using fixtures::kMiB;

// Sets only what selects the request and the kind. Status, body, delay and byte count keep their
// defaults until the caller fills them in.
inline Fault fault(std::string method, std::string path, FaultKind kind) {
    Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.kind = kind;
    return f;
}

inline std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class ActionTest : public plan_testing::PlanFixture {
  protected:
    void SetUp() override {
        PlanFixture::SetUp();
        fs::create_directories(root() / ".zorvik/tmp");
        engine.client = remote.client();
        engine.cancel_flag = cancel;
        // With no settling window, a file that a test has just written can be uploaded at once.
        engine.upload_settle_delay = 0ns;
    }

    zorvik::testing::FakeDrive& drive() { return remote.drive(); }
    const zorvik::testing::FakeDrive& drive() const { return remote.drive(); }

    // An inventory entry for a file of the fake service (its size, version and hash).
    void track_remote(const std::string& id, bool deleted = false) {
        const auto item = drive().item(id);
        // A failed ASSERT leaves only this helper, not the calling test, which goes on with no
        // spec added.
        ASSERT_TRUE(item) << id;
        specs.push_back({.id = id,
                         .name = item->name,
                         .parent_id = item->parent_id,
                         .updated_at = item->updated_at,
                         .hash = item->content_hash,
                         .deleted = deleted,
                         .size = item->size});
    }
    void track_missing_size(const std::string& id) {
        specs.push_back({.id = id, .name = "x", .updated_at = "v"});
    }

    RemoteInventory inventory() const { return plan_testing::make_inventory(specs); }

    std::expected<void, std::string> download(const std::string& id, const std::string& rel,
                                              std::optional<std::string> hash = std::nullopt) {
        const RemoteInventory remote_items = inventory();
        if (!hash) {
            // An id absent from the inventory leaves the hash empty, and the action still runs, so
            // its own refusal can be tested.
            if (const RemoteItem* item = remote_items.find(id); item && item->hash) hash = std::string(*item->hash);
        }
        return run_download_action(engine, remote_items, id, rel, hash);
    }

    std::vector<std::string> temp_files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root() / ".zorvik/tmp")) names.push_back(e.path().filename());
        // Directory iteration has no defined order, so sorting makes the list comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> stream_requests() const {
        std::vector<std::string> out;
        for (const auto& r : drive().requests()) {
            // Gives strings such as "206 bytes=49152-", or "200 -" when no Range header was sent.
            if (r.path.ends_with("/stream/")) out.push_back(std::to_string(r.status) + " " + r.header("Range").value_or("-"));
        }
        return out;
    }
    std::vector<zorvik::testing::RecordedRequest> api_requests() const {
        auto all = drive().requests();
        std::erase_if(all, [](const auto& r) { return !r.path.starts_with("/api/"); });
        return all;
    }
    // Local files of the root besides the metadata folder, by relative path.
    std::vector<std::string> local_files() const {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), root()).string();
            if (rel.starts_with(".zorvik")) {
                // Without this the iterator would go down into the metadata folder and visit its
                // whole content.
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file()) out.push_back(rel);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    zorvik::testing::SignedInDrive remote;
    // Atomic and shared with the engine, because tests set it from another thread while an action
    // runs in the main one.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<plan_testing::RemoteSpec> specs;
};

}  // namespace zorvik::sync::transfer_testing
