#pragma once

// TestBrowser: the system opener of a sign-in test. It plays the user's browser: when the
// sign-in asks it to open the authorization address, it first sends the stray requests it was
// given to the loopback listener named by the address's redirect_uri (another program on the
// machine, a favicon, a stale tab), then follows the address and its redirect as a browser
// would. It works on a thread of its own, so that the sign-in can wait for the redirect.
//
// Header-only: suites that use it link the client library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/sign_in.hpp"
#include "support/http_client.hpp"

namespace zorvik::testing {

// Sends raw bytes to 127.0.0.1:port and reads the whole answer until the server closes.
inline std::string raw_roundtrip(std::uint16_t port, std::string_view raw) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "<pas de connexion>";
    }
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

class TestBrowser final : public api::SystemOpener {
  public:
    // Raw requests sent to the listener before the address is followed, in order.
    std::vector<std::string> stray_requests;
    // False: the address is never followed (the user closed the tab).
    bool follow = true;
    // When set, the opener fails with this text and nothing is visited.
    std::optional<std::string> failure;

    ~TestBrowser() override { finish(); }

    std::expected<void, std::string> open_url(std::string_view url) override {
        {
            std::lock_guard lock(mu_);
            opened_.emplace_back(url);
        }
        if (failure) return std::unexpected(*failure);
        finish();
        worker_ = std::thread([this, address = std::string(url)] { visit(address); });
        return {};
    }

    // Waits until the visit is over.
    void finish() {
        if (worker_.joinable()) worker_.join();
    }

    std::vector<std::string> opened() const {
        std::lock_guard lock(mu_);
        return opened_;
    }
    // Read after `finish`.
    const std::vector<std::string>& stray_replies() const { return stray_replies_; }
    const std::optional<HttpResponse>& final_reply() const { return final_reply_; }
    const std::string& error() const { return error_; }

  private:
    void visit(const std::string& address) {
        try {
            const auto params = query_params(address);
            const auto redirect = params.find("redirect_uri");
            if (!stray_requests.empty() && redirect != params.end()) {
                const std::string& uri = redirect->second;  // http://127.0.0.1:PORT/callback
                const auto colon = uri.rfind(':');
                const auto port = static_cast<std::uint16_t>(std::stoi(uri.substr(colon + 1)));
                for (const auto& raw : stray_requests) stray_replies_.push_back(raw_roundtrip(port, raw));
            }
            if (follow) final_reply_ = browse(address);
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }

    mutable std::mutex mu_;
    std::vector<std::string> opened_;
    std::thread worker_;
    std::vector<std::string> stray_replies_;
    std::optional<HttpResponse> final_reply_;
    std::string error_;
};

}  // namespace zorvik::testing
