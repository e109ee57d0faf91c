#pragma once

// The versions that a sync scenario wrote on either side, and what must hold once its passes
// have converged, whatever happened on the way (crashes, faults, edits on both sides):
//
//   VersionLedger ledger;
//   ledger.record_tree(read_local_side(root).tree);    // what each side holds before the passes
//   ledger.record_tree(remote_side(drive.items("", true)).tree);
//   ... passes, crashes, passes to convergence ...
//   EXPECT_EQ(check_converged(ledger, read_local_side(root), remote_side(drive.items("", true)),
//                             store_path),
//             std::vector<std::string>{});
//
// A version is a file's content, known by its content hash; scenarios give every version a
// content of its own. The service keeps no older versions of a file: a scenario leaves out of
// the ledger the service's version of a file that it then edits locally (the user's own
// overwrite).

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fake_drive/fake_drive.hpp"

namespace zorvik::testing {

// What one side holds: files by relative path with their content hash, and folders.
struct Tree {
    std::map<std::string, std::string> files;
    std::set<std::string> folders;

    bool operator==(const Tree&) const = default;
};

// The sync root: its tree (without ".zorvik" and names never synchronised), and the content
// hashes of the files kept in its quarantine ".zorvik/trash", at any depth.
struct LocalSide {
    Tree tree;
    std::multiset<std::string> quarantined;
};

// The service: its live tree, and the content hashes of the files in its trash.
struct RemoteSide {
    Tree tree;
    std::multiset<std::string> trashed;
};

LocalSide read_local_side(const std::filesystem::path& root);

// The content hash of a file (64 lowercase hexadecimal digits), read in pieces.
std::string file_content_hash(const std::filesystem::path& path);

// From the service's items of one space, trashed ones included. An item counts as trashed
// when it or a folder above it is in the trash.
RemoteSide remote_side(const std::vector<FakeItem>& items);

class VersionLedger {
  public:
    // One version, by content hash, with a word on where it was seen for the report.
    void record(const std::string& hash, const std::string& seen_at) { versions_.emplace(hash, seen_at); }
    void record_tree(const Tree& tree, std::string_view side) {
        for (const auto& [path, hash] : tree.files) record(hash, std::string(side) + " " + path);
    }
    const std::map<std::string, std::string>& versions() const { return versions_; }

  private:
    std::map<std::string, std::string> versions_;
};

// One line per broken invariant, none when all hold:
//  - every version of the ledger is still somewhere: in the local tree (conflict copies
//    included), in the quarantine, on the service or in its trash;
//  - both sides hold the same folders and the same files with the same contents;
//  - the store at `store_path` opens and tracks exactly the items of the local tree, each with
//    its kind.
std::vector<std::string> check_converged(const VersionLedger& ledger, const LocalSide& local,
                                         const RemoteSide& remote, const std::filesystem::path& store_path);

}  // namespace zorvik::testing
