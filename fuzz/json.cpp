// The JSON reader, building the whole tree or leaving out what a record shape does not read.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "shape.hpp"
#include "zerlo/wire/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = zerlo::wire::json;
  bool whole = false;
  bool shaped = false;
  zerlo::fuzz::refusing([&] {
    (void)json::parse({data, size});
    whole = true;
  });
  zerlo::fuzz::refusing([&] {
    (void)json::parse({data, size}, &zerlo::fuzz::kRecordShape);
    shaped = true;
  });
  // What is left out is still checked: a shape never changes whether a text is accepted.
  zerlo::fuzz::require(whole == shaped);
  return 0;
}
