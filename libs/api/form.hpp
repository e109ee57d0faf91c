#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik::api {

using FormPair = std::pair<std::string_view, std::string_view>;

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes '+',
// every other byte is written %XX (upper-case hexadecimal).
std::string form_urlencode(std::string_view text);

// The pairs joined as "key=value&key=value", in the order given.
std::string form_urlencode(std::initializer_list<FormPair> pairs);

}  // namespace zorvik::api
