/*
 * Converts attribute values between Attr, whose payload variant has a nanosecond timestamp
 * alternative, and tavrin::AttributeValue, which has none and carries timestamps as RFC 3339 text.
 * Both directions dispatch through compile-time tables of per-alternative functions, indexed by
 * the variant's runtime index. The static_asserts pin the layout the index arithmetic relies on:
 * scalars share their indices, the timestamp sits after them in Attr, and each list alternative
 * sits one place later in Attr than in AttributeValue.
 */
#include "zerlo/schema/attr.hpp"

#include <array>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "zerlo/schema/rfc3339.hpp"

namespace zerlo::schema {

namespace {

using tavrin::AttributeValue;
using tavrin::DType;

constexpr size_t kAttrTimestamp = static_cast<size_t>(Attr::Kind::TimestampNs);
constexpr size_t kAttrFirstList = static_cast<size_t>(Attr::Kind::BoolList);
constexpr size_t kValueString = static_cast<size_t>(AttributeValue::Kind::String);
constexpr size_t kValueFirstList = static_cast<size_t>(AttributeValue::Kind::BoolList);

// If an alternative is added to one variant and not the other, these fail at compile time instead
// of letting the tables convert into the wrong alternative.
static_assert(std::variant_size_v<Attr::Payload> == Attr::kMaxTag + 1);
static_assert(kAttrFirstList == kValueFirstList + 1);
static_assert(std::variant_size_v<Attr::Payload> ==
              std::variant_size_v<AttributeValue::Payload> + 1);

template <size_t I>
AttributeValue to_value_at(Attr::Payload&& p) {
  // The timestamp becomes AttributeValue's string alternative holding its RFC 3339 text.
  if constexpr (I == kAttrTimestamp) {
    return AttributeValue{AttributeValue::Payload(std::in_place_index<kValueString>,
                                                  format_rfc3339(std::get<I>(p).ns))};
  } else {
    // Alternatives past the timestamp shift down by one; for example, Attr's alternative at
    // kAttrFirstList lands at kValueFirstList.
    constexpr size_t J = I < kAttrTimestamp ? I : I - 1;
    static_assert(std::is_same_v<std::variant_alternative_t<I, Attr::Payload>,
                                 std::variant_alternative_t<J, AttributeValue::Payload>>);
    return AttributeValue{
        AttributeValue::Payload(std::in_place_index<J>, std::move(std::get<I>(p)))};
  }
}

template <size_t I>
Attr from_value_at(AttributeValue::Payload&& p, [[maybe_unused]] bool text_as_time) {
  // The reverse shift: indices before the lists are kept, and list indices move up one to step
  // over Attr's timestamp.
  constexpr size_t J = I < kValueFirstList ? I : I + 1;
  static_assert(std::is_same_v<std::variant_alternative_t<I, AttributeValue::Payload>,
                               std::variant_alternative_t<J, Attr::Payload>>);
  // Only the string alternative can turn into a timestamp, and only when asked and when the text
  // parses; unparsable text stays a string.
  if constexpr (I == kValueString) {
    if (text_as_time) {
      if (auto ns = parse_rfc3339(std::get<I>(p))) {
        return Attr{Attr::Payload(std::in_place_index<kAttrTimestamp>, tavrin::TimestampNs{*ns})};
      }
    }
  }
  return Attr{Attr::Payload(std::in_place_index<J>, std::move(std::get<I>(p)))};
}

template <size_t... I>
constexpr auto make_to_value_table(std::index_sequence<I...>) {
  // One function pointer per alternative, so a runtime index selects the matching compile-time
  // instantiation.
  return std::array<AttributeValue (*)(Attr::Payload &&), sizeof...(I)>{&to_value_at<I>...};
}

template <size_t... I>
constexpr auto make_from_value_table(std::index_sequence<I...>) {
  return std::array<Attr (*)(AttributeValue::Payload&&, bool), sizeof...(I)>{&from_value_at<I>...};
}

constexpr auto kToValue =
    make_to_value_table(std::make_index_sequence<std::variant_size_v<Attr::Payload>>());
constexpr auto kFromValue =
    make_from_value_table(std::make_index_sequence<std::variant_size_v<AttributeValue::Payload>>());

}  // namespace

DType Attr::dtype() const {
  const size_t tag = value.index();
  if (tag == kAttrTimestamp) return DType(DType::Kind::TimestampNs);
  // Scalar tags 0..12 are the DType numbers 0..12.
  if (tag < kAttrTimestamp) return DType(static_cast<DType::Kind>(tag));
  // List tags count from kAttrFirstList in element-kind order, so the alternative at
  // kAttrFirstList is a list of kind 0.
  return DType::list(DType(static_cast<DType::Kind>(tag - kAttrFirstList)));
}

Attr Attr::from(AttributeValue&& value) {
  // With no recorded type given, every string that parses as RFC 3339 comes back as a timestamp.
  static const DType kTimestamp(DType::Kind::TimestampNs);
  return from(std::move(value), &kTimestamp);
}

Attr Attr::from(AttributeValue&& value, const DType* recorded) {
  // A variant left valueless by an exception cannot come from a stored file; it maps to an
  // empty string rather than indexing out of the table.
  if (value.value.valueless_by_exception()) return Attr::make<Kind::String>(std::string());
  // A null or non-timestamp recorded type keeps all strings as strings.
  const bool text_as_time = recorded != nullptr && recorded->kind() == DType::Kind::TimestampNs;
  return kFromValue[value.value.index()](std::move(value.value), text_as_time);
}

AttributeValue to_attribute_value(Attr&& attr) {
  if (attr.value.valueless_by_exception()) {
    return AttributeValue::make<AttributeValue::Kind::String>(std::string());
  }
  return kToValue[attr.value.index()](std::move(attr.value));
}

// Counts payload bytes: text and binary count their length, lists of them the sum of their items'
// lengths, a bool list one per element, other lists their length times the element size, and
// scalars their own size.
uint64_t attr_bytes(const Attr& attr) {
  return std::visit(
      [](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, tavrin::ByteVec>) {
          return v.size();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                             std::is_same_v<T, std::vector<tavrin::ByteVec>>) {
          uint64_t sum = 0;
          for (const auto& item : v) sum += item.size();
          return sum;
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          return v.size();
        } else if constexpr (requires { typename T::value_type; }) {
          return v.size() * sizeof(typename T::value_type);
        } else {
          return sizeof(T);
        }
      },
      attr.value);
}

}  // namespace zerlo::schema
