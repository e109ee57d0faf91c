// The download of one file into its temporary file against the fake drive service: resumption
// by byte range, restarts after 416, 401 and a wrong hash, the checks of announced lengths, the
// read time-out of a stalled body and cancellation.

#include "sync/transfer/download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transfer_fixture.hpp"

namespace zorvik::sync {
namespace {

using namespace std::chrono_literals;
using transfer_testing::FaultKind;
using transfer_testing::pattern_bytes;
using transfer_testing::respond;

// Each test puts a file in the fake drive, may seed the temporary file or inject a fault, then
// calls fetch(). It judges the outcome by the returned value or error, the bytes left on disk and,
// where the requests matter, the log read by gets(). The log tells a resumed download from a
// restarted one when both end with the same bytes.
class DownloadTest : public transfer_testing::TransferFixture {
  protected:
    explicit DownloadTest(zorvik::testing::SignedInOptions options = {}) : TransferFixture(std::move(options)) {}

    std::filesystem::path tmp_file() const { return tmp_ / "part"; }
    std::string tmp_content() const { return zorvik::testing::read_file(tmp_file()); }

    // Opens the temporary file as the download action does: read-write, created when missing.
    FileHandle open_tmp() { return transfer_testing::open_read(tmp_file(), O_RDWR | O_CREAT); }

    // Opens the temporary file anew on each call and without O_TRUNC, so bytes seeded by a test or
    // left by an earlier call are still there, and resumption starts from them. Without a hash
    // only lengths can be checked; a null flag means that nothing cancels the download.
    std::expected<std::uint64_t, api::ApiError> fetch(const std::string& id, std::uint64_t size,
                                                      std::optional<std::string> hash = std::nullopt,
                                                      const CancelFlag& cancel = nullptr) {
        return download_one(client(), id, open_tmp(), size, hash, cancel);
    }

    // Faults are injected on this path, so it has to equal the path that the download requests.
    std::string stream_path(const std::string& id) const { return "/api/v1/drive/files/" + id + "/stream/"; }

