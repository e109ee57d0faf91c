#pragma once

// A tiny synchronous HTTP/1.1 client for tests that talk to loopback servers (the fake drive
// service, a sign-in callback listener). Each call opens its own connection. Failures of the
// exchange itself (refused, dropped, timed out, malformed reply) throw std::runtime_error; any
// HTTP status is a normal reply.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvik::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // "http://host:port/path?query"
    HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds timeout{10000};
};

struct HttpResponse {
    unsigned status = 0;
    HttpHeaders headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    nlohmann::json json() const;  // throws when the body is not JSON
};

HttpResponse http_send(const HttpRequest& request);
HttpResponse http_get(const std::string& url, HttpHeaders headers = {});
HttpResponse http_post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields);
HttpResponse http_json(const std::string& method, const std::string& url, const nlohmann::json& body,
                       HttpHeaders headers = {});

// Sends the request and returns every byte the server wrote until it closed the connection or
// the timeout passed, without interpreting them: for replies that are cut or slow on purpose.
std::string http_raw_exchange(const HttpRequest& request);

// GETs the address and follows redirects (at most `max_redirects`), as a browser would after a
// sign-in page; answers the last reply.
HttpResponse browse(const std::string& url, int max_redirects = 5);

// application/x-www-form-urlencoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Decoded query parameters of an address; the last occurrence of a key wins.
std::map<std::string, std::string> query_params(const std::string& url);

}  // namespace zorvik::testing
