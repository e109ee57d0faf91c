/*
 * Serves a simulated drive over HTTP: sign-in endpoints, drive API, update packages, and control
 * commands under a prefix of their own. A Connection parses a request and passes it to
 * Impl::handle, which logs it, picks a matching fault, gets the reply through dispatch and returns
 * both as a Plan; the Connection then sends the reply in the way the fault asks. Control requests
 * go through the public FakeDrive methods instead. One mutex guards the models, faults and log;
 * the kept state is written out under it. A second mutex covers start and stop, and is taken first
 * where both are needed.
 */
#include "fake_drive/fake_drive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "fake_drive/content_store.hpp"
#include "fake_drive/drive.hpp"
#include "fake_drive/identity.hpp"
#include "fake_drive/util.hpp"

namespace zorvik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// A log record keeps this much of the body at most; `body_size` still gives the full length.
constexpr std::size_t kBodyHead = 512;
// A local run may go on for days; the oldest records make room beyond this.
constexpr std::size_t kMaxLogged = 100'000;

// A view, not a copy: it is valid only as long as the Beast message it points into, which is why
// on_request turns the parts it keeps into strings.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
constexpr std::string_view kControlPrefix = "/_control/";

// Headers go out as an array of [name, value] pairs, not as an object, so that their order and
// repeated names survive.
json to_json(const RecordedRequest& r) {
    json headers = json::array();
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    return {{"index", r.index},       {"method", r.method},       {"path", r.path},
            {"query", r.query},       {"headers", headers},       {"body_size", r.body_size},
            {"body_head", r.body_head}, {"status", r.status},     {"faulted", r.faulted}};
}

json to_json(const FakeItem& i) {
    return {{"id", i.id},
            {"space", i.space},
            {"type", i.is_folder ? "folder" : "file"},
            {"name", i.name},
            {"parent_id", i.parent_id ? json(*i.parent_id) : json(nullptr)},
            {"size_bytes", i.size},
            {"content_hash", i.content_hash},
            {"mime_type", i.mime_type},
            {"created_at", i.created_at},
            {"updated_at", i.updated_at},
            {"trashed_at", i.trashed_at ? json(*i.trashed_at) : json(nullptr)},
            {"role", i.role}};
}

// An unknown name throws; over the control interface that comes back as a 400 with this message,
// before any fault is registered.
BodyFraming body_framing(const std::string& name) {
    if (name == "length") return BodyFraming::Length;
    if (name == "chunked") return BodyFraming::Chunked;
    if (name == "close") return BodyFraming::Close;
    throw std::invalid_argument("délimitation de corps inconnue: " + name);
}

FaultKind fault_kind(const std::string& name) {
    if (name == "respond") return FaultKind::Respond;
    if (name == "drop") return FaultKind::Drop;
    if (name == "stall") return FaultKind::Stall;
    if (name == "stall_body") return FaultKind::StallBody;
    if (name == "slow") return FaultKind::SlowBody;
    if (name == "ignore_range") return FaultKind::IgnoreRange;
    throw std::invalid_argument("type de panne inconnu: " + name);
}

// Builds a fault from a control body. Only `path` is required: `at` throws without it. A missing
// method becomes the empty string, which match_fault takes as any method, and a missing kind means
// a 500 reply unless `status` says otherwise.
Fault fault_from_json(const json& j) {
    Fault f;
    f.method = j.value("method", "");
    f.path = j.at("path").get<std::string>();
    f.kind = fault_kind(j.value("kind", "respond"));
    f.status = j.value("status", 500U);
    // A string is sent as it stands; any other JSON value is sent as its text, so {"a":1} can be
    // given as an object rather than as an escaped string.
    if (const auto b = j.find("body"); b != j.end()) f.body = b->is_string() ? b->get<std::string>() : b->dump();
    if (const auto h = j.find("headers"); h != j.end()) {
        for (auto it = h->begin(); it != h->end(); ++it) f.headers.emplace_back(it.key(), it.value().get<std::string>());
    }
    f.times = j.value("times", 1);
    f.skip = j.value("skip", 0);
    f.after_bytes = j.value("after_bytes", std::size_t{0});
    f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    // At least one byte: a zero step would keep the chunk loop of serialise_unsized and the steps
    // of slow_step at the same position for ever.
    f.chunk_bytes = std::max<std::size_t>(1, j.value("chunk_bytes", std::size_t{1024}));
    f.framing = body_framing(j.value("framing", "length"));
    return f;
}

// Reads errno at the time of the call, so it must come before anything that could change errno
// after the failed system call.
std::runtime_error os_failure(std::string_view what, const std::string& path) {
    return std::runtime_error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Format 1 held the contents inline; such a file is read and written again as format 2.
constexpr int kStateFormat = 2;

// An absent key and an explicit null both mean no parent; a value of another type than string
// throws.
std::optional<std::string> optional_id(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// The first match wins; for a header sent several times the later values have to be read from
// `headers`.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (fake::iequals(k, name)) return v;
    }
    return std::nullopt;
}

