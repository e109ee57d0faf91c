// The upload of one file against the fake drive service: the simple way below 8 MiB (form,
// checks of the read content, token renewal, reply mapping) and the chunked way from 8 MiB
// (parts, session rows, resumption, lost sessions, completion outcomes).

#include "sync/transfer/upload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "sync/root/names.hpp"
#include "sync/root/rfc3339.hpp"
#include "transfer_fixture.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync {

// Readable failure messages for upload results.
void PrintTo(const std::expected<UploadCommit, UploadError>& result, std::ostream* os) {
    // Kept outside the unnamed namespace, because gtest finds PrintTo by argument-dependent lookup
    // in the namespace of the result's types.
    if (result) {
        *os << "commit{" << result->id << ", " << result->updated_at << ", " << result->content_hash.value_or("-")
            << "}";
    } else {
        *os << result.error();
    }
}

namespace {

using namespace std::chrono_literals;
using transfer_testing::pattern_bytes;
using fixtures::kMiB;
using transfer_testing::respond;

constexpr std::string_view kSimplePath = "/api/v1/drive/upload/";
// Starts with kSimplePath, so filtering requests by the simple prefix lets these through too;
// comparing the whole path tells the two ways apart.
constexpr std::string_view kInitPath = "/api/v1/drive/upload/chunked/init/";
// The text expected when a request is refused with 401 again after its token was renewed.
const std::string kExpired = "session expirée, reconnexion requise";

// Calls upload_one the way a caller would, with a file opened and measured beforehand. The helpers
// then show what is left in the two places an upload writes to: the session rows of the local
// store and the request log of the fake service.
class UploadTest : public transfer_testing::TransferFixture {
  protected:
    // Writes `content` at `rel` and uploads it with `target`; `size` replaces the measured size.
    std::expected<UploadCommit, UploadError> upload(std::string_view rel, const api::UploadTarget& target,
                                                    std::optional<std::uint64_t> size = std::nullopt) {
        // Size and modification time come from the open descriptor, so they describe the very file
        // that is read.
        FileHandle file = transfer_testing::open_read(local(rel));
        struct stat st{};
        EXPECT_EQ(::fstat(file.get(), &st), 0);
        const UploadFile upload{file, rel, size.value_or(static_cast<std::uint64_t>(st.st_size)),
                                local_mtime_ns(metadata_from_stat(st)), target};
        return upload_one(upload, client(), store());
    }

    // The three empty fields are the file id, the folder and the expected version. Without a file
    // id the upload is a creation, sent with create_only.
    api::UploadTarget new_file(std::string name, const std::string& content) {
        return api::UploadTarget{std::move(name), api::sha256_hex(content), {}, {}, {}};
    }

    std::optional<UploadSession> session_row(std::string_view rel) {
        // A database error fails the test before it is read as "no row", so a check for an absent
        // row cannot pass unnoticed on a broken query.
        auto row = load_upload_session(store(), rel);
        EXPECT_TRUE(row) << format_db_error(row.error());
        return row.value_or(std::nullopt);
    }

