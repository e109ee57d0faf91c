/*
 * Checks how conflict copies are named and how their failures are worded. Most cases hand a fixed
 * date and identifier to conflict_copy_name_at, so the whole name can be compared. The test of
 * conflict_copy_name cannot do that, as the date and identifier are made during the call, so it
 * matches a pattern and checks the parts it captures. Expected names carry a mark that fill
 * replaces with the fixed date and identifier.
 */
#include "sync/plan/conflict_name.hpp"
#include "sync/tests/test_values.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <string>

namespace zorvik::sync {
namespace {

using fixtures::kHexId;

const std::string kDate = "2025-03-07 09h05";

struct ConflictNameCase {
    std::string rel_path;
    std::string device;
    std::string expected;  // {L} stands for "{date} {id}"
};

// Replaces each {L} in turn, so "notes (conflit de PC-1 {L}).txt" gets kDate, a space and kHexId
// in its brackets. The search restarts from the beginning each time, so the label must not contain
// {L} itself or the loop would not end.
std::string fill(std::string text) {
    const std::string label = kDate + " " + kHexId;
    for (std::size_t at; (at = text.find("{L}")) != std::string::npos;) text.replace(at, 3, label);
    return text;
}

TEST(ConflictCopyNameTest, NamesKeepTheFolderAndPutTheLabelBeforeTheLastExtension) {
    // A leading dot does not start an extension: ".profile" gets its label at the end, while
    // ".config.json" is split at its second dot. A final dot counts as an empty extension and
    // stays after the label.
    const ConflictNameCase cases[] = {
        {"Docs/rapport.final.docx", "PC:Bureau", "Docs/rapport.final (conflit de PCBureau {L}).docx"},
        {"notes.txt", "PC-1", "notes (conflit de PC-1 {L}).txt"},
        {"a/b/archive.tar.gz", "PC-1", "a/b/archive.tar (conflit de PC-1 {L}).gz"},
        {".profile", "PC-1", ".profile (conflit de PC-1 {L})"},
        {".config.json", "PC-1", ".config (conflit de PC-1 {L}).json"},
        {"LISEZMOI", "PC-1", "LISEZMOI (conflit de PC-1 {L})"},
        {"fin.", "PC-1", "fin (conflit de PC-1 {L})."},
        // Separators and control characters leave the device part; nothing left is allowed.
        {"x.txt", "a\\b/c\x01\x7f\xc2\x85" "d", "x (conflit de abcd {L}).txt"},
        {"x.txt", ":/\\\t", "x (conflit de  {L}).txt"},
    };
    for (const ConflictNameCase& c : cases) {
        EXPECT_EQ(conflict_copy_name_at(c.device, c.rel_path, kDate, kHexId), fill(c.expected)) << c.rel_path;
    }
}

TEST(ConflictCopyNameTest, LongNamesAreCutOnACharacterBoundaryBeforeTheSplit) {
    // 196 letters and ".txt": the first 150 bytes keep no extension.
    const std::string long_name = std::string(196, 'a') + ".txt";
    // The folder does not count towards the 150 bytes: all 150 letters remain after "d/".
    EXPECT_EQ(conflict_copy_name_at("PC", "d/" + long_name, kDate, kHexId),
              fill("d/" + std::string(150, 'a') + " (conflit de PC {L})"));

    // Byte 150 falls inside "é" (bytes 149 and 150): the cut keeps 149 bytes.
    const std::string accented = std::string(149, 'b') + "\xc3\xa9" + "zz.txt";
    EXPECT_EQ(conflict_copy_name_at("PC", accented, kDate, kHexId), fill(std::string(149, 'b') + " (conflit de PC {L})"));
    // Exactly 150 bytes are kept whole.
    const std::string exact = std::string(146, 'c') + ".txt";
    // 146 letters and 4 bytes of ".txt" make 150, so the extension survives and the label goes
    // before it.
    EXPECT_EQ(conflict_copy_name_at("PC", exact, kDate, kHexId),
              fill(std::string(146, 'c') + " (conflit de PC {L}).txt"));
}

// Both limits hold at once and the tighter one wins: 50 letters stop at 32 characters, while 32
// "é" take 64 bytes and stop at 40 bytes.
TEST(ConflictCopyNameTest, DevicePartKeepsThirtyTwoCharactersAndFortyBytes) {
    struct DeviceCase {
        std::string device;
        std::string expected;
    };
    std::string two_byte;  // 32 × "é"
    for (int i = 0; i < 32; ++i) two_byte += "\xc3\xa9";
    std::string three_byte;  // 14 × "€" = 42 bytes
    for (int i = 0; i < 14; ++i) three_byte += "\xe2\x82\xac";
    const DeviceCase cases[] = {
        {std::string(50, 'x'), std::string(32, 'x')},
        {two_byte, two_byte.substr(0, 40)},        // 20 characters
        {three_byte, three_byte.substr(0, 39)},    // 13 characters, never half of one
        {"::" + std::string(32, 'y') + "z", std::string(32, 'y')},  // removed ones do not count
        {"PC\xff", "PC\xef\xbf\xbd"},              // a stray byte stays a character, as U+FFFD
    };
    for (const DeviceCase& c : cases) EXPECT_EQ(conflict_device_part(c.device), c.expected) << c.device;
}

TEST(ConflictCopyNameTest, EachCallCarriesTheLocalTimeAndAFreshIdentifier) {
    SyncEngine engine;
    engine.device_name = "Poste:Camille";
    const auto label_now = [] {
        std::time_t now = std::time(nullptr);
        std::tm parts{};
        ::localtime_r(&now, &parts);
        char buffer[32];
        return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d %Hh%M", &parts));
    };
    // Taken on both sides of the calls, because the minute may change between them; a name may
    // carry either one.
    const std::string before = label_now();
    const std::string first = conflict_copy_name(engine, "Docs/plan.pdf");
    const std::string second = conflict_copy_name(engine, "Docs/plan.pdf");
    const std::string after = label_now();

    // The colon of "Poste:Camille" is dropped from the device part.
    const std::regex shape(R"(Docs/plan \(conflit de PosteCamille (\d{4}-\d{2}-\d{2} \d{2}h\d{2}) ([0-9a-f]{32})\)\.pdf)");
    std::set<std::string> ids;
    for (const std::string& name : {first, second}) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
        EXPECT_TRUE(m[1] == before || m[1] == after) << m[1];
        const std::string id = m[2];
        // Without hyphens, a UUID has its version digit at index 12 and its variant digit at index
        // 16, where 8, 9, a and b are the allowed values.
        EXPECT_EQ(id[12], '4') << id;                       // version 4
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // variant
        ids.insert(id);
    }
    // Same path and, as a rule, same minute: only the identifier keeps the two names apart.
    EXPECT_EQ(ids.size(), 2u);
}

TEST(ConflictCopyNameTest, FailureTextsNameTheStep) {
    const IoError denied = IoError::from_errno(EACCES);
    EXPECT_EQ(conflict_copy_error_text(std::nullopt), std::nullopt);
    EXPECT_EQ(conflict_copy_error_text(denied), "copie de conflit: " + denied.text);
    EXPECT_EQ(conflict_copy_failure_text(denied), "copie de conflit: Permission denied (os error 13)");
    EXPECT_EQ(rename_error_text(IoError::other("chemin hors du miroir")), "rename: chemin hors du miroir");
}

}  // namespace
}  // namespace zorvik::sync