namespace {

// The lock of a kept state, held for the service's life: two services keeping one state would
// overwrite each other's file. Once the service listens the lock file holds its base address
// on one line, so that a script finds the service of a state and where it answers.
class StateLock {
public:
    // Opens or creates the file and takes the lock without waiting, so a second service on the
    // same state fails at once instead of hanging. O_CLOEXEC matters because a flock belongs to
    // the open file: a program started with an inherited descriptor would go on holding the lock
    // after this service ended. O_NOFOLLOW refuses a symbolic link in place of the lock file.
    explicit StateLock(const std::string& path)
        : path_(path), fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_ < 0) throw os_failure("ouverture impossible de", path);
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            // The destructor does not run when a constructor throws, so the descriptor is closed
            // here. errno is kept aside because close may overwrite it, and is put back below for
            // os_failure.
            const int error = errno;
            ::close(fd_);
            if (error == EWOULDBLOCK) {
                throw std::runtime_error(fmt::format("un autre faux service le garde déjà (verrou {})", path));
            }
            errno = error;
            throw os_failure("verrouillage impossible de", path);
        }
        // Empties the file of an address left by a run that ended without reaching stop().
        announce("");
    }
    // Closing the descriptor releases the lock; the file itself stays. The system does the same
    // when the process dies, so a crash leaves no stale lock behind.
    ~StateLock() { ::close(fd_); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // The line that says where the service answers; empty while it does not listen.
    void announce(const std::string& base_url) {
        // Truncated first, then written at offset 0, so that a shorter address leaves no tail of a
        // longer one. A failure is only reported: the lock holds without the address line.
        const std::string line = base_url.empty() ? "" : base_url + "\n";
        if (::ftruncate(fd_, 0) != 0 ||
            ::pwrite(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
            std::cerr << fmt::format("faux service: adresse non écrite dans {}: {}\n", path_, std::strerror(errno));
        }
    }

private:
    std::string path_;
    int fd_;
};

// Beside the state file FILE.json: FILE.lock and the contents in FILE.contents/.
std::string beside_state(const std::string& state_file, const char* extension) {
    // The last extension is replaced, not added to: "run/state.json" gives "run/state.lock" and
    // "run/state.contents". Two state files in one folder that differ by extension alone therefore
    // share one lock and one content folder.
    return std::filesystem::path(state_file).replace_extension(extension).string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct FakeDrive::Impl {
    // A registered fault with its two counters: `seen` counts the matching requests met while
    // skipping and after, `applied` those that really got the fault.
    struct ActiveFault {
        Fault fault;
        int seen = 0;
        int applied = 0;
    };
    // What a connection does with one request: the reply and the fault that shapes its delivery.
    struct Plan {
        fake::Reply reply;
        std::optional<Fault> fault;
    };

    // Options reach the models before the kept state is loaded. Without a state file the
    // constructor ends early: `contents` stays null, the drive keeps its in-memory store, and
    // persist() returns at once.
    Impl(FakeDrive& o, FakeDriveOptions opts) : owner(o), options(std::move(opts)) {
        drive.set_part_size(options.part_size);
        drive.set_session_lifetime(options.upload_session_lifetime);
        identity.set_access_token_lifetime(options.access_token_lifetime);
        if (options.state_file.empty()) return;
        try {
            // The lock comes first: a second service on the same state must fail here, before it
            // opens the content folder or load_kept_state deletes contents from it.
            state_lock.emplace(beside_state(options.state_file, ".lock"));
            contents = std::make_shared<fake::ContentStore>(beside_state(options.state_file, ".contents"));
        } catch (const std::exception& e) {
            throw std::runtime_error(fmt::format("faux service: état inutilisable dans {}: {}", options.state_file, e.what()));
        }
        // Must precede load_kept_state, since loading a state of format 1 puts its contents into
        // the store in use at that moment.
        drive.use_content_store(contents);
        load_kept_state();
    }

    // The public methods' lock: what they changed is written to the state file before the lock
    // is released.
    class Locked {
    public:
        explicit Locked(Impl& impl) : impl_(impl), lock_(impl.mutex) {}
        // The body of a destructor runs before its members are destroyed, so persist() still holds
        // `lock_`. It also runs when the public method throws, which saves what had changed until
        // then.
        ~Locked() { impl_.persist(); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        Impl& impl_;
        std::lock_guard<std::mutex> lock_;
    };

    Plan handle(fake::Request req);
    fake::Reply dispatch(const fake::Request& req);
    fake::Reply updates(const fake::Request& req);
    fake::Reply control(const fake::Request& req);
    std::optional<Fault> match_fault(const fake::Request& req);
    void accept();
    // Reads the state file, when there is one, and removes the contents it does not refer to.
    void load_kept_state();
    // Under `mutex`: writes the state file when the kept state changed since it was last written.
    // A failure is told on standard error once and tried again at the next change; the service
    // goes on.
    void persist() noexcept;

    FakeDrive& owner;
    FakeDriveOptions options;
    // Not recursive: code that runs under it must use `identity` and `drive` directly, because a
    // call to a public method of `owner` would lock it again and deadlock.
    mutable std::mutex mutex;  // guards everything below up to `port`
    fake::IdentityProvider identity;
    fake::DriveModel drive;
    // A full copy of the model, so the settings, upload sessions and cursors it holds go back with
    // the tree. Tokens and the user are in `identity` and are not part of it.
    std::optional<fake::DriveModel> saved;  // save_state
    std::vector<ActiveFault> faults;
    std::optional<FakeRelease> release;
    PackageDelivery delivery;
    std::vector<RecordedRequest> log;
    // Rises with each logged request and is not reset when the log is cleared, so an index names
    // one request for the life of the service.
    std::uint64_t next_index = 0;
    std::string base_url;
    std::uint16_t port = 0;
    bool restored = false;  // the state came from the state file
    // Empty means that the file does not match what is in memory, or does not exist yet; the next
    // persist() then writes whatever the revisions are.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> written;  // revisions in the state file
    bool persist_failing = false;
    std::optional<StateLock> state_lock;
    std::shared_ptr<fake::ContentStore> contents;  // beside the state file

    std::mutex lifecycle;  // start and stop
    // Non-null exactly while the service is started; start() and stop() test it to make a repeated
    // call do nothing.
    std::unique_ptr<asio::io_context> ioc;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
};

namespace {

// One client connection: reads requests one after the other (keep-alive), answers each as its
// plan says. All handlers run on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The timer takes the socket's executor, which is the strand made in accept(), so timer and
    // socket handlers never run at the same time and the members need no lock. The reference to
    // Impl holds because stop() destroys the connections before Impl goes away.
    Connection(tcp::socket socket, FakeDrive::Impl& impl)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), impl_(impl) {}

    // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns
    // the object. From here on the pending handler holds that pointer, and the connection ends
    // when no handler is left.
    void start() { read_header(); }

private:
    void read_header() {
        // A parser serves one message, so a new one is made for each request. `buffer_` is kept:
        // it may already hold the first bytes of the next request if the client sent several in a
        // row.
        parser_.emplace();
        parser_->body_limit(impl_.options.max_request_body);
        parser_->header_limit(64 * 1024);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        // A declared length over the limit is refused as soon as the header is read.
        if (ec == http::error::body_limit) return on_request(ec);
        if (ec) return close();
        auto& msg = parser_->get();
        // Clients that announce a body and wait for leave to send it would otherwise stall.
        if (!parser_->is_done() && fake::iequals(sv(msg[http::field::expect]), "100-continue")) {
            // Static, because the write goes on after this function has returned and its bytes
            // must still exist.
            static const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(socket_, asio::buffer(continue_line),
                              [self = shared_from_this()](beast::error_code wec, std::size_t) {
                                  if (wec) return self->close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_request(ec);
        });
    }

    // Receives the outcome of the body read, and also a length refused from the header alone. It
    // turns the Beast message into a plain Request, has Impl::handle answer it on this thread, and
    // sends the result. A request refused for its size does not reach handle(), so it is neither
    // logged nor matched against faults.
    void on_request(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            // The rest of the refused body is still on its way and would be read as the next
            // request, so the connection must end; finish() then goes through linger().
            keep_alive_ = false;
            fake::Reply r = fake::error_reply(413, "corps de requête trop volumineux");
            return send(FakeDrive::Impl::Plan{std::move(r), std::nullopt});
        }
        if (ec) return close();
        auto msg = parser_->release();
        fake::Request req;
        req.method = std::string(sv(msg.method_string()));
        const std::string target(sv(msg.target()));
        // "/a/b?x=1" gives path "/a/b" and query "x=1". Without a question mark `q` is npos, and
        // substr(0, npos) yields the whole target.
        const auto q = target.find('?');
        req.path = target.substr(0, q);
        req.query = q == std::string::npos ? "" : target.substr(q + 1);
        for (const auto& field : msg) req.headers.emplace_back(std::string(sv(field.name_string())), std::string(sv(field.value())));
        req.body = std::move(msg.body());
        keep_alive_ = msg.keep_alive();
        send(impl_.handle(std::move(req)));
    }

    // Builds the reply as bytes in `out_`, then sends it as the fault wants. The lambdas may
    // capture a bare `this`: write_range either calls them at once or keeps the connection alive
    // until it does.
    void send(FakeDrive::Impl::Plan plan) {
        serialise(std::move(plan.reply), plan.fault ? plan.fault->framing : BodyFraming::Length,
                  plan.fault ? plan.fault->chunk_bytes : 1024);
        if (!plan.fault) return write_range(0, out_.size(), [this] { finish(); });
        fault_ = std::move(*plan.fault);
        switch (fault_.kind) {
        case FaultKind::Drop:
            // Counted from the first byte of the status line, not of the body: 0 closes without an
            // answer, and a small number cuts the reply inside its headers.
            return write_range(0, std::min(fault_.after_bytes, out_.size()), [this] { close(); });
        case FaultKind::Stall:
            // Nothing has been sent yet at this point. With a delay the full reply follows after
            // it; with none the timer is set to a time it does not reach, and the client waits
            // until it gives up or the service stops.
            if (fault_.delay.count() > 0) {
                timer_.expires_after(fault_.delay);
            } else {
                timer_.expires_at(asio::steady_timer::time_point::max());
            }
            timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->close();
                self->write_range(0, self->out_.size(), [s = self.get()] { s->finish(); });
            });
            return;
        case FaultKind::SlowBody:
            // The headers leave at once and in one piece; only the body is slowed down.
            return write_range(0, header_size_, [this] { slow_step(header_size_); });
        case FaultKind::StallBody: {
            // Here `after_bytes` counts from the end of the headers. With headers of 200 bytes and
            // after_bytes 1000, bytes 0 to 1199 go out, then the pause, then the rest from 1200. A
            // value beyond the body is cut to the end of the reply, so the pause comes after its
            // last byte.
            const std::size_t sent = std::min(out_.size(), header_size_ + fault_.after_bytes);
            return write_range(0, sent, [this, sent] {
                if (fault_.delay.count() > 0) {
                    timer_.expires_after(fault_.delay);
                } else {
                    timer_.expires_at(asio::steady_timer::time_point::max());
                }
                timer_.async_wait([self = shared_from_this(), sent](beast::error_code ec) {
                    if (ec) return self->close();
                    self->write_range(sent, self->out_.size(), [s = self.get()] { s->finish(); });
                });
            });
        }
        case FaultKind::Respond:
        // Both act before this point, in handle(): one supplies the reply, the other removes the
        // Range header. Delivery is ordinary.
        case FaultKind::IgnoreRange:
            return write_range(0, out_.size(), [this] { finish(); });
        }
    }

    // Waits, sends one piece, and calls itself for the next. A body of 2500 bytes with chunk_bytes
    // 1024 goes out as 1024, 1024 and 452 bytes, each after one delay, and the fourth call finds
    // nothing left and finishes. The steps count the bytes of `out_`, so with chunked framing they
    // need not fall on chunk borders.
    void slow_step(std::size_t from) {
        if (from >= out_.size()) return finish();
        timer_.expires_after(fault_.delay);
        timer_.async_wait([self = shared_from_this(), from](beast::error_code ec) {
            if (ec) return self->close();
            const std::size_t to = std::min(self->out_.size(), from + self->fault_.chunk_bytes);
            self->write_range(from, to, [s = self.get(), to] { s->slow_step(to); });
        });
    }

    // Writes out_[from, to) and then runs `next`, which may rely on this object being alive.
    template <class Next>
    void write_range(std::size_t from, std::size_t to, Next next) {
        // An empty range runs `next` without a write, as for a fault that sends nothing or a reply
        // without a body.
        if (from >= to) return next();
        asio::async_write(socket_, asio::buffer(out_.data() + from, to - from),
                          [self = shared_from_this(), next](beast::error_code ec, std::size_t) mutable {
                              if (ec) return self->close();
                              next();
                          });
    }

    // Writes the whole reply into `out_` as text, so that send() can cut, pause or slow it at a
    // chosen byte, and sets `header_size_` to where the body begins. It also settles
    // `keep_alive_`, which finish() reads once the bytes are out.
    void serialise(fake::Reply reply, BodyFraming framing, std::size_t chunk_bytes) {
        http::response<http::string_body> res;
        res.version(11);
        res.result(reply.status);
        res.set(http::field::server, "zorvik-fake-drive");
        std::optional<std::string> content_length;
        for (auto& [k, v] : reply.headers) {
            // Held back until after prepare_payload, which sets the true length and would replace
            // this one.
            if (fake::iequals(k, "Content-Length")) {
                content_length = v;
            } else {
                // insert and not set, so that a header given twice is sent twice.
                res.insert(k, v);
            }
        }
        const unsigned s = reply.status;
        // HTTP gives these statuses no body; bytes sent after the headers would be taken for the
        // start of the next reply.
        if (s < 200 || s == 204 || s == 304) reply.body.clear();
        // An announced 120 for a body of 100 bytes is a mismatch: the client waits for 20 more and
        // sees the connection end. If the numbers agree the connection can be used again.
        const bool mismatched = content_length && *content_length != std::to_string(reply.body.size());
        keep_alive_ = keep_alive_ && !reply.close && !mismatched;
        if (framing != BodyFraming::Length) return serialise_unsized(std::move(res), std::move(reply.body), framing, chunk_bytes);
        res.body() = std::move(reply.body);
        res.keep_alive(keep_alive_);
        res.prepare_payload();
        // After prepare_payload, because switching to chunked removes the Content-Length that it
        // has just set.
        if (reply.chunked) res.chunked(true);
        // A test may announce a length that the body does not have; the connection then ends
        // with the reply, since its framing is broken on purpose.
        if (content_length) res.set(http::field::content_length, *content_length);
        std::ostringstream os;
        os << res;
        out_ = os.str();
        // The first blank line ends the headers; 4 is its length, so `header_size_` is the
        // position of the first body byte.
        const auto end = out_.find("\r\n\r\n");
        header_size_ = end == std::string::npos ? out_.size() : end + 4;
    }

    // A reply without Content-Length: chunked, or ended by closing the connection.
    void serialise_unsized(http::response<http::string_body> res, std::string body, BodyFraming framing,
                           std::size_t chunk_bytes) {
        // Without a length or chunks only the end of the connection tells the client that the body
        // is complete, so it cannot be kept open. This must be settled before the Connection
        // header is written below.
        if (framing == BodyFraming::Close) keep_alive_ = false;
        out_ = fmt::format("HTTP/1.1 {} {}\r\n", res.result_int(), sv(res.reason()));
        for (const auto& field : res) out_ += fmt::format("{}: {}\r\n", sv(field.name_string()), sv(field.value()));
        if (framing == BodyFraming::Chunked) out_ += "Transfer-Encoding: chunked\r\n";
        out_ += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        header_size_ = out_.size();
        if (framing == BodyFraming::Close) {
            out_ += body;
            return;
        }
        // Each chunk is its size in hexadecimal, the bytes, and a line end. A body of 2500 bytes
        // with chunk_bytes 1024 gives the sizes 400, 400 and 1c4. An empty body skips the loop,
        // and the zero chunk after it ends the reply.
        for (std::size_t at = 0; at < body.size(); at += chunk_bytes) {
            const std::size_t n = std::min(chunk_bytes, body.size() - at);
            out_ += fmt::format("{:x}\r\n", n);
            out_.append(body, at, n);
            out_ += "\r\n";
        }
        out_ += "0\r\n\r\n";
    }

    // Runs after the last byte of a complete reply. The next request is read only now, so `out_`
    // and `fault_` are not overwritten while they are still in use.
    void finish() {
        if (keep_alive_) return read_header();
        linger();
    }

    // Closing with unread input makes the peer's system reset the connection, which can destroy
    // the reply before the peer reads it (a refused body still on its way, for instance). So the
    // reply is ended with our half of the connection, and input is drained for a moment first.
    void linger() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        // Bounds the drain: a client that goes on sending, or does not close its side, is cut off
        // after two seconds.
        timer_.expires_after(std::chrono::seconds(2));
        timer_.async_wait([self = shared_from_this()](beast::error_code tec) {
            // An error here means that close() has cancelled the timer, so the connection is
            // already closed.
            if (!tec) self->close();
        });
        drain();
    }

    // Reads and discards until the peer closes or the timer closes the socket; both end the
    // pending read with an error and lead to close().
    void drain() {
        socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    // May run twice for one connection, for instance from the timer and then from the read that it
    // aborted; the second run has no effect. Cancelling the timer wakes its handler, which
    // releases its hold on the object.
    void close() {
        beast::error_code ec;
        timer_.cancel();
        socket_.close(ec);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    // The reply being sent. Asynchronous writes point into it, so it must not change until the
    // last of them has completed.
    std::string out_;
    std::array<char, 16 * 1024> scratch_{};
    std::size_t header_size_ = 0;
    bool keep_alive_ = true;
    Fault fault_;
    FakeDrive::Impl& impl_;
};

}  // namespace

