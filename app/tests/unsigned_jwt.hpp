#pragma once

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zorvik::app::testing {

inline std::string base64url(std::string_view bytes) {
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), kVariant);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// A token whose payload is `claims`, unsigned: the client reads claims without verifying them.
inline std::string unsigned_jwt(const nlohmann::json& claims) {
    return base64url(R"({"alg":"none"})") + "." + base64url(claims.dump()) + ".c2ln";
}

}  // namespace zorvik::app::testing
