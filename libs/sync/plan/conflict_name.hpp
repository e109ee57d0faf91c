#pragma once

// Names of conflict copies: a local version of a file that must survive beside the file
// under another name, e.g. "Docs/rapport (conflit de PC-1 2025-03-07 09h05 <id>).docx".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sync/model/engine.hpp"
#include "sync/root/io.hpp"
#include "sync/root/sync_root.hpp"

namespace zorvik::sync {

// The relative path of a new conflict copy of the item at `rel_path`, in the same folder. The
// name carries the engine's device name (without ":", "\", "/" and control characters, at
// most 32 characters and 40 bytes), the local time "%Y-%m-%d %Hh%M" and a random identifier,
// so every call gives a new name; the disk is never looked at. The file's name is first cut
// to 150 bytes (on a character boundary), so a very long name can lose its extension.
std::string conflict_copy_name(const SyncEngine& engine, std::string_view rel_path);

// The same, with the local time text and the identifier given: the part that tests can pin.
std::string conflict_copy_name_at(std::string_view device_name, std::string_view rel_path,
                                  std::string_view date, std::string_view identifier);

// The device part of a conflict copy's name (see conflict_copy_name).
std::string conflict_device_part(std::string_view device_name);

// Renames the item at `rel_path` to `copy`, a conflict copy's name (conflict_copy_name), where
// nothing stands (rename_in_root): a name found taken, however unlikely, is logged and left as it
// is, and so is the item, with the error of kind AlreadyExists.
std::expected<void, IoError> rename_to_conflict_copy(const SyncRoot& root, std::string_view rel_path,
                                                     std::string_view copy);

// "copie de conflit: {}" for a failed rename to a conflict copy's name; nothing for nothing.
std::optional<std::string> conflict_copy_error_text(std::optional<IoError> error);
std::string conflict_copy_failure_text(IoError error);
// "rename: {}" for a failed plain rename of a local move.
std::string rename_error_text(IoError error);

}  // namespace zorvik::sync
