// The removal of a folder tree: a walk down by descriptors that never follows a link, nor a folder
// moved or replaced meanwhile, never goes into another file system mounted inside, opens up the
// folders that their owner made read-only, goes on past what cannot go, and holds a bounded number
// of descriptors however deep or wide the tree.

#include "sync/root/tree_removal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "sync_support/descriptor_peak.hpp"
#include "sync_support/failing_disk.hpp"
#include "sync_support/in_child.hpp"
#include "sync_support/private_mounts.hpp"
#include "tree_fixture.hpp"

namespace zorvik::sync {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::ChildRun;
using zorvik::testing::DiskCall;
using zorvik::testing::FailingDisk;
using zorvik::testing::read_file;
using zorvik::testing::write_file;
using Kind = WalkFailure::Kind;

// What a removal answers, as text: "tout" when all went, else the kind, the errno and the path.
std::string told(const std::optional<WalkFailure>& failure) {
    if (!failure) return "tout";
    return fmt::format("{} {} {}", tree_testing::kind_name(failure->kind), failure->code, failure->path);
}

class TreeRemovalTest : public tree_testing::TreeFixture {
  protected:
    // Files by their path below `base` ("a/b/f": its content); a name ending in "/" is a folder.
    static void make(const fs::path& base, const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files) {
            if (name.ends_with('/')) {
                fs::create_directories(base / name);
            } else {
                fs::create_directories((base / name).parent_path());
                write_file(base / name, content);
            }
        }
    }
    // Every file below `base` with its content, a link as "-> its target", and a folder holding
    // nothing with a trailing "/"; nothing when `base` is not there.
    static std::map<std::string, std::string> below(const fs::path& base) {
        std::map<std::string, std::string> found;
        if (!fs::exists(fs::symlink_status(base))) return found;
        for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
             ++it) {
            const auto name = it->path().lexically_relative(base).string();
            if (it->is_symlink()) {
                found[name] = "-> " + fs::read_symlink(it->path()).string();
            } else if (it->is_regular_file()) {
                found[name] = read_file(it->path());
            } else if (it->is_directory() && fs::is_empty(it->path())) {
                found[name + "/"] = "";
            }
        }
        return found;
    }

    // Removes `name` of `folder()` as the quarantine's trimming does, opening up read-only folders.
    std::optional<WalkFailure> remove(const std::string& name = "item",
                                      const std::function<bool()>& emptied = {},
                                      ReadOnlyFolders read_only = ReadOnlyFolders::opened_up) {
        const FileHandle dir(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto place = mount_place_at(dir.get(), "");
        if (!place) throw std::runtime_error(std::strerror(errno));
        return remove_tree_at(dir.get(), name, *place, emptied, read_only);
    }
};

// A folder moved out of the tree while the walk is in it, before the walk reaches it, or with the
// walk below it, is dropped with what it holds: the folder it was moved into keeps every file.
// The user's folders are named as the tree's are, so that a walk that climbed into one would find
// them: boite-b holds a "c", boite-c a "b".
TEST_F(TreeRemovalTest, AFolderMovedOutOfTheTreeDuringARemovalIsNeverFollowed) {
    enum class Move { the_emptied_folder, a_folder_not_yet_walked, the_parent_of_the_emptied_folder };
    const std::vector<std::pair<std::string, Move>> cases = {
        {"emptied_folder", Move::the_emptied_folder},
        {"folder_not_yet_walked", Move::a_folder_not_yet_walked},
        {"parent_of_the_emptied_folder", Move::the_parent_of_the_emptied_folder},
    };
    const std::map<std::string, std::string> photos = {
        {"boite-b/c/photo1.jpg", "photo 1"},
        {"boite-b/c/sub/photo2.jpg", "photo 2"},
        {"boite-c/b/photo3.jpg", "photo 3"},
    };
    for (const auto& [name, move] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(documents());
        make(documents(), photos);
        make(item(), {{"a/b/f", "b"}, {"a/c/f", "c"}, {"g", "g"}});
        // The first of a/b and a/c that the walk empties, and what is moved then.
        std::map<std::string, std::string> expected = photos;
        std::string emptied;
        const auto moved = [&] {
            if (!emptied.empty()) return true;
            const auto a = item() / "a";
            for (const std::string x : {"b", "c"}) {
                if (!fs::exists(a / x) || !fs::is_empty(a / x)) continue;
                emptied = x;
                const std::string other = x == "b" ? "c" : "b";
                switch (move) {
                    case Move::the_emptied_folder:
                        fs::rename(a / x, documents() / ("boite-" + x) / x);
                        expected["boite-" + x + "/" + x + "/"] = "";
                        break;
                    case Move::a_folder_not_yet_walked:
                        fs::rename(a / other, documents() / "deplace");
                        expected["deplace/f"] = other;
                        break;
                    case Move::the_parent_of_the_emptied_folder:
                        fs::rename(a, documents() / "deplace");
                        expected["deplace/" + x + "/"] = "";
                        expected["deplace/" + other + "/f"] = other;
                        break;
                }
                break;
            }
            return true;
        };
        EXPECT_EQ(told(remove("item", moved)), "tout");
        ASSERT_FALSE(emptied.empty());
        EXPECT_EQ(below(documents()), expected);
        EXPECT_FALSE(fs::exists(item()));
    }
}

