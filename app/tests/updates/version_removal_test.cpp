// The installer's removal of a version that a file system is mounted in: the version stays, with
// what is mounted, and the installation and the uninstallation say why. The walk itself is the
// sync library's (its tests: libs/sync/tests/root/tree_removal_test.cpp).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "install_fixture.hpp"

namespace zorvik::app {
namespace {

using namespace testing;
using VersionRemovalTest = InstallTest;

// A removal never goes into another file system mounted inside a version (a file system of its
// own, a bind mount of the user's folder on the same disk, a file bound over a file, the version
// folder itself mounted on): the version stays where it is, its mounted files untouched, and the
// removal says so (an uninstallation then removes nothing); once unmounted, it goes. A mount made
// while the walk runs is left too.
TEST_F(VersionRemovalTest, ARemovalNeverCrossesIntoAnotherFileSystem) {
    PrivateMounts mounts;
    if (mounts.error() == EPERM || mounts.error() == EACCES)
        GTEST_SKIP() << "no right to mount here (root needed): " << std::strerror(mounts.error());
    ASSERT_EQ(mounts.error(), 0) << std::strerror(mounts.error());
    const auto documents = tmp_.path() / "Documents";
    struct Case {
        std::string name;
        std::string mount_point;  // below versions/
        std::function<bool(const fs::path&)> mount;
        fs::path witness;  // a file that must stay, below the mount point
    };
    const std::vector<Case> cases = {
        {"file_system_of_its_own", "0.1.0/share/disque",
         [&](const fs::path& at) {
             fs::create_directories(at);
             return mounts.mount_tmpfs(at);
         },
         "donnee"},
        {"bind_mount_of_the_same_disk", "0.1.0/share/documents",
         [&](const fs::path& at) {
             fs::create_directories(at);
             return mounts.bind(documents, at);
         },
         "photo.jpg"},
        {"file_bound_over_a_file", "0.1.0/share/applications/quebec.zorvik.fichiers.desktop",
         [&](const fs::path& at) { return mounts.bind(documents / "photo.jpg", at); }, ""},
        {"version_folder_mounted_on", "0.1.0", [&](const fs::path& at) { return mounts.mount_tmpfs(at); },
         "donnee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(documents);
        fs::create_directories(documents);
        write_file(documents / "photo.jpg", "photo");
        install("0.1.0");
        install("0.2.0");
        const auto at = layout_.root / "versions" / c.mount_point;
        ASSERT_TRUE(c.mount(at)) << std::strerror(errno);
        const auto witness = c.witness.empty() ? at : at / c.witness;
        if (c.witness == "donnee") write_file(witness, "à garder");
        const std::string content = read_file(witness);

        // An installation leaves it, with what it holds, and a package for it is refused.
        const std::string left =
            fmt::format("« {} » est un point de montage ; il est laissé tel quel", c.mount_point);
        install("0.3.0");
        EXPECT_EQ(versions(), (std::set<std::string>{"0.1.0", "0.2.0", "0.3.0"}));
        EXPECT_EQ(read_file(witness), content);
        EXPECT_EQ(install_package(layout_, "0.1.0", program_package("autre"), {}, {}, at_once()),
                  std::unexpected("installation impossible : " + left));
        // An uninstallation removes nothing and says why.
        EXPECT_EQ(uninstall(),
                  std::unexpected("désinstallation impossible : " + left + " ; rien n’a été supprimé"));
        EXPECT_EQ(versions(), (std::set<std::string>{"0.1.0", "0.2.0", "0.3.0"}));
        EXPECT_EQ(read_file(witness), content);
        EXPECT_TRUE(still_launchable());
        EXPECT_EQ(read_file(documents / "photo.jpg"), "photo");

        ASSERT_TRUE(mounts.unmount_all());
        EXPECT_EQ(uninstall(), true);
        EXPECT_TRUE(nothing_installed());
        EXPECT_EQ(read_file(documents / "photo.jpg"), "photo");
    }

    // Mounted on while the walk empties the version: the walk leaves it and goes on.
    fs::remove_all(tmp_.path() / "data");
    auto old_tree = program_tree("1.0.0");
    old_tree.push_back({"share/a/b/f", Kind::File, "b"});
    old_tree.push_back({"share/a/c/f", Kind::File, "c"});
    ASSERT_TRUE(install_package(layout_, "1.0.0", make_archive(old_tree), {}, {}, at_once()));
    install("2.0.0");
    fs::path mounted;
    const auto mount_at = [&](InstallStep step) -> std::expected<void, std::string> {
        if (step != InstallStep::old_folder_emptied || !mounted.empty()) return {};
        const auto a = being_removed("1.0.0") / "share" / "a";
        for (const std::string x : {"b", "c"}) {
            if (fs::exists(a / x) && !fs::is_empty(a / x)) mounted = a / x;
        }
        if (!mounted.empty() && mounts.bind(documents, mounted)) return {};
        return std::unexpected(std::string("pas de montage"));
    };
    const auto installed =
        install_package(layout_, "3.0.0", program_package("3.0.0"), mount_at, {}, at_once());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(mounted / "photo.jpg"), "photo");
    EXPECT_EQ(read_file(documents / "photo.jpg"), "photo");
    ASSERT_TRUE(mounts.unmount_all());
    install("4.0.0");  // what was left set aside goes with the next clean-up
    expect_unchanged({"3.0.0", "4.0.0"}, "4.0.0");
    EXPECT_EQ(read_file(documents / "photo.jpg"), "photo");
}

}  // namespace
}  // namespace zorvik::app
