/*
 * Checks how HTTP replies become ApiError values and how bodies and JSON fields are read from
 * them, with replies built in memory so that no server is needed. Most tests walk a table and
 * compare whole ApiError values or their exact French texts, so a change of wording in the library
 * has to be repeated here. The body tests send chunks through chunked_reply to read_body_capped
 * and pin which check wins: size before encoding, and a stream failure as a network error. The
 * last tests cover the readers that pick fields out of a parsed reply and the header lookup.
 */
#include "api/api_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::api {
namespace {

using nlohmann::json;

TEST(ApiErrorDisplay, EveryVariantHasItsText) {
    struct Case {
        ApiError error;
        std::string text;
    };
    // The rows stand in the order of ApiError::Kind, because the loop compares each row's index
    // with its kind: session_expired is row 2, so its tag must be 2. A new variant needs its row
    // at the same place as in the enum. The 412 row carries JSON and the refused row a status, and
    // neither shows in the text.
    const std::vector<Case> cases = {
        {ApiError::network("délai dépassé"), "erreur réseau: délai dépassé"},
        {ApiError::unexpected_response(502, "<html>"), "réponse inattendue du serveur (502): <html>"},
        {ApiError::session_expired(), "session expirée, reconnexion requise"},
        {ApiError::precondition_failed(json{{"id", "x"}}),
         "précondition échouée (fichier modifié côté serveur)"},
        {ApiError::rate_limited(), "limite de requêtes atteinte"},
        {ApiError::refused(409, "nom déjà pris"), "nom déjà pris"},
        {ApiError::auth("client OIDC absent"), "erreur d'authentification: client OIDC absent"},
        {ApiError::protocol("réponse sans id"), "réponse sans id"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].error.display(), cases[i].text);
        EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind), i) << "variants keep their tag order";
        // The fmt formatter must give the same text as display(), so that a formatted error reads
        // the same either way.
        EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].text);
    }
}

// ---------------------------------------------------------------------------------------
// Status to ApiError

struct StatusCase {
    std::uint16_t status;
    std::string body;
    ApiError expected;
};

// GoogleTest finds this overload through the namespace of StatusCase and uses it to show the
// parameter; without it the struct would be printed as raw bytes. PrintToString quotes the body,
// so an empty one stays visible.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.status << " " << ::testing::PrintToString(c.body);
}

class StatusMapping : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusMapping, GivesTheVariantOfTheStatus) {
    const auto& c = GetParam();
    EXPECT_EQ(api_error_from_response(c.status, c.body), c.expected)
        << "status " << c.status << " body " << c.body;
}

// Expected when the body gives no string under "error". An empty string counts as given, so the
// 409 row with an empty "error" expects "" and not this text.
const std::string kRefusedDefault = "requête refusée";

