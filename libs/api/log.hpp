#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace zorvik::log {

// The logger of one target (module), e.g. "zorvik_api::client". Loggers share the sinks that
// the application installs at start-up; until then they write to standard error.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace zorvik::log
