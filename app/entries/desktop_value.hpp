#pragma once

// Values of desktop entries written as the desktop entry format says, so that the desktop reads
// back exactly the path or the program written.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvik::app {

// A path as a value of type string: a backslash written "\\", a line feed, a tab and a carriage
// return "\n", "\t" and "\r", a leading space "\s". A path with another control character, or
// that is not UTF-8, cannot be carried by an entry: the refusal names the path, shown escaped.
std::expected<std::string, std::string> desktop_path_value(const std::filesystem::path& path);

// The value of an Exec key that starts `program` followed by `arguments`, the program's own
// fixed words, which need no quoting. The program is one quoted argument (double quotes, with
// ", `, $ and \ escaped by a backslash), and the whole is then written as a value of type string,
// so that a backslash of the path becomes four. Refused as desktop_path_value refuses, and for a
// path with a "%", which the desktop cannot start from an entry (it looks for the program before
// it reads "%%" as "%").
std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program,
                                                           std::string_view arguments = {});

}  // namespace zorvik::app
