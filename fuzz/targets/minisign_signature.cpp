// The reader of minisign signature files. What reads is written back as the four lines of a
// signature file, which read the same; its trusted comment is the third line after its prefix,
// without a line end (a line may end in CRLF, and a comment that itself ends in CR keeps it, so the
// writing here ends that line in CRLF); and the fields of a trusted comment agree with a second
// reading of its tab-separated "name:value" fields.

#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "app/updates/minisign.hpp"
#include "fuzz/fuzz_target.hpp"
#include "testing/support/minisign_signing.hpp"

namespace {

using namespace zorvik::app;
using zorvik::testing::minisign_base64;

template <std::size_t N>
std::string_view bytes_of(const std::array<std::uint8_t, N>& data) {
    return {reinterpret_cast<const char*>(data.data()), N};
}

std::string written(const MinisignSignature& s) {
    return "untrusted comment: réécrite\n" +
           minisign_base64(std::string(s.prehashed ? "ED" : "Ed") + std::string(bytes_of(s.key_id)) +
                           std::string(bytes_of(s.signature))) +
           "\ntrusted comment: " + s.trusted_comment + "\r\n" +
           minisign_base64(bytes_of(s.global_signature)) + "\n";
}

bool same(const MinisignSignature& a, const MinisignSignature& b) {
    return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
           a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

// The value of the one field that starts with the name and a colon; none when no field or more
// than one does.
std::optional<std::string> second_field_reading(std::string_view comment, std::string_view name) {
    std::vector<std::string_view> values;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= comment.size(); ++i) {
        if (i < comment.size() && comment[i] != '\t') continue;
        const auto field = comment.substr(start, i - start);
        const auto colon = field.find(':');
        if (colon != std::string_view::npos && field.substr(0, colon) == name) {
            values.push_back(field.substr(colon + 1));
        }
        start = i + 1;
    }
    if (values.size() != 1) return std::nullopt;
    return std::string(values.front());
}

void check_fields(std::string_view comment) {
    for (const std::string_view name : {"version", "file", "timestamp"}) {
        ZORVIK_FUZZ_CHECK(trusted_comment_field(comment, name) == second_field_reading(comment, name));
    }
}

}  // namespace

ZORVIK_FUZZ_TARGET(minisign_signature) {
    check_fields(input);
    auto signature = parse_minisign_signature(input);
    if (!signature) return;
    const std::string& comment = signature->trusted_comment;
    ZORVIK_FUZZ_CHECK(comment.find('\n') == std::string::npos);
    ZORVIK_FUZZ_CHECK(input.find("\ntrusted comment: " + comment) != std::string_view::npos);
    check_fields(comment);
    const auto back = parse_minisign_signature(written(*signature));
    ZORVIK_FUZZ_CHECK(back && same(*back, *signature));
}
