// What is the program's own at its desktop entries (see own_entry.hpp).

#include "app/entries/own_entry.hpp"

#include <algorithm>

#include "app/program_note.hpp"
#include "app/updates/install_layout.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// Whether `program` is the installation's program in the tree at `root`, by its path:
// {root}/current/bin/zorvik-fichiers or {root}/versions/{version}/bin/zorvik-fichiers, a version
// being a name of its own (no "." or ".." nor a name an installation at work gives).
bool in_install_tree(const fs::path& program, const fs::path& root) {
    if (root.empty()) return false;
    std::vector<std::string> parts;
    for (const auto& part : program.lexically_relative(root)) parts.push_back(part.string());
    std::vector<std::string> in_tree;
    for (const auto& part : fs::path(kProgramInTree)) in_tree.push_back(part.string());
    const auto then_in_tree = [&](std::size_t from) {
        return parts.size() == from + in_tree.size() &&
               std::equal(in_tree.begin(), in_tree.end(), parts.begin() + from);
    };
    if (!parts.empty() && parts[0] == kCurrentLink) return then_in_tree(1);
    return parts.size() > 2 && parts[0] == kVersionsFolder && !parts[1].empty() &&
           !parts[1].starts_with('.') && then_in_tree(2);
}

// A regular file read whole, not through a link.
bool read_whole_file(const DesktopEntry& entry) {
    return entry.kind == DesktopEntry::Kind::file && !entry.linked && entry.text;
}

}  // namespace

std::vector<OwnEntryText> own_texts(const OwnEntry& own) {
    std::vector<OwnEntryText> texts{own.text};
    for (const auto& past : own.past) texts.push_back(past.text);
    return texts;
}

bool names_this_program(const fs::path& program, const fs::path& install_root) {
    if (!program.is_absolute()) return false;
    if (in_install_tree(program, install_root)) return true;
    return program_file(program) != ProgramFile::other;
}

bool is_own_entry(const DesktopEntry& entry, const OwnEntry& own) {
    if (!read_whole_file(entry) || entry.program.empty()) return false;
    const auto matches = [&](const OwnEntryText& own_text) {
        const auto text = own_text(entry.program);
        return text && *text == *entry.text;
    };
    return std::ranges::any_of(own_texts(own), matches) &&
           names_this_program(entry.program, own.install_root);
}

bool is_own_turned_off(const DesktopEntry& entry, const OwnEntry& own) {
    return read_whole_file(entry) && !own.turned_off.empty() && *entry.text == own.turned_off;
}

}  // namespace zorvik::app
