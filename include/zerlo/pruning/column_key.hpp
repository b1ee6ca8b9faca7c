#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zerlo::pruning {

// The identity of a pruning column: an array, a dataset attribute, or an attribute of an
// array. Equal when of the same kind with byte-equal strings.
struct ColumnKey {
  enum class Kind : uint8_t { Array = 0, GlobalAttr = 1, ArrayAttr = 2 };

  Kind kind = Kind::Array;
  std::string name;  // the array name (Array, ArrayAttr) or the attribute key (GlobalAttr)
  std::string key;   // the attribute key of an ArrayAttr; empty otherwise

  static ColumnKey Array(std::string array) { return {Kind::Array, std::move(array), {}}; }
  static ColumnKey GlobalAttr(std::string attr) { return {Kind::GlobalAttr, std::move(attr), {}}; }
  static ColumnKey ArrayAttr(std::string array, std::string attr) {
    return {Kind::ArrayAttr, std::move(array), std::move(attr)};
  }

  // The kind's name followed by its strings, quoted and escaped, in parentheses:
  // ArrayAttr("temp", "units").
  std::string debug() const;

  friend bool operator==(const ColumnKey&, const ColumnKey&) = default;
};

}  // namespace zerlo::pruning

template <>
struct std::hash<zerlo::pruning::ColumnKey> {
  size_t operator()(const zerlo::pruning::ColumnKey& k) const noexcept;
};
