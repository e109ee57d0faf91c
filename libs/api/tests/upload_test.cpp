// The wire forms of uploads: the multipart body of the simple upload, its file-name escaping and
// boundary, the per-request time-outs, the chunked session body and the reading of its reply.

#include "api/upload.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "api/digest.hpp"
#include "auth_support.hpp"
#include "support/temp_dir.hpp"

namespace zorvik::api {
namespace {

using nlohmann::json;

// Flattens a form to "name=content" strings so that order and values are compared in one step. The
// file's content is replaced by an ellipsis here and checked separately.
std::vector<std::string> part_names(const MultipartForm& form) {
    std::vector<std::string> names;
    for (const auto& part : form.parts) names.push_back(part.name + "=" + (part.name == "file" ? "…" : part.content));
    return names;
}

TEST(UploadForm, PartsFollowTheTargetInTheirFixedOrder) {
    struct Case {
        const char* label;
        UploadTarget target;
        std::vector<std::string> expected;
    };
    const std::string h = "ABCDEF";  // sent unchanged, whatever its case
    // The target's values are file name, hash, file id, folder and expected version. Optional ones
    // that are absent give no part at all. create_only is sent only when there is neither a file
    // id nor a version, so a version alone is enough to drop it.
    const Case cases[] = {
        {"new file at the top", {"a.txt", h, {}, {}, {}}, {"file=…", "content_hash=ABCDEF", "create_only=true"}},
        {"new file in a folder",
         {"a.txt", h, {}, "F", {}},
         {"file=…", "content_hash=ABCDEF", "create_only=true", "folder=F"}},
        {"edit with every value",
         {"a.txt", h, "X", "F", "2025-01-01"},
         {"file=…", "content_hash=ABCDEF", "file_id=X", "folder=F", "expected_updated_at=2025-01-01"}},
        {"edit at the top without a version", {"a.txt", h, "X", {}, {}}, {"file=…", "content_hash=ABCDEF", "file_id=X"}},
        {"version alone", {"a.txt", h, {}, {}, "V"}, {"file=…", "content_hash=ABCDEF", "expected_updated_at=V"}},
    };
    for (const auto& c : cases) {
        const auto form = simple_upload_form(c.target, "contenu");
        EXPECT_EQ(part_names(form), c.expected) << c.label;
        EXPECT_EQ(form.parts[0].filename, "a.txt") << c.label;
        EXPECT_EQ(form.parts[0].content, "contenu") << c.label;
        // Only the file part carries a filename; on a plain field it would make the server read
        // the value as a file.
        for (std::size_t i = 1; i < form.parts.size(); ++i) EXPECT_FALSE(form.parts[i].filename) << c.label;
    }
}

TEST(UploadForm, BodyBytesAndLength) {
    MultipartForm form;
    // The accented letters are raw UTF-8 bytes and must go out unchanged, while the quotes and the
    // backslash would otherwise end or alter the quoted filename.
    form.parts.push_back({"file", "r\xC3\xA9sum\xC3\xA9 \"v2\\final\".txt", "AB"});
    add_multipart_field(form, "content_hash", "h");
    const std::string body = render_multipart(form, "BND");
    EXPECT_EQ(body,
              "--BND\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"r\xC3\xA9sum\xC3\xA9 \\\"v2\\\\final\\\".txt\"\r\n"
              "\r\n"
              "AB\r\n"
              "--BND\r\n"
              "Content-Disposition: form-data; name=\"content_hash\"\r\n"
              "\r\n"
              "h\r\n"
              "--BND--\r\n");

    // Per part: boundary + header line + content + 10; closing line: boundary + 6.
    std::size_t expected = 3 + 6;
    // The 10 are two dashes and four line ends: after the boundary, the header line, the blank
    // line and the content. For content_hash that makes 3 + 51 + 1 + 10 = 65 bytes. The closing 6
    // are four dashes and one line end.
    for (const auto& part : form.parts) {
        std::string line = "Content-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) line += "; filename=\"" + escape_multipart_filename(*part.filename) + "\"";
        expected += 3 + line.size() + part.content.size() + 10;
    }
    EXPECT_EQ(body.size(), expected);
}

TEST(UploadForm, FileNameEscapes) {
    EXPECT_EQ(escape_multipart_filename("a\\b\"c\rd\ne"), "a\\\\b\\\"c\\\rd\\\ne");
    EXPECT_EQ(escape_multipart_filename("\xC3\xA9t\xC3\xA9.txt"), "\xC3\xA9t\xC3\xA9.txt");
}

TEST(UploadForm, BoundariesAreFourHexGroupsAndNeverRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string b = new_multipart_boundary();
        // Four groups of 16 digits and three dashes: 4 * 16 + 3 = 67. The dashes fall at 16, 33
        // and 50, the positions where k % 17 is 16.
        ASSERT_EQ(b.size(), 67u) << b;
        for (std::size_t k = 0; k < b.size(); ++k) {
            if (k % 17 == 16) {
                EXPECT_EQ(b[k], '-') << b;
            } else {
                EXPECT_TRUE((b[k] >= '0' && b[k] <= '9') || (b[k] >= 'a' && b[k] <= 'f')) << b;
            }
        }
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(UploadForm, TimeoutsGrowWithTheBytesSent) {
    // 60 s plus one for each 32 KiB begun: 32,768 bytes give 61 and one byte more gives 62.
    // Completion, below, starts at 120 s and adds one for each MiB begun, so 8 MiB give 128.
    const std::pair<std::uint64_t, std::int64_t> uploads[] = {
        {0, 60}, {1, 61}, {32'768, 61}, {32'769, 62}, {8'388'607, 316}, {8'388'608, 316}};
    for (auto [bytes, seconds] : uploads) EXPECT_EQ(upload_timeout(bytes).count(), seconds) << bytes;
    const std::pair<std::uint64_t, std::int64_t> completions[] = {
        {0, 120}, {1, 121}, {1'048'576, 121}, {1'048'577, 122}, {8'388'608, 128}};
    for (auto [bytes, seconds] : completions) EXPECT_EQ(completion_timeout(bytes).count(), seconds) << bytes;
}

TEST(ChunkedInitBody, EightMembersInNameOrder) {
    // Unlike the multipart form, absent values are sent as null and create_only is always present,
    // true or false. The names come out sorted because nlohmann::json keeps object members in key
    // order.
    EXPECT_EQ(chunked_init_body({"a.bin", "h", {}, {}, {}}, 8'388'608).dump(),
              R"({"content_hash":"h","content_type":"application/octet-stream","create_only":true,)"
              R"("expected_updated_at":null,"file_id":null,"filename":"a.bin","folder":null,"total_size":8388608})");
    EXPECT_EQ(chunked_init_body({"a.bin", "h", "X", "F", "V"}, 9).dump(),
              R"({"content_hash":"h","content_type":"application/octet-stream","create_only":false,)"
              R"("expected_updated_at":"V","file_id":"X","filename":"a.bin","folder":"F","total_size":9})");
    // A version without a file id already turns create_only off, the same rule as in the simple
    // form.
    EXPECT_EQ(chunked_init_body({"a.bin", "h", {}, {}, "V"}, 9)["create_only"], false);
}

TEST(ChunkedInitReply, RequiresAStringIdAndAnUnsignedPartSize) {
    // total_parts is not kept: the result holds the id and the part size alone.
    const auto ok = parse_chunked_init(json::parse(R"({"upload_id":"u","part_size":5242880,"total_parts":2})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (ChunkedInit{"u", 5'242'880}));
    // The parser checks the type and not the size, so a part size of 0 comes through as it is.
    EXPECT_EQ(parse_chunked_init(json::parse(R"({"upload_id":"u","part_size":0})"))->part_size, 0u);

    // Covers replies that are not objects, missing members and wrong types. A negative, fractional
    // or quoted part size is refused rather than converted.
    for (const char* bad : {R"([])", R"(null)", R"({"part_size":1})", R"({"upload_id":5,"part_size":1})",
                            R"({"upload_id":"u"})", R"({"upload_id":"u","part_size":-1})",
                            R"({"upload_id":"u","part_size":1.5})", R"({"upload_id":"u","part_size":"1"})"}) {
        const auto refused = parse_chunked_init(json::parse(bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_FALSE(refused.error().empty()) << bad;
    }
}

TEST(ChunkedPaths, CarryTheSessionAndPartNumber) {
    EXPECT_EQ(chunked_part_path("u-1", 7), "/api/v1/drive/upload/chunked/u-1/parts/7/");
    EXPECT_EQ(chunked_complete_path("u-1"), "/api/v1/drive/upload/chunked/u-1/complete/");
    // A session id from the server stays one segment of the path.
    EXPECT_EQ(chunked_part_path("../../files/x", 1), "/api/v1/drive/upload/chunked/%2E%2E%2F%2E%2E%2Ffiles%2Fx/parts/1/");
}

// A transfer given up by its caller: the request waiting for a reply that never comes ends soon
// after the abort flag is set, as a network failure.
class AbortedUpload : public testing::SignedInTest {};

TEST_F(AbortedUpload, StalledRequestEndsOnceTheFlagIsSet) {
    sign_in();
    zorvik::testing::TempDir dir;
    zorvik::testing::write_file(dir / "a.txt", "contenu");
    const int fd = ::open((dir / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    zorvik::testing::Fault stall;
    stall.method = "POST";
    stall.path = std::string(kSimpleUploadPath);
    // The server never answers, so only the flag or a time-out can end the request.
    stall.kind = zorvik::testing::FaultKind::Stall;  // until the client leaves
    drive.inject_fault(stall);

    auto abort = std::make_shared<std::atomic<bool>>(false);
    // The 200 ms let the request reach the stalled server before the flag is raised. The lambda
    // holds its own share of the flag, and the jthread is joined when the test ends.
    std::jthread setter([abort] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abort->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    // The descriptor stays the test's: upload_simple() reads from it, and the caller closes it
    // afterwards, also when the upload fails.
    auto sent = upload_simple(client, fd, UploadTarget{"a.txt", sha256_hex("contenu"), {}, {}, {}}, abort);
    ::close(fd);
    EXPECT_EQ(sent, std::unexpected(ApiError::network(std::string(kAbortedText))));
    // upload_timeout() allows 61 s for so small a body, so ending within 5 s shows that the flag
    // stopped the request and not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Digest, Sha256Hex) {
    // Standard SHA-256 test values, in lowercase hex; empty input has a digest like any other.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zorvik::api
