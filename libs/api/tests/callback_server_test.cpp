#include "api/callback_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "status_line.hpp"
#include "support/test_browser.hpp"

namespace zorvik::api {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kState = "S0123456789abcdefghijklmnopqrstu";

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using zorvik::api::testing::status_line;
using zorvik::testing::raw_roundtrip;

std::string get(std::uint16_t port, const std::string& target) {
    return raw_roundtrip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
}

struct Running {
    std::uint16_t port;
    std::future<std::expected<std::string, ApiError>> result;
};

Running start(std::chrono::milliseconds limit = 20s) {
    auto listener = LoopbackListener::bind();
    EXPECT_TRUE(listener);
    const std::uint16_t port = listener->port();
    return {port, std::async(std::launch::async, [l = std::move(*listener), limit]() mutable {
                return login_callback_server(std::move(l), std::string(kState), limit);
            })};
}

bool finished(Running& r) { return r.result.wait_for(50ms) == std::future_status::ready; }

TEST(LoopbackCallback, RequestsThatDoNotQualifyAreAnsweredAndTheWaitGoesOn) {
    auto r = start();
    struct Step {
        std::string raw;
        std::string expected_status;
    };
    const std::string state = std::string(kState);
    const std::vector<Step> steps = {
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /callback/?state=" + state + "&code=c HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /callback?state=wrong&code=c HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /callback?code=c HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /callback?state=" + state + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /callback?state=" + state.substr(1) + "&code=c HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // Not HTTP at all, or not an origin-form target: answered, never the end of the wait.
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET http://127.0.0.1/callback?state=" + state + "&code=c HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"", ""},  // a connection that closes without a word
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.raw);
        EXPECT_EQ(status_line(raw_roundtrip(r.port, step.raw)), step.expected_status);
        EXPECT_FALSE(finished(r));
    }
    const std::string ok = get(r.port, "/callback?state=" + state + "&code=the-code");
    EXPECT_EQ(ok,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
              "Content-Length: 139\r\nConnection: close\r\n\r\n"
              "<html lang=\"fr\"><meta charset=\"utf-8\"><title>Zorvik Drive</title><body>Connexion reçue. Vous "
              "pouvez revenir à Zorvik Drive.</body></html>");
    auto code = r.result.get();
    ASSERT_TRUE(code) << code.error().display();
    EXPECT_EQ(*code, "the-code");
    // The listener is closed once the routine has returned.
    EXPECT_EQ(connect_to(r.port), -1);
}

TEST(LoopbackCallback, LastOccurrenceWinsAndValuesAreFormDecoded) {
    auto r = start();
    get(r.port, "/callback?state=first&code=a+b%2Fc&state=" + std::string(kState));
    auto code = r.result.get();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, "a b/c");
}

TEST(LoopbackCallback, RefusalWinsOverACode) {
    auto r = start();
    const std::string answer = get(r.port, "/callback?state=" + std::string(kState) + "&error=access_denied&code=c");
    EXPECT_EQ(answer,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 19\r\n"
              "Connection: close\r\n\r\nConnexion annulée.");
    auto result = r.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ApiError::auth("autorisation refusée: access_denied"));
}

TEST(LoopbackCallback, NoRedirectBeforeTheLimit) {
    auto r = start(300ms);
    get(r.port, "/favicon.ico");
    auto result = r.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ApiError::auth("délai de connexion dépassé"));
}

