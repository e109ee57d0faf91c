// Minisign verification. The target signs a message and a trusted comment taken from the input
// with a key of its own, in the form the input picks, then changes the message, the signature
// file's text or the verifying key as the input says. What verifies must be the exact message,
// trusted comment and signature that were signed, with the key that signed them; an update
// package is accepted only when the signed comment names the version and file asked for.
//
// Input: a byte of flags (bit 0: prehashed; bits 1-2: what changes: nothing, the message, the
// signature file, the key), a byte that is XORed in (0 removes the byte instead), two bytes of
// position, then the trusted comment up to the first line feed, then the message.

#include <sodium.h>

#include <string>

#include "app/app_config.hpp"
#include "app/updates/minisign.hpp"
#include "app/updates/updater.hpp"
#include "fuzz/fuzz_target.hpp"
#include "testing/support/minisign_signing.hpp"

namespace {

using namespace zorvik::app;

// A key pair made from a fixed seed, so that every run signs alike; and the same identifier
// with another key.
struct Keys {
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    MinisignPublicKey key;
    MinisignPublicKey impostor;

    Keys() {
        if (sodium_init() < 0) std::abort();
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        seed.fill(0x5a);
        crypto_sign_seed_keypair(key.key.data(), secret.data(), seed.data());
        key.key_id = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
        key.key_id_hex = "FEDCBA9876543210";
        impostor = key;
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> other_secret{};
        seed.fill(0xa5);
        crypto_sign_seed_keypair(impostor.key.data(), other_secret.data(), seed.data());
    }

    std::string sign(std::string_view message, std::string_view comment, bool prehashed) const {
        return zorvik::testing::minisign_signature_text(secret, key.key_id, message, comment, prehashed);
    }
};

const Keys& keys() {
    static const Keys made;
    return made;
}

void change(std::string& text, std::uint8_t mask, std::size_t position) {
    if (text.empty() && mask == 0) return;
    if (position >= text.size()) {
        text.push_back(static_cast<char>(mask));
    } else if (mask == 0) {
        text.erase(position, 1);
    } else {
        text[position] = static_cast<char>(text[position] ^ mask);
    }
}

}  // namespace

ZORVIK_FUZZ_TARGET(minisign_verify) {
    if (input.size() < 4) return;
    const auto flags = static_cast<std::uint8_t>(input[0]);
    const auto mask = static_cast<std::uint8_t>(input[1]);
    const std::size_t position =
        static_cast<std::uint8_t>(input[2]) << 8 | static_cast<std::uint8_t>(input[3]);
    const bool prehashed = (flags & 1) != 0;
    const int what = (flags >> 1) & 3;
    std::string_view rest = input.substr(4);
    std::string comment(rest.substr(0, rest.find('\n')));
    const std::string message(rest.substr(std::min(rest.size(), comment.size() + 1)));
    // A line of the file ends with its line feed and an optional carriage return before it.
    while (comment.ends_with('\r')) comment.pop_back();

    const Keys& k = keys();
    const std::string signature_text = k.sign(message, comment, prehashed);
    const auto signature = parse_minisign_signature(signature_text);
    ZORVIK_FUZZ_CHECK(signature && signature->prehashed == prehashed &&
                      signature->trusted_comment == comment);
    ZORVIK_FUZZ_CHECK(verify_minisign(k.key, message, *signature));

    std::string changed_message = message;
    std::string changed_text = signature_text;
    const MinisignPublicKey* verifier = &k.key;
    if (what == 1) change(changed_message, mask, position);
    if (what == 2) change(changed_text, mask, position);
    if (what == 3) verifier = &k.impostor;

    const auto read = parse_minisign_signature(changed_text);
    if (read && verify_minisign(*verifier, changed_message, *read)) {
        ZORVIK_FUZZ_CHECK(verifier == &k.key && changed_message == message);
        ZORVIK_FUZZ_CHECK(read->prehashed == prehashed && read->key_id == signature->key_id &&
                          read->signature == signature->signature && read->trusted_comment == comment &&
                          read->global_signature == signature->global_signature);
    }

    // An update package: the signed comment must name the version and the file.
    const auto version = trusted_comment_field(comment, "version");
    const auto file = trusted_comment_field(comment, "file");
    const std::string signed_version = version.value_or("");
    const std::string signed_file = file.value_or("");
    for (const std::string_view asked_version :
         {std::string_view("1.0.0"), std::string_view(signed_version)}) {
        for (const std::string_view asked_file :
             {std::string_view("p.tar.gz"), std::string_view(signed_file)}) {
            const auto accepted =
                verify_update_package(*verifier, changed_message, changed_text, asked_version, asked_file);
            if (!accepted) continue;
            ZORVIK_FUZZ_CHECK(verifier == &k.key && changed_message == message && !asked_file.empty());
            ZORVIK_FUZZ_CHECK(read && read->trusted_comment == comment);
            ZORVIK_FUZZ_CHECK(version == asked_version && file == asked_file);
        }
    }
}
