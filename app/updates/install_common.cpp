// The installer's shared sentences (see install_common.hpp).

#include "app/updates/install_common.hpp"

#include <fmt/format.h>

#include "api/debug_text.hpp"
#include "sync/root/io.hpp"
#include "sync/root/utf8_text.hpp"

namespace zorvik::app {

// Builds the French sentences and quoted texts that the installer's messages use. install_failed
// turns an errno into text and passes it to failed_at, which holds the common wording; the other
// functions prepare names, commands and counts for such sentences.
std::unexpected<std::string> install_failed(std::string_view what, int code) {
    return failed_at("installation", what, sync::os_error_text(code));
}

std::unexpected<std::string> failed_at(std::string_view doing, std::string_view what,
                                       std::string_view cause) {
    return std::unexpected(fmt::format("{} impossible ({}) : {}", doing, what, cause));
}

std::string shown_name(std::string_view name) {
    // Cut before escaping, so the shown text can be longer than 200 bytes.
    const auto head = sync::utf8_prefix(name, 200);
    return api::shown_text(head) + (head.size() < name.size() ? "…" : "");
}

std::string shell_quoted(std::string_view text) {
    const auto plain = [](const sync::Utf8Char& c) {
        return c.well_formed && c.code_point >= 0x20 && !(c.code_point >= 0x7f && c.code_point < 0xa0);
    };
    // One character that is not plain changes the quoting of the whole text, as '…' knows no
    // escapes.
    bool all_plain = true;
    for (std::size_t pos = 0; pos < text.size() && all_plain;) {
        const auto c = sync::decode_utf8_at(text, pos);
        all_plain = plain(c);
        pos += c.length;
    }
    std::string out = all_plain ? "'" : "$'";
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = sync::decode_utf8_at(text, pos);
        if (all_plain) {
            out += c.code_point == '\'' ? std::string_view("'\\''") : text.substr(pos, c.length);
        } else if (!plain(c)) {
            // Byte by byte, so U+0085 (C2 85) becomes \xc2\x85.
            for (std::size_t i = 0; i < c.length; ++i)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos + i]));
        } else if (c.code_point == '\'' || c.code_point == '\\') {
            out += '\\';
            out += static_cast<char>(c.code_point);
        } else {
            out += text.substr(pos, c.length);
        }
        pos += c.length;
    }
    return out + "'";
}

std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // For 1234567 the separator goes before indexes 1 and 4, where 6 and 3 digits remain; `i >
        // 0` keeps 123456 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u202f";
        out += digits[i];
    }
    return out;
}

}  // namespace zorvik::app
