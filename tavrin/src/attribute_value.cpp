#include "tavrin/attribute_value.hpp"

#include <array>
#include <bit>
#include <utility>

namespace tavrin {

namespace {

template <typename T>
bool same(const T& a, const T& b) {
  return a == b;
}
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

}  // namespace

bool AttributeValue::eq(const AttributeValue& other) const {
  if (value.index() != other.value.index()) return false;
  return kEqTable[value.index()](value, other.value);
}

}  // namespace tavrin
