/*
 * Exercises file operations confined to one root folder, on a real temporary directory tree. Each
 * fixture test gets a freshly opened root next to an outside folder that links inside the root
 * point to; the operations are called with relative or absolute paths, and both the returned error
 * and the state on disk are checked. The outside folder is recorded once setup is done and
 * compared again after each test, so an operation that escapes and changes something there fails
 * the test even if its result looked right. The later tests cover the owner marker kept inside the
 * root, including racing claims, and the opening of the root itself.
 */
#include "sync/root/sync_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "sync/root/disk.hpp"

namespace zorvik::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// These texts are compared whole with the text of returned errors, so rewording a message in the
// library means changing it here too. The first is for malformed paths such as "a/../b", the
// second for well-formed absolute paths that lie elsewhere.
const std::string kInvalid = "chemin de synchronisation invalide";
const std::string kOutside = "chemin hors du miroir";
const std::string kRoot = "opération interdite sur la racine";
const std::string kRegular = "fichier ordinaire requis";
const std::string kOtherOwner = "ce dossier appartient à un autre compte ou espace Zorvik";

// Everything below a folder, links listed as links: path -> kind, size, content, time.
std::map<std::string, std::string> tree_snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    const auto record = [&](const fs::path& path) {
        // lstat describes a link itself, so a link swapped for a copy of its target shows up as a
        // different mode.
        struct stat st {};
        ::lstat(path.c_str(), &st);
        std::string value = std::to_string(st.st_mode) + "|" + std::to_string(st.st_size) + "|" +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        // Only regular files are read: opening a link would follow it, and opening a named pipe
        // could block.
        if (S_ISREG(st.st_mode)) value += "|" + testing::read_file(path);
        out[fs::relative(path, dir).string()] = value;
    };
    // The folder itself is recorded too, under the name ".". Its modification time changes when an
    // entry is added or removed, so even a file created and deleted again during a test leaves a
    // trace.
    record(dir);
    // By default this iterator does not descend into folder links, so the walk stays below dir.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) record(entry.path());
    return out;
}

std::set<std::string> names_of(const std::vector<DirEntry>& entries) {
    // A set, because a folder listing comes in no fixed order; tests compare which names are
    // present and not their sequence.
    std::set<std::string> names;
    for (const DirEntry& e : entries) names.insert(e.name);
    return names;
}

// A root with ordinary content, a folder outside it holding a secret, and links from inside
// the root to that folder and to the secret file.
class SyncRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(root_dir());
        fs::create_directory(outside());
        testing::write_file(outside() / "secret.txt", "secret");
        fs::create_directory(outside() / "sous");
        testing::write_file(root_dir() / "a.txt", "contenu a");
        fs::create_directory(root_dir() / "dossier");
        testing::write_file(root_dir() / "dossier/b.txt", "contenu b");
        fs::create_directory_symlink(outside(), root_dir() / "lien");
        fs::create_symlink(outside() / "secret.txt", root_dir() / "flien");
        auto opened = open_sync_root(root_dir().string());
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        root = std::move(*opened);
        // Taken last, after the outside folder is fully built; a snapshot taken earlier would make
        // the comparison in TearDown fail on the fixture's own writes.
        outside_before = tree_snapshot(outside());
    }

    void TearDown() override {
        // Runs after each test of this fixture and of the one derived from it, so individual tests
        // need not check the outside folder for changes.
        EXPECT_EQ(tree_snapshot(outside()), outside_before) << "the outside folder changed";
    }

    fs::path root_dir() const { return temp / "racine"; }
    fs::path outside() const { return temp / "dehors"; }

    // Declared before root, hence destroyed after it: the opened root is gone before its
    // directory's owner is.
    testing::TempDir temp;
    SyncRoot root;
    std::map<std::string, std::string> outside_before;
};

