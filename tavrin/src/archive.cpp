/*
 * Writes and checks a byte archive that keeps strings in fixed fields of kStringSize bytes. Short
 * text sits inline in the field, and longer text lies elsewhere in the buffer, reached by an
 * offset taken from the field. Reader::root opens a window over everything before the root.
 * check_string and check_scalars each validate one part inside that window and raise its low edge
 * past the part, so later parts must lie after it. Any violation throws through fail().
 */
#include "tavrin/archive.hpp"

#include <limits>

#include "tavrin/error.hpp"

namespace tavrin::archive {

namespace {

constexpr uint64_t kMaxArea = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

void fail() { throw error::Error::serialization(error::Error::kArchiveFailure); }

bool valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      // Fast path: eight bytes with no high bit set are all ASCII and are skipped at once, and
      // memcpy avoids an unaligned load.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    // Only the second byte has a narrowed range, so E0 80 80 fails here because 0x80 is below
    // 0xA0. Later bytes need only the 10xxxxxx form.
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

uint64_t Writer::text(std::string_view s) {
  if (s.size() > kMaxTextLen) fail();
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  if (!valid_utf8(p, s.size())) fail();
  // Short text writes nothing and returns the current position, because put_string copies it into
  // the field itself.
  if (s.size() <= kInlineMax) return pos();
  return bytes(p, s.size());
}

uint64_t Writer::strings(std::span<const std::string> values) {
  std::vector<uint64_t> texts;
  texts.reserve(values.size());
  // Texts are written first and their positions kept, so each field can be filled with its text's
  // position once the field array is reserved.
  for (const std::string& s : values) texts.push_back(text(s));
  const uint64_t at = reserve(values.size() * kStringSize);
  for (size_t i = 0; i < values.size(); ++i) put_string(at + i * kStringSize, values[i], texts[i]);
  return at;
}

void Writer::put_string(uint64_t field, std::string_view s, uint64_t text_pos) {
  uint8_t* out = buf_.data() + field;
  if (s.size() <= kInlineMax) {
    // Unused bytes are 0xFF, which never occurs in valid UTF-8. The reader takes the length at the
    // first 0xFF, or all kStringSize bytes when there is none.
    std::memset(out, 0xFF, kStringSize);
    std::memcpy(out, s.data(), s.size());
    return;
  }
  const uint64_t len = s.size();
  // The low byte is 0x80 plus the length's low six bits, the form 10xxxxxx that no valid inline
  // text starts with, and the rest of the length sits from bit 8 up. For 100 bytes this gives 36 |
  // 0x80 | 1 << 8 = 0x1A4.
  put<uint64_t>(field, (len & 0x3F) | 0x80 | ((len >> 6) << 8));
  // The text's offset is measured from the string field's first byte.
  put<int64_t>(field + 8, static_cast<int64_t>(text_pos) - static_cast<int64_t>(field));
}

uint64_t Reader::root(uint64_t size, Window& window) const {
  // The root fills the last `size` bytes, and the buffer must be a multiple of 8 long. Everything
  // before the root becomes the window.
  if (len_ < size || len_ % 8 != 0) fail();
  const uint64_t pos = len_ - size;
  window = {0, pos};
  return pos;
}

uint64_t Reader::target(uint64_t field) const {
  const int64_t rel = get<int64_t>(field);
  int64_t pos;
  if (__builtin_add_overflow(static_cast<int64_t>(field), rel, &pos)) fail();
  if (pos < 0 || static_cast<uint64_t>(pos) > len_) fail();
  return static_cast<uint64_t>(pos);
}

void Reader::check_part(const Window& w, uint64_t pos, uint64_t size, uint64_t align) {
  if (size > kMaxArea) fail();
  const auto end = checked_add(pos, size);
  if (!end || pos < w.lo || *end > w.hi || pos % align != 0) fail();
}

uint64_t Reader::area(uint64_t count, uint64_t elem_size) {
  const auto size = checked_mul(count, elem_size);
  if (!size || *size > kMaxArea) fail();
  return *size;
}

bool Reader::check_flag(uint64_t pos) const {
  const uint8_t b = data_[pos];
  if (b > 1) fail();
  return b == 1;
}

uint8_t Reader::check_tag(uint64_t pos, uint8_t max) const {
  const uint8_t b = data_[pos];
  if (b > max) fail();
  return b;
}

void Reader::string_text(uint64_t field, uint64_t& pos, uint64_t& len, bool& out_of_line) const {
  const uint8_t first = data_[field];
  out_of_line = (first & 0xC0) == 0x80;
  if (!out_of_line) {
    const void* ff = std::memchr(data_ + field, 0xFF, kStringSize);
    pos = field;
    len =
        ff ? static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - (data_ + field)) : kStringSize;
    return;
  }
  const uint64_t word = get<uint64_t>(field);
  // Undoes put_string's packing: 0x1A4 >> 2 = 0x69, masked to 0x40, then or 0x24 gives 100.
  len = ((word >> 2) & ~uint64_t{0x3F}) | (word & 0x3F);
  const int64_t rel = get<int64_t>(field + 8);
  int64_t p;
  if (__builtin_add_overflow(static_cast<int64_t>(field), rel, &p)) {
    pos = UINT64_MAX;  // refused by the caller's range check
  } else {
    pos = p < 0 ? UINT64_MAX : static_cast<uint64_t>(p);
  }
}

void Reader::check_string(Window& w, uint64_t field) const {
  uint64_t pos;
  uint64_t len;
  bool out_of_line;
  string_text(field, pos, len, out_of_line);
  if (out_of_line) {
    // Out-of-line text of kInlineMax bytes or fewer is refused, since the writer would have stored
    // it inline. Once checked, later parts must start after this text.
    if (len <= kInlineMax || pos > len_) fail();
    check_part(w, pos, len, 1);
    w.lo = pos + len;
  }
  if (!valid_utf8(data_ + pos, len)) fail();
}

Extent Reader::check_scalars(Window& w, uint64_t field, uint64_t elem_size, uint64_t align) const {
  // A scalar array's field holds its elements' relative offset at byte 0 and their count at byte
  // 8.
  const uint64_t count = get<uint64_t>(field + 8);
  const uint64_t size = area(count, elem_size);
  const uint64_t pos = target(field);
  check_part(w, pos, size, align);
  w.lo = pos + size;
  return {pos, count};
}

std::string Reader::read_string(uint64_t field) const {
  uint64_t pos;
  uint64_t len;
  bool out_of_line;
  string_text(field, pos, len, out_of_line);
  return std::string(reinterpret_cast<const char*>(data_ + pos), len);
}

std::vector<std::string> Reader::read_strings(uint64_t field) const {
  const Extent e = read_extent(field);
  std::vector<std::string> out;
  out.reserve(e.count);
  for (uint64_t i = 0; i < e.count; ++i) out.push_back(read_string(e.pos + i * kStringSize));
  return out;
}

}  // namespace tavrin::archive
