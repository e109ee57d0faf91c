#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::api {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes '+',
// every other byte becomes %XX (upper-case hexadecimal).
std::string form_urlencode(std::string_view text);

// "k1=v1&k2=v2" in the order given.
std::string form_encode(const FormPairs& pairs);
using FormPair = std::pair<std::string_view, std::string_view>;
std::string form_urlencode(std::initializer_list<FormPair> pairs);

// Splits on '&', each piece on its first '=' (a piece without '=' is a key with an empty
// value), and decodes '+' as a space and %XX escapes; malformed escapes stay as they are.
FormPairs form_decode(std::string_view text);

}  // namespace zorvik::api