    // Lists the part requests in sending order as "number:bytes", whatever reply they got, so a
    // part that was refused and sent again shows up twice.
    std::vector<std::string> part_requests() {
        std::vector<std::string> out;
        for (const auto& r : api_requests("/api/v1/drive/upload/chunked/")) {
            if (r.method == "PUT") {
                // Skips the 7 characters of "/parts/" and drops the closing slash: a path ending
                // in "/parts/2/" with a body of 3145728 bytes gives "2:3145728".
                const auto start = r.path.find("/parts/") + 7;
                out.push_back(r.path.substr(start, r.path.size() - start - 1) + ":" + std::to_string(r.body_size));
            }
        }
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// Simple upload

TEST_F(UploadTest, NewFileIsCreatedWithTheFormOfANewFile) {
    const std::string content = "bonjour";
    write_local("docs/été.txt", content);
    const std::string folder = drive().add_folder("", std::nullopt, "docs");
    auto target = new_file("été.txt", content);
    target.folder = folder;

    auto done = upload("docs/été.txt", target);
    ASSERT_TRUE(done) << done.error();

    const auto item = drive().item(done->id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, "été.txt");
    EXPECT_EQ(item->parent_id, folder);
    EXPECT_EQ(drive().content(done->id), content);
    EXPECT_EQ(done->updated_at, item->updated_at);
    EXPECT_EQ(done->content_hash, api::sha256_hex(content));

    const auto sent = api_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, kSimplePath);
    EXPECT_EQ(sent[0].status, 201u);
    const auto type = sent[0].header("Content-Type").value_or("");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    // 30 is the length of "multipart/form-data; boundary=".
    const std::string boundary = type.substr(30);
    // Stays within the 70 characters that multipart allows for a boundary.
    EXPECT_EQ(boundary.size(), 67u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + remote_.issued().access_token);
    // The order of the fields is part of the check: file, content_hash, create_only, folder. The
    // name with accents goes out as plain UTF-8, and the last boundary is closed by two dashes.
    const std::string expected_head = "--" + boundary +
                                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"été.txt\"\r\n\r\n" +
                                      content + "\r\n--" + boundary +
                                      "\r\nContent-Disposition: form-data; name=\"content_hash\"\r\n\r\n" +
                                      target.content_hash + "\r\n--" + boundary +
                                      "\r\nContent-Disposition: form-data; name=\"create_only\"\r\n\r\ntrue\r\n--" +
                                      boundary + "\r\nContent-Disposition: form-data; name=\"folder\"\r\n\r\n" +
                                      folder + "\r\n--" + boundary + "--\r\n";
    // The log is compared on the first 512 bytes of the body; the total size below covers what
    // comes after them.
    EXPECT_EQ(sent[0].body_head, expected_head.substr(0, 512));
    EXPECT_EQ(sent[0].body_size, expected_head.size());
    EXPECT_EQ(sent[0].header("Content-Length"), std::to_string(expected_head.size()));
}

TEST_F(UploadTest, EditReplacesTheRemoteFileAndUpperCaseHashMatches) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "ancien");
    // The edit has to name the version it replaces, so the stamp is read before uploading.
    const std::string version = drive().item(id)->updated_at;
    write_local("a.txt", "nouveau");
    api::UploadTarget target{"a.txt", api::sha256_hex("nouveau"), id, {}, version};
    // The hash computed from the file is in lower case, so this passes only if the local check
    // ignores case. The cast to unsigned char is needed because toupper is undefined for negative
    // values.
    for (char& c : target.content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto done = upload("a.txt", target);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->id, id);
    EXPECT_EQ(drive().content(id), "nouveau");
    EXPECT_NE(done->updated_at, version);

    const auto sent = api_requests();
    ASSERT_EQ(sent.size(), 1u);
    // 200 for a replaced file, where a creation gives 201.
    EXPECT_EQ(sent[0].status, 200u);
    // The hash goes out as the caller gave it; "create_only" is absent from an edit.
    EXPECT_NE(sent[0].body_head.find("\r\n\r\n" + target.content_hash + "\r\n"), std::string::npos);
    EXPECT_NE(sent[0].body_head.find("name=\"file_id\"\r\n\r\n" + id), std::string::npos);
    EXPECT_EQ(sent[0].body_head.find("create_only"), std::string::npos);
}

TEST_F(UploadTest, EmptyFileIsSent) {
    // Zero bytes is below the chunked limit, so the form carries an empty file field instead of
    // the upload being skipped.
    write_local("vide", "");
    auto done = upload("vide", new_file("vide", ""));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(drive().content(done->id), "");
}

// The caller claims 5 bytes and the hash of "avant", so every case takes the simple way and is
// then read in full. One byte more than 8 MiB is reported as growth; exactly 8 MiB can still be
// read and fails on the hash, just as the 10-byte file does.
TEST_F(UploadTest, ContentThatNoLongerMatchesIsRefusedBeforeSending) {
    struct Case {
        const char* label;
        std::size_t bytes;
        std::string error;
    };
    const Case cases[] = {
        {"grown past 8 MiB", 8 * kMiB + 1, "fichier agrandi pendant l'upload simple"},
        {"grown to exactly 8 MiB", 8 * kMiB, "fichier modifié pendant la préparation de l'upload"},
        {"edited after hashing", 10, "fichier modifié pendant la préparation de l'upload"},
    };
    for (const auto& c : cases) {
        write_local("f.bin", pattern_bytes(c.bytes));
        // The caller measured and hashed a smaller file.
        auto sent = upload("f.bin", new_file("f.bin", "avant"), 5);
        EXPECT_EQ(sent, std::unexpected(UploadError::other(c.error))) << c.label;
    }
    // Checked once after the loop: none of the three cases may have sent anything.
    EXPECT_TRUE(api_requests().empty());
}

TEST_F(UploadTest, SizeChoosesTheWayWhateverTheFileHoldsNow) {
    write_local("f.bin", "petit");
    // The file holds 5 bytes, but the claimed size is one byte under the limit, so the simple way
    // is taken; it succeeds because the hash matches what is read.
    auto simple = upload("f.bin", new_file("f.bin", "petit"), 8 * kMiB - 1);
    EXPECT_TRUE(simple) << simple.error();
    drive().clear_requests();

    // Claiming 8 MiB picks the chunked way. The session is opened first, and reading part 1 then
    // meets the end of the file after 5 bytes. The remote name is g.bin because the upload above
    // already took f.bin.
    auto chunked = upload("f.bin", new_file("g.bin", "petit"), 8 * kMiB);
    EXPECT_EQ(chunked, std::unexpected(UploadError::other("lecture part: early eof")));
    const auto sent = api_requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].path, kInitPath);
}

