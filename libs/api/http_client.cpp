/*
 * Sends HTTP requests through libcurl and hands back each reply while its body is still arriving.
 * A request collects its parts; sending it creates a transfer that borrows a multi handle from the
 * client's pool, runs until the final headers are in and then becomes the response's body stream.
 * After that the exchange advances only when the reader asks for a chunk: libcurl's callbacks fill
 * a buffer and the reader empties it. The transfer keeps the client's settings and pool alive and
 * returns the handle when destroyed. Redirect targets are checked as headers arrive, before
 * libcurl follows them.
 */
#include "api/http_client.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/url.hpp"

namespace zorvik::api {

namespace detail {
// Generated at build time from the Mozilla root list (mozilla_roots.cpp).
extern const char kMozillaRoots[];
extern const std::size_t kMozillaRootsSize;
}  // namespace detail

std::string_view compiled_root_certificates() {
    return std::string_view(detail::kMozillaRoots, detail::kMozillaRootsSize);
}

std::string_view method_name(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get:
            return "GET";
        case HttpMethod::Head:
            return "HEAD";
        case HttpMethod::Post:
            return "POST";
        case HttpMethod::Put:
            return "PUT";
        case HttpMethod::Patch:
            return "PATCH";
        case HttpMethod::Delete:
            return "DELETE";
    }
    return "GET";
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        // strchr also finds the terminator of its list, so a NUL byte passes the first test and
        // needs its own.
        if (!tchar || c == 0) return false;
    }
    return true;
}

// Refuses CR, LF and NUL, with which a value could end its line and begin another; tab, space and
// bytes from 0x80 up pass.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string encode_request_url(std::string_view url) {
    // Scheme, user information and host stay as written; what follows the authority is
    // percent-encoded where a byte cannot stand in a URL.
    std::size_t start = 0;
    // Without "://" start stays 0 and the whole text is encoded.
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        start = url.find_first_of("/?#", scheme_end + 3);
        if (start == std::string_view::npos) return std::string(url);
    }
    std::string out(url.substr(0, start));
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : url.substr(start)) {
        // '%' is left alone, so escapes already present are not doubled: "/a b%20c" becomes
        // "/a%20b%20c".
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

namespace {

bool loopback_http(const ParsedUrl& url) {
    return url.scheme == "http" && url.host && is_loopback_host(*url.host);
}

// What the URL rules drop before an address: C0 controls and the space.
constexpr std::string_view kLeadingBlanks{
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20",
    33};

}  // namespace

// Accepts https to any host or plain http to a loopback host, and refuses addresses with user
// information. The checks on the raw text drop spellings that parse_url and libcurl read
// differently, since one decides and the other connects.
bool fetch_address_allowed(std::string_view url) {
    // libcurl takes "http://127.0.0.1\@evil.example" for the user "127.0.0.1\" at evil.example,
    // where the URL rules read '\' as '/' and see the loopback host.
    if (url.find('\\') != std::string_view::npos) return false;
    auto parsed = parse_url(url);
    if (!parsed || !parsed->host || parsed->host->empty()) return false;
    if (!parsed->username.empty() || !parsed->password.empty()) return false;
    // "https:evil.example" is https://evil.example/ by the URL rules; libcurl reads "https" as a
    // host name there ("https:443" is plain http to the host "https").
    const std::string_view text = url.substr(std::min(url.find_first_not_of(kLeadingBlanks), url.size()));
    if (!text.substr(std::min(parsed->scheme.size(), text.size())).starts_with("://")) return false;
    return parsed->scheme == "https" || loopback_http(*parsed);
}

bool redirect_allowed(std::string_view from_url, std::string_view target_url) {
    if (!fetch_address_allowed(target_url)) return false;
    // The dereference below needs no check: fetch_address_allowed has just parsed the same text.
    auto target = parse_url(target_url);
    if (target->scheme == "https") return true;
    // Plain http only from one loopback address to another: never a downgrade from https.
    auto from = parse_url(from_url);
    return from && loopback_http(*from);
}

// ---------------------------------------------------------------------------------------
// Shared client state

namespace {

// Runs libcurl's process-wide setup once, however many clients are created and on whatever
// threads. It has to come before the first handle is made.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            spdlog::critical("initialisation de libcurl impossible");
            std::abort();
        }
    });
}

