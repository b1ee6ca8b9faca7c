#include "zerlo/out_of_memory.hpp"

#include <cerrno>

namespace zerlo::error {

Error out_of_memory(std::string_view doing) {
  return Error::io(IoKind::Other, "out of memory " + std::string(doing), ENOMEM);
}

bool is_out_of_memory(const Error& e) {
  if (e.kind() == Error::Kind::Io) return e.os_errno() == ENOMEM;
  const tavrin::error::Error* inner = e.array_format_error();
  return inner != nullptr && inner->out_of_memory();
}

bool thread_start_refused(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again ||
         e.code() == std::errc::not_enough_memory;
}

std::string bytes_text(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

}  // namespace zerlo::error
