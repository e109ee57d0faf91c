#pragma once

// How the file system under a sync root compares names. Most disks here (ext4, btrfs, tmpfs)
// keep names byte for byte, so "Docs" and "docs" are two items; a FAT or exFAT stick, or a
// folder with ext4's case folding, opens both spellings as one item. The pass asks the disk
// once, and only where the disk folds do spellings that differ in letter case or Unicode
// normal form count as one path.

#include <expected>
#include <string>
#include <string_view>

#include "sync/root/io.hpp"
#include "sync/root/sync_root.hpp"

namespace zorvik::sync {

// Which kinds of spelling variant open the same item on a disk.
struct NameFolding {
    bool letter_case = false;  // "Docs" and "docs"
    bool normal_form = false;  // "été" composed and decomposed

    bool any() const { return letter_case || normal_form; }
    bool operator==(const NameFolding&) const = default;
};

// A disk that folds both kinds: the rule for a root whose disk was not asked.
inline constexpr NameFolding kFoldsCaseAndForm{true, true};
// A disk that keeps names byte for byte.
inline constexpr NameFolding kFoldsNothing{false, false};

// The form under which two paths name one item on a disk of this folding: `collision_key`
// when it folds both kinds, the full lower-case mapping alone or the NFC form alone when it
// folds one, the text itself when it folds none.
std::string folded_key(std::string_view text, NameFolding folding);

// The probe's file, in the root's private folder (never scanned).
inline constexpr std::string_view kFoldingProbeName = "Sonde-\xC3\xA9";          // "Sonde-é", composed
// The ASCII letters alone change case: some disks (FAT with UTF-8 names) fold those only.
inline constexpr std::string_view kFoldingProbeCaseVariant = "sONDE-\xC3\xA9";
inline constexpr std::string_view kFoldingProbeFormVariant = "Sonde-e\xCC\x81";  // decomposed

// Asks the disk of the root how it compares names: creates the probe file in ".zorvik" (made
// when missing) holding a random token, looks up its case-changed and its decomposed
// spellings without following links, and removes it. A variant that opens the probe itself
// (same device and inode, or a file with the probe's token) folds; one that is not found, or
// that is another item, does not. A disk that refuses the probe's name answers its error.
std::expected<NameFolding, IoError> probe_name_folding(const SyncRoot& root);

}  // namespace zorvik::sync
