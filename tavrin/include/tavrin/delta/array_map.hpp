#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrin/layout.hpp"
#include "tavrin/name_map.hpp"

namespace tavrin::delta {

// Array entries by name, found through a hash index and kept in the order in which their
// names first entered the map; replacing an entry keeps its position.
class ArrayMap {
 public:
  // The entry named `name`, or null.
  ArrayMeta* find(std::string_view name);
  const ArrayMeta* find(std::string_view name) const;

  // Puts `meta` under its name: in place of an existing entry of that name, else at the end.
  void upsert(ArrayMeta meta);

  // Removes the entry named `name`, when there is one; the others keep their order.
  void erase(std::string_view name) noexcept;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The entries in order. Entries may be changed in place, but not renamed.
  std::vector<ArrayMeta>::iterator begin() { return entries_.begin(); }
  std::vector<ArrayMeta>::iterator end() { return entries_.end(); }
  std::vector<ArrayMeta>::const_iterator begin() const { return entries_.begin(); }
  std::vector<ArrayMeta>::const_iterator end() const { return entries_.end(); }

  // Hands over the entries in order, leaving the map empty.
  std::vector<ArrayMeta> take();

 private:
  std::vector<ArrayMeta> entries_;
  NameMap<size_t> index_;
};

}  // namespace tavrin::delta
