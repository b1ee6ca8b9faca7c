// Block decompression by the codec id a footer records, with the raw length it declares.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_input.hpp"
#include "tavrin/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zerlo::fuzz::Input in(data, size);
  constexpr std::optional<std::string_view> kIds[] = {std::nullopt, "zstd", "lz4", "ZSTD", ""};
  const std::optional<std::string_view> id = kIds[in.u8() % std::size(kIds)];
  // Small declared lengths are the common case; the rest of the range is reached too.
  const uint8_t scale = in.u8();
  uint64_t raw_len = in.u64();
  if (scale & 1) raw_len &= 0xffff;
  const auto stored = in.rest();

  std::optional<tavrin::ByteVec> plain;
  zerlo::fuzz::refusing([&] { plain = tavrin::codec::decompress_by_id(id, stored, raw_len); });
  std::optional<tavrin::Bytes> shared;
  zerlo::fuzz::refusing(
      [&] { shared = tavrin::codec::decompress_by_id_to_bytes(id, stored, raw_len); });
  // Both entries give the same answer.
  zerlo::fuzz::require(plain.has_value() == shared.has_value());
  if (plain) {
    zerlo::fuzz::require(std::equal(plain->begin(), plain->end(), shared->begin(), shared->end()));
    if (id == "zstd") zerlo::fuzz::require(plain->size() == raw_len);
  }
  return 0;
}
