/*
 * Keeps, for each array, each global attribute and each attribute of an array, which rows declared
 * which type, and for arrays which codec, and answers what those declarations merge to. Each slot
 * groups its rows by value and caches a merged entry stamped with the index's epoch. Recording
 * widens the cached entry in place, while forgetting only stamps it stale, so the next read
 * refolds it from the rows left, in row order. The record methods undo their own partial work when
 * an allocation throws, and the per-row forget methods erase a slot once no row holds it.
 */
#include "zerlo/meta/type_index.hpp"

#include <algorithm>

namespace zerlo::meta {

namespace {

// Stands for no row: a fold given this as `except` leaves no row out, and a first row equal to it
// is passed over.
constexpr uint64_t kNoRow = UINT64_MAX;
// The epoch of a slot whose entry is to be folded from its rows when next used: the index's
// epoch never reaches it.
constexpr uint64_t kStale = UINT64_MAX;

// Turns a merged entry into what a declaring row may use. No slot gives nullopt. No declaring row,
// or only the caller's own when `self_declares`, gives no constraint. A failed widening gives a
// conflict, and otherwise the merged type is fixed. Example: one row declares Int32 and the caller
// is that row, so count 1 matches 1 and the name stays unconstrained.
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
void add_row(std::vector<TypeIndex::Rows<V>>& by_value, const V& value, uint64_t row) {
  for (auto& r : by_value) {
    if (r.value == value) {
      r.rows.insert(row);
      return;
    }
  }
  by_value.push_back(TypeIndex::Rows<V>{value, {}});
  by_value.back().rows.insert(row);
}

// False when `row` was not held under `value`.
template <typename V>
bool remove_row(std::vector<TypeIndex::Rows<V>>& by_value, const V& value, uint64_t row) noexcept {
  for (auto it = by_value.begin(); it != by_value.end(); ++it) {
    if (!(it->value == value)) continue;
    // A matching value that lacks the row reports false and leaves the group as it is; a group
    // left empty is erased, so no group is kept without rows.
    if (!it->rows.erase(row)) return false;
    if (it->rows.empty()) by_value.erase(it);
    return true;
  }
  return false;
}

// The first row of `r` other than `except`, or kNoRow.
template <typename V>
uint64_t first_row_except(const TypeIndex::Rows<V>& r, uint64_t except) {
  return r.rows.first_except(except);
}

// Adding every declaration in row order, but that of `except`. A type adds only at its first
// row: met again, it widens the merged type into itself and fails to widen only where it
// failed before.
MergedType row_fold(const std::vector<TypeIndex::Rows<tavrin::DType>>& types, uint64_t except) {
  std::vector<std::pair<uint64_t, const tavrin::DType*>> firsts;
  firsts.reserve(types.size());
  uint64_t count = 0;
  for (const auto& t : types) {
    // A type held only at `except` has no first row and adds nothing.
    const uint64_t first = first_row_except(t, except);
    count += t.rows.size();
    if (except != kNoRow && t.rows.contains(except)) --count;
    if (first != kNoRow) firsts.emplace_back(first, &t.value);
  }
  // Sorting the (row, type) pairs adds types in the order of their first rows, not in the order
  // their groups were made.
  std::sort(firsts.begin(), firsts.end());
  MergedType m;
  for (const auto& [row, dtype] : firsts) m.add(*dtype);
  // The count is of rows outside `except`, not of distinct types, and it replaces the one-per-type
  // count that add left. Example: Int8 at rows {0, 2} and UInt8 at {1}, except 2, gives count 2.
  m.count = count;
  return m;
}

// The codec of the first row.
Codec first_codec(const std::vector<TypeIndex::Rows<Codec>>& codecs, Codec otherwise) {
  // Takes the value of the group whose first row is lowest, or returns `otherwise` when there are
  // no groups. Example: A at {3, 5} and B at {1} gives B.
  uint64_t first = kNoRow;
  for (const auto& c : codecs) {
    if (c.rows.first() < first) {
      first = c.rows.first();
      otherwise = c.value;
    }
  }
  return otherwise;
}

}  // namespace

// Refolds the cached entry only when its stamp differs from the index's epoch. Entry and stamp
// change through a const slot, so a read may rebuild it.
const MergedType& TypeIndex::current(const AttrSlot& slot) const {
  if (slot.epoch != epoch_) {
    slot.entry = row_fold(slot.types, kNoRow);
    slot.epoch = epoch_;
  }
  return slot.entry;
}

// The same lazy refresh for an array's codec, taken from its lowest row.
Codec TypeIndex::current_codec(const ArraySlot& slot) const {
  if (slot.codec_epoch != epoch_) {
    slot.codec = first_codec(slot.codecs, slot.codec);
    slot.codec_epoch = epoch_;
  }
  return slot.codec;
}

// Widens the current entry by one more type instead of refolding. A stale entry is refolded and
// stamped by current() first, so the type joins an up-to-date entry.
void TypeIndex::add_to(AttrSlot& slot, uint64_t row, const tavrin::DType& dtype) {
  // The new entry is made aside and put in place last: memory running out changes nothing.
  MergedType next = current(slot);
  next.add(dtype);
  add_row(slot.types, dtype, row);
  slot.entry = std::move(next);
}

// Returns true once the slot holds no row at all, whether or not the row was found, so the caller
// erases the slot. A row not held under `dtype` leaves the entry untouched.
bool TypeIndex::forget_in(AttrSlot& slot, uint64_t row, const tavrin::DType& dtype) noexcept {
  if (!remove_row(slot.types, dtype, row)) return slot.types.empty();
  // Folded from the rows left when next used: forgetting allocates nothing.
  slot.epoch = kStale;
  return slot.types.empty();
}

// A new slot starts with an empty entry stamped current and with the incoming codec. The codec row
// goes in before the type row and is taken back if the type row fails, so both rows are held or
// neither is.
void TypeIndex::record_array(std::string_view name, uint64_t row, const tavrin::DType& dtype,
                             Codec codec) {
  auto it = arrays_.find(name);
  const bool added = it == arrays_.end();
  if (added) {
    it = arrays_.emplace(std::string(name), ArraySlot{}).first;
    it->second.typed.epoch = epoch_;
    it->second.codec = codec;
    it->second.codec_epoch = epoch_;
  }
  ArraySlot& slot = it->second;
  try {
    // Brings the cached codec up to date from the rows held before this one.
    current_codec(slot);
    add_row(slot.codecs, codec, row);
    try {
      add_to(slot.typed, row, dtype);
    } catch (...) {
      remove_row(slot.codecs, codec, row);
      throw;
    }
  } catch (...) {
    // Memory ran out: the index is as it was.
    if (added) arrays_.erase(it);
    throw;
  }
}

// A slot made here starts with an empty entry stamped current and is erased again if adding the
// row throws.
void TypeIndex::record_global_attr(std::string_view key, uint64_t row, const tavrin::DType& dtype) {
  auto it = global_attrs_.find(key);
  const bool added = it == global_attrs_.end();
  if (added) {
    it = global_attrs_.emplace(std::string(key), AttrSlot{}).first;
    it->second.epoch = epoch_;
  }
  try {
    add_to(it->second, row, dtype);
  } catch (...) {
    if (added) global_attrs_.erase(it);
    throw;
  }
}

// Undone level by level: a failure erases the inner slot if it was made here, then the outer map
// if that was made here, so no empty map is left behind.
void TypeIndex::record_array_attr(std::string_view array, std::string_view key, uint64_t row,
                                  const tavrin::DType& dtype) {
  auto outer = array_attrs_.find(array);
  const bool added_outer = outer == array_attrs_.end();
  if (added_outer) {
    outer = array_attrs_.emplace(std::string(array), Map<AttrSlot>{}).first;
  }
  try {
    auto it = outer->second.find(key);
    const bool added = it == outer->second.end();
    if (added) {
      it = outer->second.emplace(std::string(key), AttrSlot{}).first;
      it->second.epoch = epoch_;
    }
    try {
      add_to(it->second, row, dtype);
    } catch (...) {
      if (added) outer->second.erase(it);
      throw;
    }
  } catch (...) {
    if (added_outer) array_attrs_.erase(outer);
    throw;
  }
}

// The result of removing the codec row is not used. The slot goes only when no type row remains.
void TypeIndex::forget_array(std::string_view name, uint64_t row, const tavrin::DType& dtype,
                             Codec codec) {
  auto it = arrays_.find(name);
  if (it == arrays_.end()) return;
  ArraySlot& slot = it->second;
  remove_row(slot.codecs, codec, row);
  if (forget_in(slot.typed, row, dtype)) {
    arrays_.erase(it);
    return;
  }
  // The codec follows the row fold too: the first row's.
  slot.codec = first_codec(slot.codecs, slot.codec);
  slot.codec_epoch = epoch_;
}

namespace {

// Puts the entry `part` holds under `name` in place of the one `whole` holds; drops that one
// when `part` has none. Allocates nothing.
template <typename MapT>
void put_back(MapT& whole, MapT& part, std::string_view name) {
  const auto to = whole.find(name);
  // A name this index no longer holds stays absent.
  if (to == whole.end()) return;
  const auto from = part.find(name);
  if (from == part.end()) {
    whole.erase(to);
  } else {
    std::swap(to->second, from->second);
  }
}

}  // namespace

// Runs `forget` on a copy that holds only this array's slot and its attribute map, then puts the
// results back. The copy is made before anything here changes, so an exception from copying or
// from `forget` leaves this index as it was.
void TypeIndex::forget_array_entries(std::string_view name,
                                     const std::function<void(TypeIndex&)>& forget) {
  TypeIndex part;
  // Shares the epoch, so entries stamped current in the copy stay current once put back.
  part.epoch_ = epoch_;
  if (const auto it = arrays_.find(name); it != arrays_.end()) {
    part.arrays_.emplace(it->first, it->second);
  }
  if (const auto it = array_attrs_.find(name); it != array_attrs_.end()) {
    part.array_attrs_.emplace(it->first, it->second);
  }
  forget(part);
  // Forgetting adds no entry, so every entry of `part` has its place here already.
  put_back(arrays_, part.arrays_, name);
  put_back(array_attrs_, part.array_attrs_, name);
}

// Moves one row's codec from `from` to `to`. Nothing changes when the array is absent, the codecs
// are equal or the row is not held under `from`.
void TypeIndex::recodec_array(std::string_view name, uint64_t row, Codec from, Codec to) {
  ArraySlot* slot = find_in(arrays_, name);
  if (slot == nullptr || from == to) return;
  current_codec(*slot);
  // Added first and removed last, which allocates nothing: memory running out changes nothing.
  bool held = false;
  for (const auto& r : slot->codecs) held = held || (r.value == from && r.rows.contains(row));
  if (!held) return;
  add_row(slot->codecs, to, row);
  remove_row(slot->codecs, from, row);
}

void TypeIndex::forget_global_attr(std::string_view key, uint64_t row, const tavrin::DType& dtype) {
  auto it = global_attrs_.find(key);
  if (it == global_attrs_.end()) return;
  if (forget_in(it->second, row, dtype)) global_attrs_.erase(it);
}

// Erases the attribute slot once no row holds it, then the array's map once it holds no attribute.
void TypeIndex::forget_array_attr(std::string_view array, std::string_view key, uint64_t row,
                                  const tavrin::DType& dtype) {
  auto outer = array_attrs_.find(array);
  if (outer == array_attrs_.end()) return;
  auto it = outer->second.find(key);
  if (it == outer->second.end()) return;
  if (forget_in(it->second, row, dtype)) {
    outer->second.erase(it);
    if (outer->second.empty()) array_attrs_.erase(outer);
  }
}

const TypeIndex::ArraySlot* TypeIndex::array_slot(std::string_view name) const {
  return find_in(arrays_, name);
}

const TypeIndex::AttrSlot* TypeIndex::global_slot(std::string_view key) const {
  return find_in(global_attrs_, key);
}

const TypeIndex::AttrSlot* TypeIndex::array_attr_slot(std::string_view array,
                                                      std::string_view key) const {
  const Map<AttrSlot>* inner = find_in(array_attrs_, array);
  return inner == nullptr ? nullptr : find_in(*inner, key);
}

// `self_declares` says the caller's own row is among those counted, so its own declaration does
// not constrain it.
std::optional<TypeConstraint> TypeIndex::array_constraint(std::string_view name,
                                                          bool self_declares) const {
  const ArraySlot* slot = array_slot(name);
  return constraint_of(slot == nullptr ? nullptr : &current(slot->typed), self_declares);
}

std::optional<TypeConstraint> TypeIndex::global_attr_constraint(std::string_view key,
                                                                bool self_declares) const {
  const AttrSlot* slot = global_slot(key);
  return constraint_of(slot == nullptr ? nullptr : &current(*slot), self_declares);
}

std::optional<TypeConstraint> TypeIndex::array_attr_constraint(std::string_view array,
                                                               std::string_view key,
                                                               bool self_declares) const {
  const AttrSlot* slot = array_attr_slot(array, key);
  return constraint_of(slot == nullptr ? nullptr : &current(*slot), self_declares);
}

// Folds every row but `except` afresh without touching the cache, and returns only the type. It is
// nullopt when no other row declares one; on a conflict it is the type the successful widenings
// reached.
std::optional<tavrin::DType> TypeIndex::array_fold_except(std::string_view name,
                                                          uint64_t except) const {
  const ArraySlot* slot = array_slot(name);
  if (slot == nullptr) return std::nullopt;
  return row_fold(slot->typed.types, except).dtype;
}

std::optional<tavrin::DType> TypeIndex::global_attr_fold_except(std::string_view key,
                                                                uint64_t except) const {
  const AttrSlot* slot = global_slot(key);
  if (slot == nullptr) return std::nullopt;
  return row_fold(slot->types, except).dtype;
}

std::optional<tavrin::DType> TypeIndex::array_attr_fold_except(std::string_view array,
                                                               std::string_view key,
                                                               uint64_t except) const {
  const AttrSlot* slot = array_attr_slot(array, key);
  if (slot == nullptr) return std::nullopt;
  return row_fold(slot->types, except).dtype;
}

// Fills the slot's `shown` field with the current type and codec and returns its address, so the
// result is overwritten by the next call for the same name and lasts only as long as the slot.
const ArrayEntry* TypeIndex::array_entry(std::string_view name) const {
  const ArraySlot* slot = array_slot(name);
  if (slot == nullptr) return nullptr;
  const Codec codec = current_codec(*slot);
  slot->shown = ArrayEntry{current(slot->typed), codec};
  return &slot->shown;
}

const MergedType* TypeIndex::global_attr_entry(std::string_view key) const {
  const AttrSlot* slot = global_slot(key);
  return slot == nullptr ? nullptr : &current(*slot);
}

const MergedType* TypeIndex::array_attr_entry(std::string_view array, std::string_view key) const {
  const AttrSlot* slot = array_attr_slot(array, key);
  return slot == nullptr ? nullptr : &current(*slot);
}

}  // namespace zerlo::meta
