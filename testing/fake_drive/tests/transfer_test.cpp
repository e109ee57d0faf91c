// Uploads (simple multipart and chunked sessions) and ranged downloads.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace zorvik::testing {
namespace {

using nlohmann::json;

// Drives the fake server over HTTP through the fixture's helpers and checks each outcome both in
// the replies and directly in the server object `drive`. A chunked upload goes through init,
// put_part and complete, in that order, tied together by the upload_id from the first reply. The
// `content` string is the shared state: the announced hash, the announced size and the bytes of
// each part are all taken from it, so a test that wants another payload changes it before calling
// init. Simple uploads and ranged downloads are mostly tables of requests with their expected
// statuses. The last test builds its own server because it needs a different body limit.
class TransferTest : public FakeDriveTest {
protected:
    // Builds a valid request for a new file out of `content`, then lets the caller spoil or change
    // single fields. With {} the request goes out as it stands.
    HttpResponse init(const json& overrides) {
        json body = {{"content_hash", fake::sha256_hex(content)},
                     {"content_type", "application/octet-stream"},
                     {"create_only", true},
                     {"expected_updated_at", nullptr},
                     {"file_id", nullptr},
                     {"filename", "gros.bin"},
                     {"folder", nullptr},
                     {"total_size", content.size()}};
        // An override replaces the whole value of its key and leaves the others alone:
        // {"total_size", -1} still sends the right hash and filename.
        for (auto it = overrides.begin(); it != overrides.end(); ++it) body[it.key()] = it.value();
        return api("POST", "/api/v1/drive/upload/chunked/init/", body);
    }

    // Part numbers start at 1. Neither the number nor the length is checked here, so tests can
    // send wrong ones and see the server's answer.
    HttpResponse put_part(const std::string& upload_id, int part, const std::string& bytes,
                          const std::optional<std::string>& tenant = std::nullopt) {
        HttpRequest r;
        r.method = "PUT";
        r.url = url("/api/v1/drive/upload/chunked/" + upload_id + "/parts/" + std::to_string(part) + "/");
        r.headers = auth(tenant);
        r.headers.emplace_back("Content-Type", "application/octet-stream");
        r.body = bytes;
        return http_send(r);
    }

    // The hash is a parameter, not taken from `content`, so that a test can finish with a hash
    // other than the one announced to init.
    HttpResponse complete(const std::string& upload_id, const std::string& hash) {
        return api("POST", "/api/v1/drive/upload/chunked/" + upload_id + "/complete/", {{"content_hash", hash}});
    }

    // Cuts `content` at the part size set in SetUp: part(1) is bytes 0 to 99 and part(3) is bytes
    // 200 to 249, only 50 long because substr stops at the end. With 250 bytes, n must be 1 to 3;
    // 0 or 4 gives a start beyond the end and substr throws std::out_of_range.
    std::string part(int n) const { return content.substr(static_cast<std::size_t>(n - 1) * 100, 100); }

    // GoogleTest runs only the most derived SetUp, so the base one has to be called by hand. A
    // part size of 100 for 250 bytes gives two full parts and a short one, which the tests below
    // count on; part() has the same 100 written in.
    void SetUp() override {
        FakeDriveTest::SetUp();
        drive.set_part_size(100);
        content.resize(250);
        // The values run down from 255 to 6 without repeating, so parts that are swapped or joined
        // wrongly cannot give the same content by chance.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(255 - i);
    }

