// The metadata file: the first byte picks the format and the framing, the rest is the file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_input.hpp"
#include "zerlo/codec.hpp"
#include "zerlo/meta/persist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zerlo::meta::persist::decode;
  using zerlo::meta::persist::encode;
  zerlo::fuzz::Input in(data, size);
  const auto& candidates = zerlo::meta::persist::META_FILE_CANDIDATES;
  const auto candidate = candidates[in.u8() % candidates.size()];
  zerlo::fuzz::refusing([&] {
    // Bounded as a store bounds it (persist::unframe), with a bound below the fuzzer's memory
    // limit in place of kMaxMetaBytes.
    constexpr uint64_t kMaxRecord = uint64_t{64} << 20;
    const std::optional<std::vector<uint8_t>> record =
        zerlo::decompress_at_most(candidate.compression, in.rest(), kMaxRecord);
    if (!record) return;
    const zerlo::meta::StoreMeta meta = decode(*record, candidate.format);
    // An accepted catalogue writes a record that reads back into the same record.
    const std::vector<uint8_t> written = encode(meta, candidate.format);
    zerlo::fuzz::require(encode(decode(written, candidate.format), candidate.format) == written);
  });
  return 0;
}
