#pragma once

#include <string>
#include <string_view>

namespace zorvik::api::testing {

// The first line of a raw HTTP reply, without its line end.
inline std::string status_line(std::string_view raw) { return std::string(raw.substr(0, raw.find("\r\n"))); }

}  // namespace zorvik::api::testing
