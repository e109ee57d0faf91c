#pragma once

// FakeDrive: an in-process stand-in for the Zorvik drive service and its identity provider,
// speaking plain HTTP on a loopback port. Tests start it, script it, read its request log
// and stop it; the executable zorvik-fake-drive serves the same thing for local runs.
//
//   FakeDrive drive;                       // or FakeDrive drive(FakeDriveOptions{...});
//   drive.start();                         // binds 127.0.0.1:0, serves on its own threads
//   drive.base_url();                      // "http://127.0.0.1:PORT", the server address
//   auto id = drive.add_file("", std::nullopt, "a.txt", "bytes");   // "" is the personal space
//   drive.inject_fault({.method = "GET", .path = "/api/v1/drive/sync/", .status = 503});
//   drive.requests();                      // every request received, in order
//   drive.stop();                          // also done by the destructor
//
// Identity provider (same origin as the API):
//   GET  /api/v1/auth/config/                               discovery (OidcConfig)
//   GET  /realms/zorvik/protocol/openid-connect/auth        signs the configured user in without a
//        form and redirects (302) to the loopback redirect_uri with code and state; errors other than
//        an unknown client or a bad redirect_uri are redirected as error=...&state=...
//   POST .../token     grant_type=authorization_code (client_id, code, redirect_uri, code_verifier
//        checked against the S256 challenge; a code is burnt by its first use) or refresh_token
//        (rotating: the old refresh token stops working; unknown, rotated or revoked ones give
//        400 invalid_grant). A refresh token is issued only when the scope held offline_access.
//   POST .../logout    client_id + refresh_token: ends that session (its access tokens stop working)
//   GET  .../userinfo  bearer: sub, email, name
//   Access tokens are HS256 JWTs with iss, sub, email, name, exp (plus aud, azp, sid, iat, scope).
//   Client ids: "zorvik-desktop" (desktop_client_id) and "zorvik-web" (client_id).
//
// Drive API (Bearer token required, 401 when missing, invalid, expired or revoked; the space is
// the personal one, or the organisation named by X-Zorvik-Tenant, 403 for an unknown slug):
//   GET    /api/v1/accounts/me/                  {id, email, name, tenants:[{slug, name, role}]}
//   GET    /api/v1/drive/quota/                  {used_bytes, max_bytes, percent}
//   GET    /api/v1/drive/folders/[?parent=ID]    {results:[folder...], count}
//   POST   /api/v1/drive/folders/                {name, parent} -> 201 folder
//   GET/PATCH/DELETE /api/v1/drive/{files|folders}/ID/      PATCH {name}; DELETE -> server trash, 204
//   PATCH  /api/v1/drive/folders/ID/move/ {parent}, /api/v1/drive/files/ID/move/ {folder}
//   GET    /api/v1/drive/sync/?protocol=2&limit=N[&modified_since=A][&cursor=C]
//          no modified_since: full snapshot of live items; with it: every item changed since the
//          anchor, trashed ones with trashed_at. Pages hold at most N items (default 500, capped at
//          1000); the pages of one sequence are frozen when the first page is served and share its
//          sync_anchor. 410 for an expired or unknown anchor or cursor.
//   POST   /api/v1/drive/upload/                 multipart: file, content_hash, file_id|create_only,
//          folder, expected_updated_at -> 201 created / 200 replaced
//   POST   /api/v1/drive/upload/chunked/init/    -> 201 {upload_id, part_size, expires_at, total_parts}
//   PUT    /api/v1/drive/upload/chunked/UID/parts/N/   raw bytes of exactly the part's length
//   POST   /api/v1/drive/upload/chunked/UID/complete/  {content_hash}; 404 unknown, 410 expired session
//   GET    /api/v1/drive/files/ID/stream/        200, or 206 + Content-Range for one byte range,
//                                                416 + "Content-Range: bytes */SIZE" past the end
//   Errors are JSON {"error": "<French text>"}; a failed expected_updated_at gives 412 with
//   "current" (the item as it is now, or null). A sibling with the same name gives 409; an item
//   whose role is "reader" refuses changes with 403; going over the quota gives 403.
//   `updated_at` is the version stamp of an item's content (it changes when content is created or
//   replaced, never on rename, move, trash or role change); every change, those included, moves
//   the item forward in the change feed. Ids are UUIDs, hashes SHA-256 hex, times RFC 3339 UTC
//   with microseconds. Every signed-in user sees the same spaces.
//
// Control over HTTP (when FakeDriveOptions::control_http): JSON bodies under /_control/, never
// logged and never faulted; errors are 400 {"error"} (404 for unknown items or commands).
//   GET  items?space=SLUG[&trashed=1]    GET items/ID    GET items/ID/content (raw bytes)
//   POST folders {space, parent|null, name} or {space, path}                     -> 201 item
//   POST files   {space, parent|null, name, content|content_base64[, mime_type]} or {space, path, ...}
//   PUT  items/ID/content (raw body)      POST items/ID/{rename {name} | move {parent} | trash |
//        restore | role {role, recursive}}
//   POST organisations {slug, name[, default_role]}    POST quota {space, max_bytes}
//   POST expire-anchors {space}   expire-cursors   expire-upload-sessions   expire-access-tokens
//   POST snapshot    restore      (save_state, restore_state)
//   POST revoke-tokens    tokens {client_id} -> {access_token, refresh_token, expires_in}
//   POST user {sub, email, name}    deny-authorizations {error, count}
//   POST settings {part_size, access_token_lifetime, allow_duplicate_names}
//   POST faults {method, path, kind: respond|drop|stall|slow|ignore_range, status, body, headers:{},
//        times, skip, after_bytes, delay_ms, chunk_bytes, framing: length|chunked|close}    DELETE faults
//   GET  requests    DELETE requests    GET state -> {base_url, active_sessions, upload_sessions}
//   POST updates {version, notes, file_name, package_base64, signature}    DELETE updates
//   PUT  updates?version=V&file_name=N&signature=S[&notes=T] (raw body: the package)
//   POST updates/delivery {length: exact|withheld|announced, announced, stall_after}
//
// Updates (no sign-in needed, like a download server):
//   GET  /drive/latest.json        the manifest of the published release: {version, notes,
//        platforms: {"linux-x86_64": {url, signature}}}; 404 while nothing is published
//   GET  /drive/packages/NAME      the package of the published release, sent as the delivery
//        says: with its length, without it (chunked), with a wrong announced length, or stalled
//        after some bytes of the body
//
// Kept state (FakeDriveOptions::state_file, say FILE.json): the account (user and organisations),
// the spaces with their quotas and feed positions, every item with its id, stamps, content hash
// and trash, and the identity provider's signing key, sessions and refresh tokens are read from
// the file when the service is built and written to it again, atomically (a new file renamed
// over the old), after every change. The contents are not in it: each is one file named by its
// hash in the folder FILE.contents/, written once when it first appears, and read from there on
// demand; a start checks that each is there with its size, without reading it, and removes those
// the state no longer refers to (replaced or deleted ones stay until then). A file of the earlier
// format, with the contents inline, is converted at its first start. So a service restarted on
// the same port keeps the tree and the sign-ins of its clients, and starts at once whatever the
// contents weigh. Faults, the request log, the published release, settings, pages being served
// and upload sessions are not kept. One service at a time keeps a state: it holds the lock
// FILE.lock (flock) for its life, and once it listens that file holds its base address on one line.
//
// Every public method here is thread-safe. Control methods throw std::invalid_argument for unknown
// ids, spaces or invalid names (another device may use any name that is one path segment).
// restore(id) brings back everything that was trashed together with the item; what comes back
// without its folder lands at the top, renamed "… (restauré)" beside a namesake.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvik::testing {

