#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavrin {

// Descriptor of an element type. List kinds own their child outright; copies are deep and
// copying, comparing, printing and destroying never recurse, so chains of any depth are safe.
class DType {
 public:
  enum class Kind : uint8_t {
    Bool = 0,
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt8 = 5,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float32 = 9,
    Float64 = 10,
    String = 11,
    Binary = 12,
    FixedSizeList = 13,
    List = 14,
    TimestampNs = 15,
  };
  static constexpr uint8_t kMaxTag = 15;

  // A kind without payload. Passing a list kind yields that list with a Bool child.
  DType(Kind kind = Kind::Bool);  // NOLINT: implicit by design, DType d = DType::Kind::Int8
  static DType fixed_size_list(DType child, uint32_t size);
  static DType list(DType child);

  DType(const DType& other);
  DType& operator=(const DType& other);
  DType(DType&& other) noexcept = default;
  DType& operator=(DType&& other) noexcept;
  ~DType();

  Kind kind() const { return kind_; }
  uint8_t tag() const { return static_cast<uint8_t>(kind_); }
  bool is_list() const { return kind_ == Kind::FixedSizeList || kind_ == Kind::List; }
  // The child of a list kind; null otherwise.
  const DType* child() const { return child_.get(); }
  // Elements per list of a FixedSizeList; 0 otherwise.
  uint32_t size() const { return size_; }

  // True for the twelve element types that arrays can hold (integers, floats, String,
  // TimestampNs).
  bool has_data_path() const;

  // "Int32", "List { child: Int8 }", "FixedSizeList { child: Int8, size: 3 }".
  std::string debug() const;

  friend bool operator==(const DType& a, const DType& b);
  friend bool operator!=(const DType& a, const DType& b) { return !(a == b); }

 private:
  Kind kind_;
  uint32_t size_ = 0;
  std::unique_ptr<DType> child_;
};

// Name of a payload-free kind ("Int8", "FixedSizeList", ...).
const char* kind_name(DType::Kind kind);

}  // namespace tavrin
