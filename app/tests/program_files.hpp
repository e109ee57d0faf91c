#pragma once

// Files that a desktop entry may start, for tests: ELF files of this machine and of this program's
// class and byte order whose notes a test lays out (the program's note among them or not), "this program"
// (such a file with the program's note), and a user's wrapper script.

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/program_note.hpp"
#include "support/temp_dir.hpp"

namespace zorvik::app::testing {

// One note: its sizes and type, then `owner` (its zero included) and `text`, each padded to
// `align`.
inline std::string elf_note(std::string_view owner, std::uint32_t type, std::string_view text,
                            std::size_t align = 4) {
    const auto padded = [align](std::string bytes) {
        bytes.resize((bytes.size() + align - 1) / align * align, '\0');
        return bytes;
    };
    ElfW(Nhdr) header{static_cast<ElfW(Word)>(owner.size()), static_cast<ElfW(Word)>(text.size()), type};
    return padded(std::string(reinterpret_cast<const char*>(&header), sizeof header) + std::string(owner)) +
           padded(std::string(text));
}

// The program's own note, as app/main.cpp puts it in the program.
inline std::string program_note() {
    const ProgramNote note;
    return std::string(reinterpret_cast<const char*>(&note), sizeof note);
}

// The ELF header of the running test program, built for this machine.
inline ElfW(Ehdr) own_elf_header() {
    ElfW(Ehdr) header{};
    std::ifstream("/proc/self/exe", std::ios::binary).read(reinterpret_cast<char*>(&header), sizeof header);
    return header;
}

// An ELF file of this machine, class and byte order whose one PT_NOTE segment (aligned to
// `align`) holds `notes`.
inline std::string elf_with_notes(std::string_view notes, std::size_t align = 4) {
    const ElfW(Ehdr) own = own_elf_header();
    ElfW(Ehdr) header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = own.e_ident[EI_CLASS];
    header.e_ident[EI_DATA] = own.e_ident[EI_DATA];
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = own.e_machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(ElfW(Phdr));
    header.e_phnum = 1;
    ElfW(Phdr) segment{};
    segment.p_type = PT_NOTE;
    segment.p_offset = sizeof header + sizeof segment;
    segment.p_filesz = notes.size();
    segment.p_memsz = notes.size();
    segment.p_align = align;
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
           std::string(reinterpret_cast<const char*>(&segment), sizeof segment) + std::string(notes);
}

// Writes `bytes` at `path` as a program: its folders made, executable.
inline std::filesystem::path put_program(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    zorvik::testing::write_file(path, bytes);
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
    return path;
}

// A file that is this program (a build of it, say), at `path`.
inline std::filesystem::path put_this_program(const std::filesystem::path& path) {
    return put_program(
        path, elf_with_notes(elf_note(std::string_view("GNU\0", 4), 1, "build-id") + program_note()));
}

// A user's wrapper that starts `program` after a while, at `path`.
inline std::filesystem::path put_wrapper(const std::filesystem::path& path,
                                         const std::filesystem::path& program) {
    return put_program(path, "#!/bin/sh\nsleep 30\nexec \"" + program.string() + "\" \"$@\"\n");
}

}  // namespace zorvik::app::testing