// Takes one connection at a time and starts again after each. Every socket gets a strand of its
// own, so connections run in parallel on the threads while the handlers of one stay in order. A
// failed accept is passed over, unless the acceptor was closed or the operation aborted.
void FakeDrive::Impl::accept() {
    acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec) std::make_shared<Connection>(std::move(socket), *this)->start();
        accept();
    });
}

// Finds the first registered fault that fits and counts the request against it. Must run under
// `mutex`. Faults are tried in the order they were injected, and those after the one that applies
// do not count this request.
std::optional<Fault> FakeDrive::Impl::match_fault(const fake::Request& req) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!it->fault.method.empty() && it->fault.method != req.method) continue;
        if (!fake::glob_match(it->fault.path, req.path)) continue;
        // With skip 1 and times 2, the first matching request only raises `seen` to 1 and passes,
        // the second and third get the fault, and the third removes it. A request that is skipped
        // here can still meet a later fault in the list.
        if (it->seen++ < it->fault.skip) continue;
        Fault applied = it->fault;
        // A negative `times` keeps the fault until clear_faults(). The copy was taken above
        // because erase destroys the element, and returning right after it means the invalid
        // iterator is not used again.
        if (it->fault.times >= 0 && ++it->applied >= it->fault.times) faults.erase(it);
        return applied;
    }
    return std::nullopt;
}

