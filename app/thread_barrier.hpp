#pragma once

// The barrier of work that nothing above would catch: the body of a detached thread, a task of
// the shell. What it throws is logged and reported where the user must know, and the program goes
// on instead of ending.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace zorvik::app {

// Called with the internal error text ("erreur interne: …") of what escaped the work.
using FailureReport = std::function<void(const std::string& text)>;

// Runs `work`; whatever it throws is logged as "{what}: {text}" (level error) and handed to
// `report`. Never throws; answers whether `work` ended normally.
bool run_behind_barrier(std::string_view what, const std::function<void()>& work,
                        const FailureReport& report = {}) noexcept;

// The same for the work of a thread that must keep running: after each failure, `pause` runs and
// the work starts again. Returns when the work ends normally or `pause` answers false.
void keep_running(std::string_view what, const std::function<void()>& work, const FailureReport& report,
                  const std::function<bool()>& pause) noexcept;

// A pause for keep_running: sleeps `delay`, then lets the work start again.
std::function<bool()> pause_of(std::chrono::milliseconds delay);

// Runs `work` behind the barrier on a new thread that nobody joins. When the thread cannot be
// started, that failure is logged and reported the same way, on the calling thread.
void start_detached(std::string_view what, std::function<void()> work, FailureReport report = {}) noexcept;

// How `start_detached` starts a thread running `body`: a new detached std::thread, unless a
// test replaced it for a scope, to make the start fail as the system can (no more threads).
using ThreadStart = void (*)(std::function<void()> body);

class ScopedThreadStart {
  public:
    explicit ScopedThreadStart(ThreadStart start);
    ~ScopedThreadStart();
    ScopedThreadStart(const ScopedThreadStart&) = delete;
    ScopedThreadStart& operator=(const ScopedThreadStart&) = delete;

  private:
    ThreadStart previous_;
};

}  // namespace zorvik::app
