/*
 * Waits on a loopback port for the browser's sign-in redirect and returns the authorization code
 * it carries. One thread does all the work: next_request polls the listening socket and the open
 * connections, collects request heads and hands out one whole request at a time.
 * login_callback_server classifies its target, answers it through respond, and keeps waiting until
 * a request with the expected state brings a code or an error. The sockets are non-blocking, which
 * lets the accept and read loops drain what is there and return to poll. Descriptors have one
 * owner at a time, with -1 marking one that was closed or handed on.
 */
#include "api/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/form.hpp"
#include "api/url.hpp"

namespace zorvik::api {

namespace {

using Clock = std::chrono::steady_clock;

// A browser's request head is far below this; anything larger is not a redirect of ours.
constexpr std::size_t kMaxHead = 16 * 1024;
// A connection that sends nothing for this long is dropped.
constexpr std::chrono::seconds kConnectionIdle{10};
// Connections kept open at once; beyond that the one silent for longest is dropped.
constexpr std::size_t kMaxConnections = 64;

int millis_until(Clock::time_point deadline) {
    // Rounded up, so that 0.4 ms left becomes 1 and poll does not spin on a zero time-out just
    // before the deadline. The upper clamp keeps the value within an int; a longer wait simply
    // takes several polls.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Unknown";
    }
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a browser that has already gone into an error return;
        // without it, SIGPIPE would by default end the whole program.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool head_complete(const std::string& head) {
    return head.find("\r\n\r\n") != std::string::npos;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // The -1 makes a second call harmless. Without it, a repeated close could hit an unrelated
    // descriptor that has since been given the same number.
    fd = -1;
}

}  // namespace

std::optional<RequestLine> parse_request_line(std::string_view head) {
    // Without a line end, find gives npos and the whole text counts as the line. For "GET
    // /callback?code=a HTTP/1.1", sp1 is 3 and sp2 is 20, so the target is the 16 characters from
    // position 4.
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
    if (!line.substr(sp2 + 1).starts_with("HTTP/")) return std::nullopt;
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!target.starts_with('/')) return std::nullopt;
    return RequestLine{std::string(line.substr(0, sp1)), std::string(target)};
}

CallbackTarget read_callback_target(std::string_view target) {
    CallbackTarget out;
    // A request target has only a path and a query; the fixed prefix makes it a full address that
    // parse_url can split. When it cannot, the result goes back with its default kind.
    auto url = parse_url("http://127.0.0.1" + std::string(target));
    if (!url) return out;
    if (url->path != "/callback") {
        out.kind = CallbackTarget::Kind::OtherPath;
        return out;
    }
    out.kind = CallbackTarget::Kind::Callback;
    // Unknown keys are ignored, and when a key is repeated the last value wins: "code=a&code=b"
    // gives b.
    for (auto& [key, value] : form_decode(url->query.value_or(""))) {
        if (key == "state") out.state = std::move(value);
        else if (key == "error") out.error = std::move(value);
        else if (key == "code") out.code = std::move(value);
    }
    return out;
}

std::expected<LoopbackListener, std::string> LoopbackListener::bind() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port. getsockname then writes the chosen one back into
    // addr, from where it is returned in host byte order.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The text is taken before close, which may overwrite errno.
        std::string text = std::strerror(errno);
        ::close(fd);
        return std::unexpected(std::move(text));
    }
    return LoopbackListener(fd, ntohs(addr.sin_port));
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      connections_(std::exchange(other.connections_, {})) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
    // The sockets held so far are closed before the new ones are taken over; without this test, a
    // self-assignment would close the very sockets it means to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
        connections_ = std::exchange(other.connections_, {});
    }
    return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
    close_fd(fd_);
    for (Connection& connection : connections_) close_fd(connection.fd);
    connections_.clear();
}

