// The program's log: daily files and their clean-up, the writer's queue, the level filter, the
// start-up lines and the standard output's colour codes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "api/log.hpp"
#include "app/logging.hpp"
#include "app/tests/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using zorvik::testing::read_file;
using zorvik::testing::write_file;

// sys_days counts days in UTC, so the machine's time zone does not move the result: utc(2025, 3,
// 7, 23) is one hour before the file of 8 March begins.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 0) {
    return std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours{h};
}

// Ages an entry, to the whole second. lutimes changes the entry itself and does not follow a link.
// A failed ASSERT leaves this helper only.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
    struct timeval times[2];
    const auto seconds = std::chrono::system_clock::to_time_t(when);
    times[0] = {seconds, 0};
    times[1] = {seconds, 0};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

// Puts the process-wide log back to a plain standard-error output after each test.
class LogTest : public ::testing::Test {
  protected:
    void TearDown() override {
        auto plain = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        // Loggers are registered for the whole process and outlive the test. Swapping their sinks
        // here lets go of the outputs a test installed before tmp_ is destroyed, since TearDown
        // runs ahead of the members' destructors.
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
            logger->sinks() = {plain};
            logger->set_level(spdlog::level::info);
        });
    }
    zorvik::testing::TempDir tmp_;
};

// One second before midnight still belongs to 31 December; month and day are padded to two digits.
TEST(LogFiles, DailyNameFromTheUtcDate) {
    EXPECT_EQ(log_file_name(utc(2025, 3, 7)), "zorvik-fichiers.log.2025-03-07");
    EXPECT_EQ(log_file_name(utc(2025, 12, 31, 23) + 59min + 59s), "zorvik-fichiers.log.2025-12-31");
    EXPECT_EQ(log_file_name(utc(2026, 1, 1)), "zorvik-fichiers.log.2026-01-01");
}

// Age is read from the modification time, not from the date in the name: both dated files have
// names from January 2025, yet the one changed 6 days ago stays and the one changed 8 days ago
// goes. The name only decides whether a file belongs to the log, with or without a date, and a
// folder stays whatever its name and age.
TEST_F(LogTest, OldLogFilesAreRemovedAtStart) {
    const auto now = std::chrono::system_clock::now();
    struct Entry {
        const char* name;
        std::chrono::hours age;
        bool folder;
        bool stays;
    };
    const Entry entries[] = {
        {"zorvik-fichiers.log.2025-01-01", 8 * 24h, false, false},
        {"zorvik-fichiers.log.2025-01-03", 6 * 24h, false, true},
        {"zorvik-fichiers.log", 30 * 24h, false, false},
        {"notes.log", 30 * 24h, false, true},
        {"zorvik-fichiers.log.vieux", 10 * 24h, true, true},
    };
    for (const auto& e : entries) {
        const auto path = tmp_.path() / e.name;
        if (e.folder) {
            fs::create_directory(path);
        } else {
            write_file(path, "x");
        }
        // Comes after the write, which would otherwise set the time back to the present.
        set_mtime(path, now - e.age);
    }
    remove_old_logs(tmp_.path(), now);
    for (const auto& e : entries) {
        EXPECT_EQ(fs::exists(tmp_.path() / e.name), e.stays) << e.name;
    }
    remove_old_logs(tmp_.path() / "absent", now);  // no folder: nothing happens
}

TEST(LogFilter, Expressions) {
    using spdlog::level::debug;
    using spdlog::level::err;
    using spdlog::level::info;
    using spdlog::level::trace;
    using spdlog::level::warn;
    struct Check {
        const char* target;
        spdlog::level::level_enum level;
        bool enabled;
    };
    struct Case {
        const char* expression;
        std::vector<Check> checks;
    };
    // A bare level is the default, and target=level covers that target and what follows it after
    // "::". In the second case sync_loop takes debug, while sync_loopx is another target and falls
    // back to warn. Without a bare level the other targets let errors through but not warnings, as
    // the third case shows. In the fourth, spaces are ignored and the longer target wins:
    // zorvik_api::auth is at info although zorvik_api is off.
    const Case cases[] = {
        {"info", {{"zorvik_drive_lib", info, true}, {"zorvik_api::client", debug, false}}},
        {"warn,zorvik_drive_lib::sync_loop=debug",
         {{"zorvik_drive_lib::sync_loop", debug, true},
          {"zorvik_drive_lib::sync_loopx", debug, false},
          {"zorvik_drive_lib", info, false},
          {"zorvik_drive_lib", warn, true}}},
        {"zorvik_api=trace",
         {{"zorvik_api::auth", trace, true}, {"zorvik_drive_lib", warn, false}, {"zorvik_drive_lib", err, true}}},
        {"debug, zorvik_api = off , zorvik_api::auth=info",
         {{"zorvik_api::client", err, false}, {"zorvik_api::auth", info, true}, {"zorvik_sync::engine", debug, true}}},
    };
    for (const auto& c : cases) {
        const auto filter = LevelFilter::parse(c.expression);
        ASSERT_TRUE(filter) << c.expression;
        for (const auto& check : c.checks) {
            EXPECT_EQ(filter->enabled(check.target, check.level), check.enabled)
                << c.expression << " / " << check.target << " / " << check.level;
        }
    }
    // One bad part refuses the whole expression: "info,x=loud" is not read as "info". An empty
    // level, an empty target and an expression with nothing but separators are refused as well.
    for (const char* bad : {"", "bavard", "a=", "=info", "info,x=loud", " , "}) {
        EXPECT_FALSE(LevelFilter::parse(bad)) << bad;
    }
    // The lowest threshold among all the parts, here that of a alone, not the default warn.
    EXPECT_EQ(LevelFilter::parse("warn,a=trace")->most_verbose(), trace);
}