// The rows around each handled status pin the exact set: 400, 403, 404, 409 and 410 are refused,
// while 402, 405, 408 and 411 are unexpected even if the body has a usable "error". In the same
// way 411 and 413 flank 412, and 428 and 430 flank 429. A 200 also maps to an unexpected response,
// as the mapping has no success result. "current" is looked up in a top-level object only, so the
// array row yields null.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusMapping,
    ::testing::Values(
        // 401 whatever the body
        StatusCase{401, "", ApiError::session_expired()},
        StatusCase{401, R"({"error":"token"})", ApiError::session_expired()},
        StatusCase{401, "<html>", ApiError::session_expired()},
        // 412 carries "current" of any JSON type, else null
        StatusCase{412, "", ApiError::precondition_failed(nullptr)},
        StatusCase{412, "pas du json", ApiError::precondition_failed(nullptr)},
        StatusCase{412, R"({"error":"x"})", ApiError::precondition_failed(nullptr)},
        StatusCase{412, R"({"current":{"id":"f1","updated_at":"t"}})",
                   ApiError::precondition_failed(json{{"id", "f1"}, {"updated_at", "t"}})},
        StatusCase{412, R"({"current":7})", ApiError::precondition_failed(7)},
        StatusCase{412, R"({"current":null})", ApiError::precondition_failed(nullptr)},
        StatusCase{412, R"([{"current":1}])", ApiError::precondition_failed(nullptr)},
        // 429
        StatusCase{429, R"({"error":"slow down"})", ApiError::rate_limited()},
        // Refused statuses take a string "error" as it is, else the default text
        StatusCase{400, R"({"error":"nom invalide"})", ApiError::refused(400, "nom invalide")},
        StatusCase{403, R"({"error":"lecture seule"})", ApiError::refused(403, "lecture seule")},
        StatusCase{404, R"({"detail":"x"})", ApiError::refused(404, kRefusedDefault)},
        StatusCase{409, R"({"error":"conflit de nom"})", ApiError::refused(409, "conflit de nom")},
        StatusCase{409, R"({"error":""})", ApiError::refused(409, "")},
        StatusCase{409, R"({"error":42})", ApiError::refused(409, kRefusedDefault)},
        StatusCase{409, "<html>409</html>", ApiError::refused(409, kRefusedDefault)},
        StatusCase{409, "", ApiError::refused(409, kRefusedDefault)},
        StatusCase{409, R"(["error"])", ApiError::refused(409, kRefusedDefault)},
        StatusCase{410, R"({"error":"supprimé"})", ApiError::refused(410, "supprimé")},
        // Everything else is unexpected, body kept
        StatusCase{200, "ok", ApiError::unexpected_response(200, "ok")},
        StatusCase{302, "", ApiError::unexpected_response(302, "")},
        StatusCase{402, R"({"error":"paiement"})",
                   ApiError::unexpected_response(402, R"({"error":"paiement"})")},
        StatusCase{405, "", ApiError::unexpected_response(405, "")},
        StatusCase{408, "", ApiError::unexpected_response(408, "")},
        StatusCase{411, "", ApiError::unexpected_response(411, "")},
        StatusCase{413, "trop gros", ApiError::unexpected_response(413, "trop gros")},
        StatusCase{416, "", ApiError::unexpected_response(416, "")},
        StatusCase{428, "", ApiError::unexpected_response(428, "")},
        StatusCase{430, "", ApiError::unexpected_response(430, "")},
        StatusCase{500, "panne", ApiError::unexpected_response(500, "panne")},
        StatusCase{503, R"({"error":"maintenance"})",
                   ApiError::unexpected_response(503, R"({"error":"maintenance"})")}));

TEST(StatusMappingBody, UnexpectedKeepsTheFirst500Characters) {
    std::string accented;
    for (int i = 0; i < 600; ++i) accented += "é";  // two bytes each
    const ApiError e = api_error_from_response(500, accented);
    ASSERT_EQ(e.kind, ApiError::Kind::UnexpectedResponse);
    // The cut counts characters, not bytes: 600 times "é" is 1200 bytes, and the first 500
    // characters take 1000 of them.
    EXPECT_EQ(e.text.size(), 1000u);
    EXPECT_EQ(e.text, accented.substr(0, 1000));
    EXPECT_EQ(e.display(), "réponse inattendue du serveur (500): " + e.text);

    // A cut at 500 bytes would split the emoji after its first byte. Counting characters keeps it
    // whole, giving 499 + 4 = 503 bytes, and drops "zz".
    std::string mixed = std::string(499, 'a') + "😀" + "zz";  // the 500th character has four bytes
    EXPECT_EQ(api_error_from_response(502, mixed).text, std::string(499, 'a') + "😀");

    // Exactly 500 characters come back unchanged, so the limit itself is still allowed.
    const std::string short_body(500, 'x');
    EXPECT_EQ(api_error_from_response(500, short_body).text, short_body);
}

// ---------------------------------------------------------------------------------------
// read_body_capped

// A body that must never be read: used where the declared length alone decides.
class UntouchableBody : public BodyStream {
  public:
    // ADD_FAILURE records the failure without leaving the function, so a value still has to be
    // returned.
    std::expected<std::span<const char>, std::string> next_chunk() override {
        ADD_FAILURE() << "the body was read";
        return std::span<const char>();
    }
};

// The declared length is passed on without being compared with the chunks, which lets a test
// announce a wrong one; nullopt means that none is declared. A failure text makes the stream end
// in an error after its chunks.
HttpResponse chunked_reply(std::vector<std::string> chunks,
                           std::optional<std::uint64_t> declared = std::nullopt,
                           std::optional<std::string> failure = std::nullopt) {
    return HttpResponse(200, {}, declared,
                        std::make_unique<MemoryBody>(std::move(chunks), std::move(failure)));
}

