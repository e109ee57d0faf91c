// The head of a request that reaches the sign-in's loopback listener, and the target it names.
// The request line reads back the same from its own text; the callback's query agrees with a
// second decoding written from the rules (split on '&', then on the first '=', '+' is a space,
// %XX is a byte, the last occurrence of a key wins); and a query written from the decoded values
// reads as the same values.

#include <optional>
#include <string>
#include <string_view>

#include "api/callback_server.hpp"
#include "api/form.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using zorvik::api::CallbackTarget;

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A target that starts with '/' always lies on 127.0.0.1; the URL rules drop tabs and line
// breaks everywhere and controls and blanks at the end, and read '\' as '/' in the path.
CallbackTarget second_reading(std::string_view target) {
    std::string text;
    for (char c : target) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
    const std::size_t path_end = std::min(text.find_first_of("?#"), text.size());
    std::string path = text.substr(0, path_end);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    CallbackTarget out;
    if (path != "/callback") {
        out.kind = CallbackTarget::Kind::OtherPath;
        return out;
    }
    out.kind = CallbackTarget::Kind::Callback;
    if (path_end == text.size() || text[path_end] != '?') return out;
    const std::string query = text.substr(path_end + 1, text.find('#', path_end) - path_end - 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view piece = std::string_view(query).substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string key = decode(piece.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
        if (key == "state") out.state = value;
        if (key == "error") out.error = value;
        if (key == "code") out.code = value;
    }
    return out;
}

}  // namespace

ZORVIK_FUZZ_TARGET(callback_request) {
    using namespace zorvik::api;
    auto line = parse_request_line(input);
    if (line) {
        ZORVIK_FUZZ_CHECK(!line->method.empty() && line->method.find(' ') == std::string::npos);
        ZORVIK_FUZZ_CHECK(line->target.starts_with('/') && line->target.find(' ') == std::string::npos);
        ZORVIK_FUZZ_CHECK(input.starts_with(line->method + " " + line->target + " HTTP/"));
        ZORVIK_FUZZ_CHECK(parse_request_line(line->method + " " + line->target + " HTTP/1.1\r\n\r\n") ==
                          *line);
    }
    // The target as received, or the whole input when it is no request head.
    const std::string target = line ? line->target : "/" + std::string(input);
    const CallbackTarget read = read_callback_target(target);
    ZORVIK_FUZZ_CHECK(read == second_reading(target));
    if (read.kind != CallbackTarget::Kind::Callback) return;

    FormPairs pairs;
    if (read.state) pairs.emplace_back("state", *read.state);
    if (read.error) pairs.emplace_back("error", *read.error);
    if (read.code) pairs.emplace_back("code", *read.code);
    ZORVIK_FUZZ_CHECK(read_callback_target("/callback?" + form_encode(pairs)) == read);
    ZORVIK_FUZZ_CHECK(form_decode(form_encode(pairs)) == pairs);
}
