/*
 * Turns whatever a piece of work throws into a log line and an optional report. run_behind_barrier
 * is the core: keep_running loops over it, and start_detached runs it on a new thread started
 * through the replaceable thread_start pointer. Work that throws and a thread that cannot start
 * both end in tell, called while the exception is still being handled.
 */
#include "app/thread_barrier.hpp"

#include <atomic>
#include <thread>
#include <utility>

#include "api/log.hpp"
#include "sync/root/internal_error.hpp"

namespace zorvik::app {

namespace {

// Inside a catch block: the failure goes to the log and to the report; a report that throws in
// turn is logged too and dropped.
void tell(std::string_view what, const FailureReport& report) noexcept {
    try {
        const std::string text = sync::internal_error_text();
        log::get("zorvik_drive_lib")->error("{}: {}", what, text);
        if (report) report(text);
    } catch (...) {
        try {
            log::get("zorvik_drive_lib")->error("{}: {}", what, sync::internal_error_text());
        } catch (...) {
        }
    }
}

void start_system_thread(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

std::atomic<ThreadStart> thread_start{&start_system_thread};

}  // namespace

bool run_behind_barrier(std::string_view what, const std::function<void()>& work,
                        const FailureReport& report) noexcept {
    try {
        work();
        return true;
    } catch (...) {
        tell(what, report);
        return false;
    }
}

void keep_running(std::string_view what, const std::function<void()>& work, const FailureReport& report,
                  const std::function<bool()>& pause) noexcept {
    while (!run_behind_barrier(what, work, report)) {
        bool again = false;
        // The pause has its own barrier, without a report: if it throws, that is logged, again
        // stays false and the loop ends.
        run_behind_barrier(what, [&] { again = pause(); });
        if (!again) return;
    }
}

std::function<bool()> pause_of(std::chrono::milliseconds delay) {
    return [delay] {
        std::this_thread::sleep_for(delay);
        return true;
    };
}

void start_detached(std::string_view what, std::function<void()> work, FailureReport report) noexcept {
    try {
        // The name is copied because the thread can outlive the viewed text; report is copied, not
        // moved, so that the catch below can still call it.
        thread_start.load()([what = std::string(what), work = std::move(work), report]() {
            run_behind_barrier(what, work, report);
        });
    } catch (...) {
        tell(what, report);
    }
}

// The replaced start is kept for the destructor, so nested scopes must end in reverse order.
ScopedThreadStart::ScopedThreadStart(ThreadStart start) : previous_(thread_start.exchange(start)) {}

ScopedThreadStart::~ScopedThreadStart() {
    thread_start.store(previous_);
}

}  // namespace zorvik::app
