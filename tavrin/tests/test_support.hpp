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
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/stat_value.hpp"
#include "tavrin/stats.hpp"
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

// A statistic as "-" (none), "-3" (Int), "7u" (UInt), "2.500000" (Float), "\"a\"" (Bytes) or
// "42ns" (TimestampNs).
inline std::string show(const std::optional<StatValue>& v) {
  if (!v) return "-";
  switch (v->kind()) {
    case StatValue::Kind::Int:
      return std::to_string(std::get<int64_t>(v->value));
    case StatValue::Kind::UInt:
      return std::to_string(std::get<uint64_t>(v->value)) + "u";
    case StatValue::Kind::Float:
      return std::to_string(std::get<double>(v->value));
    case StatValue::Kind::Bytes: {
      const ByteVec& b = std::get<ByteVec>(v->value);
      return "\"" + std::string(b.begin(), b.end()) + "\"";
    }
    case StatValue::Kind::TimestampNs:
      return std::to_string(std::get<TimestampNs>(v->value).ns) + "ns";
  }
  return "?";
}

// "name min..max nulls/rows".
inline std::string show(const ArrayStats& s) {
  return s.name + " " + show(s.min) + ".." + show(s.max) + " " + std::to_string(s.null_count) +
         "/" + std::to_string(s.row_count);
}

// One line per entry, in order.
inline std::vector<std::string> show(const StatsFile& stats) {
  std::vector<std::string> out;
  for (const ArrayStats& s : stats.arrays) out.push_back(show(s));
  return out;
}

}  // namespace tavrin::testing
