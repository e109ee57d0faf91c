#pragma once

// What tells a file that is this program (zorvik-fichiers, a build of it, zorvik-fichiers-next)
// from any other, whatever its name or place: an ELF note that only the program carries (defined
// in app/main.cpp), looked for in the file itself. A wrapper, a script or another program never is.

#include <cstdint>
#include <filesystem>

namespace zorvik::app {

// The note as the linker lays it out among the program's notes (a PT_NOTE segment): its sizes
// and type, then its owner and its description, each padded to 4 bytes.
struct ProgramNote {
    std::uint32_t owner_size = 7;  // "Zorvik" and its zero
    std::uint32_t text_size = 23;  // "quebec.zorvik.fichiers" and its zero
    std::uint32_t type = 1;
    char owner[8] = "Zorvik";
    char text[24] = "quebec.zorvik.fichiers";
};
static_assert(sizeof(ProgramNote) == 44);

// What stands at the path of a program that a desktop entry starts.
enum class ProgramFile {
    this_program,  // a regular file, through links as the desktop follows them, carrying the note
    nothing,       // nothing there, nor on the way to it (a build deleted since)
    other,         // anything else: a script, another program, a folder, what cannot be read
};
// Looks at `program` as the desktop would start it: through links, opened without waiting on a
// pipe or reading a device, its ELF program headers read (the machine, class and byte order of this
// build's own: a build for another machine is another program) and its notes walked, within bounds.
ProgramFile program_file(const std::filesystem::path& program);

}  // namespace zorvik::app