// Idle multi handles, each keeping the connections it opened for the next request.
class MultiPool {
  public:
    // Runs when the last owner of the pool is gone. A transfer is such an owner through its
    // client, so no handle is still lent out here.
    ~MultiPool() {
        for (CURLM* m : idle_) curl_multi_cleanup(m);
    }
    CURLM* take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                // The handle returned last goes out first, as its connections are the likeliest to
                // be still open.
                CURLM* m = idle_.back();
                idle_.pop_back();
                return m;
            }
        }
        // Outside the lock, so creating a handle does not hold up other threads.
        CURLM* m = curl_multi_init();
        if (m == nullptr) {
            spdlog::critical("libcurl: création d'un client HTTP impossible");
            std::abort();
        }
        return m;
    }
    // The handle must have no easy handle attached any more. At most eight stay idle; a ninth is
    // closed together with its connections.
    void give_back(CURLM* m) {
        std::lock_guard lock(mu_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(m);
            return;
        }
        curl_multi_cleanup(m);
    }

  private:
    static constexpr std::size_t kMaxIdle = 8;
    std::mutex mu_;
    std::vector<CURLM*> idle_;
};

}  // namespace

// Requests and transfers hold this as const: the settings no longer change, while the pool behind
// its pointer can still be used.
struct HttpClientShared {
    HttpClientSettings settings;
    std::shared_ptr<MultiPool> pool = std::make_shared<MultiPool>();
};

HttpClient::HttpClient(HttpClientSettings settings) {
    global_init();
    if (!settings.root_certificates) {
        // One copy of the compiled list serves every client that brings none of its own; it is
        // shared by pointer.
        static const auto compiled = std::make_shared<const std::string>(compiled_root_certificates());
        settings.root_certificates = compiled;
    }
    auto shared = std::make_shared<HttpClientShared>();
    shared->settings = std::move(settings);
    shared_ = std::move(shared);
}

const HttpClientSettings& HttpClient::settings() const {
    return shared_->settings;
}

HttpRequest HttpClient::request(HttpMethod method, std::string url) const {
    return HttpRequest(shared_, method, std::move(url));
}

HttpClientBuilder& HttpClientBuilder::timeout(std::optional<std::chrono::milliseconds> limit) {
    settings_.timeout = limit;
    return *this;
}

HttpClientBuilder& HttpClientBuilder::read_timeout(std::optional<std::chrono::milliseconds> limit) {
    settings_.read_timeout = limit;
    return *this;
}

#ifdef ZORVIK_TEST_HOOKS
// Adds to the roots already chosen, or to the compiled list when there are none, since setting
// root_certificates replaces that list. The line break keeps two PEM blocks apart.
HttpClientBuilder& HttpClientBuilder::add_test_root_certificate(const std::string& pem) {
    std::string roots(settings_.root_certificates ? *settings_.root_certificates
                                                  : std::string(compiled_root_certificates()));
    roots += '\n';
    roots += pem;
    settings_.root_certificates = std::make_shared<const std::string>(std::move(roots));
    return *this;
}
#endif

HttpClient HttpClientBuilder::build() const {
    // Copies the settings, so the builder can be used further; each client built starts with a
    // pool of its own.
    return HttpClient(settings_);
}

// ---------------------------------------------------------------------------------------
// One exchange on libcurl's multi interface, driven by whoever reads the reply, so that the
// body arrives chunk by chunk and never piles up beyond a small buffer.

namespace {

constexpr std::string_view kHeadersCutText = "réponse interrompue avant la fin de ses en-têtes";

// One request and its reply. The calls go setup, start, then next_chunk until an empty chunk or an
// error; libcurl's callbacks run inside these calls, on the caller's thread. libcurl keeps
// pointers to this object and its members, so it must stay at one address until it is destroyed.
class Transfer {
  public:
    Transfer(std::shared_ptr<const HttpClientShared> client) : client_(std::move(client)) {
        multi_ = client_->pool->take();
        easy_ = curl_easy_init();
        if (easy_ == nullptr) {
            spdlog::critical("libcurl: création d'une requête impossible");
            std::abort();
        }
        // failure_text takes an empty buffer to mean that libcurl gave no text of its own.
        error_[0] = '\0';
    }

