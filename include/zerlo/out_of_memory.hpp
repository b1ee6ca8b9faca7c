#pragma once

// Memory that a call could not have, told as the call's error: what it was for and how large.

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "zerlo/error.hpp"

namespace zerlo::error {

// Error::Io of ENOMEM "out of memory {doing}".
Error out_of_memory(std::string_view doing);

// Whether a thread could not start for want of memory (or of room for its stack).
bool thread_start_refused(const std::system_error& e);

// Runs `step`; memory running out inside it (std::bad_alloc, a buffer longer than memory can
// hold, a thread that cannot start) is out_of_memory(doing()), followed by " (a thread could not
// start)" for a thread. Every other error, an out-of-memory one that already says what for
// included, passes unchanged. `doing` is called only on failure.
template <class Doing, class Step>
decltype(auto) within_memory(Doing&& doing, Step&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw out_of_memory(doing());
  } catch (const std::length_error&) {
    throw out_of_memory(doing());
  } catch (const std::system_error& e) {
    if (!thread_start_refused(e)) throw;
    throw out_of_memory(doing() + " (a thread could not start)");
  }
}

}  // namespace zerlo::error
