#pragma once

// The drive service's state and its REST handlers: spaces, the item tree with its server
// trash, the change feed with anchors and cursors, simple and chunked uploads, ranged
// downloads. Not thread-safe on its own: FakeDrive serialises every call under its mutex.
// The spaces and the tree with its feed positions go out and come back as JSON (pages being
// served and upload sessions do not), the contents through the content store; `revision` moves
// with every change of them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_drive/content_store.hpp"
#include "fake_drive/fake_drive.hpp"
#include "fake_drive/identity.hpp"
#include "fake_drive/util.hpp"

namespace zorvik::testing::fake {

class DriveModel {
public:
    DriveModel();

    // A request under "/api/v1/" from an authenticated user; `rest` is the path after that prefix.
    Reply handle(const Request& req, const AccessClaims& who, std::string_view rest);

    // Settings.
    void set_part_size(std::uint64_t bytes) { part_size_ = bytes; }
    void set_session_lifetime(std::chrono::seconds s) { session_lifetime_ = s; }
    void allow_duplicate_names(bool allow) { allow_duplicates_ = allow; }
    // Where new contents go (in memory until this is called).
    void use_content_store(std::shared_ptr<ContentStore> store) { store_ = std::move(store); }

    // Control: the tree as another device changes it. Throw std::invalid_argument on misuse.
    void add_organisation(const std::string& slug, const std::string& name, const std::string& default_role);
    void set_quota(const std::string& space, std::int64_t max_bytes);
    std::string add_folder(const std::string& space, const std::optional<std::string>& parent,
                           const std::string& name);
    std::string add_file(const std::string& space, const std::optional<std::string>& parent,
                         const std::string& name, std::string content, const std::string& mime_type);
    std::string add_at(const std::string& space, const std::string& path, std::optional<std::string> content);
    void edit_file(const std::string& id, std::string content);
    void rename(const std::string& id, const std::string& name);
    void move(const std::string& id, const std::optional<std::string>& parent);
    void trash(const std::string& id);
    void restore(const std::string& id);
    void set_role(const std::string& id, const std::string& role, bool recursive);

    std::optional<FakeItem> item(const std::string& id) const;
    std::optional<std::string> content(const std::string& id) const;
    std::vector<FakeItem> items(const std::string& space, bool include_trashed) const;
    std::optional<std::string> find(const std::string& space, const std::string& path) const;
    nlohmann::json item_json(const std::string& id) const;

    void expire_anchors(const std::string& space);
    void expire_cursors();
    void expire_upload_sessions();
    std::size_t upload_session_count() const { return uploads_.size(); }

    // The kept state: the tree's metadata, each file naming its content by hash and size. A
    // state of format 1 holds the contents themselves (base64, by hash): `load_state` then puts
    // them in the content store. It throws nlohmann::json::exception or std::invalid_argument on
    // a record it cannot read, leaving this model unchanged.
    nlohmann::json state() const;
    void load_state(const nlohmann::json& state, int format);
    // The hashes of the contents the tree refers to, trashed items included.
    std::set<std::string> content_hashes() const;
    std::uint64_t revision() const { return revision_; }

private:
    struct Item {
        std::string id;
        std::string space;
        bool folder = false;
        std::string name;
        std::optional<std::string> parent_id;
        ContentRef content;  // a folder's is empty, with an empty hash
        std::string mime_type;
        std::string created_at;
        std::string updated_at;
        std::optional<std::string> trashed_at;
        std::optional<std::string> trash_group;  // items trashed together come back together
        std::string role;
        std::uint64_t seq = 0;
        bool live() const { return !trashed_at; }
    };
    struct Space {
        std::string slug;
        std::string name;
        std::string default_role;
        std::uint64_t seq = 0;
        std::string anchor_nonce;
        std::uint64_t anchor_epoch = 1;
        std::int64_t max_bytes = 10LL * 1024 * 1024 * 1024;
    };
    struct Sequence {
        std::string space;
        bool full = false;
        std::string anchor;
        // The items as they were when the first page was served, each written out with its
        // page: a sequence of a million items written out at once would hold its first page
        // back for seconds, and held as JSON values would take gigabytes.
        std::vector<Item> items;
    };
    struct Cursor {
        std::string sequence;
        std::size_t offset = 0;
    };
    // What a finished upload asks of the tree (simple form or chunked session).
    struct CommitTarget {
        std::string name;
        std::optional<std::string> folder;
        std::optional<std::string> file_id;
        bool create_only = false;
        std::optional<std::string> expected_updated_at;
        std::string mime_type;  // empty: guessed from the name
    };
    struct UploadSession {
        std::string space;
        CommitTarget target;
        std::string content_hash;
        std::uint64_t total_size = 0;
        std::uint64_t part_size = 0;
        std::uint32_t total_parts = 0;
        std::map<std::uint32_t, std::string> parts;
        std::chrono::system_clock::time_point expires;
    };

