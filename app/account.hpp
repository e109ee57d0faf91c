#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "app/state.hpp"

namespace zorvik::app {

// The lowercase hexadecimal SHA-256 of an owner identity: the value of `context_owner`.
std::string owner_value(std::string_view owner_identity);

// Makes the application store follow the identity of a newly signed-in client, before the
// client is published. The space list belongs to one owner: when another owner signs in, the
// previous list is put aside under "contexts:{owner}", the new owner's own list (or an empty
// one) takes its place, onboarding starts again and the cache of opened context stores is
// emptied. The first owner bound over data of the single-store layout that was signed in with
// the same account adopts that data instead. The caller holds `sync_lock`.
//
// The error is a French text: the store error's display text, or that of the API error met
// while reading the client's identity.
std::expected<void, std::string> bind_account_owner(AppState& state, const api::ApiClient& client);

}  // namespace zorvik::app
