#pragma once

// What the installer's files share: the sentences that name a failed call, a busy tree, an entry, a
// command or a count.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zorvik::app {

// The failure of an installation, uninstallation or update that finds the tree's lock held.
inline constexpr std::string_view kUpdateBusyText = "une opération de mise à jour est déjà en cours";

// "installation impossible ({what}) : {the system's text}".
std::unexpected<std::string> install_failed(std::string_view what, int code);
// "{doing} impossible ({what}) : {cause}", where `doing` is "installation" or "désinstallation".
std::unexpected<std::string> failed_at(std::string_view doing, std::string_view what, std::string_view cause);

// A name from a package or the tree as a sentence shows it: escaped, and cut after its first 200
// bytes.
std::string shown_name(std::string_view name);

// `text` quoted for a POSIX shell, for a command that a sentence gives the user to copy:
// '…' (a quote inside as '\''), or, when it holds a control character or bytes that are not
// UTF-8, bash's $'…' with those bytes as \xHH, so that no escape sequence reaches the terminal.
std::string shell_quoted(std::string_view text);

// A count written the French way, its digits grouped by three: "1 073 741 824".
std::string grouped(std::uint64_t value);

}  // namespace zorvik::app
