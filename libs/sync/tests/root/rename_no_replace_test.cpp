// The rename that never replaces: what stands at its destination (an empty folder, which a plain
// rename would silently replace, a file, a link), or appears there in the instant before the
// rename, stays, and the source with it, whether the file system has renameat2's flags or refuses
// them (NFS: EINVAL; ENOSYS, EOPNOTSUPP elsewhere), where a file moves by a link and a folder by a
// plain rename after a look; where nothing stands, the rename is done.

#include "sync/root/rename_no_replace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "sync/root/disk.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::sync {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::DiskCall;
using zorvik::testing::FailingDisk;
using zorvik::testing::NoRenameFlags;
using zorvik::testing::read_file;
using zorvik::testing::TakenBeforeRename;
using zorvik::testing::write_file;

// How the file system answers renameat2's flags: takes them, or refuses them with an error.
struct Flags {
    const char* name;
    std::optional<int> refused;
};
constexpr Flags kFlags[] = {
    {"renameat2's flags", std::nullopt},
    {"no flags: EINVAL (NFS)", EINVAL},
    {"no flags: ENOSYS", ENOSYS},
    {"no flags: EOPNOTSUPP", EOPNOTSUPP},
};

// A temporary folder and the disk of one way of answering the flags, in use for the object's life.
class Folder {
  public:
    explicit Folder(const Flags& flags, Disk& next = system_disk())
        : no_flags_(flags.refused.value_or(EINVAL), next) {
        if (flags.refused) {
            in_use_.emplace(no_flags_);
        } else {
            in_use_.emplace(next);
        }
    }
    std::string at(const std::string& name) const { return (tmp_.path() / name).string(); }
    std::expected<void, int> rename(const std::string& from, const std::string& to) const {
        return rename_no_replace(AT_FDCWD, at(from).c_str(), AT_FDCWD, at(to).c_str());
    }

  private:
    zorvik::testing::TempDir tmp_;
    NoRenameFlags no_flags_;
    std::optional<ScopedDisk> in_use_;
};

TEST(RenameNoReplace, NeverTakesThePlaceOfWhatStandsThere) {
    for (const Flags& flags : kFlags) {
        SCOPED_TRACE(flags.name);
        const Folder folder(flags);
        const auto at = [&](const std::string& name) { return folder.at(name); };
        fs::create_directories(at("ancien"));
        write_file(at("ancien/doc.txt"), "contenu");
        write_file(at("seul.txt"), "seul");
        fs::create_directories(at("vide"));
        write_file(at("fichier"), "x");
        fs::create_symlink("nulle-part", at("lien"));
        for (const char* source : {"ancien", "seul.txt"}) {
            for (const char* target : {"vide", "fichier", "lien"}) {
                EXPECT_EQ(folder.rename(source, target), std::unexpected(EEXIST)) << source << " → " << target;
            }
        }
        EXPECT_TRUE(fs::is_empty(at("vide")));
        EXPECT_EQ(read_file(at("fichier")), "x");
        EXPECT_EQ(fs::read_symlink(at("lien")), "nulle-part");
        EXPECT_EQ(read_file(at("ancien/doc.txt")), "contenu");
        EXPECT_EQ(read_file(at("seul.txt")), "seul");

        ASSERT_TRUE(folder.rename("ancien", "nouveau"));
        EXPECT_EQ(read_file(at("nouveau/doc.txt")), "contenu");
        EXPECT_FALSE(fs::exists(at("ancien")));
        ASSERT_TRUE(folder.rename("seul.txt", "nouveau/seul.txt"));
        EXPECT_EQ(read_file(at("nouveau/seul.txt")), "seul");
        EXPECT_FALSE(fs::exists(at("seul.txt")));
        // A link moves as the link itself.
        ASSERT_TRUE(folder.rename("lien", "nouveau/lien"));
        EXPECT_EQ(fs::read_symlink(at("nouveau/lien")), "nulle-part");
        EXPECT_EQ(folder.rename("absent", "ailleurs"), std::unexpected(ENOENT));
    }
}

