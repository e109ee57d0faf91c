/*
 * Fetches an update manifest over HTTP, decides whether it offers a newer version for this
 * platform, downloads the package and verifies its signature. The factory checks the key, the
 * endpoint and the layout before it builds the updater, whose calls share one HTTP client. What
 * `check` offers is given to `download`, and the package that returns is given to `install`. The
 * signature is verified in `download` alone, while `install` passes the bytes on as they are, so
 * it must be given a package that `download` returned.
 */
#include "app/updates/updater.hpp"

#include <fmt/format.h>

#include <array>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "api/debug_text.hpp"
#include "api/http_client.hpp"
#include "api/strict_json.hpp"
#include "api/url.hpp"
#include "app/updates/minisign.hpp"
#include "app/updates/semver.hpp"

namespace zorvik::app {

namespace {

namespace sj = api::strict_json;

constexpr std::uint64_t kManifestLimit = 1024 * 1024;

// Looks no further than the first character that is not JSON white space, leaving the rest to the
// reader. Empty or blank text finds none and gives false.
bool starts_as_object(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '{';
}

bool key_is_usable(const MinisignPublicKey& key) {
    for (const auto byte : key.key) {
        if (byte != 0) return true;
    }
    return false;
}

class HttpUpdater final : public Updater {
  public:
    HttpUpdater(const UpdaterSettings& settings, MinisignPublicKey key)
        : settings_(settings),
          key_(std::move(key)),
          http_(api::http_client_builder().read_timeout(settings.read_timeout).build()) {}

    std::expected<std::optional<AvailableUpdate>, std::string> check() override {
        auto reply = http_.request(api::HttpMethod::Get, settings_.endpoint)
                         .header("Accept", "application/json")
                         .timeout(settings_.manifest_timeout)
                         .send();
        if (!reply)
            return std::unexpected(
                fmt::format("serveur de mises à jour injoignable : {}", reply.error().display()));
        if (reply->status() != 200) {
            return std::unexpected(
                fmt::format("le serveur de mises à jour a répondu HTTP {}", reply->status()));
        }
        auto body = api::read_body_capped(*reply, kManifestLimit);
        if (!body)
            return std::unexpected(
                fmt::format("manifeste de mise à jour illisible : {}", body.error().display()));
        auto manifest = parse_update_manifest(*body);
        if (!manifest) return std::unexpected(manifest.error());
        return offered_update(*manifest, settings_.installed_version);
    }

    std::expected<UpdatePackage, DownloadError> download(const AvailableUpdate& update,
                                                         const ChunkCallback& on_chunk,
                                                         const std::atomic<bool>& abort) override {
        // The flag is false for a real failure; only the abort below answers true, which lets the
        // caller tell a cancelled download from a broken one.
        const auto failure = [](std::string text) {
            return std::unexpected(DownloadError{false, std::move(text)});
        };
        // offered_update makes the same test, but `update` is a parameter here and need not have
        // come from it.
        if (!api::fetch_address_allowed(update.package_url)) {
            return failure("adresse du paquet de mise à jour refusée");
        }
        // Only the client's read timeout is set for this request; `check` adds `manifest_timeout`
        // to its own.
        auto reply = http_.request(api::HttpMethod::Get, update.package_url).send();
        if (!reply) {
            return failure(
                fmt::format("téléchargement de la mise à jour impossible : {}", reply.error().display()));
        }
        if (reply->status() != 200) {
            return failure(fmt::format("téléchargement de la mise à jour refusé : HTTP {}", reply->status()));
        }
        const auto announced = reply->content_length();
        std::string package;
        for (;;) {
            // Once the announced length has arrived nothing more is awaited: the end is known.
            const bool complete = announced && package.size() >= *announced;
            // With 1000 bytes announced, an abort seen at 999 ends the download, while one seen at
            // 1000 is ignored and the package goes on to verification. Without an announced
            // length, the flag counts before every chunk.
            if (!complete && abort.load())
                return std::unexpected(DownloadError{true, "téléchargement abandonné"});
            auto chunk = reply->next_chunk();
            if (!chunk)
                return failure(
                    fmt::format("téléchargement de la mise à jour impossible : {}", chunk.error()));
            // An empty chunk is the end of the body. The size is not compared with the announced
            // one; a package cut short fails the signature check below, which covers all its
            // bytes.
            if (chunk->empty()) break;
            // The callback gets the size of this chunk, not the total so far, and no length when
            // the server announced none.
            on_chunk(chunk->size(), announced);
            package.append(chunk->data(), chunk->size());
        }
        if (auto verified = verify_update_package(key_, package, update.signature, update.version,
                                                  package_file_name(update.package_url));
            !verified) {
            return failure(verified.error());
        }
        return UpdatePackage{update.version, std::move(package)};
    }

    std::expected<void, std::string> install(UpdatePackage package) override {
        // The layout can be dereferenced because make_http_updater refuses settings without one.
        return install_package(*settings_.layout, package.version, package.bytes);
    }