// A folder of the tree replaced by another folder or by a link to the user's folder at the very
// step the walk goes into it, or into a folder below it, is never followed: what the user's folder
// holds stays whole. What was put in the tree stays in it, and the next removal takes it.
TEST_F(TreeRemovalTest, AFolderReplacedOrALinkSwappedInIsNeverFollowed) {
    struct Case {
        std::string name;
        std::string entered;  // the folder whose opening the swap comes just before
        std::string swapped;  // the folder of the tree moved out to the user's folder, as "mis"
        bool by_link;         // a link to "mis" put at its name, else a new folder with a file
        std::string first;    // what the first removal answers
    };
    const std::vector<Case> cases = {
        {"link_in_place_of_the_folder_entered", "item/a/b", "a/b", true, "tout"},
        {"folder_in_place_of_the_folder_walked", "item/a/b/c", "a/b", false, "removing 39 item/a"},
        {"link_in_place_of_the_folder_walked", "item/a/b/c", "a/b", true, "removing 39 item/a"},
        // The walk drops the tree; the link stands at its name until the next removal.
        {"link_in_place_of_the_tree_itself", "item/a", "", true, "tout"},
    };
    const std::map<std::string, std::string> tree = {
        {"a/b/c/d/photo.jpg", "photo"}, {"a/b/c/e", "e"}, {"a/f", "f"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(item());
        fs::remove_all(documents());
        fs::create_directories(documents());
        make(item(), tree);
        // What the user's folder holds once the swap is done: all that was below the folder moved.
        std::map<std::string, std::string> kept;
        const fs::path at = c.swapped.empty() ? item() : item() / c.swapped;
        const auto swap = [&] {
            for (const auto& [name, content] : below(at)) kept["mis/" + name] = content;
            fs::rename(at, documents() / "mis");
            if (c.by_link) {
                fs::create_directory_symlink(documents() / "mis", at);
            } else {
                make(at, {{"nouveau", "n"}});
            }
        };
        FailingDisk swapping({.call = DiskCall::Open, .name = c.entered, .before = swap});
        {
            const ScopedDisk in_use(swapping);
            EXPECT_EQ(told(remove()), c.first);
        }
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(below(documents()), kept);
        EXPECT_EQ(told(remove()), "tout");
        EXPECT_FALSE(fs::exists(fs::symlink_status(item())));
        EXPECT_EQ(below(documents()), kept);
    }
}

// A mount point inside the tree is never gone into: a file system of its own (a read-only one
// keeps its mode), a bind mount of the user's folder, a file bound over a file, the tree's own
// folder mounted on, and one mounted while the walk runs. It stays with the folders above it, the
// rest goes, and the removal says so; once unmounted, it goes.
TEST_F(TreeRemovalTest, AMountPointInsideStaysAndTheRestGoes) {
    zorvik::testing::PrivateMounts mounts;
    if (mounts.error() == EPERM || mounts.error() == EACCES)
        GTEST_SKIP() << "no right to mount here (root needed): " << std::strerror(mounts.error());
    ASSERT_EQ(mounts.error(), 0) << std::strerror(mounts.error());
    struct Case {
        std::string name;
        std::string mount_point;  // below the tree
        std::function<bool(const fs::path&)> mount;
        std::string witness;                      // a file that must stay, below the mount point
        std::map<std::string, std::string> left;  // what stays of the tree, besides what is mounted
    };
    const std::vector<Case> cases = {
        {"file_system_of_its_own",
         "a/disque",
         [&](const fs::path& at) { return mounts.mount_tmpfs(at); },
         "donnee",
         {}},
        {"read_only_file_system",
         "a/lecture",
         [&](const fs::path& at) {
             if (!mounts.mount_tmpfs(at, "1m,mode=0555")) return false;
             write_file(at / "donnee", "à garder");
             return true;
         },
         "donnee",
         {}},
        {"bind_mount_of_the_users_folder",
         "a/documents",
         [&](const fs::path& at) { return mounts.bind(documents(), at); },
         "photo.jpg",
         {}},
        {"file_bound_over_a_file",
         "a/photo.jpg",
         [&](const fs::path& at) { return mounts.bind(documents() / "photo.jpg", at); },
         "",
         {}},
        {"tree_mounted_on", "", [&](const fs::path& at) { return mounts.mount_tmpfs(at); }, "donnee", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(documents());
        make(documents(), {{"photo.jpg", "photo"}});
        make(item(), {{"a/b/f", "f"}, {"a/g", "g"}, {"h/i", "i"}, {"a/photo.jpg", "autre"}});
        if (!c.mount_point.empty() && c.mount_point != "a/photo.jpg")
            fs::create_directories(item() / c.mount_point);
        const fs::path at = item() / c.mount_point;
        ASSERT_TRUE(c.mount(at)) << std::strerror(errno);
        const fs::path witness = c.witness.empty() ? at : at / c.witness;
        if (c.witness == "donnee" && !fs::exists(witness)) write_file(witness, "à garder");
        const std::string content = read_file(witness);
        struct stat before {};
        ASSERT_EQ(::stat(at.c_str(), &before), 0);

        const std::string tree = c.mount_point.empty() ? "item" : "item/" + c.mount_point;
        EXPECT_EQ(told(remove()), "mount_point 0 " + tree);
        EXPECT_EQ(read_file(witness), content);
        EXPECT_EQ(read_file(documents() / "photo.jpg"), "photo");
        struct stat after {};
        ASSERT_EQ(::stat(at.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (!c.mount_point.empty()) {
            // Only the mount point and the folders above it stay.
            std::map<std::string, std::string> left;
            for (const auto& [name, text] : below(item())) {
                if (!name.starts_with(c.mount_point)) left[name] = text;
            }
            EXPECT_EQ(left, c.left);
        }

        ASSERT_TRUE(mounts.unmount_all());
        EXPECT_EQ(told(remove()), "tout");
        EXPECT_FALSE(fs::exists(item()));
        EXPECT_EQ(read_file(documents() / "photo.jpg"), "photo");
    }

    // Mounted on while the walk empties the tree: the walk leaves it and goes on.
    fs::remove_all(documents());
    make(documents(), {{"photo.jpg", "photo"}});
    make(item(), {{"a/b/f", "b"}, {"a/c/f", "c"}});
    fs::path mounted;
    const auto mount_at = [&] {
        if (!mounted.empty()) return true;
        for (const std::string x : {"b", "c"}) {
            if (fs::exists(item() / "a" / x) && !fs::is_empty(item() / "a" / x)) mounted = item() / "a" / x;
        }
        return !mounted.empty() && mounts.bind(documents(), mounted);
    };
    const std::string first = told(remove("item", mount_at));
    EXPECT_EQ(first, "mount_point 0 " + mounted.lexically_relative(folder()).string());
    EXPECT_EQ(read_file(mounted / "photo.jpg"), "photo");
    EXPECT_EQ(read_file(documents() / "photo.jpg"), "photo");
    ASSERT_TRUE(mounts.unmount_all());
    EXPECT_EQ(told(remove()), "tout");
    EXPECT_FALSE(fs::exists(item()));
}

// As the user who owns them (root ignores modes): folders made read-only, unlistable, unsearchable
// or closed entirely, the tree's own folder among them, are opened up and go, through a link too
// never; another owner's folders, which cannot be opened up, stay with what they hold, keep their
// mode, and the rest goes.
TEST_F(TreeRemovalTest, ReadOnlyFoldersGoAsTheirOwnersAndAnotherOwnersStay) {
    make(item(), {{"lecture/f", "f"},
                  {"lecture/ferme/g", "g"},
                  {"lecture/ferme/liste/h", "h"},
                  {"liste/i", "i"},
                  {"ecriture/j", "j"},
                  {"cherche/k", "k"},
                  {"autrui/r", "r"},
                  {"autrui-lecture/s", "s"},
                  {"rien/", ""}});
    make(documents(), {{"protege/l", "l"}});
    fs::create_directory_symlink(documents() / "protege", item() / "lecture" / "lien");
    zorvik::testing::give_to_test_user(folder(), tmp_.path());
    zorvik::testing::give_to_test_user(documents(), tmp_.path());
    ASSERT_EQ(::chown((item() / "autrui").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((item() / "autrui-lecture").c_str(), 0, 0), 0);
    const std::vector<std::pair<std::string, mode_t>> modes = {
        {"lecture/ferme/liste", 0444},
        {"lecture/ferme", 0000},
        {"lecture", 0555},
        {"liste", 0444},
        {"ecriture", 0300},
        {"cherche", 0100},
        {"rien", 0000},
        {"autrui", 0755},
        {"autrui-lecture", 0555},
        {"", 0555},
    };
    for (const auto& [name, mode] : modes) fs::permissions(item() / name, static_cast<fs::perms>(mode));
    fs::permissions(documents() / "protege", static_cast<fs::perms>(0555));

    const ChildRun run =
        zorvik::testing::run_in_child({.as_user = true, .open_files = {}}, [&] { return told(remove()); });
    if (run.outcome == ChildRun::Outcome::cannot_drop) GTEST_SKIP() << run.text;
    ASSERT_EQ(run.outcome, ChildRun::Outcome::answered) << run.text;
    // Whichever of another owner's files the walk met first.
    EXPECT_TRUE(run.text == "removing 13 item/autrui/r" || run.text == "removing 13 item/autrui-lecture/s")
        << run.text;
    EXPECT_EQ(below(item()),
              (std::map<std::string, std::string>{{"autrui/r", "r"}, {"autrui-lecture/s", "s"}}));
    EXPECT_EQ(fs::status(item() / "autrui").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(item() / "autrui-lecture").permissions(), static_cast<fs::perms>(0555));
    EXPECT_EQ(fs::status(documents() / "protege").permissions(), static_cast<fs::perms>(0555));
    EXPECT_EQ(read_file(documents() / "protege/l"), "l");

    // Another owner's folders gone, what stayed goes at the next removal.
    fs::remove_all(item() / "autrui");
    fs::remove_all(item() / "autrui-lecture");
    const ChildRun again =
        zorvik::testing::run_in_child({.as_user = true, .open_files = {}}, [&] { return told(remove()); });
    EXPECT_EQ(again.text, "tout");
    EXPECT_FALSE(fs::exists(item()));
}

// A tree much deeper or wider than the descriptors a process may open goes whole: the walk holds
// one descriptor per level, and kLevelsHeld levels at most, however deep the tree.
TEST_F(TreeRemovalTest, ADeepOrWideTreeGoesWithinFewDescriptors) {
    constexpr int kLimit = 64;
    constexpr int kSize = 300;
    std::string deep;
    for (int i = 0; i < kSize; ++i) {
        deep += fmt::format("n{}/", i);
        fs::create_directories(folder() / "profond" / deep);
        write_file(folder() / "profond" / deep / "f", "f");
    }
    for (int i = 0; i < kSize; ++i) make(folder() / "large", {{fmt::format("d{}/f", i), "f"}});
    const ChildRun run = zorvik::testing::run_in_child({.as_user = false, .open_files = kLimit}, [&] {
        // The most descriptors held beside the folder the trees lie in, before each opening.
        zorvik::testing::DescriptorPeak peak;
        const FileHandle dir(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto place = mount_place_at(dir.get(), "");
        const std::size_t before = zorvik::testing::open_descriptors();
        std::string deep_removed;
        {
            const ScopedDisk in_use(peak);
            deep_removed = told(remove_tree_at(dir.get(), "profond", *place));
        }
        return fmt::format("{} / {} levels / {}", deep_removed, peak.most() - before, told(remove("large")));
    });
    ASSERT_EQ(run.outcome, ChildRun::Outcome::answered) << run.text;
    EXPECT_EQ(run.text, fmt::format("tout / {} levels / tout", kLevelsHeld));
    EXPECT_TRUE(fs::is_empty(folder()));
}

// A folder opened up to be emptied is opened up through the descriptor the walk opened: what
// stands at its name by the time its mode changes (here a link to the user's read-only folder,
// the folder opened moved away) keeps its mode and all it holds.
TEST_F(TreeRemovalTest, AFolderIsOpenedUpThroughItsDescriptorNeverItsName) {
    make(item(), {{"ferme/f", "f"}});
    make(documents(), {{"protege/l", "l"}});
    fs::permissions(item() / "ferme", static_cast<fs::perms>(0555));
    fs::permissions(documents() / "protege", static_cast<fs::perms>(0555));
    bool swapped = false;
    FailingDisk swapping({.call = DiskCall::Chmod, .name = "item/ferme", .before = [&] {
                              fs::rename(item() / "ferme", documents() / "mis");
                              fs::create_directory_symlink(documents() / "protege", item() / "ferme");
                              swapped = true;
                          }});
    {
        const ScopedDisk in_use(swapping);
        remove();
    }
    EXPECT_TRUE(swapped) << "the mode was changed without the descriptor opened";
    EXPECT_EQ(told(remove()), "tout");
    EXPECT_EQ(fs::status(documents() / "protege").permissions(), static_cast<fs::perms>(0555));
    EXPECT_EQ(read_file(documents() / "protege/l"), "l");
    // The folder opened got its owner's bits, where it went.
    EXPECT_EQ(fs::status(documents() / "mis").permissions(), static_cast<fs::perms>(0755));
}

}  // namespace
}  // namespace zorvik::sync
