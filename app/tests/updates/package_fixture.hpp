#pragma once

// Update packages for tests: tar archives written with libarchive, whose entries a test lists
// (hostile ones included), archives written byte by byte for what no archiver writes, and the
// tree of a small program that prints its version, so that a test can start what `current`
// leads to.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

// Tar archives written byte by byte, for entries that no archiver writes: a sparse file (PAX,
// its map in the extended header) whose map says anything at all. Joined in order and closed by
// tar::end().
namespace tar {

inline std::string octal(std::uint64_t value, std::size_t width) {
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && value != 0; value >>= 3)
        digits[i] = static_cast<char>('0' + (value & 7));
    return digits;
}

inline std::string padded(std::string bytes) {
    bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
    return bytes;
}

// One header block; `size` is the length of the data that follows it in the archive.
inline std::string header(std::string_view name, char type, std::uint64_t size, unsigned mode) {
    std::string block(512, '\0');
    const auto put = [&](std::size_t at, std::string_view text) { block.replace(at, text.size(), text); };
    put(0, name.substr(0, 99));
    put(100, octal(mode, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(size, 12));
    put(136, octal(0, 12));
    put(148, "        ");
    block[156] = type;
    put(257, std::string_view("ustar\0"
                              "00",
                              8));
    unsigned sum = 0;
    for (const unsigned char c : block) sum += c;
    put(148, octal(sum, 7));
    block[154] = '\0';
    return block;
}

// A PAX record: its own length, counted in decimal digits that it includes.
inline std::string pax_record(std::string_view key, std::string_view value) {
    const std::size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

inline std::string file(std::string_view name, std::string_view data, unsigned mode = 0644) {
    return header(name, '0', data.size(), mode) + padded(std::string(data));
}

// A sparse file that declares `size` bytes, with the regions (offset, length) of `map`, each
// stored as that many bytes of 'z'.
inline std::string sparse_file(std::string_view name, std::uint64_t size,
                               const std::vector<std::pair<std::uint64_t, std::uint64_t>>& map) {
    std::string listed;
    std::string data;
    for (const auto& [offset, length] : map) {
        listed += (listed.empty() ? "" : ",") + std::to_string(offset) + "," + std::to_string(length);
        data.append(length, 'z');
    }
    const std::string records = pax_record("GNU.sparse.size", std::to_string(size)) +
                                pax_record("GNU.sparse.numblocks", std::to_string(map.size())) +
                                pax_record("GNU.sparse.map", listed) + pax_record("path", name);
    return header("PaxHeaders/entry", 'x', records.size(), 0644) + padded(records) +
           header(name, '0', data.size(), 0644) + padded(data);
}

inline std::string end() {
    return std::string(1024, '\0');
}

}  // namespace tar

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
