/*
 * Runs a real HTTP or HTTPS server inside the test process and builds the throwaway certificates
 * that TLS needs. The constructor binds and listens before it starts the accept thread, so port
 * and url are usable as soon as it returns. Each accepted connection gets its own thread, which
 * reads a request, records it, calls the handler and writes the reply, until either side ends the
 * connection. A mutex guards what these threads share with the destructor, apart from the atomic
 * request count. Destruction shuts the sockets down to wake blocked threads, then joins the accept
 * thread before the connection threads.
 */
#include "loopback_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <stdexcept>

namespace zorvik::api::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

ServerReply reply(http::status status, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers) {
    Response res{status, 11};
    // set replaces an earlier field of the same name, so if a name is given twice only its last
    // value is sent.
    for (auto& [name, value] : headers) res.set(name, value);
    res.body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is in place; it also
    // overrides a Content-Length given in headers.
    res.prepare_payload();
    ServerReply r;
    r.response = std::move(res);
    return r;
}

// ---------------------------------------------------------------------------------------
// Test certificates

namespace {

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the string has to be built before BIO_free.
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The null cipher and password write the key unencrypted, so loading it needs no password
    // callback.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

// Builds an extension from OpenSSL's configuration syntax. The context gives access to both
// certificates: "hash" is computed from the subject's public key, "keyid" is read from the issuer.
void add_ext(X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("extension");
    // X509_add_ext stores a copy, so ext still belongs to this function and is freed below.
    X509_add_ext(subject, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer name, owned by the caller, who sets the
// issuer, adds extensions and signs last.
X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
    X509* cert = X509_new();
    // X.509 versions count from zero: 2 means v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from one hour ago until one day from now, which leaves room for small clock
    // differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
}

}  // namespace

TestPki make_test_pki() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
    X509* ca = new_cert(ca_key, "Zorvik test authority", 1);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be present before the leaf is built, because the leaf's "keyid" extension copies this
    // identifier.
    add_ext(ca, ca, NID_subject_key_identifier, "hash");
    // The signature covers the extensions, so signing comes after the last of them.
    X509_sign(ca, ca_key, EVP_sha256());

    X509* leaf = new_cert(leaf_key, "127.0.0.1", 2);
    X509_set_issuer_name(leaf, X509_get_subject_name(ca));
    add_ext(ca, leaf, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(ca, leaf, NID_ext_key_usage, "serverAuth");
    // Clients check the host they connect to against these names, so url() works with the default
    // address and with "localhost".
    add_ext(ca, leaf, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(ca, leaf, NID_authority_key_identifier, "keyid");
    X509_sign(leaf, ca_key, EVP_sha256());

    TestPki pki{to_pem(ca), to_pem(leaf), key_pem(leaf_key)};
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
    return pki;
}

// ---------------------------------------------------------------------------------------
// Server

struct LoopbackServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> ssl;
    Handler handler;
    std::thread accept_thread;
    // Guards connections, fds, received and stopping while the threads run.
    std::mutex mu;
    std::vector<std::thread> connections;
    std::vector<int> fds;
    std::vector<Request> received;
    bool stopping = false;
};

LoopbackServer::LoopbackServer(Handler handler, const TestPki* tls) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    if (tls) {
        tls_ = true;
        impl_->ssl.emplace(asio::ssl::context::tls_server);
        impl_->ssl->use_certificate_chain(asio::buffer(tls->server_cert_pem));
        impl_->ssl->use_private_key(asio::buffer(tls->server_key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back after listen.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();

    impl_->accept_thread = std::thread([this] {
        for (;;) {
            tcp::socket socket(impl_->io);
            boost::system::error_code ec;
            impl_->acceptor.accept(socket, ec);
            // The stop check and the registration share one lock: either the destructor finds this
            // descriptor in fds, or this thread sees stopping and drops the socket.
            std::lock_guard lock(impl_->mu);
            if (ec || impl_->stopping) return;
            impl_->fds.push_back(socket.native_handle());
            impl_->connections.emplace_back([this, s = std::move(socket)]() mutable {
                auto serve = [this](auto& stream) {
                    // Lives across requests, since one read may already hold the start of the next
                    // request.
                    beast::flat_buffer buffer;
                    for (;;) {
                        boost::system::error_code ec;
                        // A parser handles a single message, hence a new one per request. Bodies
                        // over 64 MiB end the connection without a reply.
                        http::request_parser<http::string_body> parser;
                        parser.body_limit(64 * 1024 * 1024);
                        http::read(stream, buffer, parser, ec);
                        if (ec) return;
                        Request req = parser.release();
                        ++requests_;
                        {
                            // Recorded before the handler runs, so a client that has its reply
                            // also finds its request in received(). The lock is released first, so
                            // handlers may run in parallel and must protect their own state.
                            std::lock_guard lock(impl_->mu);
                            impl_->received.push_back(req);
                        }
                        ServerReply r = impl_->handler(req);
                        if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
                        if (!r.response) {
                            asio::write(stream, asio::buffer(r.raw), ec);
                            return;
                        }
                        r.response->keep_alive(req.keep_alive());
                        http::write(stream, *r.response, ec);
                        if (ec || !req.keep_alive()) return;
                    }
                };
                if (impl_->ssl) {
                    // The stream only refers to the socket, which therefore stays available for
                    // the closing steps below.
                    asio::ssl::stream<tcp::socket&> stream(s, *impl_->ssl);
                    boost::system::error_code ec;
                    stream.handshake(asio::ssl::stream_base::server, ec);
                    if (!ec) serve(stream);
                } else {
                    serve(s);
                }
                // Closed under the lock, so that the destructor never shuts down a file
                // descriptor that has been reused meanwhile.
                boost::system::error_code ignored;
                std::lock_guard lock(impl_->mu);
                std::erase(impl_->fds, s.native_handle());
                s.shutdown(tcp::socket::shutdown_both, ignored);
                s.close(ignored);
            });
        }
    });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Only the accept thread adds to connections, so once it has ended the list can be walked
    // without the lock. Holding the lock here would deadlock, because connection threads take it
    // to finish.
    impl_->accept_thread.join();
    for (auto& t : impl_->connections) t.join();
}

std::string LoopbackServer::url(const std::string& host) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<Request> LoopbackServer::received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->received;
}

}  // namespace zorvik::api::testing