// A file that a user saves at the destination in the instant before the rename's own call (the
// rename, or where the flags are refused the link) stays, and so does the source.
TEST(RenameNoReplace, AFileSavedAtTheDestinationJustBeforeStays) {
    for (const Flags& flags : kFlags) {
        SCOPED_TRACE(flags.name);
        TakenBeforeRename user("cible.txt", "sauvé à l'instant");
        const Folder folder(flags, user);
        write_file(folder.at("source.txt"), "source");
        EXPECT_EQ(folder.rename("source.txt", "cible.txt"), std::unexpected(EEXIST));
        EXPECT_TRUE(user.made());
        EXPECT_EQ(read_file(folder.at("cible.txt")), "sauvé à l'instant");
        EXPECT_EQ(read_file(folder.at("source.txt")), "source");
    }
}

// Where the flags are refused, a file takes its new name by a link and loses the old one, and a
// folder, which cannot be linked, is renamed by a plain rename; where they are taken, one rename.
TEST(RenameNoReplace, WithoutFlagsAFileIsLinkedThenUnlinkedAndAFolderRenamed) {
    struct Case {
        const char* what;
        bool flags;
        bool folder;
        // The calls past the refusal of the flags, which never reaches the counting disk.
        int renames, links, unlinks;
    };
    const Case cases[] = {
        {"a file, flags", true, false, 1, 0, 0},
        {"a folder, flags", true, true, 1, 0, 0},
        // The old name goes aside (a rename) before it is removed.
        {"a file, no flags", false, false, 1, 1, 1},
        {"a folder, no flags", false, true, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailingDisk counting({.call = DiskCall::Write, .nth = 1000});
        const Folder folder(kFlags[c.flags ? 0 : 1], counting);
        if (c.folder) {
            fs::create_directories(folder.at("source"));
            write_file(folder.at("source/dedans"), "dedans");
        } else {
            write_file(folder.at("source"), "source");
        }
        ASSERT_TRUE(folder.rename("source", "cible"));
        EXPECT_FALSE(fs::exists(folder.at("source")));
        EXPECT_EQ(read_file(folder.at(c.folder ? "cible/dedans" : "cible")), c.folder ? "dedans" : "source");
        EXPECT_EQ(fs::hard_link_count(folder.at(c.folder ? "cible/dedans" : "cible")), 1u);
        EXPECT_EQ(counting.calls(DiskCall::Rename), c.renames);
        EXPECT_EQ(counting.calls(DiskCall::Link), c.links);
        EXPECT_EQ(counting.calls(DiskCall::Unlink), c.unlinks);
    }
}

// Without flags, a failed step leaves both names as they were: the link's error, or that of the
// old name's going (aside, or its removal from there), whose link is then taken back. A file
// system without links either moves the file by a plain rename after a look.
TEST(RenameNoReplace, WithoutFlagsAFailedStepChangesNothing) {
    struct Case {
        const char* what;
        zorvik::testing::DiskFault fault;
        std::expected<void, int> result;
    };
    const Case cases[] = {
        {"the link fails", {.call = DiskCall::Link, .error = EIO}, std::unexpected(EIO)},
        {"the old name cannot go aside",
         {.call = DiskCall::Rename, .error = EACCES, .name = "source"},
         std::unexpected(EACCES)},
        {"the old name cannot go",
         {.call = DiskCall::Unlink, .error = EACCES, .name = "source*"},
         std::unexpected(EACCES)},
        {"no links", {.call = DiskCall::Link, .error = EPERM}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailingDisk failing(c.fault);
        NoRenameFlags no_flags(EINVAL, failing);
        zorvik::testing::TempDir tmp;
        const ScopedDisk in_use(no_flags);
        const std::string source = (tmp.path() / "source").string();
        const std::string target = (tmp.path() / "cible").string();
        write_file(source, "source");
        EXPECT_EQ(rename_no_replace(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str()), c.result);
        EXPECT_EQ(fs::exists(source), !c.result);
        EXPECT_EQ(fs::exists(target), c.result.has_value());
        EXPECT_EQ(read_file(c.result ? target : source), "source");
        EXPECT_EQ(fs::hard_link_count(c.result ? target : source), 1u);
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
    }
}

// A save that takes the old name between the link and the old name's removal is not removed:
// the moved file stands at its new name, the save at the old one.
class SaveAtTheSourceAfterTheLink final : public zorvik::testing::ForwardingDisk {
  public:
    explicit SaveAtTheSourceAfterTheLink(std::string save) : ForwardingDisk(system_disk()), save_(std::move(save)) {}
    int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
        const int linked = next().linkat(from_dir, from, to_dir, to, flags);
        if (linked == 0) {
            // An editor saving by rename: a new file written aside, renamed over the name.
            const std::string aside = std::string(from) + ".enregistrement";
            write_file(aside, save_);
            EXPECT_EQ(::renameat(AT_FDCWD, aside.c_str(), from_dir, from), 0);
        }
        return linked;
    }

  private:
    std::string save_;
};

TEST(RenameNoReplace, WithoutFlagsASaveAtTheOldNameMeanwhileStays) {
    SaveAtTheSourceAfterTheLink editor("enregistré pendant le déplacement");
    NoRenameFlags no_flags(EINVAL, editor);
    const ScopedDisk in_use(no_flags);
    zorvik::testing::TempDir tmp;
    const std::string source = (tmp.path() / "source").string();
    const std::string target = (tmp.path() / "cible").string();
    write_file(source, "source");
    ASSERT_TRUE(rename_no_replace(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str()));
    EXPECT_EQ(read_file(target), "source");
    EXPECT_EQ(read_file(source), "enregistré pendant le déplacement");
}

// Runs `act` once, right after the first link that succeeds, with that link's names.
class AfterTheLink final : public zorvik::testing::ForwardingDisk {
  public:
    using Act = std::function<void(int from_dir, const char* from, int to_dir, const char* to)>;
    explicit AfterTheLink(Act act, Disk& next = system_disk()) : ForwardingDisk(next), act_(std::move(act)) {}
    int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
        const int linked = next().linkat(from_dir, from, to_dir, to, flags);
        if (linked == 0 && act_) std::exchange(act_, nullptr)(from_dir, from, to_dir, to);
        return linked;
    }

  private:
    Act act_;
};

