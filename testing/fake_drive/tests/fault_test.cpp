// Fault injection, the request log, and many clients at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.hpp"

namespace zorvik::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Sends HTTP requests to a fake drive after planting faults in it, and compares what comes back
// with what the fault should have done. inject_fault queues a rule on the shared drive, the next
// requests that match its method and path use it up, and later ones get the normal answer. Most
// downloads here go for the one 1000-byte file that SetUp adds. The last tests read the drive's
// request log and run eight clients against the drive together.
class FaultTest : public FakeDriveTest {
protected:
    void SetUp() override {
        // The base SetUp must run first: it starts the server and issues the tokens that the
        // helpers below rely on.
        FakeDriveTest::SetUp();
        // The size of 1000 bytes is relied on below: by the cut offsets, the count of slow pieces,
        // and the range that begins at byte 900.
        file_id = drive.add_file(kPersonalSpace, std::nullopt, "data.bin", std::string(1000, 'd'));
    }

    // Builds the request without sending it, so that a test can pass it to http_send or to
    // http_raw_exchange. The long default timeout leaves room for delayed replies; the endless
    // stall passes 200 ms instead so that it gives up quickly.
    HttpRequest download_request(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        HttpRequest r;
        r.url = url("/api/v1/drive/files/" + file_id + "/stream/");
        r.headers = auth();
        r.timeout = timeout;
        return r;
    }

    std::string file_id;
};

TEST(GlobMatch, SegmentsAndDeepWildcards) {
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    };
    const Case cases[] = {
        {"/api/v1/drive/sync/", "/api/v1/drive/sync/", true},
        {"/api/v1/drive/sync/", "/api/v1/drive/sync", false},
        {"/api/v1/drive/files/*/stream/", "/api/v1/drive/files/abc/stream/", true},
        {"/api/v1/drive/files/*/stream/", "/api/v1/drive/files/a/b/stream/", false},
        {"/api/v1/drive/upload/chunked/*/parts/*/", "/api/v1/drive/upload/chunked/u/parts/2/", true},
        {"/api/v1/drive/**", "/api/v1/drive/files/a/move/", true},
        {"/api/v1/drive/**", "/api/v1/accounts/me/", false},
        {"**", "/n'importe/quoi", true},
        {"*", "/a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fake::glob_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
    }
}

TEST_F(FaultTest, RespondCountsSkipsAndMethods) {
    // With skip = 1 and times = 2, the first match passes untouched, the next two get 503, and the
    // fourth finds the fault used up: 200, 503, 503, 200.
    drive.inject_fault({.method = "GET",
                        .path = "/api/v1/drive/files/*/stream/",
                        .status = 503,
                        .body = R"({"error":"maintenance"})",
                        .times = 2,
                        .skip = 1});
    // No times given, so this fault fires once. It stays queued through the GET on the same path,
    // since its method does not match.
    drive.inject_fault({.method = "POST", .path = "/api/v1/drive/folders/", .status = 429});

    std::vector<unsigned> statuses;
    for (int i = 0; i < 4; ++i) statuses.push_back(download(file_id).status);
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 503, 503, 200}));

    // Only POST is hit, once.
    EXPECT_EQ(api("GET", "/api/v1/drive/folders/").status, 200u);
    EXPECT_EQ(api("POST", "/api/v1/drive/folders/", {{"name", "a"}, {"parent", nullptr}}).status, 429u);
    // Succeeds with 201 under the same name as the refused call, which shows that the injected 429
    // answered in place of the handler and no folder "a" was created.
    EXPECT_EQ(api("POST", "/api/v1/drive/folders/", {{"name", "a"}, {"parent", nullptr}}).status, 201u);
}

