/*
 * Decides which names and root folders are accepted, which names are skipped, and under which key
 * two spellings count as one. Names are first judged byte by byte; decoding or ICU comes in only
 * for bytes beyond ASCII. Both nfc_text and collision_key build on nfc_unicode, and
 * validate_sync_root passes its result through nfc_text, so that the root comes back in NFC. No
 * state is kept between calls, and a refusal is a return value: false, an empty optional or a text
 * saying why.
 */
#include "sync/root/names.hpp"

#include "api/api_error.hpp"
#include "sync/root/utf8_text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zorvik::sync {

namespace {

// Decodes the next code point of a UTF-8 text, advancing `pos`. Ill-formed input yields
// U+FFFD, clears `well_formed` and moves on by one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos, bool& well_formed) {
    const Utf8Char c = decode_utf8_at(text, pos);
    pos += c.length;
    well_formed = well_formed && c.well_formed;
    return c.code_point;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The third range is the C1 controls, which UTF-8 writes as two high bytes; the byte table cannot
// tell them from letters, so they are found only after decoding.
bool is_control(char32_t cp) {
    return cp <= 0x1F || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    // The lengths are compared first because std::equal is given no end for the second text and
    // would read past a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// What one byte of a name can tell, so that a name is read once for all byte-wise rules.
enum ByteClass : std::uint8_t {
    kControlByte = 1,    // an ASCII control character (tabs and line ends too)
    kForbiddenByte = 2,  // a separator, or a character the other systems refuse in names
    kHighByte = 4,       // part of a character beyond ASCII
    kOtherByte = 8,      // anything else but a space
};

// Built at compile time. A space keeps the value 0, which is how a name made of spaces alone is
// recognised later.
constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int b = 0; b < 256; ++b) {
        if (b <= 0x1F || b == 0x7F) {
            classes[b] = kControlByte;
        } else if (b >= 0x80) {
            classes[b] = kHighByte;
        } else if (b != ' ') {
            classes[b] = kOtherByte;
        }
    }
    // Runs after the loop because it replaces the kOtherByte these characters were given there.
    for (const char c : std::string_view("/\\<>:\"|?*")) classes[static_cast<unsigned char>(c)] = kForbiddenByte;
    return classes;
}();

}  // namespace

