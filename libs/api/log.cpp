#include "api/log.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace zorvik::log {

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    // A new target writes where the default logger writes, at the same level.
    auto base = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
    logger->set_level(base->level());
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace zorvik::log