TEST_F(SyncRootTest, ValidateRelPathTable) {
    struct Case {
        // A std::string and not a C string, so that the case with an embedded NUL keeps its three
        // bytes instead of ending after "a".
        std::string input;
        std::expected<ValidatedPath, std::string> expected;
    };
    const std::string abs = root_dir().string();
    // A "." is dropped after the first component but refused at the start of a relative path,
    // while ".." is refused wherever it stands, even in "a/../b" where it would cancel out. For
    // absolute paths the root prefix is taken off first: abs + "/../dehors/secret.txt" does begin
    // with the root, so it fails as invalid and not as outside.
    const std::vector<Case> cases = {
        {"", ValidatedPath{}},
        {"a/b", ValidatedPath{"a", "b"}},
        {"a/./b", ValidatedPath{"a", "b"}},
        {"a//b", ValidatedPath{"a", "b"}},
        {"a/b/", ValidatedPath{"a", "b"}},
        {"a/.", ValidatedPath{"a"}},
        {"a/../b", std::unexpected(kInvalid)},
        {"./a", std::unexpected(kInvalid)},
        {".", std::unexpected(kInvalid)},
        {"..", std::unexpected(kInvalid)},
        {"../dehors/secret.txt", std::unexpected(kInvalid)},
        {"a/..", std::unexpected(kInvalid)},
        {"a\0b"s, std::unexpected(kInvalid)},
        // Only "/" separates on this system: these are single ordinary names.
        {"\\a", ValidatedPath{"\\a"}},
        {"a\\..\\b", ValidatedPath{"a\\..\\b"}},
        {"C:a", ValidatedPath{"C:a"}},
        // Absolute paths inside the root are taken relative to it.
        {abs, ValidatedPath{}},
        {abs + "/", ValidatedPath{}},
        {abs + "/x/y", ValidatedPath{"x", "y"}},
        {abs + "/./x//y", ValidatedPath{"x", "y"}},
        {abs + "/../dehors/secret.txt", std::unexpected(kInvalid)},
        {outside().string() + "/secret.txt", std::unexpected(kOutside)},
        {abs + "x/a", std::unexpected(kOutside)},  // a sibling whose name starts like the root
        {"/", std::unexpected(kOutside)},
    };
    for (const Case& c : cases) {
        auto result = validate_rel_path(root.path, c.input);
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().text;
            EXPECT_EQ(*result, *c.expected) << c.input;
        } else {
            ASSERT_FALSE(result.has_value()) << c.input;
            EXPECT_EQ(result.error().text, c.expected.error()) << c.input;
            // Kind Other with code 0 marks a refusal decided from the path text alone; failures
            // reported by the system carry a nonzero code, as the missing-item test checks.
            EXPECT_EQ(result.error().kind, IoErrorKind::Other) << c.input;
            EXPECT_EQ(result.error().code, 0) << c.input;
        }
    }
}

TEST_F(SyncRootTest, TheRootItselfIsNeverATarget) {
    // Both spellings of the root, the empty path and its absolute path, must be refused. Rename is
    // tried with the root on either side, since moving it away and replacing it are equally
    // forbidden.
    for (const std::string& path : {""s, root.path}) {
        EXPECT_EQ(resolve_parent(root, path).error().text, kRoot);
        EXPECT_EQ(stat_in_root(root, path).error().text, kRoot);
        EXPECT_EQ(open_regular_file(root, path).error().text, kRoot);
        EXPECT_EQ(rename_in_root(root, path, "ailleurs").error().text, kRoot);
        EXPECT_EQ(rename_in_root(root, "a.txt", path).error().text, kRoot);
    }
    // Creating and listing are the exceptions: the root already exists as a folder, so ensuring it
    // succeeds without work, and listing it is an ordinary request.
    EXPECT_TRUE(ensure_root_folder(root, "").has_value());
    auto listing = list_dir_in_root(root, "");
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(names_of(*listing), (std::set<std::string>{"a.txt", "dossier", "lien", "flien"}));
}

