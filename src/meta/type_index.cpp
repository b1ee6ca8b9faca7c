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

}  // namespace

void TypeIndex::record_array(std::string_view name, const tavrin::DType& dtype, Codec codec) {
  auto it = arrays_.find(name);
  if (it == arrays_.end()) it = arrays_.emplace(std::string(name), ArrayEntry{{}, codec}).first;
  it->second.merged.add(dtype);
}

void TypeIndex::record_global_attr(std::string_view key, const tavrin::DType& dtype) {
  auto it = global_attrs_.find(key);
  if (it == global_attrs_.end()) it = global_attrs_.emplace(std::string(key), MergedType{}).first;
  it->second.add(dtype);
}

void TypeIndex::record_array_attr(std::string_view array, std::string_view key,
                                  const tavrin::DType& dtype) {
  auto outer = array_attrs_.find(array);
  if (outer == array_attrs_.end()) {
    outer = array_attrs_.emplace(std::string(array), Map<MergedType>{}).first;
  }
  auto it = outer->second.find(key);
  if (it == outer->second.end()) it = outer->second.emplace(std::string(key), MergedType{}).first;
  it->second.add(dtype);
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
  return find_in(arrays_, name);
}

const MergedType* TypeIndex::global_attr_entry(std::string_view key) const {
  return find_in(global_attrs_, key);
}

const MergedType* TypeIndex::array_attr_entry(std::string_view array, std::string_view key) const {
  const Map<MergedType>* inner = find_in(array_attrs_, array);
  return inner == nullptr ? nullptr : find_in(*inner, key);
}

}  // namespace zerlo::meta
