// The updater facility against the fake drive service: the manifest read strictly, the offered
// version, the refused settings, the download in every delivery form with its signature checks,
// and whole installations through the real updater, signed by the Debian `minisign` command.

#include "app/updates/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "app/tests/app_fixture.hpp"
#include "app/tests/fake_shell.hpp"
#include "app/updates/updates.hpp"
#include "fake_drive/fake_drive.hpp"
#include "package_fixture.hpp"
#include "update_signing.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using testing::TestSigningKey;
using zorvik::testing::FakeDrive;
using zorvik::testing::FakeRelease;
using zorvik::testing::PackageDelivery;

// The key of builds configured without a release key (ZORVIK_UPDATE_PUBLIC_KEY's default).
const std::string kPlaceholderKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHBsYWNlaG9sZGVyIChubyBrZXkpIDAwMDAwMDAwMDAwMDAwMDAKUldRQUFBQUFBQUFBQUFBQUFB"
    "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK";

TEST(UpdateManifest, IsReadStrictly) {
    const auto ok = parse_update_manifest(R"({"version":"0.2.0","notes":"Nouveautés","pub_date":"2025-01-01",
        "platforms":{"windows-x86_64":{"url":"https://a/w.exe"},
                     "linux-x86_64":{"url":"https://a/p.tar.gz","signature":"sig","extra":1}}})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->version, "0.2.0");
    EXPECT_EQ(ok->notes, "Nouveautés");
    ASSERT_TRUE(ok->platform);
    EXPECT_EQ(ok->platform->url, "https://a/p.tar.gz");
    EXPECT_EQ(ok->platform->signature, "sig");

    const auto bare = parse_update_manifest(R"({"version":"0.2.0","notes":null,"platforms":{}})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->notes, std::nullopt);
    EXPECT_EQ(bare->platform.has_value(), false);

    const std::string prefix = "manifeste de mise à jour illisible : ";
    for (const char* text : {
             "",
             "[\"0.2.0\", null, {}]",
             R"({"notes":"x","platforms":{}})",
             R"({"version":2,"platforms":{}})",
             R"({"version":"0.2.0","version":"0.3.0","platforms":{}})",
             R"({"version":"0.2.0"})",
             R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://a/p"}}})",
             // Platforms and their entries are objects: an array's first element is no package for here.
             R"({"version":"0.2.0","platforms":[{"url":"https://a/p.tar.gz","signature":"s"}]})",
             R"({"version":"0.2.0","platforms":{"linux-x86_64":["https://a/p.tar.gz","s"]}})",
             R"({"version":"0.2.0","platforms":{}} et la suite)",
             R"({"version":"0.2.0","platforms":{})",
         }) {
        const auto result = parse_update_manifest(text);
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
    }
}

TEST(UpdateManifest, OffersOnlyANewerVersionWithAPackageHere) {
    const auto manifest = [](std::string version, std::optional<std::string> url) {
        UpdateManifest m;
        m.version = std::move(version);
        if (url) m.platform = ManifestPlatform{*url, "sig"};
        return m;
    };
    const std::string url = "https://telechargement.exemple/p.tar.gz";
    EXPECT_EQ(offered_update(manifest("0.1.0-beta.5", url), "0.1.0-beta.5"), std::nullopt);
    EXPECT_EQ(offered_update(manifest("0.1.0-beta.4", url), "0.1.0-beta.5"), std::nullopt);
    EXPECT_EQ(offered_update(manifest("0.1.0-beta.5+build.2", url), "0.1.0-beta.5"), std::nullopt);
    EXPECT_EQ(offered_update(manifest("0.1.0-beta.6", url), "0.1.0-beta.5"),
              (AvailableUpdate{"0.1.0-beta.6", std::nullopt, url, "sig"}));
    EXPECT_EQ(offered_update(manifest("0.1.0", url), "0.1.0-beta.5")->value().version, "0.1.0");
    // An older one without a package is simply not offered; a newer one is a failure.
    EXPECT_EQ(offered_update(manifest("0.0.9", std::nullopt), "0.1.0-beta.5"), std::nullopt);
    EXPECT_EQ(
        offered_update(manifest("0.2.0", std::nullopt), "0.1.0-beta.5"),
        std::unexpected(std::string("aucun paquet pour linux-x86_64 dans le manifeste de mise à jour")));
    EXPECT_EQ(offered_update(manifest("deux", url), "0.1.0-beta.5"),
              std::unexpected(std::string("version de mise à jour illisible : deux")));
    // The server's text is shown with its control characters escaped.
    EXPECT_EQ(offered_update(manifest("5.0.0\x1b]0;owned\x07\x1b[2J", url), "0.1.0-beta.5"),
              std::unexpected(std::string("version de mise à jour illisible : 5.0.0\\u{1b}]0;owned\\u{7}\\u{1b}[2J")));
    for (const char* refused :
         {"http://telechargement.exemple/p.tar.gz", "ftp://a/p", "https://moi:secret@a/p", "/p.tar.gz",
          // Read as 127.0.0.1 by the URL rules, fetched from 192.0.2.1 by libcurl with the user
          // information sent as Basic authorization.
          "http://127.0.0.1\\@192.0.2.1/drive/F", "http://127.0.0.1@192.0.2.1/drive/F",
          // A host name "https" for libcurl.
          "https:telechargement.exemple/p.tar.gz"}) {
        EXPECT_EQ(offered_update(manifest("0.2.0", refused), "0.1.0-beta.5"),
                  std::unexpected(std::string("adresse du paquet de mise à jour refusée")))
            << refused;
    }
    EXPECT_TRUE(offered_update(manifest("0.2.0", "http://127.0.0.1:8080/p.tar.gz"), "0.1.0-beta.5"));
}