TEST_F(UploadTest, RefusedTokenIsRenewedOnceWithANewBoundary) {
    write_local("a.txt", "x");
    // Only the first POST is refused; the second one reaches the service and creates the file.
    drive().inject_fault(respond("POST", std::string(kSimplePath), 401));
    auto done = upload("a.txt", new_file("a.txt", "x"));
    ASSERT_TRUE(done) << done.error();
    const auto sent = api_requests();
    ASSERT_EQ(sent.size(), 2u);
    // The form is built anew for the second attempt, which shows in the boundary carried by this
    // header.
    EXPECT_NE(sent[0].header("Content-Type"), sent[1].header("Content-Type"));
    EXPECT_EQ(token_requests(), 1u);
}

TEST_F(UploadTest, SecondRefusedTokenEndsTheUpload) {
    write_local("a.txt", "x");
    // Two refusals cover the first attempt and its only retry.
    drive().inject_fault(respond("POST", std::string(kSimplePath), 401, "", 2));
    auto done = upload("a.txt", new_file("a.txt", "x"));
    EXPECT_EQ(done, std::unexpected(UploadError::other(kExpired)));
    EXPECT_EQ(api_requests().size(), 2u);
    // The second 401 ends the call without asking for another token.
    EXPECT_EQ(token_requests(), 1u);
}

TEST_F(UploadTest, RepliesBecomeCommitsOrErrors) {
    struct Case {
        const char* label;
        unsigned status;
        std::string body;
        std::expected<UploadCommit, UploadError> expected;
    };
    // Replies are sorted by status: 412 becomes a precondition error, 409 and 403 a rejection with
    // the server's text or a default one, and 429 and 503 land in the "other" kind. In a success
    // reply the id must be a string, while a missing stamp becomes an empty string and a missing
    // hash stays absent. The oversized body is 64 KiB plus one byte.
    const Case cases[] = {
        {"id alone", 201, R"({"id":"abc"})", UploadCommit{"abc", "", std::nullopt}},
        {"id, stamp and hash", 200, R"({"id":"abc","updated_at":"t","content_hash":"h","name":"z"})",
         UploadCommit{"abc", "t", "h"}},
        {"numeric id", 201, R"({"id":5})", std::unexpected(UploadError::other("réponse sans id"))},
        {"array", 201, R"([{"id":"abc"}])", std::unexpected(UploadError::other("réponse sans id"))},
        {"not JSON", 201, "ok", std::unexpected(UploadError::other("réponse upload invalide: "))},
        {"too large", 201, std::string(65'537, ' '), std::unexpected(UploadError::other("réponse serveur trop volumineuse"))},
        {"precondition", 412, R"({"error":"modifié","current":null})", std::unexpected(UploadError::precondition())},
        {"conflict", 409, R"({"error":"nom déjà pris"})", std::unexpected(UploadError::rejected("nom déjà pris"))},
        {"forbidden without text", 403, "", std::unexpected(UploadError::rejected("requête refusée"))},
        {"rate limited", 429, "", std::unexpected(UploadError::other("limite de requêtes atteinte"))},
        {"server error", 503, "panne", std::unexpected(UploadError::other("réponse inattendue du serveur (503): panne"))},
    };
    write_local("a.txt", "x");
    for (const auto& c : cases) {
        // The fault serves one request, so each case consumes its own before the next one is
        // planned.
        drive().inject_fault(respond("POST", std::string(kSimplePath), c.status, c.body));
        auto got = upload("a.txt", new_file("a.txt", "x"));
        // Wrapped in a string_view because comparing two char pointers would compare addresses.
        if (std::string_view(c.label) == "not JSON") {
            // The parser's own message follows the prefix.
            ASSERT_FALSE(got) << c.label;
            EXPECT_TRUE(got.error().text.starts_with("réponse upload invalide: ")) << got.error();
            // The text must be longer than the prefix alone, which shows that the parser's message
            // was appended.
            EXPECT_GT(got.error().text.size(), std::string("réponse upload invalide: ").size());
            continue;
        }
        EXPECT_EQ(got, c.expected) << c.label;
    }
}

// Here the service itself decides, without planned replies: first an edit with a stamp that is not
// the current one, then a creation under a name already in use.
TEST_F(UploadTest, RealPreconditionAndNameConflictOfTheService) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "v1");
    write_local("a.txt", "v2");
    api::UploadTarget stale{"a.txt", api::sha256_hex("v2"), id, {}, "2000-01-01T00:00:00.000000Z"};
    EXPECT_EQ(upload("a.txt", stale), std::unexpected(UploadError::precondition()));

    auto taken = upload("a.txt", new_file("a.txt", "v2"));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, UploadError::Kind::Rejected);
    // The wording belongs to the service, so the test only asks that there is one.
    EXPECT_FALSE(taken.error().text.empty());
    // Neither refused upload may have touched the remote content.
    EXPECT_EQ(drive().content(id), "v1");
}