TEST_F(SyncRootTest, ListingReportsLinksAsLinksAndKindsOfEntries) {
    auto listing = list_dir_in_root(root, "");
    ASSERT_TRUE(listing.has_value());
    std::map<std::string, Metadata> by_name;
    for (const DirEntry& e : *listing) by_name[e.name] = e.metadata;
    EXPECT_EQ(by_name["lien"].kind, FileKind::Link);
    EXPECT_EQ(by_name["flien"].kind, FileKind::Link);
    EXPECT_EQ(by_name["dossier"].kind, FileKind::Folder);
    EXPECT_EQ(by_name["a.txt"].kind, FileKind::File);
    // "contenu a" is nine bytes long.
    EXPECT_EQ(by_name["a.txt"].size, 9u);
    EXPECT_TRUE(by_name["a.txt"].modified.has_value());

    auto inner = list_dir_in_root(root, "dossier");
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(names_of(*inner), std::set<std::string>{"b.txt"});
}

TEST_F(SyncRootTest, NoOperationGoesThroughALink) {
    // Asking about the link itself is allowed and describes the link; what is refused below is a
    // link that has to be crossed to reach something else.
    EXPECT_EQ(stat_in_root(root, "lien")->kind, FileKind::Link);
    EXPECT_EQ(stat_in_root(root, "flien")->kind, FileKind::Link);

    // Walking through the folder link fails with the link kind, never "not found" and never
    // reaching the outside folder.
    const auto through = [&](const auto& result) {
        // A failed ASSERT here returns only from the lambda, so the remaining calls are still
        // checked. The parameter is generic because the operations return different value types.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, IoErrorKind::Link) << result.error().text;
    };
    through(list_dir_in_root(root, "lien"));
    through(stat_in_root(root, "lien/secret.txt"));
    // No x exists in the outside folder. Getting the link error and not "not found" shows that the
    // walk stops at the link before looking for x.
    through(stat_in_root(root, "lien/x"));
    through(ensure_root_folder(root, "lien/x"));
    through(ensure_root_folder(root, "lien/sous/x"));
    through(open_regular_file(root, "lien/secret.txt"));
    through(resolve_parent(root, "lien/secret.txt"));
    through(rename_in_root(root, "lien/secret.txt", "vole.txt"));
    // The target side of a rename is walked under the same rule as the source side; otherwise a
    // file could be moved out of the root through the link.
    through(rename_in_root(root, "a.txt", "lien/a.txt"));
    through(rename_in_root(root, "a.txt", "lien/sous/a.txt"));

    // As the last component, a link is refused for not being a regular file, with the same text as
    // a folder, instead of the link kind given when it stands on the way.
    EXPECT_EQ(open_regular_file(root, "lien").error().text, kRegular);
    EXPECT_EQ(open_regular_file(root, "flien").error().text, kRegular);
    EXPECT_EQ(open_regular_file(root, "dossier").error().text, kRegular);

    // ".." never climbs out, relative or absolute.
    EXPECT_EQ(stat_in_root(root, "../dehors/secret.txt").error().text, kInvalid);
    EXPECT_EQ(open_regular_file(root, "dossier/../../dehors/secret.txt").error().text, kInvalid);
    EXPECT_EQ(list_dir_in_root(root, "..").error().text, kInvalid);
    EXPECT_EQ(ensure_root_folder(root, "../dehors/nouveau").error().text, kInvalid);
    EXPECT_EQ(rename_in_root(root, "a.txt", "../dehors/a.txt").error().text, kInvalid);
    EXPECT_EQ(rename_in_root(root, root.path + "/../dehors/secret.txt", "b").error().text, kInvalid);
    EXPECT_EQ(open_regular_file(root, (outside() / "secret.txt").string()).error().text, kOutside);
    EXPECT_EQ(list_dir_in_root(root, outside().string()).error().text, kOutside);
    // The renames above that had a.txt as their source were all refused, so it must still be in
    // place.
    EXPECT_TRUE(fs::exists(root_dir() / "a.txt"));
}