TEST(ReadBodyCapped, DeclaredLengthOverTheLimitIsRefusedBeforeReading) {
    // One byte over the limit is enough, since the limit itself is accepted.
    HttpResponse reply(200, {}, kJsonBodyLimit + 1, std::make_unique<UntouchableBody>());
    auto body = read_body_capped(reply, kJsonBodyLimit);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), ApiError::protocol("réponse serveur trop volumineuse"));
}

TEST(ReadBodyCapped, UndeclaredBodyAtTheLimitPassesAndOneByteMoreFails) {
    const std::string block(64 * 1024, 'a');
    // The division must leave no remainder: the blocks have to add up to exactly kJsonBodyLimit,
    // or the size check below fails. A new limit that is no multiple of 64 KiB needs another block
    // size.
    std::vector<std::string> chunks(kJsonBodyLimit / block.size(), block);
    {
        // chunked_reply takes its chunks by value, so this passes a copy and the vector can be
        // extended for the second case.
        auto reply = chunked_reply(chunks);
        auto body = read_body_capped(reply, kJsonBodyLimit);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(body->size(), kJsonBodyLimit);
    }
    {
        chunks.push_back("b");
        auto reply = chunked_reply(chunks);
        auto body = read_body_capped(reply, kJsonBodyLimit);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().text, "réponse serveur trop volumineuse");
    }
}

TEST(ReadBodyCapped, StopsReadingAtTheChunkThatCrossesTheLimit) {
    // The failure after the crossing chunk proves that reading stopped there.
    auto reply = chunked_reply({"abcd", "efgh", "ij"}, std::nullopt, "must not be reached");
    // With a limit of 6, "abcd" fits and "efgh" brings the total to 8, which ends the read. Had
    // reading gone on, the error would be the network one and not the protocol one.
    auto body = read_body_capped(reply, 6);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), ApiError::protocol("réponse serveur trop volumineuse"));
}

TEST(ReadBodyCapped, BodyIsCappedEvenWhenItsDeclaredLengthLies) {
    // The declared 4 passes the check against 8, so only counting the 10 bytes received can refuse
    // this body.
    auto reply = chunked_reply({"0123456789"}, 4);
    EXPECT_EQ(read_body_capped(reply, 8).error().text, "réponse serveur trop volumineuse");
}

TEST(ReadBodyCapped, StreamFailureIsNetwork) {
    // The bytes that arrived before the break are dropped: the caller gets the error, not half a
    // JSON text.
    auto reply = chunked_reply({"{\"a\":"}, std::nullopt, "connexion interrompue");
    auto body = read_body_capped(reply, kSmallBodyLimit);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), ApiError::network("connexion interrompue"));
    EXPECT_EQ(body.error().display(), "erreur réseau: connexion interrompue");
}

TEST(ReadBodyCapped, Utf8IsCheckedOnTheWholeBody) {
    struct Case {
        std::vector<std::string> chunks;
        bool valid;
    };
    // Checking chunk by chunk would refuse the second row, where C3 ends one chunk and A9 starts
    // the next, together forming "é". The first row has no chunks and expects an empty body to be
    // valid. The NUL row gives its length of 3, because a plain literal would stop at the NUL.
    const std::vector<Case> cases = {
        {{}, true},
        {{"caf\xC3", "\xA9"}, true},  // a character split across chunks
        {{"\xF0\x9F\x98\x80"}, true},
        {{"caf\xC3"}, false},           // truncated sequence at the end
        {{"\xC0\xAF"}, false},          // overlong
        {{"\xED\xA0\x80"}, false},      // surrogate
        {{"\xF4\x90\x80\x80"}, false},  // above U+10FFFF
        {{"\xFF"}, false},
        {{std::string("a\0b", 3)}, true},  // NUL is valid UTF-8
    };
    for (const auto& c : cases) {
        auto reply = chunked_reply(c.chunks);
        auto body = read_body_capped(reply, kSmallBodyLimit);
        EXPECT_EQ(body.has_value(), c.valid) << ::testing::PrintToString(c.chunks);
        // error() may only be called when there is no value, so a row that already failed the
        // check above is skipped here.
        if (!c.valid && !body) {
            EXPECT_EQ(body.error(), ApiError::protocol("réponse serveur non UTF-8"));
        }
    }
}