TEST(UpdatePackageSignature, MustNameTheVersionAndTheFile) {
    const TestSigningKey key;
    const auto public_key = *decode_minisign_pubkey(key.public_key_base64());
    const std::string package = "paquet";
    const std::string file = "zorvik-fichiers-0.1.0-beta.6-linux-x86_64.tar.gz";
    struct Case {
        std::string name;
        std::string comment;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"names_both", testing::package_comment("0.1.0-beta.6", file), std::nullopt},
        // A valid signature of an older package must not pass for the newer version.
        {"older_version", testing::package_comment("0.1.0-beta.5", file),
         "la signature de la mise à jour ne désigne pas la version 0.1.0-beta.6"},
        {"no_version", "timestamp:1\tfile:" + file,
         "la signature de la mise à jour ne désigne pas la version 0.1.0-beta.6"},
        {"other_file", testing::package_comment("0.1.0-beta.6", "autre.tar.gz"),
         "la signature de la mise à jour ne désigne pas le fichier " + file},
        {"default_comment_of_the_tool", "timestamp:1700000000\tfile:" + file + "\thashed",
         "la signature de la mise à jour ne désigne pas la version 0.1.0-beta.6"},
    };
    for (const auto& c : cases) {
        const auto result =
            verify_update_package(public_key, package, key.sign(package, c.comment), "0.1.0-beta.6", file);
        if (c.error) {
            EXPECT_EQ(result, std::unexpected(*c.error)) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name << ": " << result.error();
        }
    }
}

TEST(HttpUpdater, SettingsItCannotWorkWithAreRefused) {
    const TestSigningKey key;
    UpdaterSettings good;
    good.endpoint = "https://telechargement.exemple/drive/latest.json";
    good.public_key = key.public_key_base64();
    good.installed_version = "0.1.0-beta.5";
    good.layout = InstallLayout{"/r", "/a", "/c"};
    ASSERT_TRUE(make_http_updater(good));

    struct Case {
        std::string name;
        std::function<void(UpdaterSettings&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        // The key of builds without a release key: nothing is ever accepted with it.
        {"placeholder_key", [](UpdaterSettings& s) { s.public_key = kPlaceholderKey; },
         "aucune clé de signature des mises à jour n’est intégrée à ce programme"},
        {"unreadable_key", [](UpdaterSettings& s) { s.public_key = "pas une clé"; },
         "clé publique de mise à jour : Base64 invalide"},
        {"plain_http_elsewhere",
         [](UpdaterSettings& s) { s.endpoint = "http://exemple.test/drive/latest.json"; },
         "adresse du serveur de mises à jour refusée"},
        {"backslash_before_user_information",
         [](UpdaterSettings& s) { s.endpoint = "http://127.0.0.1\\@192.0.2.1/drive/latest.json"; },
         "adresse du serveur de mises à jour refusée"},
        {"user_information",
         [](UpdaterSettings& s) { s.endpoint = "https://moi@telechargement.exemple/drive/latest.json"; },
         "adresse du serveur de mises à jour refusée"},
        {"no_slashes_after_the_scheme",
         [](UpdaterSettings& s) { s.endpoint = "https:telechargement.exemple/drive/latest.json"; },
         "adresse du serveur de mises à jour refusée"},
        {"no_install_layout", [](UpdaterSettings& s) { s.layout.reset(); },
         "dossier d’installation introuvable"},
    };
    for (const auto& c : cases) {
        auto settings = good;
        c.change(settings);
        auto made = make_http_updater(settings);
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error(), c.error) << c.name;
    }
}

