// The program's log: lines to the standard output and to a daily file in the log folder, written
// by a thread of their own, through a filter of levels per target.

#include "app/logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "api/debug_text.hpp"
#include "api/log.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

namespace {

// Names match exactly and in lower case: "INFO" or "warning" gives none, and `parse` then rejects
// the whole expression.
std::optional<level_enum> level_named(std::string_view name) {
    if (name == "off") return spdlog::level::off;
    if (name == "error") return spdlog::level::err;
    if (name == "warn") return spdlog::level::warn;
    if (name == "info") return spdlog::level::info;
    if (name == "debug") return spdlog::level::debug;
    if (name == "trace") return spdlog::level::trace;
    return std::nullopt;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
class LevelFlag : public spdlog::custom_flag_formatter {
  public:
    // The names are five characters wide, WARN and INFO padded on the left, so that the targets
    // line up in the log. Critical lines show as ERROR.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "TRACE";
        switch (msg.level) {
            case spdlog::level::critical:
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::warn:
                name = " WARN";
                break;
            case spdlog::level::info:
                name = " INFO";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            default:
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a formatter together with its custom flags, so each copy has a flag object of
    // its own.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Time (UTC), level, target, message; no thread or source location.
std::unique_ptr<spdlog::formatter> line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be known before `set_pattern`, which compiles the pattern. `%^` and `%$` limit
    // the colour to the level, `%n` is the logger's name, used here as the target, and the literal
    // Z is true because the formatter works in UTC.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    return formatter;
}

// Lets through the lines that the filter admits for their target.
class FilterSink : public spdlog::sinks::sink {
  public:
    FilterSink(std::shared_ptr<const LevelFilter> filter, spdlog::sink_ptr inner)
        : filter_(std::move(filter)), inner_(std::move(inner)) {}
    void log(const spdlog::details::log_msg& msg) override {
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        // A logger's own level is the most verbose one of the whole filter (see
        // `install_log_outputs`), so lines that their target does not admit still arrive here and
        // are stopped.
        if (filter_->enabled(target, msg.level)) inner_->log(msg);
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

  private:
    std::shared_ptr<const LevelFilter> filter_;
    spdlog::sink_ptr inner_;
};

// Formats each line and hands it to the daily writer.
class DailyFileSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit DailyFileSink(std::shared_ptr<DailyLogWriter> writer) : writer_(std::move(writer)) {}

  protected:
    // base_sink calls this with its mutex held, so one thread at a time uses `formatter_`. A line
    // refused by a full queue is counted by the writer, not reported here.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        writer_->write(msg.time, fmt::to_string(formatted));
    }
    // Nothing to do: the writer thread flushes the file after each batch, and
    // `DailyLogWriter::flush` is the call that waits for it.
    void flush_() override {}

  private:
    std::shared_ptr<DailyLogWriter> writer_;
};

// Colour codes only for a terminal: a file or a pipe (a script's output written to a file) keeps
// plain lines. NO_COLOR turns them off on a terminal too.
bool colour_wanted() {
    const char* no_colour = std::getenv("NO_COLOR");
    return (no_colour == nullptr || *no_colour == '\0') && ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace

std::string log_file_name(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, so the writer thread and other callers share no
    // buffer.
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0: the values 125 and 2 come out as 2025 and 03.
    return fmt::format("{}.{:04}-{:02}-{:02}", kLogFilePrefix, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

void remove_old_logs(const fs::path& dir, std::chrono::system_clock::time_point now) {
    // Whole seconds, to compare with st_mtime. A file modified exactly at the cut-off stays.
    const auto cut_off = std::chrono::system_clock::to_time_t(now - kLogRetention);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const auto name = it->path().filename().string();
        if (!name.starts_with(kLogFilePrefix)) continue;
        struct stat info {};
        // lstat describes a link itself, not what it points to: a link is judged by its own age,
        // and unlink then removes the link alone.
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        if (info.st_mtime >= cut_off) continue;
        // unlink refuses folders: they stay, as any entry that cannot be deleted.
        (void)::unlink(it->path().c_str());
    }
}

// Cuts the expression at its commas and reads the pieces in order. Empty pieces are skipped, a
// repeated target or bare level keeps its last value, and one bad piece rejects everything. "warn,
// a::b=trace" sets the base to warn and the threshold of "a::b" to trace.
std::optional<LevelFilter> LevelFilter::parse(std::string_view expression) {
    LevelFilter filter;
    bool any = false;
    while (true) {
        const auto comma = expression.find(',');
        // Without a comma left, the length is npos and the piece is the whole rest, so the last
        // piece needs no case of its own.
        const auto directive = trim(expression.substr(0, comma));
        if (!directive.empty()) {
            const auto equals = directive.find('=');
            if (equals == std::string_view::npos) {
                const auto level = level_named(directive);
                if (!level) return std::nullopt;
                filter.base_ = *level;
            } else {
                const auto target = trim(directive.substr(0, equals));
                // The cut is at the first "=": "a=b=info" asks for a level named "b=info" and is
                // rejected.
                const auto level = level_named(trim(directive.substr(equals + 1)));
                if (target.empty() || !level) return std::nullopt;
                filter.targets_[std::string(target)] = *level;
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        expression.remove_prefix(comma + 1);
    }
    // Blanks and commas alone name no level: that counts as invalid, not as a filter left at its
    // default.
    if (!any) return std::nullopt;
    return filter;
}

LevelFilter LevelFilter::from_environment() {
    if (const char* text = std::getenv(kLogFilterVariable)) {
        if (auto filter = parse(text)) return *filter;
    }
    // "info" is a valid expression, so this result holds a value.
    return *parse("info");
}

bool LevelFilter::enabled(std::string_view target, level_enum level) const {
    level_enum threshold = base_;
    std::size_t best = 0;
    for (const auto& [name, value] : targets_) {
        // The "::" must follow the name directly. With "info,a=warn,a::b=debug", the target
        // "a::b::c" is covered by "a" (length 1) and "a::b" (length 4), and the longer one sets
        // debug; "ab" is covered by neither and takes info.
        const bool covers = target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
        if (covers && name.size() >= best) {
            best = name.size();
            threshold = value;
        }
    }
    // spdlog orders its levels from trace up to off, so a line passes at its threshold or above.
    // The test for off also refuses a line whose own level is off.
    return threshold != spdlog::level::off && level >= threshold;
}

level_enum LevelFilter::most_verbose() const {
    level_enum most = base_;
    // A smaller value is more verbose: a base of info (2) and one target at debug (1) give debug.
    for (const auto& [name, value] : targets_) most = std::min(most, value);
    return most;
}

// `thread_` is the last member declared, so the mutex, the queue and the flags that `run` uses
// exist before the thread starts. Keep it last.
DailyLogWriter::DailyLogWriter(fs::path dir, std::size_t queue_limit)
    : dir_(std::move(dir)), limit_(queue_limit), thread_([this] { run(); }) {}

DailyLogWriter::~DailyLogWriter() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex: otherwise the writer could test the flag, miss the wake-up and then
        // sleep, and the join would not end.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool DailyLogWriter::write(std::chrono::system_clock::time_point when, std::string line) {
    {
        std::lock_guard lock(mutex_);
        // The limit counts waiting lines only. A batch that `run` has taken is out of the queue,
        // so more than `limit_` lines may be in memory.
        if (queue_.size() >= limit_) {
            ++dropped_;
            return false;
        }
        queue_.emplace_back(when, std::move(line));
    }
    wake_.notify_one();
    return true;
}

void DailyLogWriter::flush() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: `run` empties it before it writes, and `writing_` covers that
    // batch until it is in the file.
    drained_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

std::size_t DailyLogWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Takes the whole queue at once and writes it with the mutex released, so that `write` does not
// wait for the disk. `open_name_` and `file_` belong to this thread alone and need no lock.
void DailyLogWriter::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Ends only on an empty queue, so lines queued before the stop are still handled.
        if (queue_.empty() && stopping_) return;
        auto batch = std::move(queue_);
        // The content of a moved-from deque is unspecified; clearing it makes the queue surely
        // empty.
        queue_.clear();
        // Set before the mutex is released, or `flush` could find the queue empty and return while
        // the batch is still unwritten.
        writing_ = true;
        lock.unlock();
        for (auto& [when, line] : batch) {
            const auto name = log_file_name(when);
            // Compared line by line, so a batch that spans midnight UTC is split between two
            // files. After a failed opening, the next line tries again.
            if (name != open_name_ || !file_.is_open()) {
                file_.close();
                std::error_code ec;
                fs::create_directories(dir_, ec);
                // Removes the error state left by the former file, or by closing a stream that was
                // not open.
                file_.clear();
                file_.open(dir_ / name, std::ios::app | std::ios::binary);
                open_name_ = name;
            }
            // A line whose file cannot be opened is skipped; `dropped_` counts only the lines that
            // a full queue refused.
            if (file_.is_open()) file_ << line;
        }
        if (file_.is_open()) file_.flush();
        lock.lock();
        writing_ = false;
        drained_.notify_all();
    }
}

void install_log_outputs(const LevelFilter& filter, std::shared_ptr<DailyLogWriter> writer, bool colour,
                         bool to_stdout) {
    // Both outputs share one constant copy, which outlives the caller's filter.
    auto shared_filter = std::make_shared<const LevelFilter>(filter);
    std::vector<spdlog::sink_ptr> sinks;
    if (to_stdout) {
        auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
            colour ? spdlog::color_mode::always : spdlog::color_mode::never);
        console->set_formatter(line_formatter());
        sinks.push_back(std::make_shared<FilterSink>(shared_filter, std::move(console)));
    }
    if (writer) {
        auto file = std::make_shared<DailyFileSink>(std::move(writer));
        file->set_formatter(line_formatter());
        sinks.push_back(std::make_shared<FilterSink>(shared_filter, std::move(file)));
    }
    const auto level = filter.most_verbose();
    // Existing targets get the outputs now; new ones copy them from the default logger.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        // spdlog does not guard a logger's list of sinks: call this before other threads log.
        logger->sinks() = sinks;
        logger->set_level(level);
    });
    auto base = log::get("zorvik_drive_lib");
    spdlog::set_default_logger(base);
    // The base logger may have been created just now by `log::get`, after the loop above, so it is
    // set explicitly.
    base->sinks() = sinks;
    base->set_level(level);
}

