#pragma once

// Update packages for tests: tar archives written with libarchive, whose entries a test lists
// (hostile ones included), and the tree of a small program that prints its version, so that a
// test can start what `current` leads to.

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::app::testing {

struct ArchiveEntry {
    enum class Kind { File, Dir, Symlink, Hardlink, Fifo, Device };
    std::string name;
    Kind kind = Kind::File;
    std::string data;  // a file's content, or a link's target
    unsigned mode = 0644;
};

inline std::string make_archive(const std::vector<ArchiveEntry>& entries, bool gzip = true) {
    std::string out;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    if (gzip) archive_write_add_filter_gzip(writer.get());
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    const auto write = [](archive*, void* target, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    };
    if (archive_write_open(writer.get(), &out, nullptr, write, nullptr) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(writer.get()));
    }
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        switch (e.kind) {
            case ArchiveEntry::Kind::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
                break;
            case ArchiveEntry::Kind::Dir:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case ArchiveEntry::Kind::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.data.c_str());
                break;
            case ArchiveEntry::Kind::Hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.data.c_str());
                break;
            case ArchiveEntry::Kind::Fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
            case ArchiveEntry::Kind::Device:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                archive_entry_set_rdevmajor(entry.get(), 1);
                archive_entry_set_rdevminor(entry.get(), 3);
                break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(archive_error_string(writer.get()));
        }
        if (e.kind == ArchiveEntry::Kind::File && !e.data.empty()) {
            archive_write_data(writer.get(), e.data.data(), e.data.size());
        }
    }
    archive_write_close(writer.get());
    return out;
}

// The entries of an installed tree whose program prints `version`.
inline std::vector<ArchiveEntry> program_tree(std::string_view version) {
    using Kind = ArchiveEntry::Kind;
    return {
        {"./", Kind::Dir, "", 0755},
        {"./bin/", Kind::Dir, "", 0755},
        {"./bin/zorvik-fichiers", Kind::File, "#!/bin/sh\necho " + std::string(version) + "\n", 0755},
        {"./share/applications/quebec.zorvik.fichiers.desktop", Kind::File, "[Desktop Entry]\n", 0644},
        {"./share/icons/hicolor/256x256/apps/quebec.zorvik.fichiers.png", Kind::File, "png", 0644},
    };
}

inline std::string program_package(std::string_view version) {
    return make_archive(program_tree(version));
}

// What the program at `path` prints, without its line end; empty when it does not start.
inline std::string run_and_read(const std::filesystem::path& path) {
    const std::string command = "'" + path.string() + "' 2>/dev/null";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string out;
    char buffer[256];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace zorvik::app::testing
