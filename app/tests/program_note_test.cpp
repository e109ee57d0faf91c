// What a desktop entry starts, told by what the file is: the program (its note, in a build of the
// program wherever it lies and however it is named, through links), nothing (a build deleted
// since), or anything else (a script, another program, a note that only looks like the program's,
// a build for another machine, a file cut short, what is not a regular file), never waiting on what it finds;
// and the installation's programs, told by their path in the install tree.

#include "app/program_note.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/entries/own_entry.hpp"
#include "app/tests/program_files.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using testing::elf_note;
using testing::elf_with_notes;
using testing::program_note;
using testing::put_program;
using zorvik::testing::write_file;

TEST(ProgramFile, TheProgramIsToldByWhatTheFileIs) {
    zorvik::testing::TempDir tmp;
    const auto here = [&](const std::string& name) { return tmp.path() / name; };
    const std::string gnu(std::string_view("GNU\0", 4));
    const std::string owner(std::string_view("Zorvik\0", 7));
    const std::string text(std::string_view("quebec.zorvik.fichiers\0", 23));
    const std::string ours = elf_with_notes(program_note());
    struct Case {
        std::string name;
        std::function<fs::path()> plant;  // the path an entry would name
        ProgramFile expected;
    };
    const std::vector<Case> cases = {
        {"the_note_alone", [&] { return put_program(here("a/zorvik-fichiers"), ours); },
         ProgramFile::this_program},
        {"after_other_notes",
         [&] {
             return put_program(
                 here("b/zorvik-fichiers"),
                 elf_with_notes(elf_note(gnu, 3, "12345678") + elf_note(gnu, 1, "abcd") + program_note()));
         },
         ProgramFile::this_program},
        {"in_notes_aligned_to_8",
         [&] {
             return put_program(
                 here("c/z"),
                 elf_with_notes(elf_note(gnu, 5, "abcdefgh", 8) + elf_note(owner, 1, text, 8), 8));
         },
         ProgramFile::this_program},
        {"under_another_name", [&] { return put_program(here("d/mon-programme"), ours); },
         ProgramFile::this_program},
        {"through_a_link",
         [&] {
             put_program(here("e/zorvik-fichiers"), ours);
             fs::create_symlink(here("e/zorvik-fichiers"), here("e/lien"));
             return here("e/lien");
         },
         ProgramFile::this_program},
        {"a_wrapper",
         [&] { return testing::put_wrapper(here("f/zorvik-fichiers"), here("a/zorvik-fichiers")); },
         ProgramFile::other},
        {"another_program", [] { return fs::path("/bin/true"); }, ProgramFile::other},
        {"another_owner", [&] { return put_program(here("g/z"), elf_with_notes(elf_note(gnu, 1, text))); },
         ProgramFile::other},
        {"another_type", [&] { return put_program(here("h/z"), elf_with_notes(elf_note(owner, 2, text))); },
         ProgramFile::other},
        {"another_text",
         [&] {
             return put_program(here("i/z"),
                                elf_with_notes(elf_note(owner, 1, std::string_view("quebec.zorvik\0", 14))));
         },
         ProgramFile::other},
        {"the_text_without_its_end",
         [&] { return put_program(here("j/z"), elf_with_notes(program_note()).substr(0, ours.size() - 4)); },
         ProgramFile::other},
        {"the_note_as_plain_bytes",
         [&] { return put_program(here("k/z"), "#!/bin/sh\n# " + program_note() + "\n"); },
         ProgramFile::other},
        {"a_note_that_claims_more_than_its_segment",
         [&] {
             std::string notes = program_note();
             notes[4] = 100;  // its text size
             return put_program(here("l/z"), elf_with_notes(notes));
         },
         ProgramFile::other},
        {"segments_beyond_the_file",
         [&] {
             std::string file = ours;
             file[offsetof(ElfW(Ehdr), e_phoff)] = 100;
             return put_program(here("m/z"), file);
         },
         ProgramFile::other},
        {"cut_in_its_header", [&] { return put_program(here("n/z"), ours.substr(0, 20)); },
         ProgramFile::other},
        // A build of the program for another machine, class or byte order is another program.
        {"for_another_machine",
         [&] {
             std::string file = ours;
             const ElfW(Half) other =
                 testing::own_elf_header().e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
             std::memcpy(file.data() + offsetof(ElfW(Ehdr), e_machine), &other, sizeof other);
             return put_program(here("v/zorvik-fichiers"), file);
         },
         ProgramFile::other},
        {"of_another_class",
         [&] {
             std::string file = ours;
             file[EI_CLASS] = file[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
             return put_program(here("w/zorvik-fichiers"), file);
         },
         ProgramFile::other},
        {"of_another_byte_order",
         [&] {
             std::string file = ours;
             file[EI_DATA] = file[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
             return put_program(here("x/zorvik-fichiers"), file);
         },
         ProgramFile::other},
        {"empty", [&] { return put_program(here("o/z"), ""); }, ProgramFile::other},
        {"a_folder",
         [&] {
             fs::create_directories(here("p/zorvik-fichiers"));
             return here("p/zorvik-fichiers");
         },
         ProgramFile::other},
        {"a_pipe",
         [&] {
             fs::create_directories(here("q"));
             EXPECT_EQ(::mkfifo(here("q/z").c_str(), 0700), 0);
             return here("q/z");
         },
         ProgramFile::other},
        {"a_device", [] { return fs::path("/dev/zero"); }, ProgramFile::other},
        {"a_loop_of_links",
         [&] {
             fs::create_directories(here("r"));
             fs::create_symlink(here("r/b"), here("r/a"));
             fs::create_symlink(here("r/a"), here("r/b"));
             return here("r/a");
         },
         ProgramFile::other},
        {"nothing", [&] { return here("s/build/app/zorvik-fichiers"); }, ProgramFile::nothing},
        {"a_link_to_nothing",
         [&] {
             fs::create_directories(here("t"));
             fs::create_symlink(here("t/efface"), here("t/z"));
             return here("t/z");
         },
         ProgramFile::nothing},
        {"a_file_on_the_way",
         [&] {
             write_file(here("u"), "");
             return here("u/zorvik-fichiers");
         },
         ProgramFile::nothing},
    };
    const zorvik::testing::Watchdog watchdog("looking at the programs entries start");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(program_file(c.plant()), c.expected);
    }
}

// The programs this build makes: the program and the same program linked again as the next
// version carry the note; the install command, which has no desktop shell and never starts from
// an entry, does not.
TEST(ProgramFile, TheBuildsProgramsCarryTheNote) {
#ifdef ZORVIK_PROGRAM_FILE
    EXPECT_EQ(program_file(ZORVIK_PROGRAM_FILE), ProgramFile::this_program);
#else
    GTEST_SKIP() << "this build has no program (configured without the desktop libraries)";
#endif
#ifdef ZORVIK_NEXT_PROGRAM_FILE
    EXPECT_EQ(program_file(ZORVIK_NEXT_PROGRAM_FILE), ProgramFile::this_program);
#endif
    EXPECT_EQ(program_file(ZORVIK_INSTALL_COMMAND), ProgramFile::other);
}

// The installation's program is told by its path in the install tree, `current`'s or a version
// folder's, whatever stands there (an older version without the note, a script); outside the
// tree, by what the file is. A path that is not absolute never names this program (the program
// never writes one; the desktop would look it up on PATH).
TEST(ProgramFile, TheInstallationsProgramIsToldByItsPath) {
    zorvik::testing::TempDir tmp;
    const auto root = tmp.path() / "zorvik-fichiers";
    testing::put_wrapper(root / "versions" / "0.1.0" / "bin" / "zorvik-fichiers", "/bin/true");
    testing::put_this_program(tmp.path() / "build" / "zorvik-fichiers");
    testing::put_wrapper(tmp.path() / "bin" / "zorvik-fichiers", "/bin/true");
    testing::put_wrapper(root / "versions" / "0.1.0" / "bin" / "zorvik-fichiers-install", "/bin/true");
    testing::put_wrapper(root / "current" / "zorvik-fichiers", "/bin/true");
    const std::vector<std::pair<fs::path, bool>> cases = {
        {root / "current" / "bin" / "zorvik-fichiers", true},
        {root / "versions" / "0.1.0" / "bin" / "zorvik-fichiers", true},
        {root / "versions" / "0.2.0" / "bin" / "zorvik-fichiers", true},
        {tmp.path() / "build" / "zorvik-fichiers", true},
        {tmp.path() / "build" / "efface" / "zorvik-fichiers", true},
        {tmp.path() / "bin" / "zorvik-fichiers", false},
        {root / "versions" / ".." / ".." / "bin" / "zorvik-fichiers", false},
        {root / "versions" / "0.1.0" / "bin" / "zorvik-fichiers-install", false},
        {root / "current" / "zorvik-fichiers", false},
        {"/bin/true", false},
        {"zorvik-fichiers", false},
        {"build/zorvik-fichiers", false},
    };
    for (const auto& [program, expected] : cases) {
        SCOPED_TRACE(program.string());
        EXPECT_EQ(names_this_program(program, root), expected);
    }
    // Without an install tree, only what the file is tells.
    EXPECT_FALSE(names_this_program(root / "versions" / "0.1.0" / "bin" / "zorvik-fichiers", {}));
}

}  // namespace
}  // namespace zorvik::app
