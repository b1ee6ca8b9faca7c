/*
 * Converts fixed-width array elements between native and little-endian byte order, and encodes
 * lists of strings as one chunk: n + 1 little-endian 32-bit offsets followed by the concatenated
 * bytes. StringChunk::parse recovers n from the chunk alone and checks the offsets. decode_offsets
 * copies each element out raw, while the std::string decoder replaces invalid UTF-8 with U+FFFD
 * instead of failing.
 */
#include "tavrin/array.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "string_chunk.hpp"
#include "tavrin/checked.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/error.hpp"

namespace tavrin::array {

namespace detail {

void to_le_in_place([[maybe_unused]] uint8_t* bytes, [[maybe_unused]] size_t n,
                    [[maybe_unused]] size_t width) {
  // On little-endian hosts the bytes are already in order and nothing runs, hence the
  // [[maybe_unused]] parameters.
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < n; ++i) std::reverse(bytes + i * width, bytes + (i + 1) * width);
  }
}

void copy_from_le(void* dst, const uint8_t* src, size_t n, size_t width) {
  // Returns before memcpy, which must not be given null pointers even for zero bytes.
  if (n == 0) return;
  std::memcpy(dst, src, n * width);
  if constexpr (std::endian::native == std::endian::big) {
    auto* out = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; ++i) std::reverse(out + i * width, out + (i + 1) * width);
  }
}

}  // namespace detail

namespace {

error::Error malformed(const std::string& what) {
  return error::Error::codec("malformed string chunk: " + what);
}

// Encodes any contiguous sequence of byte strings (std::string or std::string_view).
template <typename S>
ByteVec encode_offsets_of(std::span<const S> strings) {
  uint64_t total = 0;
  // Saturating addition keeps a sum past UINT64_MAX above the 32-bit limit instead of letting it
  // wrap below it.
  for (const auto& s : strings) total = saturating_add(total, s.size());
  if (total > std::numeric_limits<uint32_t>::max()) {
    throw error::Error::codec("string chunk too large: " + std::to_string(total) +
                              " bytes of strings do not fit 32-bit offsets");
  }
  // The offsets take 4 (n + 1) bytes; n strings occupy n objects in memory, so this cannot
  // overflow, but keep it checked like every computed size.
  auto count_plus_one = checked_add(strings.size(), 1);
  auto header = count_plus_one ? checked_mul(*count_plus_one, 4) : std::nullopt;
  auto size = header ? checked_add(*header, total) : std::nullopt;
  if (!size || *size > std::numeric_limits<size_t>::max()) {
    throw error::Error::codec("string chunk too large: " + std::to_string(strings.size()) +
                              " strings");
  }
  ByteVec out(static_cast<size_t>(*size));
  uint8_t* offsets = out.data();
  uint8_t* data = out.data() + *header;
  uint32_t running = 0;
  // Offset 0 is 0, and offset i + 1 is the end of string i. For {"ab", "", "c"} the offsets are 0,
  // 2, 2, 3, and the chunk is 16 + 3 = 19 bytes.
  store_le<uint32_t>(offsets, 0);
  for (size_t i = 0; i < strings.size(); ++i) {
    const auto& s = strings[i];
    // Empty strings are skipped because an empty view's data() may be null.
    if (!s.empty()) std::memcpy(data + running, s.data(), s.size());
    running += static_cast<uint32_t>(s.size());
    store_le<uint32_t>(offsets + 4 * (i + 1), running);
  }
  return out;
}

// Appends U+FFFD.
void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Length of the valid UTF-8 sequence starting at p[0], or 0 when it is not valid; `bad` then
// receives the length of the maximal invalid subpart to replace (at least 1).
size_t utf8_sequence(const uint8_t* p, size_t avail, size_t& bad) {
  uint8_t b0 = p[0];
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A byte that cannot start a sequence (continuation bytes, C0, C1, F5 and above) is replaced
    // on its own.
    bad = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < need; ++i) {
    if (i >= avail) break;
    uint8_t b = p[i];
    uint8_t l = i == 1 ? lo : 0x80;
    uint8_t h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == need) return need;
  // `bad` counts the lead byte plus the continuation bytes accepted before the failure. E2 82
  // followed by A gives bad = 2, so both bytes become one U+FFFD and A is kept; a sequence cut off
  // at `avail` ends the same way.
  bad = i;
  return 0;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && p[run] < 0x80) ++run;
    if (run > i) {
      out.append(reinterpret_cast<const char*>(p + i), run - i);
      i = run;
      if (i == n) break;
    }
    size_t bad = 0;
    size_t len = utf8_sequence(p + i, n - i, bad);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      append_replacement(out);
      i += bad;
    }
  }
  return out;
}

}  // namespace

