#pragma once

// File access inside a sync root. Every operation starts again from the root's open folder
// descriptor and walks one name at a time with the *at() calls and O_NOFOLLOW, so a path can
// never lead outside the root and a symbolic link inside it is only ever the link itself:
// listed and stat'ed as a link, renamed as a link, never opened or walked through.
//
// Errors: every operation answers an `IoError` (sync/root/io.hpp). Callers branch on `kind`:
//   - NotFound: the item is absent, or a folder on the way is absent (or is a file);
//     "does it exist?" questions test this kind and treat every other error as a failure.
//   - AlreadyExists: exclusive creation met an existing name.
//   - Link: a symbolic link stands where the path needs a folder.
//   - Other with code 0: one of the layer's own refusals, whose `text` is a French sentence
//     shown unchanged: "chemin hors du miroir", "chemin de synchronisation invalide",
//     "opération interdite sur la racine", "fichier ordinaire requis",
//     "ce dossier appartient à un autre compte ou espace Zorvik".
// `text` is always the whole display text; system errors read "{message} (os error {n})".
//
// The operations take no lock and keep no state; the `SyncRoot` is only read, so it can be
// shared between the sync thread and worker threads. Each operation closes the descriptors
// it opens, except the one it hands back.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/root/io.hpp"

namespace zorvik::sync {

// The open sync root of one context.
struct SyncRoot {
    std::string path;  // absolute path of the root folder, as it was opened
    FileHandle dir;    // open descriptor of the root folder
};

// Opens the root folder at an absolute path (a link as the last name is refused).
std::expected<SyncRoot, IoError> open_sync_root(std::string path);

// A relative path as the list of its names; the empty list is the root itself.
using ValidatedPath = std::vector<std::string>;

// Splits a path relative to the root into names. Only "/" separates (as on this system:
// "\" and ":" are ordinary name characters here, never separators or drive prefixes).
// Repeated and trailing separators are ignored and a "." after the first name is dropped.
// A leading ".", any "..", or a name holding a NUL byte gives "chemin de synchronisation
// invalide". An absolute path is accepted when it lies inside `root_path` (compared name by
// name) and is taken relative to it; otherwise "chemin hors du miroir".
std::expected<ValidatedPath, IoError> validate_rel_path(std::string_view root_path,
                                                        std::string_view rel_path);

// Opens the folder that `names` leads to from `root_dir`, one name at a time without
// following links; with `create`, missing folders are made on the way. The empty path gives
// a new descriptor of the root folder, with its own reading position.
std::expected<FileHandle, IoError> open_dir_chain(const FileHandle& root_dir, const ValidatedPath& names,
                                                  bool create);

// Makes sure the folder and its missing ancestors exist. The empty path is the root: success.
std::expected<void, IoError> ensure_root_folder(const SyncRoot& root, std::string_view rel_path);

// What a link standing where the folder `rel_path` of the root should be, or a folder on the way
// to it, means (an error of kind Link): a French sentence that names the first such link from the
// root, "{path} est un lien symbolique : il n’est jamais suivi, un dossier est attendu à sa place".
IoError link_in_place_of_folder(const SyncRoot& root, std::string_view rel_path);

// The open parent folder of an item and the item's last name; the item need not exist.
struct ParentDir {
    FileHandle dir;
    std::string name;
};
std::expected<ParentDir, IoError> resolve_parent(const SyncRoot& root, std::string_view rel_path);

// An existing regular file opened for reading (open_file_to_read). A folder, a link or any
// other kind of item gives "fichier ordinaire requis", of kind NotAFile.
std::expected<FileHandle, IoError> open_regular_file(const SyncRoot& root, std::string_view rel_path);

// The item's metadata; a link at the last name reports FileKind::Link.
std::expected<Metadata, IoError> stat_in_root(const SyncRoot& root, std::string_view rel_path);

// One entry of a folder listing: the name as the file system holds it (bytes, not checked
// as UTF-8) and its metadata read without following a link.
struct DirEntry {
    std::string name;
    Metadata metadata;
};

// Lists a folder below the root (the empty path lists the root) in the system's order,
// without "." and "..". The first failure ends the listing; no partial list is returned.
std::expected<std::vector<DirEntry>, IoError> list_dir_in_root(const SyncRoot& root,
                                                               std::string_view rel_path);

// Called before each entry of a listing; an error it returns ends the listing with it.
using BeforeEntry = std::function<std::optional<IoError>()>;

// Lists an already opened folder, which it takes over and closes; used by
// `list_dir_in_root` and by walks that need a check (cancellation) before each entry.
std::expected<std::vector<DirEntry>, IoError> list_open_dir(FileHandle dir,
                                                            const BeforeEntry& before_entry = {});

// What a rename inside the root may find at its target.
enum class RenameTo {
    // A name where nothing stands (rename_no_replace): whatever stands there, a file, a folder
    // (even empty) or a link, stays as it was, and so does the item; the error is then of kind
    // AlreadyExists.
    free_name,
    // Another spelling of the item's own name, on a file system that folds letter case or
    // Unicode form and so gives both spellings the one item (which a free name would find
    // taken): a plain rename. Only for a target whose name was seen to lead to the item itself
    // and to fold to the item's name.
    respelling,
};

// Renames or moves an item inside the root. A link is moved as the link itself, never followed.
std::expected<void, IoError> rename_in_root(const SyncRoot& root, std::string_view from_rel,
                                            std::string_view to_rel, RenameTo target = RenameTo::free_name);

// The owner marker, relative to the root.
inline constexpr std::string_view kOwnerMarkerPath = ".zorvik/owner";

// A root whose marker names another owner.
inline constexpr std::string_view kRootOwnedElsewhereText =
    "ce dossier appartient à un autre compte ou espace Zorvik";

// Binds the root to one owner through the marker ".zorvik/owner" holding exactly the owner
// text. The first claim writes the marker under a temporary name, flushes it and only then
// puts it in place without replacing anything, so an interrupted first claim leaves no
// marker at all and the next claim starts afresh. Later claims read at most 1024 bytes of
// the marker and refuse any other content with `kRootOwnedElsewhereText`.
std::expected<void, IoError> claim_root_owner(const SyncRoot& root, std::string_view owner);

}  // namespace zorvik::sync
