// The update manifest. What reads is a JSON object whose members agree with a lenient parse of the
// same text; written back, it reads the same; and what it offers is a version newer than the
// installed one, with a package for this platform at an address updates may use.

#include <nlohmann/json.hpp>
#include <string>

#include "api/debug_text.hpp"
#include "api/http_client.hpp"
#include "app/updates/semver.hpp"
#include "app/updates/updater.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using namespace zorvik::app;

// Platforms are compared as optional pairs of url and signature: two absent ones are equal, and an
// absent one differs from any present one.
bool same(const UpdateManifest& a, const UpdateManifest& b) {
    const auto platform = [](const UpdateManifest& m) {
        return m.platform ? std::optional(std::pair(m.platform->url, m.platform->signature)) : std::nullopt;
    };
    return a.version == b.version && a.notes == b.notes && platform(a) == platform(b);
}

std::string written(const UpdateManifest& manifest) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array, in
    // this library.
    nlohmann::ordered_json out = {{"version", manifest.version}};
    if (manifest.notes) out["notes"] = *manifest.notes;
    out["platforms"] = nlohmann::ordered_json::object();
    // With `manifest.platform` empty this is the sole entry, and the text must still read back as
    // having no platform, so a reader that took another platform's package would fail the round
    // trip.
    out["platforms"]["windows-x86_64"] = {{"url", "https://ailleurs.example/p.exe"}, {"signature", "s"}};
    if (manifest.platform) {
        out["platforms"][std::string(kUpdatePlatform)] = {{"url", manifest.platform->url},
                                                          {"signature", manifest.platform->signature}};
    }
    return out.dump();
}

// `installed` must be a readable version, because its parse is dereferenced unchecked; both calls
// below keep to that.
void check_offer(const UpdateManifest& manifest, std::string_view installed) {
    const auto offered = offered_update(manifest, installed);
    const auto version = parse_semver(manifest.version);
    if (!version) {
        ZORVIK_FUZZ_CHECK(!offered && offered.error() == "version de mise à jour illisible : " +
                                                            zorvik::api::shown_text(manifest.version));
        return;
    }
    const bool newer = compare_precedence(*version, *parse_semver(installed)) > 0;
    const bool usable = manifest.platform && zorvik::api::fetch_address_allowed(manifest.platform->url);
    // A version that is not newer gives a successful but empty offer; a newer one gives an update
    // if its package is usable and an error if not.
    ZORVIK_FUZZ_CHECK(offered.has_value() == (!newer || usable));
    if (!offered || !newer) {
        ZORVIK_FUZZ_CHECK(!offered || !offered->has_value());
        return;
    }
    // Offered and newer together imply usable by the equality above, so `manifest.platform` is set
    // here. The two dereferences open the expected, then the optional.
    const AvailableUpdate& update = **offered;
    ZORVIK_FUZZ_CHECK(update.version == manifest.version && update.notes == manifest.notes);
    ZORVIK_FUZZ_CHECK(update.package_url == manifest.platform->url &&
                      update.signature == manifest.platform->signature);
}

}  // namespace

ZORVIK_FUZZ_TARGET(update_manifest) {
    auto manifest = parse_update_manifest(input);
    if (!manifest) {
        ZORVIK_FUZZ_CHECK(manifest.error().starts_with("manifeste de mise à jour illisible : "));
        return;
    }

    // With exceptions off, bad text yields a discarded value, which is no object, so the next
    // check reports it before any `at` is reached.
    const auto json = nlohmann::json::parse(input, nullptr, false);
    ZORVIK_FUZZ_CHECK(json.is_object() && json.contains("version") && json.contains("platforms"));
    ZORVIK_FUZZ_CHECK(json.at("version") == manifest->version);
    // A null `notes` counts as absent, just like a missing member.
    const bool has_notes = json.contains("notes") && !json.at("notes").is_null();
    ZORVIK_FUZZ_CHECK(has_notes == manifest->notes.has_value());
    if (has_notes) ZORVIK_FUZZ_CHECK(json.at("notes") == *manifest->notes);
    const auto& platforms = json.at("platforms");
    ZORVIK_FUZZ_CHECK(platforms.is_object());
    const auto entry = platforms.find(kUpdatePlatform);
    ZORVIK_FUZZ_CHECK((entry != platforms.end()) == manifest->platform.has_value());
    if (manifest->platform) {
        ZORVIK_FUZZ_CHECK(entry->is_object());
        ZORVIK_FUZZ_CHECK(entry->at("url") == manifest->platform->url);
        ZORVIK_FUZZ_CHECK(entry->at("signature") == manifest->platform->signature);
    }

    const auto back = parse_update_manifest(written(*manifest));
    ZORVIK_FUZZ_CHECK(back && same(*back, *manifest));

    // By semver precedence "0.1.0" is newer than this version and "0.1.0-beta.4" is not.
    check_offer(*manifest, "0.1.0-beta.5");
    // A manifest naming the installed version itself compares as equal, so it must offer nothing.
    if (parse_semver(manifest->version)) check_offer(*manifest, manifest->version);
}
