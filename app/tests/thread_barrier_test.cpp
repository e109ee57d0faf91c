// The barrier of detached work: what it throws is logged and reported, never the end of the
// program; a thread that must keep running starts its work again after a pause.

#include "app/thread_barrier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tests/captured_log.hpp"
#include "app/tests/no_thread_left.hpp"

namespace zorvik::app {
namespace {

using testing::CapturedLog;

// Runs the barrier over work that returns, throws a standard exception or throws an int, and
// compares its answer, the report and the log for each.
TEST(Barrier, WhatEscapesIsLoggedAndReported) {
    struct Case {
        const char* name;
        std::function<void()> work;
        bool ends_normally;
        std::string reported;  // empty: no report
    };
    // The report is "erreur interne: " followed by the exception's what(). An int has no such
    // text, so a fixed wording takes its place.
    const std::vector<Case> cases = {
        {"ends normally", [] {}, true, ""},
        {"standard exception", [] { throw std::runtime_error("panne"); }, false, "erreur interne: panne"},
        {"something else", [] { throw 7; }, false, "erreur interne: exception inconnue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        std::vector<std::string> reports;
        EXPECT_EQ(run_behind_barrier("travail", c.work, [&](const std::string& text) { reports.push_back(text); }),
                  c.ends_normally);
        if (c.reported.empty()) {
            EXPECT_TRUE(reports.empty());
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_EQ(reports, std::vector<std::string>{c.reported});
            // The log line is the level, the name given to the barrier and the reported text, here
            // "error travail: erreur interne: panne".
            EXPECT_EQ(log.text(), "error travail: " + c.reported + "\n");
        }
    }
}

// The report function is the caller's code and may fail in turn. That exception is held back as
// well, and the log keeps both failures, the work's own first.
TEST(Barrier, AReportThatThrowsIsLoggedToo) {
    CapturedLog log;
    EXPECT_FALSE(run_behind_barrier(
        "travail", [] { throw std::runtime_error("panne"); },
        [](const std::string&) { throw std::runtime_error("publication impossible"); }));
    EXPECT_EQ(log.text(), "error travail: erreur interne: panne\nerror travail: erreur interne: publication impossible\n");
}

TEST(Barrier, KeptRunningWorkStartsAgainAfterEachFailure) {
    CapturedLog log;
    int runs = 0, pauses = 0;
    std::vector<std::string> reports;
    keep_running(
        "boucle",
        [&] {
            // Runs 1 and 2 throw and run 3 returns, which ends keep_running: three runs, two
            // reports, and a pause only after each failure.
            if (++runs < 3) throw std::runtime_error("essai " + std::to_string(runs));
        },
        [&](const std::string& text) { reports.push_back(text); },
        [&] {
            ++pauses;
            return true;
        });
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(reports, (std::vector<std::string>{"erreur interne: essai 1", "erreur interne: essai 2"}));

    // A pause that answers false, or throws, ends it after the failure.
    for (const auto& pause : std::vector<std::function<bool()>>{[] { return false; },
                                                                  []() -> bool { throw std::runtime_error("x"); }}) {
        // The counter still holds 3 from the part above, and from the previous turn of this loop
        // afterwards.
        runs = 0;
        keep_running(
            "boucle",
            [&] {
                ++runs;
                // This work never succeeds, so only the pause can end the loop; a count of 1 shows
                // that no second start followed.
                throw std::runtime_error("toujours");
            },
            {}, pause);
        EXPECT_EQ(runs, 1);
    }
}

// An exception on a detached thread is caught by the barrier and logged: the program goes on.
TEST(Barrier, ADetachedThreadThatThrowsLeavesTheProgramRunning) {
    CapturedLog log;
    // The report holds its own share of the promise, because a detached thread can outlast this
    // function when the wait below times out.
    auto reported = std::make_shared<std::promise<std::pair<std::string, std::thread::id>>>();
    auto future = reported->get_future();
    start_detached("fil", [] { throw std::runtime_error("panne du fil"); },
                   [reported](const std::string& text) { reported->set_value({text, std::this_thread::get_id()}); });
    // A bounded wait: get() alone would block for ever if no report came, and the assertion leaves
    // the test before reaching it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [text, thread] = future.get();
    EXPECT_EQ(text, "erreur interne: panne du fil");
    // The report is made on the detached thread itself, so a report function must not count on
    // running on its caller's thread.
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(Barrier, AThreadThatCannotStartIsReportedOnTheCallingThread) {
    // Stays in scope for the whole test, so that start_detached meets the refusal of a new thread.
    const testing::NoThreadLeft no_thread_left;
    CapturedLog log;
    bool ran = false;
    std::vector<std::pair<std::string, std::thread::id>> reports;
    // With no thread to run on, the work is dropped and the report is made before start_detached
    // returns, so the results are read below without waiting.
    start_detached(
        "fil", [&] { ran = true; },
        [&](const std::string& text) { reports.emplace_back(text, std::this_thread::get_id()); });
    EXPECT_FALSE(ran);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "erreur interne: Resource temporarily unavailable");
    EXPECT_EQ(reports[0].second, std::this_thread::get_id());
    EXPECT_EQ(log.text(), "error fil: erreur interne: Resource temporarily unavailable\n");
}

// pause_of gives a function of the kind keep_running takes as its pause; its true lets the work
// start again. Only a lower bound is checked, since a sleep may last longer than asked.
TEST(Barrier, APauseSleepsThenLetsTheWorkStartAgain) {
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(pause_of(std::chrono::milliseconds(30))());
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace zorvik::app