TEST(LogFilter, EnvironmentOrInfo) {
    {
        ScopedEnv env(kLogFilterVariable, "debug");
        EXPECT_TRUE(LevelFilter::from_environment().enabled("x", spdlog::level::debug));
    }
    // An unset variable and one that does not parse give the same filter, info for all targets,
    // and no error.
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{"n'importe"}}) {
        ScopedEnv env(kLogFilterVariable, value);
        const auto filter = LevelFilter::from_environment();
        EXPECT_TRUE(filter.enabled("x", spdlog::level::info));
        EXPECT_FALSE(filter.enabled("x", spdlog::level::debug));
    }
}

// The time given with a line picks its file, not the clock at the moment of writing: 23:00 on the
// 7th and 00:00 on the 8th go to two files. The logs folder does not exist beforehand; the writer
// creates it.
TEST_F(LogTest, WriterFollowsTheDateOfEachLine) {
    DailyLogWriter writer(tmp_.path() / "logs");
    EXPECT_TRUE(writer.write(utc(2025, 3, 7, 23), "avant minuit\n"));
    EXPECT_TRUE(writer.write(utc(2025, 3, 8, 0), "après minuit\n"));
    EXPECT_TRUE(writer.write(utc(2025, 3, 8, 1), "encore\n"));
    // write() only queues, so the files may be read only after the flush.
    writer.flush();
    EXPECT_EQ(read_file(tmp_.path() / "logs" / "zorvik-fichiers.log.2025-03-07"), "avant minuit\n");
    EXPECT_EQ(read_file(tmp_.path() / "logs" / "zorvik-fichiers.log.2025-03-08"), "après minuit\nencore\n");
}

TEST_F(LogTest, WriterAppendsAndDropsWhenFull) {
    // The day's file already has a line, as after a restart on the same day; the writer must add
    // to it and not truncate it.
    write_file(tmp_.path() / "zorvik-fichiers.log.2025-03-07", "hier\n");
    {
        DailyLogWriter writer(tmp_.path());
        writer.write(utc(2025, 3, 7), "ligne\n");
    }  // the destructor writes what was queued
    EXPECT_EQ(read_file(tmp_.path() / "zorvik-fichiers.log.2025-03-07"), "hier\nligne\n");

    // A queue with room for 0 lines refuses the first one: write() answers false at once instead
    // of waiting, and the loss is counted.
    DailyLogWriter full(tmp_.path(), 0);
    EXPECT_FALSE(full.write(utc(2025, 3, 9), "perdue\n"));
    EXPECT_EQ(full.dropped(), 1u);
}