inline const std::string kPersonalSpace;  // the personal space's slug ("")

// Every member has a default, so designated initializers may name only what they change.
struct FakeDriveOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system chooses
    int threads = 2;
    bool control_http = true;
    std::uint64_t part_size = 5 * 1024 * 1024;  // chunked upload part size handed to clients
    std::chrono::seconds access_token_lifetime{300};
    std::chrono::seconds upload_session_lifetime{24 * 3600};
    std::size_t max_request_body = 80 * 1024 * 1024;
    std::string state_file{};  // empty: nothing is kept across restarts
};

struct FakeUser {
    std::string sub = "5b1f3c2e-8d4a-4f6b-9c1e-2a7d9e0f4b13";
    std::string email = "camille@exemple.test";
    std::string name = "Camille Tremblay";
};

struct TokenSet {
    std::string access_token{};
    std::string refresh_token{};  // empty when none was issued
    std::int64_t expires_in = 0;
};

// A remote file or folder as the service holds it.
struct FakeItem {
    std::string id{};
    std::string space{};
    bool is_folder = false;
    std::string name{};
    std::optional<std::string> parent_id{};
    std::uint64_t size = 0;
    std::string content_hash{};  // empty for folders
    std::string mime_type{};     // empty for folders
    std::string created_at{};
    std::string updated_at{};
    std::optional<std::string> trashed_at{};
    std::string role{};
};

enum class FaultKind {
    Respond,      // answer `status`, `headers`, `body` instead of the service
    Drop,         // serve normally but close the connection after `after_bytes` bytes of the reply
    Stall,        // wait `delay` (zero: forever, until the client leaves or the server stops), then serve
    StallBody,    // send the headers and `after_bytes` bytes of the body, wait `delay` (zero: forever), then the rest
    SlowBody,     // send the headers, then the body in pieces of `chunk_bytes` every `delay`
    IgnoreRange,  // serve as if the request had no Range header
};

// How a reply's body is delimited on the wire.
enum class BodyFraming {
    Length,   // Content-Length (the service's own way)
    Chunked,  // Transfer-Encoding: chunked, in pieces of `chunk_bytes`
    Close,    // no length at all: the body ends when the connection closes
};

