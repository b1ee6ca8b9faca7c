// The footer and trailer that close every layer of an array file.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "tavrin/footer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zerlo::fuzz::refusing([&] {
    const tavrin::Footer footer = tavrin::Footer::deserialize({data, size});
    // What was accepted writes back into bytes that read back the same.
    const tavrin::ByteVec bytes = footer.serialize();
    zerlo::fuzz::require(tavrin::Footer::deserialize(bytes).serialize() == bytes);
  });
  return 0;
}