    // "status range" of every stream request ("-" for no Range header).
    std::vector<std::string> gets() const {
        // Pairs what was answered with what was asked: "206 bytes=40000-" is an honoured
        // resumption, "200 bytes=8000-" a Range that the server ignored. Injected replies are
        // logged too, so three refusals with 401 give three entries.
        std::vector<std::string> out;
        for (const auto& r : api_requests("/api/v1/drive/files/")) {
            out.push_back(std::to_string(r.status) + " " + r.header("Range").value_or("-"));
        }
        return out;
    }
};

TEST_F(DownloadTest, FreshDownloadWritesTheWholeContent) {
    const std::string content = pattern_bytes(300'000);
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);
    auto got = fetch(id, content.size(), api::sha256_hex(content));
    // The streamed error() is evaluated only when the assertion fails, which matters because
    // error() may not be called on an expected that holds a value.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, content.size());
    EXPECT_EQ(tmp_content(), content);
    // open_tmp() has just created an empty file, and with nothing held the request carries no
    // Range header.
    EXPECT_EQ(gets(), std::vector<std::string>{"200 -"});
}

TEST_F(DownloadTest, PartialFileIsResumedFromItsEnd) {
    const std::string content = pattern_bytes(100'000, 2);
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);
    // A true prefix of 40,000 bytes out of 100,000, so the first missing byte is at offset 40000.
    // The hash passed below is that of the whole content: it has to cover the bytes already held
    // as well as the 60,000 received.
    zorvik::testing::write_file(tmp_file(), content.substr(0, 40'000));
    auto got = fetch(id, content.size(), api::sha256_hex(content));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(tmp_content(), content);
    EXPECT_EQ(gets(), std::vector<std::string>{"206 bytes=40000-"});
}

TEST_F(DownloadTest, CompleteFileWithTheExpectedHashCostsNoRequest) {
    const std::string content = pattern_bytes(5'000, 3);
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);
    zorvik::testing::write_file(tmp_file(), content);
    // An old modification time makes any write visible, since writing would move it to the
    // present.
    transfer_testing::set_mtime(tmp_file(), 1'000'000'000);
    std::string upper = api::sha256_hex(content);
    // The expected hash has to match whatever the case of its digits. The cast to unsigned char is
    // needed because std::toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto got = fetch(id, content.size(), upper);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, content.size());
    EXPECT_TRUE(gets().empty());
    struct stat st{};
    ASSERT_EQ(::stat(tmp_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);  // nothing written
}

TEST_F(DownloadTest, CompleteFileThatCannotBeVerifiedIsDownloadedAgain) {
    const std::string content = pattern_bytes(5'000, 4);
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);
    struct Case {
        const char* label;
        std::string held;
        std::optional<std::string> hash;
    };
    // All three held files have exactly the expected 5,000 bytes, so size alone cannot settle the
    // matter. An empty hash counts as no hash: it neither accepts the file nor fails the download.
    const Case cases[] = {
        {"no expected hash", content, std::nullopt},
        {"empty expected hash", content, std::string()},
        {"same size, other bytes", pattern_bytes(5'000, 99), api::sha256_hex(content)},
    };
    for (const auto& c : cases) {
        // Seeded again in each round, because the previous one left the complete content behind
        // and the last case needs different bytes.
        zorvik::testing::write_file(tmp_file(), c.held);
        drive().clear_requests();
        auto got = fetch(id, content.size(), c.hash);
        ASSERT_TRUE(got) << c.label << ": " << got.error();
        EXPECT_EQ(tmp_content(), content) << c.label;
        // A range past the end is refused; the file is emptied and fetched whole.
        EXPECT_EQ(gets(), (std::vector<std::string>{"416 bytes=5000-", "200 -"})) << c.label;
    }
}

TEST_F(DownloadTest, LongerFileIsEmptiedAndFetchedWithoutRange) {
    const std::string content = "contenu";
    const std::string id = drive().add_file("", std::nullopt, "a.txt", content);
    // 25 bytes held against 7 expected: such a file cannot be the start of the content. It is
    // emptied before the first request, so the log shows a single "200 -" and no refused range,
    // unlike a file of the exact size.
    zorvik::testing::write_file(tmp_file(), "bien plus long que prévu");
    auto got = fetch(id, content.size());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(tmp_content(), content);
    EXPECT_EQ(gets(), std::vector<std::string>{"200 -"});
}

TEST_F(DownloadTest, EmptyRemoteFile) {
    const std::string id = drive().add_file("", std::nullopt, "vide", "");
    // Zero bytes held already equal the expected size, yet a request goes out in both rounds, even
    // when the hash is given. A complete file of 5,000 bytes with its hash costs none.
    for (const std::optional<std::string>& hash : {std::optional<std::string>(), std::optional(api::sha256_hex(""))}) {
        drive().clear_requests();
        auto got = fetch(id, 0, hash);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, 0u);
        EXPECT_EQ(gets(), std::vector<std::string>{"200 -"});
    }
}

TEST_F(DownloadTest, ServerIgnoringTheRangeRewritesFromTheFirstByte) {
    const std::string content = pattern_bytes(20'000, 5);
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);
    zorvik::testing::write_file(tmp_file(), std::string(8'000, 'x'));  // not a prefix of the content
    transfer_testing::Fault ignore;
    ignore.kind = FaultKind::IgnoreRange;
    ignore.path = stream_path(id);
    drive().inject_fault(ignore);
    auto got = fetch(id, content.size(), api::sha256_hex(content));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(tmp_content(), content);
    // Status 200 means that the body starts at byte 0 although offset 8000 was asked for.
    // Appending it would give 28,000 bytes; writing from the start replaces the 8,000 wrong ones,
    // and the hash confirms it.
    EXPECT_EQ(gets(), std::vector<std::string>{"200 bytes=8000-"});
}

TEST_F(DownloadTest, RepliesThatDoNotFitAreRefusedAndTheFileIsKept) {
    const std::string content = pattern_bytes(10, 6);
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);
    struct Case {
        const char* label;
        unsigned status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string error;
    };
    // With 4 of 10 bytes held, the fitting reply is "bytes 4-9/10" with 6 bytes. Most cases break
    // one thing at a time: "other total" announces 4-10, which is 7 bytes, and sends 7, so only
    // the total 11 is wrong. "length off the range" has the right header but sends 5 bytes.
    // "announced size" is a full reply of 11 bytes.
    const Case cases[] = {
        {"starts elsewhere", 206, {{"Content-Range", "bytes 3-9/10"}}, content.substr(3), "Content-Range incohérent"},
        {"other total", 206, {{"Content-Range", "bytes 4-10/11"}}, content.substr(3), "Content-Range incohérent"},
        {"asterisk range", 206, {{"Content-Range", "bytes */10"}}, "", "Content-Range invalide"},
        {"asterisk total", 206, {{"Content-Range", "bytes 4-9/*"}}, content.substr(4), "Content-Range invalide"},
        {"capital unit", 206, {{"Content-Range", "Bytes 4-9/10"}}, content.substr(4), "Content-Range invalide"},
        {"blanks around the hyphen", 206, {{"Content-Range", "bytes 4 - 9/10"}}, content.substr(4), "Content-Range invalide"},
        {"first after last", 206, {{"Content-Range", "bytes 9-4/10"}}, content.substr(4), "Content-Range invalide"},
        {"last not below total", 206, {{"Content-Range", "bytes 4-10/10"}}, content.substr(4), "Content-Range invalide"},
        {"no header", 206, {}, content.substr(4), "Content-Range invalide"},
        {"length off the range", 206, {{"Content-Range", "bytes 4-9/10"}}, content.substr(5), "Content-Length ne correspond pas au range"},
        {"announced size", 200, {}, content + "x", "taille annoncée différente du fichier attendu"},
        {"server error", 500, {}, R"({"error":"panne"})", R"(réponse inattendue du serveur (500): {"error":"panne"})"},
        {"gone", 404, {}, R"({"error":"fichier introuvable"})", "fichier introuvable"},
    };
    for (const auto& c : cases) {
        zorvik::testing::write_file(tmp_file(), content.substr(0, 4));
        auto fault = respond("GET", stream_path(id), c.status, c.body);
        fault.headers = c.headers;
        drive().inject_fault(fault);
        auto got = fetch(id, content.size());
        ASSERT_FALSE(got) << c.label;
        // For the 404 the shown text is the server's own "error" field, while the 500 is reported
        // with its status and raw body.
        EXPECT_EQ(got.error().display(), c.error) << c.label;
        // The refusal has to come before the file is emptied or written. That includes the 200 of
        // the wrong size, which would otherwise restart the file from its first byte.
        EXPECT_EQ(tmp_content(), content.substr(0, 4)) << c.label;
    }
}

// Replies that announce no length (chunked, or ended by closing the connection) are measured as
// they arrive, with no expected hash to catch a wrong length afterwards.
TEST_F(DownloadTest, UnannouncedLengthsAreCheckedAgainstTheExpectedSize) {
    const std::string content = pattern_bytes(10'000, 11);
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);
    using zorvik::testing::BodyFraming;
    struct Case {
        const char* label;
        BodyFraming framing;
        std::string body;
        std::string error;
    };
    // The short bodies stop at 9,000 of 10,000 bytes, which shows only once the body ends. The
    // long ones have 10,007 bytes, and the excess shows while data still arrives.
    const Case cases[] = {
        {"chunked, short", BodyFraming::Chunked, content.substr(0, 9'000),
         "réponse tronquée par rapport au fichier attendu"},
        {"chunked, long", BodyFraming::Chunked, content + "de trop", "réponse plus longue que le fichier attendu"},
        {"closed, short", BodyFraming::Close, content.substr(0, 9'000),
         "réponse tronquée par rapport au fichier attendu"},
        {"closed, long", BodyFraming::Close, content + "de trop", "réponse plus longue que le fichier attendu"},
        {"closed, empty", BodyFraming::Close, "", "réponse tronquée par rapport au fichier attendu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, bytes kept from the previous case would turn the next request into a
        // resumption with a Range, and the injected 200 would no longer answer a fresh download.
        std::filesystem::remove(tmp_file());
        auto reply = respond("GET", stream_path(id), 200, c.body);
        reply.headers = {{"Content-Type", "application/octet-stream"}};
        reply.framing = c.framing;
        reply.chunk_bytes = 1'000;
        drive().inject_fault(reply);
        auto got = fetch(id, content.size());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), api::ApiError::protocol(c.error));
        // What was written is the start of the content, never past its end.
        const std::string kept = tmp_content();
        // Only a prefix is required: how many of the received bytes reached the file before the
        // error is left open.
        EXPECT_LE(kept.size(), content.size());
        EXPECT_EQ(kept, content.substr(0, kept.size()));
    }

    // The same framings with the right length succeed.
    for (const BodyFraming framing : {BodyFraming::Chunked, BodyFraming::Close}) {
        // The first round leaves a complete file, which without a hash would be asked for again
        // from offset 10000 instead of being fetched afresh.
        std::filesystem::remove(tmp_file());
        auto reply = respond("GET", stream_path(id), 200, content);
        reply.framing = framing;
        drive().inject_fault(reply);
        auto got = fetch(id, content.size());
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(tmp_content(), content);
    }
}

TEST_F(DownloadTest, RefusedTokenIsRenewedTwiceThenReported) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "abc");
    // Three refusals in a row: the first two each lead to a token renewal and a new attempt, the
    // third ends the call. Hence 3 stream requests but 2 token requests.
    drive().inject_fault(respond("GET", stream_path(id), 401, "", 3));
    auto got = fetch(id, 3);
    EXPECT_EQ(got, std::unexpected(api::ApiError::session_expired()));
    EXPECT_EQ(gets().size(), 3u);
    EXPECT_EQ(token_requests(), 2u);

    drive().clear_requests();
    // One refusal fewer: the third attempt reaches the real file and succeeds, so two renewals are
    // the most that a call can use and still complete.
    drive().inject_fault(respond("GET", stream_path(id), 401, "", 2));
    auto renewed = fetch(id, 3);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(tmp_content(), "abc");
}

TEST_F(DownloadTest, WrongHashOnEveryAttemptLeavesAnEmptyFile) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "abc");
    auto got = fetch(id, 3, std::string(64, '0'));
    EXPECT_EQ(got, std::unexpected(api::ApiError::protocol("empreinte inattendue pour " + id)));
    // No attempt carries a Range, because the file is emptied after each mismatch. It is emptied
    // after the last one too, so that a later call does not resume from bytes that failed the
    // check.
    EXPECT_EQ(gets(), (std::vector<std::string>{"200 -", "200 -", "200 -"}));
    EXPECT_EQ(tmp_content(), "");
}

TEST_F(DownloadTest, BrokenBodyKeepsTheBytesForTheNextCall) {
    const std::string content = pattern_bytes(200'000, 7);
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);
    transfer_testing::Fault drop;
    drop.kind = FaultKind::Drop;
    drop.path = stream_path(id);
    drop.after_bytes = 60'000;  // headers and the start of the body
    drive().inject_fault(drop);
    auto broken = fetch(id, content.size(), api::sha256_hex(content));
    ASSERT_FALSE(broken);
    // A cut connection is a network error, and the hash given to this call does not cause the
    // partial bytes to be discarded.
    EXPECT_EQ(broken.error().kind, api::ApiError::Kind::Network) << broken.error();
    // The cut falls at a point that includes the headers, so the number of body bytes kept is not
    // known in advance. It is read from the file, and the Range expected of the second call is
    // built from it.
    const std::string kept = tmp_content();
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), content.size());
    EXPECT_EQ(kept, content.substr(0, kept.size()));

    drive().clear_requests();
    auto resumed = fetch(id, content.size(), api::sha256_hex(content));
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(tmp_content(), content);
    EXPECT_EQ(gets(), std::vector<std::string>{"206 bytes=" + std::to_string(kept.size()) + "-"});
}

TEST_F(DownloadTest, CancelFlagStopsTheBodyAndKeepsTheBytes) {
    const std::string content = pattern_bytes(64 * 1024, 8);
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);
    // The first 4 KiB, then nothing until the client leaves: only the flag ends the download.
    transfer_testing::Fault stalled;
    stalled.kind = FaultKind::StallBody;
    stalled.path = stream_path(id);
    stalled.after_bytes = 4096;
    drive().inject_fault(stalled);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // fetch() blocks this thread, so the flag has to be set from another. The lambda holds its own
    // copy of the shared pointer, and the jthread joins when the test ends.
    std::jthread setter([this, cancel] {
        // Set once those bytes are in the file.
        const auto deadline = std::chrono::steady_clock::now() + 1min;
        std::error_code ec;
        // While the file does not exist, file_size() sets ec and returns the largest value, which
        // is not below 4096. Without "|| ec" the loop would end at once and cancel before any
        // data.
        while (std::filesystem::file_size(tmp_file(), ec) < 4096 || ec) {
            // If the bytes never come, the flag is still set after the loop, so the download ends
            // and the content check fails instead of the test hanging.
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(5ms);
        }
        cancel->store(true);
    });
    auto got = fetch(id, content.size(), std::nullopt, cancel);
    EXPECT_EQ(got, std::unexpected(api::ApiError::protocol("SYNC_CANCELLED: téléchargement interrompu")));
    EXPECT_EQ(tmp_content(), content.substr(0, 4096));
}

// A shared client that gives up after `Seconds` without data.
template <int Seconds>
class ReadTimeoutDownloadTest : public DownloadTest {
  protected:
    // TEST_F creates its fixture through the default constructor, so the time-out has to be part
    // of the type. The aliases below are needed because the macro builds an identifier from the
    // fixture's name, which cannot contain template brackets.
    ReadTimeoutDownloadTest()
        : DownloadTest(zorvik::testing::SignedInOptions{.read_timeout = std::chrono::seconds(Seconds)}) {}
};

// One second, so that a stall is seen quickly.
using StalledDownloadTest = ReadTimeoutDownloadTest<1>;

TEST_F(StalledDownloadTest, StalledBodyFails) {
    const std::string content = pattern_bytes(12'000, 9);
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);

    // The headers, then no byte of the body until the client leaves: however slow the machine,
    // the body never comes in time.
    transfer_testing::Fault stalled;
    stalled.kind = FaultKind::StallBody;
    stalled.path = stream_path(id);
    stalled.after_bytes = 0;
    drive().inject_fault(stalled);
    auto broken = fetch(id, content.size());
    ASSERT_FALSE(broken);
    // Silence is reported with the same kind as a cut connection, not as the protocol error used
    // for replies that do not fit.
    EXPECT_EQ(broken.error().kind, api::ApiError::Kind::Network) << broken.error();
}

// The read time-out is a pause of the data, not a limit on the whole body: a body that keeps
// coming runs to its end, however long it takes in all. Its pieces come every 25 ms against a
// time-out of 3 s, a margin that no load on the machine eats, for 4 s in all.
using SlowDownloadTest = ReadTimeoutDownloadTest<3>;

TEST_F(SlowDownloadTest, SlowBodyRunsToItsEnd) {
    const std::string content = pattern_bytes(12'000, 9);
    const std::string id = drive().add_file("", std::nullopt, "a.bin", content);

    transfer_testing::Fault slow;
    slow.kind = FaultKind::SlowBody;
    slow.path = stream_path(id);
    // 12,000 bytes in pieces of 75 make 160 pieces, and 160 pauses of 25 ms make 4 s. A change to
    // the size, the piece or the delay has to keep the total above the 3 s time-out, or the test
    // no longer tells a pause limit from a total limit.
    slow.chunk_bytes = 75;
    slow.delay = 25ms;
    drive().inject_fault(slow);
    const auto started = std::chrono::steady_clock::now();
    auto done = fetch(id, content.size(), api::sha256_hex(content));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(tmp_content(), content);
    // Longer in all than the time-out: 160 pieces, each after its pause.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace zorvik::sync
