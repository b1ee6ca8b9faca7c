#include "tavrin/delta/array_map.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace tavrin::delta {

ArrayMeta* ArrayMap::find(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

const ArrayMeta* ArrayMap::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

void ArrayMap::upsert(ArrayMeta meta) {
  if (auto it = index_.find(meta.name); it != index_.end()) {
    entries_[it->second] = std::move(meta);
    return;
  }
  // Room is made by doubling (push_back's own growth, done ahead so that nothing after the
  // index entry can throw): an exact reserve would move every entry on each new name.
  if (entries_.size() == entries_.capacity()) {
    entries_.reserve(std::max<size_t>(8, entries_.size() * 2));
  }
  index_.emplace(meta.name, entries_.size());
  entries_.push_back(std::move(meta));  // cannot throw after the reserve
}

static_assert(std::is_nothrow_move_assignable_v<ArrayMeta>, "erase() must not throw");

void ArrayMap::erase(std::string_view name) noexcept {
  auto it = index_.find(name);
  if (it == index_.end()) return;
  const size_t at = it->second;
  index_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  for (auto& [key, position] : index_) {
    if (position > at) --position;
  }
}

std::vector<ArrayMeta> ArrayMap::take() {
  index_.clear();
  return std::exchange(entries_, {});
}

}  // namespace tavrin::delta
