// Writing and removing the program's desktop entries over what was read (see entry_writing.hpp).

#include "app/entries/entry_writing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "app/entries/entry_leftovers.hpp"
#include "sync/root/whole_file.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// AT_FDCWD makes an absolute path stand on its own; a relative one would be resolved from the
// working directory.
sync::Place place_at(const fs::path& path) {
    return sync::Place{AT_FDCWD, path.string()};
}

// The path is captured by value, so the generator does not depend on the caller's path staying
// alive. Each call draws new random digits, so asking again after a name clash gives another name.
sync::TemporaryName temporary_beside(const fs::path& path) {
    return [path] { return entry_temporary_name(path); };
}

// Writes `text` at the entry over `read` and nothing else; false when something else stands there.
std::expected<bool, std::string> replace_entry(const DesktopEntry& read, std::string_view text) {
    std::error_code ec;
    // A folder that already exists leaves ec clear, so only a real failure to create it ends the
    // write.
    fs::create_directories(read.path.parent_path(), ec);
    if (ec) return std::unexpected(sync::os_error_text(ec.value()));
    const auto place = place_at(read.path);
    // The text is staged completely before the entry is touched, so a failure up to here leaves
    // what stood there unchanged.
    auto staged = sync::write_staged(
        place, text,
        sync::Staging{
            .temporary = temporary_beside(read.path), .mode = 0644, .unnamed_first = true, .locked = true});
    if (!staged) return std::unexpected(staged.error().text);
    // With no earlier entry to compare against, the placing itself must refuse to replace. Its
    // false means something has appeared since the reading, and write_entry_text then reads again.
    if (!read.at) {
        const auto placed = sync::place_without_replacing(*staged, place);
        if (!placed) return std::unexpected(placed.error().text);
        return *placed;
    }
    const auto replaced =
        sync::replace_as_read(*staged, place, [&](const sync::Place& at) { return is_as_read(at, read); });
    if (!replaced) return std::unexpected(replaced.error().text);
    return *replaced == sync::Replacement::done;
}

}  // namespace

std::expected<EntryStep, std::string> write_entry_text(const OwnEntry& own, const EntryText& text,
                                                       const WriteWhere& write_where) {
    // Only a false from replace_entry reaches the next turn. If the user saves the file between
    // the reading and the replacing, the second turn reads the user's version, classes it afresh
    // and asks write_where again, so the first answer is not reused.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto entry = read_desktop_entry(own.path);
        if (!entry) return std::unexpected(entry.error());
        EntryStep step;
        step.standing = !entry->stands()            ? Standing::absent
                        : is_own_entry(*entry, own) ? Standing::own
                                                    : Standing::users;
        step.entry = std::move(*entry);
        // Asked before text() is called, so a program path that no entry can carry is no error
        // when nothing is to be written.
        if (!write_where(step.standing, step.entry)) return step;
        const auto written = text();
        if (!written) return std::unexpected(written.error());
        // A link is written over even when the file behind it holds the same text, which leaves a
        // regular file at the entry. Otherwise equal text ends the step with written still false.
        if (!step.entry.linked && step.entry.text == *written) return step;
        const auto replaced = replace_entry(step.entry, *written);
        if (!replaced) return std::unexpected(replaced.error());
        if (*replaced) {
            step.written = true;
            return step;
        }
    }
    return std::unexpected(std::string("l’entrée a changé pendant son écriture ; elle reste telle quelle"));
}

std::expected<EntryStep, std::string> write_own_entry(const OwnEntry& own, const fs::path& program,
                                                      const WriteWhere& write_where) {
    return write_entry_text(
        own, [&] { return own.text(program); }, write_where);
}

std::expected<EntryRemoval, std::string> remove_entry_as_read(const DesktopEntry& read) {
    const auto removed = sync::remove_as_read(place_at(read.path), temporary_beside(read.path),
                                              [&](const sync::Place& at) { return is_as_read(at, read); });
    if (!removed) return std::unexpected(removed.error().text);
    switch (*removed) {
        case sync::Removal::removed:
            return EntryRemoval::removed;
        case sync::Removal::absent:
            return EntryRemoval::absent;
        // Leaves the switch for the return below it.
        case sync::Removal::changed:
            break;
    }
    return EntryRemoval::changed;
}

std::expected<EntryRemoval, std::string> remove_own_desktop_entry(const OwnEntry& own) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A link stays whatever it leads to: the file behind it is never read.
        struct stat st {};
        // lstat looks at the link itself, where stat would look at its target. ENOTDIR means a
        // parent of the path is not a folder, so no entry can be there.
        if (::lstat(own.path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return EntryRemoval::absent;
            return std::unexpected(sync::os_error_text(errno));
        }
        if (S_ISLNK(st.st_mode)) return EntryRemoval::kept;
        const auto entry = read_desktop_entry(own.path);
        if (!entry) return std::unexpected(entry.error());
        // The entry may have gone between lstat and this reading. One that became a link meanwhile
        // is kept by the next test, since both predicates refuse links.
        if (!entry->stands()) return EntryRemoval::absent;
        // The turned-off text counts as the program's own here, whereas write_entry_text reports
        // it as Standing::users.
        if (!is_own_entry(*entry, own) && !is_own_turned_off(*entry, own)) return EntryRemoval::kept;
        const auto removed = remove_entry_as_read(*entry);
        // Errors and settled outcomes leave at once; only changed is worth another reading.
        if (!removed || *removed != EntryRemoval::changed) return removed;
    }
    return std::unexpected(std::string("l’entrée a changé pendant sa suppression ; elle reste telle quelle"));
}

}  // namespace zorvik::app
