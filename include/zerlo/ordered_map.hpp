#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zerlo {

// A map from exact UTF-8 string keys to values that iterates in first-insertion order.
// Replacing a value keeps its key's place; erasing keeps the order of the rest. Equality
// compares contents regardless of order.
template <typename V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    index_.clear();
  }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  std::optional<size_t> index_of(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  // The value of `key`, or null.
  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  V* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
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
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    size_t pos = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    for (size_t i = pos; i < entries_.size(); ++i) index_[entries_[i].first] = i;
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
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void append(std::string key, V value) {
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
  }

  std::vector<value_type> entries_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

}  // namespace zerlo
