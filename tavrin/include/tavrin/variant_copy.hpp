#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin {

// A copy of `v`, its alternative copied into a value of its own type first and then moved into
// place: a copy that memory cannot hold throws std::bad_alloc and leaves nothing behind (the
// standard library's own variant copy does not survive that failure). The alternatives must be
// distinct types.
template <typename Variant>
Variant copy_variant(const Variant& v) {
  return std::visit(
      [](const auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        T copy(alt);
        return Variant(std::in_place_type<T>, std::move(copy));
      },
      v);
}

}  // namespace tavrin
