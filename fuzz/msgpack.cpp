// The MessagePack reader: the value tree, whole or without what a record shape does not read,
// and the cursor skipping value after value.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_input.hpp"
#include "shape.hpp"
#include "zerlo/wire/msgpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace msgpack = zerlo::wire::msgpack;
  using zerlo::fuzz::require;
  std::optional<size_t> whole;
  std::optional<size_t> shaped;
  zerlo::fuzz::refusing([&] {
    size_t consumed = 0;
    (void)msgpack::parse({data, size}, &consumed);
    whole = consumed;
  });
  zerlo::fuzz::refusing([&] {
    size_t consumed = 0;
    (void)msgpack::parse({data, size}, &consumed, &zerlo::fuzz::kRecordShape);
    shaped = consumed;
  });
  // What is left out is still checked: a shape never changes what is accepted.
  require(whole == shaped);
  if (whole) require(*whole > 0 && *whole <= size);

  std::optional<size_t> skipped;
  zerlo::fuzz::refusing([&] {
    msgpack::Reader reader({data, size});
    reader.skip();
    skipped = reader.offset();
  });
  require(skipped == whole);
  return 0;
}
