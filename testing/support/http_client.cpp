/*
 * Sends plain HTTP requests and hands back the replies as values, blocking the caller until the
 * exchange ends. The http_get, http_post_form, http_json and browse helpers fill in a request and
 * go through http_send, which splits the URL, builds the message and runs resolve, connect, write
 * and read as a chain of callbacks on an event loop of its own. http_raw_exchange shares the first
 * steps but keeps the bytes as they arrive, with no parsing. No connection or state outlives a
 * call. Form encoding and query parsing work on strings alone.
 */
#include "support/http_client.hpp"

#include <array>
#include <cctype>
#include <functional>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace zorvik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The same authority in two shapes: `host` and `port` go to the resolver, which wants an IPv6
// literal bare, while `host_header` keeps the brackets and port as the URL wrote them.
struct Url {
    std::string host;  // without brackets
    std::string port;
    std::string host_header;
    std::string target;
};

Url parse_url(const std::string& url) {
    constexpr std::string_view scheme = "http://";
    if (url.rfind(scheme, 0) != 0) throw std::runtime_error("adresse http:// attendue : " + url);
    const std::string rest = url.substr(scheme.size());
    const auto slash = rest.find_first_of("/?");
    Url u;
    u.host_header = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (u.target.front() == '?') u.target = "/" + u.target;
    std::string authority = u.host_header;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        u.host = authority.substr(1, close - 1);
        // With "[::1]" alone, `close` is 4 and the size 5, so 6 <= 5 fails and the port stays
        // empty; the test keeps substr from throwing past the end.
        u.port = close + 2 <= authority.size() ? authority.substr(close + 2) : "";
    } else {
        const auto colon = authority.find(':');
        u.host = authority.substr(0, colon);
        u.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    }
    if (u.port.empty()) u.port = "80";
    return u;
}

http::request<http::string_body> build(const HttpRequest& r, const Url& u) {
    http::request<http::string_body> req;
    req.method_string(r.method);
    req.target(u.target);
    req.version(11);
    req.set(http::field::host, u.host_header);
    req.set(http::field::user_agent, "zorvik-tests");
    // `set` replaces, so a caller's header overrides the Host and User-Agent above, and of two
    // entries with one name the last wins.
    for (const auto& [k, v] : r.headers) req.set(k, v);
    req.body() = r.body;
    // Asks the server to close after its reply; http_raw_exchange needs that, since it reads until
    // the stream ends.
    req.keep_alive(false);
    // Derives Content-Length from the body, so it has to come after the body is set.
    req.prepare_payload();
    return req;
}

std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both hex digits are checked before std::stoi, which would throw on other text or accept
        // a sign or space; a malformed escape such as "%4z" is copied as it stands.
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Names match in any letter case; when a field is repeated, the first one is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
    }
    return std::nullopt;
}

nlohmann::json HttpResponse::json() const { return nlohmann::json::parse(body); }

// Throws when the exchange itself fails (resolution, connection, timeout, malformed reply); an
// HTTP error status is an ordinary return value.
HttpResponse http_send(const HttpRequest& r) {
    const Url u = parse_url(r.url);
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    beast::flat_buffer buffer;
    auto req = build(r, u);
    http::response_parser<http::string_body> parser;
    // Raises the parser's much lower default to 1 GiB; a longer body ends the read with an error.
    parser.body_limit(1024ULL * 1024 * 1024);
    // Stays an error until the last callback overwrites it, so only a completed read can count as
    // success.
    beast::error_code result = asio::error::would_block;

    // Set once for the whole chain: connect, write and read share this deadline instead of each
    // getting a new one.
    stream.expires_after(r.timeout);
    resolver.async_resolve(u.host, u.port, [&](beast::error_code ec, const tcp::resolver::results_type& results) {
        if (ec) {
            result = ec;
            return;
        }
        stream.async_connect(results, [&](beast::error_code cec, const tcp::endpoint&) {
            if (cec) {
                result = cec;
                return;
            }
            http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
                if (wec) {
                    result = wec;
                    return;
                }
                http::async_read(stream, buffer, parser,
                                 [&](beast::error_code rec, std::size_t) { result = rec; });
            });
        });
    });
    // Blocks until no callback is pending, which is why the lambdas can capture this function's
    // locals by reference.
    ioc.run();
    if (result) throw std::runtime_error(fmt::format("{} {} : {}", r.method, r.url, result.message()));

    auto msg = parser.release();
    HttpResponse out;
    out.status = msg.result_int();
    for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string().data(), f.name_string().size()),
                                 std::string(f.value().data(), f.value().size()));
    out.body = std::move(msg.body());
    return out;
}

