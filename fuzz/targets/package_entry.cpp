// Where the entries of an update package go. The input lists entries; each accepted one is laid
// into a model of the unpacked tree as the unpacking would (parent folders made on the way, never
// through a link, nothing made twice), until the first refusal. Then every link of the tree is
// resolved the way the kernel resolves paths (".." from the folder a walk is really in, links
// followed from their own folder, a missing name taken as an empty folder): none may lead out of
// the tree. The components of an accepted name are its own, without "." or empty ones.
//
// Input: entries of two fields ended by a NUL byte each: the first byte of the first field is
// the kind (its three low bits, modulo 5: file, folder, link, hard link, other), the rest the
// name; the second is the link's target.

#include <map>
#include <string>
#include <vector>

#include "app/updates/package_reading.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using zorvik::app::PackageEntryKind;

struct Node {
    enum class Type { folder, file, link } type = Type::folder;
    std::size_t parent = 0;
    std::string target;  // a link's
    std::map<std::string, std::size_t, std::less<>> children;
};

using Tree = std::vector<Node>;  // [0] is the top

using zorvik::fuzz::fields_of;

std::vector<std::string> names_of(std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const auto name = path.substr(start, i - start);
        if (!name.empty() && name != ".") names.emplace_back(name);
        start = i + 1;
    }
    return names;
}

std::size_t add(Tree& tree, std::size_t parent, const std::string& name, Node::Type type,
                std::string target = {}) {
    tree.push_back(Node{type, parent, std::move(target), {}});
    tree[parent].children.emplace(name, tree.size() - 1);
    return tree.size() - 1;
}

// Lays an accepted entry into the tree; false where the unpacking would stop.
bool lay(Tree& tree, const std::vector<std::string>& parts, PackageEntryKind kind, std::string_view target) {
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto found = tree[at].children.find(parts[i]);
        if (found == tree[at].children.end()) {
            at = add(tree, at, parts[i], Node::Type::folder);
        } else if (tree[found->second].type == Node::Type::folder) {
            at = found->second;
        } else {
            return false;  // through a link or a file
        }
    }
    const auto existing = tree[at].children.find(parts.back());
    if (existing != tree[at].children.end()) {
        return kind == PackageEntryKind::folder && tree[existing->second].type == Node::Type::folder;
    }
    const auto type = kind == PackageEntryKind::folder ? Node::Type::folder
                      : kind == PackageEntryKind::link ? Node::Type::link
                                                       : Node::Type::file;
    add(tree, at, parts.back(), type, std::string(type == Node::Type::link ? target : ""));
    return true;
}

enum class Outcome { inside, outside, failed };

struct Resolved {
    Outcome outcome;
    std::size_t node = 0;
};

// Resolves `path` from the folder `from`, following links; `hops` bounds the links followed.
Resolved resolve(Tree& tree, std::size_t from, std::string_view path, int& hops) {
    if (path.starts_with('/')) return {Outcome::outside};
    std::size_t at = from;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string name(path.substr(start, i - start));
        start = i + 1;
        if (name.empty() || name == ".") continue;
        if (tree[at].type != Node::Type::folder) return {Outcome::failed};  // not a folder
        if (name == "..") {
            if (at == 0) return {Outcome::outside};
            at = tree[at].parent;
            continue;
        }
        auto found = tree[at].children.find(name);
        std::size_t next =
            found != tree[at].children.end() ? found->second : add(tree, at, name, Node::Type::folder);
        if (tree[next].type == Node::Type::link) {
            if (--hops < 0) return {Outcome::failed};  // too many levels of links
            const std::string target = tree[next].target;
            const auto through = resolve(tree, tree[next].parent, target, hops);
            if (through.outcome != Outcome::inside) return through;
            next = through.node;
        }
        at = next;
    }
    return {Outcome::inside, at};
}

}  // namespace

ZORVIK_FUZZ_TARGET(package_entry) {
    const auto fields = fields_of(input);
    Tree tree(1);
    for (std::size_t i = 0; i + 1 < fields.size() && i < 64; i += 2) {
        if (fields[i].empty()) return;
        const auto kind = static_cast<PackageEntryKind>((static_cast<unsigned char>(fields[i][0]) & 7) % 5);
        const std::string_view name = fields[i].substr(1);
        const std::string_view target = fields[i + 1];
        const auto parts = zorvik::app::package_entry_path(name, kind, target);
        if (!parts) break;

        ZORVIK_FUZZ_CHECK(!name.starts_with('/') && kind != PackageEntryKind::hard_link &&
                          kind != PackageEntryKind::other);
        ZORVIK_FUZZ_CHECK(*parts == names_of(name));
        for (const auto& part : *parts) ZORVIK_FUZZ_CHECK(part != "..");
        if (parts->empty()) {
            ZORVIK_FUZZ_CHECK(kind == PackageEntryKind::folder);
            continue;
        }
        if (!lay(tree, *parts, kind, target)) break;
    }

    const std::size_t laid = tree.size();
    for (std::size_t node = 1; node < laid; ++node) {
        if (tree[node].type != Node::Type::link) continue;
        Tree scratch = tree;
        int hops = 40;
        const std::string target = scratch[node].target;  // resolving may grow the tree
        const auto resolved = resolve(scratch, scratch[node].parent, target, hops);
        ZORVIK_FUZZ_CHECK(resolved.outcome != Outcome::outside);
    }
}