  private:
    UpdaterSettings settings_;
    MinisignPublicKey key_;
    api::HttpClient http_;
};

}  // namespace

std::expected<std::unique_ptr<Updater>, std::string> make_http_updater(const UpdaterSettings& settings) {
    auto key = decode_minisign_pubkey(settings.public_key);
    if (!key) return std::unexpected(std::string(to_text(key.error())));
    if (!key_is_usable(*key)) {
        return std::unexpected(
            std::string("aucune clé de signature des mises à jour n’est intégrée à ce programme"));
    }
    if (!api::fetch_address_allowed(settings.endpoint)) {
        return std::unexpected(std::string("adresse du serveur de mises à jour refusée"));
    }
    if (!settings.layout) return std::unexpected(std::string("dossier d’installation introuvable"));
    return std::make_unique<HttpUpdater>(settings, std::move(*key));
}

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text) {
    const auto unreadable = [](std::string why) {
        return std::unexpected(fmt::format("manifeste de mise à jour illisible : {}", why));
    };
    if (!starts_as_object(text)) return unreadable("objet JSON attendu");

    // The callback below gets a field's position in this array: 0 is the version, 1 the notes, and
    // the default case the platforms. Reordering the entries means changing the switch with them;
    // the same holds for kPlatformFields, where 0 is the address.
    static constexpr std::array<sj::Field, 3> kManifestFields{{
        {"version", sj::Presence::Required},
        {"notes", sj::Presence::Optional},
        {"platforms", sj::Presence::Required},
    }};
    // Optional, so that a manifest without a package for this platform can still be read;
    // offered_update refuses it only if its version is newer.
    static constexpr std::array<sj::Field, 1> kPlatformsFields{{{kUpdatePlatform, sj::Presence::Optional}}};
    static constexpr std::array<sj::Field, 2> kPlatformFields{{
        {"url", sj::Presence::Required},
        {"signature", sj::Presence::Required},
    }};

    UpdateManifest manifest;
    auto reader = sj::Reader::from_text(text);
    auto read =
        reader.record("UpdateManifest", kManifestFields, [&manifest](sj::Reader& r, std::size_t index) {
            switch (index) {
                case 0:
                    return sj::assign(manifest.version, r.string());
                case 1:
                    return sj::assign(manifest.notes, r.optional_string());
                default:
                    return r.object_record(
                        "Platforms", kPlatformsFields, [&manifest](sj::Reader& pr, std::size_t) {
                            ManifestPlatform platform;
                            auto entry = pr.object_record(
                                "Platform", kPlatformFields, [&platform](sj::Reader& er, std::size_t field) {
                                    return field == 0 ? sj::assign(platform.url, er.string())
                                                      : sj::assign(platform.signature, er.string());
                                });
                            // Filled in a local first and stored only when the whole entry was
                            // read, so `manifest.platform` is either complete or absent.
                            if (entry) manifest.platform = std::move(platform);
                            return entry;
                        });
            }
        });
    if (read) read = reader.finish();
    if (!read) return unreadable(read.error().text());
    return manifest;
}

std::expected<std::optional<AvailableUpdate>, std::string> offered_update(
    const UpdateManifest& manifest, std::string_view installed_version) {
    const auto offered = parse_semver(manifest.version);
    if (!offered)
        return std::unexpected(fmt::format("version de mise à jour illisible : {}", api::shown_text(manifest.version)));
    const auto installed = parse_semver(installed_version);
    if (!installed)
        return std::unexpected(fmt::format("version installée illisible : {}", installed_version));
    // An equal or older version is no update: with 1.4.0 installed, 1.4.0 and 1.3.9 give nothing,
    // as does 1.4.0-rc.1, a pre-release ranking below its release, while 1.4.1 goes on. This comes
    // before the platform test, so an up-to-date program gets no error about a missing package.
    if (compare_precedence(*offered, *installed) <= 0) return std::nullopt;
    if (!manifest.platform) {
        return std::unexpected(
            fmt::format("aucun paquet pour {} dans le manifeste de mise à jour", kUpdatePlatform));
    }
    if (!api::fetch_address_allowed(manifest.platform->url)) {
        return std::unexpected(std::string("adresse du paquet de mise à jour refusée"));
    }
    return AvailableUpdate{manifest.version, manifest.notes, manifest.platform->url,
                           manifest.platform->signature};
}

std::string package_file_name(std::string_view url) {
    auto parsed = api::parse_url(url);
    if (!parsed) return {};
    const auto& path = parsed->path;
    // For "/releases/app.tar" the last slash is at 9 and the name starts at 10, "app.tar". A path
    // ending in a slash gives an empty name, which verify_update_package refuses. Without a slash,
    // npos + 1 wraps to 0 and the whole path is the name.
    return path.substr(path.rfind('/') + 1);
}

std::expected<void, std::string> verify_update_package(const MinisignPublicKey& key, std::string_view package,
                                                       std::string_view signature_text,
                                                       std::string_view version, std::string_view file_name) {
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return std::unexpected(std::string(to_text(signature.error())));
    // The signature must hold before the fields of its trusted comment are compared below, since
    // they prove nothing until then.
    if (auto verified = verify_minisign(key, package, *signature); !verified) {
        return std::unexpected(std::string(to_text(verified.error())));
    }
    // A valid signature of another package must not pass for this one: the signed comment names
    // the version and the file it was made for.
    if (trusted_comment_field(signature->trusted_comment, "version") != version) {
        return std::unexpected(
            fmt::format("la signature de la mise à jour ne désigne pas la version {}", api::shown_text(version)));
    }
    // An empty name, which package_file_name gives for an address it cannot parse, is refused
    // whatever the signed comment says.
    if (file_name.empty() || trusted_comment_field(signature->trusted_comment, "file") != file_name) {
        return std::unexpected(
            fmt::format("la signature de la mise à jour ne désigne pas le fichier {}", api::shown_text(file_name)));
    }
    return {};
}

}  // namespace zorvik::app