// An editor's save: a new file written aside, then renamed over the name.
void save_over(const std::string& path, const std::string& content) {
    write_file(path + ".enregistrement", content);
    ASSERT_EQ(::rename((path + ".enregistrement").c_str(), path.c_str()), 0);
}

// The folder's files by name, a private name beside "source" ("source.DIGITS.tmp") as
// "source.….tmp".
std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::directory_iterator(folder)) {
        std::string name = item.path().filename().string();
        if (name.starts_with("source.") && name.ends_with(".tmp")) name = "source.….tmp";
        EXPECT_FALSE(out.contains(name)) << name;
        out[name] = read_file(item.path());
    }
    return out;
}

// A folder, and what others do in it while a file in it moves, through decorators of the disk
// stacked over the system's (each new one over the last), in use under a disk without flags.
class Meanwhile {
  public:
    std::string at(const char* name) const { return (tmp_.path() / name).string(); }
    const fs::path& path() const { return tmp_.path(); }

    // An editor's save of `content` at "source", just before the `nth` call of the kind `call`
    // that names `name`.
    void save_before(DiskCall call, const char* name, int nth, std::string content) {
        push<FailingDisk>(
            zorvik::testing::DiskFault{.call = call, .nth = nth, .name = name, .before = [this, content] {
                                           save_over(at("source"), content);
                                       }});
    }
    void after_link(AfterTheLink::Act act) { push<AfterTheLink>(std::move(act)); }

    std::expected<void, int> rename() {
        NoRenameFlags no_flags(EINVAL, top());
        const ScopedDisk in_use(no_flags);
        return rename_no_replace(AT_FDCWD, at("source").c_str(), AT_FDCWD, at("cible").c_str());
    }

