#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tavrin {

// An immutable, reference-counted byte buffer. Copies and slices share the bytes without
// copying them; the bytes live as long as any Bytes refers to them.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> bytes);
  // Takes over `size` bytes at `data`, e.g. from std::make_unique_for_overwrite.
  Bytes(std::unique_ptr<uint8_t[]> data, size_t size);

  // The `size` bytes at `data`, kept alive by (and released with) `data`'s owner: e.g. a
  // pooled buffer whose deleter hands it back to its pool.
  static Bytes shared(std::shared_ptr<const uint8_t> data, size_t size);

  static Bytes copy_of(std::span<const uint8_t> bytes);
  static Bytes copy_of(std::string_view text);

  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  const uint8_t* begin() const { return data_.get(); }
  const uint8_t* end() const { return data_.get() + size_; }
  uint8_t operator[](size_t i) const { return data_.get()[i]; }

  // The bytes [begin, end) of this buffer, sharing its storage. Throws std::out_of_range
  // unless begin <= end <= size().
  Bytes slice(size_t begin, size_t end) const;

  // Equality of contents.
  friend bool operator==(const Bytes& a, const Bytes& b);

 private:
  Bytes(std::shared_ptr<const uint8_t> data, size_t size) : data_(std::move(data)), size_(size) {}

  std::shared_ptr<const uint8_t> data_;
  size_t size_ = 0;
};

}  // namespace tavrin
