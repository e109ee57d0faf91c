// Finding the program's note in a file: its ELF header, its program headers and the notes of its
// PT_NOTE segments, each read within bounds (see program_note.hpp).

#include "app/program_note.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "sync/root/io.hpp"

// The ELF header of the file this code is linked into, which the linker lays out in memory.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace zorvik::app {

namespace {

// No build of the program has more program headers, nor notes that large.
constexpr std::size_t kMostProgramHeaders = 64;
constexpr std::uint64_t kMostNoteBytes = 64 * 1024;

// Reads exactly `size` bytes of `fd` at `offset`, or fails.
bool read_exactly(int fd, void* into, std::size_t size, std::uint64_t offset) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::uint64_t aligned_up(std::uint64_t size, std::uint64_t align) {
    return (size + align - 1) / align * align;
}

// Whether the notes laid out in `notes` (each part aligned to `align`) hold the program's.
bool holds_program_note(std::string_view notes, std::uint64_t align) {
    const ProgramNote wanted;
    const std::string_view owner(wanted.owner, wanted.owner_size);
    const std::string_view text(wanted.text, wanted.text_size);
    while (notes.size() >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) note{};
        std::memcpy(&note, notes.data(), sizeof note);
        const std::uint64_t text_at = aligned_up(sizeof note + std::uint64_t{note.n_namesz}, align);
        const std::uint64_t next = aligned_up(text_at + note.n_descsz, align);
        if (text_at + note.n_descsz > notes.size()) return false;
        if (note.n_type == wanted.type && notes.substr(sizeof note, note.n_namesz) == owner &&
            notes.substr(text_at, note.n_descsz) == text)
            return true;
        if (next >= notes.size()) return false;
        notes.remove_prefix(next);
    }
    return false;
}

// Whether the open regular file `fd` of `size` bytes is an ELF file for the machine of this build,
// of its class and byte order (those of the ELF header this code is linked under), with the
// program's note in one of its PT_NOTE segments.
bool carries_program_note(int fd, std::uint64_t size) {
    ElfW(Ehdr) header{};
    if (size < sizeof header || !read_exactly(fd, &header, sizeof header, 0)) return false;
    const ElfW(Ehdr)& own = __ehdr_start;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] ||
        header.e_ident[EI_DATA] != own.e_ident[EI_DATA] || header.e_machine != own.e_machine ||
        header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > kMostProgramHeaders ||
        header.e_phoff > size || size - header.e_phoff < std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)))
        return false;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment{};
        if (!read_exactly(fd, &segment, sizeof segment, header.e_phoff + i * sizeof segment)) return false;
        if (segment.p_type != PT_NOTE || segment.p_filesz > kMostNoteBytes || segment.p_offset > size ||
            size - segment.p_offset < segment.p_filesz)
            continue;
        std::string notes(segment.p_filesz, '\0');
        if (!read_exactly(fd, notes.data(), notes.size(), segment.p_offset)) return false;
        if (holds_program_note(notes, segment.p_align == 8 ? 8 : 4)) return true;
    }
    return false;
}

}  // namespace

ProgramFile program_file(const std::filesystem::path& program) {
    auto file = sync::open_file_to_read(AT_FDCWD, program.c_str(), sync::AtLink::follow);
    if (!file) {
        const auto kind = file.error().kind;
        return kind == sync::IoErrorKind::NotFound || kind == sync::IoErrorKind::NotADirectory
                   ? ProgramFile::nothing
                   : ProgramFile::other;
    }
    return carries_program_note(file->handle.get(), file->size) ? ProgramFile::this_program
                                                                : ProgramFile::other;
}

}  // namespace zorvik::app
