// Minisign signatures: both signing forms, the key identifier, tampering with the file or the
// signed comment, the fields of the signed comment, and signatures made by the Debian `minisign`
// command itself.

#include "app/updates/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "update_signing.hpp"

namespace zorvik::app {
namespace {

using testing::TestSigningKey;
using zorvik::testing::read_file;
using zorvik::testing::TempDir;
using zorvik::testing::write_file;

// Throws instead of using an ASSERT macro, because those macros return without a value and so
// cannot be used in a function that returns the key.
MinisignPublicKey decoded(const TestSigningKey& key) {
    auto decoded = decode_minisign_pubkey(key.public_key_base64());
    if (!decoded) throw std::runtime_error("clé de test");
    return *decoded;
}

// Parsing and verification report the same error type, so a test can compare one result whichever
// step refused the signature. A text that does not parse is returned early, before the key is
// decoded.
std::expected<void, SignatureError> check(const TestSigningKey& key, std::string_view message,
                                          const std::string& signature_text) {
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return std::unexpected(signature.error());
    return verify_minisign(decoded(key), message, *signature);
}

TEST(Minisign, BothFormsVerifyAndTamperingIsFound) {
    const TestSigningKey key;
    const TestSigningKey other;
    const std::string package = "contenu du paquet";
    // The prehashed form signs a BLAKE2b hash of the file, the other signs the file's bytes
    // directly. Both must give the same errors below.
    for (const bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        const auto signature = key.sign(package, "version:1.0.0\tfile:p.tar.gz", prehashed);
        EXPECT_TRUE(check(key, package, signature));
        EXPECT_EQ(parse_minisign_signature(signature)->prehashed, prehashed);

        // The key identifier still matches here, so the extra character has to show up as a bad
        // signature and not as a wrong key.
        EXPECT_EQ(check(key, "contenu du paquet!", signature),
                  std::unexpected(SignatureError::bad_signature));
        // The other key could not verify this signature either. Expecting wrong_key means the
        // identifier is compared before the signature result is reported.
        EXPECT_EQ(check(other, package, signature), std::unexpected(SignatureError::wrong_key));

        // The trusted comment is bound by the global signature.
        std::string changed = signature;
        // 13 is the length of "version:1.0.0". Only the signed comment changes, so the signature
        // over the package still holds and the failure must come from the global one.
        changed.replace(changed.find("version:1.0.0"), 13, "version:9.9.9");
        EXPECT_EQ(check(key, package, changed), std::unexpected(SignatureError::bad_global));
    }
}

TEST(Minisign, SignatureFilesThatCannotBeReadAreRefused) {
    const TestSigningKey key;
    const auto good = key.sign("x", "c");
    auto lines = [&] {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = good.find('\n', start)) != std::string::npos; start = end + 1) {
            out.push_back(good.substr(start, end - start));
        }
        return out;
    }();
    const auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& p : parts) out += p + "\n";
        return out;
    };
    struct Case {
        std::string name;
        std::string text;
        SignatureError error;
    };
    // Each case departs from the good file in one respect. "ED12345678" decodes to 10 bytes,
    // enough for the algorithm and the 8-byte identifier but with no signature after them. The
    // "XX" case has the full 2 + 72 = 74 bytes, so its length is right and only the algorithm can
    // be refused.
    const std::vector<Case> cases = {
        {"empty", "", SignatureError::malformed},
        {"three_lines", join({lines[0], lines[1], lines[2]}), SignatureError::malformed},
        {"no_untrusted_prefix", join({"comment", lines[1], lines[2], lines[3]}), SignatureError::malformed},
        {"no_trusted_prefix", join({lines[0], lines[1], "comment: c", lines[3]}), SignatureError::malformed},
        {"short_signature", join({lines[0], testing::base64("ED12345678"), lines[2], lines[3]}),
         SignatureError::malformed},
        {"not_base64", join({lines[0], "***", lines[2], lines[3]}), SignatureError::malformed},
        {"trailing_line", join({lines[0], lines[1], lines[2], lines[3], "encore"}),
         SignatureError::malformed},
        {"unknown_algorithm",
         join({lines[0], testing::base64("XX" + std::string(72, 'a')), lines[2], lines[3]}),
         SignatureError::unknown_algorithm},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_minisign_signature(c.text);
        // Must be fatal: error() may not be called on a result that holds a value.
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
    // Without the last end of line, and with CRLF line ends, the file still reads.
    EXPECT_TRUE(parse_minisign_signature(good.substr(0, good.size() - 1)));
    std::string crlf;
    for (const auto& line : lines) crlf += line + "\r\n";
    // Verifies as well as parses, since the global signature covers the trusted comment: a
    // carriage return left at its end would give bad_global.
    EXPECT_TRUE(check(key, "x", crlf));
}