bool LoopbackListener::accept_waiting(std::string& failure) {
    // Accepts until the queue is empty. True means that the wait can go on, even if nothing was
    // accepted; false comes with the reason in failure.
    for (;;) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            // A connection that went away before it was accepted is not the listener's fault.
            if (errno == ECONNABORTED || errno == EPROTO) continue;
            // Out of descriptors: the connections already open keep being served.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return true;
            failure = std::strerror(errno);
            return false;
        }
        if (connections_.size() >= kMaxConnections) {
            const auto quietest = std::min_element(
                connections_.begin(), connections_.end(),
                [](const Connection& a, const Connection& b) { return a.last_activity < b.last_activity; });
            // Makes room before the new connection is added, so the list stays within
            // kMaxConnections. This shifts later entries, so positions noted before the call no
            // longer hold.
            drop(static_cast<std::size_t>(quietest - connections_.begin()));
        }
        connections_.push_back(Connection{conn, {}, Clock::now()});
    }
}

// False tells the caller to drop the connection; true means it stays, with its head either
// complete or still waiting for more bytes.
bool LoopbackListener::read_available(Connection& connection) {
    char buf[2048];
    for (;;) {
        const ssize_t n = ::recv(connection.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;  // closed before a whole head, or failed
        connection.head.append(buf, static_cast<std::size_t>(n));
        connection.last_activity = Clock::now();
        // Checked before the size limit, so a head that completes with the last read is accepted
        // even slightly above it: 16,384 bytes held plus a read of 2,048 may reach 18,432.
        if (head_complete(connection.head)) return true;
        if (connection.head.size() > kMaxHead) return false;
    }
}

void LoopbackListener::drop(std::size_t index) {
    close_fd(connections_[index].fd);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::expected<LoopbackListener::Request, LoopbackListener::Failure> LoopbackListener::next_request(
    Clock::time_point deadline) {
    for (;;) {
        // A head that has arrived whole is handed out, oldest connection first.
        const auto complete = std::find_if(connections_.begin(), connections_.end(),
                                           [](const Connection& c) { return head_complete(c.head); });
        if (complete != connections_.end()) {
            Request request;
            // The descriptor leaves the list together with the request, and respond closes it
            // later. The head is moved out as well before erase destroys the entry.
            request.connection = std::exchange(complete->fd, -1);
            const std::string head = std::move(complete->head);
            connections_.erase(complete);
            auto line = parse_request_line(head);
            if (!line) {
                respond(request, 400, {}, {});
                continue;
            }
            request.method = std::move(line->method);
            request.target = std::move(line->target);
            return request;
        }

        const auto now = Clock::now();
        // Checked only after the search above, so a request that is already complete is still
        // handed out when the deadline has passed.
        if (now >= deadline) return std::unexpected(Failure{WaitError::TimedOut, {}});
        auto wake_at = deadline;
        // Runs from the end because drop moves later entries down by one. The poll wakes at the
        // earliest idle limit: with a deadline 30 s away and a connection last active 4 s ago,
        // that is in 6 s.
        for (std::size_t i = connections_.size(); i-- > 0;) {
            const auto idle_until = connections_[i].last_activity + kConnectionIdle;
            if (idle_until <= now) {
                drop(i);
            } else {
                wake_at = std::min(wake_at, idle_until);
            }
        }

        std::vector<pollfd> watched;
        watched.reserve(connections_.size() + 1);
        watched.push_back(pollfd{fd_, POLLIN, 0});
        // Entry i + 1 of watched belongs to connection i, with the listener at 0; the read loop
        // below relies on this offset.
        for (const Connection& c : connections_) watched.push_back(pollfd{c.fd, POLLIN, 0});
        const int ready = ::poll(watched.data(), watched.size(), millis_until(wake_at));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Failure{WaitError::Failed, std::strerror(errno)});
        }
        // Nothing arrived in time: the next turn decides whether the deadline has passed or an
        // idle connection must go.
        if (ready == 0) continue;

        // The connections first, by position: accepting adds to the end of the list.
        for (std::size_t i = watched.size() - 1; i > 0; --i) {
            if (watched[i].revents == 0) continue;
            if (!read_available(connections_[i - 1])) drop(i - 1);
        }
        if (watched[0].revents & (POLLERR | POLLNVAL)) {
            // poll reports these conditions in revents and does not set errno, hence the fixed
            // error code for the text.
            return std::unexpected(Failure{WaitError::Failed, std::strerror(EBADF)});
        }
        if (watched[0].revents & POLLIN) {
            std::string failure;
            if (!accept_waiting(failure))
                return std::unexpected(Failure{WaitError::Failed, std::move(failure)});
        }
    }
}

