// The MessagePack reader: the value tree, and the cursor skipping value after value.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "zerlo/wire/msgpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace msgpack = zerlo::wire::msgpack;
  zerlo::fuzz::refusing([&] {
    size_t consumed = 0;
    (void)msgpack::parse({data, size}, &consumed);
    zerlo::fuzz::require(consumed > 0 && consumed <= size);
  });
  zerlo::fuzz::refusing([&] {
    msgpack::Reader reader({data, size});
    while (!reader.at_end()) {
      const size_t before = reader.offset();
      reader.skip();
      zerlo::fuzz::require(reader.offset() > before && reader.offset() <= size);
    }
  });
  return 0;
}
