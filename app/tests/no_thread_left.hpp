#pragma once

// Every thread start of start_detached fails for the object's lifetime, as it does where the
// process has no thread left (EAGAIN).

#include <cerrno>
#include <functional>
#include <system_error>

#include "app/thread_barrier.hpp"

namespace zorvik::app::testing {

class NoThreadLeft {
  public:
    NoThreadLeft()
        : start_([](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); }) {}

  private:
    ScopedThreadStart start_;
};

}  // namespace zorvik::app::testing