// The fake drive service publishing signed packages, and an updater pointed at it.
class UpdaterAgainstFake : public ::testing::Test {
  protected:
    UpdaterAgainstFake() {
        drive_.start();
        settings_.endpoint = drive_.base_url() + "/drive/latest.json";
        settings_.public_key = key_.public_key_base64();
        settings_.installed_version = "0.1.0-beta.5";
        settings_.layout = InstallLayout{tmp_.path() / "zorvik-fichiers", tmp_.path() / "applications",
                                         tmp_.path() / "config"};
        settings_.read_timeout = std::chrono::milliseconds(500);
    }

    static std::string file_for(std::string_view version) {
        return "zorvik-fichiers-" + std::string(version) + "-linux-x86_64.tar.gz";
    }
    // Publishes `package` as `version`, signed for `signed_version` (the same by default).
    void publish(std::string_view version, std::string package,
                 std::optional<std::string> signed_version = {}, const TestSigningKey* signer = nullptr) {
        FakeRelease release;
        release.version = version;
        release.notes = "Corrections";
        release.file_name = file_for(version);
        release.signature =
            (signer ? *signer : key_)
                .sign(package, testing::package_comment(signed_version.value_or(std::string(version)),
                                                        release.file_name));
        release.package = std::move(package);
        drive_.publish_release(std::move(release));
    }
    std::unique_ptr<Updater> updater() {
        auto made = make_http_updater(settings_);
        if (!made) throw std::runtime_error(made.error());
        return std::move(*made);
    }
    std::expected<UpdatePackage, DownloadError> download(bool abort_on_first_chunk = false) {
        auto u = updater();
        auto offered = u->check();
        if (!offered || !*offered) throw std::runtime_error("aucune version offerte");
        std::atomic<bool> abort{false};
        return u->download(
            **offered,
            [&](std::uint64_t length, std::optional<std::uint64_t> announced) {
                chunks_.push_back(length);
                announced_ = announced;
                if (abort_on_first_chunk) abort = true;
            },
            abort);
    }

    zorvik::testing::TempDir tmp_;
    FakeDrive drive_;
    TestSigningKey key_;
    UpdaterSettings settings_;
    std::vector<std::uint64_t> chunks_;
    std::optional<std::uint64_t> announced_;
};

TEST_F(UpdaterAgainstFake, ChecksReadTheManifest) {
    EXPECT_EQ(updater()->check(),
              std::unexpected(std::string("le serveur de mises à jour a répondu HTTP 404")));

    publish("0.1.0-beta.6", "paquet");
    const auto offered = updater()->check();
    ASSERT_TRUE(offered && *offered);
    EXPECT_EQ((*offered)->version, "0.1.0-beta.6");
    EXPECT_EQ((*offered)->notes, "Corrections");
    EXPECT_EQ((*offered)->package_url, drive_.base_url() + "/drive/packages/" + file_for("0.1.0-beta.6"));
    EXPECT_TRUE((*offered)->signature.starts_with("untrusted comment: "));
    publish("0.1.0-beta.5", "paquet");
    EXPECT_EQ(updater()->check(), std::nullopt);

    drive_.inject_fault(
        {.method = "GET", .path = "/drive/latest.json", .status = 200, .body = "{\"version\":"});
    const auto unreadable = updater()->check();
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("manifeste de mise à jour illisible : "))
        << unreadable.error();

    drive_.stop();
    const auto unreachable = updater()->check();
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("serveur de mises à jour injoignable : "))
        << unreachable.error();
}

TEST_F(UpdaterAgainstFake, PackagesArriveWithOrWithoutTheirLength) {
    const std::string package(200'000, 'p');
    publish("0.2.0", package);
    for (const auto length : {PackageDelivery::Length::Exact, PackageDelivery::Length::Withheld}) {
        SCOPED_TRACE(static_cast<int>(length));
        chunks_.clear();
        drive_.set_package_delivery({.length = length});
        auto got = download();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->bytes, package);
        EXPECT_EQ(got->version, "0.2.0");
        std::uint64_t total = 0;
        for (const auto c : chunks_) total += c;
        EXPECT_EQ(total, package.size());
        EXPECT_EQ(announced_, length == PackageDelivery::Length::Exact
                                  ? std::optional<std::uint64_t>(package.size())
                                  : std::nullopt);
    }
}