// Takes a request from log entry to reply in separate steps under `mutex`: log it and pick the
// fault, produce the reply, then note the status in the log. The lock is released between them, so
// two simultaneous requests may be served in another order than their indices. Must be called
// without the lock.
FakeDrive::Impl::Plan FakeDrive::Impl::handle(fake::Request req) {
    // Answered before logging and matching, so control commands do not appear among the recorded
    // requests and do not use up faults. With `control_http` off the path falls through to
    // dispatch like any other.
    if (req.path.starts_with(kControlPrefix) && options.control_http) return Plan{control(req), std::nullopt};

    std::optional<Fault> fault;
    std::uint64_t index = 0;
    {
        std::lock_guard lock(mutex);
        RecordedRequest rec;
        rec.index = index = next_index++;
        rec.method = req.method;
        rec.path = req.path;
        rec.query = req.query;
        rec.headers = req.headers;
        rec.body_size = req.body.size();
        rec.body_head = req.body.substr(0, kBodyHead);
        // Under the same lock as the index, so `skip` and `times` count requests in the order the
        // log shows them.
        fault = match_fault(req);
        rec.faulted = fault.has_value();
        // Drops a tenth at a time: at 100,000 records the oldest 10,000 go, and the costly shift
        // of the vector then comes once in 10,000 requests instead of with each one.
        if (log.size() >= kMaxLogged) log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(kMaxLogged / 10));
        log.push_back(std::move(rec));
    }

    fake::Reply reply;
    // The canned answer replaces the service: dispatch is not called, so the request changes
    // nothing in the drive or the tokens.
    if (fault && fault->kind == FaultKind::Respond) {
        reply.status = fault->status;
        reply.headers = fault->headers;
        reply.body = fault->body;
        const bool typed = std::any_of(reply.headers.begin(), reply.headers.end(),
                                       [](const auto& h) { return fake::iequals(h.first, "Content-Type"); });
        if (!typed && !reply.body.empty()) reply.headers.emplace_back("Content-Type", "application/json");
    } else {
        if (fault && fault->kind == FaultKind::IgnoreRange) {
            // Only the request given to dispatch loses the header. The log entry was copied
            // earlier and still shows that the client sent a Range.
            std::erase_if(req.headers, [](const auto& h) { return fake::iequals(h.first, "Range"); });
        }
        std::lock_guard lock(mutex);
        try {
            reply = dispatch(req);
        } catch (const std::exception& e) {
            reply = fake::error_reply(500, fmt::format("erreur interne du faux service: {}", e.what()));
        }
        // Before the lock is released and the reply sent, so a client that has its answer finds
        // the change already written, unless writing failed. It runs after an exception too, since
        // part of a change may have been made.
        persist();
    }
    // The delivery setting is turned into a fault of its own so that send() needs no separate
    // case. An injected fault comes first: the two are not combined.
    if (!fault && req.path.starts_with("/drive/packages/") && reply.status == 200) {
        std::lock_guard lock(mutex);
        if (delivery.stall_after) {
            Fault stall;
            stall.kind = FaultKind::StallBody;
            stall.after_bytes = *delivery.stall_after;
            fault = stall;
        }
    }
    {
        std::lock_guard lock(mutex);
        // Other requests may have been logged meanwhile, or the log cleared.
        for (auto it = log.rbegin(); it != log.rend() && it->index >= index; ++it) {
            if (it->index == index) {
                it->status = reply.status;
                break;
            }
        }
    }
    return Plan{std::move(reply), std::move(fault)};
}