// Returns status line, headers and body framing exactly as received. Network failures don't throw:
// a failed connection gives an empty string, and a broken or timed-out read gives what came before
// it.
std::string http_raw_exchange(const HttpRequest& r) {
    const Url u = parse_url(r.url);
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    auto req = build(r, u);
    std::string received;
    std::array<char, 4096> chunk{};
    std::function<void()> read_more = [&] {
        stream.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
            // Appended before the error is looked at, so bytes delivered along with an error are
            // kept. Each new read is started from a callback, and `chunk` can be reused because
            // its content has been copied by then.
            received.append(chunk.data(), n);
            if (!ec) read_more();
        });
    };
    stream.expires_after(r.timeout);
    resolver.async_resolve(u.host, u.port, [&](beast::error_code ec, const tcp::resolver::results_type& results) {
        if (ec) return;
        stream.async_connect(results, [&](beast::error_code cec, const tcp::endpoint&) {
            if (cec) return;
            http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
                if (!wec) read_more();
            });
        });
    });
    ioc.run();
    return received;
}

HttpResponse http_get(const std::string& url, HttpHeaders headers) {
    HttpRequest r;
    r.url = url;
    r.headers = std::move(headers);
    return http_send(r);
}

HttpResponse http_post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = form_encode(fields);
    return http_send(r);
}

HttpResponse http_json(const std::string& method, const std::string& url, const nlohmann::json& body,
                       HttpHeaders headers) {
    HttpRequest r;
    r.method = method;
    r.url = url;
    r.headers = std::move(headers);
    // A null `body` sends neither body nor Content-Type, while an empty object is sent as "{}".
    // The type is added last, so it overrides one given in `headers`.
    if (!body.is_null()) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = body.dump();
    }
    return http_send(r);
}

// Follows redirects with plain GETs that carry no headers over from one hop to the next. At most
// `max_redirects` + 1 requests go out; at the limit the redirect response itself is returned, so 0
// lets a test inspect the first one.
HttpResponse browse(const std::string& url, int max_redirects) {
    std::string current = url;
    for (int i = 0;; ++i) {
        HttpResponse res = http_get(current);
        const auto location = res.header("Location");
        if (res.status < 300 || res.status >= 400 || !location || i >= max_redirects) return res;
        if (location->rfind("http://", 0) == 0) {
            current = *location;
        } else {
            const Url u = parse_url(current);
            current = "http://" + u.host_header + *location;
        }
    }
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    auto enc = [](std::string_view s) {
        std::string out;
        // Unsigned, so that bytes above 0x7F are valid for std::isalnum and print as two hex
        // digits: "é" in UTF-8 becomes "%C3%A9".
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += fmt::format("%{:02X}", c);
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [k, v] : fields) {
        // Even an empty key and value add "=", so `out` is empty only before the first field.
        if (!out.empty()) out += '&';
        out += enc(k) + "=" + enc(v);
    }
    return out;
}

// Pieces are split before they are decoded, so an escaped "%26" or "%3D" stays inside its value.
// "a=1&&b&a=2" gives a → "2" and b → "": the last duplicate wins, a name without "=" gets an empty
// value, and empty pieces are skipped.
std::map<std::string, std::string> query_params(const std::string& url) {
    std::map<std::string, std::string> out;
    const auto q = url.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest = std::string_view(url).substr(q + 1);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        const auto eq = piece.find('=');
        if (!piece.empty()) {
            out[decode(piece.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace zorvik::testing
