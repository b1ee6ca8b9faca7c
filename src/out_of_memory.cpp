/*
 * Builds the I/O error reported when memory runs out, and tells whether a thread failed to start
 * for lack of resources or memory.
 */
#include "zerlo/out_of_memory.hpp"

#include <cerrno>

namespace zerlo::error {

Error out_of_memory(std::string_view doing) {
  return Error::io(IoKind::Other, "out of memory " + std::string(doing), ENOMEM);
}

bool thread_start_refused(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again ||
         e.code() == std::errc::not_enough_memory;
}

}  // namespace zerlo::error
