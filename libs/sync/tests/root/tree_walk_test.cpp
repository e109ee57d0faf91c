// How a walk's failure is told: each kind in the caller's own words, the path as the caller shows
// it and the cause as the system's text, never read as words itself.

#include "sync/root/tree_walk.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zorvik::sync {
namespace {

TEST(WalkFailureText, EachKindIsToldInTheCallersWords) {
    using Kind = WalkFailure::Kind;
    const WalkFailureWords words{.listing = "lu {path} : {cause}",
                                 .opening = "ouvert {path} : {cause}",
                                 .removing = "supprimé {path} : {cause}",
                                 .moving = "déplacé {path} : {cause}",
                                 .mount_point = "montage {path}",
                                 .stopped = "arrêt {path}",
                                 .program = "programme {path} : {cause}"};
    struct Case {
        WalkFailure failure;
        std::string path;  // as the caller shows it
        std::string told;
    };
    const std::vector<Case> cases = {
        {{Kind::listing, EIO, "a/b"}, "a/b", "lu a/b : Input/output error (os error 5)"},
        {{Kind::opening, EMFILE, "a"}, "« a »", "ouvert « a » : Too many open files (os error 24)"},
        {{Kind::removing, EACCES, "a/c"}, "a/c", "supprimé a/c : Permission denied (os error 13)"},
        {{Kind::moving, EXDEV, "v"}, "v", "déplacé v : Invalid cross-device link (os error 18)"},
        {{Kind::mount_point, 0, "m"}, "m", "montage m"},
        {{Kind::stopped, 0, "s"}, "s", "arrêt s"},
        {{Kind::program, ENOENT, "bin/p"},
         "bin/p",
         "programme bin/p : No such file or directory (os error 2)"},
        // A path is shown as it is, whatever it holds.
        {{Kind::removing, EIO, "{cause}{}"},
         "{cause}{}",
         "supprimé {cause}{} : Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told);
        EXPECT_EQ(tell_walk_failure(c.failure, words, c.path), c.told);
    }
}

}  // namespace
}  // namespace zorvik::sync
