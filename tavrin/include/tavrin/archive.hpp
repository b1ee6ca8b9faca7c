#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/attribute_value.hpp"
#include "tavrin/checked.hpp"
#include "tavrin/endian.hpp"

// The archive encoding of array-file records: a little-endian byte image of a tree of
// records, out-of-line parts before the fixed parts that point at them through signed 64-bit
// relative offsets, the root's fixed part last. Strings and vectors take 16 bytes; texts of up
// to 16 bytes are stored inline.
namespace tavrin::archive {

inline constexpr uint64_t kMaxTextLen = (uint64_t{1} << 62) - 1;
inline constexpr uint64_t kInlineMax = 16;
inline constexpr uint64_t kStringSize = 16;
inline constexpr uint64_t kVectorSize = 16;

// Throws the Serialization error with the archive's fixed failure text.
[[noreturn]] void fail();

// True when the bytes are well-formed UTF-8.
bool valid_utf8(const uint8_t* data, size_t len);

// Builds an archive by appending to one growing buffer. Out-of-line parts are appended
// first; a fixed part is reserved (zero bytes) where it will stay and filled in right away.
class Writer {
 public:
  uint64_t pos() const { return buf_.size(); }
  // Appends zero bytes up to the next multiple of `align`.
  void pad(uint64_t align) { buf_.resize((buf_.size() + align - 1) / align * align, 0); }
  // Pads to `align`, then appends `size` zero bytes; returns their position.
  uint64_t reserve(uint64_t size, uint64_t align = 8) {
    pad(align);
    const uint64_t at = pos();
    buf_.resize(at + size, 0);
    return at;
  }

  // The out-of-line part of a text: its bytes when it is longer than 16. Returns the
  // position a string field will point at (meaningless for inline texts). Fails for a text
  // that is not UTF-8 or longer than 2^62 - 1 bytes.
  uint64_t text(std::string_view s);
  // Raw bytes (alignment 1); returns their position.
  uint64_t bytes(const uint8_t* data, size_t len) {
    const uint64_t at = pos();
    buf_.insert(buf_.end(), data, data + len);
    return at;
  }
  // The elements of a vector of scalars: pads to the element's size, appends them.
  template <typename T>
  uint64_t scalars(std::span<const T> values) {
    const uint64_t at = reserve(values.size() * sizeof(T), sizeof(T));
    uint8_t* out = buf_.data() + at;
    for (size_t i = 0; i < values.size(); ++i) store_le<T>(out + i * sizeof(T), values[i]);
    return at;
  }
  // The texts, padding to 8, then the 16-byte strings; returns the first string's position.
  uint64_t strings(std::span<const std::string> values);
  uint64_t bools(const std::vector<bool>& values) {
    const uint64_t at = reserve(values.size(), 1);
    for (size_t i = 0; i < values.size(); ++i) buf_[at + i] = values[i] ? 1 : 0;
    return at;
  }

  // Fillers of a reserved fixed part.
  template <typename T>
  void put(uint64_t at, T value) {
    store_le<T>(buf_.data() + at, value);
  }
  // A string field; `text_pos` is what text() returned for this text.
  void put_string(uint64_t field, std::string_view s, uint64_t text_pos);
  // A vector field: relative offset of `target`, then the count.
  void put_vector(uint64_t field, uint64_t target, uint64_t count) {
    put_offset(field, target);
    put<uint64_t>(field + 8, count);
  }
  void put_offset(uint64_t field, uint64_t target) {
    put<int64_t>(field, static_cast<int64_t>(target) - static_cast<int64_t>(field));
  }

  // The archive; the root's fixed part must have been appended last.
  ByteVec finish() && { return std::move(buf_); }

 private:
  ByteVec buf_;
};

// Position and element count of a vector's elements.
struct Extent {
  uint64_t pos = 0;
  uint64_t count = 0;
};

// Positions in which the next out-of-line part must lie: [lo, hi).
struct Window {
  uint64_t lo = 0;
  uint64_t hi = 0;
};

// Read access to an archive. The check_* calls validate a part and advance the window, in
// the order a writer lays the parts out; the read_* calls decode parts that have passed
// validation and must not be used on anything else.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> archive) : data_(archive.data()), len_(archive.size()) {}

  uint64_t size() const { return len_; }
  const uint8_t* at(uint64_t pos) const { return data_ + pos; }
  template <typename T>
  T get(uint64_t pos) const {
    return load_le<T>(data_ + pos);
  }

  // Position of a root fixed part of `size` bytes, and the window of its out-of-line parts.
  uint64_t root(uint64_t size, Window& window) const;

  // Target of the relative offset stored at `field`, which must lie within the archive.
  uint64_t target(uint64_t field) const;
  // An out-of-line part of `size` bytes at `pos` with alignment `align` inside the window.
  static void check_part(const Window& w, uint64_t pos, uint64_t size, uint64_t align);
  // Byte size of `count` elements of `elem_size` bytes, at most 2^63 - 1.
  static uint64_t area(uint64_t count, uint64_t elem_size);

  // A byte that must be 0 or 1.
  bool check_flag(uint64_t pos) const;
  // A tag that must be at most `max`.
  uint8_t check_tag(uint64_t pos, uint8_t max) const;
  // A string field and its text.
  void check_string(Window& w, uint64_t field) const;
  // A vector field whose elements have no out-of-line parts.
  Extent check_scalars(Window& w, uint64_t field, uint64_t elem_size, uint64_t align) const;
  // A vector field whose elements (alignment 8) may have out-of-line parts: checks the element
  // area, then `each(window, element_pos)` for every element inside the window that ends at
  // the area, then moves past the area.
  template <typename F>
  Extent check_vector(Window& w, uint64_t field, uint64_t elem_size, F&& each) const {
    const uint64_t count = get<uint64_t>(field + 8);
    const uint64_t size = area(count, elem_size);
    const uint64_t pos = target(field);
    check_part(w, pos, size, 8);
    Window inner{w.lo, pos};
    for (uint64_t i = 0; i < count; ++i) each(inner, pos + i * elem_size);
    w.lo = pos + size;
    return {pos, count};
  }

  // A vector field of strings.
  Extent check_strings(Window& w, uint64_t field) const {
    return check_vector(w, field, kStringSize,
                        [this](Window& in, uint64_t s) { check_string(in, s); });
  }

  std::string read_string(uint64_t field) const;
  std::vector<std::string> read_strings(uint64_t field) const;
  Extent read_extent(uint64_t field) const {
    return {field + static_cast<uint64_t>(get<int64_t>(field)), get<uint64_t>(field + 8)};
  }
  template <typename T>
  std::vector<T> read_scalars(uint64_t field) const {
    const Extent e = read_extent(field);
    std::vector<T> out(e.count);
    for (uint64_t i = 0; i < e.count; ++i) out[i] = get<T>(e.pos + i * sizeof(T));
    return out;
  }

 private:
  // Position and length of a string field's text.
  void string_text(uint64_t field, uint64_t& pos, uint64_t& len, bool& out_of_line) const;

  const uint8_t* data_;
  uint64_t len_;
};

}  // namespace tavrin::archive