TEST_F(UpdaterAgainstFake, BrokenDeliveriesFail) {
    publish("0.2.0", std::string(5000, 'p'));
    struct Case {
        std::string name;
        PackageDelivery delivery;
    };
    const std::vector<Case> cases = {
        {"announced_longer", {.length = PackageDelivery::Length::Announced, .announced = 9000}},
        {"stalled", {.stall_after = 100}},
    };
    for (const auto& c : cases) {
        drive_.set_package_delivery(c.delivery);
        auto got = download();
        ASSERT_FALSE(got) << c.name;
        EXPECT_FALSE(got.error().aborted) << c.name;
        EXPECT_TRUE(got.error().text.starts_with("téléchargement de la mise à jour impossible : "))
            << got.error().text;
    }
    drive_.set_package_delivery({.length = PackageDelivery::Length::Announced, .announced = 10});
    auto shorter = download();
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().text, "signature de mise à jour invalide");

    drive_.set_package_delivery({});
    drive_.inject_fault({.method = "GET", .path = "/drive/packages/*", .status = 503});
    auto refused = download();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "téléchargement de la mise à jour refusé : HTTP 503");
}

// A redirect of the package follows the same policy as the addresses of the manifest.
TEST_F(UpdaterAgainstFake, RedirectsOfThePackageFollowTheSamePolicy) {
    const std::string package(5000, 'p');
    publish("0.2.0", package);
    const std::string refused =
        "téléchargement de la mise à jour impossible : erreur réseau: redirection refusée : seule une "
        "adresse "
        "https, ou http sur le loopback local, est suivie";
    struct Case {
        std::string name;
        std::string location;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"loopback_to_loopback", drive_.base_url() + "/drive/packages/" + file_for("0.2.0") + "?suite=1",
         true},
        {"backslash_before_user_information", "http://127.0.0.1\\@192.0.2.1/drive/F", false},
        {"user_information", "http://moi@127.0.0.1/drive/F", false},
        {"plain_http_elsewhere", "http://192.0.2.1/drive/F", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drive_.clear_faults();
        drive_.inject_fault({.method = "GET",
                             .path = "/drive/packages/" + file_for("0.2.0"),
                             .status = 302,
                             .headers = {{"Location", c.location}},
                             .times = 1});
        auto got = download();
        if (c.followed) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got->bytes, package);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, refused);
        }
    }
}

TEST_F(UpdaterAgainstFake, TheAbortFlagIsSeenWhenTheDownloadWouldWait) {
    publish("0.2.0", std::string(5000, 'p'));
    drive_.set_package_delivery({.stall_after = 100});  // the rest would be awaited forever
    auto got = download(/*abort_on_first_chunk=*/true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().aborted);
    EXPECT_EQ(chunks_.size(), 1u);
}

TEST_F(UpdaterAgainstFake, OnlyAPackageSignedByTheKeyForThatVersionAndFileIsAccepted) {
    const TestSigningKey stranger;
    struct Case {
        std::string name;
        std::function<void()> publish;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"tampered",
         [&] {
             FakeRelease r;
             r.version = "0.2.0";
             r.file_name = file_for("0.2.0");
             r.signature = key_.sign("paquet", testing::package_comment("0.2.0", r.file_name));
             r.package = "paquet modifié";
             drive_.publish_release(r);
         },
         "signature de mise à jour invalide"},
        {"other_key", [&] { publish("0.2.0", "paquet", std::nullopt, &stranger); },
         "mise à jour signée par une clé inconnue"},
        // A genuine signature of the older package, served as the newer version.
        {"signed_for_another_version", [&] { publish("0.2.0", "paquet", "0.1.0-beta.5"); },
         "la signature de la mise à jour ne désigne pas la version 0.2.0"},
        {"signed_for_another_file",
         [&] {
             FakeRelease r;
             r.version = "0.2.0";
             r.file_name = file_for("0.2.0");
             r.signature = key_.sign("paquet", testing::package_comment("0.2.0", "autre.tar.gz"));
             r.package = "paquet";
             drive_.publish_release(r);
         },
         "la signature de la mise à jour ne désigne pas le fichier " + file_for("0.2.0")},
    };
    for (const auto& c : cases) {
        c.publish();
        auto got = download();
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().text, c.error) << c.name;
    }
}