// ---------------------------------------------------------------------------------------------
// Chunked upload

TEST_F(UploadTest, EightMebibytesGoInTwoPartsAndTheRowGoesAtTheEnd) {
    const std::string content = pattern_bytes(8 * kMiB);
    write_local("gros.bin", content);
    auto done = upload("gros.bin", new_file("gros.bin", content));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(drive().content(done->id), content);
    // The service asks for parts of 5 MiB: 5242880 bytes, then the remaining 3145728, together
    // 8388608.
    EXPECT_EQ(part_requests(), (std::vector<std::string>{"1:5242880", "2:3145728"}));
    // A finished upload leaves nothing to resume, neither the local row nor, as checked next, a
    // session on the service.
    EXPECT_EQ(session_row("gros.bin"), std::nullopt);
    EXPECT_EQ(drive().upload_session_count(), 0u);

    const auto init = api_requests(kInitPath);
    ASSERT_EQ(init.size(), 1u);
    // Compared as exact text: keys in alphabetical order, no spaces, and values the target lacks
    // sent as null instead of being left out.
    EXPECT_EQ(init[0].body_head,
              R"({"content_hash":")" + api::sha256_hex(content) +
                  R"(","content_type":"application/octet-stream","create_only":true,"expected_updated_at":null,)"
                  R"("file_id":null,"filename":"gros.bin","folder":null,"total_size":8388608})");
    for (const auto& r : api_requests("/api/v1/drive/upload/chunked/")) {
        if (r.method == "PUT") {
            EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
        }
    }
}

TEST_F(UploadTest, PartsAreReadIntoOneBufferAndAStopIsSeenWhileReading) {
    // 5 MiB and 3 bytes split into a first read of 3 MiB and a second one of 2 MiB + 3, which ends
    // exactly at the end of the file.
    const std::string content = pattern_bytes(5 * kMiB + 3, 4);
    write_local("gros.bin", content);
    const FileHandle file = transfer_testing::open_read(local("gros.bin"));
    PartBuffer buffer;

    auto first = read_upload_part(file, 0, 3 * kMiB, buffer);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(std::string_view(first->data(), first->size()), std::string_view(content).substr(0, 3 * kMiB));
    // Remembered to compare addresses later. Since the buffer is reused, the view in `first` no
    // longer shows the first part after the next read, so a part has to be sent before the
    // following one is read.
    const char* const held = first->data();
    auto last = read_upload_part(file, 3 * kMiB, 2 * kMiB + 3, buffer);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->data(), held) << "the buffer of the first part serves the next one";
    EXPECT_EQ(std::string_view(last->data(), last->size()), std::string_view(content).substr(3 * kMiB));

    // Only 3 bytes are left at this offset, so asking for 4 is an error and not a short part.
    EXPECT_EQ(read_upload_part(file, 5 * kMiB, 4, buffer), std::unexpected(UploadError::other("lecture part: early eof")));
    // The size limit is checked before reading: the file is far smaller than 64 MiB, so a read
    // would have ended in "early eof" instead.
    EXPECT_EQ(read_upload_part(file, 0, 64 * kMiB + 1, buffer),
              std::unexpected(UploadError::other("taille de part excessive")));
    // The flag is already set when the read starts, so the read must give up with the same text as
    // an aborted network request.
    const auto abandon = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(read_upload_part(file, 0, 3 * kMiB, buffer, abandon),
              std::unexpected(UploadError::other(api::ApiError::network(std::string(api::kAbortedText)).display())));
}

TEST_F(UploadTest, ExactMultipleOfThePartSizeHasNoEmptyLastPart) {
    // 8 MiB in parts of 4 MiB leaves no remainder; a part count rounded up carelessly would add
    // "3:0" to the list.
    drive().set_part_size(4 * kMiB);
    const std::string content = pattern_bytes(8 * kMiB, 2);
    write_local("gros.bin", content);
    auto done = upload("gros.bin", new_file("gros.bin", content));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(part_requests(), (std::vector<std::string>{"1:4194304", "2:4194304"}));
}