std::string full_lower(std::string_view text) {
    // ASCII text needs no ICU. For the rest, the root locale keeps the result independent of the
    // user's language; Turkish rules, for example, would lower "I" to a dotless letter.
    if (is_ascii(text)) return ascii_lowered(text);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool is_valid_utf8(std::string_view text) { return api::is_valid_utf8(text); }

// The comparison is exact, so the caller passes the stem already in capitals. "COM1" to "COM9" are
// reserved, while "COM0" is not, nor is "COM10", which has five characters.
bool is_windows_reserved_name(std::string_view stem) {
    if (stem.size() == 3) {
        return stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL";
    }
    if (stem.size() == 4) {
        const std::string_view prefix = stem.substr(0, 3);
        return (prefix == "COM" || prefix == "LPT") && stem[3] >= '1' && stem[3] <= '9';
    }
    return false;
}

bool is_valid_local_name(std::string_view name) {
    // The limit counts bytes, not characters: 128 letters "é" take 256 bytes and are refused.
    if (name.empty() || name.size() > 255) return false;
    std::uint8_t seen = 0;
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise index the
    // table with a negative number.
    for (const char c : name) seen |= kByteClasses[static_cast<unsigned char>(c)];
    if ((seen & kForbiddenByte) != 0) return false;
    if ((seen & kHighByte) == 0) {
        // Code points are bytes: no decoding, and the same rules as below.
        if ((seen & kControlByte) != 0) return false;
        if (seen == 0) return false;  // spaces only
    } else {
        // Empty, or white space only.
        bool only_space = true;
        bool well_formed = true;
        // Stops at the first code point that is not white space, so an ordinary name costs one
        // decoding here. A name holding only U+00A0 goes through to the end and is refused.
        for (std::size_t pos = 0; pos < name.size() && only_space;) {
            only_space = is_white_space(next_code_point(name, pos, well_formed));
        }
        if (only_space) return false;
        for (std::size_t pos = 0; pos < name.size();) {
            if (is_control(next_code_point(name, pos, well_formed))) return false;
        }
    }

    if (name == "." || name == "..") return false;
    if (equals_ascii_ci(name, ".zorvik")) return false;
    // Windows drops a trailing space or full stop, so such a name could not be kept there as it
    // is. The name is known not to be empty here, which back() requires.
    if (name.back() == ' ' || name.back() == '.') return false;

    // Reserved device names are three or four letters long before the first full stop.
    const std::string_view stem = name.substr(0, name.find('.'));
    if (stem.size() == 3 || stem.size() == 4) {
        std::array<char, 4> upper{};
        for (std::size_t i = 0; i < upper.size() && i < stem.size(); ++i) upper[i] = ascii_upper(stem[i]);
        // The view is cut to the stem's length, so the unused fourth byte of a three-letter stem
        // takes no part in the comparison.
        if (is_windows_reserved_name(std::string_view(upper.data(), stem.size()))) return false;
    }
    return true;
}

std::optional<std::string> validate_local_name(std::string_view name) {
    if (!is_valid_local_name(name)) return std::nullopt;
    return std::string(name);
}

std::string join_rel_path(std::string_view parent, std::string_view name) {
    // An empty parent stands for the root itself: the name comes back without a leading slash, and
    // the path stays relative.
    if (parent.empty()) return std::string(name);
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out.append(parent).append("/").append(name);
    return out;
}

bool is_ignored_name(std::string_view name) {
    // The names down to "desktop.ini" are matched exactly, letter case included, so "thumbs.db" is
    // not ignored; the endings and the last prefix below disregard ASCII case.
    if (name == "Icon\r") return true;
    if (name == ".DS_Store" || name == "Thumbs.db") return true;
    if (name == ".zorvik") return true;
    if (name == "desktop.ini") return true;
    if (name.starts_with("~$")) return true;
    if (name.starts_with(".~lock.")) return true;
    if (name.ends_with("~")) return true;

    static constexpr std::array<std::string_view, 6> kTemporaryEndings = {
        ".tmp", ".swp", ".swx", ".part", ".crdownload", ".download"};
    // Every name of every scan comes through here: an ASCII name is compared in place, any
    // other one lower-cased in full first.
    if (is_ascii(name)) {
        for (std::string_view ending : kTemporaryEndings) {
            // The size test comes first because the subtraction would wrap for a name shorter than
            // the ending, and substr would then throw.
            if (name.size() >= ending.size() && equals_ascii_ci(name.substr(name.size() - ending.size()), ending)) {
                return true;
            }
        }
    } else {
        const std::string lowered = full_lower(name);
        for (std::string_view ending : kTemporaryEndings) {
            if (std::string_view(lowered).ends_with(ending)) return true;
        }
    }

    // A prefix test, wider than the exact one above: ".Zorvik-old" is ignored too.
    return name.size() >= 7 && equals_ascii_ci(name.substr(0, 7), ".zorvik");
}

std::optional<std::int64_t> local_mtime_ns(const Metadata& metadata) {
    if (!metadata.modified) return std::nullopt;
    const FileTime& t = *metadata.modified;
    if (t.sec < 0) return std::nullopt;
    constexpr std::int64_t kNsPerSec = 1'000'000'000;
    // The largest second accepted is 9,223,372,035, which leaves room to add a whole second of
    // nanoseconds without overflowing.
    if (t.sec > (INT64_MAX - kNsPerSec) / kNsPerSec) return std::nullopt;
    // Rounds down to steps of 100 ns: 1 s and 234,567,890 ns give 1,234,567,800. Two times that
    // differ by less than one step can therefore come out equal.
    const std::int64_t ticks_ns = static_cast<std::int64_t>(t.nsec % kNsPerSec) / 100 * 100;
    return t.sec * kNsPerSec + ticks_ns;
}

namespace {

// `text` in NFC as ICU text; as it is when ICU cannot normalise it.
icu::UnicodeString nfc_unicode(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString normalized = nfc->normalize(unicode, status);
        // The converted text is replaced only after a successful normalisation, so a failure
        // leaves the original spelling.
        if (U_SUCCESS(status)) unicode = std::move(normalized);
    }
    return unicode;
}

}  // namespace

