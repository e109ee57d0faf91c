// Values of desktop entries (see desktop_value.hpp).

#include "app/entries/desktop_value.hpp"

#include <fmt/format.h>

#include <optional>

#include "api/debug_text.hpp"
#include "sync/root/names.hpp"

namespace zorvik::app {

namespace {

// A text as a value of type string, or none when it holds a character that no value can carry.
std::optional<std::string> string_value(std::string_view text) {
    // Checked first, so that the loop may go byte by byte: the bytes of a longer character fall to
    // the default case and are copied as they are.
    if (!sync::is_valid_utf8(text)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case ' ':
                // Key-file readers drop blanks after the "=", so only a leading space needs the
                // escape: " a b" becomes "\sa b".
                out += i == 0 ? "\\s" : " ";
                break;
            default:
                // Without the cast, where char is signed, the bytes of "é" would be negative and
                // refused as control characters.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
                out += c;
        }
    }
    return out;
}

std::string unwritable(const std::filesystem::path& path) {
    return fmt::format(
        "le chemin « {} » ne peut pas figurer dans une entrée de bureau : il contient un caractère de "
        "contrôle ou "
        "n’est pas de l’UTF-8",
        api::shown_text(path.string()));
}

}  // namespace

std::expected<std::string, std::string> desktop_path_value(const std::filesystem::path& path) {
    auto value = string_value(path.string());
    if (!value) return std::unexpected(unwritable(path));
    return std::move(*value);
}

std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program,
                                                           std::string_view arguments) {
    // Doubling the "%" would not help: GLib looks for the program before it reads "%%" as "%",
    // which is why exec_found refuses such a name too.
    if (program.string().find('%') != std::string::npos) {
        return std::unexpected(fmt::format(
            "le chemin « {} » ne peut pas figurer dans la commande d’une entrée de bureau : le bureau ne "
            "lit pas le caractère « % » dans le chemin d’un programme",
            api::shown_text(program.string())));
    }
    std::string quoted = "\"";
    for (const char c : program.string()) {
        // Inside double quotes a shell still gives these four a meaning; a space needs nothing
        // there.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The string escapes go on after the quoting, since the reader undoes them first and splits as
    // a shell afterwards. One backslash in the path thus ends as four, and "$" as two backslashes
    // and "$".
    auto value = string_value(quoted);
    if (!value) return std::unexpected(unwritable(program));
    // The arguments are added as given, neither quoted nor escaped: they must start with a space,
    // or they would join the program's word.
    return *value + std::string(arguments);
}

}  // namespace zorvik::app
