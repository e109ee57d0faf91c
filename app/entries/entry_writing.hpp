#pragma once

// The one way the program writes and removes its desktop entries: read first, decided on what
// stands there, then written whole or removed over what was read and nothing else.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/entries/desktop_entry.hpp"
#include "app/entries/own_entry.hpp"

namespace zorvik::app {

// What stands at an entry, for the program.
enum class Standing {
    absent,  // nothing (stands() is false)
    own,     // the program's own entry (is_own_entry)
    users,   // anything else: the user's, a link, a folder, a pipe, the text turning a system entry off
};
// What one step of writing an entry came to: what stood there as it was read, and whether the
// text was written over it.
struct EntryStep {
    Standing standing = Standing::absent;
    DesktopEntry entry;
    bool written = false;
};
// Whether the step writes its text over what stands there.
using WriteWhere = std::function<bool(Standing, const DesktopEntry&)>;
// The text a step writes, asked only once it is to write.
using EntryText = std::function<std::expected<std::string, std::string>()>;

// Reads the entry, tells what stands there, asks `write_where`, and writes `text` unless it
// stands there already (a file, not a link): whole, under a fresh temporary name beside the entry
// (entry_temporary_name; unnamed while it is written where the file system can, and locked where
// it has locks, so that a clean-up never takes it), synced, then put in place where nothing stood
// or over what was read and nothing else (sync::replace_as_read: a link is replaced, never
// followed). When something else stands there since, the step starts again from the reading,
// three times at most, then fails with a sentence saying the entry stays as it is. The other
// errors are the reading's, the text's refusal, or the system's; a failure leaves no temporary.
std::expected<EntryStep, std::string> write_entry_text(const OwnEntry& own, const EntryText& text,
                                                       const WriteWhere& write_where);
// write_entry_text of this version's text for `program`.
std::expected<EntryStep, std::string> write_own_entry(const OwnEntry& own,
                                                      const std::filesystem::path& program,
                                                      const WriteWhere& write_where);

// What removing an entry came to.
enum class EntryRemoval {
    removed,  // gone
    absent,   // nothing stood there
    kept,     // the user's: it stays as it is, a link never read
    changed,  // something else stands there since it was read: it stays
};
// Removes `read`, read at its path, while it stands there as read and nothing else
// (sync::remove_as_read: set aside under a temporary name, compared, then removed or put back).
// The error is the system's.
std::expected<EntryRemoval, std::string> remove_entry_as_read(const DesktopEntry& read);

// Removes the entry when it is the program's own (is_own_entry, is_own_turned_off). Anything else
// stays: a link, whose file behind it is never read, a folder, a file the user wrote or changed.
// The file removed is the file read (remove_entry_as_read): when something else stands there
// since, the entry is read again and decided again, three times at most, then it stays, with a
// sentence saying so. The other errors are the system's, of the reading or of the removal.
std::expected<EntryRemoval, std::string> remove_own_desktop_entry(const OwnEntry& own);

}  // namespace zorvik::app