TEST_F(UploadTest, InterruptedUploadResumesWithTheMissingParts) {
    // 8 MiB + 5 bytes in parts of 3 MiB gives 3145728, 3145728 and 2097157 bytes. Refusing part 2
    // stops the call with exactly one part done.
    drive().set_part_size(3 * kMiB);
    const std::string content = pattern_bytes(8 * kMiB + 5, 3);
    write_local("gros.bin", content);
    const auto target = new_file("gros.bin", content);
    drive().inject_fault(respond("PUT", "/api/v1/drive/upload/chunked/*/parts/2/", 503, "panne"));

    const auto before = std::chrono::system_clock::now();
    auto failed = upload("gros.bin", target);
    EXPECT_EQ(failed, std::unexpected(UploadError::other("réponse inattendue du serveur (503): panne")));
    const auto row = session_row("gros.bin");
    ASSERT_TRUE(row);
    // Progress is stored as parts are accepted, not at the end, which is what lets the next call
    // go on from part 2.
    EXPECT_EQ(row->parts_done, std::vector<std::uint32_t>{1});
    EXPECT_EQ(row->total_size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(row->part_size, static_cast<std::int64_t>(3 * kMiB));
    // The key ties the row to this target, so an upload with another hash, name, folder, file id
    // or version cannot pick it up.
    EXPECT_EQ(row->file_hash, upload_session_key(target));
    ASSERT_TRUE(row->expires_at.ends_with("+00:00")) << row->expires_at;
    const auto expires = parse_rfc3339(row->expires_at);
    ASSERT_TRUE(expires);
    // The expiry is 23 hours after some moment during the call, so it is bracketed by one clock
    // reading from before the call and one from after it.
    EXPECT_GE(*expires, before + 23h);
    EXPECT_LE(*expires, std::chrono::system_clock::now() + 23h);

    // Clearing the log makes the lists below show the second call alone; with no init request in
    // it, the stored session was really continued.
    drive().clear_requests();
    auto done = upload("gros.bin", target);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(drive().content(done->id), content);
    EXPECT_EQ(part_requests(), (std::vector<std::string>{"2:3145728", "3:2097157"}));
    EXPECT_TRUE(api_requests(kInitPath).empty());
    EXPECT_EQ(session_row("gros.bin"), std::nullopt);
}

TEST_F(UploadTest, StoredRowIsResumedOnlyForTheSameUpload) {
    const std::string content = pattern_bytes(8 * kMiB, 4);
    write_local("gros.bin", content);
    const auto target = new_file("gros.bin", content);
    const auto key = upload_session_key(target);
    // An hour ahead, so rows with this expiry are alive and can be turned down only for the other
    // difference in their case.
    const std::string later = rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() + 1h));
    const std::string past = "2001-02-03T04:05:06+00:00";
    const std::string folder = drive().add_folder("", std::nullopt, "dossier");

    struct Case {
        const char* label;
        UploadSession row;
        api::UploadTarget target;
    };
    // Returns a copy of the target with one field edited. The row keeps the key of the unedited
    // target, so the two no longer agree.
    auto changed = [&](auto edit) {
        auto t = target;
        edit(t);
        return t;
    };
    const std::int64_t total = static_cast<std::int64_t>(content.size());
    // Each row would be resumable but for one thing. The second one tests that offsets are
    // applied: 06:05:06+02:00 is the same instant as 04:05:06+00:00. An expiry that cannot be
    // parsed counts as expired, and a row without a key matches no upload.
    const Case cases[] = {
        {"expired", {"old", "gros.bin", total, 5 * kMiB, {1}, key, past}, target},
        {"expires now or before (other offset)", {"old", "gros.bin", total, 5 * kMiB, {1}, key, "2001-02-03T06:05:06+02:00"}, target},
        {"unreadable expiry", {"old", "gros.bin", total, 5 * kMiB, {1}, key, "demain"}, target},
        {"other size", {"old", "gros.bin", total + 1, 5 * kMiB, {1}, key, later}, target},
        {"no key", {"old", "gros.bin", total, 5 * kMiB, {1}, std::nullopt, later}, target},
        {"other folder", {"old", "gros.bin", total, 5 * kMiB, {1}, key, later},
         changed([&](auto& t) { t.folder = folder; })},
        {"other hash", {"old", "gros.bin", total, 5 * kMiB, {1}, key, later},
         changed([](auto& t) { t.content_hash = std::string(64, 'a'); })},
        {"other version", {"old", "gros.bin", total, 5 * kMiB, {1}, key, later},
         changed([](auto& t) { t.expected_updated_at = "v"; })},
    };
    for (const auto& c : cases) {
        // Replaces the row the previous case left for the same path.
        ASSERT_TRUE(upsert_upload_session(store(), c.row));
        drive().clear_requests();
        // The first part fails at once and ends the call; by then the log already shows whether a
        // session was opened or the stored one used.
        drive().inject_fault(respond("PUT", "/api/v1/drive/upload/chunked/*/parts/*/", 503, "stop"));
        (void)upload("gros.bin", c.target);
        drive().clear_faults();
        // A new session is asked for; the stored one is never continued.
        EXPECT_EQ(api_requests(kInitPath).size(), 1u) << c.label;
        for (const auto& r : api_requests()) EXPECT_EQ(r.path.find("/old/"), std::string::npos) << c.label;
    }
}