TEST(Minisign, TrustedCommentFields) {
    const std::string comment = "timestamp:1700000000\tversion:0.1.0-beta.6\tfile:p.tar.gz";
    EXPECT_EQ(trusted_comment_field(comment, "version"), "0.1.0-beta.6");
    EXPECT_EQ(trusted_comment_field(comment, "file"), "p.tar.gz");
    // A field name has to match whole; a prefix of "version" finds nothing.
    EXPECT_EQ(trusted_comment_field(comment, "vers"), std::nullopt);
    EXPECT_EQ(trusted_comment_field("version:1\tversion:2", "version"), std::nullopt);  // ambiguous
    // Only tabs separate fields. With spaces this is a single field named "timestamp", so no
    // "version" is found.
    EXPECT_EQ(trusted_comment_field("timestamp:1 file:p version:1", "version"), std::nullopt);
}

// Signatures made by the real tool, with a key it made, in its default (prehashed) form and in
// its legacy form.
TEST(Minisign, SignaturesOfTheMinisignCommandVerify) {
    const TempDir tmp;
    const auto pub = (tmp.path() / "cle.pub").string();
    const auto sec = (tmp.path() / "cle.key").string();
    // -W makes a key without a password, so the command does not stop to prompt for one.
    ASSERT_EQ(testing::run_program({"minisign", "-G", "-W", "-p", pub, "-s", sec}), 0)
        << "the Debian package minisign is needed (scripts/packages.txt)";
    // The decoder takes base64 of the whole public key file, comment line included, so the file's
    // text is encoded once more here.
    auto key = decode_minisign_pubkey(testing::base64(read_file(pub)));
    ASSERT_TRUE(key) << to_text(key.error());

    const std::string file = "zorvik-fichiers-0.2.0-linux-x86_64.tar.gz";
    const auto package_path = (tmp.path() / file).string();
    const std::string package(3000, 'z');
    write_file(package_path, package);
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const auto sig = package_path + (legacy ? ".legacy.minisig" : ".minisig");
        // Built afresh on each pass, so the -l added for the legacy form cannot carry over. -x
        // gives each form its own signature file, and -t sets the trusted comment that is read
        // back below.
        std::vector<std::string> args = {
            "minisign",   "-S", "-s", sec,  "-m",
            package_path, "-x", sig,  "-t", testing::package_comment("0.2.0", file)};
        if (legacy) args.push_back("-l");
        ASSERT_EQ(testing::run_program(args), 0);
        const auto signature = parse_minisign_signature(read_file(sig));
        ASSERT_TRUE(signature);
        EXPECT_EQ(signature->prehashed, !legacy);
        EXPECT_TRUE(verify_minisign(*key, package, *signature));
        EXPECT_EQ(trusted_comment_field(signature->trusted_comment, "version"), "0.2.0");
        EXPECT_EQ(trusted_comment_field(signature->trusted_comment, "file"), file);
        EXPECT_EQ(verify_minisign(*key, package + "!", *signature),
                  std::unexpected(SignatureError::bad_signature));
    }
}

}  // namespace
}  // namespace zorvik::app
