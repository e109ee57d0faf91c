/*
 * Pins down how feed JSON becomes SyncPage and SyncItem values, and the exact error texts when it
 * does not. There are two ways in: read_sync_page takes a parsed JSON value and reports errors
 * without a position, while read_sync_item takes raw text and adds line and column. The last test
 * closes the loop by writing items with serialize_sync_item and reading them back. Small builders
 * produce valid texts that the error cases then bend in one spot.
 */
#include "sync/model/feed.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace zorvik::sync {
namespace {

const std::string kId = "0b5f8c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e";
const std::string kParent = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
const std::string kHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A complete item as the feed sends it, as a JSON object text without the closing brace so that
// cases can add keys.
std::string item_object(const std::string& extra = "") {
    // extra has to start with its own comma. It may repeat a key that is already there: the JSON
    // parser keeps the later value, so adding a second type overrides "file".
    return R"({"id":")" + kId + R"(","type":"file","name":"Plan.txt","mime_type":"text/plain","size_bytes":12,)"
           R"("content_hash":")" + kHash + R"(","parent_id":")" + kParent +
           R"(","created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-03T00:00:00Z","trashed_at":null,"role":"owner")" +
           extra + "}";
}

// items is inserted as raw JSON, brackets included, which lets a case pass a malformed list.
std::string page_text(const std::string& items, const std::string& extra = "") {
    return R"({"protocol":2,"full_snapshot":true,"items":)" + items + R"(,"next_cursor":"c2","sync_anchor":"a1")" +
           extra + "}";
}

// Reads a page from JSON text and gives "ok" or the error text.
std::string page_result(const std::string& text) {
    // parse throws on text that is not JSON, so inputs must be well formed; what comes back as an
    // error here is a wrong shape or value.
    auto page = read_sync_page(nlohmann::json::parse(text));
    return page ? "ok" : page.error();
}

struct Case {
    std::string input;
    std::string expected;  // "ok" or the exact error text
};

TEST(SyncPageReader, ReadsEveryFieldOfAFullPage) {
    auto page = read_sync_page(nlohmann::json::parse(page_text("[" + item_object() + "]")));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->protocol, 2);
    EXPECT_TRUE(page->full_snapshot);
    EXPECT_EQ(page->next_cursor, "c2");
    EXPECT_EQ(page->sync_anchor, "a1");
    ASSERT_EQ(page->items.size(), 1u);
    const SyncItem& item = page->items[0];
    EXPECT_EQ(item.id, kId);
    EXPECT_EQ(item.type, ItemType::File);
    EXPECT_EQ(item.name, "Plan.txt");
    EXPECT_EQ(item.mime_type, "text/plain");
    EXPECT_EQ(item.size_bytes, 12);
    EXPECT_EQ(item.content_hash, kHash);
    EXPECT_EQ(item.parent_id, kParent);
    EXPECT_EQ(item.created_at, "2024-01-02T03:04:05Z");
    EXPECT_EQ(item.updated_at, "2024-01-03T00:00:00Z");
    // An explicit null in the JSON reads as no value.
    EXPECT_EQ(item.trashed_at, std::nullopt);
    EXPECT_EQ(item.role, "owner");
}

TEST(SyncPageReader, DefaultsAndAbsentValues) {
    // Only items and sync_anchor are present besides an unknown key, which is skipped whatever it
    // contains.
    auto page = read_sync_page(nlohmann::json::parse(R"({"items":[],"sync_anchor":"s","extra":{"x":[1]}})"));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->protocol, std::nullopt);
    EXPECT_FALSE(page->full_snapshot);
    EXPECT_EQ(page->next_cursor, std::nullopt);
    EXPECT_TRUE(page->items.empty());

    // For protocol and next_cursor null means the same as absent. The anchor may be empty, though
    // null or a missing key is an error, as the table of error texts shows.
    page = read_sync_page(nlohmann::json::parse(R"({"protocol":null,"items":[],"next_cursor":null,"sync_anchor":""})"));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->protocol, std::nullopt);
    EXPECT_EQ(page->next_cursor, std::nullopt);

    // Array form: protocol and full_snapshot may be left out at the end, the rest may not.
    page = read_sync_page(nlohmann::json::parse(R"([2, false, [], null, "s"])"));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->protocol, 2);
    EXPECT_EQ(page->sync_anchor, "s");

    // Items in array form, type as a single-key map.
    const std::string array_item = R"(["i", {"folder":null}, "Docs", null, -1, null, null, "c", "u", null, "reader"])";
    // The array lists all eleven fields by position, with null standing for an absent optional
    // one.
    page = read_sync_page(nlohmann::json::parse(R"({"items":[)" + array_item + R"(],"sync_anchor":"s"})"));
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].type, ItemType::Folder);
    // Negative sizes pass the reader unchanged; it checks the type and the 64-bit range, not the
    // meaning.
    EXPECT_EQ(page->items[0].size_bytes, -1);
    EXPECT_EQ(page->items[0].role, "reader");
}

