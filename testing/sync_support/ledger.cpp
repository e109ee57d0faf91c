// What the ledger reads of each side of a scenario, and its checks once passes have converged.

#include "sync_support/ledger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <optional>

#include "sync/root/names.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/store.hpp"

namespace zorvik::testing {

namespace fs = std::filesystem;

namespace {

// Tests each component of the path, not only the last, so a file with an ordinary name below an
// ignored folder is left out too.
bool synchronised_path(const fs::path& rel) {
    for (const auto& part : rel) {
        if (sync::is_ignored_name(part.string())) return false;
    }
    return true;
}

// Shortens a hash for the report lines only; comparisons use the whole one. substr stops at the
// end of a shorter text, so the nine letters of "illisible" come out whole.
std::string short_hash(std::string_view hash) {
    return std::string(hash.substr(0, 12));
}

// Appends a line to `out` for each difference. Contents are compared in the first loop alone, so a
// path held by both sides with two contents is reported once; the second loop looks only for files
// the service has and the local tree lacks.
void compare_trees(const Tree& local, const Tree& remote, std::vector<std::string>& out) {
    for (const auto& [path, content] : local.files) {
        const auto it = remote.files.find(path);
        if (it == remote.files.end()) {
            out.push_back(fmt::format("fichier local absent du service : {}", path));
        } else if (it->second != content) {
            out.push_back(fmt::format("contenus différents pour {} : local {}, service {}", path,
                                      short_hash(content), short_hash(it->second)));
        }
    }
    for (const auto& [path, content] : remote.files) {
        if (!local.files.contains(path))
            out.push_back(fmt::format("fichier du service absent localement : {}", path));
    }
    for (const std::string& folder : local.folders) {
        if (!remote.folders.contains(folder))
            out.push_back(fmt::format("dossier local absent du service : {}", folder));
    }
    for (const std::string& folder : remote.folders) {
        if (!local.folders.contains(folder)) {
            out.push_back(fmt::format("dossier du service absent localement : {}", folder));
        }
    }
}

// Compares the store with the local tree in both directions. A store that cannot be opened or read
// gives one line and ends the check, since there are no entries to compare.
void check_store(const fs::path& store_path, const Tree& local, std::vector<std::string>& out) {
    auto store = sync::open_store(store_path);
    if (!store) {
        out.push_back(fmt::format("la base ne s'ouvre pas : {}", sync::format_db_error(store.error())));
        return;
    }
    auto entries = sync::load_all_entries(**store);
    if (!entries) {
        out.push_back(fmt::format("entrées illisibles : {}", sync::format_db_error(entries.error())));
        return;
    }
    std::map<std::string, std::string> tracked;
    for (const sync::TrackedEntry& e : *entries) tracked.emplace(e.rel_path, e.item_type);
    for (const auto& [path, type] : tracked) {
        const bool file = local.files.contains(path);
        const bool folder = local.folders.contains(path);
        // An entry typed "folder" at a local folder gives true != true, so no line; one of another
        // type at that folder gives false != true and is reported, as is a "folder" entry at a
        // local file.
        if (!file && !folder) {
            out.push_back(fmt::format("entrée sans élément local : {}", path));
        } else if ((type == "folder") != folder) {
            out.push_back(fmt::format("entrée de type {} pour {}", type, path));
        }
    }
    for (const auto& [path, content] : local.files) {
        if (!tracked.contains(path)) out.push_back(fmt::format("fichier local non suivi : {}", path));
    }
    for (const std::string& folder : local.folders) {
        if (!tracked.contains(folder)) out.push_back(fmt::format("dossier local non suivi : {}", folder));
    }
}

}  // namespace

// O_NOFOLLOW makes the open fail on a symbolic link, so a link gives the word "illisible" and
// never its target's hash. Reading through a 64 KiB buffer keeps memory use the same whatever the
// file's size.
std::string file_content_hash(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "illisible";
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    // SHA-256 sets `length` to 32, and two digits per byte make 64 characters. The zero padding
    // matters: byte 10 must give "0a", not "a".
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

LocalSide read_local_side(const fs::path& root) {
    LocalSide side;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = fs::relative(it->path(), root);
        // Only the first component is compared, so this skips the folder at the top of the root;
        // turning recursion off keeps the walk from entering it. Its trash is read separately
        // below.
        if (*rel.begin() == ".zorvik") {
            it.disable_recursion_pending();
            continue;
        }
        if (!synchronised_path(rel)) continue;
        // Must come before the two tests below, which follow links and would count a link as the
        // folder or file it points to.
        if (it->is_symlink()) continue;
        if (it->is_directory()) {
            side.tree.folders.insert(rel.string());
        } else if (it->is_regular_file()) {
            side.tree.files.emplace(rel.string(), file_content_hash(it->path()));
        }
    }
    const fs::path trash = root / ".zorvik" / "trash";
    // The folder may not exist, and the iterator would throw on a missing one.
    if (fs::is_directory(trash)) {
        for (const auto& item : fs::recursive_directory_iterator(trash)) {
            if (item.is_regular_file() && !item.is_symlink()) {
                side.quarantined.insert(file_content_hash(item.path()));
            }
        }
    }
    return side;
}

// Rebuilds paths from the parent ids of a flat list, which may come in any order: all items are
// indexed first, then each is located. The index points into `items`, which stays unchanged during
// the call.
RemoteSide remote_side(const std::vector<FakeItem>& items) {
    std::map<std::string, const FakeItem*> by_id;
    for (const FakeItem& item : items) by_id.emplace(item.id, &item);
    // The path of an item, and whether it or a folder above it is in the trash.
    const auto locate = [&](const FakeItem& item) {
        std::vector<std::string> names{item.name};
        bool trashed = item.trashed_at.has_value();
        std::optional<std::string> parent = item.parent_id;
        // Climbs from the item to its topmost known folder, gathering names and the trashed state
        // on the way. The count bounds the climb, so parents that form a loop cannot hang it; an
        // absent or unknown parent ends it.
        for (std::size_t guard = 0; parent && guard < items.size(); ++guard) {
            const auto it = by_id.find(*parent);
            if (it == by_id.end()) break;
            names.push_back(it->second->name);
            trashed = trashed || it->second->trashed_at.has_value();
            parent = it->second->parent_id;
        }
        std::string path;
        // Names were gathered from the item upwards, so they are joined in reverse: {"c", "b",
        // "a"} becomes "a/b/c".
        for (auto name = names.rbegin(); name != names.rend(); ++name)
            path += (path.empty() ? "" : "/") + *name;
        return std::make_pair(path, trashed);
    };
    RemoteSide side;
    for (const FakeItem& item : items) {
        const auto [path, trashed] = locate(item);
        if (trashed) {
            // A trashed folder is not recorded, as it has no content that could count as a kept
            // version; the files below it are located on their own and land here too.
            if (!item.is_folder) side.trashed.insert(item.content_hash);
        } else if (item.is_folder) {
            side.tree.folders.insert(path);
        } else {
            side.tree.files.emplace(path, item.content_hash);
        }
    }
    return side;
}

std::vector<std::string> check_converged(const VersionLedger& ledger, const LocalSide& local,
                                         const RemoteSide& remote, const fs::path& store_path) {
    std::vector<std::string> out;
    // Views into the strings of `local` and `remote`, which outlive this set. Where a version is
    // kept, and under which path, makes no difference here: one copy anywhere is enough.
    std::set<std::string_view> kept;
    for (const auto& [path, content] : local.tree.files) kept.insert(content);
    for (const auto& [path, content] : remote.tree.files) kept.insert(content);
    for (const std::string& content : local.quarantined) kept.insert(content);
    for (const std::string& content : remote.trashed) kept.insert(content);
    for (const auto& [hash, seen_at] : ledger.versions()) {
        if (!kept.contains(hash))
            out.push_back(fmt::format("version perdue : {} ({})", seen_at, short_hash(hash)));
    }
    compare_trees(local.tree, remote.tree, out);
    check_store(store_path, local.tree, out);
    return out;
}

}  // namespace zorvik::testing
