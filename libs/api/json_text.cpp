#include "api/json_text.hpp"

#include "api/strict_json.hpp"

namespace zorvik::api {

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
    // The fast parser would skip a leading byte-order mark: such a text takes the strict path.
    if (!text.starts_with("\xEF\xBB\xBF")) {
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (!value.is_discarded()) return value;
    }
    // Only a refused text is read a second time, for the wording and position of its error.
    auto reader = strict_json::Reader::from_text(text);
    auto read = reader.skip();
    if (read) read = reader.finish();
    if (!read) return std::unexpected(read.error().text());
    return std::unexpected(std::string("expected value at line 1 column 1"));
}

}  // namespace zorvik::api