TEST(SyncPageReader, ErrorTexts) {
    const std::string item = item_object();
    // The numbers sit just past a limit: 256 is one more than a u8 holds, and 9223372036854775808
    // is one more than an i64 holds. For short arrays the length reported is the position of the
    // first required element that is missing, so [], [2] and [2, true] all say 2, because the two
    // leading elements have defaults, while [2, true, []] says 3.
    const Case cases[] = {
        {page_text("[" + item + "]"), "ok"},
        {R"({"protocol":2.0,"items":[],"sync_anchor":"s"})", "invalid type: floating point `2.0`, expected u8"},
        {R"({"protocol":256,"items":[],"sync_anchor":"s"})", "invalid value: integer `256`, expected u8"},
        {R"({"protocol":-1,"items":[],"sync_anchor":"s"})", "invalid value: integer `-1`, expected u8"},
        {R"({"protocol":"2","items":[],"sync_anchor":"s"})", "invalid type: string \"2\", expected u8"},
        {R"({"full_snapshot":null,"items":[],"sync_anchor":"s"})", "invalid type: null, expected a boolean"},
        {R"({"full_snapshot":1,"items":[],"sync_anchor":"s"})", "invalid type: integer `1`, expected a boolean"},
        {R"({"items":[],"sync_anchor":null})", "invalid type: null, expected a string"},
        {R"({"items":[]})", "missing field `sync_anchor`"},
        {R"({"sync_anchor":"s"})", "missing field `items`"},
        {R"({"items":null,"sync_anchor":"s"})", "invalid type: null, expected a sequence"},
        {R"({"items":{},"sync_anchor":"s"})", "invalid type: map, expected a sequence"},
        {R"({"items":[],"next_cursor":5,"sync_anchor":"s"})", "invalid type: integer `5`, expected a string"},
        {R"({"items":[7],"sync_anchor":"s"})", "invalid type: integer `7`, expected struct SyncItem"},
        {R"("page")", "invalid type: string \"page\", expected struct SyncPage"},
        {R"(null)", "invalid type: null, expected struct SyncPage"},
        {R"([])", "invalid length 2, expected struct SyncPage with 5 elements"},
        {R"([2])", "invalid length 2, expected struct SyncPage with 5 elements"},
        {R"([2, true])", "invalid length 2, expected struct SyncPage with 5 elements"},
        {R"([2, true, []])", "invalid length 3, expected struct SyncPage with 5 elements"},
        {R"([2, true, [], null])", "invalid length 4, expected struct SyncPage with 5 elements"},
        {R"([2, true, [], null, "s", 1])", "invalid length 6, expected fewer elements in array"},
        // One bad item fails the whole page.
        {page_text("[" + item + "," + item_object(R"(,"type":"Folder")") + "]"),
         "unknown variant `Folder`, expected `file` or `folder`"},
        {page_text(R"([{"id":"i","type":5,"name":"n","created_at":"c","updated_at":"u"}])"),
         "invalid type: integer `5`, expected string or map"},
        {page_text(R"([{"id":"i","type":{},"name":"n","created_at":"c","updated_at":"u"}])"),
         "invalid value: map, expected map with a single key"},
        {page_text(R"([{"id":"i","type":{"file":null,"folder":null},"name":"n","created_at":"c","updated_at":"u"}])"),
         "invalid value: map, expected map with a single key"},
        {page_text(R"([{"id":"i","type":"file","name":"n","created_at":null,"updated_at":"u"}])"),
         "invalid type: null, expected a string"},
        {page_text(R"([{"id":"i","type":"file","name":"n","created_at":"c"}])"), "missing field `updated_at`"},
        {page_text(R"([{"id":"i","type":"file","name":"n","size_bytes":1.5,"created_at":"c","updated_at":"u"}])"),
         "invalid type: floating point `1.5`, expected i64"},
        {page_text(R"([{"id":"i","type":"file","name":"n","size_bytes":9223372036854775808,"created_at":"c","updated_at":"u"}])"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {page_text(R"([["i","file","n"]])"), "invalid length 3, expected struct SyncItem with 11 elements"},
        {page_text(R"([["i","file","n",null,null,null,null,"c","u",null,null,"x"]])"),
         "invalid length 12, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        // The input is printed on failure because many cases share this one line.
        EXPECT_EQ(page_result(c.input), c.expected) << c.input;
    }
}

TEST(SyncItemTextReader, ErrorTextsCarryTheirPosition) {
    const Case cases[] = {
        {item_object(), "ok"},
        {R"({"id":"i","type":"folder","name":"n","created_at":"c","updated_at":"u","unknown":[{"a":1}]})", "ok"},
        {R"({"id":"i","type":"file","name":"n","created_at":"c"})", "missing field `updated_at` at line 1 column 52"},
        {R"({"id":"i","id":"j","type":"file","name":"n","created_at":"c","updated_at":"u"})",
         "duplicate field `id` at line 1 column 14"},
        {R"({"id":"i","type":"Folder","name":"n","created_at":"c","updated_at":"u"})",
         "unknown variant `Folder`, expected `file` or `folder` at line 1 column 25"},
        {R"({"id":"i","type":"file","name":7,"created_at":"c","updated_at":"u"})",
         "invalid type: integer `7`, expected a string at line 1 column 32"},
        {"{\"id\":\"i\",\n\"type\":\"file\",\n\"name\":\"n\",\n\"size_bytes\":\"12\",\"created_at\":\"c\",\"updated_at\":\"u\"}",
         "invalid type: string \"12\", expected i64 at line 4 column 17"},
        {R"({"id":"i","type":"file","name":"n","created_at":"c","updated_at":"u"} x)",
         "trailing characters at line 1 column 71"},
        {R"(["i","file","n",null,null,null,null,"c","u",null,null,"x"])", "trailing characters at line 1 column 55"},
        {R"(["i","file","n"])", "invalid length 3, expected struct SyncItem with 11 elements at line 1 column 16"},
        {R"({"id":"i","type":"file")", "EOF while parsing an object at line 1 column 23"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        // Takes the text itself, not a parsed value; that is why duplicate keys and cut-off input
        // can be reported here, which a parsed object no longer shows.
        auto item = read_sync_item(c.input);
        EXPECT_EQ(item ? std::string("ok") : item.error(), c.expected) << c.input;
    }
}

TEST(SyncItemWriter, WritesAllKeysInOrderAndReadsBack) {
    SyncItem bare;
    bare.id = "i";
    bare.type = ItemType::Folder;
    // Quotes, a backslash and a newline each need escaping in the output and must come back as
    // single characters.
    bare.name = "Dossier \"a\"\\b\n";
    bare.created_at = "c";
    bare.updated_at = "u";
    const std::string text = serialize_sync_item(bare);
    // Absent optionals are written as null rather than left out, so the text has all eleven keys
    // in a fixed order. The comparison is byte for byte, so a change of order or spacing fails it.
    EXPECT_EQ(text,
              R"({"id":"i","type":"folder","name":"Dossier \"a\"\\b\n","mime_type":null,"size_bytes":null,)"
              R"("content_hash":null,"parent_id":null,"created_at":"c","updated_at":"u","trashed_at":null,"role":null})");
    auto back = read_sync_item(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bare);

    SyncItem full = bare;
    full.type = ItemType::File;
    full.name = "Été – l’an.txt";
    full.mime_type = "text/plain";
    // The smallest i64 is built by subtraction, because 9223372036854775808 without its sign does
    // not fit a long long literal.
    full.size_bytes = -9223372036854775807LL - 1;
    full.content_hash = kHash;
    full.parent_id = kParent;
    full.trashed_at = "2024-05-01T00:00:00Z";
    full.role = "editor";
    const std::string full_text = serialize_sync_item(full);
    // Checks the digits in the text as well, since a writer and a reader with the same error could
    // still agree with each other.
    EXPECT_NE(full_text.find(R"("size_bytes":-9223372036854775808,)"), std::string::npos);
    back = read_sync_item(full_text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace zorvik::sync