std::shared_ptr<DailyLogWriter> init_logging(const fs::path& log_dir) {
    const auto filter = LevelFilter::from_environment();
    const bool colour = colour_wanted();
    std::shared_ptr<DailyLogWriter> writer;
    std::error_code ec;
    fs::create_directories(log_dir, ec);
    if (!ec) {
        const auto now = std::chrono::system_clock::now();
        remove_old_logs(log_dir, now);
        // The day's file must open; otherwise the log goes to the standard output alone.
        std::ofstream probe(log_dir / log_file_name(now), std::ios::app | std::ios::binary);
        // The probe opens for appending, so it leaves an existing file's content as it is.
        if (probe.is_open()) {
            writer = std::make_shared<DailyLogWriter>(log_dir);
        } else {
            // A stream gives no error code: the reason is given as a refused permission, unless a
            // folder bears the file's name.
            ec = std::make_error_code(std::errc::permission_denied);
            if (fs::is_directory(log_dir / log_file_name(now))) ec = std::make_error_code(std::errc::is_a_directory);
        }
    }
    // Installed before the lines below are logged, so that they reach the outputs. The file sink
    // shares the writer with the caller: its thread stops once the last holder lets go.
    install_log_outputs(filter, writer, colour);
    auto logger = log::get("zorvik_drive_lib");
    if (!writer) {
        logger->warn("logs fichier indisponibles ({}): {}", api::debug_quote(log_dir.string()), ec.message());
    }
    logger->info("démarrage de Zorvik Fichiers — logs dans {}", api::debug_quote(log_dir.string()));
    return writer;
}

}  // namespace zorvik::app