// Whole installations through the program's own steps and the real updater.
class InstallFromFake : public testing::AppFixture {
  protected:
    InstallFromFake() {
        drive_.start();
        settings_.endpoint = drive_.base_url() + "/drive/latest.json";
        settings_.installed_version = "0.1.0-beta.5";
        settings_.layout = InstallLayout{tmp_.path() / "zorvik-fichiers", tmp_.path() / "applications",
                                         tmp_.path() / "config"};
    }
    std::unique_ptr<Updates> updates() {
        return std::make_unique<Updates>("0.1.0-beta.5", [this] { return make_http_updater(settings_); });
    }
    std::string started() const { return testing::run_and_read(stable_program_path(*settings_.layout)); }

    FakeDrive drive_;
    UpdaterSettings settings_;
    testing::RecordingHandle app_;
};

TEST_F(InstallFromFake, APackageSignedByTheMinisignCommandInstallsAndATamperedOneDoesNot) {
    const auto pub = (tmp_.path() / "demo.pub").string();
    const auto sec = (tmp_.path() / "demo.key").string();
    ASSERT_EQ(testing::run_program({"minisign", "-G", "-W", "-p", pub, "-s", sec}), 0)
        << "the Debian package minisign is needed (scripts/packages.txt)";
    settings_.public_key = testing::base64(zorvik::testing::read_file(pub));

    const std::string file = "zorvik-fichiers-0.1.0-beta.6-linux-x86_64.tar.gz";
    const auto package_path = tmp_.path() / file;
    zorvik::testing::write_file(package_path, testing::program_package("0.1.0-beta.6"));
    ASSERT_EQ(testing::run_program({"minisign", "-S", "-s", sec, "-m", package_path.string(), "-t",
                                    testing::package_comment("0.1.0-beta.6", file)}),
              0);
    FakeRelease release;
    release.version = "0.1.0-beta.6";
    release.file_name = file;
    release.package = zorvik::testing::read_file(package_path);
    release.signature = zorvik::testing::read_file(package_path.string() + ".minisig");

    // Tampered: one byte of the package changed after signing.
    auto tampered = release;
    tampered.package.back() ^= 1;
    drive_.publish_release(tampered);
    auto u = updates();
    ASSERT_TRUE(run_update_check(*u, app_, *state_));
    EXPECT_EQ(install_update(*u, app_, *state_, "0.1.0-beta.6"),
              std::unexpected(std::string("signature de mise à jour invalide")));
    EXPECT_EQ(u->status().snapshot()->phase, "error");
    EXPECT_FALSE(fs::exists(settings_.layout->root / "current"));

    drive_.publish_release(release);
    ASSERT_TRUE(run_update_check(*u, app_, *state_));
    EXPECT_EQ(u->status().snapshot()->phase, "available");
    auto installed = install_update(*u, app_, *state_, "0.1.0-beta.6");
    ASSERT_TRUE(installed) << installed.error();
    auto status = *u->status().snapshot();
    status.sequence = 0;
    EXPECT_EQ(status, (UpdateStatus{"0.1.0-beta.5", "restart_ready", "0.1.0-beta.6",
                                    "Mise à jour installée. Quittez puis relancez Zorvik Fichiers."}));
    // A relaunch through the stable path runs the new version.
    EXPECT_EQ(started(), "0.1.0-beta.6");
}

TEST_F(InstallFromFake, AnAnnouncedLengthAboveTheLimitAbandonsTheDownload) {
    const TestSigningKey key;
    settings_.public_key = key.public_key_base64();
    const std::string file = "zorvik-fichiers-0.2.0-linux-x86_64.tar.gz";
    const std::string package = testing::program_package("0.2.0");
    drive_.publish_release(
        {"0.2.0", std::nullopt, file, package, key.sign(package, testing::package_comment("0.2.0", file))});
    drive_.set_package_delivery({.stall_after = 10});
    auto u = updates();
    u->size_limit = package.size() - 1;
    EXPECT_EQ(install_update(*u, app_, *state_, "0.2.0"),
              std::unexpected(std::string("mise à jour trop volumineuse ; téléchargement interrompu")));

    // Exactly at the limit it goes through.
    drive_.set_package_delivery({});
    u->size_limit = package.size();
    ASSERT_TRUE(install_update(*u, app_, *state_, "0.2.0"));
    EXPECT_EQ(started(), "0.2.0");
}

}  // namespace
}  // namespace zorvik::app
