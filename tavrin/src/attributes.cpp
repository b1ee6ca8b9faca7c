/*
 * Keeps attributes as a list of (key id, value id) pairs sorted by key, stored in the narrowest of
 * 16, 32 or 64-bit integers that fits them. get() and upsert() locate keys with search(). Before
 * storing, upsert() widens the whole list to whatever width a new key or value needs, and never
 * narrows it back.
 */
#include "tavrin/attributes.hpp"

#include <limits>

namespace tavrin {

namespace {

// Position of the last pair whose key id is <= key (0 when none is), by the halving search
// every reader of these lists uses.
template <typename T>
size_t search(const Attributes::Pairs<T>& pairs, T key) {
  size_t base = 0;
  size_t size = pairs.size();
  // Example: with keys [2,5,9] and key 6, mid 1 (key 5) moves base to 1, then mid 2 (key 9) does
  // not, so 1 is returned. For key 1 the result is also 0, so callers must compare the key found.
  while (size > 1) {
    const size_t half = size / 2;
    const size_t mid = base + half;
    if (pairs[mid].first <= key) base = mid;
    size -= half;
  }
  return base;
}

template <typename T>
bool fits(uint64_t id) {
  return id <= std::numeric_limits<T>::max();
}

template <typename To, typename From>
Attributes::Pairs<To> widen(const Attributes::Pairs<From>& pairs) {
  Attributes::Pairs<To> out;
  out.reserve(pairs.size());
  for (const auto& [k, v] : pairs) out.emplace_back(static_cast<To>(k), static_cast<To>(v));
  return out;
}

}  // namespace

size_t Attributes::size() const {
  return std::visit([](const auto& p) { return p.size(); }, pairs);
}

std::pair<uint64_t, uint64_t> Attributes::at(size_t i) const {
  return std::visit(
      [i](const auto& p) { return std::pair<uint64_t, uint64_t>(p[i].first, p[i].second); }, pairs);
}

std::optional<uint64_t> Attributes::get(uint64_t key) const {
  return std::visit(
      [key](const auto& p) -> std::optional<uint64_t> {
        using T = typename std::decay_t<decltype(p)>::value_type::first_type;
        // A key wider than T cannot be stored here. Rejecting it first keeps the narrowing cast
        // from matching some other key.
        if (p.empty() || !fits<T>(key)) return std::nullopt;
        const size_t base = search(p, static_cast<T>(key));
        if (p[base].first == key) return static_cast<uint64_t>(p[base].second);
        return std::nullopt;
      },
      pairs);
}

void Attributes::upsert(uint64_t key, uint64_t value) {
  // The wider of the key and the value decides whether the stored width suffices.
  const uint64_t widest = key > value ? key : value;
  if (form() == Form::U16 && !fits<uint16_t>(widest)) {
    if (fits<uint32_t>(widest)) {
      pairs = widen<uint32_t>(std::get<0>(pairs));
    } else {
      pairs = widen<uint64_t>(std::get<0>(pairs));
    }
  } else if (form() == Form::U32 && !fits<uint32_t>(widest)) {
    pairs = widen<uint64_t>(std::get<1>(pairs));
  }
  std::visit(
      [key, value](auto& p) {
        using T = typename std::decay_t<decltype(p)>::value_type::first_type;
        const T k = static_cast<T>(key);
        const T v = static_cast<T>(value);
        if (p.empty()) {
          p.emplace_back(k, v);
          return;
        }
        const size_t base = search(p, k);
        if (p[base].first == k) {
          p[base].second = v;
        } else {
          // The pair goes after base unless base's key is larger. That happens only when the new
          // key is below every stored key, e.g. key 1 in [2,5,9] goes to position 0.
          const size_t at = p[base].first < k ? base + 1 : base;
          p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), {k, v});
        }
      },
      pairs);
}

}  // namespace tavrin
