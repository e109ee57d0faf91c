#pragma once

// The program's log: a daily file in the log folder (UTC date in its name), written by one
// writer thread behind a bounded queue, beside the standard output; a level filter from the
// environment; and the removal of old files at start-up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/common.h>

namespace zorvik::app {

inline constexpr std::string_view kLogFilePrefix = "zorvik-fichiers.log";
// The environment variable that holds the level filter expression.
inline constexpr const char* kLogFilterVariable = "ZORVIK_LOG";
inline constexpr std::size_t kLogQueueLimit = 128000;
inline constexpr std::chrono::seconds kLogRetention{7 * 24 * 3600};

// "zorvik-fichiers.log.YYYY-MM-DD" for the UTC date of `when`.
std::string log_file_name(std::chrono::system_clock::time_point when);

// Deletes, as files, the entries of `dir` whose name starts with "zorvik-fichiers.log" and
// that were last modified before `now` less 7 days. Every failure is ignored.
void remove_old_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// Which lines pass, by target: comma-separated directives, each a level ("info") or
// "target=level"; a directive for a target also covers its sub-targets ("a" covers "a::b").
// The most specific directive wins; targets without one take the bare level ("error" when no
// bare level is given). Levels: off, error, warn, info, debug, trace.
class LevelFilter {
  public:
    // None when the expression is not valid.
    static std::optional<LevelFilter> parse(std::string_view expression);
    // The expression of the environment variable when set and valid, otherwise "info".
    static LevelFilter from_environment();

    bool enabled(std::string_view target, spdlog::level::level_enum level) const;
    // The most verbose level that any target may log at.
    spdlog::level::level_enum most_verbose() const;

  private:
    spdlog::level::level_enum base_ = spdlog::level::err;
    std::map<std::string, spdlog::level::level_enum, std::less<>> targets_;
};

// The daily file behind a queue: `write` never waits for the disk; a line that finds the queue
// full is dropped. A line goes to the file of its own UTC date, opened for appending (and
// created, with its folder) when it is first needed.
class DailyLogWriter {
  public:
    explicit DailyLogWriter(std::filesystem::path dir, std::size_t queue_limit = kLogQueueLimit);
    // Writes what is queued, then stops the writer thread.
    ~DailyLogWriter();
    DailyLogWriter(const DailyLogWriter&) = delete;
    DailyLogWriter& operator=(const DailyLogWriter&) = delete;

    // False when the line was dropped.
    bool write(std::chrono::system_clock::time_point when, std::string line);
    // Waits until every queued line has been written.
    void flush();
    std::size_t dropped() const;

  private:
    void run();

    const std::filesystem::path dir_;
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> queue_;
    bool writing_ = false;
    bool stopping_ = false;
    std::size_t dropped_ = 0;
    std::string open_name_;
    std::ofstream file_;
    std::thread thread_;
};

// Sets up the program's log for the log folder: creates it, removes old files, starts the daily
// file and installs the log outputs (standard output, and the file when the folder could be
// made) with the level filter, for every target, present and future. Logs the warning for a
// folder that cannot be made and the start-up line. Answers the writer (the guard that keeps
// the file written), or none when only the standard output is used. The standard output's lines
// carry colour codes only when it is a terminal and NO_COLOR is unset or empty.
std::shared_ptr<DailyLogWriter> init_logging(const std::filesystem::path& log_dir);

// Installs outputs directly (used by init_logging and tests): `writer` may be null; `colour`
// decides colour codes on the standard output; `to_stdout` false leaves the standard output out.
void install_log_outputs(const LevelFilter& filter, std::shared_ptr<DailyLogWriter> writer, bool colour,
                         bool to_stdout = true);

}  // namespace zorvik::app
