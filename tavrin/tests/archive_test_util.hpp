#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tavrin/attribute_value.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/error.hpp"

namespace tavrin::testing {

// A byte image built field by field, for comparing archives with their expected bytes.
class Image {
 public:
  explicit Image(size_t size) : bytes_(size, 0) {}
  template <typename T>
  Image& put(size_t at, T v) {
    store_le<T>(bytes_.data() + at, v);
    return *this;
  }
  Image& u8(size_t at, uint8_t v) { return put<uint8_t>(at, v); }
  Image& u32(size_t at, uint32_t v) { return put<uint32_t>(at, v); }
  Image& u64(size_t at, uint64_t v) { return put<uint64_t>(at, v); }
  Image& i64(size_t at, int64_t v) { return put<int64_t>(at, v); }
  // A vector field: relative offset, then count.
  Image& vec(size_t at, int64_t rel, uint64_t count) { return i64(at, rel).u64(at + 8, count); }
  // An inline string field.
  Image& inline_str(size_t at, std::string_view s) {
    std::memset(bytes_.data() + at, 0xFF, 16);
    std::memcpy(bytes_.data() + at, s.data(), s.size());
    return *this;
  }
  Image& text(size_t at, std::string_view s) {
    std::memcpy(bytes_.data() + at, s.data(), s.size());
    return *this;
  }
  Image& fill(size_t at, size_t n, uint8_t v) {
    std::memset(bytes_.data() + at, v, n);
    return *this;
  }
  // Appends a trailer: the current length as u64, then the magic.
  Image& trailer(std::string_view magic) {
    const size_t len = bytes_.size();
    bytes_.resize(len + 12);
    store_le<uint64_t>(bytes_.data() + len, len);
    std::memcpy(bytes_.data() + len + 8, magic.data(), 4);
    return *this;
  }
  const ByteVec& bytes() const { return bytes_; }

 private:
  ByteVec bytes_;
};

// The error `f` throws; a test failure when it throws none.
template <typename F>
error::Error error_of(F&& f) {
  try {
    f();
  } catch (const error::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return error::Error::io("no error thrown");
}

inline std::string archive_failure() {
  return std::string("serialization error: ") + error::Error::kArchiveFailure;
}

inline ByteVec concat(const ByteVec& a, const ByteVec& b) {
  ByteVec out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace tavrin::testing
