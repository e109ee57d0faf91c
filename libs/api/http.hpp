#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::api {

struct HttpHeader {
    std::string name;
    std::string value;

    bool operator==(const HttpHeader&) const = default;
};

// The body of a received reply, read front to back one chunk at a time so that a caller
// never has to hold more of it than it decides to keep.
class BodyStream {
  public:
    virtual ~BodyStream() = default;

    // The next chunk of the body. An empty chunk means the body has ended. The chunk stays
    // valid until the next call. On a transport failure the error carries the HTTP
    // client's own description of it.
    virtual std::expected<std::span<const char>, std::string> next_chunk() = 0;
};

// A reply whose status line and headers have arrived and whose body is still to be read.
class HttpResponse {
  public:
    HttpResponse(std::uint16_t status, std::vector<HttpHeader> headers,
                 std::optional<std::uint64_t> content_length, std::unique_ptr<BodyStream> body);

    std::uint16_t status() const { return status_; }
    const std::vector<HttpHeader>& headers() const { return headers_; }

    // First header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;

    // The exact body length that the reply declares, when it declares one.
    std::optional<std::uint64_t> content_length() const { return content_length_; }

    std::expected<std::span<const char>, std::string> next_chunk();

  private:
    std::uint16_t status_;
    std::vector<HttpHeader> headers_;
    std::optional<std::uint64_t> content_length_;
    std::unique_ptr<BodyStream> body_;
};

// A body held in memory and handed out in the given chunks; after the last one it either
// ends or fails with `failure`. Serves replies built in memory and tests.
class MemoryBody : public BodyStream {
  public:
    explicit MemoryBody(std::vector<std::string> chunks, std::optional<std::string> failure = std::nullopt);
    std::expected<std::span<const char>, std::string> next_chunk() override;

  private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    std::optional<std::string> failure_;
};

// A reply whose whole body is `body`, in one chunk, declaring its length.
HttpResponse memory_response(std::uint16_t status, std::string body, std::vector<HttpHeader> headers = {});

bool ascii_iequals(std::string_view a, std::string_view b);

// One line of a reply's head as the HTTP client hands it over, line end included.
struct HeaderLine {
    enum class Kind {
        Status,  // "HTTP/…": a new reply begins (an interim one, a redirect or the final one)
        End,     // the empty line that ends a head
        Field,   // "Name: value"
        Other,   // anything else, ignored
    };
    Kind kind = Kind::Other;
    // Status: the three-digit code after the first blank, 0 when there is none.
    int status = 0;
    // Field: the name before the first ':', and the value with blanks (space, tab) trimmed.
    HttpHeader field;

    bool operator==(const HeaderLine&) const = default;
};

HeaderLine read_header_line(std::string_view line);

}  // namespace zorvik::api