    // Request handlers.
    Reply account(const AccessClaims& who) const;
    Reply quota(const Space& space) const;
    Reply list_folders(const Space& space, const Request& req) const;
    Reply create_folder(Space& space, const Request& req);
    Reply get_item(const Space& space, const std::string& id, bool folder) const;
    Reply rename_item(Space& space, const std::string& id, bool folder, const Request& req);
    Reply move_item(Space& space, const std::string& id, bool folder, const Request& req);
    Reply delete_item(Space& space, const std::string& id, bool folder);
    Reply stream(const Space& space, const std::string& id, const Request& req) const;
    Reply feed(Space& space, const Request& req);
    Reply upload_simple(Space& space, const Request& req);
    Reply chunked_init(Space& space, const Request& req);
    Reply chunked_part(Space& space, const std::string& upload_id, const std::string& part, const Request& req);
    Reply chunked_complete(Space& space, const std::string& upload_id, const Request& req);

    // Shared rules.
    Space* space_for(const Request& req);
    Space& space_named(const std::string& slug);
    const Space& space_named(const std::string& slug) const;
    Item* live_item(const Space& space, const std::string& id, std::optional<bool> folder);
    const Item* live_item(const Space& space, const std::string& id, std::optional<bool> folder) const;
    Item& control_item(const std::string& id);
    const Item* sibling_named(const std::string& space, const std::optional<std::string>& parent,
                              const std::string& name, const std::string& except_id) const;
    bool is_same_or_below(const std::string& candidate, const std::string& ancestor) const;
    std::vector<Item*> live_subtree(const std::string& id);
    std::int64_t used_bytes(const std::string& space) const;
    std::string stamp();
    void touch(Item& item);
    std::string anchor_of(const Space& space) const;
    nlohmann::json to_json(const Item& item) const;
    FakeItem to_fake(const Item& item) const;
    // Checks what a commit needs without content; answers the refusal, if any.
    std::optional<Reply> check_commit(const Space& space, const CommitTarget& t, std::uint64_t new_size) const;
    Reply commit(Space& space, const CommitTarget& t, std::string content);
    std::string insert_item(Item item);
    void do_trash(Item& root);
    void do_move(Item& item, const std::optional<std::string>& parent);
    void remember_sequence(const std::string& id, Sequence seq);

    std::map<std::string, Space> spaces_;
    std::map<std::string, Item> items_;
    // (space, seq) -> id of every item: the feed asked for what changed since a position reads
    // those items alone, as a service indexed by change would, however many the space holds.
    std::map<std::pair<std::string, std::uint64_t>, std::string> by_change_;
    std::map<std::string, Sequence> sequences_;
    std::deque<std::string> sequence_order_;
    std::map<std::string, Cursor> cursors_;
    std::map<std::string, UploadSession> uploads_;
    std::shared_ptr<ContentStore> store_ = std::make_shared<ContentStore>();
    std::chrono::system_clock::time_point last_stamp_{};
    std::uint64_t part_size_ = 5 * 1024 * 1024;
    std::chrono::seconds session_lifetime_{24 * 3600};
    bool allow_duplicates_ = false;
    std::uint64_t revision_ = 0;
};

}  // namespace zorvik::testing::fake