TEST_F(LogTest, LinesCarryTimeLevelTargetAndMessageThroughTheFilter) {
    auto writer = std::make_shared<DailyLogWriter>(tmp_.path());
    // The default info drops the debug line of zorvik_sync::engine, and zorvik_api=warn drops the
    // info line of zorvik_api::client; the other two lines pass.
    install_log_outputs(*LevelFilter::parse("info,zorvik_api=warn"), writer, false, false);
    log::get("zorvik_drive_lib::tray")->warn("ouverture du dossier: {}", "refusé");
    log::get("zorvik_api::client")->info("pas écrit");
    log::get("zorvik_sync::engine")->debug("pas écrit non plus");
    log::get("zorvik_sync::engine")->info("écrit");
    writer->flush();
    const auto text = read_file(tmp_.path() / log_file_name(std::chrono::system_clock::now()));
    EXPECT_NE(text.find(" WARN zorvik_drive_lib::tray: ouverture du dossier: refusé\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" INFO zorvik_sync::engine: écrit\n"), std::string::npos) << text;
    // Both rejected messages begin with these words, so one search covers them; the accepted
    // "écrit" does not match.
    EXPECT_EQ(text.find("pas écrit"), std::string::npos) << text;
    EXPECT_EQ(text.find("\x1b["), std::string::npos);  // never colour codes in the file
    // The size is tested first, so that the two indexes stay in range. A line begins with a date
    // and time such as 2025-03-07T, with "-" at index 4 and "T" at index 10.
    EXPECT_TRUE(text.size() > 24 && text[4] == '-' && text[10] == 'T') << text;
}

TEST_F(LogTest, StartWritesTheDailyFile) {
    // With the variable unset the filter is info, which lets the start-up line through whatever
    // the environment of the test run says.
    ScopedEnv filter(kLogFilterVariable, std::nullopt);
    const auto dir = tmp_.path() / "quebec.zorvik.fichiers" / "logs";
    fs::create_directories(dir);
    const auto old = dir / "zorvik-fichiers.log.2020-01-01";
    write_file(old, "vieux\n");
    set_mtime(old, std::chrono::system_clock::now() - 8 * 24h);
    ::testing::internal::CaptureStdout();
    // The capture is already on at this point, because the start-up line is logged during this
    // call, to the standard output as well as to the daily file.
    auto writer = init_logging(dir);
    const auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(writer);
    writer->flush();
    EXPECT_FALSE(fs::exists(old));
    const auto text = read_file(dir / log_file_name(std::chrono::system_clock::now()));
    const auto line = "démarrage de Zorvik Fichiers — logs dans \"" + dir.string() + "\"";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(out.find(line), std::string::npos) << out;
}

// What init_logging prints while the standard output is a file, or the terminal side of a
// pseudo-terminal (read back from its other side, up to the start-up line's end).
std::string printed_at_start(const fs::path& log_dir, bool terminal, const fs::path& file) {
    const std::string line = "démarrage de Zorvik Fichiers";
    int reader = -1;
    int target = -1;
    if (terminal) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process. The other side can be opened only once grantpt and unlockpt have succeeded.
        reader = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (reader < 0 || ::grantpt(reader) != 0 || ::unlockpt(reader) != 0) {
            ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
            return {};
        }
        target = ::open(::ptsname(reader), O_RDWR | O_NOCTTY);
    } else {
        target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (target < 0) {
        ADD_FAILURE() << "sortie: " << std::strerror(errno);
        return {};
    }
    // Text still buffered from earlier would otherwise end up in the target once the descriptor is
    // swapped.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(target, STDOUT_FILENO);
    // Has to run while descriptor 1 is the target, since the choice of colours depends on what the
    // standard output is at that moment.
    auto writer = init_logging(log_dir);
    // Flushed before the descriptor is put back, or buffered lines would go to the real output and
    // be missing from the result.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string out;
    if (terminal) {
        // The terminal's side stays open until everything is read: the bytes reach the other side
        // a moment after the write.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Reads on until a line end follows the start-up text. The second search runs only when
        // the first found something, so its start position is valid.
        while (out.find(line) == std::string::npos || out.find('\n', out.find(line)) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) break;
            pollfd ready{reader, POLLIN, 0};
            // Waits at most 100 ms at a time, so that the 10 s deadline is looked at again even
            // when nothing arrives; an interrupted poll is simply repeated.
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[4096];
            const auto count = ::read(reader, buffer, sizeof buffer);
            if (count <= 0) break;
            out.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(reader);
    } else {
        out = read_file(file);
    }
    ::close(target);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    return out;
}

TEST_F(LogTest, ColourCodesOnlyOnATerminal) {
    ScopedEnv filter(kLogFilterVariable, std::nullopt);
    struct Case {
        const char* name;
        bool terminal;
        std::optional<std::string> no_colour;
        bool colours;
    };
    // Colours need a terminal and no NO_COLOR: of the three cases only the second has both.
    const Case cases[] = {
        {"a file, as a script's output written to a file", false, std::nullopt, false},
        {"a terminal", true, std::nullopt, true},
        {"a terminal with NO_COLOR", true, "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv colour("NO_COLOR", c.no_colour);
        // The case's name serves as a folder name, so each case starts with a log folder of its
        // own.
        const auto out = printed_at_start(tmp_.path() / c.name / "logs", c.terminal, tmp_.path() / "sortie.txt");
        EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colours) << out;
    }
}

// A regular file stands where the log folder should be. init_logging then returns no writer but
// still logs to the standard output: first a warning with the path, then the usual start-up line.
TEST_F(LogTest, AFileInPlaceOfTheFolderLeavesTheStandardOutputOnly) {
    ScopedEnv colour("NO_COLOR", "1");
    const auto dir = tmp_.path() / "logs";
    write_file(dir, "pas un dossier");
    ::testing::internal::CaptureStdout();
    auto writer = init_logging(dir);
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(writer);
    // The search stops after "): ", because the reason that follows is not fixed by this test.
    EXPECT_NE(out.find(" WARN zorvik_drive_lib: logs fichier indisponibles (\"" + dir.string() + "\"): "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" INFO zorvik_drive_lib: démarrage de Zorvik Fichiers — logs dans"), std::string::npos);
    EXPECT_EQ(out.find("\x1b["), std::string::npos);
    // The file in the way is neither removed nor overwritten.
    EXPECT_EQ(read_file(dir), "pas un dossier");
}

}  // namespace
}  // namespace zorvik::app
