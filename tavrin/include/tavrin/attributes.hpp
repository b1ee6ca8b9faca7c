#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/variant_copy.hpp"

namespace tavrin {

// An array's attributes: (key id, value id) pairs into the footer's attribute key and value
// tables, sorted by key id with no key id twice. Three stored forms differ only in the id
// width; the variant index is the stored form tag. New lists start in the U16 form.
struct Attributes {
  enum class Form : uint8_t { U16 = 0, U32 = 1, U64 = 2 };
  template <typename T>
  using Pairs = std::vector<std::pair<T, T>>;
  using Payload = std::variant<Pairs<uint16_t>, Pairs<uint32_t>, Pairs<uint64_t>>;

  Payload pairs;

  Attributes() = default;
  Attributes(Payload p) : pairs(std::move(p)) {}  // NOLINT: implicit, as for an aggregate
  // A copy that memory cannot hold throws std::bad_alloc and leaves nothing behind.
  Attributes(const Attributes& other) : pairs(copy_variant(other.pairs)) {}
  Attributes(Attributes&&) noexcept = default;
  Attributes& operator=(const Attributes& other) {
    pairs = copy_variant(other.pairs);
    return *this;
  }
  Attributes& operator=(Attributes&&) noexcept = default;
  ~Attributes() = default;

  Form form() const { return static_cast<Form>(pairs.index()); }
  uint8_t tag() const { return static_cast<uint8_t>(pairs.index()); }
  size_t size() const;
  bool empty() const { return size() == 0; }
  // The i-th pair (i < size()), widened.
  std::pair<uint64_t, uint64_t> at(size_t i) const;

  // The value id paired with `key`, or none. A key id too wide for the form has no pair.
  std::optional<uint64_t> get(uint64_t key) const;
  // Sets the value id of `key`, inserting the pair in key order when the key is new. An id
  // too wide for the form first converts the whole list to the narrowest form that holds it.
  void upsert(uint64_t key, uint64_t value);

  friend bool operator==(const Attributes&, const Attributes&) = default;
};

}  // namespace tavrin
