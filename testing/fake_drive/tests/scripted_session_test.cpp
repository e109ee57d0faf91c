// One whole session as a desktop client would run it, spoken in plain HTTP: discovery, browser
// sign-in with PKCE, listing, simple and chunked uploads, downloads, a move, the trash and the
// change feed paged with an anchor until the anchor expires.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "fixture.hpp"

namespace zorvik::testing {
namespace {

using nlohmann::json;

// Takes the text between the first two dots, so "aaa.bbb.ccc" gives substr(4, 3), decodes it and
// parses it as JSON. The signature is not checked here; the test only reads claims. A payload that
// does not decode records a failure and is parsed as "null", so the empty optional is never
// dereferenced.
json jwt_claims(const std::string& token) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    const auto payload = fake::base64url_decode(token.substr(first + 1, second - first - 1));
    EXPECT_TRUE(payload.has_value());
    return json::parse(payload.value_or("null"));
}

TEST(ScriptedSession, FromSignInToExpiredAnchor) {
    FakeDrive drive;
    drive.start();
    const std::string base = drive.base_url();

    // Discovery names endpoints on the server's own origin.
    const auto config_res = http_get(base + "/api/v1/auth/config/");
    // ASSERT rather than EXPECT where later steps need the result: it leaves the test at once
    // instead of letting them run on a bad answer.
    ASSERT_EQ(config_res.status, 200u);
    const json config = config_res.json();
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The slash added to the base keeps a longer port number from passing as the same
    // origin.
    for (const char* key : {"authorization_endpoint", "token_endpoint", "logout_endpoint", "issuer"}) {
        EXPECT_EQ(config[key].get<std::string>().rfind(base + "/", 0), 0u) << key;
    }
    const std::string client_id = config["desktop_client_id"];

    // Browser sign-in: the provider signs the test user in and sends the browser back.
    const std::string verifier = fake::random_token(48);
    // PKCE hashes the verifier to its raw 32 bytes, not to hex text, before base64url. Only this
    // challenge travels in the browser request; the verifier itself is shown later, at the token
    // exchange, to prove that both requests come from the same client.
    const std::string challenge = fake::base64url_encode(fake::sha256_raw(verifier));
    const std::string state = fake::random_token(24);
    const std::string redirect_uri = "http://127.0.0.1:54321/callback";
    const std::string authorize = config["authorization_endpoint"].get<std::string>() + "?" +
                                  form_encode({{"response_type", "code"},
                                               {"prompt", "login"},
                                               {"client_id", client_id},
                                               {"redirect_uri", redirect_uri},
                                               {"scope", "openid profile email offline_access"},
                                               {"state", state},
                                               {"code_challenge", challenge},
                                               {"code_challenge_method", "S256"}});
    // The redirect is read, not followed: the test expects the 302 itself and takes the code from
    // its Location header, so nothing has to listen on the callback port.
    const auto auth_res = http_get(authorize);
    ASSERT_EQ(auth_res.status, 302u) << auth_res.body;
    const std::string location = auth_res.header("Location").value_or("");
    ASSERT_EQ(location.rfind(redirect_uri + "?", 0), 0u) << location;
    const auto back = query_params(location);
    // The state must come back unchanged; it is how a client ties the answer to the sign-in it
    // started.
    ASSERT_EQ(back.at("state"), state);

    // The exchange repeats the client id and redirect URI of the authorization request and adds
    // the verifier behind the challenge.
    const auto token_res = http_post_form(config["token_endpoint"], {{"grant_type", "authorization_code"},
                                                                     {"client_id", client_id},
                                                                     {"code", back.at("code")},
                                                                     {"redirect_uri", redirect_uri},
                                                                     {"code_verifier", verifier}});
    ASSERT_EQ(token_res.status, 200u) << token_res.body;
    const json tokens = token_res.json();
    ASSERT_TRUE(tokens.contains("refresh_token"));
    const json claims = jwt_claims(tokens["access_token"]);
    EXPECT_EQ(claims["iss"], config["issuer"]);
    EXPECT_EQ(claims["sub"], drive.user().sub);
    EXPECT_EQ(claims["email"], drive.user().email);
    EXPECT_EQ(claims["name"], drive.user().name);
    // The exp claim counts whole seconds since the epoch, so the clock is brought to the same unit
    // before comparing.
    EXPECT_GT(claims["exp"].get<std::int64_t>(),
              std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count());

    const HttpHeaders bearer = {{"Authorization", "Bearer " + tokens["access_token"].get<std::string>()}};
    // Adds the origin and the bearer token to each API request. The control routes below are
    // called through http_json directly, without a token. A call that gives no body passes a JSON
    // null.
    auto call = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
        return http_json(method, base + path, body, bearer);
    };

