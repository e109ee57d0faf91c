/*
 * Turns a sync status into the texts, badge and enabled flag that the tray shows.
 * tray_presentation() asks tray_line() for the short line and, for an error with a text, a view of
 * that text whole. The line shortens an error through shorten_error_detail(), while the accessible
 * description is built from the whole text. Nothing is kept between calls.
 */
#include "app/shell/tray_presenter.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <vector>

#include "app/unicode_text.hpp"
#include "sync/root/utf8_text.hpp"

namespace zorvik::app {

namespace {

// Counts characters, not bytes, and includes the final "…": 59 characters at most are kept from a
// longer text.
constexpr std::size_t kDetailLimit = 60;

// One character of a UTF-8 text: its code point and its bytes. A byte that cannot start a valid
// sequence counts as one character of its own.
struct Char {
    char32_t code = 0;
    std::string_view bytes;
};

// The pieces are views into `text`, which must outlive the result.
std::vector<Char> decode_chars(std::string_view text) {
    std::vector<Char> out;
    for (std::size_t i = 0; i < text.size();) {
        const sync::Utf8Char c = sync::decode_utf8_at(text, i);
        out.push_back(Char{c.code_point, text.substr(i, c.length)});
        i += c.length;
    }
    return out;
}

}  // namespace

// One pass gathers words and joins them with single spaces, so runs of white space shrink in a
// shortened text. With words of 30, 28 and 10 characters, the second brings the count to 30 + 1 +
// 28 = 59 and fits; the third would need 70, so the result is 59 characters and "…".
std::string shorten_error_detail(std::string_view detail) {
    const std::vector<Char> chars = decode_chars(detail);
    if (chars.size() <= kDetailLimit) return std::string(detail);

    std::string kept;
    std::size_t kept_chars = 0;
    std::string word;
    std::size_t word_chars = 0;
    bool stopped = false;
    // Adds the word at hand when it fits; answers false at the first word that does not.
    auto take_word = [&]() {
        // Leading or repeated white space leaves no word at hand, which is not a reason to stop.
        if (word_chars == 0) return true;
        const std::size_t needed = kept_chars + (kept_chars > 0 ? 1 : 0) + word_chars;
        if (needed > kDetailLimit - 1) return false;
        if (kept_chars > 0) kept += ' ';
        kept += word;
        kept_chars = needed;
        word.clear();
        word_chars = 0;
        return true;
    };
    for (const Char& c : chars) {
        if (is_white_space(c.code)) {
            if (!take_word()) {
                stopped = true;
                break;
            }
        } else {
            word += c.bytes;
            ++word_chars;
        }
    }
    // The last word has no white space after it to trigger the call in the loop.
    if (!stopped) take_word();

    // No word was kept, so the text is cut inside its characters' sequence instead. The index
    // stays in range because a text of 60 characters or fewer has already been returned.
    if (kept_chars == 0) {
        kept.clear();
        for (std::size_t i = 0; i < kDetailLimit - 1; ++i) kept += chars[i].bytes;
    }
    return kept + "…";
}

namespace {

struct TrayLine {
    std::string text;
    TrayBadge badge = TrayBadge::None;
    bool status_enabled = false;
};

// The line, badge and clickable status line of a status; `detail` receives the error detail
// that the line shows, whole.
TrayLine tray_line(const SyncStatus& status, std::string_view& detail) {
    const std::string& state = status.state;
    if (state == "idle") return {"À jour", TrayBadge::None, false};
    if (state == "paused") return {"En pause", TrayBadge::Paused, false};
    if (state == "error") {
        // A detail takes precedence over the guard's message.
        const std::string* text = status.detail ? &*status.detail : status.guard ? &status.guard->message : nullptr;
        if (text == nullptr || text->empty()) return {"Erreur de synchronisation", TrayBadge::Error, true};
        // A view into `status`, not a copy. The other branches leave it empty, which tells
        // tray_presentation() to reuse the title as the description.
        detail = *text;
        return {fmt::format("Erreur : {}", shorten_error_detail(*text)), TrayBadge::Error, true};
    }
    if (state == "syncing") {
        // A total of zero gives the line without numbers rather than "0/0".
        if (status.progress && status.progress->total != 0) {
            return {fmt::format("Synchronisation {}/{}", status.progress->done, status.progress->total),
                    TrayBadge::Syncing, false};
        }
        return {"Synchronisation…", TrayBadge::Syncing, false};
    }
    if (state == "signed_out") return {"Déconnecté — reconnexion requise", TrayBadge::Error, true};
    // A state not listed above is shown under its own name, without a badge.
    return {state, TrayBadge::None, false};
}

}  // namespace

TrayPresentation tray_presentation(const SyncStatus& status) {
    std::string_view detail;
    TrayLine line = tray_line(status, detail);
    std::string title = tray_tooltip(line.text);
    // Built before the return moves `title` away, since it may be a copy of it.
    std::string description = detail.empty() ? title : tray_tooltip(fmt::format("Erreur : {}", detail));
    return {std::move(line.text), line.badge, line.status_enabled, std::move(title), std::move(description)};
}

std::string tray_tooltip(std::string_view line) { return fmt::format("Zorvik Fichiers — {}", line); }

}  // namespace zorvik::app
