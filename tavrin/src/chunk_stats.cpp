/*
 * Computes a chunk's row count, null count, minimum and maximum straight from its stored bytes,
 * and merges minima and maxima across chunks. compute_chunk_partial dispatches on the element
 * type. Fixed-width types are scanned as little-endian integers, while string and binary chunks
 * are parsed. Elements equal to the fill value count as nulls. Floats are ordered by IEEE total
 * order through integer keys, strings and binaries by bytes. Lists yield no statistics.
 */
#include "tavrin/chunk_stats.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "string_chunk.hpp"
#include "tavrin/endian.hpp"

namespace tavrin::stats {

namespace {

// Keys under which signed integer comparison gives IEEE total order.
int32_t total_order_key(uint32_t bits) {
  // For a negative value the arithmetic shift gives all ones, and the logical shift by 1 turns
  // that into a mask of every bit but the sign. The xor then reverses the order of negatives while
  // positives pass unchanged. For example, -0.0 (0x80000000) maps to -1 and +0.0 maps to 0.
  auto s = static_cast<int32_t>(bits);
  return s ^ static_cast<int32_t>(static_cast<uint32_t>(s >> 31) >> 1);
}
int64_t total_order_key(uint64_t bits) {
  auto s = static_cast<int64_t>(bits);
  return s ^ static_cast<int64_t>(static_cast<uint64_t>(s >> 63) >> 1);
}

// `d` rounded to the nearest float, ties to even; beyond the float range an infinity.
float round_to_f32(double d) {
  // Converting a double outside the float range to float is undefined behaviour in C++, so only
  // NaN and in-range values are cast.
  if (std::isnan(d) || std::fabs(d) <= static_cast<double>(FLT_MAX)) {
    return static_cast<float>(d);
  }
  // Halfway between FLT_MAX and 2^128 rounds up to infinity (FLT_MAX's last bit is odd).
  const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  float big = std::fabs(d) >= halfway ? INFINITY : FLT_MAX;
  return std::signbit(d) ? -big : big;
}

bool bytes_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  // A shared prefix is decided by length, so "ab" sorts before "abc". Empty inputs skip memcmp.
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

// One pass over fixed-width elements read as the unsigned type U. `key` maps an element to
// the value whose `<` orders it; `is_null` tells the nulls; `to_stat` builds the statistic.
template <typename U, typename Key, typename IsNull, typename ToStat>
ChunkPartial scan_fixed(std::span<const uint8_t> bytes, Key key, IsNull is_null, ToStat to_stat) {
  ChunkPartial p;
  // Trailing bytes that do not make up a whole element are ignored.
  const size_t n = bytes.size() / sizeof(U);
  p.row_count = n;
  const uint8_t* data = bytes.data();
  bool have = false;
  U lo{};
  U hi{};
  auto lo_key = key(U{});
  auto hi_key = lo_key;
  for (size_t i = 0; i < n; ++i) {
    const U v = load_le<U>(data + i * sizeof(U));
    if (is_null(v)) {
      ++p.null_count;
      continue;
    }
    const auto k = key(v);
    if (!have) {
      lo = hi = v;
      lo_key = hi_key = k;
      have = true;
      continue;
    }
    // Ties keep the earliest element. Under the float keys, positive NaNs sort above +inf and
    // negative NaNs below -inf.
    if (k < lo_key) {
      lo = v;
      lo_key = k;
    }
    if (hi_key < k) {
      hi = v;
      hi_key = k;
    }
  }
  // A chunk that is all nulls keeps min and max unset.
  if (have) {
    p.min = to_stat(lo);
    p.max = to_stat(hi);
  }
  return p;
}

// The fill's 64-bit pattern, for fills of the given kinds.
std::optional<uint64_t> fill_bits(const std::optional<FillValue>& fill, bool ints, bool bools,
                                  bool timestamps) {
  // Only fill kinds enabled by the flags yield bits. Int is accepted wherever ints is set,
  // timestamps included, while UInt is refused for timestamps. Float and String fills give none.
  if (!fill) return std::nullopt;
  const auto& v = fill->value;
  switch (fill->kind()) {
    case FillValue::Kind::Int:
      if (ints) return static_cast<uint64_t>(std::get<int64_t>(v));
      break;
    case FillValue::Kind::UInt:
      if (ints && !timestamps) return std::get<uint64_t>(v);
      break;
    case FillValue::Kind::Bool:
      if (bools) return std::get<bool>(v) ? 1 : 0;
      break;
    case FillValue::Kind::TimestampNs:
      if (timestamps) return static_cast<uint64_t>(std::get<TimestampNs>(v).ns);
      break;
    default:
      break;
  }
  return std::nullopt;
}

template <typename U, bool kSigned>
ChunkPartial scan_integer(std::span<const uint8_t> bytes, const std::optional<FillValue>& fill) {
  using S = std::make_signed_t<U>;
  const std::optional<uint64_t> bits = fill_bits(fill, true, false, false);
  const bool has_fill = bits.has_value();
  // Example: an Int fill of -1 has all 64 bits set, which cut to uint8 is 0xFF, matching int8
  // elements of -1.
  const U fill_value = static_cast<U>(bits.value_or(0));  // cut to the element width
  auto is_null = [&](U v) { return has_fill && v == fill_value; };
  if constexpr (kSigned) {
    return scan_fixed<U>(
        bytes, [](U v) { return static_cast<S>(v); }, is_null,
        [](U v) { return StatValue{static_cast<int64_t>(static_cast<S>(v))}; });
  } else {
    return scan_fixed<U>(
        bytes, [](U v) { return v; }, is_null,
        [](U v) { return StatValue{static_cast<uint64_t>(v)}; });
  }
}

template <typename F, typename U>
ChunkPartial scan_float(std::span<const uint8_t> bytes, const std::optional<FillValue>& fill) {
  std::optional<F> fill_value;
  if (fill && fill->kind() == FillValue::Kind::Float) {
    const double d = std::get<double>(fill->value);
    if constexpr (std::is_same_v<F, float>) {
      // The fill is rounded to float, so it compares at the precision the elements are stored in.
      fill_value = round_to_f32(d);
    } else {
      fill_value = d;
    }
  }
  const bool has_fill = fill_value.has_value();
  const bool fill_nan = has_fill && std::isnan(*fill_value);
  const F fill_f = fill_value.value_or(F{});
  auto is_null = [&](U v) {
    if (!has_fill) return false;
    const F f = std::bit_cast<F>(v);
    // NaN never equals itself, so a NaN fill makes every NaN element a null, whatever its payload.
    return fill_nan ? std::isnan(f) : f == fill_f;
  };
  return scan_fixed<U>(
      bytes, [](U v) { return total_order_key(v); }, is_null,
      [](U v) { return StatValue{static_cast<double>(std::bit_cast<F>(v))}; });
}

ChunkPartial scan_bool(std::span<const uint8_t> bytes, const std::optional<FillValue>& fill) {
  const std::optional<uint64_t> bits = fill_bits(fill, false, true, false);
  const bool has_fill = bits.has_value();
  const auto fill_value = static_cast<uint8_t>(bits.value_or(0));
  return scan_fixed<uint8_t>(
      bytes, [](uint8_t v) { return v; }, [&](uint8_t v) { return has_fill && v == fill_value; },
      [](uint8_t v) { return StatValue{static_cast<uint64_t>(v)}; });
}

ChunkPartial scan_timestamp(std::span<const uint8_t> bytes, const std::optional<FillValue>& fill) {
  const std::optional<uint64_t> bits = fill_bits(fill, true, false, true);
  const bool has_fill = bits.has_value();
  const uint64_t fill_value = bits.value_or(0);
  return scan_fixed<uint64_t>(
      bytes, [](uint64_t v) { return static_cast<int64_t>(v); },
      [&](uint64_t v) { return has_fill && v == fill_value; },
      [](uint64_t v) { return StatValue{TimestampNs{static_cast<int64_t>(v)}}; });
}

ChunkPartial scan_strings(std::span<const uint8_t> bytes, const std::optional<FillValue>& fill) {
  const array::StringChunk chunk = array::StringChunk::parse(bytes);
  const std::string* fill_text = nullptr;
  if (fill && fill->kind() == FillValue::Kind::String)
    fill_text = &std::get<std::string>(fill->value);
  ChunkPartial p;
  p.row_count = chunk.count();
  bool have = false;
  std::span<const uint8_t> lo;
  std::span<const uint8_t> hi;
  for (size_t i = 0; i < chunk.count(); ++i) {
    const std::span<const uint8_t> e = chunk.element(i);
    // Matches by length before comparing bytes, so an empty fill matches empty elements without
    // calling memcmp.
    if (fill_text && e.size() == fill_text->size() &&
        (e.empty() || std::memcmp(e.data(), fill_text->data(), e.size()) == 0)) {
      ++p.null_count;
      continue;
    }
    if (!have) {
      lo = hi = e;
      have = true;
      continue;
    }
    if (bytes_less(e, lo)) lo = e;
    if (bytes_less(hi, e)) hi = e;
  }
  if (have) {
    p.min = StatValue{ByteVec(lo.begin(), lo.end())};
    p.max = StatValue{ByteVec(hi.begin(), hi.end())};
  }
  return p;
}

}  // namespace

ChunkPartial compute_chunk_partial(std::span<const uint8_t> chunk, const DType& dtype,
                                   const std::optional<FillValue>& fill) {
  using K = DType::Kind;
  // An empty chunk gives zero rows and no minimum or maximum, whatever the element type.
  if (chunk.empty()) return {};
  switch (dtype.kind()) {
    case K::Bool:
      return scan_bool(chunk, fill);
    case K::Int8:
      return scan_integer<uint8_t, true>(chunk, fill);
    case K::Int16:
      return scan_integer<uint16_t, true>(chunk, fill);
    case K::Int32:
      return scan_integer<uint32_t, true>(chunk, fill);
    case K::Int64:
      return scan_integer<uint64_t, true>(chunk, fill);
    case K::UInt8:
      return scan_integer<uint8_t, false>(chunk, fill);
    case K::UInt16:
      return scan_integer<uint16_t, false>(chunk, fill);
    case K::UInt32:
      return scan_integer<uint32_t, false>(chunk, fill);
    case K::UInt64:
      return scan_integer<uint64_t, false>(chunk, fill);
    case K::Float32:
      return scan_float<float, uint32_t>(chunk, fill);
    case K::Float64:
      return scan_float<double, uint64_t>(chunk, fill);
    case K::TimestampNs:
      return scan_timestamp(chunk, fill);
    case K::String:
    case K::Binary:
      return scan_strings(chunk, fill);
    // List elements have no statistics. The partial reports zero rows, so their elements end up
    // counted as nulls in finish().
    case K::FixedSizeList:
    case K::List:
      return {};
  }
  return {};
}

bool stat_less(const StatValue& a, const StatValue& b) {
  // Values of different kinds order by variant index, so they never compare equal.
  if (a.value.index() != b.value.index()) return a.value.index() < b.value.index();
  switch (a.kind()) {
    case StatValue::Kind::Int:
      return std::get<int64_t>(a.value) < std::get<int64_t>(b.value);
    case StatValue::Kind::UInt:
      return std::get<uint64_t>(a.value) < std::get<uint64_t>(b.value);
    case StatValue::Kind::Float:
      return total_order_key(std::bit_cast<uint64_t>(std::get<double>(a.value))) <
             total_order_key(std::bit_cast<uint64_t>(std::get<double>(b.value)));
    case StatValue::Kind::Bytes:
      return bytes_less(std::get<ByteVec>(a.value), std::get<ByteVec>(b.value));
    case StatValue::Kind::TimestampNs:
      return std::get<TimestampNs>(a.value) < std::get<TimestampNs>(b.value);
  }
  return false;
}

void merge_min(std::optional<StatValue>& acc, std::optional<StatValue> v) {
  if (!v) return;
  // When the kinds differ, the incoming value replaces acc without any comparison.
  if (!acc || acc->value.index() != v->value.index() || stat_less(*v, *acc)) acc = std::move(v);
}

void merge_max(std::optional<StatValue>& acc, std::optional<StatValue> v) {
  if (!v) return;
  if (!acc || acc->value.index() != v->value.index() || stat_less(*acc, *v)) acc = std::move(v);
}

}  // namespace tavrin::stats