    const auto me = call("GET", "/api/v1/accounts/me/");
    ASSERT_EQ(me.status, 200u);
    EXPECT_EQ(me.json()["email"], drive.user().email);

    // Listing and creating.
    EXPECT_TRUE(call("GET", "/api/v1/drive/folders/").json()["results"].empty());
    // A null parent puts the folder at the top level, where the next listing finds it.
    const auto folder_res = call("POST", "/api/v1/drive/folders/", {{"name", "Documents"}, {"parent", nullptr}});
    ASSERT_EQ(folder_res.status, 201u) << folder_res.body;
    const std::string folder_id = folder_res.json()["id"];
    const auto listed = call("GET", "/api/v1/drive/folders/").json()["results"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], folder_id);
    EXPECT_EQ(listed[0]["name"], "Documents");

    // Simple upload into the folder.
    const std::string small = "Compte rendu\r\n--pas une frontière\r\n";
    // The content above holds a line break followed by two dashes, which is how a multipart
    // delimiter begins. A parser that cut there without comparing the whole boundary would shorten
    // the file, and the hash check would show it.
    const std::string boundary = "b0a1b2c3d4e5f607-b0a1b2c3d4e5f607-b0a1b2c3d4e5f607-b0a1b2c3d4e5f607";
    HttpRequest simple;
    simple.method = "POST";
    simple.url = base + "/api/v1/drive/upload/";
    simple.headers = bearer;
    simple.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    simple.body = multipart_body(boundary, {{"file", small, "compte rendu.txt"},
                                            {"content_hash", fake::sha256_hex(small)},
                                            {"create_only", "true"},
                                            {"folder", folder_id}});
    const auto simple_res = http_send(simple);
    ASSERT_EQ(simple_res.status, 201u) << simple_res.body;
    const json simple_item = simple_res.json();
    EXPECT_EQ(simple_item["content_hash"], fake::sha256_hex(small));
    EXPECT_EQ(simple_item["parent_id"], folder_id);
    const std::string small_id = simple_item["id"];

    // Chunked upload in three parts.
    ASSERT_EQ(http_json("POST", base + "/_control/settings", {{"part_size", 1024}}).status, 200u);
    // 2560 bytes make two full parts of 1024 and a last one of 512, so the short final part is
    // covered too.
    std::string big(2560, '\0');
    // The pattern repeats every 251 bytes, which does not divide 1024, so the parts differ: they
    // start with the values 0, 140 and 29. Parts joined in the wrong order would therefore change
    // the hash and the downloaded body.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 251);
    const std::string big_hash = fake::sha256_hex(big);
    const auto init = call("POST", "/api/v1/drive/upload/chunked/init/",
                           {{"content_hash", big_hash}, {"content_type", "application/octet-stream"},
                            {"create_only", true}, {"expected_updated_at", nullptr}, {"file_id", nullptr},
                            {"filename", "archive.bin"}, {"folder", nullptr}, {"total_size", big.size()}});
    ASSERT_EQ(init.status, 201u) << init.body;
    const std::string upload_id = init.json()["upload_id"];
    // The loop below cuts at a fixed 1024, so it is only valid if the service announces that same
    // size.
    ASSERT_EQ(init.json()["part_size"], 1024);
    // Part numbers start at 1 while offsets start at 0, hence part - 1. For part 3, substr(2048,
    // 1024) stops at the end of the string and gives the remaining 512 bytes.
    for (int part = 1; part <= 3; ++part) {
        HttpRequest put;
        put.method = "PUT";
        put.url = base + "/api/v1/drive/upload/chunked/" + upload_id + "/parts/" + std::to_string(part) + "/";
        put.headers = bearer;
        put.headers.emplace_back("Content-Type", "application/octet-stream");
        put.body = big.substr(static_cast<std::size_t>(part - 1) * 1024, 1024);
        ASSERT_EQ(http_send(put).status, 200u) << "part " << part;
    }
    const auto done = call("POST", "/api/v1/drive/upload/chunked/" + upload_id + "/complete/",
                           {{"content_hash", big_hash}});
    ASSERT_EQ(done.status, 201u) << done.body;
    const std::string big_id = done.json()["id"];
    EXPECT_EQ(done.json()["size_bytes"], big.size());

    // Downloads, whole and resumed.
    HttpHeaders ranged = bearer;
    const auto whole = http_get(base + "/api/v1/drive/files/" + big_id + "/stream/", bearer);
    ASSERT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, big);
    // An open-ended range runs to the last byte. Content-Range counts inclusively from zero, so
    // 2560 bytes end at 2559 and the body holds 1560 bytes.
    ranged.emplace_back("Range", "bytes=1000-");
    const auto tail = http_get(base + "/api/v1/drive/files/" + big_id + "/stream/", ranged);
    ASSERT_EQ(tail.status, 206u);
    EXPECT_EQ(tail.header("Content-Range"), "bytes 1000-2559/2560");
    EXPECT_EQ(tail.body, big.substr(1000));

    // The feed position before the changes to come.
    const auto snapshot = call("GET", "/api/v1/drive/sync/?protocol=2&limit=500").json();
    EXPECT_TRUE(snapshot["full_snapshot"].get<bool>());
    // The three items are the folder and the two uploaded files. Without modified_since the feed
    // answers with everything, as a full snapshot.
    EXPECT_EQ(snapshot["items"].size(), 3u);
    const std::string anchor = snapshot["sync_anchor"];

    // Move to the top, trash, and a few new folders: five changed items.
    const auto moved = call("PATCH", "/api/v1/drive/files/" + small_id + "/move/", {{"folder", nullptr}});
    ASSERT_EQ(moved.status, 200u) << moved.body;
    EXPECT_TRUE(moved.json()["parent_id"].is_null());
    ASSERT_EQ(call("DELETE", "/api/v1/drive/files/" + big_id + "/").status, 204u);
    // A trashed file is gone when asked for by id, yet the feed below must still list it, with
    // trashed_at set, so that a client learns of the removal.
    EXPECT_EQ(call("GET", "/api/v1/drive/files/" + big_id + "/").status, 404u);
    // "Documents" is left out on purpose: moving a file out of a folder must not report the folder
    // itself as changed.
    std::set<std::string> changed = {small_id, big_id};
    for (const char* name : {"Photos", "Factures", "Archives"}) {
        changed.insert(call("POST", "/api/v1/drive/folders/", {{"name", name}, {"parent", nullptr}}).json()["id"]);
    }

    // Three pages of two, one sequence, one anchor.
    std::set<std::string> seen;
    std::optional<std::string> cursor;
    std::string next_anchor;
    int pages = 0;
    do {
        std::string path = "/api/v1/drive/sync/?protocol=2&limit=2&modified_since=" + fake::form_encode(anchor);
        if (cursor) path += "&cursor=" + fake::form_encode(*cursor);
        const auto page_res = call("GET", path);
        ASSERT_EQ(page_res.status, 200u) << page_res.body;
        const json page = page_res.json();
        ++pages;
        EXPECT_EQ(page["protocol"], 2);
        EXPECT_FALSE(page["full_snapshot"].get<bool>());
        EXPECT_LE(page["items"].size(), 2u);
        // The first page fixes the anchor and the later ones must repeat it. On page one the
        // comparison below is trivially true; it counts from page two. The requests themselves
        // keep sending the old anchor, and only the cursor advances.
        if (pages == 1) next_anchor = page["sync_anchor"];
        EXPECT_EQ(page["sync_anchor"], next_anchor);
        for (const auto& item : page["items"]) {
            seen.insert(item["id"].get<std::string>());
            EXPECT_EQ(item["role"], "owner");
            if (item["id"] == big_id) {
                EXPECT_TRUE(item["trashed_at"].is_string());
            }
            if (item["id"] == small_id) {
                EXPECT_TRUE(item["parent_id"].is_null());
            }
        }
        // A null cursor marks the last page and ends the loop. The limit of ten pages keeps a
        // service that never stops handing out cursors from hanging the test.
        cursor = page["next_cursor"].is_null() ? std::nullopt
                                               : std::optional<std::string>(page["next_cursor"].get<std::string>());
    } while (cursor && pages < 10);
    // Five changes at two a page give 2 + 2 + 1.
    EXPECT_EQ(pages, 3);
    // Equality of the sets works both ways: no change is missing and no untouched item is listed.
    EXPECT_EQ(seen, changed);
    EXPECT_NE(next_anchor, anchor);

    // Once the service forgets anchors, the stored one is refused with 410.
    ASSERT_EQ(http_json("POST", base + "/_control/expire-anchors", {{"space", ""}}).status, 200u);
    // The newest anchor is used, so the refusal comes from the expiry just requested and not from
    // the anchor's age.
    const auto expired = call("GET", "/api/v1/drive/sync/?protocol=2&limit=500&modified_since=" +
                                         fake::form_encode(next_anchor));
    EXPECT_EQ(expired.status, 410u);
    EXPECT_TRUE(expired.json()["error"].is_string());

    // The refresh token rotates.
    const auto refreshed = http_post_form(config["token_endpoint"], {{"grant_type", "refresh_token"},
                                                                     {"client_id", client_id},
                                                                     {"refresh_token", tokens["refresh_token"]}});
    ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
    // A client has to store the new token at each refresh: the kept-state tests check that a spent
    // one is refused with invalid_grant.
    EXPECT_NE(refreshed.json()["refresh_token"], tokens["refresh_token"]);
    drive.stop();
}

}  // namespace
}  // namespace zorvik::testing
