/*
 * Gives AttributeValue an equality and a hash that agree. Equality first requires the same variant
 * alternative, then calls the per-alternative comparer from a table built at compile time. Floats
 * and doubles compare by bit pattern, so NaNs with identical bits are equal while 0.0 and -0.0
 * differ. The hash seeds with the alternative index and feeds in the same bits that equality
 * compares.
 */
#include "tavrin/attribute_value.hpp"

#include <array>
#include <bit>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavrin {

namespace {

template <typename T>
bool same(const T& a, const T& b) {
  return a == b;
}
// Bitwise comparison, unlike ==, makes a value equal to itself even when it is NaN, which keeps eq
// consistent with hash.
bool same(const float& a, const float& b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}
bool same(const double& a, const double& b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(static_cast<const T&>(a[i]), static_cast<const T&>(b[i]))) return false;
  }
  return true;
}
bool same(const std::vector<bool>& a, const std::vector<bool>& b) { return a == b; }

template <size_t I>
bool eq_at(const AttributeValue::Payload& a, const AttributeValue::Payload& b) {
  return same(std::get<I>(a), std::get<I>(b));
}

template <size_t... I>
constexpr auto make_table(std::index_sequence<I...>) {
  return std::array<bool (*)(const AttributeValue::Payload&, const AttributeValue::Payload&),
                    sizeof...(I)>{&eq_at<I>...};
}

constexpr auto kEqTable =
    make_table(std::make_index_sequence<std::variant_size_v<AttributeValue::Payload>>());

// Hashes what same() compares: floats by bit pattern, lists element by element.
class Hasher {
 public:
  explicit Hasher(size_t seed) : h_(seed) {}
  size_t value() const { return h_; }

  // Each add mixes the 64 bits into the running state by xor, multiply and a shifted feedback
  // term.
  void add(uint64_t bits) { h_ = (h_ ^ bits) * 0x100000001b3ULL + (h_ >> 29); }
  void add(const std::string& s) { add(std::hash<std::string_view>{}(s)); }
  void add(float f) { add(std::bit_cast<uint32_t>(f)); }
  void add(double d) { add(std::bit_cast<uint64_t>(d)); }
  template <typename T>
  requires std::is_integral_v<T>
  void add(T v) { add(static_cast<uint64_t>(v)); }
  template <typename T>
  void add(const std::vector<T>& list) {
    // The list length is fed in before the elements, so the length also shapes the hash.
    add(static_cast<uint64_t>(list.size()));
    for (const auto& element : list) add(static_cast<const T&>(element));
  }

 private:
  size_t h_;
};

}  // namespace

size_t AttributeValue::hash() const {
  // Xoring the alternative index into the seed makes equal bits held under different alternatives
  // start from different states.
  Hasher h(0xcbf29ce484222325ULL ^ value.index());
  std::visit([&](const auto& payload) { h.add(payload); }, value);
  return h.value();
}

bool AttributeValue::eq(const AttributeValue& other) const {
  if (value.index() != other.value.index()) return false;
  return kEqTable[value.index()](value, other.value);
}

}  // namespace tavrin