std::string nfc_text(std::string_view text) {
    // ASCII text is already in NFC, so it is returned as it is.
    if (is_ascii(text)) return std::string(text);
    const icu::UnicodeString unicode = nfc_unicode(text);
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string collision_key(std::string_view text) {
    if (is_ascii(text)) return ascii_lowered(text);

    // Composing comes before lowering: "E" followed by U+0301 becomes "É", then "é", the same key
    // as for the single character.
    icu::UnicodeString unicode = nfc_unicode(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

namespace {

constexpr std::string_view kNeedsAbsolute = "Un dossier absolu sans « .. » est requis.";
constexpr std::string_view kNotAFolder = "La racine ou son parent doit être un dossier.";

std::string path_of(const std::vector<std::string>& components) {
    if (components.empty()) return "/";
    std::string out;
    for (const std::string& component : components) out.append("/").append(component);
    return out;
}

}  // namespace

std::expected<std::string, std::string> validate_sync_root(std::string_view path) {
    if (!path.starts_with('/')) return std::unexpected(std::string(kNeedsAbsolute));

    std::vector<std::string> components;
    // Repeated slashes, a final slash and "." leave no component, so "/a//./b/" gives "a" and "b".
    // ".." is refused rather than resolved.
    for (std::size_t pos = 0; pos <= path.size();) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(pos, end - pos);
        pos = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") return std::unexpected(std::string(kNeedsAbsolute));
        components.emplace_back(component);
    }
    // The system calls below take C strings, which end at the first NUL, so they would check a
    // shorter path than the one given.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(fmt::format("Impossible de vérifier ce dossier : {}", os_error_text(EINVAL)));
    }

    // Nearest existing item, remembering the names walked past. A file standing where a
    // folder of the path should be ends the walk as a missing folder does, so that it is
    // reported as "not a folder" below.
    std::vector<std::string> walked;
    for (;;) {
        struct stat st {};
        // lstat sees a link itself, so a dangling link counts as existing and ends the walk;
        // realpath then fails on it, and its error is returned.
        if (::lstat(path_of(components).c_str(), &st) == 0) break;
        const int code = errno;
        if (code != ENOENT && code != ENOTDIR) {
            return std::unexpected(
                fmt::format("Impossible de vérifier ce dossier : {}", os_error_text(code)));
        }
        if (components.empty()) return std::unexpected(std::string(kVolumeUnavailableText));
        walked.push_back(std::move(components.back()));
        components.pop_back();
    }

    // Only the existing part can be resolved, since realpath fails on missing names. It allocates
    // the result, which is copied and then freed.
    char* resolved = ::realpath(path_of(components).c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(os_error_text(errno));
    std::string canonical(resolved);
    std::free(resolved);

    struct stat st {};
    // Catches both a file given as the root and one met on the way: for "/f/x" with "/f" a file,
    // the walk stops at "/f".
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(std::string(kNotAFolder));
    }

    // The names were stored last first, so they are put back in reverse: if only "/home/a" exists,
    // "/home/a/new/sub" walks past "sub", then "new", and regains "/new/sub". These folders are
    // not created here.
    for (auto it = walked.rbegin(); it != walked.rend(); ++it) {
        // The canonical path ends with a slash only when it is "/" itself, where another would
        // give "//new".
        if (!canonical.ends_with('/')) canonical.push_back('/');
        canonical.append(*it);
    }
    return nfc_text(canonical);
}

}  // namespace zorvik::sync
