/*
 * Decides the type that two declarations of one name widen to. Numbers of one class widen to the
 * larger width. Signed beside unsigned widens to a signed type wide enough for both, up to 64
 * bits, and an integer beside a float widens to a float. String beside TimestampNs widens to
 * String, and matching List levels are peeled and rewrapped. Any other pair fails, which
 * MergedType::add records as a conflict while keeping its earlier type.
 */
#include "zerlo/meta/widen.hpp"

#include <algorithm>
#include <cstddef>

#include "zerlo/meta/merged_type.hpp"

namespace zerlo::meta {

namespace {

using tavrin::DType;
using K = DType::Kind;

enum class NumClass { Signed, Unsigned, Float, None };

struct NumInfo {
  NumClass cls;
  int bits;
};

NumInfo numeric_info(K k) {
  switch (k) {
    case K::Int8:
      return {NumClass::Signed, 8};
    case K::Int16:
      return {NumClass::Signed, 16};
    case K::Int32:
      return {NumClass::Signed, 32};
    case K::Int64:
      return {NumClass::Signed, 64};
    case K::UInt8:
      return {NumClass::Unsigned, 8};
    case K::UInt16:
      return {NumClass::Unsigned, 16};
    case K::UInt32:
      return {NumClass::Unsigned, 32};
    case K::UInt64:
      return {NumClass::Unsigned, 64};
    case K::Float32:
      return {NumClass::Float, 32};
    case K::Float64:
      return {NumClass::Float, 64};
    default:
      return {NumClass::None, 0};
  }
}

// Widths other than 8, 16 and 32 give the 64-bit kind.
K signed_of(int bits) {
  switch (bits) {
    case 8:
      return K::Int8;
    case 16:
      return K::Int16;
    case 32:
      return K::Int32;
    default:
      return K::Int64;
  }
}

K unsigned_of(int bits) {
  switch (bits) {
    case 8:
      return K::UInt8;
    case 16:
      return K::UInt16;
    case 32:
      return K::UInt32;
    default:
      return K::UInt64;
  }
}

K widen_numeric(NumInfo a, NumInfo b) {
  if (a.cls == NumClass::Float || b.cls == NumClass::Float) {
    // Float64 on either side, or an integer of 32 or more bits beside a float, needs Float64.
    const NumInfo other = a.cls == NumClass::Float ? b : a;
    // Example: Float32 with Int16 stays Float32, while Float32 with Int32 or UInt32 gives Float64.
    const bool wide = (a.cls == NumClass::Float && a.bits == 64) ||
                      (b.cls == NumClass::Float && b.bits == 64) || other.bits >= 32;
    return wide ? K::Float64 : K::Float32;
  }
  if (a.cls == b.cls) {
    const int bits = std::max(a.bits, b.bits);
    return a.cls == NumClass::Signed ? signed_of(bits) : unsigned_of(bits);
  }
  const NumInfo s = a.cls == NumClass::Signed ? a : b;
  const NumInfo u = a.cls == NumClass::Signed ? b : a;
  // Example: Int8 with UInt8 needs max(8, 16), so Int16; Int32 with UInt64 is capped at 64 bits,
  // giving Int64.
  return signed_of(std::max(s.bits, std::min(2 * u.bits, 64)));
}

// Widening of two types that are not both List.
std::optional<DType> widen_leaf(const DType& a, const DType& b) {
  if (a == b) return a;
  const NumInfo na = numeric_info(a.kind());
  const NumInfo nb = numeric_info(b.kind());
  if (na.cls != NumClass::None && nb.cls != NumClass::None) {
    return DType(widen_numeric(na, nb));
  }
  const bool string_and_time = (a.kind() == K::String && b.kind() == K::TimestampNs) ||
                               (a.kind() == K::TimestampNs && b.kind() == K::String);
  if (string_and_time) return DType(K::String);
  return std::nullopt;
}

}  // namespace

std::optional<DType> widen_dtype(const DType& existing, const DType& incoming) {
  // List with List widens the children, so peel matching List levels and widen what is
  // left; equal types widen to themselves at any level, so no level needs its own
  // equality test.
  const DType* a = &existing;
  const DType* b = &incoming;
  size_t depth = 0;
  while (a->kind() == K::List && b->kind() == K::List) {
    a = a->child();
    b = b->child();
    ++depth;
  }
  // Example: List<List<Int8>> with List<List<UInt16>> widens Int8 with UInt16 to Int32 and rewraps
  // twice. List<Int8> with Int8 compares List against Int8 and fails.
  std::optional<DType> result = widen_leaf(*a, *b);
  if (!result) return std::nullopt;
  for (size_t i = 0; i < depth; ++i) *result = DType::list(std::move(*result));
  return result;
}

// Every added type is counted, a conflicting one too; after a conflict the type stays as it was,
// and later types still widen it.
void MergedType::add(const DType& d) {
  if (!dtype) {
    dtype = d;
  } else if (auto w = widen_dtype(*dtype, d)) {
    dtype = std::move(*w);
  } else {
    conflict = true;
  }
  ++count;
}

}  // namespace zerlo::meta
