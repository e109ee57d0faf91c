/*
 * Holds the reply side of HTTP apart from the transport: it classifies the lines of a reply's head
 * and offers a response whose body is pulled chunk by chunk. The response forwards each call for a
 * chunk to the stream it owns, and an empty chunk marks the end throughout. A body in memory
 * follows the same protocol, so callers read it as they would a network reply.
 */
#include "api/http.hpp"

#include <algorithm>

namespace zorvik::api {

bool ascii_iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Line ends are cut first, so "\r\n" counts as the empty line that closes a head.
HeaderLine read_header_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    HeaderLine out;
    if (line.starts_with("HTTP/")) {
        out.kind = HeaderLine::Kind::Status;
        // A status code is three digits; anything longer is no status, not a number to add up.
        if (const auto sp = line.find(' '); sp != std::string_view::npos) {
            // Takes up to four characters so that the one after the code can be checked: "200 "
            // gives 200, "2000" leaves status 0.
            const std::string_view code = line.substr(sp + 1, 4);
            const auto digit = [](char c) { return c >= '0' && c <= '9'; };
            if (code.size() >= 3 && digit(code[0]) && digit(code[1]) && digit(code[2]) &&
                (code.size() == 3 || !digit(code[3]))) {
                out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
            }
        }
        return out;
    }
    if (line.empty()) {
        out.kind = HeaderLine::Kind::End;
        return out;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return out;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.kind = HeaderLine::Kind::Field;
    out.field = HttpHeader{std::string(line.substr(0, colon)), std::string(value)};
    return out;
}

HttpResponse::HttpResponse(std::uint16_t status, std::vector<HttpHeader> headers,
                           std::optional<std::uint64_t> content_length, std::unique_ptr<BodyStream> body)
    : status_(status),
      headers_(std::move(headers)),
      content_length_(content_length),
      body_(std::move(body)) {}

// The returned view points into this response and must not outlive it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers_) {
        if (ascii_iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::expected<std::span<const char>, std::string> HttpResponse::next_chunk() {
    // A response built without a stream reads as an empty body.
    if (!body_) return std::span<const char>();
    return body_->next_chunk();
}

MemoryBody::MemoryBody(std::vector<std::string> chunks, std::optional<std::string> failure)
    : chunks_(std::move(chunks)), failure_(std::move(failure)) {
    // An empty chunk means the end to readers, so one left in the middle would hide the chunks
    // after it.
    std::erase_if(chunks_, [](const std::string& c) { return c.empty(); });
}

std::expected<std::span<const char>, std::string> MemoryBody::next_chunk() {
    if (next_ < chunks_.size()) {
        const std::string& c = chunks_[next_++];
        return std::span<const char>(c.data(), c.size());
    }
    // next_ stays at the end, so later calls give the same failure or end again.
    if (failure_) return std::unexpected(*failure_);
    return std::span<const char>();
}

HttpResponse memory_response(std::uint16_t status, std::string body, std::vector<HttpHeader> headers) {
    // Read before body is moved away, when its size could no longer be relied on.
    const std::uint64_t length = body.size();
    std::vector<std::string> chunks;
    chunks.push_back(std::move(body));
    return HttpResponse(status, std::move(headers), length, std::make_unique<MemoryBody>(std::move(chunks)));
}

}  // namespace zorvik::api
