#pragma once

// Rules on local names and paths shared by every side of synchronisation. Names are UTF-8
// texts of one path component; lengths count UTF-8 bytes. No function here normalises,
// trims or changes the case of a name it returns; only `collision_key` and `nfc_text` build
// comparison forms. All of them can be called from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sync/root/io.hpp"

namespace zorvik::sync {

// Whether every byte of `text` is ASCII.
inline bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// `c` in lower case when it is an ASCII capital letter.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The name, copied unchanged, when a file or folder of that name may exist in a sync root.
// The rules are those of the strictest client of the service (Windows), so that anything
// created here stays valid everywhere: no reserved device names, no trailing space or full
// stop, none of < > : " | ? * \ and no control characters.
std::optional<std::string> validate_local_name(std::string_view name);
// The same test without the copy, for the paths that judge every item of a pass.
bool is_valid_local_name(std::string_view name);

// True for the reserved device names CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9.
// The caller passes the stem already upper-cased (ASCII letters).
bool is_windows_reserved_name(std::string_view stem);

// "parent/name", or the name alone when the parent is empty. Nothing is checked.
std::string join_rel_path(std::string_view parent, std::string_view name);

// True when a name is never synchronised in either direction (system clutter, editor and
// download leftovers, the ".zorvik" metadata folder). Applies to one path component.
bool is_ignored_name(std::string_view name);

// The modification time of an item in nanoseconds since 1970-01-01 00:00:00 UTC, rounded
// down to a multiple of 100. Nothing when the metadata has no time, when it lies before
// 1970, or when it lies too far ahead (after 2262) to fit the count.
std::optional<std::int64_t> local_mtime_ns(const Metadata& metadata);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF). Names read from disk are bytes and need this test before they are used as text.
bool is_valid_utf8(std::string_view text);

// The full lower-case mapping of every character (root locale), without normalisation.
// Ill-formed UTF-8 is replaced by U+FFFD.
std::string full_lower(std::string_view text);

// The Unicode NFC form of a text; ill-formed UTF-8 is replaced by U+FFFD.
std::string nfc_text(std::string_view text);

// Comparison form of a text: Unicode NFC, then the full lower-case mapping (not case
// folding: "ß" and "ss" stay different; "İ" becomes "i" + U+0307). Ill-formed UTF-8 is
// replaced by U+FFFD.
std::string collision_key(std::string_view text);


// A folder whose disk is not there (or not found at all on the way to it).
inline constexpr std::string_view kVolumeUnavailableText =
    "Volume indisponible : le disque de ce dossier est absent ou débranché.";

// Checks a folder proposed as a sync root. On success, the comparison form of its canonical
// absolute path, links resolved, in NFC; a folder that does not exist yet is placed below its
// nearest existing ancestor. Letter case is kept: the file systems here tell "Work" from
// "work", and the names of existing folders come back as the disk holds them. Otherwise a
// French sentence for the user. Creates nothing.
std::expected<std::string, std::string> validate_sync_root(std::string_view path);

}  // namespace zorvik::sync
