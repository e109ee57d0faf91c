// The folder index answers the same as a walk over every folder would, on paths that share
// prefixes without sharing folders, on nested folders, on empty segments and on Unicode.

#include "sync/pass/folder_index.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/pass/pass_steps.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kNfcEte;
using fixtures::kNfdEte;


// The walk over every folder: the longest folder F that `path` starts with, followed by '/';
// of equally long ones the last in the list.
std::optional<std::size_t> deepest_by_walk(const std::vector<std::string>& folders, std::string_view path) {
    std::optional<std::size_t> best;
    for (std::size_t n = 0; n < folders.size(); ++n) {
        const std::string& f = folders[n];
        const bool under = path.size() > f.size() && path.starts_with(f) && path[f.size()] == '/';
        if (under && (!best || f.size() >= folders[*best].size())) best = n;
    }
    return best;
}

TEST(FolderIndex, AnswersAsAWalkOverEveryFolder) {
    const std::vector<std::vector<std::string>> folder_sets = {
        {"a/b"},
        {"a", "a/b", "a/b/c"},
        {"a/b/"},
        {""},
        {"a/b", "x", "a/b"},
        {kNfcEte, kNfcEte + "/Docs", "Projets 2"},
        {"a/b!", "a/b.d", "a/b0"},
    };
    const std::vector<std::string> paths = {
        "a", "a/b", "a/bc", "a/b/c", "a/b/c/d", "a/b/", "a/b//c", "a/bc/d", "a/b!", "a/b!/x", "a/b.d/x",
        "a/b0/x", "ab/c", "", "/", "/a", "x", "x/y", kNfcEte, kNfcEte + "/Docs/f", kNfdEte + "/Docs/f", kNfcEte + "x/f",
        "Projets 2/b", "Projets/b", "a\xCC\x81/b",
    };
    for (const auto& folders : folder_sets) {
        const FolderIndex index(folders);
        for (const std::string& path : paths) {
            const std::optional<std::size_t> expected = deepest_by_walk(folders, path);
            const std::optional<std::size_t> found = index.deepest_strict_ancestor(path);
            ASSERT_EQ(found.has_value(), expected.has_value()) << "'" << path << "' in set of " << folders.front();
            if (found) {
                EXPECT_EQ(folders[*found], folders[*expected]) << path;
            }
            EXPECT_EQ(index.covers(path), is_at_or_under(path, folders)) << "'" << path << "'";
            EXPECT_EQ(index.strictly_covers(path), expected.has_value()) << "'" << path << "'";
        }
    }
}

TEST(FolderIndex, ALaterAdditionOfTheSamePathIsTheOneFound) {
    FolderIndex index;
    EXPECT_FALSE(index.covers("a"));
    EXPECT_FALSE(index.deepest_strict_ancestor("a/b"));
    EXPECT_EQ(index.add("a"), 0u);
    EXPECT_EQ(index.add("a/b"), 1u);
    EXPECT_EQ(index.add("a"), 2u);
    EXPECT_EQ(index.find("a"), 2u);
    EXPECT_EQ(index.deepest_strict_ancestor("a/x"), 2u);
    EXPECT_EQ(index.deepest_strict_ancestor("a/b/x"), 1u);
    EXPECT_EQ(index.size(), 3u);
}

}  // namespace
}  // namespace zorvik::sync