  private:
    Disk& top() { return decorators_.empty() ? system_disk() : *decorators_.back(); }
    template <class Decorator, class Arg>
    void push(Arg arg) {
        decorators_.push_back(std::make_unique<Decorator>(std::move(arg), top()));
    }

    zorvik::testing::TempDir tmp_;
    std::vector<std::unique_ptr<Disk>> decorators_;
};

// Without flags, what others do at each instant between the link and the old name's going: a
// file saved at the old name stays there, the moved file at its new name; a second save, which
// takes the old name again before the first goes back there, leaves the first beside it under a
// private name; a new name gone or taken by another file right after the link is an error, with
// the file at its old name.
TEST(RenameNoReplace, WithoutFlagsWhatOthersDoMeanwhileStays) {
    struct Case {
        const char* what;
        std::function<void(Meanwhile&)> arrange;
        std::expected<void, int> result;
        std::map<std::string, std::string> files;
    };
    const Case cases[] = {
        {"a save at the old name just after the link",
         [](Meanwhile& m) { m.save_before(DiskCall::Rename, "source", 1, "enregistré"); },
         {},
         {{"source", "enregistré"}, {"cible", "source"}}},
        {"a save at the old name while it is aside",
         [](Meanwhile& m) { m.save_before(DiskCall::Unlink, "source*", 1, "enregistré"); },
         {},
         {{"source", "enregistré"}, {"cible", "source"}}},
        {"two saves: the first cannot go back",
         [](Meanwhile& m) {
             m.save_before(DiskCall::Rename, "source", 1, "premier");
             // The second link that names the old name: the first save's way back.
             m.save_before(DiskCall::Link, "source", 2, "second");
         },
         {},
         {{"source", "second"}, {"source.….tmp", "premier"}, {"cible", "source"}}},
        {"the new name removed just after the link",
         [](Meanwhile& m) {
             m.after_link([](int, const char*, int to_dir, const char* to) {
                 ASSERT_EQ(::unlinkat(to_dir, to, 0), 0);
             });
         },
         std::unexpected(ENOENT),
         {{"source", "source"}}},
        {"the new name taken by another file just after the link",
         [](Meanwhile& m) {
             m.after_link([](int, const char*, int, const char* to) { save_over(to, "autre"); });
         },
         std::unexpected(EEXIST),
         {{"source", "source"}, {"cible", "autre"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Meanwhile folder;
        c.arrange(folder);
        write_file(folder.at("source"), "source");
        EXPECT_EQ(folder.rename(), c.result);
        EXPECT_EQ(files_in(folder.path()), c.files);
        for (const auto& [name, content] : c.files) {
            if (content == "source") {
                EXPECT_EQ(fs::hard_link_count(folder.at(name.c_str())), 1u) << name;
            }
        }
    }
}

// The old name taken away from the file, and from no other: what stood there is answered, a file
// saved there meanwhile stays.
TEST(RenameNoReplace, RemoveNameOfTakesTheNameFromItsFileOnly) {
    zorvik::testing::TempDir tmp;
    const auto at = [&](const char* name) { return (tmp.path() / name).string(); };
    write_file(at("fichier"), "contenu");
    fs::create_hard_link(at("fichier"), at("lien"));
    write_file(at("autre"), "autre");
    const auto id = [&](const char* name) { return id_at(AT_FDCWD, at(name).c_str()).value(); };
    const FileId file = id("fichier");
    const FileId other = id("autre");

    const auto removal = [&](const char* name) {
        return remove_name_of(AT_FDCWD, at(name).c_str(), file).value();
    };
    EXPECT_EQ(removal("autre"), std::optional<FileId>(other));
    EXPECT_EQ(read_file(at("autre")), "autre");
    EXPECT_EQ(removal("lien"), std::optional<FileId>(file));
    EXPECT_FALSE(fs::exists(at("lien")));
    EXPECT_EQ(fs::hard_link_count(at("fichier")), 1u);
    EXPECT_EQ(removal("absent"), std::optional<FileId>());
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace zorvik::sync
