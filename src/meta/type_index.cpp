#include "zerlo/meta/type_index.hpp"

namespace zerlo::meta {

namespace {

std::optional<TypeConstraint> constraint_of(const MergedType* m, bool self_declares) {
  if (m == nullptr) return std::nullopt;
  if (m->count == (self_declares ? 1u : 0u)) return TypeConstraint::unconstrained();
  if (m->conflict) return TypeConstraint::conflict();
  if (!m->dtype) return TypeConstraint::unconstrained();
  return TypeConstraint::fixed(*m->dtype);
}

template <typename MapT>
auto* find_in(MapT& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

template <typename V>
void count_in(std::vector<std::pair<V, uint64_t>>& tally, const V& value) {
  for (auto& [v, n] : tally) {
    if (v == value) {
      ++n;
      return;
    }
  }
  tally.emplace_back(value, 1);
}

template <typename V>
void uncount_in(std::vector<std::pair<V, uint64_t>>& tally, const V& value) {
  for (auto it = tally.begin(); it != tally.end(); ++it) {
    if (it->first == value) {
      if (--it->second == 0) tally.erase(it);
      return;
    }
  }
}

// The entry of `count` declarations of the one type `dtype`, as adding them gives.
MergedType uniform(const tavrin::DType& dtype, uint64_t count) {
  MergedType m;
  m.dtype = dtype;
  m.count = count;
  return m;
}

// Forgets one declaration of `dtype` behind `slot`: false when the rest need a refold.
template <typename Slot>
bool forget_type(Slot& slot, MergedType& merged, const tavrin::DType& dtype) {
  uncount_in(slot.types, dtype);
  merged.count = merged.count == 0 ? 0 : merged.count - 1;
  if (slot.types.size() != 1) return slot.types.empty();
  merged = uniform(slot.types.front().first, slot.types.front().second);
  return true;
}

}  // namespace

void TypeIndex::record_array(std::string_view name, const tavrin::DType& dtype, Codec codec) {
  auto it = arrays_.find(name);
  if (it == arrays_.end()) {
    it = arrays_.emplace(std::string(name), ArraySlot{ArrayEntry{{}, codec}, {}, {}}).first;
  }
  it->second.entry.merged.add(dtype);
  count_in(it->second.types, dtype);
  count_in(it->second.codecs, codec);
}

void TypeIndex::record_global_attr(std::string_view key, const tavrin::DType& dtype) {
  auto it = global_attrs_.find(key);
  if (it == global_attrs_.end()) it = global_attrs_.emplace(std::string(key), AttrSlot{}).first;
  it->second.entry.add(dtype);
  count_in(it->second.types, dtype);
}

void TypeIndex::record_array_attr(std::string_view array, std::string_view key,
                                  const tavrin::DType& dtype) {
  auto outer = array_attrs_.find(array);
  if (outer == array_attrs_.end()) {
    outer = array_attrs_.emplace(std::string(array), Map<AttrSlot>{}).first;
  }
  auto it = outer->second.find(key);
  if (it == outer->second.end()) it = outer->second.emplace(std::string(key), AttrSlot{}).first;
  it->second.entry.add(dtype);
  count_in(it->second.types, dtype);
}

bool TypeIndex::forget_array(std::string_view name, const tavrin::DType& dtype, Codec codec) {
  auto it = arrays_.find(name);
  if (it == arrays_.end()) return true;
  ArraySlot& slot = it->second;
  uncount_in(slot.codecs, codec);
  const bool settled = forget_type(slot, slot.entry.merged, dtype);
  if (slot.types.empty()) {
    arrays_.erase(it);
    return true;
  }
  if (slot.codecs.size() == 1) slot.entry.codec = slot.codecs.front().first;
  return settled && slot.codecs.size() == 1;
}

bool TypeIndex::forget_global_attr(std::string_view key, const tavrin::DType& dtype) {
  auto it = global_attrs_.find(key);
  if (it == global_attrs_.end()) return true;
  const bool settled = forget_type(it->second, it->second.entry, dtype);
  if (it->second.types.empty()) global_attrs_.erase(it);
  return settled;
}

bool TypeIndex::forget_array_attr(std::string_view array, std::string_view key,
                                  const tavrin::DType& dtype) {
  auto outer = array_attrs_.find(array);
  if (outer == array_attrs_.end()) return true;
  auto it = outer->second.find(key);
  if (it == outer->second.end()) return true;
  const bool settled = forget_type(it->second, it->second.entry, dtype);
  if (it->second.types.empty()) {
    outer->second.erase(it);
    if (outer->second.empty()) array_attrs_.erase(outer);
  }
  return settled;
}

void TypeIndex::set_array(std::string_view name, ArrayEntry entry) {
  if (ArraySlot* slot = find_in(arrays_, name)) slot->entry = std::move(entry);
}

void TypeIndex::set_global_attr(std::string_view key, MergedType merged) {
  if (AttrSlot* slot = find_in(global_attrs_, key)) slot->entry = std::move(merged);
}

void TypeIndex::set_array_attr(std::string_view array, std::string_view key, MergedType merged) {
  Map<AttrSlot>* inner = find_in(array_attrs_, array);
  if (inner == nullptr) return;
  if (AttrSlot* slot = find_in(*inner, key)) slot->entry = std::move(merged);
}

std::optional<TypeConstraint> TypeIndex::array_constraint(std::string_view name,
                                                          bool self_declares) const {
  const ArrayEntry* e = array_entry(name);
  return constraint_of(e == nullptr ? nullptr : &e->merged, self_declares);
}

std::optional<TypeConstraint> TypeIndex::global_attr_constraint(std::string_view key,
                                                                bool self_declares) const {
  return constraint_of(global_attr_entry(key), self_declares);
}

std::optional<TypeConstraint> TypeIndex::array_attr_constraint(std::string_view array,
                                                               std::string_view key,
                                                               bool self_declares) const {
  return constraint_of(array_attr_entry(array, key), self_declares);
}

const ArrayEntry* TypeIndex::array_entry(std::string_view name) const {
  const ArraySlot* slot = find_in(arrays_, name);
  return slot == nullptr ? nullptr : &slot->entry;
}

const MergedType* TypeIndex::global_attr_entry(std::string_view key) const {
  const AttrSlot* slot = find_in(global_attrs_, key);
  return slot == nullptr ? nullptr : &slot->entry;
}

const MergedType* TypeIndex::array_attr_entry(std::string_view array, std::string_view key) const {
  const Map<AttrSlot>* inner = find_in(array_attrs_, array);
  if (inner == nullptr) return nullptr;
  const AttrSlot* slot = find_in(*inner, key);
  return slot == nullptr ? nullptr : &slot->entry;
}

}  // namespace zerlo::meta
