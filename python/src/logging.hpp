#pragma once

#include "module.hpp"

namespace zerlo::python {

// Import-time log set-up: installs the stderr subscriber when ZERLO_LOG, else SPDLOG_LEVEL,
// holds a filter that parses; otherwise installs nothing. Never fails.
void setup_logging_from_env() noexcept;

// Adds init_tracing, then log_chunk_event.
void register_logging_functions(ModuleBuilder& module);

}  // namespace zerlo::python