struct Fault {
    std::string method{};  // empty: any method
    std::string path{};    // glob on the path without query: '*' within a segment, "**" across
    FaultKind kind = FaultKind::Respond;
    unsigned status = 500;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    int times = 1;  // matching requests affected; negative: until cleared
    int skip = 0;   // matching requests let through unharmed first
    std::size_t after_bytes = 0;
    std::chrono::milliseconds delay{0};
    std::size_t chunk_bytes = 1024;
    BodyFraming framing = BodyFraming::Length;
};

struct RecordedRequest {
    std::uint64_t index = 0;
    std::string method{};
    std::string path{};
    std::string query{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::size_t body_size = 0;
    std::string body_head{};  // the first 512 bytes of the body
    unsigned status = 0;    // status of the reply that was produced
    bool faulted = false;   // a fault applied to this request

    std::optional<std::string> header(std::string_view name) const;
};

// A version offered by the update manifest; its package is served at /drive/packages/{file_name}.
struct FakeRelease {
    std::string version{};
    std::optional<std::string> notes{};
    std::string file_name{};
    std::string package{};
    std::string signature{};  // the text of the package's .minisig file
};

// How a package is sent.
struct PackageDelivery {
    enum class Length { Exact, Withheld, Announced };
    Length length = Length::Exact;
    std::uint64_t announced = 0;               // the Content-Length sent with Length::Announced
    std::optional<std::size_t> stall_after{};  // bytes of the body sent before the reply stalls
};

// start() on an address and port that another socket holds.
struct AddressInUse : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class FakeDrive {
public:
    // Reads the kept state when `options.state_file` names an existing file; throws
    // std::runtime_error when that file cannot be read or another service keeps that state.
    explicit FakeDrive(FakeDriveOptions options = {});
    ~FakeDrive();
    FakeDrive(const FakeDrive&) = delete;
    FakeDrive& operator=(const FakeDrive&) = delete;

    // Binds and serves; throws std::runtime_error when the address cannot be bound (AddressInUse
    // when another socket holds it).
    void start();
    // Closes every connection and joins the threads; safe to call twice.
    void stop();
    std::string base_url() const;
    std::uint16_t port() const;
    // Whether the state was read from the state file (it existed when the service was built).
    bool restored_state() const;

    // Identity.
    void set_user(FakeUser user);
    FakeUser user() const;
    // The next `count` authorizations redirect with error=`error` instead of a code.
    void deny_authorizations(std::string error = "access_denied", int count = 1);
    // Replaces the discovery reply (null restores the normal one).
    void set_discovery(std::optional<nlohmann::json> config);
    nlohmann::json discovery() const;
    std::string issuer() const;
    // A signed-in session without the browser: access and refresh token for the current user.
    TokenSet issue_tokens(const std::string& client_id = "zorvik-desktop");
    void set_access_token_lifetime(std::chrono::seconds lifetime);
    // Every access token issued so far counts as expired (401); refresh tokens still work.
    void expire_access_tokens();
    // Ends every session: refresh tokens give invalid_grant, access tokens 401.
    void revoke_tokens();
    std::size_t active_sessions() const;

    // Spaces.
    void add_organisation(const std::string& slug, const std::string& name,
                          const std::string& default_role = "editor");
    void set_quota(const std::string& space, std::int64_t max_bytes);
    // Exact duplicate names among siblings, refused by default, for control calls only.
    void allow_duplicate_names(bool allow);

    // The remote tree, changed as another device would.
    std::string add_folder(const std::string& space, const std::optional<std::string>& parent,
                           const std::string& name);
    std::string add_file(const std::string& space, const std::optional<std::string>& parent,
                         const std::string& name, std::string content, const std::string& mime_type = "");
    // "a/b/c.txt": missing folders are created; answers the file's id.
    std::string add_file_at(const std::string& space, const std::string& path, std::string content);
    std::string add_folder_at(const std::string& space, const std::string& path);
    void edit_file(const std::string& id, std::string content);
    void rename(const std::string& id, const std::string& name);
    void move(const std::string& id, const std::optional<std::string>& parent);
    void trash(const std::string& id);
    void restore(const std::string& id);
    void set_role(const std::string& id, const std::string& role, bool recursive = false);

    // Reading the tree.
    std::optional<FakeItem> item(const std::string& id) const;
    std::optional<std::string> content(const std::string& id) const;
    std::vector<FakeItem> items(const std::string& space, bool include_trashed = false) const;
    // The live item at "a/b/c" in the space.
    std::optional<std::string> find(const std::string& space, const std::string& path) const;

    // Feed and upload state.
    void expire_anchors(const std::string& space);
    void expire_cursors();
    void expire_upload_sessions();
    std::size_t upload_session_count() const;
    void set_part_size(std::uint64_t bytes);

    // Updates: the published release (none until published) and how its package is sent.
    void publish_release(FakeRelease release);
    void withdraw_release();
    void set_package_delivery(PackageDelivery delivery);

    // The whole remote tree with its feed positions and upload sessions, kept aside and put back
    // (identity and sessions stay as they are): a test replays many branches from one state.
    void save_state();
    void restore_state();  // throws std::logic_error when nothing was saved

    // Faults and the request log.
    void inject_fault(Fault fault);
    void clear_faults();
    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::testing