    // The order matters: the easy handle leaves the multi handle before it is freed, the header
    // list goes after the handle that points to it, and the multi handle returns to the pool last,
    // with nothing attached. Destroying a transfer midway cancels the exchange.
    ~Transfer() {
        if (added_) curl_multi_remove_handle(multi_, easy_);
        curl_easy_cleanup(easy_);
        curl_slist_free_all(header_list_);
        client_->pool->give_back(multi_);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::optional<std::string> setup(HttpMethod method, const std::string& url,
                                     const std::vector<HttpHeader>& headers, std::optional<std::string> body,
                                     std::optional<std::span<const char>> borrowed,
                                     std::optional<std::pair<std::uint64_t, BodyReader>> stream,
                                     std::optional<std::chrono::milliseconds> timeout, bool follow_redirects,
                                     AbortFlag abort) {
        const HttpClientSettings& s = client_->settings;
        follow_redirects_ = follow_redirects;
        abort_ = std::move(abort);
        url_ = encode_request_url(url);
        auto parsed = parse_url(url_);
        // A start on plain http loopback lets redirects use http too; any other start leaves
        // libcurl with https alone. redirect_allowed judges each hop besides.
        allow_loopback_redirect_ = parsed && loopback_http(*parsed);

        set(CURLOPT_URL, url_.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, error_);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, allow_loopback_redirect_ ? "http,https" : "https");
        set(CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_MAXREDIRS, s.max_redirects);
        set(CURLOPT_USERAGENT, s.user_agent.c_str());
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
        set(CURLOPT_MAXAGE_CONN, static_cast<long>(s.pool_idle_timeout.count()));
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive.count()));
        set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.tcp_keepalive.count()));

        // Only the compiled-in roots are trusted: no bundle file, no certificate folder of
        // the machine, which may hold locally added authorities.
        roots_ = s.root_certificates;
        // NOCOPY makes libcurl read the certificates in place; roots_ keeps the string alive as
        // long as the transfer.
        curl_blob blob{};
        blob.data = const_cast<char*>(roots_->data());
        blob.len = roots_->size();
        blob.flags = CURL_BLOB_NOCOPY;
        set(CURLOPT_CAINFO_BLOB, &blob);
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);

        // The request's own limit replaces the client's; with neither there is none. It covers the
        // whole exchange, including the time the reader takes between chunks.
        if (auto limit = timeout ? timeout : s.timeout)
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
        // libcurl counts this in whole seconds, here with a floor of one: 2500 ms becomes 2 and
        // 400 ms becomes 1. The transfer fails when it stays below one byte per second for that
        // long.
        if (s.read_timeout) {
            set(CURLOPT_LOW_SPEED_LIMIT, 1L);
            set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long>(1, s.read_timeout->count() / 1000)));
        }

        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(CURLOPT_WRITEDATA, this);

        const bool has_body = body.has_value() || borrowed.has_value() || stream.has_value();
        bool has_content_type = false;
        bool has_accept = false;
        for (const auto& h : headers) {
            has_content_type |= ascii_iequals(h.name, "Content-Type");
            has_accept |= ascii_iequals(h.name, "Accept");
            // libcurl's header list has its own spelling: "Name;" sends the header with an empty
            // value, while "Name:" with nothing after it removes the header, as done below for
            // Content-Type and Expect.
            append_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
        }
        if (!has_accept) append_header("Accept: */*");
        // libcurl would otherwise label every body as a form and delay large ones behind
        // "Expect: 100-continue".
        if (!has_content_type) append_header("Content-Type:");
        append_header("Expect:");

        switch (method) {
            case HttpMethod::Get:
                set(CURLOPT_HTTPGET, 1L);
                break;
            case HttpMethod::Head:
                set(CURLOPT_NOBODY, 1L);
                break;
            case HttpMethod::Delete:
                // Without a body only the verb changes; going through CURLOPT_POST would announce
                // a body of length 0.
                if (!has_body) {
                    set(CURLOPT_CUSTOMREQUEST, "DELETE");
                    break;
                }
                [[fallthrough]];
            case HttpMethod::Post:
            case HttpMethod::Put:
            case HttpMethod::Patch:
                set(CURLOPT_POST, 1L);
                // CURLOPT_POST sets up the sending of a body, and the custom verb then replaces
                // only the word in the request line. data() serves as a C string because
                // method_name returns literals.
                if (method != HttpMethod::Post) set(CURLOPT_CUSTOMREQUEST, method_name(method).data());
                if (stream) {
                    reader_ = std::move(stream->second);
                    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream->first));
                    set(CURLOPT_READFUNCTION, &Transfer::on_read);
                    set(CURLOPT_READDATA, this);
                } else if (borrowed && !borrowed->empty()) {
                    // libcurl reads the bytes where they are, and again from their start should
                    // it have to send them twice.
                    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(borrowed->size()));
                    set(CURLOPT_POSTFIELDS, borrowed->data());
                } else {
                    // libcurl does not copy POSTFIELDS, so the bytes must live in this object. An
                    // empty borrowed view lands here too: body_.data() is not null even when
                    // empty, whereas a null pointer would make libcurl ask a read callback for the
                    // body.
                    body_ = std::move(body).value_or(std::string());
                    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
                    set(CURLOPT_POSTFIELDS, body_.data());
                }
                break;
        }
        set(CURLOPT_HTTPHEADER, header_list_);
        // set and append_header only note a failure, so the long run of options needs a single
        // check.
        if (setup_failed_) return "requête HTTP impossible à préparer";
        return std::nullopt;
    }

    // Runs the exchange until the final reply's headers are in.
    std::optional<std::string> start() {
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return "requête HTTP impossible à lancer";
        added_ = true;
        drive([this] { return final_headers_ || !pending_.empty(); });
        // A failure that comes after the headers is not reported here: the reply exists, and
        // next_chunk gives the error once the bytes already received have been read.
        if (done_ && !final_headers_) {
            // libcurl may count a connection closed inside the headers as a complete, empty
            // reply; without the blank line that ends them there is no reply at all.
            if (result_ == CURLE_OK) return std::string(kHeadersCutText);
            return failure_text();
        }
        return std::nullopt;
    }

    std::uint16_t status() const {
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        return static_cast<std::uint16_t>(code);
    }

    std::optional<std::uint64_t> content_length() const {
        curl_off_t length = -1;
        curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length < 0) return std::nullopt;
        return static_cast<std::uint64_t>(length);
    }

    std::vector<HttpHeader> take_headers() { return std::move(headers_); }

    // Hands out what on_body has gathered and runs the exchange only when there is nothing. The
    // span points into current_, which the next call clears.
    std::expected<std::span<const char>, std::string> next_chunk() {
        current_.clear();
        if (pending_.empty() && !done_) {
            if (paused_) {
                // Cleared first, because curl_easy_pause may deliver the held block at once and
                // on_body may then pause again; clearing afterwards would lose that.
                paused_ = false;
                curl_easy_pause(easy_, CURLPAUSE_CONT);
            }
            drive([this] { return !pending_.empty(); });
        }
        if (!pending_.empty()) {
            // Hands the bytes over without a copy; pending_ takes the emptied buffer for the next
            // fill.
            std::swap(current_, pending_);
            return std::span<const char>(current_.data(), current_.size());
        }
        // Reached with nothing left to hand out, so a failure does not hide bytes received before
        // it. done_ and result_ stay set, and later calls repeat the error.
        if (done_ && result_ != CURLE_OK) return std::unexpected(failure_text());
        return std::span<const char>();
    }

  private:
    // Chunks handed out stay near libcurl's own buffer size.
    static constexpr std::size_t kPendingLimit = 64 * 1024;

    // The value travels through variable arguments, where libcurl reads the type that the option
    // prescribes: a number must be passed as long (1L) or curl_off_t, not as int.
    template <typename T>
    void set(CURLoption option, T value) {
        if (curl_easy_setopt(easy_, option, value) != CURLE_OK) setup_failed_ = true;
    }

    void append_header(const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list as it was, so
        // header_list_ keeps it for the destructor to free.
        curl_slist* next = curl_slist_append(header_list_, line.c_str());
        if (next == nullptr) {
            setup_failed_ = true;
            return;
        }
        header_list_ = next;
    }

    // Between two looks at the abort flag, when there is one.
    static constexpr int kAbortPollMs = 50;

    // Works the multi handle until ready() holds, the exchange is over or on_body has paused it.
    // The predicate is asked again right after each round, so no wait follows bytes or headers
    // that have just come in.
    template <typename Pred>
    void drive(Pred ready) {
        while (!ready() && !done_) {
            if (abort_requested(abort_)) {
                done_ = true;
                aborted_ = true;
                // Any code but CURLE_OK makes next_chunk report an error; aborted_ is what picks
                // the text.
                result_ = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi_, &running);
            int queued = 0;
            // The end of the transfer and its result come through this queue; the return value of
            // curl_multi_perform speaks of the multi handle alone.
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                    done_ = true;
                    result_ = msg->data.result;
                }
            }
            // A failing multi handle may never queue a message for this transfer, so the transfer
            // is ended here; otherwise the loop could go on for ever.
            if (mc != CURLM_OK && !done_) {
                done_ = true;
                result_ = CURLE_FAILED_INIT;
                multi_error_ = curl_multi_strerror(mc);
            }
            if (ready() || done_ || paused_) break;
            // Sleeps until a socket is ready or the time is up. With an abort flag the wait is at
            // most 50 ms, so a raised flag is soon noticed.
            curl_multi_poll(multi_, nullptr, 0, abort_ ? kAbortPollMs : 1000, nullptr);
        }
    }

    // Goes from the most precise cause to the most general. A refused redirect or a failed body
    // reader shows up in libcurl as a mere callback error, so the causes noted here come before
    // libcurl's own texts.
    std::string failure_text() const {
        if (aborted_) return std::string(kAbortedText);
        if (redirect_refused_) {
            return "redirection refusée : seule une adresse https, ou http sur le loopback local, est suivie";
        }
        if (reader_error_) return fmt::format("lecture du corps de requête: {}", *reader_error_);
        if (multi_error_) return *multi_error_;
        if (error_[0] != '\0') return error_;
        return curl_easy_strerror(result_);
    }

    // Called by libcurl for each header line. Returning n accepts the line, a different count
    // aborts the exchange. A proxy's answer to CONNECT is suppressed in setup; here it would pass
    // for the final reply.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t n = size * count;
        if (self->final_headers_) return n;  // trailers

        HeaderLine line = read_header_line(std::string_view(data, n));
        if (line.kind == HeaderLine::Kind::Status) {
            // A new reply begins: an interim one, or the target of a redirect.
            self->headers_.clear();
            self->line_status_ = line.status;
            self->has_location_ = false;
            return n;
        }
        if (line.kind == HeaderLine::Kind::End) {
            // libcurl follows a 3xx that names a Location; any other reply past the interim
            // ones is the final one.
            const bool interim = self->line_status_ >= 100 && self->line_status_ < 200;
            const bool redirect = self->follow_redirects_ && self->line_status_ >= 300 &&
                                  self->line_status_ < 400 && self->has_location_;
            // When redirects are followed, a 100 or a 301 with Location leaves the flag unset,
            // while a 200, a 304 without Location or a 301 without Location sets it. After
            // no_redirects a 301 is final in any case.
            if (!interim && !redirect) self->final_headers_ = true;
            return n;
        }
        if (line.kind != HeaderLine::Kind::Field) return n;
        // Views into line.field: they must not be used once the field has been moved into
        // headers_.
        const std::string_view name = line.field.name;
        const std::string_view value = line.field.value;

        if (self->follow_redirects_ && self->line_status_ >= 300 && self->line_status_ < 400 &&
            ascii_iequals(name, "Location")) {
            self->has_location_ = true;
            if (!self->redirect_target_permitted(value)) {
                self->redirect_refused_ = true;
                return 0;  // aborts the exchange before libcurl follows
            }
        }
        self->headers_.push_back(std::move(line.field));
        return n;
    }

    bool redirect_target_permitted(std::string_view location) const {
        char* current = nullptr;
        curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
        CURLU* u = curl_url();
        if (u == nullptr) return false;
        bool ok = false;
        const std::string target(location);
        // The second call applies the target to the first address as a reference relative to it. A
        // scheme unknown to libcurl gets through here and is left for redirect_allowed to turn
        // down.
        if (curl_url_set(u, CURLUPART_URL, current ? current : url_.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            char* resolved = nullptr;
            if (curl_url_get(u, CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
                ok = redirect_allowed(current ? current : url_.c_str(), resolved);
                curl_free(resolved);
            }
        }
        curl_url_cleanup(u);
        return ok;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t n = size * count;
        // Tested before appending, so pending_ can pass the limit by one block: at 65535 bytes a
        // block still goes in, at 65536 the transfer pauses. libcurl keeps the refused block and
        // delivers it again after the pause, so nothing may be stored here.
        if (self->pending_.size() >= kPendingLimit) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->pending_.append(data, n);
        return n;
    }

    static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        auto got = self->reader_(std::span<char>(buffer, size * count));
        if (!got) {
            // libcurl takes only a code from its callback, so the reader's own error is kept here
            // for failure_text.
            self->reader_error_ = std::move(got.error());
            return CURL_READFUNC_ABORT;
        }
        // Capped at the buffer size, as libcurl must not be told of more bytes than it gave room
        // for.
        return std::min(*got, size * count);
    }

    // Also keeps alive the pool to which multi_ returns.
    std::shared_ptr<const HttpClientShared> client_;
    AbortFlag abort_;
    bool aborted_ = false;
    std::shared_ptr<const std::string> roots_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    bool added_ = false;
    bool setup_failed_ = false;
    char error_[CURL_ERROR_SIZE];
    std::string url_;
    bool allow_loopback_redirect_ = false;
    bool follow_redirects_ = true;

    std::string body_;
    BodyReader reader_;
    std::optional<std::string> reader_error_;

    // Status of the reply whose head is being read, interim and redirect replies included.
    int line_status_ = 0;
    bool has_location_ = false;
    bool final_headers_ = false;
    bool redirect_refused_ = false;
    std::vector<HttpHeader> headers_;

    // Received but not yet handed out; current_ holds the chunk that the caller is reading.
    std::string pending_;
    std::string current_;
    bool paused_ = false;
    bool done_ = false;
    // Has a meaning only once done_ is set.
    CURLcode result_ = CURLE_OK;
    std::optional<std::string> multi_error_;
};