TEST_F(UploadTest, ResumedRowPartsDoneDecidesWhatIsSent) {
    const std::string content = pattern_bytes(8 * kMiB, 5);
    write_local("gros.bin", content);
    const auto target = new_file("gros.bin", content);

    struct Case {
        const char* label;
        std::string parts_done;
        std::vector<std::string> parts;
    };
    // The column holds a JSON list. One that is not made of numbers counts as nothing done, and
    // numbers beyond the last part, here 2, are ignored, so both cases send everything. Only "[1]"
    // spares a part.
    const Case cases[] = {
        {"not a list of numbers", R"(["1"])", {"1:5242880", "2:3145728"}},
        {"numbers past the last part", "[7,9]", {"1:5242880", "2:3145728"}},
        {"first part done", "[1]", {"2:3145728"}},
    };
    for (const auto& c : cases) {
        // A live session of the service, as an earlier call left it.
        drive().clear_requests();
        // Failing the very first part leaves an open session on the service and a row with no part
        // done.
        drive().inject_fault(respond("PUT", "/api/v1/drive/upload/chunked/*/parts/*/", 503, "stop"));
        (void)upload("gros.bin", target);
        const auto opened = session_row("gros.bin");
        ASSERT_TRUE(opened) << c.label;
        if (c.parts_done == "[1]") {
            // The first part really reaches the service.
            ASSERT_TRUE(api::send_chunk_part(client(), opened->upload_id, 1, content.substr(0, 5 * kMiB)));
        }
        // No WHERE clause is needed, as the row of gros.bin is the only one in the table.
        exec("UPDATE upload_sessions SET parts_done = '" + c.parts_done + "'");
        drive().clear_requests();
        auto done = upload("gros.bin", target);
        ASSERT_TRUE(done) << c.label << ": " << done.error();
        EXPECT_EQ(part_requests(), c.parts) << c.label;
        EXPECT_TRUE(api_requests(kInitPath).empty()) << c.label;
        EXPECT_EQ(drive().content(done->id), content) << c.label;
        ASSERT_TRUE(drive().item(done->id));
        // Frees the name: the next case creates gros.bin again with create_only and would
        // otherwise be refused.
        drive().trash(done->id);
    }
}

TEST_F(UploadTest, RowListingEveryPartGoesStraightToCompletion) {
    const std::string content = pattern_bytes(8 * kMiB, 6);
    write_local("gros.bin", content);
    const auto target = new_file("gros.bin", content);
    // Both parts go through and only the completion fails, which leaves a row listing 1 and 2.
    drive().inject_fault(respond("POST", "/api/v1/drive/upload/chunked/*/complete/", 503, "stop"));
    EXPECT_FALSE(upload("gros.bin", target));
    ASSERT_EQ(session_row("gros.bin")->parts_done, (std::vector<std::uint32_t>{1, 2}));

    drive().clear_requests();
    auto done = upload("gros.bin", target);
    ASSERT_TRUE(done) << done.error();
    const auto sent = api_requests();
    // A single request: no init and no part is sent again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_TRUE(sent[0].path.ends_with("/complete/")) << sent[0].path;
    EXPECT_EQ(sent[0].status, 201u);
}

TEST_F(UploadTest, ExpiredSessionIsOpenedAnewWithinTheCall) {
    const std::string content = pattern_bytes(8 * kMiB, 7);
    write_local("gros.bin", content);
    const auto target = new_file("gros.bin", content);
    drive().inject_fault(respond("PUT", "/api/v1/drive/upload/chunked/*/parts/2/", 503, "stop"));
    EXPECT_FALSE(upload("gros.bin", target));
    const std::string first_id = session_row("gros.bin")->upload_id;
    // Only the service forgets the session. The local row still has hours to run, so the next call
    // trusts it and learns of the loss from the reply.
    drive().expire_upload_sessions();

    drive().clear_requests();
    auto done = upload("gros.bin", target);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(drive().content(done->id), content);
    // Part 2 of the old session is answered 410; the new session sends every part.
    EXPECT_EQ(part_requests(), (std::vector<std::string>{"2:3145728", "1:5242880", "2:3145728"}));
    EXPECT_EQ(api_requests(kInitPath).size(), 1u);
    // The new session's row is removed on success like any other.
    EXPECT_EQ(session_row("gros.bin"), std::nullopt);
}

