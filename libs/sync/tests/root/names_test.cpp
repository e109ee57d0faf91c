/*
 * Pins down the rules for names and paths in a sync root with tables of inputs and expected
 * answers. Pure functions come first: which names are accepted or ignored, how relative paths are
 * joined, how file times become nanoseconds, and when two names count as colliding. The later
 * tests use a fixture with a temporary folder, because the check of a sync root depends on what
 * exists on disk, on links and on permissions. Their expected paths come from realpath rather than
 * from the temporary path as written, which may itself pass through a link.
 */
#include "sync/root/names.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace zorvik::sync {
namespace {

using namespace std::string_literals;

// Shared by two tables: for validate_local_name, valid means accepted; for is_ignored_name it
// means ignored.
struct LocalNameCase {
    std::string name;
    bool valid;
};

// Counts units, not bytes: 127 times "é" is 254 bytes, so one more "a" reaches the limit of 255.
std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(NamesTest, ValidateLocalNameTable) {
    const LocalNameCase cases[] = {
        // Length in UTF-8 bytes: 255 passes, 256 does not, a two-byte character counts twice.
        {repeat("a", 255), true},
        {repeat("a", 256), false},
        {repeat("é", 127) + "a", true},
        {repeat("é", 128), false},
        // Empty and white space only.
        {"", false},
        {" ", false},
        {"\u00A0\u00A0", false},
        {"\u3000", false},
        {"\u2002 \u205F", false},
        // Trailing space or full stop; leading ones are fine.
        {"a ", false},
        {"a.", false},
        {" a", true},
        {".a", true},
        {".", false},
        {"..", false},
        {"...", false},
        // Separators and forbidden characters.
        {"a/b", false},
        {"a\\b", false},
        {"a:b", false},
        {"a*b", false},
        {"a|b", false},
        {"a<b", false},
        {"a>b", false},
        {"a\"b", false},
        {"a?b", false},
        {"café:b", false},
        {"é\\b", false},
        {"\u00A0/", false},
        {"  ?", false},
        // Control characters, C0, DEL and C1.
        {"a\tb", false},
        {"a\u0085b", false},
        {"a\x7f"s + "b", false},
        {"a\u009Fb", false},
        {"a\0b"s, false},
        {"a\u00A0b", true},
        // The metadata folder, in any ASCII case; longer names pass this rule.
        {".zorvik", false},
        {".Zorvik", false},
        {".ZORVIK", false},
        {".zorvik2", true},
        // Reserved device names by stem.
        {"con", false},
        {"Con.txt", false},
        {"con.txt", false},
        {"com1.tar.gz", false},
        {"LPT9.log", false},
        {"nul", false},
        {"aux.c", false},
        {"CONSOLE", true},
        {"COM0", true},
        {"COM10", true},
        {".con", true},
        {"contact.txt", true},
        // Ordinary names, unchanged.
        {"Rapport annuel.pdf", true},
        {"e\u0301t\u00E9", true},
        {"~$brouillon.docx", true},
    };
    for (const LocalNameCase& c : cases) {
        const auto result = validate_local_name(c.name);
        // The brackets make leading and trailing spaces visible in a failure message.
        EXPECT_EQ(result.has_value(), c.valid) << "name: [" << c.name << "]";
        if (result) {
            // An accepted name comes back byte for byte, neither trimmed nor normalised: the one
            // mixing a decomposed and a precomposed é keeps both forms.
            EXPECT_EQ(*result, c.name);
        }
    }
}

// The function expects a stem that is already cut and upper-cased: "con" is not reserved here,
// while validate_local_name refuses both "con" and "con.txt".
TEST(NamesTest, ReservedNamesAreUpperCaseStemsOnly) {
    for (const char* stem : {"CON", "PRN", "AUX", "NUL", "COM1", "COM9", "LPT1", "LPT5", "LPT9"}) {
        EXPECT_TRUE(is_windows_reserved_name(stem)) << stem;
    }
    // Near misses: the digit 0, two digits, a letter or a superscript in place of the digit, and
    // stems too long or too short.
    for (const char* stem : {"con", "COM0", "LPT0", "COM10", "COMA", "CONX", "", "CO", "LPT¹"}) {
        EXPECT_FALSE(is_windows_reserved_name(stem)) << stem;
    }
}

// Letter case counts for whole names such as "Thumbs.db" but not for endings such as ".TMP" or for
// the metadata folder. A longer name like ".Zorvik-ancien" is ignored too, whereas
// validate_local_name accepts ".zorvik2".
TEST(NamesTest, IsIgnoredNameTable) {
    const LocalNameCase cases[] = {
        {"Icon\r", true},
        {"Icon", false},
        {"icon\r", false},
        {"Thumbs.db", true},
        {"thumbs.db", false},
        {".DS_Store", true},
        {".ds_store", false},
        {"desktop.ini", true},
        {"Desktop.ini", false},
        {".zorvik", true},
        {".Zorvik-ancien", true},
        {".ZORVIK", true},
        {"a.zorvik", false},
        {"RAPPORT.TMP", true},
        {"film.Part", true},
        {"x.swp", true},
        {"x.SWX", true},
        {"video.crdownload", true},
        {"page.Download", true},
        {"a.tmp.txt", false},
        {"tmp", false},
        {"\u0130.TMP", true},
        {".tmp", true},
        {"été.Part", true},
        {"résumé.txt", false},
        {"~", true},
        {"notes.txt~", true},
        {"~$x.docx", true},
        {"~x", false},
        {".~lock.x#", true},
        {".~lock", false},
        {"", false},
        {"Rapport.pdf", false},
    };
    for (const LocalNameCase& c : cases) {
        EXPECT_EQ(is_ignored_name(c.name), c.valid) << "name: [" << c.name << "]";
    }
}

TEST(NamesTest, JoinRelPath) {
    // An empty parent adds no slash, so the result stays relative.
    EXPECT_EQ(join_rel_path("", "a"), "a");
    EXPECT_EQ(join_rel_path("a/b", "c"), "a/b/c");
    // An empty child still gets the separator, which leaves a trailing slash.
    EXPECT_EQ(join_rel_path("a", ""), "a/");
}

TEST(NamesTest, LocalMtimeNsAroundTheEpoch) {
    struct Case {
        std::optional<FileTime> modified;
        std::optional<std::int64_t> expected;
    };
    // Results are whole 100 ns ticks: 123'456'789 ns becomes 123'456'700. Times before 1970 give
    // no value, nor does one past the 64-bit range: the last second that fits is 9'223'372'036,
    // and the case uses the next one.
    const Case cases[] = {
        {FileTime{0, 0}, 0},
        {FileTime{-1, 999'999'900}, std::nullopt},  // one 100 ns tick before 1970
        {FileTime{0, 100}, 100},
        {FileTime{0, 199}, 100},  // finer than a tick is dropped
        {FileTime{1'700'000'000, 123'456'789}, 1'700'000'000'123'456'700},
        {FileTime{-86'400, 0}, std::nullopt},
        {std::nullopt, std::nullopt},
        {FileTime{INT64_MAX / 1'000'000'000 + 1, 0}, std::nullopt},  // after 2262
    };
    for (const Case& c : cases) {
        Metadata meta;
        meta.modified = c.modified;
        EXPECT_EQ(local_mtime_ns(meta), c.expected)
            << (c.modified ? std::to_string(c.modified->sec) + "." + std::to_string(c.modified->nsec)
                           : "none");
    }
}

TEST(NamesTest, LocalMtimeNsOfARealFile) {
    testing::TempDir dir;
    testing::write_file(dir / "f", "x");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "f").c_str(), &st), 0);
    const auto ns = local_mtime_ns(metadata_from_stat(st));
    ASSERT_TRUE(ns.has_value());
    // The disk may store finer times, so the value need not equal st_mtim exactly; it must be a
    // multiple of 100 and fall in the same second.
    EXPECT_EQ(*ns % 100, 0);
    EXPECT_EQ(*ns / 1'000'000'000, st.st_mtim.tv_sec);
}

TEST(NamesTest, CollisionKeyIsNfcThenFullLowerCase) {
    struct Case {
        std::string text;
        std::string key;
    };
    const Case cases[] = {
        {"STRASSE", "strasse"},
        {"Straße", "straße"},   // lower-casing, not folding: ß stays ß
        {"e\u0301", "\u00E9"},  // NFD é becomes the single NFC character
        {"E\u0301", "\u00E9"},
        {"\u0130", "i\u0307"},  // İ: full mapping keeps the dot as U+0307
        {"ΟΔΟΣ", "οδος"},       // final capital sigma at the end of a word
        {"Dossier/Sous-Dossier/Fichier.TXT", "dossier/sous-dossier/fichier.txt"},
        {"", ""},
        {"a\xff"s, "a\uFFFD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(collision_key(c.text), c.key) << c.text;
    }
    // Full case folding would turn ß into "ss" and make these two collide; lower-casing keeps them
    // apart.
    EXPECT_NE(collision_key("STRASSE"), collision_key("Straße"));
    // The two differ in both normal form and letter case, and still share the key "café".
    EXPECT_EQ(collision_key("Cafe\u0301"), collision_key("CAF\u00C9"));
}

// validate_sync_root against real folders.
class SyncRootValidationTest : public ::testing::Test {
  protected:
    std::string canonical(const std::filesystem::path& p) {
        // Given a null buffer, realpath allocates the result, which must be freed here. On failure
        // it returns null: the text is then empty, and freeing null does nothing.
        char* resolved = ::realpath(p.c_str(), nullptr);
        std::string out(resolved ? resolved : "");
        std::free(resolved);
        return out;
    }
    testing::TempDir dir;
};

TEST_F(SyncRootValidationTest, RefusesRelativePathsAndDotDot) {
    // Drive-letter paths do not begin with a slash, so they count as relative here. Any ".." is
    // refused even in an absolute path, and the folders named need not exist.
    for (const char* path : {"", "relatif/dossier", "./x", "D:\\Sync", "/a/../b", "/a/b/..", "..", "C:a"}) {
        EXPECT_EQ(validate_sync_root(path), std::unexpected("Un dossier absolu sans « .. » est requis."s))
            << path;
    }
}

TEST_F(SyncRootValidationTest, ExistingFolderGivesItsCanonicalPathInNfcWithItsCase) {
    std::filesystem::create_directory(dir / "Sync");
    const std::string expected = canonical(dir / "Sync");
    // Stops the test if canonical failed and returned an empty text, which would make the
    // comparisons below meaningless.
    ASSERT_TRUE(expected.ends_with("/Sync"));
    EXPECT_EQ(validate_sync_root((dir / "Sync").string()), expected);
    // A trailing slash is dropped, except for "/" itself, which is nothing but that slash.
    EXPECT_EQ(validate_sync_root((dir / "Sync").string() + "/"), expected);
    EXPECT_EQ(validate_sync_root((dir.path() / "." / "Sync").string()), expected);
    EXPECT_EQ(validate_sync_root("/"), "/");
    // Two spellings that differ in normal form only compare equal; letter case tells folders
    // apart, as the file system does.
    std::filesystem::create_directory(dir / "Caf\u00E9");
    // On a disk that keeps names byte for byte, the decomposed spelling names no folder; it still
    // matches because the result is put in NFC.
    EXPECT_EQ(validate_sync_root((dir / "Cafe\u0301").string()), canonical(dir / "Caf\u00E9"));
    EXPECT_NE(validate_sync_root((dir / "CAF\u00C9").string()), validate_sync_root((dir / "Caf\u00E9").string()));
    // On such a disk "sync" is a missing folder, and its name is appended in the case it was
    // given, so it does not turn into "Sync".
    EXPECT_NE(validate_sync_root((dir / "sync").string()), expected);
}

TEST_F(SyncRootValidationTest, MissingTailIsAppendedBelowNearestExistingFolder) {
    std::filesystem::create_directory(dir / "Sync");
    const auto result = validate_sync_root((dir / "Sync/Nouveau/Sous").string());
    // Two levels are missing, so the search climbs to "Sync", takes its canonical path and puts
    // both names back in order.
    EXPECT_EQ(result, canonical(dir / "Sync") + "/Nouveau/Sous");
    EXPECT_FALSE(std::filesystem::exists(dir / "Sync/Nouveau"));  // nothing created
}

TEST_F(SyncRootValidationTest, LinksAreResolvedToTheirTarget) {
    std::filesystem::create_directory(dir / "reel");
    std::filesystem::create_directory_symlink(dir / "reel", dir / "lien");
    // The link is the nearest existing folder, so it is resolved first and the missing "sous" goes
    // below its target, not below the link's own path.
    EXPECT_EQ(validate_sync_root((dir / "lien/sous").string()),
              canonical(dir / "reel") + "/sous");
}

TEST_F(SyncRootValidationTest, FilesAndDanglingLinksAreNotFolders) {
    testing::write_file(dir / "fichier", "x");
    std::filesystem::create_symlink(dir / "absent", dir / "pendant");
    const auto refused = std::unexpected("La racine ou son parent doit être un dossier."s);
    EXPECT_EQ(validate_sync_root((dir / "fichier").string()), refused);
    // Looking below a file fails with ENOTDIR rather than ENOENT; the answer is the same refusal
    // as for the file itself, not the text for a failed query.
    EXPECT_EQ(validate_sync_root((dir / "fichier/sous").string()), refused);
    // A dangling link exists but cannot be resolved: the system's text comes back alone.
    EXPECT_EQ(validate_sync_root((dir / "pendant").string()),
              std::unexpected("No such file or directory (os error 2)"s));
}

TEST_F(SyncRootValidationTest, QueryFailuresOtherThanAbsenceAreReported) {
    // A component of 300 bytes exceeds the usual limit of 255, so the lookup fails with
    // ENAMETOOLONG, which does not mean that the folder is absent and must not be taken for a
    // missing tail.
    const auto result = validate_sync_root((dir.path() / std::string(300, 'n')).string());
    EXPECT_EQ(result,
              std::unexpected("Impossible de vérifier ce dossier : File name too long (os error 36)"s));
}

TEST_F(SyncRootValidationTest, UnreadableParentIsReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    std::filesystem::create_directory(dir / "ferme");
    // Without search permission on "ferme", the lookup of "x" is denied, so whether it exists
    // cannot be known.
    std::filesystem::permissions(dir / "ferme", std::filesystem::perms::none);
    const auto result = validate_sync_root((dir / "ferme/x").string());
    ASSERT_FALSE(result.has_value());
    // Just the fixed prefix is compared; the system's own text after it is left open.
    EXPECT_TRUE(result.error().starts_with("Impossible de vérifier ce dossier : ")) << result.error();
}

}  // namespace
}  // namespace zorvik::sync
