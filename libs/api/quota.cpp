#include "api/quota.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>

#include "api/authorized.hpp"

namespace zorvik::api {

namespace {

ApiError invalid(std::string_view what) { return ApiError::protocol(fmt::format("quota invalide: {}", what)); }

std::expected<std::int64_t, std::string> whole_number(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::unexpected(fmt::format("champ manquant « {} »", key));
    const nlohmann::json& value = *found;
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto wide = value.get<std::uint64_t>();
        if (wide <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(wide);
        return std::unexpected(fmt::format("« {} » hors de l'intervalle d'un entier 64 bits", key));
    }
    return std::unexpected(fmt::format("« {} » : entier attendu, {} reçu", key, value.type_name()));
}

}  // namespace

std::expected<Quota, ApiError> parse_quota(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::unexpected(invalid(fmt::format("objet attendu, {} reçu", reply.type_name())));
    Quota quota;
    auto used = whole_number(reply, "used_bytes");
    if (!used) return std::unexpected(invalid(used.error()));
    auto max = whole_number(reply, "max_bytes");
    if (!max) return std::unexpected(invalid(max.error()));
    quota.used_bytes = *used;
    quota.max_bytes = *max;
    if (const auto found = reply.find("percent"); found != reply.end()) {
        if (!found->is_number())
            return std::unexpected(
                invalid(fmt::format("« percent » : nombre attendu, {} reçu", found->type_name())));
        quota.percent = found->get<double>();
    }
    return quota;
}

std::expected<Quota, ApiError> fetch_quota(const ApiClient& client) {
    auto reply = request_json(client, HttpMethod::Get, "/api/v1/drive/quota/");
    if (!reply) return std::unexpected(std::move(reply.error()));
    return parse_quota(*reply);
}

nlohmann::ordered_json quota_json(const Quota& quota) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["max_bytes"] = quota.max_bytes;
    out["percent"] = quota.percent;
    out["used_bytes"] = quota.used_bytes;
    return out;
}

}  // namespace zorvik::api