TEST_F(UploadTest, SessionLostTwiceEndsTheCall) {
    const std::string content = pattern_bytes(8 * kMiB, 8);
    write_local("gros.bin", content);
    // Each 404 on part 1 loses one session: the first leads to a second init, and the second ends
    // the call instead of opening a third session.
    drive().inject_fault(respond("PUT", "/api/v1/drive/upload/chunked/*/parts/1/", 404, R"({"error":"inconnue"})", 2));
    EXPECT_EQ(upload("gros.bin", new_file("gros.bin", content)),
              std::unexpected(UploadError::other("session d'upload expirée")));
    EXPECT_EQ(api_requests(kInitPath).size(), 2u);
    // The row of a lost session must not stay, or the next call would try to continue it.
    EXPECT_EQ(session_row("gros.bin"), std::nullopt);
}

// The size, time and hash are taken before the file changes, so upload_one itself has to notice
// the change. It compares the file with what the caller measured after the last part and before
// completion.
TEST_F(UploadTest, FileChangedWhilePartsWereSentIsNotCompleted) {
    const std::string content = pattern_bytes(8 * kMiB, 9);
    write_local("gros.bin", content);
    const auto target = new_file("gros.bin", content);
    FileHandle file = transfer_testing::open_read(local("gros.bin"));
    struct stat st{};
    ASSERT_EQ(::fstat(file.get(), &st), 0);
    const UploadFile upload{file, "gros.bin", content.size(), local_mtime_ns(metadata_from_stat(st)), target};
    {
        std::ofstream append(local("gros.bin"), std::ios::app | std::ios::binary);
        // Five bytes past the measured size. The parts cover only the first 8 MiB and read without
        // trouble, so nothing but the final comparison can reveal the growth.
        append << "suite";
    }
    EXPECT_EQ(upload_one(upload, client(), store()),
              std::unexpected(UploadError::other("fichier modifié pendant l'upload chunké — re-planifié")));
    EXPECT_EQ(part_requests().size(), 2u);
    EXPECT_TRUE(api_requests("/api/v1/drive/upload/chunked/").size() == 3u);  // init and two parts
    // The row goes too: parts of a file that has since changed must not be resumed.
    EXPECT_EQ(session_row("gros.bin"), std::nullopt);

    // The same with an unchanged size but another modification time.
    transfer_testing::set_mtime(local("gros.bin"), 1'000'000);
    FileHandle again = transfer_testing::open_read(local("gros.bin"));
    // The claimed size includes the 5 appended bytes and so matches the file; the old time from
    // `st` is the only mismatch left.
    const UploadFile moved{again, "gros.bin", content.size() + 5, local_mtime_ns(metadata_from_stat(st)), target};
    drive().clear_requests();
    EXPECT_EQ(upload_one(moved, client(), store()),
              std::unexpected(UploadError::other("fichier modifié pendant l'upload chunké — re-planifié")));
}

TEST_F(UploadTest, ServerPartSizeMustBeBetweenOneByteAnd64MiB) {
    const std::string content = pattern_bytes(8 * kMiB, 10);
    write_local("gros.bin", content);
    const auto target = new_file("gros.bin", content);
    for (std::uint64_t bad : {std::uint64_t{0}, 64 * kMiB + 1}) {
        // Drops the row of the previous round, whose bad part size would be resumed instead of
        // asking the service again.
        exec("DELETE FROM upload_sessions");
        drive().set_part_size(bad);
        drive().clear_requests();
        EXPECT_EQ(upload("gros.bin", target), std::unexpected(UploadError::other("taille de part serveur invalide")))
            << bad;
        // Just the init request: the size is refused before any part is cut.
        EXPECT_EQ(request_lines().size(), 1u) << bad;
        // The row stays: later calls fail the same way without a request.
        ASSERT_TRUE(session_row("gros.bin")) << bad;
        drive().clear_requests();
        EXPECT_EQ(upload("gros.bin", target), std::unexpected(UploadError::other("taille de part serveur invalide")));
        EXPECT_TRUE(api_requests().empty()) << bad;
    }
    // The stored row still carries the refused size and would keep every later call failing.
    exec("DELETE FROM upload_sessions");
    // Exactly 64 MiB is accepted. The part is cut to the file's length, so 8 MiB goes out as one
    // part of 8388608 bytes.
    drive().set_part_size(64 * kMiB);
    drive().clear_requests();
    auto done = upload("gros.bin", target);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(part_requests(), std::vector<std::string>{"1:8388608"});
}

