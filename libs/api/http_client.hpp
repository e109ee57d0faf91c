#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"
#include "api/http.hpp"

namespace zorvik::api {

enum class HttpMethod { Get, Head, Post, Put, Patch, Delete };

std::string_view method_name(HttpMethod method);

// Fills `buffer` with the next bytes of a request body and answers how many it wrote;
// 0 ends the body. An error text stops the request, which then fails with `Network`.
using BodyReader = std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)>;

// Set by a caller that stops waiting for an exchange (a transfer given up when the user stops
// the pass). An exchange that sees it set ends within about 50 ms, while sending, waiting or
// receiving, with `Network` carrying `kAbortedText`.
using AbortFlag = std::shared_ptr<const std::atomic<bool>>;
inline constexpr std::string_view kAbortedText = "requête abandonnée";

inline bool abort_requested(const AbortFlag& flag) {
    return flag && flag->load(std::memory_order_relaxed);
}

struct HttpClientSettings {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::seconds pool_idle_timeout{30};
    std::chrono::seconds tcp_keepalive{60};
    long max_redirects = 10;
    // Limit on a whole exchange, for requests that set none of their own.
    std::optional<std::chrono::milliseconds> timeout;
    // Gives up when no byte moves for this long, however long the exchange runs.
    std::optional<std::chrono::milliseconds> read_timeout;
    // Trusted roots in PEM: the compiled-in public list, plus test authorities in test builds.
    std::shared_ptr<const std::string> root_certificates;
};

class HttpClient;
struct HttpClientShared;

// A request being completed before it is sent. Problems found while completing it (a header
// that cannot be sent, for example) are kept and reported by `send` as `Network`, before any
// byte leaves the machine.
class HttpRequest {
  public:
    HttpRequest(std::shared_ptr<const HttpClientShared> client, HttpMethod method, std::string url);

    // Header values are checked: CR, LF and other control characters are refused, so that
    // a value can never start a header of its own. Error texts never repeat the value.
    HttpRequest& header(std::string_view name, std::string_view value);
    HttpRequest& body(std::string bytes);
    // A body sent straight from the caller's bytes, without a copy: they must stay alive and
    // unchanged until the reply, body included, is no longer read.
    HttpRequest& body_view(std::span<const char> bytes);
    HttpRequest& body_stream(std::uint64_t length, BodyReader reader);
    // Limit on the whole exchange, replacing the client's.
    HttpRequest& timeout(std::chrono::milliseconds limit);
    // Follows no redirect: a 3xx reply is the final reply. For requests whose body carries a
    // secret, which a 307 or 308 would otherwise send again to wherever the reply points.
    HttpRequest& no_redirects();
    // Ends the exchange, and the reading of its body, once `flag` is set.
    HttpRequest& abort_when(AbortFlag flag);

    HttpMethod method() const { return method_; }
    const std::string& url() const { return url_; }
    const std::vector<HttpHeader>& headers() const { return headers_; }

    // Sends the request (its body is handed over: a request is sent once) and waits for the status line and
    // headers of the final reply. Unless `no_redirects` was asked for, redirects are followed (at most the client's limit) only to https
    // addresses, or to plain http on the loopback host when this request itself went to plain http there.
    std::expected<HttpResponse, ApiError> send();

  private:
    std::shared_ptr<const HttpClientShared> client_;
    HttpMethod method_;
    std::string url_;
    std::vector<HttpHeader> headers_;
    std::optional<std::string> body_;
    std::optional<std::span<const char>> borrowed_;
    std::optional<std::pair<std::uint64_t, BodyReader>> stream_;
    std::optional<std::chrono::milliseconds> timeout_;
    bool follow_redirects_ = true;
    AbortFlag abort_;
    std::optional<std::string> invalid_;
};

// An HTTP client: cheap to copy, copies share one connection pool; usable from any thread.
class HttpClient {
  public:
    explicit HttpClient(HttpClientSettings settings);

    HttpRequest request(HttpMethod method, std::string url) const;
    const HttpClientSettings& settings() const;

    // True when both handles share one client.
    bool same_as(const HttpClient& other) const { return shared_ == other.shared_; }

  private:
    std::shared_ptr<const HttpClientShared> shared_;
};

class HttpClientBuilder {
  public:
    explicit HttpClientBuilder(HttpClientSettings settings) : settings_(std::move(settings)) {}

    HttpClientBuilder& timeout(std::optional<std::chrono::milliseconds> limit);
    HttpClientBuilder& read_timeout(std::optional<std::chrono::milliseconds> limit);
#ifdef ZORVIK_TEST_HOOKS
    // Test builds only: trusts one more authority, for servers that tests start themselves.
    HttpClientBuilder& add_test_root_certificate(const std::string& pem);
#endif
    const HttpClientSettings& settings() const {
        return settings_;
    }
    HttpClient build() const;

  private:
    HttpClientSettings settings_;
};

// The public root certification authorities compiled into the program (PEM).
std::string_view compiled_root_certificates();

// Whether the client may fetch `url`: https, or plain http on the loopback host, with a host and
// without user name or password, and read alike by the URL rules and by libcurl, which receives
// the text itself: no '\' (libcurl does not take it for '/') and "//" right after the scheme
// (without it libcurl reads the scheme as a host name). fuzz/targets/server_address holds the
// two readers to the same scheme and host for every address it accepts.
bool fetch_address_allowed(std::string_view url);

// Whether a redirect from a request to `from_url` may go to `target_url`: an address the client
// may fetch, and plain http only from a loopback host (never a downgrade from https).
bool redirect_allowed(std::string_view from_url, std::string_view target_url);

// Percent-encodes the bytes of the path, query and fragment that cannot stand in a URL.
std::string encode_request_url(std::string_view url);

bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace zorvik::api
