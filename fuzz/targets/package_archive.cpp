// Whole update packages unpacked into a folder of a sandbox. Whatever the archive holds, nothing
// outside that folder changes, the tree holds only files, folders and links, no file gets a
// set-user-ID, set-group-ID or sticky bit, and no link of the tree leads out of it: the kernel,
// asked to resolve each link beneath the folder, never finds it escaping. A refusal is one of the
// unpacking's sentences.
//
// Input: "tar\n" and then an archive as it is; or entries as the package_entry target reads
// them (kind byte and name, then a link's target or a file's content, each ended by a NUL byte),
// written into an archive here; bits 3 to 5 of the kind byte are the sticky, set-group-ID and
// set-user-ID bits of the entry, bit 6 its execute bits.

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/updates/package_reading.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWitness = "témoin";
constexpr std::size_t kEntryLimit = 64;
constexpr la_int64_t kSizeLimit = 1 << 20;

// sandbox/dehors/témoin stands for everything outside; sandbox/arbre is made for each input.
struct Sandbox {
    fs::path root;

    Sandbox() {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "zorvik-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        // Names are read as the program reads them, under the user's UTF-8 locale.
        std::setlocale(LC_CTYPE, "C.UTF-8");
        fs::create_directory(root / "dehors");
        const int fd =
            ::open((root / "dehors" / kWitness).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
        ::close(fd);
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static Sandbox& sandbox();
};

Sandbox& Sandbox::sandbox() {
    static Sandbox made;
    return made;
}

using zorvik::fuzz::fields_of;

// The entries written as a tar archive; nothing when the writer refuses one.
std::optional<std::string> written_archive(std::string_view input) {
    std::string out;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    const auto append = [](archive*, void* target, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    };
    if (archive_write_open(writer.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) return std::nullopt;
    const auto fields = fields_of(input);
    for (std::size_t i = 0; i + 1 < fields.size() && i / 2 < kEntryLimit; i += 2) {
        if (fields[i].empty()) return std::nullopt;
        const std::string name(fields[i].substr(1));
        const std::string data(fields[i + 1]);
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), name.c_str());
        const auto kind = static_cast<unsigned char>(fields[i][0]);
        archive_entry_set_perm(entry.get(), 0644 | ((kind >> 3) & 7) << 9 | ((kind & 0x40) != 0 ? 0111 : 0));
        bool content = false;
        switch ((kind & 7) % 5) {
            case 0:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
                content = true;
                break;
            case 1:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case 2:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), data.c_str());
                break;
            case 3:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), data.c_str());
                break;
            default:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) return std::nullopt;
        if (content && !data.empty() && archive_write_data(writer.get(), data.data(), data.size()) < 0) {
            return std::nullopt;
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return std::nullopt;
    return out;
}

// Whether an archive stays small once unpacked: few entries, none large (sparse ones included).
bool small_when_unpacked(std::string_view bytes) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_filter_zstd(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return true;
    archive_entry* entry = nullptr;
    la_int64_t total = 0;
    for (std::size_t count = 0; archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK; ++count) {
        total += archive_entry_size(entry);
        if (count >= kEntryLimit || archive_entry_size(entry) > kSizeLimit || total > kSizeLimit)
            return false;
    }
    return true;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

struct CloseListing {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

// Walks the tree open as `dir` (at `path` below the top) without following a link.
void check_tree(int top, int dir, const std::string& path) {
    std::unique_ptr<DIR, CloseListing> listing(::fdopendir(::dup(dir)));
    ZORVIK_FUZZ_CHECK(listing != nullptr);
    while (const dirent* item = ::readdir(listing.get())) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        const std::string inside = path.empty() ? name : path + "/" + name;
        struct stat st {};
        ZORVIK_FUZZ_CHECK(::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
        ZORVIK_FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
        ZORVIK_FUZZ_CHECK((st.st_mode & 07000) == 0);
        if (S_ISLNK(st.st_mode)) {
            open_how how{};
            how.flags = O_PATH | O_CLOEXEC;
            how.resolve = RESOLVE_BENEATH;
            const long fd = ::syscall(SYS_openat2, top, inside.c_str(), &how, sizeof how);
            const int error = errno;
            if (fd >= 0) ::close(static_cast<int>(fd));
            ZORVIK_FUZZ_CHECK(fd >= 0 || error != EXDEV);
        } else if (S_ISDIR(st.st_mode)) {
            const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ZORVIK_FUZZ_CHECK(child >= 0);
            check_tree(top, child, inside);
            ::close(child);
        }
    }
}

}  // namespace

ZORVIK_FUZZ_TARGET(package_archive) {
    std::string archive_bytes;
    if (input.starts_with("tar\n")) {
        archive_bytes = input.substr(4);
    } else if (auto written = written_archive(input)) {
        archive_bytes = std::move(*written);
    } else {
        return;
    }
    if (!small_when_unpacked(archive_bytes)) return;

    const Sandbox& sandbox = Sandbox::sandbox();
    const fs::path tree = sandbox.root / "arbre";
    ZORVIK_FUZZ_CHECK(::mkdir(tree.c_str(), 0755) == 0);
    const int top = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ZORVIK_FUZZ_CHECK(top >= 0);

    const auto unpacked = zorvik::app::unpack_package(top, archive_bytes);
    if (!unpacked) {
        const std::string& error = unpacked.error();
        ZORVIK_FUZZ_CHECK(error.starts_with("entrée refusée dans le paquet « ") ||
                          error.starts_with("paquet de mise à jour illisible") ||
                          error.starts_with("installation impossible ("));
    }

    ZORVIK_FUZZ_CHECK(names_in(sandbox.root) == (std::set<std::string>{"arbre", "dehors"}));
    ZORVIK_FUZZ_CHECK(names_in(sandbox.root / "dehors") == (std::set<std::string>{std::string(kWitness)}));
    ZORVIK_FUZZ_CHECK(fs::file_size(sandbox.root / "dehors" / kWitness) == 1);
    check_tree(top, top, "");
    ::close(top);
    std::error_code ec;
    fs::remove_all(tree, ec);
    ZORVIK_FUZZ_CHECK(!ec);
}
