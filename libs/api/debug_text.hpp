#pragma once

#include <string>
#include <string_view>

namespace zorvik::api {

// Renders a text in double quotes the way a debug dump shows it: backslash and double quote are
// escaped, tab, carriage return, line feed and NUL become \t, \r, \n and \0, every other character
// that is not printable and every combining mark becomes \u{hex}; everything else, apostrophes and
// accented letters included, is copied unchanged. Bytes that are not valid UTF-8 render as U+FFFD.
// The output is stable from one run to the next: retry fingerprints and reader errors depend on it.
std::string debug_quote(std::string_view text);

// Appends the rendering of debug_quote to out.
void append_debug_quoted(std::string& out, std::string_view text);

// An outside text (a version, a name from a package or a file name) as a sentence may show it:
// its control and other unprintable characters escaped as debug_quote escapes them, backslash
// doubled, without the quotes; quotes and combining marks stay as they are. No escape sequence
// of the text reaches a terminal or a log.
std::string shown_text(std::string_view text);

}  // namespace zorvik::api