// Lets the response own the transfer as its body; dropping the response before the end cancels the
// exchange.
class CurlBody final : public BodyStream {
  public:
    explicit CurlBody(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    std::expected<std::span<const char>, std::string> next_chunk() override {
        return transfer_->next_chunk();
    }

  private:
    std::unique_ptr<Transfer> transfer_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Requests

HttpRequest::HttpRequest(std::shared_ptr<const HttpClientShared> client, HttpMethod method, std::string url)
    : client_(std::move(client)), method_(method), url_(std::move(url)) {}

// Does not fail at once: the first bad name or value is remembered and send reports it, so calls
// can be chained. The message leaves out the value. A repeated name adds another header.
HttpRequest& HttpRequest::header(std::string_view name, std::string_view value) {
    if (!valid_header_name(name)) {
        if (!invalid_) invalid_ = "nom d’en-tête HTTP invalide";
        return *this;
    }
    if (!valid_header_value(value)) {
        if (!invalid_) invalid_ = fmt::format("valeur d’en-tête HTTP invalide ({})", name);
        return *this;
    }
    headers_.push_back(HttpHeader{std::string(name), std::string(value)});
    return *this;
}

// The three kinds of body exclude one another; the one set last counts.
HttpRequest& HttpRequest::body(std::string bytes) {
    body_ = std::move(bytes);
    borrowed_.reset();
    stream_.reset();
    return *this;
}

// The bytes are not copied and must stay in place until the exchange is over, which can be later
// than the return of send.
HttpRequest& HttpRequest::body_view(std::span<const char> bytes) {
    borrowed_ = bytes;
    body_.reset();
    stream_.reset();
    return *this;
}

HttpRequest& HttpRequest::body_stream(std::uint64_t length, BodyReader reader) {
    stream_.emplace(length, std::move(reader));
    body_.reset();
    borrowed_.reset();
    return *this;
}

HttpRequest& HttpRequest::timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
}

HttpRequest& HttpRequest::no_redirects() {
    follow_redirects_ = false;
    return *this;
}

HttpRequest& HttpRequest::abort_when(AbortFlag flag) {
    abort_ = std::move(flag);
    return *this;
}

// Returns as soon as the final headers are in; the body is read through the response. An owned
// body and a reader are moved into the transfer, so a request is meant for one send.
std::expected<HttpResponse, ApiError> HttpRequest::send() {
    if (invalid_) return std::unexpected(ApiError::network(*invalid_));
    auto transfer = std::make_unique<Transfer>(client_);
    if (auto failed =
            transfer->setup(method_, url_, headers_, std::move(body_), borrowed_, std::move(stream_), timeout_,
                            follow_redirects_, abort_)) {
        return std::unexpected(ApiError::network(std::move(*failed)));
    }
    if (auto failed = transfer->start()) return std::unexpected(ApiError::network(std::move(*failed)));
    // Status, length and headers are taken before the transfer is moved away, since the order in
    // which the arguments of the return below are evaluated is not fixed.
    const std::uint16_t status = transfer->status();
    auto length = transfer->content_length();
    auto headers = transfer->take_headers();
    return HttpResponse(status, std::move(headers), length, std::make_unique<CurlBody>(std::move(transfer)));
}

}  // namespace zorvik::api
