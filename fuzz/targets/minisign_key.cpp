// The reader of the built-in minisign public key: the Base64 text of a public key file. Input:
// the Base64 text itself, and the same input taken as the file's text. An accepted key agrees
// with a second reading of the file's key line, its identifier is the one the comment line
// names (its leading zeros may be left out), and the file written back from it reads as the same key.

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "app/app_config.hpp"
#include "fuzz/fuzz_target.hpp"
#include "testing/support/minisign_signing.hpp"

namespace {

using namespace zorvik::app;
using zorvik::testing::minisign_base64;

std::optional<std::string> unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::string upper_hex_reversed(const std::array<std::uint8_t, 8>& id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = id.size(); i-- > 0;) {
        out += kDigits[id[i] >> 4];
        out += kDigits[id[i] & 0x0f];
    }
    return out;
}

void check_key(std::string_view base64_text) {
    const auto key = decode_minisign_pubkey(base64_text);
    if (!key) return;
    const auto file = unbase64(base64_text);
    ZORVIK_FUZZ_CHECK(file.has_value());

    // Two lines; the comment line ends with the identifier, the key line is "Ed", id, key.
    ZORVIK_FUZZ_CHECK(file->starts_with("untrusted comment: ") && file->ends_with('\n'));
    const auto first_end = file->find('\n');
    const std::string_view comment = std::string_view(*file).substr(0, first_end);
    const std::string_view key_line =
        std::string_view(*file).substr(first_end + 1, file->size() - first_end - 2);
    ZORVIK_FUZZ_CHECK(key_line.find('\n') == std::string_view::npos);
    const auto key_bytes = unbase64(key_line);
    ZORVIK_FUZZ_CHECK(key_bytes && key_bytes->size() == 42 && key_bytes->starts_with("Ed"));
    ZORVIK_FUZZ_CHECK(std::equal(key.value().key_id.begin(), key->key_id.end(),
                                 reinterpret_cast<const std::uint8_t*>(key_bytes->data() + 2)));
    ZORVIK_FUZZ_CHECK(std::equal(key->key.begin(), key->key.end(),
                                 reinterpret_cast<const std::uint8_t*>(key_bytes->data() + 10)));
    // The comment's last word is the identifier, its leading zeros possibly left out.
    const std::string_view written_id = comment.substr(comment.find_last_of(' ') + 1);
    ZORVIK_FUZZ_CHECK(!written_id.empty() && written_id.size() <= 16 &&
                      std::string(16 - written_id.size(), '0').append(written_id) == key->key_id_hex);
    std::string upper = key->key_id_hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ZORVIK_FUZZ_CHECK(upper == upper_hex_reversed(key->key_id));

    const std::string rewritten = "untrusted comment: minisign public key " + upper + "\n" +
                                  minisign_base64("Ed" + std::string(key_bytes->substr(2))) + "\n";
    const auto back = decode_minisign_pubkey(minisign_base64(rewritten));
    ZORVIK_FUZZ_CHECK(back && back->key_id == key->key_id && back->key == key->key &&
                      back->key_id_hex == upper);
}

}  // namespace

ZORVIK_FUZZ_TARGET(minisign_key) {
    check_key(input);
    check_key(minisign_base64(input));
}