    std::string content;
};

TEST_F(TransferTest, SimpleUploadKeepsRawBytesAndEscapedNames) {
    // Bytes that look like multipart framing (a delimiter one character away from the real one)
    // must come through untouched.
    std::string bytes = "\r\n--0123456789abcdef-0123456789abcdef-0123456789abcdef-0123456789abcdeX\r\n--\r\n";
    // The explicit length is needed because the literal begins with a NUL byte, where the plain
    // const char* constructor would stop and add nothing.
    bytes += std::string("\0\xff\x80 binaire\r\n\r\n", 14);
    // Quotes and a backslash would end or alter a quoted filename in the part header unless the
    // client escapes them and the server undoes it.
    const std::string name = "rapport \"final\" \\ v2.txt";
    const auto res = upload({{"file", bytes, name}, {"content_hash", fake::sha256_hex(bytes)}, {"create_only", "true"}});
    ASSERT_EQ(res.status, 201u) << res.body;
    const json item = res.json();
    EXPECT_EQ(item["name"], name);
    EXPECT_EQ(item["size_bytes"], bytes.size());
    EXPECT_EQ(item["mime_type"], "text/plain");
    // Checked twice: what the server stored, then what a client gets back, so a fault on one side
    // is not hidden by the other.
    EXPECT_EQ(drive.content(item["id"]), bytes);
    EXPECT_EQ(download(item["id"]).body, bytes);
}

TEST_F(TransferTest, SimpleUploadRules) {
    const std::string folder = drive.add_folder_at(kPersonalSpace, "Dossier");
    const std::string existing = drive.add_file_at(kPersonalSpace, "Dossier/a.txt", "v1");
    // The version is read before any upload. It stays the current one as long as the refusals
    // below really change nothing, and the successful replacement further down depends on that.
    const std::string version = drive.item(existing)->updated_at;
    const std::string v2 = "v2";
    const std::string h2 = fake::sha256_hex(v2);
    struct Case {
        const char* what;
        std::vector<Part> parts;
        unsigned status;
    };
    // The refusals fall into groups: 400 for a request that is incomplete or whose hash does not
    // match, 404 for an id that names no folder or file of the right kind, 409 for a taken name,
    // 412 for a version that does not hold. In the last row a version is expected but no c.txt
    // exists, which also counts as a failed precondition.
    const Case cases[] = {
        {"hash of other bytes", {{"file", v2, "b.txt"}, {"content_hash", fake::sha256_hex("autre")}}, 400},
        {"hash missing", {{"file", v2, "b.txt"}}, 400},
        {"no file part", {{"content_hash", h2}}, 400},
        {"file without a name", {{"file", v2}, {"content_hash", h2}}, 400},
        {"create_only on a taken name", {{"file", v2, "a.txt"}, {"content_hash", h2}, {"create_only", "true"}, {"folder", folder}}, 409},
        {"unknown folder", {{"file", v2, "b.txt"}, {"content_hash", h2}, {"folder", "3f0e1a2b-0000-4000-8000-000000000000"}}, 404},
        {"unknown file id", {{"file", v2, "a.txt"}, {"content_hash", h2}, {"file_id", "3f0e1a2b-0000-4000-8000-000000000000"}}, 404},
        {"folder id as file id", {{"file", v2, "a.txt"}, {"content_hash", h2}, {"file_id", folder}}, 404},
        {"stale version", {{"file", v2, "a.txt"}, {"content_hash", h2}, {"file_id", existing}, {"expected_updated_at", "2000-01-01T00:00:00Z"}}, 412},
        {"a version of a file that is not there", {{"file", v2, "c.txt"}, {"content_hash", h2}, {"expected_updated_at", version}}, 412},
    };
    for (const auto& c : cases) {
        const auto res = upload(c.parts);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
        EXPECT_TRUE(res.json()["error"].is_string()) << c.what;
    }
    EXPECT_EQ(drive.content(existing), "v1");

    // A 412 reply carries the server's present item under "current", so the client learns the
    // version it collided with. When there is no such file, as for c.txt below, "current" is null.
    const auto stale = upload({{"file", v2, "a.txt"}, {"content_hash", h2}, {"file_id", existing}, {"expected_updated_at", "x"}});
    EXPECT_EQ(stale.json()["current"]["id"], existing);
    EXPECT_EQ(stale.json()["current"]["updated_at"], version);
    const auto absent = upload({{"file", v2, "c.txt"}, {"content_hash", h2}, {"expected_updated_at", version}});
    EXPECT_TRUE(absent.json()["current"].is_null());

    // Replacing with the right version gives a new version; upper-case hashes are the same hash.
    std::string upper = h2;
    // std::toupper is undefined for negative values, hence the cast to unsigned char before the
    // call.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto replaced = upload({{"file", v2, "a.txt"}, {"content_hash", upper}, {"file_id", existing}, {"expected_updated_at", version}});
    ASSERT_EQ(replaced.status, 200u) << replaced.body;
    EXPECT_EQ(replaced.json()["id"], existing);
    // The reply spells the hash as sha256_hex does, not in the upper case that was sent, so
    // clients can compare hashes as plain text.
    EXPECT_EQ(replaced.json()["content_hash"], h2);
    // This compares text, so timestamps must sort as strings in order of time, and a new version
    // must be strictly greater even when both writes come close together.
    EXPECT_GT(replaced.json()["updated_at"].get<std::string>(), version);
    EXPECT_EQ(drive.content(existing), v2);

    // Neither file_id nor create_only: the file of that name in that folder is replaced.
    const auto by_name = upload({{"file", "v3", "a.txt"}, {"content_hash", fake::sha256_hex("v3")}, {"folder", folder}});
    ASSERT_EQ(by_name.status, 200u) << by_name.body;
    EXPECT_EQ(by_name.json()["id"], existing);
    // Without a folder the upload goes to the top level, where "Dossier" is a folder. Replacing by
    // name works only on files, so this is a conflict.
    const auto on_folder = upload({{"file", "v3", "Dossier"}, {"content_hash", fake::sha256_hex("v3")}});
    EXPECT_EQ(on_folder.status, 409u);
}

TEST_F(TransferTest, SimpleUploadNeedsAMultipartBody) {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/api/v1/drive/upload/");
    r.headers = auth();
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = "{}";
    EXPECT_EQ(http_send(r).status, 400u);
    // Content-Type was added last, so back() is that header; anything appended after it would
    // break this line. The type is now right, but the body never reaches a closing delimiter.
    r.headers.back().second = "multipart/form-data; boundary=abc";
    r.body = "--abc\r\nsans fin";
    EXPECT_EQ(http_send(r).status, 400u);
}

TEST_F(TransferTest, ChunkedUploadInPartsInAnyOrder) {
    const auto started = init({});
    ASSERT_EQ(started.status, 201u) << started.body;
    const json session = started.json();
    // 250 bytes in parts of 100 round up to 3 parts.
    EXPECT_EQ(session["part_size"], 100);
    EXPECT_EQ(session["total_parts"], 3);
    EXPECT_TRUE(session["expires_at"].is_string());
    const std::string id = session["upload_id"];

    EXPECT_EQ(put_part(id, 3, part(3)).status, 200u);
    // Deliberately wrong bytes of the right length. If the server kept them instead of the second
    // sending, the final hash would not match and completion would fail.
    EXPECT_EQ(put_part(id, 1, std::string(100, 'x')).status, 200u);
    EXPECT_EQ(put_part(id, 1, part(1)).status, 200u);  // a part sent again replaces the earlier one
    // Completing too early must not end the session: the reply lists what is missing, and part 2
    // is still accepted afterwards.
    const auto missing = complete(id, fake::sha256_hex(content));
    EXPECT_EQ(missing.status, 400u);
    // json{2} is the array [2], not the number 2.
    EXPECT_EQ(missing.json()["missing_parts"], (json{2}));
    EXPECT_EQ(put_part(id, 2, part(2)).status, 200u);

    const auto done = complete(id, fake::sha256_hex(content));
    ASSERT_EQ(done.status, 201u) << done.body;
    EXPECT_EQ(drive.content(done.json()["id"]), content);
    EXPECT_EQ(done.json()["name"], "gros.bin");
    EXPECT_EQ(drive.upload_session_count(), 0u);
    // The session is spent.
    EXPECT_EQ(complete(id, fake::sha256_hex(content)).status, 404u);
}

TEST_F(TransferTest, ChunkedPartRules) {
    const std::string id = init({}).json()["upload_id"];
    struct Case {
        const char* what;
        int part;
        std::string bytes;
        unsigned status;
    };
    // Parts 1 and 2 must be exactly 100 bytes and part 3 exactly 50. So 99 and 101 bytes fail for
    // part 1, and 100 bytes, fine elsewhere, are too many for part 3. The valid row comes last and
    // shows that the refusals did not spoil the session. Numbers 0 and 4 borrow the bytes of part
    // 1, as part() has none for them.
    const Case cases[] = {
        {"part zero", 0, part(1), 400},
        {"past the last part", 4, part(1), 400},
        {"short part", 1, part(1).substr(1), 400},
        {"long part", 1, part(1) + "x", 400},
        {"last part longer than the rest", 3, part(1), 400},
        {"last part of the rest", 3, part(3), 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(put_part(id, c.part, c.bytes).status, c.status) << c.what;
    }
    EXPECT_EQ(put_part("3f0e1a2b-0000-4000-8000-000000000000", 1, part(1)).status, 404u);
    // The organisation must exist, otherwise the tenant header itself would be refused. With it in
    // place, the 404 shows that a session is known only in the space where it was started.
    drive.add_organisation("atelier", "Atelier");
    EXPECT_EQ(put_part(id, 1, part(1), "atelier").status, 404u);
}

TEST_F(TransferTest, ExpiredSessionsAreGone) {
    const std::string a = init({}).json()["upload_id"];
    const std::string b = init({}).json()["upload_id"];
    ASSERT_EQ(put_part(a, 1, part(1)).status, 200u);
    drive.expire_upload_sessions();
    // The sessions are tried through different routes, a by a part and b by completion. Reporting
    // a as expired does not remove b, which still gets its own 410.
    EXPECT_EQ(put_part(a, 2, part(2)).status, 410u);
    EXPECT_EQ(complete(b, fake::sha256_hex(content)).status, 410u);
    // Once reported expired they are no longer known at all.
    EXPECT_EQ(put_part(a, 2, part(2)).status, 404u);
    EXPECT_EQ(drive.upload_session_count(), 0u);
}

TEST_F(TransferTest, ChunkedCompletionChecks) {
    const std::string target = drive.add_file_at(kPersonalSpace, "cible.bin", "ancien");
    const std::string version = drive.item(target)->updated_at;

    // Preconditions answered at the start already.
    EXPECT_EQ(init({{"file_id", target}, {"create_only", false}, {"expected_updated_at", "vieux"}}).status, 412u);
    EXPECT_EQ(init({{"filename", "cible.bin"}}).status, 409u);
    EXPECT_EQ(init({{"content_hash", "court"}}).status, 400u);
    EXPECT_EQ(init({{"total_size", -1}}).status, 400u);

    // And again at completion, when another device changed the file meanwhile.
    const std::string id =
        init({{"file_id", target}, {"create_only", false}, {"expected_updated_at", version}}).json()["upload_id"];
    for (int p = 1; p <= 3; ++p) ASSERT_EQ(put_part(id, p, part(p)).status, 200u);
    // The edit gives the file a new version after the session accepted the old one, so only a
    // second check at completion can notice it.
    drive.edit_file(target, "autre appareil");
    const auto late = complete(id, fake::sha256_hex(content));
    EXPECT_EQ(late.status, 412u);
    EXPECT_EQ(late.json()["current"]["id"], target);
    EXPECT_EQ(drive.content(target), "autre appareil");

    // Parts that do not add up to the announced content.
    const std::string bad = init({}).json()["upload_id"];
    // The sizes are right, 100, 100 and 50, so the parts themselves give no reason for refusal and
    // the mismatch shows only in the hash of the whole.
    for (int p = 1; p <= 3; ++p) put_part(bad, p, std::string(p == 3 ? 50 : 100, 'z'));
    EXPECT_EQ(complete(bad, fake::sha256_hex(content)).status, 400u);
    const std::string other_hash = init({}).json()["upload_id"];
    EXPECT_EQ(complete(other_hash, fake::sha256_hex("autre")).status, 400u);
}

TEST_F(TransferTest, EmptyFileInOneEmptyPart) {
    // Must come before init, which reads the size and hash from `content`. Zero bytes still make
    // one part, so the client follows the same steps as for other files.
    content.clear();
    const auto started = init({{"filename", "vide"}});
    ASSERT_EQ(started.status, 201u);
    EXPECT_EQ(started.json()["total_parts"], 1);
    const std::string id = started.json()["upload_id"];
    EXPECT_EQ(put_part(id, 1, "").status, 200u);
    const auto done = complete(id, fake::sha256_hex(""));
    ASSERT_EQ(done.status, 201u) << done.body;
    EXPECT_EQ(done.json()["size_bytes"], 0);
}

TEST_F(TransferTest, DownloadRanges) {
    const std::string id = drive.add_file(kPersonalSpace, std::nullopt, "chiffres.txt", "0123456789");
    struct Case {
        std::optional<std::string> range;
        unsigned status;
        std::optional<std::string> content_range;
        std::string body;
    };
    // Offsets are inclusive and the last one is 9. An end past the file is cut back (5-100 becomes
    // 5-9), and a suffix counts from the end: -3 starts at 10 - 3 = 7, while -30 starts at 0. A
    // range with no byte to give, such as 10- or -0, is a 416. Reversed, multiple, unknown-unit
    // and unreadable ranges are ignored and the whole file is sent.
    const Case cases[] = {
        {std::nullopt, 200, std::nullopt, "0123456789"},
        {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=3-5", 206, "bytes 3-5/10", "345"},
        {"bytes=7-", 206, "bytes 7-9/10", "789"},
        {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
        {"bytes=-3", 206, "bytes 7-9/10", "789"},
        {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=9-9", 206, "bytes 9-9/10", "9"},
        {"bytes=10-", 416, "bytes */10", ""},
        {"bytes=-0", 416, "bytes */10", ""},
        {"bytes=5-3", 200, std::nullopt, "0123456789"},
        {"bytes=1-2,4-5", 200, std::nullopt, "0123456789"},
        {"octets=1-2", 200, std::nullopt, "0123456789"},
        {"bytes=abc", 200, std::nullopt, "0123456789"},
    };
    for (const auto& c : cases) {
        const auto res = download(id, c.range);
        const std::string what = c.range.value_or("(none)");
        EXPECT_EQ(res.status, c.status) << what;
        // For the 200 rows the expected value is nullopt, so the header must be absent.
        EXPECT_EQ(res.header("Content-Range"), c.content_range) << what;
        // The body column means nothing for a 416, so only status and Content-Range are compared
        // there.
        if (c.status != 416) {
            EXPECT_EQ(res.body, c.body) << what;
            EXPECT_EQ(res.header("Content-Length"), std::to_string(c.body.size())) << what;
            EXPECT_EQ(res.header("Content-Type"), "text/plain") << what;
        }
    }

    const std::string empty = drive.add_file(kPersonalSpace, std::nullopt, "vide", "");
    EXPECT_EQ(download(empty).status, 200u);
    // An empty file has no byte 0, so even an open range from the start cannot be met, while a
    // download without a range succeeds.
    EXPECT_EQ(download(empty, "bytes=0-").status, 416u);
}

}  // namespace
}  // namespace zorvik::testing

namespace zorvik::testing {
namespace {

TEST_F(TransferTest, PartSizeIsHandedOutAsSetEvenWhenAClientMustRefuseIt) {
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{67'108'865}}) {
        // Replaces the 100 from SetUp before the session starts. The server must accept even a
        // size of 0 and pass it on unchanged, so that clients can be tested against such answers.
        drive.set_part_size(size);
        const auto res = init({});
        ASSERT_EQ(res.status, 201u);
        EXPECT_EQ(res.json()["part_size"], size);
    }
}

TEST(TransferLimits, OversizedBodiesAreRefused) {
    // The limit is given when the server is built, so this test cannot use the fixture's instance.
    FakeDrive drive(FakeDriveOptions{.max_request_body = 1000});
    drive.start();
    const auto tokens = drive.issue_tokens();
    HttpRequest r;
    r.method = "POST";
    r.url = drive.base_url() + "/api/v1/drive/upload/";
    r.headers = {{"Authorization", "Bearer " + tokens.access_token}, {"Content-Type", "multipart/form-data; boundary=x"}};
    // 2000 bytes are twice the limit, and they are not valid multipart either. Getting 413 and not
    // 400 shows that the size is judged before the body is parsed.
    r.body = std::string(2000, 'x');
    EXPECT_EQ(http_send(r).status, 413u);
}

}  // namespace
}  // namespace zorvik::testing
