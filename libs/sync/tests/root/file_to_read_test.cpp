// The one way a regular file is opened to read (open_file_to_read): only a regular file is ever
// opened for reading, through a link or not as the caller asks, without waiting on a pipe or
// reading a device, and its descriptor reads as usual afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"
#include "sync/root/io.hpp"

namespace zorvik::sync {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::write_file;

// A socket bound at `path` (closed with the object).
class BoundSocket {
  public:
    explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure starts zeroed and its last byte is left out of the copy, so the path stays
        // null-terminated; one too long for sun_path is cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // A constructor returns nothing, so failure of either call is kept in bound_, which the
        // test must check before relying on the socket.
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing the descriptor leaves the socket's name in the folder.
    ~BoundSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after its number had gone to
    // another file.
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    bool bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};

TEST(OpenFileToRead, OnlyARegularFileIsOpenedAndNothingWaits) {
    zorvik::testing::TempDir tmp;
    const auto file = tmp.path() / "fichier";
    write_file(file, "contenu");
    const auto pipe = tmp.path() / "tube";  // nobody ever writes to it: a plain open would wait
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directory(tmp.path() / "dossier");
    fs::create_symlink(file, tmp.path() / "lien");
    fs::create_symlink(pipe, tmp.path() / "lien-tube");
    fs::create_symlink("/dev/zero", tmp.path() / "lien-zero");
    fs::create_symlink(tmp.path() / "absent", tmp.path() / "lien-mort");
    // A link to itself: following it fails with the system's loop error, so the table expects a
    // link error here, not a missing file as for the dangling link.
    fs::create_symlink("boucle", tmp.path() / "boucle");
    const BoundSocket socket(tmp.path() / "prise");
    ASSERT_TRUE(socket.bound());

    // The link outcome covers both a link met under AtLink::refuse and a loop met while following.
    enum class Ends { read, not_a_file, link, not_found };
    struct Case {
        std::string name;
        AtLink at_link;
        Ends ends;
    };
    const std::vector<Case> cases = {
        {"fichier", AtLink::refuse, Ends::read},
        {"fichier", AtLink::follow, Ends::read},
        {"lien", AtLink::follow, Ends::read},
        {"lien", AtLink::refuse, Ends::link},
        {"tube", AtLink::refuse, Ends::not_a_file},
        {"tube", AtLink::follow, Ends::not_a_file},
        {"lien-tube", AtLink::follow, Ends::not_a_file},
        {"lien-tube", AtLink::refuse, Ends::link},
        {"lien-zero", AtLink::follow, Ends::not_a_file},
        {"dossier", AtLink::follow, Ends::not_a_file},
        {"prise", AtLink::follow, Ends::not_a_file},
        {"absent", AtLink::follow, Ends::not_found},
        {"lien-mort", AtLink::follow, Ends::not_found},
        {"boucle", AtLink::follow, Ends::link},
    };
    // In scope from before the first open to the end of the test, since an open that waits for a
    // writer on the pipe would not come back by itself.
    const zorvik::testing::Watchdog watchdog("open_file_to_read on a pipe or a device");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.at_link == AtLink::follow ? " (through a link)" : " (no link)"));
        // The paths are absolute, so AT_FDCWD plays no part in finding them; the relative case
        // comes after the loop.
        auto opened = open_file_to_read(AT_FDCWD, (tmp.path() / c.name).c_str(), c.at_link);
        switch (c.ends) {
            case Ends::read: {
                ASSERT_TRUE(opened) << opened.error().text;
                // Seven bytes of "contenu", through the link as well: the size is that of the
                // target, not of the link.
                EXPECT_EQ(opened->size, 7u);
                // F_GETFL reads the status flags, where O_NONBLOCK lives; close-on-exec belongs to
                // the descriptor itself and needs F_GETFD below.
                const int flags = ::fcntl(opened->handle.get(), F_GETFL);
                EXPECT_EQ(flags & O_NONBLOCK, 0);  // reads wait as usual from here on
                EXPECT_NE(::fcntl(opened->handle.get(), F_GETFD) & FD_CLOEXEC, 0);
                EXPECT_EQ(read_at_most(opened->handle.get(), opened->size), "contenu");
                break;
            }
            case Ends::not_a_file:
                ASSERT_FALSE(opened);
                // Kind and text are both compared, so a pipe, a device, a folder and a socket must
                // give the very same error, although the system's own open treats them
                // differently: on a socket it fails with ENXIO.
                EXPECT_EQ(opened.error(),
                          IoError::of_kind(IoErrorKind::NotAFile, "fichier ordinaire requis"));
                break;
            case Ends::link:
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().kind, IoErrorKind::Link) << opened.error().text;
                break;
            case Ends::not_found:
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().kind, IoErrorKind::NotFound) << opened.error().text;
                break;
        }
    }

    // Relative to an open folder, as the sync root opens its files.
    const FileHandle dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    // The bare name is looked up from dir, not from the working directory, so dir has to stay open
    // during both calls.
    EXPECT_EQ(open_file_to_read(dir.get(), "fichier", AtLink::refuse)->size, 7u);
    EXPECT_EQ(open_file_to_read(dir.get(), "tube", AtLink::refuse).error().kind, IoErrorKind::NotAFile);
}

}  // namespace
}  // namespace zorvik::sync
