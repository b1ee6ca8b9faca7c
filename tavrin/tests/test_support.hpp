#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <bit>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "tavrin/error.hpp"
#include "tavrin/stat_value.hpp"
#include "tavrin/timestamp.hpp"

namespace tavrin::testing {

// The twelve element types with a data path, for typed test suites.
using ElementTypes = ::testing::Types<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                                      int64_t, uint64_t, float, double, TimestampNs, std::string>;

// The display text of the error `f` throws, or "no error" when it throws none.
inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const error::Error& e) {
    return e.display();
  }
  return "no error";
}

// Limits the size of files this process may write while it lives; writes past it fail with
// EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

// Both absent, or the same variant with the same payload; floats compare by bit pattern.
inline bool same_stat(const std::optional<StatValue>& a, const std::optional<StatValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->value.index() != b->value.index()) return false;
  if (a->kind() == StatValue::Kind::Float) {
    return std::bit_cast<uint64_t>(std::get<double>(a->value)) ==
           std::bit_cast<uint64_t>(std::get<double>(b->value));
  }
  return a->value == b->value;
}

}  // namespace tavrin::testing
