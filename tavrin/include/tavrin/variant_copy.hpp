#pragma once

#include <cstddef>
#include <utility>
#include <variant>

namespace tavrin {

namespace variant_copy_detail {

template <typename Variant, size_t I>
Variant copy_alternative(const Variant& v) {
  std::variant_alternative_t<I, Variant> copy(std::get<I>(v));
  return Variant(std::in_place_index<I>, std::move(copy));
}

template <typename Variant, size_t... I>
Variant copy_by_index(const Variant& v, std::index_sequence<I...>) {
  using Copy = Variant (*)(const Variant&);
  static constexpr Copy kCopies[] = {&copy_alternative<Variant, I>...};
  if (v.valueless_by_exception()) throw std::bad_variant_access();
  return kCopies[v.index()](v);
}

}  // namespace variant_copy_detail

// A copy of `v`, its alternative copied into a value of its own type first and then moved into
// place (alternatives told apart by index, so two of one type are kept apart): a copy that
// memory cannot hold throws std::bad_alloc and leaves nothing behind (the standard library's
// own variant copy does not survive that failure).
template <typename Variant>
Variant copy_variant(const Variant& v) {
  return variant_copy_detail::copy_by_index(
      v, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace tavrin
