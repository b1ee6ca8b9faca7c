/*
 * Bytes is an immutable buffer whose storage is held by a shared_ptr. Constructors take ownership
 * of a vector or an array. slice() returns a view sharing the same owner through the aliasing
 * shared_ptr constructor. An empty buffer holds no pointer at all.
 */
#include "tavrin/bytes.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavrin {

Bytes::Bytes(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  size_ = owner->size();
  // The aliasing constructor keeps the vector alive while data_ points at its elements.
  data_ = std::shared_ptr<const uint8_t>(owner, owner->data());
}

Bytes::Bytes(std::unique_ptr<uint8_t[]> data, size_t size) {
  if (size == 0) return;
  size_ = size;
  std::shared_ptr<const uint8_t[]> owner(std::move(data));
  data_ = std::shared_ptr<const uint8_t>(owner, owner.get());
}

Bytes Bytes::shared(std::shared_ptr<const uint8_t> data, size_t size) {
  if (size == 0 || !data) return Bytes();
  return Bytes(std::move(data), size);
}

Bytes Bytes::copy_of(std::span<const uint8_t> bytes) {
  return Bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

Bytes Bytes::copy_of(std::string_view text) {
  return Bytes(std::vector<uint8_t>(text.begin(), text.end()));
}

Bytes Bytes::slice(size_t begin, size_t end) const {
  if (begin > end || end > size_) {
    throw std::out_of_range("slice " + std::to_string(begin) + ".." + std::to_string(end) +
                            " of a buffer of " + std::to_string(size_) + " bytes");
  }
  // An empty slice holds no reference to the owner.
  if (begin == end) return Bytes();
  return Bytes(std::shared_ptr<const uint8_t>(data_, data_.get() + begin), end - begin);
}

bool operator==(const Bytes& a, const Bytes& b) {
  // Two empty buffers are equal whatever their pointers are, and memcmp is never given a null
  // pointer.
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

}  // namespace tavrin
