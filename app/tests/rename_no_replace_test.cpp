// The rename that never replaces: what appeared at its destination (an empty folder, which a
// plain rename would silently replace, a file, a link) stays, and the source with it, whether the
// file system has renameat2's flags or not (NFS); where nothing stands, the rename is done.

#include "app/rename_no_replace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "sync/root/disk.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::read_file;
using zorvik::testing::write_file;

TEST(RenameNoReplace, NeverTakesThePlaceOfWhatStandsThereWithOrWithoutTheFlags) {
    for (const bool flags : {true, false}) {
        SCOPED_TRACE(flags ? "renameat2's flags" : "no flags (NFS)");
        zorvik::testing::TempDir tmp;
        const auto at = [&](const std::string& name) { return (tmp.path() / name).string(); };
        zorvik::testing::NoRenameFlags nfs;
        std::optional<sync::ScopedDisk> in_use;
        if (!flags) in_use.emplace(nfs);
        fs::create_directories(at("ancien"));
        write_file(at("ancien/doc.txt"), "contenu");
        fs::create_directories(at("vide"));
        write_file(at("fichier"), "x");
        fs::create_symlink("nulle-part", at("lien"));
        for (const char* target : {"vide", "fichier", "lien"}) {
            EXPECT_EQ(rename_no_replace(AT_FDCWD, at("ancien").c_str(), AT_FDCWD, at(target).c_str()),
                      std::unexpected(EEXIST))
                << target;
        }
        EXPECT_TRUE(fs::is_directory(at("vide")));
        EXPECT_EQ(read_file(at("fichier")), "x");
        EXPECT_EQ(fs::read_symlink(at("lien")), "nulle-part");
        EXPECT_EQ(read_file(at("ancien/doc.txt")), "contenu");

        ASSERT_TRUE(rename_no_replace(AT_FDCWD, at("ancien").c_str(), AT_FDCWD, at("nouveau").c_str()));
        EXPECT_EQ(read_file(at("nouveau/doc.txt")), "contenu");
        EXPECT_FALSE(fs::exists(at("ancien")));
        EXPECT_EQ(rename_no_replace(AT_FDCWD, at("absent").c_str(), AT_FDCWD, at("ailleurs").c_str()),
                  std::unexpected(ENOENT));
    }
}

}  // namespace
}  // namespace zorvik::app
