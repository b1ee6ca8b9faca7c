// Chunk element decoding of the twelve element types: the first byte picks the type.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "tavrin/array.hpp"

namespace {

using tavrin::array::ArrayElement;
using zerlo::fuzz::require;

// Decodes the bytes as elements of T and checks that an accepted chunk holds bytes.size() /
// sizeof(T) values and re-encodes into exactly the leading bytes it came from. For example, 10
// bytes read as int32 must give 2 values that encode back to the first 8 bytes.
template <typename T>
void fixed_width(std::span<const uint8_t> bytes) {
  const std::vector<T> values = ArrayElement<T>::decode_chunk(bytes);
  require(values.size() == bytes.size() / sizeof(T));
  const tavrin::ByteVec again = ArrayElement<T>::encode_chunk(values);
  require(again.size() == values.size() * sizeof(T));
  require(std::equal(again.begin(), again.end(), bytes.begin()));
}

// The offset decoder and the string decoder must agree on the element count. Each result must then
// survive an encode and decode round trip, a check waived when nothing was decoded.
void strings(std::span<const uint8_t> bytes) {
  const std::vector<tavrin::ByteVec> raw = tavrin::array::decode_offsets(bytes);
  const std::vector<std::string> texts = ArrayElement<std::string>::decode_chunk(bytes);
  require(texts.size() == raw.size());
  // The accepted strings encode into a chunk that decodes to them again.
  std::vector<std::string_view> views;
  for (const tavrin::ByteVec& s : raw) {
    views.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
  }
  require(tavrin::array::decode_offsets(tavrin::array::encode_offsets(views)) == raw ||
          raw.empty());
  const std::vector<std::string> reread =
      ArrayElement<std::string>::decode_chunk(ArrayElement<std::string>::encode_chunk(texts));
  require(reread == texts || texts.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zerlo::fuzz::Input in(data, size);
  // Modulo 12 maps every byte to a case, and remainder 11, such as byte 23, falls to the string
  // decoder. An empty input reads type 0, which is int8 over no bytes.
  const uint8_t type = in.u8() % 12;
  const std::span<const uint8_t> bytes = in.rest();
  zerlo::fuzz::refusing([&] {
    switch (type) {
      case 0: return fixed_width<int8_t>(bytes);
      case 1: return fixed_width<uint8_t>(bytes);
      case 2: return fixed_width<int16_t>(bytes);
      case 3: return fixed_width<uint16_t>(bytes);
      case 4: return fixed_width<int32_t>(bytes);
      case 5: return fixed_width<uint32_t>(bytes);
      case 6: return fixed_width<int64_t>(bytes);
      case 7: return fixed_width<uint64_t>(bytes);
      case 8: return fixed_width<float>(bytes);
      case 9: return fixed_width<double>(bytes);
      case 10: return fixed_width<tavrin::TimestampNs>(bytes);
      default: return strings(bytes);
    }
  });
  return 0;
}