TEST_F(SyncRootTest, RenamingALinkMovesTheLinkItselfAndNothingReplacesOne) {
    ASSERT_TRUE(rename_in_root(root, "lien", "dossier/lien-deplace").has_value());
    EXPECT_TRUE(fs::is_symlink(root_dir() / "dossier/lien-deplace"));
    // The stored target is unchanged, which tells a moved link from one that was followed and
    // recreated.
    EXPECT_EQ(fs::read_symlink(root_dir() / "dossier/lien-deplace"), outside());

    // A file renamed onto a link leaves both as they were; the link's target is not reached.
    EXPECT_EQ(rename_in_root(root, "a.txt", "flien").error().kind, IoErrorKind::AlreadyExists);
    EXPECT_TRUE(fs::is_symlink(root_dir() / "flien"));
    EXPECT_EQ(testing::read_file(root_dir() / "a.txt"), "contenu a");
}

TEST_F(SyncRootTest, EnsureRootFolderCreatesMissingFoldersAndAcceptsExistingOnes) {
    ASSERT_TRUE(ensure_root_folder(root, "x/y/z").has_value());
    EXPECT_TRUE(fs::is_directory(root_dir() / "x/y/z"));
    EXPECT_TRUE(ensure_root_folder(root, "x/y/z").has_value());
    // Only the last folder is missing here; x/y is reused, and the absolute form leads to the same
    // place as the relative one.
    EXPECT_TRUE(ensure_root_folder(root, root.path + "/x/y/z2").has_value());
    EXPECT_TRUE(fs::is_directory(root_dir() / "x/y/z2"));
    // A file in the way is not a folder.
    EXPECT_FALSE(ensure_root_folder(root, "a.txt/sous").has_value());
    EXPECT_TRUE(fs::is_regular_file(root_dir() / "a.txt"));
}

