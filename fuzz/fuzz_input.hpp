#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tavrin/endian.hpp"
#include "tavrin/error.hpp"
#include "zerlo/error.hpp"
#include "zerlo/wire/error.hpp"

// Helpers shared by the fuzz targets. Each target feeds stored bytes to one reader: a refusal
// with one of the project's own errors is a correct answer, anything else (a sanitizer report,
// another exception, a broken invariant) stops the run as a finding.
namespace zerlo::fuzz {

// Runs `read`, taking the project's documented errors as a correct refusal of the input.
template <typename F>
void refusing(F&& read) {
  try {
    read();
  } catch (const tavrin::error::Error&) {
  } catch (const zerlo::error::Error&) {
  } catch (const zerlo::wire::DecodeError&) {
  }
}

// Stops the run when a property of a successful read does not hold.
inline void require(bool holds) {
  if (!holds) __builtin_trap();
}

// The fuzzer's input: a few leading bytes choose parameters, the rest are the stored bytes.
// Parameters past the end of the input read as zero.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : bytes_(data, size) {}

  uint8_t u8() {
    if (bytes_.empty()) return 0;
    const uint8_t v = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return v;
  }
  uint64_t u64() {
    if (bytes_.size() < 8) {
      bytes_ = {};
      return 0;
    }
    const uint64_t v = tavrin::load_le<uint64_t>(bytes_.data());
    bytes_ = bytes_.subspan(8);
    return v;
  }
  std::span<const uint8_t> rest() const { return bytes_; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace zerlo::fuzz