TEST_F(UploadTest, CompletionOutcomesAndTheRow) {
    const std::string content = pattern_bytes(8 * kMiB, 11);
    write_local("gros.bin", content);
    const auto target = new_file("gros.bin", content);
    const std::string complete = "/api/v1/drive/upload/chunked/*/complete/";
    struct Case {
        const char* label;
        unsigned status;
        std::string body;
        std::optional<UploadError> error;  // nothing: the retry in a new session succeeds
        bool row_kept;
    };
    // The outcome decides what happens to the row. A clear refusal (412, 409) ends the session, so
    // the row goes. After a 500 or a reply that cannot be used the parts are still listed, and the
    // row stays for a later call. A 404 means the session is lost, and the call starts over in a
    // new one. That last case really creates gros.bin, so a case added after it would find the
    // name taken.
    const Case cases[] = {
        {"precondition", 412, R"({"error":"x","current":null})", UploadError::precondition(), false},
        {"refused", 409, R"({"error":"nom déjà pris"})", UploadError::rejected("nom déjà pris"), false},
        {"server error", 500, "panne", UploadError::other("réponse inattendue du serveur (500): panne"), true},
        {"not JSON", 200, "ok", UploadError::other("finalisation chunkée invalide: "), true},
        {"no id", 200, R"({"name":"x"})", UploadError::other("réponse sans id"), true},
        {"session gone once", 404, R"({"error":"inconnue"})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Starts each case without a row, as some of the cases leave theirs behind on purpose.
        exec("DELETE FROM upload_sessions");
        drive().inject_fault(respond("POST", complete, c.status, c.body));
        auto got = upload("gros.bin", target);
        if (!c.error) {
            ASSERT_TRUE(got) << c.label << ": " << got.error();
            EXPECT_EQ(drive().content(got->id), content) << c.label;
        } else if (std::string_view(c.label) == "not JSON") {
            ASSERT_FALSE(got) << c.label;
            // Only the prefix is compared, because the parser's message follows it.
            EXPECT_TRUE(got.error().text.starts_with(c.error->text)) << got.error();
        } else {
            EXPECT_EQ(got, std::unexpected(*c.error)) << c.label;
        }
        EXPECT_EQ(session_row("gros.bin").has_value(), c.row_kept) << c.label;
        drive().clear_faults();
    }
}

TEST_F(UploadTest, ChunkedRequestsRenewARefusedTokenOnce) {
    const std::string content = pattern_bytes(8 * kMiB, 12);
    write_local("gros.bin", content);
    // Two refusals on two different requests: the limit of one renewal holds per request and not
    // per upload, so both are retried and the token is renewed twice.
    drive().inject_fault(respond("PUT", "/api/v1/drive/upload/chunked/*/parts/2/", 401));
    drive().inject_fault(respond("POST", "/api/v1/drive/upload/chunked/*/complete/", 401));
    auto done = upload("gros.bin", new_file("gros.bin", content));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(drive().content(done->id), content);
    // Only the refused part is sent again; part 1 is not repeated.
    EXPECT_EQ(part_requests(), (std::vector<std::string>{"1:5242880", "2:3145728", "2:3145728"}));
    EXPECT_EQ(token_requests(), 2u);
}

TEST_F(UploadTest, InvalidSessionReplyIsReported) {
    const std::string content = pattern_bytes(8 * kMiB, 13);
    write_local("gros.bin", content);
    // The id is a number where a string is needed, so the reply is turned down before a row is
    // stored.
    drive().inject_fault(respond("POST", std::string(kInitPath), 201, R"({"upload_id":5,"part_size":1})"));
    auto got = upload("gros.bin", new_file("gros.bin", content));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text.starts_with("init chunké invalide: ")) << got.error();
    EXPECT_EQ(session_row("gros.bin"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Session key and expiry texts

TEST(UploadSessionKey, HashesTheFiveValuesAsACompactArray) {
    // The target lists name, hash, file id, folder and version, while the array runs hash, name,
    // folder, file id, version. "F" and "X" sit in different fields to show that swapping folder
    // and file id would change the key.
    const api::UploadTarget target{"a \"b\".txt", "h", std::nullopt, "F", std::nullopt};
    EXPECT_EQ(upload_session_key(target), api::sha256_hex(R"(["h","a \"b\".txt","F",null,null])"));
    const api::UploadTarget edit{"é", "h", "X", std::nullopt, "V"};
    EXPECT_EQ(upload_session_key(edit), api::sha256_hex("[\"h\",\"é\",null,\"X\",\"V\"]"));
}

}  // namespace
}  // namespace zorvik::sync
