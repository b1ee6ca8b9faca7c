// The JSON reader.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "zerlo/wire/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zerlo::fuzz::refusing([&] { (void)zerlo::wire::json::parse({data, size}); });
  return 0;
}