StringChunk StringChunk::parse(std::span<const uint8_t> chunk) {
  StringChunk c;
  const size_t total = chunk.size();
  // Fewer than 8 bytes cannot hold two offsets. The 4-byte encoding of no strings lands here and
  // parses as empty.
  if (total < 8) return c;
  const uint8_t* p = chunk.data();
  // The first k >= 1 whose offset equals the number of bytes after k + 1 offsets.
  size_t n = 0;
  for (size_t k = 1; 4 * (k + 1) <= total; ++k) {
    // The last offset equals the data length. For k < n, the bytes after k + 1 offsets exceed that
    // length by 4 (n - k), while offset k is at most the length, so a well-formed chunk never
    // matches early. The 19-byte example fails at k = 1 (11 vs 2) and at k = 2 (7 vs 2), then
    // matches at k = 3.
    if (total - 4 * (k + 1) == load_le<uint32_t>(p + 4 * k)) {
      n = k;
      break;
    }
  }
  if (n == 0) {
    throw malformed("no element count matches its " + std::to_string(total) + " bytes");
  }
  const size_t data_len = total - 4 * (n + 1);
  for (size_t i = 0; i <= n; ++i) {
    uint32_t off = load_le<uint32_t>(p + 4 * i);
    if (off > data_len) {
      throw malformed("offset " + std::to_string(i) + " (" + std::to_string(off) +
                      ") points past the end of its " + std::to_string(data_len) + " string bytes");
    }
  }
  for (size_t i = 0; i < n; ++i) {
    uint32_t a = load_le<uint32_t>(p + 4 * i);
    uint32_t b = load_le<uint32_t>(p + 4 * (i + 1));
    if (b < a) {
      throw malformed("offset " + std::to_string(i + 1) + " (" + std::to_string(b) +
                      ") is below offset " + std::to_string(i) + " (" + std::to_string(a) + ")");
    }
  }
  // The result keeps pointers into `chunk` rather than copies, so those bytes must outlive it.
  c.header_ = p;
  c.data_ = chunk.subspan(4 * (n + 1));
  c.count_ = n;
  return c;
}

ByteVec encode_offsets(std::span<const std::string_view> strings) {
  return encode_offsets_of(strings);
}

std::vector<ByteVec> decode_offsets(std::span<const uint8_t> chunk) {
  StringChunk c = StringChunk::parse(chunk);
  std::vector<ByteVec> out;
  out.reserve(c.count());
  for (size_t i = 0; i < c.count(); ++i) {
    auto e = c.element(i);
    // Each element is copied, so the result does not depend on `chunk`.
    out.emplace_back(e.begin(), e.end());
  }
  return out;
}

ByteVec ArrayElement<std::string>::encode_chunk(std::span<const std::string> values) {
  return encode_offsets_of(values);
}

std::vector<std::string> ArrayElement<std::string>::decode_chunk(std::span<const uint8_t> bytes) {
  StringChunk c = StringChunk::parse(bytes);
  std::vector<std::string> out;
  out.reserve(c.count());
  // Bad offsets throw, but bad text in an element only gets replacement characters.
  for (size_t i = 0; i < c.count(); ++i) out.push_back(utf8_lossy(c.element(i)));
  return out;
}

}  // namespace tavrin::array