// Called from the constructor, before there are threads, so it needs no lock. A file that exists
// but cannot be read stops the service from being built instead of being replaced by an empty
// state.
void FakeDrive::Impl::load_kept_state() {
    const std::string& path = options.state_file;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // `exists` also returns false when the check itself failed, for instance for lack of
        // permission. Taking that for a first start would lead to a new state being written over
        // the old one.
        if (ec) throw std::runtime_error(fmt::format("faux service: état illisible dans {}: {}", path, ec.message()));
        return;  // a first start: the file appears at the first change
    }
    int format = 0;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw os_failure("lecture impossible de", path);
        const json state = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        format = state.at("format").get<int>();
        if (format != 1 && format != kStateFormat) throw std::invalid_argument("format inconnu");
        identity.load_state(state.at("identity"));
        drive.load_state(state.at("drive"), format);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("faux service: état illisible dans {}: {}", path, e.what()));
    }
    restored = true;
    // Contents replaced or deleted while the service ran stay until this point: a snapshot being
    // put back (restore_state) may still refer to them.
    contents->keep_only(drive.content_hashes());
    // Marks the state just read as already written, so the first calls do not rewrite an unchanged
    // file.
    written = std::pair(identity.revision(), drive.revision());
    // A file of format 1 is written again at once in the present format, its contents in their folder.
    if (format != kStateFormat) {
        written.reset();
        persist();
    }
}

// Compares the revisions of both models with those last written, so calls that changed nothing
// cost no write. Must run under `mutex`. It is noexcept because it is called from the destructor
// of Locked, where a failed write must not end the process.
void FakeDrive::Impl::persist() noexcept {
    if (options.state_file.empty()) return;
    const std::pair revisions(identity.revision(), drive.revision());
    if (written == revisions) return;
    try {
        const json state = {{"format", kStateFormat}, {"identity", identity.state()}, {"drive", drive.state()}};
        fake::write_atomically(options.state_file, state.dump());
        // Set only after the write has succeeded. After a failure the old value stays, the
        // revisions still differ, and the next call tries again.
        written = revisions;
        persist_failing = false;
    } catch (const std::exception& e) {
        // The flag keeps a lasting failure to one message; a successful write clears it, so a
        // later failure is told again.
        if (!persist_failing) std::cerr << fmt::format("faux service: état non enregistré: {}\n", e.what());
        persist_failing = true;
    }
}

// Runs under `mutex`.
fake::Reply FakeDrive::Impl::dispatch(const fake::Request& req) {
    const std::string& path = req.path;
    if (path == "/api/v1/auth/config/") {
        if (req.method != "GET") return fake::error_reply(405, "méthode non autorisée");
        return fake::json_reply(200, identity.discovery());
    }
    constexpr std::string_view oidc = fake::IdentityProvider::kEndpointPrefix;
    if (path.starts_with(oidc)) {
        const std::string_view which = std::string_view(path).substr(oidc.size());
        if (which == "auth" && req.method == "GET") return identity.authorize(req);
        if (which == "token" && req.method == "POST") return identity.token(req);
        if (which == "logout" && req.method == "POST") return identity.logout(req);
        if (which == "userinfo" && req.method == "GET") return identity.userinfo(req);
        return fake::error_reply(404, "ressource introuvable");
    }
    if (path == "/drive/latest.json" || path.starts_with("/drive/packages/")) return updates(req);
    constexpr std::string_view api = "/api/v1/";
    if (path.starts_with(api)) {
        auto checked = identity.check_bearer(req);
        if (auto* refusal = std::get_if<fake::Reply>(&checked)) return std::move(*refusal);
        // The last argument is a view into `req.path`: "/api/v1/folders/" is passed on as
        // "folders/".
        return drive.handle(req, std::get<fake::AccessClaims>(checked), std::string_view(path).substr(api.size()));
    }
    return fake::error_reply(404, "ressource introuvable");
}

// The update manifest and the package of the published release. Runs under `mutex`.
fake::Reply FakeDrive::Impl::updates(const fake::Request& req) {
    if (req.method != "GET") return fake::error_reply(405, "méthode non autorisée");
    if (!release) return fake::error_reply(404, "aucune version publiée");
    if (req.path == "/drive/latest.json") {
        json platform = {{"url", base_url + "/drive/packages/" + release->file_name},
                         {"signature", release->signature}};
        return fake::json_reply(200, {{"version", release->version},
                                      {"notes", release->notes ? json(*release->notes) : json(nullptr)},
                                      {"pub_date", "2025-01-01T00:00:00Z"},
                                      {"platforms", {{"linux-x86_64", platform}}}});
    }
    // The file name of the current release is the only one served: once another name is published,
    // the previous address answers 404.
    if (req.path != "/drive/packages/" + release->file_name) return fake::error_reply(404, "paquet inconnu");
    fake::Reply reply;
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    reply.body = release->package;
    if (delivery.length == PackageDelivery::Length::Withheld) reply.chunked = true;
    // serialise() takes this header out and sets it last. An `announced` other than the package
    // size makes it close the connection after the reply.
    if (delivery.length == PackageDelivery::Length::Announced) {
        reply.headers.emplace_back("Content-Length", std::to_string(delivery.announced));
    }
    return reply;
}