TEST(ReadBodyCapped, SizeIsCheckedBeforeEncoding) {
    // Three bytes that are invalid UTF-8 and also exceed the limit of 2 break both rules, so the
    // error shows which check comes first.
    auto reply = chunked_reply({"\xFF\xFF\xFF"});
    EXPECT_EQ(read_body_capped(reply, 2).error().text, "réponse serveur trop volumineuse");
}

// ---------------------------------------------------------------------------------------
// Reply readers

TEST(ResponseId, OnlyANonEmptyStringIdCounts) {
    struct Case {
        json reply;
        std::optional<std::string> id;
    };
    // Nothing is converted or searched for: the number 12 is no id, and neither is an object
    // inside an array or a bare string.
    const std::vector<Case> cases = {
        {json{{"id", "f-123"}}, "f-123"},    {json{{"id", "f-1"}, {"name", "x"}}, "f-1"},
        {json{{"id", ""}}, std::nullopt},  // an empty id would name nothing on the server
        {json{{"id", 12}}, std::nullopt},    {json{{"id", nullptr}}, std::nullopt},
        {json{{"name", "x"}}, std::nullopt}, {json::array({json{{"id", "f"}}}), std::nullopt},
        {json("f-1"), std::nullopt},         {json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) {
        auto id = response_id(c.reply);
        if (c.id) {
            // ASSERT leaves the whole test at the first bad row, which keeps the next line from
            // dereferencing a missing value.
            ASSERT_TRUE(id) << c.reply.dump();
            EXPECT_EQ(*id, *c.id);
        } else {
            ASSERT_FALSE(id) << c.reply.dump();
            EXPECT_EQ(id.error(), ApiError::protocol("réponse sans id"));
        }
    }
}

TEST(ExtractCommitFields, ReadsIdDateAndHash) {
    struct Case {
        json reply;
        std::optional<CommitFields> fields;
    };
    const std::string hash(64, 'a');
    // Only the id is mandatory. A date that is missing, null, empty or of another type becomes "",
    // and a hash in the same state becomes nullopt, without failing the read. A good hash does not
    // make up for a bad id, as the last row shows.
    const std::vector<Case> cases = {
        {json{{"id", "f1"}, {"updated_at", "2024-05-01T10:00:00Z"}, {"content_hash", hash}},
         CommitFields{"f1", "2024-05-01T10:00:00Z", hash}},
        {json{{"id", "f1"}}, CommitFields{"f1", "", std::nullopt}},
        {json{{"id", "f1"}, {"updated_at", 5}, {"content_hash", 5}}, CommitFields{"f1", "", std::nullopt}},
        {json{{"id", "f1"}, {"updated_at", ""}, {"content_hash", ""}}, CommitFields{"f1", "", std::nullopt}},
        {json{{"id", "f1"}, {"updated_at", nullptr}, {"content_hash", nullptr}},
         CommitFields{"f1", "", std::nullopt}},
        {json{{"id", ""}, {"content_hash", ""}}, std::nullopt},
        {json{{"id", 3}, {"content_hash", hash}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto fields = extract_commit_fields(c.reply);
        if (c.fields) {
            ASSERT_TRUE(fields) << c.reply.dump();
            EXPECT_EQ(*fields, *c.fields) << c.reply.dump();
        } else {
            ASSERT_FALSE(fields) << c.reply.dump();
            EXPECT_EQ(fields.error(), ApiError::protocol("réponse sans id"));
        }
    }
}

TEST(InvalidContentRange, IsAProtocolError) {
    EXPECT_EQ(invalid_content_range(), ApiError::protocol("Content-Range invalide"));
    EXPECT_EQ(invalid_content_range().display(), "Content-Range invalide");
}

TEST(HttpResponseHeaders, LookupIgnoresCaseAndTakesTheFirst) {
    // Both names are equal once case is ignored, so the value returned tells which of the two
    // entries was taken.
    HttpResponse reply =
        memory_response(206, "", {{"Content-Range", "bytes 0-1/2"}, {"content-range", "autre"}});
    EXPECT_EQ(reply.header("content-RANGE"), "bytes 0-1/2");
    // Names match as a whole: "Range" is not found although "Content-Range" ends with it.
    EXPECT_FALSE(reply.header("Range"));
    // The length is that of the empty body, whatever total the Content-Range value gives.
    EXPECT_EQ(reply.content_length(), 0u);
}

}  // namespace
}  // namespace zorvik::api