TEST_F(FaultTest, RespondWithChosenHeadersAndBody) {
    // Without a method the fault matches the GET that download sends. The Content-Range is made
    // up: it claims 99 bytes while the file has 1000, so seeing it proves the reply came from the
    // fault.
    drive.inject_fault({.path = "/api/v1/drive/files/*/stream/",
                        .status = 206,
                        .body = "ab",
                        .headers = {{"Content-Range", "bytes 0-1/99"}, {"Content-Type", "application/octet-stream"}}});
    const auto res = download(file_id);
    EXPECT_EQ(res.status, 206u);
    EXPECT_EQ(res.header("Content-Range"), "bytes 0-1/99");
    EXPECT_EQ(res.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(res.body, "ab");

    // No headers are given this time, so the reply must fall back to a JSON content type.
    drive.inject_fault({.path = "/api/v1/drive/quota/", .status = 500, .body = R"({"error":"x"})"});
    EXPECT_EQ(api("GET", "/api/v1/drive/quota/").header("Content-Type"), "application/json");
}

TEST_F(FaultTest, ImpossibleStatusesAreRefused) {
    // A status has three digits, so 1000 is too long and 42 too short. The throw comes from
    // inject_fault itself, before a request is made.
    EXPECT_THROW(drive.inject_fault({.path = "/x", .status = 1000}), std::invalid_argument);
    EXPECT_THROW(drive.inject_fault({.path = "/x", .status = 42}), std::invalid_argument);
}

TEST_F(FaultTest, RepeatsUntilCleared) {
    // A count of -1 never runs out, so the fault goes on answering until clear_faults removes it.
    drive.inject_fault({.path = "/api/v1/drive/quota/", .status = 500, .times = -1});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(api("GET", "/api/v1/drive/quota/").status, 500u);
    drive.clear_faults();
    EXPECT_EQ(api("GET", "/api/v1/drive/quota/").status, 200u);
}

TEST_F(FaultTest, DropCutsTheReplyAfterSoManyBytes) {
    // The undisturbed reply, status line and headers included, is the reference that the cut
    // replies are compared with byte for byte.
    const std::string whole = http_raw_exchange(download_request());
    // The 4 is the length of the blank-line marker, so header_end is the offset of the first body
    // byte.
    const auto header_end = whole.find("\r\n\r\n") + 4;
    ASSERT_EQ(whole.size(), header_end + 1000);

    // The cut counts bytes of the whole reply, not of the body. Zero closes the connection before
    // anything is sent, while header_end + 100 lets the headers and a tenth of the body through.
    // Each pass injects a new fault because the previous one was spent by its request.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{50}, header_end + 100}) {
        drive.inject_fault({.path = "/api/v1/drive/files/*/stream/", .kind = FaultKind::Drop, .after_bytes = cut});
        const std::string got = http_raw_exchange(download_request());
        EXPECT_EQ(got, whole.substr(0, cut)) << cut;
    }
    drive.inject_fault({.path = "/api/v1/drive/files/*/stream/", .kind = FaultKind::Drop, .after_bytes = header_end + 10});
    // The headers arrive complete but only 10 of the 1000 body bytes follow, and the client must
    // report that as an error rather than return a short body. The fault is then spent, so the
    // next request gets the full file.
    EXPECT_THROW(http_send(download_request()), std::runtime_error);
    EXPECT_EQ(http_send(download_request()).body.size(), 1000u);
}

TEST_F(FaultTest, StallDelaysOrHoldsTheReply) {
    drive.inject_fault({.path = "/api/v1/drive/files/*/stream/", .kind = FaultKind::Stall,
                        .delay = std::chrono::milliseconds(200)});
    // Taken after the injection and just before the request, so the measured time covers the stall
    // itself.
    const auto start = Clock::now();
    const auto late = http_send(download_request());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(late.status, 200u);
    EXPECT_EQ(late.body.size(), 1000u);

    // No delay: the reply never comes; the server keeps serving others and still stops cleanly.
    drive.inject_fault({.path = "/api/v1/drive/files/*/stream/", .kind = FaultKind::Stall});
    // It is the client's own 200 ms timeout that ends this call, as the server sends nothing.
    EXPECT_THROW(http_send(download_request(std::chrono::milliseconds(200))), std::runtime_error);
    EXPECT_EQ(api("GET", "/api/v1/drive/quota/").status, 200u);
}

TEST_F(FaultTest, SlowBodyArrivesWholeInPieces) {
    // 1000 bytes in pieces of 100 make 10 pieces with 9 pauses between them, and 9 times 5 ms
    // gives the 45 ms lower bound below.
    drive.inject_fault({.path = "/api/v1/drive/files/*/stream/", .kind = FaultKind::SlowBody,
                        .delay = std::chrono::milliseconds(5), .chunk_bytes = 100});
    const auto start = Clock::now();
    const auto res = http_send(download_request());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, std::string(1000, 'd'));
}

