/*
 * Exposes the core's logging to Python as two builtin functions and an import-time set-up. Each
 * function runs its body inside guarded, which gives NULL with a Python exception set when the
 * body throws, binds its positional and keyword arguments by the names in kParams, converts them,
 * and calls into zerlo::logging. init_tracing installs the stderr subscriber from an explicit
 * filter or from the environment, and log_chunk_event sends one debug event to it.
 * setup_logging_from_env runs before any function is registered and lets no exception out.
 */
#include "logging.hpp"

#include <array>
#include <optional>
#include <string>

#include "args.hpp"
#include "zerlo/logging.hpp"

namespace zerlo::python {
namespace {

PyObject* init_tracing(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"filter"};
    // Nothing is required here: filter may be left out, as the docstring's signature
    // init_tracing(filter=None) shows.
    const auto bound = python::bind("init_tracing", kParams, 0, args, kwargs);
    const std::optional<std::string> filter =
        arg("filter", bound[0], [](PyObject* v) { return to_optional(v, to_string); });
    try {
      if (filter) {
        logging::init(std::string_view(*filter));
      } else {
        logging::init(std::nullopt);
      }
    } catch (const logging::FilterError& e) {
      raise_error(PyExc_ValueError, "invalid filter: " + e.message());
    }
    return Ref::borrow(Py_None);
  });
}

PyObject* log_chunk_event(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 5> kParams = {"event", "var", "elapsed_us", "chunks",
                                                           "bytes"};
    // The first three parameters are required; chunks and bytes default to None, as the
    // docstring's signature shows.
    const auto bound = python::bind("log_chunk_event", kParams, 3, args, kwargs);
    const std::string event = arg("event", bound[0], to_string);
    const std::string var = arg("var", bound[1], to_string);
    const uint64_t elapsed_us = arg("elapsed_us", bound[2], to_u64);
    const std::optional<uint64_t> chunks =
        arg("chunks", bound[3], [](PyObject* v) { return to_optional(v, to_u64); });
    const std::optional<uint64_t> bytes =
        arg("bytes", bound[4], [](PyObject* v) { return to_optional(v, to_u64); });
    // All arguments are converted before the macro runs, so a bad argument raises even when the
    // debug target is disabled.
    ZERLO_DEBUG("zerlo_python::xarray", "chunk event", {"event", event}, {"var", var},
                {"elapsed_us", elapsed_us}, {"chunks", logging::Value::if_present(chunks)},
                {"bytes", logging::Value::if_present(bytes)});
    return Ref::borrow(Py_None);
  });
}

PyMethodDef kInitTracing = {
    "init_tracing",
    as_method(&init_tracing),
    METH_VARARGS | METH_KEYWORDS,
    "init_tracing(filter=None)\n--\n\n"
    "Install the log subscriber that writes to standard error. A given filter (directives "
    "such as \"info,zerlo::store=debug\") is used regardless of the ZERLO_LOG and "
    "SPDLOG_LEVEL environment variables; None reads them again (ZERLO_LOG first) and falls "
    "back to \"info\". Does nothing when a subscriber is already installed; raises "
    "ValueError when the filter does not parse.",
};

PyMethodDef kLogChunkEvent = {
    "log_chunk_event",
    as_method(&log_chunk_event),
    METH_VARARGS | METH_KEYWORDS,
    "log_chunk_event(event, var, elapsed_us, chunks=None, bytes=None)\n--\n\n"
    "Debug-event emitter through which the package's xarray write loop routes per-chunk "
    "timings into the same subscriber as the core. Does nothing unless the target "
    "\"zerlo_python::xarray\" is enabled at debug level (for example with ZERLO_LOG set to "
    "\"zerlo_python=debug\").",
};

}  // namespace

void setup_logging_from_env() noexcept {
  try {
    // A missing or unparsable filter installs nothing, either by an empty result or through the
    // catch below.
    if (auto filter = logging::filter_from_env()) logging::install(std::move(*filter));
  } catch (...) {
    // Logging set-up never fails the import.
  }
}

void register_logging_functions(ModuleBuilder& module) {
  module.add_function(kInitTracing);
  module.add_function(kLogChunkEvent);
}

}  // namespace zerlo::python