TEST(LoopbackCallback, IdleAndSlowConnectionsDoNotHoldUpTheRedirect) {
    // A limit shorter than what one silent connection could once hold the listener for.
    auto r = start(5s);
    // Silent connections, more than are kept open at once, and one that sent half a request;
    // all of them connected before the browser.
    std::vector<int> held;
    const int slow = connect_to(r.port);
    ASSERT_GE(slow, 0);
    ::send(slow, "GET /callback?state=", 20, MSG_NOSIGNAL);
    held.push_back(slow);
    for (int i = 0; i < 70; ++i) {
        const int fd = connect_to(r.port);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    const std::string ok = get(r.port, "/callback?state=" + std::string(kState) + "&code=le-code");
    EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
    auto code = r.result.get();
    ASSERT_TRUE(code) << code.error().display();
    EXPECT_EQ(*code, "le-code");
    for (int fd : held) ::close(fd);
}

TEST(LoopbackCallback, RequestsOnSeveralConnectionsAreAnsweredAsTheyArrive) {
    auto r = start();
    // The first connection completes its request only after the second one has been answered.
    const int first = connect_to(r.port);
    ASSERT_GE(first, 0);
    ::send(first, "GET /favicon.ico HTTP/1.1\r\n", 27, MSG_NOSIGNAL);
    EXPECT_EQ(status_line(get(r.port, "/autre")), "HTTP/1.1 404 Not Found");
    ::send(first, "\r\n", 2, MSG_NOSIGNAL);
    char buf[64] = {};
    EXPECT_GT(::recv(first, buf, sizeof buf - 1, 0), 0);
    EXPECT_EQ(status_line(buf), "HTTP/1.1 404 Not Found");
    ::close(first);
    EXPECT_FALSE(finished(r));
    get(r.port, "/callback?state=" + std::string(kState) + "&code=c");
    EXPECT_TRUE(r.result.get());
}

TEST(LoopbackCallback, AStalledConnectionDoesNotOutliveTheLimit) {
    auto r = start(300ms);
    const int fd = connect_to(r.port);
    ::send(fd, "GET /callback", 13, MSG_NOSIGNAL);
    auto result = r.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "délai de connexion dépassé");
    ::close(fd);
}

// Local clients that keep sending requests (one every 50 ms, more often than the wait would look
// at its stop between requests; or several back to back) never hold the wait past its stop or its
// deadline: the routine ends while they still send, and their next request finds the listener
// closed.
TEST(LoopbackCallback, RequestsThatKeepComingDoNotHoldTheWaitPastItsStopOrDeadline) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        bool stopped;
        int clients;
        std::chrono::milliseconds pause;
        std::string_view text;
    };
    static_assert(50ms < kCallbackStopPoll);
    const Case cases[] = {
        {"arrêt", 60s, true, 1, 50ms, kCallbackStoppedText},
        {"délai", 500ms, false, 4, 0ms, "délai de connexion dépassé"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = LoopbackListener::bind();
        ASSERT_TRUE(listener);
        const std::uint16_t port = listener->port();
        std::atomic<bool> stop = false;
        auto result = std::async(std::launch::async, [l = std::move(*listener), &stop, limit = c.limit]() mutable {
            return login_callback_server(std::move(l), std::string(kState), limit, &stop);
        });
        // Each client gives up by itself after 15 s, so that a wait its requests hold still ends;
        // true when it met the routine's end (a request that no listener answers) before.
        std::atomic<int> answered = 0;
        std::vector<std::future<bool>> clients;
        for (int i = 0; i < c.clients; ++i) {
            clients.push_back(std::async(std::launch::async, [port, &answered, pause = c.pause] {
                const auto give_up = std::chrono::steady_clock::now() + 15s;
                while (std::chrono::steady_clock::now() < give_up) {
                    if (status_line(get(port, "/favicon.ico")) != "HTTP/1.1 404 Not Found") return true;
                    ++answered;
                    std::this_thread::sleep_for(pause);
                }
                return false;
            }));
        }
        while (answered < 3 && result.wait_for(10ms) != std::future_status::ready) {
        }
        if (c.stopped) stop = true;
        const auto ended = result.get();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error(), ApiError::auth(std::string(c.text)));
        for (auto& client : clients) EXPECT_TRUE(client.get()) << "the wait ended only once the requests stopped";
    }
}

}  // namespace
}  // namespace zorvik::api
