#pragma once

#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::api::testing {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What the server does with one request: a normal reply, or raw bytes written as they are
// before the connection is closed (for replies no well-behaved server would send).
struct ServerReply {
    std::optional<Response> response;
    std::string raw;
    std::chrono::milliseconds delay{0};
};

ServerReply reply(http::status status, std::string body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {});

// A self-signed authority and a certificate it issued for 127.0.0.1 and localhost.
struct TestPki {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};
TestPki make_test_pki();

// A small HTTP/1.1 server on 127.0.0.1 with a random port; one thread per connection.
class LoopbackServer {
  public:
    using Handler = std::function<ServerReply(const Request&)>;

    explicit LoopbackServer(Handler handler, const TestPki* tls = nullptr);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:PORT" (https when the server speaks TLS).
    std::string url(const std::string& host = "127.0.0.1") const;
    int requests() const { return requests_.load(); }
    std::vector<Request> received() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    std::atomic<int> requests_{0};
    bool tls_ = false;
};

}  // namespace zorvik::api::testing
