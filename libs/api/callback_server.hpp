#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"

namespace zorvik::api {

// A one-shot HTTP listener on 127.0.0.1 for the browser's redirect at the end of a sign-in.
// It reads one request per connection (request line and headers only), answers it and closes
// the connection. Connections are served side by side: any process of this machine can connect
// and stay silent, so none may hold up the browser's request that comes after it.
class LoopbackListener {
public:
    // Binds 127.0.0.1 on a port the system chooses; the error is the system's text.
    static std::expected<LoopbackListener, std::string> bind();

    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&& other) noexcept;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    std::uint16_t port() const { return port_; }
    void close();

    // One received request, with the connection to answer it on.
    struct Request {
        std::string method;
        std::string target;  // as received: path and query
        int connection = -1;
    };
    enum class WaitError { TimedOut, Failed };
    struct Failure {
        WaitError kind;
        std::string text;  // for Failed: the system's text
    };

    // Waits for the next well-formed request until the deadline, reading every open connection
    // as its bytes arrive. Connections that close early, stay silent for 10 s, send more than
    // a request head may hold or do not speak HTTP are answered (400) or dropped, and the wait
    // goes on: only the listener's own failure or the deadline ends it. At most 64 connections
    // are kept open; a new one beyond that drops the one silent for longest.
    std::expected<Request, Failure> next_request(std::chrono::steady_clock::time_point deadline);

    // Answers a request and closes its connection; a failure to send is ignored.
    static void respond(Request& request, int status, std::string_view extra_headers, std::string_view body);

private:
    // An accepted connection whose request head is still arriving.
    struct Connection {
        int fd = -1;
        std::string head;
        std::chrono::steady_clock::time_point last_activity;
    };

    LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    // Accepts every connection waiting on the listener; false on the listener's own failure.
    bool accept_waiting(std::string& failure);
    // Reads what one connection has sent; false when it is to be dropped.
    static bool read_available(Connection& connection);
    void drop(std::size_t index);

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<Connection> connections_;
};

// The request line at the start of a request head: "METHOD SP TARGET SP HTTP/x.y" with an
// origin-form target (one that starts with '/'); nothing when the head does not begin so.
struct RequestLine {
    std::string method;
    std::string target;

    bool operator==(const RequestLine&) const = default;
};
std::optional<RequestLine> parse_request_line(std::string_view head);

// What a request target (path and query, as received) says to the callback server.
struct CallbackTarget {
    enum class Kind {
        Unreadable,  // "http://127.0.0.1" followed by the target is no URL
        OtherPath,   // a path other than exactly "/callback"
        Callback,
    };
    Kind kind = Kind::Unreadable;
    // Callback: the decoded values of these query keys; the last occurrence of a key wins.
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::string> code;

    bool operator==(const CallbackTarget&) const = default;
};
CallbackTarget read_callback_target(std::string_view target);

inline constexpr std::chrono::seconds kCallbackTimeLimit{300};
// How long the wait goes at most without looking at its stop flag, between requests; it also looks
// after each request.
inline constexpr std::chrono::milliseconds kCallbackStopPoll{100};
inline constexpr std::string_view kCallbackStoppedText = "attente de la connexion arrêtée";

// Serves the listener until a request to "/callback" carries the expected state and a code
// (answered with the confirmation page; the code is returned), or an `error` (refusal), or the
// time limit passes, or `stop` (when given) is set: then, within kCallbackStopPoll or once the
// request being answered is, `Auth` kCallbackStoppedText. Both are looked at before each request,
// so that requests that keep coming never hold the wait. The listener is closed on return, on
// every path.
std::expected<std::string, ApiError> login_callback_server(
    LoopbackListener listener, std::string expected_state,
    std::chrono::milliseconds time_limit = kCallbackTimeLimit, const std::atomic<bool>* stop = nullptr);

}  // namespace zorvik::api
