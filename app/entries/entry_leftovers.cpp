// Temporary names beside the program's entries and their clean-up (see entry_leftovers.hpp).

#include "app/entries/entry_leftovers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/entries/desktop_key_file.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/random_id.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryMark = ".zorvik-tmp-";
constexpr std::size_t kTemporaryDigits = 16;

// No text of the program's is longer: a larger file is nothing a writer of ours left.
constexpr std::size_t kOwnTextLimit = 64 * 1024;

// Whether `name` is a temporary name that the program gives beside the entry named `entry`.
bool is_temporary_name(std::string_view name, std::string_view entry) {
    const auto prefix = fmt::format(".{}{}", entry, kTemporaryMark);
    if (name.size() != prefix.size() + kTemporaryDigits || !name.starts_with(prefix)) return false;
    return std::ranges::all_of(name.substr(prefix.size()),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `text` is the beginning of `own_text`: before the Exec line is whole, the part every
// program shares; after, the text for the program that line names.
bool begins_text(std::string_view text, const OwnEntryText& own_text) {
    constexpr std::string_view exec_key = "\nExec=";
    const auto exec_at = text.find(exec_key);
    const auto line_end = exec_at == std::string_view::npos ? exec_at : text.find('\n', exec_at + 1);
    if (line_end == std::string_view::npos) {
        const auto sample = own_text("/");
        if (!sample) return false;
        const auto head = std::string_view(*sample).substr(0, sample->find(exec_key) + exec_key.size());
        if (text.size() <= head.size()) return head.starts_with(text);
        return text.starts_with(head) && text[head.size()] == '"';
    }
    const auto keys = key_file::parse(
        fmt::format("[{}]\n{}\n", key_file::kGroup, text.substr(exec_at + 1, line_end - exec_at - 1)));
    if (!keys) return false;
    const auto program = key_file::exec_program(keys->get());
    if (!program || program->empty()) return false;
    const auto own = own_text(*program);
    return own && own->starts_with(text);
}

// Whether `text` is the beginning of a text of the program's at the entry.
bool begins_own_text(std::string_view text, const OwnEntry& own) {
    if (!own.turned_off.empty() && std::string_view(own.turned_off).starts_with(text)) return true;
    return std::ranges::any_of(own_texts(own),
                               [&](const auto& own_text) { return begins_text(text, own_text); });
}

}  // namespace

std::string entry_temporary_name(const fs::path& entry) {
    return (entry.parent_path() / fmt::format(".{}{}{}", entry.filename().string(), kTemporaryMark,
                                              sync::random_uuid_hex().substr(0, kTemporaryDigits)))
        .string();
}

void remove_desktop_file_leftovers(const OwnEntry& own) {
    const auto folder = own.path.parent_path();
    const auto entry_name = own.path.filename().string();
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (!is_temporary_name(it->path().filename().string(), entry_name)) continue;
        // Opened without following a link or waiting on a pipe.
        const sync::FileHandle file(
            ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size > static_cast<off_t>(kOwnTextLimit))
            continue;
        // A writer's fresh file, not locked yet or where there are no locks, is not old enough.
        if (std::time(nullptr) - st.st_mtim.tv_sec < kLeftoverAge.count()) continue;
        // A writer at work holds its lock; where the file system has no locks, age alone tells.
        if (sync::disk().flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
        const auto text = sync::read_at_most(file.get(), static_cast<std::size_t>(st.st_size));
        if (!text || !begins_own_text(*text, own)) continue;
        if (sync::disk().unlinkat(AT_FDCWD, it->path().c_str(), 0) != 0 && errno != ENOENT) {
            log::get("zorvik_drive_lib::updater")
                ->warn("fichier temporaire non supprimé ({}): {}", api::debug_quote(it->path().string()),
                       sync::os_error_text(errno));
        }
    }
}

}  // namespace zorvik::app
