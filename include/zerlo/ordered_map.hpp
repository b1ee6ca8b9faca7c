#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerlo {

// A map from exact UTF-8 string keys to values that iterates in first-insertion order.
// Replacing a value keeps its key's place; erasing keeps the order of the rest. Equality
// compares contents regardless of order. Each key is held once: a small map finds keys by
// comparing them in turn, a larger one through a table of positions beside the entries.
template <typename V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& other)
      : entries_(other.entries_),
        slots_(other.slots_ ? std::make_unique<std::vector<size_t>>(*other.slots_) : nullptr) {}
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      OrderedMap copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    slots_.reset();
  }
  // Gives back the room the entries do not use.
  void shrink_to_fit() { entries_.shrink_to_fit(); }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  bool contains(std::string_view key) const { return position(key) != kNone; }
  std::optional<size_t> index_of(std::string_view key) const {
    const size_t pos = position(key);
    if (pos == kNone) return std::nullopt;
    return pos;
  }

  // The value of `key`, or null.
  const V* find(std::string_view key) const {
    const size_t pos = position(key);
    return pos == kNone ? nullptr : &entries_[pos].second;
  }
  V* find(std::string_view key) {
    const size_t pos = position(key);
    return pos == kNone ? nullptr : &entries_[pos].second;
  }

  // Entry by position in iteration order; `i` must be below size().
  const value_type& entry_at(size_t i) const { return entries_[i]; }
  V& value_at(size_t i) { return entries_[i].second; }

  // Sets the value of `key`: appended when new, replaced in place otherwise. True when new.
  bool insert_or_assign(std::string key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return false;
    }
    append(std::move(key), std::move(value));
    return true;
  }

  // The value of `key`, appending `value` first when the key is new. True when new.
  std::pair<V*, bool> try_insert(std::string key, V value) {
    if (V* existing = find(key)) return {existing, false};
    append(std::move(key), std::move(value));
    return {&entries_.back().second, true};
  }

  // Removes `key`, keeping the order of the other entries. True when it was present.
  bool erase(std::string_view key) {
    const size_t pos = position(key);
    if (pos == kNone) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    rebuild_slots();
    return true;
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.entries_) {
      const V* other = b.find(key);
      if (other == nullptr || !(*other == value)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Up to this many entries, keys are compared in turn.
  static constexpr size_t kLinear = 16;

  static size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  size_t position(std::string_view key) const {
    if (!slots_) {
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) return i;
      }
      return kNone;
    }
    const std::vector<size_t>& slots = *slots_;
    const size_t mask = slots.size() - 1;
    for (size_t at = hash(key) & mask;; at = (at + 1) & mask) {
      const size_t slot = slots[at];
      if (slot == 0) return kNone;
      if (entries_[slot - 1].first == key) return slot - 1;
    }
  }

  // Enters the entry at `pos` into the table, which has room.
  void place(size_t pos) {
    std::vector<size_t>& slots = *slots_;
    const size_t mask = slots.size() - 1;
    size_t at = hash(entries_[pos].first) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = pos + 1;
  }

  // A table of at least twice as many slots as entries, or none for a small map.
  void rebuild_slots() {
    if (entries_.size() <= kLinear) {
      slots_.reset();
      return;
    }
    size_t n = 16;
    while (n < 2 * entries_.size()) n *= 2;
    if (slots_ && slots_->capacity() >= n) {
      // The table's own room: nothing to allocate, so an erasure cannot fail.
      slots_->assign(n, 0);
    } else {
      // Without a table the keys are compared in turn, so a failed allocation leaves a map
      // that still finds every key. The old table goes once the new one is made.
      const std::unique_ptr<std::vector<size_t>> old = std::move(slots_);
      slots_ = std::make_unique<std::vector<size_t>>(n, 0);
    }
    for (size_t i = 0; i < entries_.size(); ++i) place(i);
  }

  // Memory running out leaves the map without the entry.
  void append(std::string key, V value) {
    entries_.emplace_back(std::move(key), std::move(value));
    if (entries_.size() <= kLinear) return;
    if (!slots_ || slots_->size() < 2 * entries_.size()) {
      try {
        rebuild_slots();
      } catch (...) {
        // No table is left: the keys are compared in turn until the next rebuild.
        entries_.pop_back();
        throw;
      }
    } else {
      place(entries_.size() - 1);
    }
  }

  std::vector<value_type> entries_;
  // None for a small map (a map costs two words less so); otherwise a power-of-two table of
  // entry positions plus one (0 for a free slot), probed linearly from the key's hash.
  std::unique_ptr<std::vector<size_t>> slots_;
};

}  // namespace zerlo
