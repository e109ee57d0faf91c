/*
 * Encodes and decodes application/x-www-form-urlencoded text. Encoding escapes keys and values
 * separately and then joins them, so a '&' or '=' inside a value cannot be taken for a separator;
 * decoding splits first and unescapes afterwards for the same reason. The order of pairs and
 * repeated keys are kept both ways.
 */
#include "api/form.hpp"

#include "api/hex.hpp"

namespace zorvik::api {

namespace {

// One pass, so decoded text is not decoded again: "%2541" gives "%41".
std::string decode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both hex digits must lie inside the text: "%4" at the end and "%zz" are copied as they
        // are.
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
            b == '.' || b == '_') {
            out += c;
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

namespace {

template <class Pairs>
std::string encode_pairs(const Pairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Each pair adds at least '=', so out is empty only before the first one, even when a key
        // is empty.
        if (!out.empty()) out += '&';
        out += form_urlencode(key);
        out += '=';
        out += form_urlencode(value);
    }
    return out;
}

}  // namespace

std::string form_encode(const FormPairs& pairs) { return encode_pairs(pairs); }

std::string form_urlencode(std::initializer_list<FormPair> pairs) { return encode_pairs(pairs); }

FormPairs form_decode(std::string_view text) {
    FormPairs out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('&', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(pos, end - pos);
        // At the last piece end is text.size(), so pos passes it and the loop ends.
        pos = end + 1;
        // Empty pieces give no pair: "a=1&&b=2&" yields two.
        if (piece.empty()) {
            if (end == text.size()) break;
            continue;
        }
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(decode_component(piece), std::string());
        } else {
            out.emplace_back(decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1)));
        }
    }
    return out;
}

}  // namespace zorvik::api
