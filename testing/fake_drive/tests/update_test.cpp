// The update server of the fake: a release published over the control surface, its manifest, its
// package sent with, without or with a wrong length, or stalled; withdrawn again.

#include <gtest/gtest.h>

#include <chrono>

#include "fixture.hpp"

namespace zorvik::testing {
namespace {

using nlohmann::json;

// Fixture for the update tests: the helpers drive the control surface under /_control/updates, and
// the tests then read back /drive/latest.json and the package like a client would. A delivery
// setting changes how the package is sent, so the tests call publish() first and deliver() after
// it.
class UpdateServer : public FakeDriveTest {
protected:
    // Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves this helper
    // alone, and the calling test carries on with its next line.
    void publish() {
        const auto res = http_json("POST", url("/_control/updates"),
                                   {{"version", "0.1.0-beta.6"},
                                    {"notes", "Corrections"},
                                    {"file_name", "zorvik-fichiers-0.1.0-beta.6-linux-x86_64.tar.gz"},
                                    {"package_base64", "cGFxdWV0IGRlIHRlc3Q="},  // "paquet de test"
                                    {"signature", "untrusted comment: s\n...\n"}});
        ASSERT_EQ(res.status, 200u) << res.body;
    }
    void deliver(const json& delivery) {
        ASSERT_EQ(http_json("POST", url("/_control/updates/delivery"), delivery).status, 200u);
    }
    std::string package_url() const { return url("/drive/packages/zorvik-fichiers-0.1.0-beta.6-linux-x86_64.tar.gz"); }
    // The package travels as the request body, so the release's other fields have to fit in the
    // query string, already encoded by the caller.
    HttpResponse put_release(const std::string& query, const std::string& package) const {
        HttpRequest r;
        r.method = "PUT";
        r.url = url("/_control/updates?" + query);
        r.body = package;
        return http_send(r);
    }
    // Returns the reply as raw text, status line and headers included, so a test can check a
    // Content-Length that disagrees with the bytes sent. A short timeout bounds the wait when the
    // server stalls.
    std::string raw_package(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        HttpRequest r;
        r.url = package_url();
        r.timeout = timeout;
        return http_raw_exchange(r);
    }
};

TEST_F(UpdateServer, PublishesAManifestAndItsPackageWithoutSignIn) {
    EXPECT_EQ(http_get(url("/drive/latest.json")).status, 404u);
    publish();
    const auto manifest = http_get(url("/drive/latest.json"));
    ASSERT_EQ(manifest.status, 200u);
    const auto body = manifest.json();
    EXPECT_EQ(body["version"], "0.1.0-beta.6");
    EXPECT_EQ(body["notes"], "Corrections");
    // The manifest must carry the full package URL, equal to the one the tests build themselves.
    EXPECT_EQ(body["platforms"]["linux-x86_64"]["url"], package_url());
    EXPECT_EQ(body["platforms"]["linux-x86_64"]["signature"], "untrusted comment: s\n...\n");

    const auto package = http_get(package_url());
    EXPECT_EQ(package.status, 200u);
    EXPECT_EQ(package.body, "paquet de test");
    // "paquet de test" is 14 bytes, the decoded size and not the 20 characters of its Base64 form.
    EXPECT_EQ(package.header("Content-Length"), "14");
    EXPECT_EQ(http_get(url("/drive/packages/autre.tar.gz")).status, 404u);

    // Withdrawing the release must remove the manifest and the package together.
    ASSERT_EQ(http_json("DELETE", url("/_control/updates"), nullptr).status, 200u);
    EXPECT_EQ(http_get(url("/drive/latest.json")).status, 404u);
    EXPECT_EQ(http_get(package_url()).status, 404u);
}

TEST_F(UpdateServer, APackageCanBePublishedAsTheRawBody) {
    publish();
    // The explicit length of 15 keeps the bytes after the embedded NUL, where a plain C string
    // would stop at two. The space after \xff also ends the hex escape, which would otherwise
    // swallow the b of "brut".
    const std::string package("\x1f\x8b\0paquet\xff brut", 15);
    const std::string signature = "untrusted comment: s\ntrusted comment: timestamp:1\tversion:0.1.0-beta.7\n";
    const auto query = form_encode({{"version", "0.1.0-beta.7"},
                                    {"file_name", "zorvik-fichiers-0.1.0-beta.7-linux-x86_64.tar.gz"},
                                    {"signature", signature}});
    ASSERT_EQ(put_release(query, package).status, 200u);

    const auto body = http_get(url("/drive/latest.json")).json();
    EXPECT_EQ(body["version"], "0.1.0-beta.7");
    // The query gave no notes, so the manifest holds null and nothing is left over from the first
    // release.
    EXPECT_TRUE(body["notes"].is_null());
    EXPECT_EQ(body["platforms"]["linux-x86_64"]["signature"], signature);
    EXPECT_EQ(http_get(url("/drive/packages/zorvik-fichiers-0.1.0-beta.7-linux-x86_64.tar.gz")).body, package);
    // Publishing beta.7 replaces beta.6, whose package is no longer served.
    EXPECT_EQ(http_get(package_url()).status, 404u);

    // Without its signature nothing is published: the previous release stays.
    const auto refused = put_release("version=0.1.0-beta.8&file_name=x.tar.gz", package);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(http_get(url("/drive/latest.json")).json()["version"], "0.1.0-beta.7");
}

TEST_F(UpdateServer, ThePackageLengthCanBeWithheldOrWrong) {
    publish();
    deliver({{"length", "withheld"}});
    const auto chunked = http_get(package_url());
    EXPECT_EQ(chunked.body, "paquet de test");
    EXPECT_EQ(chunked.header("Content-Length"), std::nullopt);
    EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");

    // This delivery takes the place of the withheld one. The announced length far exceeds the 14
    // bytes sent, hence the raw read.
    deliver({{"length", "announced"}, {"announced", 1073741825}});
    const auto raw = raw_package();
    EXPECT_NE(raw.find("Content-Length: 1073741825\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\npaquet de test")) << raw;

    EXPECT_EQ(http_json("POST", url("/_control/updates/delivery"), {{"length", "mystère"}}).status, 400u);
}

TEST_F(UpdateServer, ThePackageCanStallAfterSomeBytes) {
    publish();
    // Six bytes are exactly "paquet", while the header still announces all 14.
    deliver({{"stall_after", 6}});
    const auto raw = raw_package(std::chrono::milliseconds(300));
    EXPECT_NE(raw.find("Content-Length: 14\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\npaquet")) << raw;

    // An empty object clears the stall, so the whole package arrives again.
    deliver(json::object());
    EXPECT_EQ(http_get(package_url()).body, "paquet de test");
}

}  // namespace
}  // namespace zorvik::testing