// Control over HTTP. Runs without `mutex`: it goes through the public, locking methods.
fake::Reply FakeDrive::Impl::control(const fake::Request& req) {
    // The caller has checked the prefix. Trailing slashes are dropped below, so
    // "/_control/faults/" and "/_control/faults" are the same command.
    std::string route = req.path.substr(kControlPrefix.size());
    while (!route.empty() && route.back() == '/') route.pop_back();
    const std::string& m = req.method;
    const auto q = req.query_params();
    try {
        json body = json::object();
        // PUT commands carry raw bytes (a file's content, an update package).
        if (!req.body.empty() && m != "PUT") {
            body = json::parse(req.body);
            if (!body.is_object()) return fake::error_reply(400, "objet JSON attendu");
        }
        auto space = [&] { return body.value("space", std::string()); };
        auto item_reply = [&](const std::string& id) {
            return fake::json_reply(200, to_json(*owner.item(id)));
        };
        auto ok = [] { return fake::json_reply(200, {{"ok", true}}); };

        if (route == "items" && m == "GET") {
            const auto s = q.find("space");
            const bool trashed = q.contains("trashed") && q.at("trashed") == "1";
            json out = json::array();
            for (const auto& i : owner.items(s == q.end() ? "" : s->second, trashed)) out.push_back(to_json(i));
            return fake::json_reply(200, out);
        }
        if (route.starts_with("items/")) {
            const std::string rest = route.substr(6);
            // "items/42/rename" gives id "42" and action "rename"; "items/42" gives an empty
            // action, which GET answers with the item itself.
            const auto slash = rest.find('/');
            const std::string id = rest.substr(0, slash);
            const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
            // Checked once for the actions below, so an unknown id gets a 404 and not the 400 that
            // an exception would give.
            if (!owner.item(id)) return fake::error_reply(404, "élément inconnu");
            if (action.empty() && m == "GET") return item_reply(id);
            if (action == "content" && m == "GET") {
                fake::Reply r;
                r.headers.emplace_back("Content-Type", "application/octet-stream");
                // An item without content, for which content() returns no value, is answered with
                // an empty body.
                r.body = owner.content(id).value_or("");
                return r;
            }
            if (action == "content" && m == "PUT") {
                owner.edit_file(id, req.body);
                return item_reply(id);
            }
            if (m == "POST") {
                if (action == "rename") owner.rename(id, body.at("name").get<std::string>());
                else if (action == "move") owner.move(id, optional_id(body, "parent"));
                else if (action == "trash") owner.trash(id);
                else if (action == "restore") owner.restore(id);
                else if (action == "role") owner.set_role(id, body.at("role").get<std::string>(), body.value("recursive", false));
                else return fake::error_reply(404, "action inconnue");
                return item_reply(id);
            }
        }
        if (m == "POST" && (route == "folders" || route == "files")) {
            const bool file = route == "files";
            std::string content;
            if (file) {
                if (body.contains("content_base64")) {
                    const auto decoded = fake::base64_decode(body["content_base64"].get<std::string>());
                    if (!decoded) return fake::error_reply(400, "content_base64 invalide");
                    content = *decoded;
                } else {
                    content = body.value("content", std::string());
                }
            }
            std::string id;
            // `path` takes precedence: `parent`, `name` and `mime_type` are then not read.
            if (body.contains("path")) {
                const std::string p = body["path"].get<std::string>();
                id = file ? owner.add_file_at(space(), p, content) : owner.add_folder_at(space(), p);
            } else if (file) {
                id = owner.add_file(space(), optional_id(body, "parent"), body.at("name").get<std::string>(), content,
                                    body.value("mime_type", std::string()));
            } else {
                id = owner.add_folder(space(), optional_id(body, "parent"), body.at("name").get<std::string>());
            }
            fake::Reply r = item_reply(id);
            r.status = 201;
            return r;
        }
        if (m == "POST" && route == "organisations") {
            owner.add_organisation(body.at("slug").get<std::string>(), body.at("name").get<std::string>(),
                                   body.value("default_role", std::string("editor")));
            return ok();
        }
        if (m == "POST" && route == "quota") {
            owner.set_quota(space(), body.at("max_bytes").get<std::int64_t>());
            return ok();
        }
        if (m == "POST" && route == "snapshot") {
            owner.save_state();
            return ok();
        }
        if (m == "POST" && route == "restore") {
            owner.restore_state();
            return ok();
        }
        if (m == "POST" && route == "expire-anchors") {
            owner.expire_anchors(space());
            return ok();
        }
        if (m == "POST" && route == "expire-cursors") {
            owner.expire_cursors();
            return ok();
        }
        if (m == "POST" && route == "expire-upload-sessions") {
            owner.expire_upload_sessions();
            return ok();
        }
        if (m == "POST" && route == "expire-access-tokens") {
            owner.expire_access_tokens();
            return ok();
        }
        if (m == "POST" && route == "revoke-tokens") {
            owner.revoke_tokens();
            return ok();
        }
        if (m == "POST" && route == "tokens") {
            const TokenSet t = owner.issue_tokens(body.value("client_id", std::string("zorvik-desktop")));
            return fake::json_reply(200, {{"access_token", t.access_token},
                                          {"refresh_token", t.refresh_token},
                                          {"expires_in", t.expires_in}});
        }
        if (m == "POST" && route == "user") {
            // Starts from the present user, so fields left out of the body keep their values.
            FakeUser u = owner.user();
            u.sub = body.value("sub", u.sub);
            u.email = body.value("email", u.email);
            u.name = body.value("name", u.name);
            owner.set_user(u);
            return ok();
        }
        if (m == "POST" && route == "deny-authorizations") {
            owner.deny_authorizations(body.value("error", std::string("access_denied")), body.value("count", 1));
            return ok();
        }
        if (m == "POST" && route == "settings") {
            // The settings are applied in turn: if a later one has the wrong type the answer is
            // 400, but those before it already hold.
            if (body.contains("part_size")) owner.set_part_size(body["part_size"].get<std::uint64_t>());
            if (body.contains("access_token_lifetime")) {
                owner.set_access_token_lifetime(std::chrono::seconds(body["access_token_lifetime"].get<std::int64_t>()));
            }
            if (body.contains("allow_duplicate_names")) owner.allow_duplicate_names(body["allow_duplicate_names"].get<bool>());
            return ok();
        }
        if (route == "faults" && m == "POST") {
            owner.inject_fault(fault_from_json(body));
            return ok();
        }
        if (route == "faults" && m == "DELETE") {
            owner.clear_faults();
            return ok();
        }
        if (route == "updates" && m == "POST") {
            const auto package = fake::base64_decode(body.at("package_base64").get<std::string>());
            if (!package) return fake::error_reply(400, "package_base64 invalide");
            // The release is put together in full before it is published, so a missing field
            // leaves the previous one in place.
            FakeRelease release;
            release.version = body.at("version").get<std::string>();
            if (const auto notes = body.find("notes"); notes != body.end() && !notes->is_null()) {
                release.notes = notes->get<std::string>();
            }
            release.file_name = body.at("file_name").get<std::string>();
            release.package = *package;
            release.signature = body.at("signature").get<std::string>();
            owner.publish_release(std::move(release));
            return ok();
        }
        if (route == "updates" && m == "PUT") {
            // The same with the package as the raw body: packages of tens of megabytes need no
            // encoding, and the release stays the previous one until the whole body has arrived.
            auto parameter = [&q](const char* name) -> std::optional<std::string> {
                const auto found = q.find(name);
                return found == q.end() ? std::nullopt : std::optional(found->second);
            };
            const auto version = parameter("version");
            const auto file_name = parameter("file_name");
            const auto signature = parameter("signature");
            if (!version || !file_name || !signature) {
                return fake::error_reply(400, "version, file_name et signature sont requis");
            }
            // Positional initialisation: the order must follow the members of FakeRelease, several
            // of which are strings, so a swap could compile unnoticed.
            owner.publish_release(FakeRelease{*version, parameter("notes"), *file_name, req.body, *signature});
            return ok();
        }
        if (route == "updates" && m == "DELETE") {
            owner.withdraw_release();
            return ok();
        }
        if (route == "updates/delivery" && m == "POST") {
            // Starts from the defaults, not from the setting in force: a field left out of the
            // body goes back to its default.
            PackageDelivery delivery;
            const std::string length = body.value("length", std::string("exact"));
            if (length == "withheld") {
                delivery.length = PackageDelivery::Length::Withheld;
            } else if (length == "announced") {
                delivery.length = PackageDelivery::Length::Announced;
                delivery.announced = body.at("announced").get<std::uint64_t>();
            } else if (length != "exact") {
                return fake::error_reply(400, "longueur inconnue : " + length);
            }
            if (const auto stall = body.find("stall_after"); stall != body.end() && !stall->is_null()) {
                delivery.stall_after = stall->get<std::size_t>();
            }
            owner.set_package_delivery(delivery);
            return ok();
        }
        if (route == "requests" && m == "GET") {
            json out = json::array();
            for (const auto& r : owner.requests()) out.push_back(to_json(r));
            return fake::json_reply(200, out);
        }
        if (route == "requests" && m == "DELETE") {
            owner.clear_requests();
            return ok();
        }
        if (route == "state" && m == "GET") {
            return fake::json_reply(200, {{"base_url", owner.base_url()},
                                          {"active_sessions", owner.active_sessions()},
                                          {"upload_sessions", owner.upload_session_count()}});
        }
        return fake::error_reply(404, "commande de contrôle inconnue");
    } catch (const std::exception& e) {
        return fake::error_reply(400, e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Public interface

FakeDrive::FakeDrive(FakeDriveOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

// The threads must be joined before `impl_` is destroyed: they use it, and destroying a joinable
// std::thread ends the process.
FakeDrive::~FakeDrive() { stop(); }

// Listens, publishes the address, then starts the threads. Does nothing if already started. On
// failure it takes everything down again, so a later call can try afresh; a port already in use
// has its own exception type so that callers can tell it apart.
void FakeDrive::start() {
    std::lock_guard life(impl_->lifecycle);
    if (impl_->ioc) return;
    auto& o = impl_->options;
    try {
        impl_->ioc = std::make_unique<asio::io_context>(std::max(1, o.threads));
        const auto address = asio::ip::make_address(o.address);
        const tcp::endpoint endpoint(address, o.port);
        impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->ioc);
        impl_->acceptor->open(endpoint.protocol());
        // Lets the service take a fixed port again soon after a stop, while old connections on it
        // are still in the TIME_WAIT state.
        impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
        impl_->acceptor->bind(endpoint);
        impl_->acceptor->listen();
        // With port 0 the system picks a free one, so the real number has to be read back from the
        // socket.
        const auto bound = impl_->acceptor->local_endpoint().port();
        const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        {
            // Done before a thread runs, so the first request already finds the final base address
            // in the identity provider and in the update manifest.
            std::lock_guard lock(impl_->mutex);
            impl_->port = bound;
            impl_->base_url = fmt::format("http://{}:{}", host, bound);
            impl_->identity.set_base_url(impl_->base_url);
            if (impl_->state_lock) impl_->state_lock->announce(impl_->base_url);
        }
    } catch (const std::exception& e) {
        // The acceptor goes first because it is registered with the context; the null context
        // marks the service as not started.
        impl_->acceptor.reset();
        impl_->ioc.reset();
        const std::string message = fmt::format("faux service: écoute impossible sur {}:{}: {}", o.address, o.port, e.what());
        const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
        if (system != nullptr && system->code() == asio::error::address_in_use) throw AddressInUse(message);
        throw std::runtime_error(message);
    }
    // Posted before the threads start: io_context::run returns as soon as there is no work, so
    // without a pending accept they would end at once.
    impl_->accept();
    for (int i = 0; i < std::max(1, o.threads); ++i) {
        impl_->threads.emplace_back([io = impl_->ioc.get()] { io->run(); });
    }
}

// Stops the context, joins, then frees. `mutex` is not held during the join, because a request
// still being handled may be waiting for it. Must not be called from a service thread, which would
// then join itself. `base_url` and `port` keep their last values.
void FakeDrive::stop() {
    std::lock_guard life(impl_->lifecycle);
    if (!impl_->ioc) return;
    impl_->ioc->stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    // Destroying the context destroys the pending handlers and with them every connection.
    impl_->acceptor.reset();
    impl_->ioc.reset();
    std::lock_guard lock(impl_->mutex);
    if (impl_->state_lock) impl_->state_lock->announce("");
}

std::string FakeDrive::base_url() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->base_url;
}

std::uint16_t FakeDrive::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

bool FakeDrive::restored_state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->restored;
}

// Opens each method that uses `identity`, `drive` or other guarded state and may have to save it.
// A returned value is built before `lock_` is destroyed, so it is copied out while the mutex is
// still held.
#define FAKE_LOCKED Impl::Locked lock_(*impl_)

void FakeDrive::set_user(FakeUser user) {
    FAKE_LOCKED;
    impl_->identity.set_user(std::move(user));
}
FakeUser FakeDrive::user() const {
    FAKE_LOCKED;
    return impl_->identity.user();
}
void FakeDrive::deny_authorizations(std::string error, int count) {
    FAKE_LOCKED;
    impl_->identity.deny_authorizations(std::move(error), count);
}
void FakeDrive::set_discovery(std::optional<nlohmann::json> config) {
    FAKE_LOCKED;
    impl_->identity.set_discovery_override(std::move(config));
}
nlohmann::json FakeDrive::discovery() const {
    FAKE_LOCKED;
    return impl_->identity.discovery();
}
std::string FakeDrive::issuer() const {
    FAKE_LOCKED;
    return impl_->identity.issuer();
}
TokenSet FakeDrive::issue_tokens(const std::string& client_id) {
    FAKE_LOCKED;
    return impl_->identity.issue_tokens(client_id, "openid profile email offline_access");
}
void FakeDrive::set_access_token_lifetime(std::chrono::seconds lifetime) {
    FAKE_LOCKED;
    impl_->identity.set_access_token_lifetime(lifetime);
}
void FakeDrive::expire_access_tokens() {
    FAKE_LOCKED;
    impl_->identity.expire_access_tokens();
}
void FakeDrive::revoke_tokens() {
    FAKE_LOCKED;
    impl_->identity.revoke_all();
}
std::size_t FakeDrive::active_sessions() const {
    FAKE_LOCKED;
    return impl_->identity.active_sessions();
}

void FakeDrive::add_organisation(const std::string& slug, const std::string& name, const std::string& default_role) {
    FAKE_LOCKED;
    impl_->drive.add_organisation(slug, name, default_role);
}
void FakeDrive::set_quota(const std::string& space, std::int64_t max_bytes) {
    FAKE_LOCKED;
    impl_->drive.set_quota(space, max_bytes);
}
void FakeDrive::allow_duplicate_names(bool allow) {
    FAKE_LOCKED;
    impl_->drive.allow_duplicate_names(allow);
}

std::string FakeDrive::add_folder(const std::string& space, const std::optional<std::string>& parent,
                                  const std::string& name) {
    FAKE_LOCKED;
    return impl_->drive.add_folder(space, parent, name);
}
std::string FakeDrive::add_file(const std::string& space, const std::optional<std::string>& parent,
                                const std::string& name, std::string content, const std::string& mime_type) {
    FAKE_LOCKED;
    return impl_->drive.add_file(space, parent, name, std::move(content), mime_type);
}
// The presence of a content is what makes a file: an empty string gives an empty file, while
// add_folder_at passes nullopt for a folder.
std::string FakeDrive::add_file_at(const std::string& space, const std::string& path, std::string content) {
    FAKE_LOCKED;
    return impl_->drive.add_at(space, path, std::move(content));
}
std::string FakeDrive::add_folder_at(const std::string& space, const std::string& path) {
    FAKE_LOCKED;
    return impl_->drive.add_at(space, path, std::nullopt);
}
void FakeDrive::edit_file(const std::string& id, std::string content) {
    FAKE_LOCKED;
    impl_->drive.edit_file(id, std::move(content));
}
void FakeDrive::rename(const std::string& id, const std::string& name) {
    FAKE_LOCKED;
    impl_->drive.rename(id, name);
}
void FakeDrive::move(const std::string& id, const std::optional<std::string>& parent) {
    FAKE_LOCKED;
    impl_->drive.move(id, parent);
}
void FakeDrive::trash(const std::string& id) {
    FAKE_LOCKED;
    impl_->drive.trash(id);
}
void FakeDrive::restore(const std::string& id) {
    FAKE_LOCKED;
    impl_->drive.restore(id);
}
void FakeDrive::set_role(const std::string& id, const std::string& role, bool recursive) {
    FAKE_LOCKED;
    impl_->drive.set_role(id, role, recursive);
}

std::optional<FakeItem> FakeDrive::item(const std::string& id) const {
    FAKE_LOCKED;
    return impl_->drive.item(id);
}
std::optional<std::string> FakeDrive::content(const std::string& id) const {
    FAKE_LOCKED;
    return impl_->drive.content(id);
}
std::vector<FakeItem> FakeDrive::items(const std::string& space, bool include_trashed) const {
    FAKE_LOCKED;
    return impl_->drive.items(space, include_trashed);
}
std::optional<std::string> FakeDrive::find(const std::string& space, const std::string& path) const {
    FAKE_LOCKED;
    return impl_->drive.find(space, path);
}

// Replaces an earlier snapshot. The copied model shares its content store with the live one
// through a shared_ptr, so contents are not duplicated, but they must stay in the store as long as
// the snapshot may be put back.
void FakeDrive::save_state() {
    FAKE_LOCKED;
    impl_->saved = impl_->drive;
}

void FakeDrive::restore_state() {
    FAKE_LOCKED;
    if (!impl_->saved) throw std::logic_error("aucun état enregistré");
    // Copied, not moved, so the same snapshot can be restored several times.
    impl_->drive = *impl_->saved;
    // Going by the numbers alone, persist() could take a different tree for the one already in the
    // file, since a revision can come round again after the restore. Emptying `written` makes the
    // write certain, and it happens as this method returns.
    impl_->written.reset();  // the revisions went back with the tree
}

void FakeDrive::expire_anchors(const std::string& space) {
    FAKE_LOCKED;
    impl_->drive.expire_anchors(space);
}
void FakeDrive::expire_cursors() {
    FAKE_LOCKED;
    impl_->drive.expire_cursors();
}
void FakeDrive::expire_upload_sessions() {
    FAKE_LOCKED;
    impl_->drive.expire_upload_sessions();
}
std::size_t FakeDrive::upload_session_count() const {
    FAKE_LOCKED;
    return impl_->drive.upload_session_count();
}
void FakeDrive::set_part_size(std::uint64_t bytes) {
    FAKE_LOCKED;
    impl_->drive.set_part_size(bytes);
}

void FakeDrive::inject_fault(Fault fault) {
    // Only this kind puts `status` on the wire, where a status line has room for three digits.
    // Refusing it here reports the mistake to the caller rather than in the middle of a
    // connection.
    if (fault.kind == FaultKind::Respond && (fault.status < 100 || fault.status > 999)) {
        throw std::invalid_argument(fmt::format("statut HTTP impossible: {}", fault.status));
    }
    // Applied here as well because callers in C++ do not go through fault_from_json.
    fault.chunk_bytes = std::max<std::size_t>(1, fault.chunk_bytes);
    FAKE_LOCKED;
    impl_->faults.push_back(Impl::ActiveFault{std::move(fault)});
}
void FakeDrive::publish_release(FakeRelease release) {
    // The name becomes the last segment of /drive/packages/, so a slash would change the path and
    // an empty name would leave none. Checked before the lock, with the previous release
    // untouched.
    if (release.file_name.empty() || release.file_name.find('/') != std::string::npos) {
        throw std::invalid_argument("nom de paquet invalide: " + release.file_name);
    }
    FAKE_LOCKED;
    impl_->release = std::move(release);
}
void FakeDrive::withdraw_release() {
    FAKE_LOCKED;
    impl_->release.reset();
}
// Kept apart from the release: it also holds for releases published later, until it is set again.
void FakeDrive::set_package_delivery(PackageDelivery delivery) {
    FAKE_LOCKED;
    impl_->delivery = delivery;
}
void FakeDrive::clear_faults() {
    FAKE_LOCKED;
    impl_->faults.clear();
}
// Returns a copy, so the caller can go through it while requests go on. A request still being
// answered is already in it, without its final status.
std::vector<RecordedRequest> FakeDrive::requests() const {
    FAKE_LOCKED;
    return impl_->log;
}
// The numbering goes on from where it was, so a request in progress cannot write its status into a
// newer record.
void FakeDrive::clear_requests() {
    FAKE_LOCKED;
    impl_->log.clear();
}

#undef FAKE_LOCKED

}  // namespace zorvik::testing
