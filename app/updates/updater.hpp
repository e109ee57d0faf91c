#pragma once

// The updater facility: the program's own way of finding, fetching, verifying and installing a
// newer version. It reads one JSON manifest at the configured endpoint,
//   {"version": "0.1.0-beta.6", "notes": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…/zorvik-fichiers-0.1.0-beta.6-linux-x86_64.tar.gz",
//                                   "signature": "<the text of the package's .minisig file>"}}}
// offers the version when it is newer than the running one, downloads the package through the
// drive client's HTTP stack, accepts it only when its minisign signature is valid for the
// built-in public key and its signed comment names that version and that file, and installs it
// for the user (package_install.hpp). Update checks and installations (updates.hpp) use it
// through `Updater`, so that tests can put their own in its place.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_config.hpp"
#include "app/updates/package_install.hpp"

namespace zorvik::app {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::string_view kManifestPath = "/drive/latest.json";

// A newer version offered by the manifest.
struct AvailableUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::string package_url;
    std::string signature;  // the text of the package's .minisig file

    bool operator==(const AvailableUpdate&) const = default;
};

// A downloaded package whose signature names `version`.
struct UpdatePackage {
    std::string version;
    std::string bytes;
};

struct DownloadError {
    bool aborted = false;  // given up because the abort flag was set
    std::string text;
};

// Called for every received chunk, before it is kept: its length and the total length that the
// server announced for the package, when it announced one.
using ChunkCallback = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> announced)>;

class Updater {
  public:
    virtual ~Updater() = default;
    // The newer version the manifest offers, none when it offers nothing newer, or a French text.
    virtual std::expected<std::optional<AvailableUpdate>, std::string> check() = 0;
    // The package of `update`, verified. Chunks that have arrived are handed to `on_chunk` one by
    // one; `abort` is examined whenever the download would wait for more data, and a set flag
    // abandons it there.
    virtual std::expected<UpdatePackage, DownloadError> download(const AvailableUpdate& update,
                                                                 const ChunkCallback& on_chunk,
                                                                 const std::atomic<bool>& abort) = 0;
    // Installs the package; the new version runs from the next start.
    virtual std::expected<void, std::string> install(UpdatePackage package) = 0;
};

// Creates an updater from the configuration, or the reason it cannot be made.
using UpdaterFactory = std::function<std::expected<std::unique_ptr<Updater>, std::string>()>;

struct UpdaterSettings {
    std::string endpoint;
    std::string public_key;  // Base64 of a minisign public key file
    std::string installed_version;
    std::optional<InstallLayout> layout;
    // A download gives up when no byte arrives for this long.
    std::chrono::milliseconds read_timeout{60'000};
    // Limit on the whole exchange of a manifest request.
    std::chrono::milliseconds manifest_timeout{30'000};
};

// The updater of the program: refuses a key without a usable Ed25519 key (the placeholder of
// builds without a release key among them), an endpoint outside the policy of fetched addresses
// (api::fetch_address_allowed: HTTPS, or plain HTTP on the loopback host, read alike by libcurl),
// and an unknown install layout. The package's address and every redirect follow that policy too.
std::expected<std::unique_ptr<Updater>, std::string> make_http_updater(const UpdaterSettings& settings);

struct ManifestPlatform {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<ManifestPlatform> platform;  // the entry of kUpdatePlatform
};

// Reads a manifest strictly: a JSON object with "version" (text), "notes" (text or null,
// optional) and "platforms" (an object; other platforms are skipped). Other keys are ignored.
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text);

// What a manifest offers a program of `installed_version`: the update when its version is newer
// and it has a package for this platform at an allowed address; an error for a version that is
// not a version, or a newer one without a package here.
std::expected<std::optional<AvailableUpdate>, std::string> offered_update(const UpdateManifest& manifest,
                                                                          std::string_view installed_version);

// The last segment of the address's path: the package's file name.
std::string package_file_name(std::string_view url);

// Accepts a package only when its signature is valid for `key` and its trusted comment names
// "version:{version}" and "file:{file_name}" among its tab-separated fields.
std::expected<void, std::string> verify_update_package(const MinisignPublicKey& key, std::string_view package,
                                                       std::string_view signature_text,
                                                       std::string_view version, std::string_view file_name);

}  // namespace zorvik::app
