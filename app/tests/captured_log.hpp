#pragma once

// Captures the log lines of one target as "level message", for tests that check what was logged.

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "api/log.hpp"

namespace zorvik::app::testing {

// Captures the lines of one target (by default the program's own) while it lives.
class CapturedLog {
  public:
    explicit CapturedLog(std::string_view target = "zorvik_drive_lib")
        : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        sink_->set_pattern("%l %v");
        logger_ = log::get(target);
        saved_ = logger_->sinks();
        logger_->sinks() = {sink_};
        saved_level_ = logger_->level();
        logger_->set_level(spdlog::level::info);
    }
    ~CapturedLog() {
        logger_->sinks() = saved_;
        logger_->set_level(saved_level_);
    }
    std::string text() const { return stream_.str(); }

  private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    std::vector<spdlog::sink_ptr> saved_;
    spdlog::level::level_enum saved_level_;
};

}  // namespace zorvik::app::testing