TEST_F(SyncRootTest, MissingItemsAndMissingFoldersOnTheWayAreNotFound) {
    // "a.txt/b" has a file where a folder is needed, and it is reported as not found, just like a
    // folder that is absent.
    for (const char* path : {"absent", "absent/b", "dossier/absent", "a.txt/b", "absent/x/y"}) {
        auto result = stat_in_root(root, path);
        ASSERT_FALSE(result.has_value()) << path;
        EXPECT_EQ(result.error().kind, IoErrorKind::NotFound) << path << ": " << result.error().text;
        EXPECT_NE(result.error().code, 0) << path;
    }
    EXPECT_EQ(list_dir_in_root(root, "absent").error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(open_regular_file(root, "dossier/absent.txt").error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(rename_in_root(root, "absent", "b").error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(stat_in_root(root, "absent").error().text, "No such file or directory (os error 2)");
}

TEST_F(SyncRootTest, ResolveParentOpensTheParentWithoutTouchingTheItem) {
    auto parent = resolve_parent(root, "dossier/nouveau.txt");
    ASSERT_TRUE(parent.has_value());
    EXPECT_EQ(parent->name, "nouveau.txt");
    struct stat st {};
    // Looking up b.txt relative to the returned descriptor proves that it refers to "dossier" and
    // not to the root.
    ASSERT_EQ(::fstatat(parent->dir.get(), "b.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_FALSE(fs::exists(root_dir() / "dossier/nouveau.txt"));
}

TEST_F(SyncRootTest, RenameMovesAcrossFoldersAndNeverReplaces) {
    // Whatever stands at the target stays, and so does the item: a file, an empty folder.
    ASSERT_TRUE(ensure_root_folder(root, "vide").has_value());
    // A plain rename would silently replace dossier/b.txt. Both targets must give error 17, "File
    // exists", and since the first refusal leaves a.txt alone, the second pass can use it again.
    for (const char* taken : {"dossier/b.txt", "vide"}) {
        const auto refused = rename_in_root(root, "a.txt", taken);
        ASSERT_FALSE(refused.has_value()) << taken;
        EXPECT_EQ(refused.error().kind, IoErrorKind::AlreadyExists) << taken;
        EXPECT_EQ(refused.error().text, "File exists (os error 17)") << taken;
    }
    EXPECT_EQ(testing::read_file(root_dir() / "dossier/b.txt"), "contenu b");
    EXPECT_TRUE(fs::is_empty(root_dir() / "vide"));
    // The same source now succeeds with a free name, so the refusals came from the targets and not
    // from the item.
    ASSERT_TRUE(rename_in_root(root, "a.txt", "dossier/c.txt").has_value());
    EXPECT_FALSE(fs::exists(root_dir() / "a.txt"));
    EXPECT_EQ(testing::read_file(root_dir() / "dossier/c.txt"), "contenu a");

    ASSERT_TRUE(ensure_root_folder(root, "a").has_value());
    ASSERT_TRUE(ensure_root_folder(root, "b").has_value());
    testing::write_file(root_dir() / "a/x", "x");
    ASSERT_TRUE(rename_in_root(root, "a/x", "b/y").has_value());
    EXPECT_EQ(testing::read_file(root_dir() / "b/y"), "x");
    // A whole folder moves too.
    ASSERT_TRUE(rename_in_root(root, "b", "dossier/b").has_value());
    EXPECT_TRUE(fs::exists(root_dir() / "dossier/b/y"));
}

TEST_F(SyncRootTest, OpenRegularFileReadsContentAndRefusesSpecialFiles) {
    auto file = open_regular_file(root, "dossier/b.txt");
    ASSERT_TRUE(file.has_value());
    // Zero-filled and larger than the nine bytes read, so the buffer is a terminated string for
    // the comparison below.
    char buffer[32] = {};
    EXPECT_EQ(::read(file->get(), buffer, sizeof buffer), 9);
    EXPECT_EQ(std::string(buffer), "contenu b");

    // A named pipe without a writer would block a plain open: it is refused at once.
    ASSERT_EQ(::mkfifo((root_dir() / "tube").c_str(), 0600), 0);
    EXPECT_EQ(open_regular_file(root, "tube").error().text, kRegular);
    EXPECT_EQ(stat_in_root(root, "tube")->kind, FileKind::Other);
}

TEST_F(SyncRootTest, TheRootCanBeListedAgainAndAgain) {
    // Every listing reads from the start, whichever listing came before it.
    for (int i = 0; i < 3; ++i) {
        auto listing = list_dir_in_root(root, "");
        ASSERT_TRUE(listing.has_value());
        EXPECT_EQ(names_of(*listing), (std::set<std::string>{"a.txt", "dossier", "lien", "flien"})) << "listing " << i;
    }
    // An empty chain opens the root itself. Both handles are opened before either is listed: if
    // they shared one read position, as duplicated descriptors do, the first listing would use it
    // up and the second would come back empty.
    auto first = open_dir_chain(root.dir, {}, false);
    auto second = open_dir_chain(root.dir, {}, false);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(list_open_dir(std::move(*first))->size(), 4u);
    EXPECT_EQ(list_open_dir(std::move(*second))->size(), 4u);
}

TEST_F(SyncRootTest, ListingStopsAtTheFirstRefusalBeforeAnEntry) {
    auto dir = open_dir_chain(root.dir, {"dossier"}, false);
    ASSERT_TRUE(dir.has_value());
    int calls = 0;
    // Returning an error in place of nullopt refuses the entry, and that error becomes the result
    // of the whole listing, with its kind kept.
    auto result = list_open_dir(std::move(*dir), [&]() -> std::optional<IoError> {
        ++calls;
        return IoError::of_kind(IoErrorKind::Interrupted, "SYNC_CANCELLED");
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoErrorKind::Interrupted);
    EXPECT_EQ(calls, 1);
}

TEST_F(SyncRootTest, OpenDirChainCreatesOnlyWhenAsked) {
    EXPECT_EQ(open_dir_chain(root.dir, {"p", "q"}, false).error().kind, IoErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(root_dir() / "p"));
    auto made = open_dir_chain(root.dir, {"p", "q"}, true);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(fs::is_directory(root_dir() / "p/q"));
    // Being allowed to create does not loosen the rule on links: the existing link is neither
    // crossed nor replaced by a folder.
    EXPECT_EQ(open_dir_chain(root.dir, {"lien"}, true).error().kind, IoErrorKind::Link);
}

// Ownership marker.
class SyncRootOwnerTest : public SyncRootTest {
  protected:
    fs::path marker() const { return root_dir() / ".zorvik/owner"; }
};

TEST_F(SyncRootOwnerTest, FirstClaimWritesExactlyTheOwnerAndLaterClaimsCompare) {
    ASSERT_TRUE(claim_root_owner(root, "proprio-1|personal").has_value());
    EXPECT_TRUE(fs::is_directory(root_dir() / ".zorvik"));
    EXPECT_EQ(testing::read_file(marker()), "proprio-1|personal");
    // Nothing else is left in the metadata folder.
    EXPECT_EQ(names_of(*list_dir_in_root(root, ".zorvik")), std::set<std::string>{"owner"});

    EXPECT_TRUE(claim_root_owner(root, "proprio-1|personal").has_value());
    EXPECT_EQ(claim_root_owner(root, "proprio-2|personal").error().text, kOtherOwner);
    // "proprio-1" is a leading part of the stored owner, so this shows that the whole text is
    // compared and not just a prefix.
    EXPECT_EQ(claim_root_owner(root, "proprio-1").error().text, kOtherOwner);
    EXPECT_EQ(testing::read_file(marker()), "proprio-1|personal");
}

TEST_F(SyncRootOwnerTest, ExistingMarkersAreComparedByteForByte) {
    struct Case {
        std::string content;
        std::expected<void, std::string> expected;
    };
    // Nothing is trimmed or folded: a trailing newline or other letter case makes a different
    // owner. An empty marker counts as taken, not as unclaimed, and a byte that is not valid UTF-8
    // gives a reading error instead of the other-owner message.
    const std::vector<Case> cases = {
        {"moi", {}},
        {"moi\n", std::unexpected(kOtherOwner)},
        {"", std::unexpected(kOtherOwner)},
        {"MOI", std::unexpected(kOtherOwner)},
        {"moi\xff", std::unexpected("stream did not contain valid UTF-8"s)},
        {std::string(2000, 'm'), std::unexpected(kOtherOwner)},
    };
    fs::create_directory(root_dir() / ".zorvik");
    for (const Case& c : cases) {
        testing::write_file(marker(), c.content);
        auto result = claim_root_owner(root, "moi");
        if (c.expected) {
            EXPECT_TRUE(result.has_value()) << c.content;
        } else {
            ASSERT_FALSE(result.has_value()) << c.content;
            EXPECT_EQ(result.error().text, c.expected.error()) << c.content;
        }
        // A claim against an existing marker must leave it as it was, whether the claim was
        // accepted or refused.
        EXPECT_EQ(testing::read_file(marker()), c.content);
    }
}

TEST_F(SyncRootOwnerTest, AnInterruptedFirstClaimDoesNotLockTheOwnerOut) {
    // What a claim cut short leaves behind: the metadata folder and a partial temporary file.
    fs::create_directory(root_dir() / ".zorvik");
    // The partial text sits under a temporary name, so no file called "owner" exists yet and the
    // next claim still counts as the first.
    testing::write_file(root_dir() / ".zorvik/owner.4242.0011223344556677.tmp", "moi-par");
    ASSERT_TRUE(claim_root_owner(root, "moi-partiel").has_value());
    EXPECT_EQ(testing::read_file(marker()), "moi-partiel");
}

TEST_F(SyncRootOwnerTest, WrongKindsOfItemsAreNeverFollowedOrReplaced) {
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    // Each case puts something unsuitable where the metadata folder or the marker belongs. The
    // link to secret.txt would look like a valid marker if followed, and the dangling link would
    // let a careless create make a file outside the root.
    const std::vector<Case> cases = {
        {"folder named owner", [&] { fs::create_directories(marker()); }},
        {"file named .zorvik", [&] { testing::write_file(root_dir() / ".zorvik", "x"); }},
        {"link named .zorvik", [&] { fs::create_directory_symlink(outside(), root_dir() / ".zorvik"); }},
        {"link named owner",
         [&] {
             fs::create_directory(root_dir() / ".zorvik");
             fs::create_symlink(outside() / "secret.txt", marker());
         }},
        {"dangling link named owner",
         [&] {
             fs::create_directory(root_dir() / ".zorvik");
             fs::create_symlink(outside() / "absent", marker());
         }},
    };
    for (const Case& c : cases) {
        // Removing a link deletes the link and not what it points to, so clearing the previous
        // case leaves the outside folder whole.
        fs::remove_all(root_dir() / ".zorvik");
        c.plant();
        // "secret" is exactly the content of secret.txt: a claim that read the marker through the
        // link would find its own name and succeed.
        for (const char* owner : {"moi", "secret"}) {
            EXPECT_FALSE(claim_root_owner(root, owner).has_value()) << c.what << " / " << owner;
        }
        // This is where the marker would land if the link named .zorvik were followed.
        EXPECT_FALSE(fs::exists(outside() / "owner")) << c.what;
        EXPECT_FALSE(fs::exists(outside() / "absent")) << c.what;
    }
}

// A file system without renameat2's flags (NFS): each flagged rename fails with EINVAL.
class WithoutRenameFlags final : public Disk {
  public:
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        // Imitates the system call's way of failing, -1 with errno set. Renames without flags
        // still reach the real disk, so only the refusal to replace is unavailable.
        if (flags != 0) {
            errno = EINVAL;
            return -1;
        }
        return system_disk().renameat2(from_dir, from, to_dir, to, flags);
    }
};

// Concurrent first claims leave one owner and nothing beside the marker; also where renames
// cannot refuse to replace (NFS), where the marker is put in place by a link, which refuses an
// existing name too.
TEST_F(SyncRootOwnerTest, ConcurrentFirstClaimsLeaveOneOwner) {
    for (const bool flags : {true, false}) {
        SCOPED_TRACE(flags ? "with renameat2's flags" : "without them");
        fs::remove_all(root_dir() / ".zorvik");
        // Declared before in_use, so it outlives the ScopedDisk that is built on it in the pass
        // without flags.
        WithoutRenameFlags no_flags;
        std::optional<ScopedDisk> in_use;
        if (!flags) in_use.emplace(no_flags);
        constexpr int kClaimers = 8;
        std::vector<std::future<bool>> results;
        for (int i = 0; i < kClaimers; ++i) {
            // The async policy starts each claim on its own thread at once; a deferred one would
            // run only inside get(), one after another, and nothing would race.
            results.push_back(std::async(std::launch::async, [this, i] {
                return claim_root_owner(root, "proprio-" + std::to_string(i)).has_value();
            }));
        }
        int winners = 0;
        // get() waits for each claim, so all eight have finished before the marker and the folder
        // are examined.
        for (auto& r : results) winners += r.get() ? 1 : 0;
        // The eight owners all differ, so a loser that finds the winner's marker must be refused;
        // two successes would mean that one claim overwrote another.
        EXPECT_EQ(winners, 1);
        const std::string owner = testing::read_file(marker());
        // Claiming again with the text just read shows that the surviving marker is complete and
        // usable, whichever thread won.
        EXPECT_TRUE(claim_root_owner(root, owner).has_value());
        EXPECT_EQ(names_of(*list_dir_in_root(root, ".zorvik")), std::set<std::string>{"owner"});
    }
}

TEST(SyncRootOpenTest, OpeningRefusesMissingFoldersFilesAndLinks) {
    testing::TempDir temp;
    fs::create_directory(temp / "reel");
    testing::write_file(temp / "fichier", "x");
    fs::create_directory_symlink(temp / "reel", temp / "lien");
    EXPECT_TRUE(open_sync_root((temp / "reel").string()).has_value());
    EXPECT_EQ(open_sync_root((temp / "absent").string()).error().kind, IoErrorKind::NotFound);
    EXPECT_FALSE(open_sync_root((temp / "fichier").string()).has_value());
    // The link leads to a real folder that opens under its own name, so the refusal is due to the
    // link alone.
    EXPECT_FALSE(open_sync_root((temp / "lien").string()).has_value());
}

}  // namespace
}  // namespace zorvik::sync