TEST_F(FaultTest, IgnoreRangeServesTheWholeFile) {
    drive.inject_fault({.path = "/api/v1/drive/files/*/stream/", .kind = FaultKind::IgnoreRange});
    // Normally this range would give the last 100 bytes with a 206. Under the fault the header is
    // disregarded, so the client sees a plain 200 with the full 1000 bytes, and the repeat on line
    // two of the checks gets its 206 back.
    const auto res = download(file_id, "bytes=900-");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body.size(), 1000u);
    EXPECT_EQ(download(file_id, "bytes=900-").status, 206u);
}

TEST_F(FaultTest, RequestLogRecordsWhatArrived) {
    drive.add_organisation("atelier", "Atelier");
    // Empties the log so that the PUT below is sure to be entry 0.
    drive.clear_requests();
    const std::string big(2000, 'b');
    HttpRequest r;
    r.method = "PUT";
    // The upload id does not exist, which gives the 404. The query carries an escape so that the
    // log can be seen to keep it as sent, without decoding %20.
    r.url = url("/api/v1/drive/upload/chunked/inconnu/parts/1/?essai=1&x=%20y");
    r.headers = auth("atelier");
    r.body = big;
    EXPECT_EQ(http_send(r).status, 404u);
    drive.inject_fault({.path = "/api/v1/drive/quota/", .status = 502});
    api("GET", "/api/v1/drive/quota/");
    http_get(url("/_control/state"));  // control requests stay out of the log

    const auto log = drive.requests();
    ASSERT_EQ(log.size(), 2u);
    const auto& put = log[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, "/api/v1/drive/upload/chunked/inconnu/parts/1/");
    EXPECT_EQ(put.query, "essai=1&x=%20y");
    // Sent as X-Zorvik-Tenant and looked up in lower case: header lookup in the log ignores case.
    EXPECT_EQ(put.header("x-zorvik-tenant"), "atelier");
    EXPECT_EQ(put.header("Authorization"), "Bearer " + tokens.access_token);
    EXPECT_EQ(put.body_size, 2000u);
    // The log keeps just the first 512 bytes of a body, while body_size still counts the full
    // 2000.
    EXPECT_EQ(put.body_head, big.substr(0, 512));
    EXPECT_EQ(put.status, 404u);
    // The 404 came from the normal handler, so it is not marked. The 502 below came from an
    // injected fault and is.
    EXPECT_FALSE(put.faulted);
    EXPECT_EQ(log[1].status, 502u);
    EXPECT_TRUE(log[1].faulted);
    EXPECT_GT(log[1].index, put.index);

    drive.clear_requests();
    EXPECT_TRUE(drive.requests().empty());
}

TEST_F(FaultTest, ManyClientsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kEach = 15;
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before those variables
        // go out of scope.
        clients.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // An exception that escaped a thread would end the whole process, so it is counted
                // as a failure instead.
                try {
                    // Thread and round make the name unique, so no creation can clash with
                    // another.
                    const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                    unsigned status = 0;
                    // In 15 rounds each branch is taken 5 times: 5 folders, 5 uploads and 5 feed
                    // reads, hence 10 new items per thread.
                    switch (i % 3) {
                    case 0: status = api("POST", "/api/v1/drive/folders/", {{"name", name}, {"parent", nullptr}}).status; break;
                    case 1: status = upload_new(name + ".txt", name).status; break;
                    default: status = feed(std::nullopt, std::nullopt, 7).status; break;
                    }
                    if (status != 200 && status != 201) ++bad;
                } catch (const std::exception&) {
                    ++bad;
                }
            }
        });
    }
    // These go straight to the drive object while the clients are busy, mixing direct calls with
    // HTTP ones. They add items but no log entries.
    for (int i = 0; i < 20; ++i) drive.add_file_at(kPersonalSpace, "local-" + std::to_string(i), "x");
    for (auto& c : clients) c.join();
    EXPECT_EQ(bad.load(), 0);
    // The file from SetUp, the 20 local ones and 8 times 10 from the clients make 101.
    EXPECT_EQ(drive.items(kPersonalSpace).size(), std::size_t{1 + 20 + kThreads * 10});
    // 8 threads times 15 rounds make 120 logged requests, with no entry lost to concurrent writes.
    EXPECT_EQ(drive.requests().size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace zorvik::testing