void LoopbackListener::respond(Request& request, int status, std::string_view extra_headers, std::string_view body) {
    // A request that was already answered has -1 here, so a second call does nothing. Each line in
    // extra_headers must bring its own "\r\n", since the status line, those headers and
    // Content-Length are joined without separators.
    if (request.connection < 0) return;
    const std::string head = fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n", status,
                                         reason(status), extra_headers, body.size());
    send_all(request.connection, head);
    send_all(request.connection, body);
    ::shutdown(request.connection, SHUT_WR);
    close_fd(request.connection);
}

std::expected<std::string, ApiError> login_callback_server(LoopbackListener listener,
                                                           std::string expected_state,
                                                           std::chrono::milliseconds time_limit,
                                                           const std::atomic<bool>* stop) {
    static constexpr std::string_view kPage =
        "<html lang=\"fr\"><meta charset=\"utf-8\"><title>Zorvik Drive</title><body>Connexion reçue. Vous pouvez "
        "revenir à Zorvik Drive.</body></html>";
    // The listener is held by value, so each way out of this function also closes the port and the
    // connections still open.
    const auto deadline = Clock::now() + time_limit;
    for (;;) {
        // At every turn, whether a request came or not: a client that keeps sending requests never
        // holds the wait past the stop or the deadline.
        if (stop != nullptr && stop->load())
            return std::unexpected(ApiError::auth(std::string(kCallbackStoppedText)));
        const auto now = Clock::now();
        if (now >= deadline) return std::unexpected(ApiError::auth("délai de connexion dépassé"));
        // With a stop flag the wait is cut into slices of at most kCallbackStopPoll; without one
        // it runs straight to the deadline.
        const auto wake_at = stop != nullptr ? std::min(deadline, now + kCallbackStopPoll) : deadline;
        auto request = listener.next_request(wake_at);
        if (!request) {
            // This may be just the end of a slice; the checks at the top of the loop tell it from
            // the real deadline.
            if (request.error().kind == LoopbackListener::WaitError::TimedOut) continue;
            return std::unexpected(ApiError::auth(fmt::format("callback: {}", request.error().text)));
        }
        auto target = read_callback_target(request->target);
        if (target.kind == CallbackTarget::Kind::Unreadable) {
            // Anyone on this machine can reach the port: a request we cannot read is answered
            // and the wait for the browser's redirect goes on.
            LoopbackListener::respond(*request, 500, {}, {});
            continue;
        }
        if (target.kind == CallbackTarget::Kind::OtherPath) {
            LoopbackListener::respond(*request, 404, {}, {});
            continue;
        }
        // The state is compared before error or code is looked at, so a request without the
        // expected value can neither cancel the sign-in nor supply a code.
        if (!target.state || *target.state != expected_state) {
            LoopbackListener::respond(*request, 400, {}, {});
            continue;
        }
        // Tested before the code: a redirect that carries both counts as a refusal.
        if (target.error) {
            LoopbackListener::respond(*request, 400, "Content-Type: text/plain; charset=UTF-8\r\n", "Connexion annulée.");
            return std::unexpected(ApiError::auth(fmt::format("autorisation refusée: {}", *target.error)));
        }
        if (!target.code) {
            LoopbackListener::respond(*request, 400, {}, {});
            continue;
        }
        LoopbackListener::respond(*request, 200,
                                  "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n", kPage);
        return std::move(*target.code);
    }
}

}  // namespace zorvik::api
