#pragma once

#include <string>
#include <string_view>

#include "api/api_error.hpp"

namespace zorvik::app {

// The status detail published for a failed account restore or synchronisation pass. A sentence
// of the engine that tells the user what to do (a disk that is not there, a folder of another
// account) comes through as it is; other technical texts become the generic sentence.
std::string user_error_text(std::string_view message);

// Whether an error text means that the user's storage on the drive service is full.
bool is_storage_full(std::string_view message);

// The sentence the interface shows for a failed call to the drive service; logs the technical text.
std::string user_message_for_api_error(const api::ApiError& error);

}  // namespace zorvik::app
