/*
 * Keeps the store's catalogue of datasets as an ordered map from name to a shared schema,
 * addressed by row. live_ holds one flag per row: a false flag is a tombstone whose row number
 * stays reserved, and live_count_ counts the true flags. type_index_ is built from the live rows
 * only and answers codec and type queries for arrays and attributes. Schemas are shared
 * copy-on-write: own_schema copies one that is also held elsewhere before it is changed, and
 * seal_dataset makes equal schemas share one object through schema_pool_, keyed by schema_hash.
 * The record and unrecord methods keep the rows and the index in step and undo partial work when
 * something throws.
 */
#include "zerlo/meta/store_meta.hpp"

#include <functional>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "zerlo/error.hpp"
#include "zerlo/meta/schema_hash.hpp"
#include "zerlo/meta/widen.hpp"

namespace zerlo::meta {

namespace {

using error::Error;

// The type index over the rows of `datasets` that `live` flags, in row order.
TypeIndex index_of(const OrderedMap<std::shared_ptr<DatasetSchema>>& datasets,
                   const std::vector<bool>& live) {
  // Tombstoned rows contribute nothing, so the index reflects live datasets only.
  TypeIndex index;
  for (size_t row = 0; row < datasets.size(); ++row) {
    if (!live[row]) continue;
    const DatasetSchema& s = *datasets.entry_at(row).second;
    for (const auto& [name, a] : s.arrays) index.record_array(name, row, a.dtype, a.codec);
    for (const auto& [key, t] : s.global_attrs) index.record_global_attr(key, row, t);
    for (const auto& [array, attrs] : s.array_attrs) {
      for (const auto& [key, t] : attrs) index.record_array_attr(array, key, row, t);
    }
  }
  return index;
}

template <typename Fold>
std::optional<tavrin::DType> resolve(const std::optional<TypeConstraint>& c, Fold fold) {
  // No constraint, or an unconstrained one, gives no type. A fixed constraint gives its dtype. A
  // conflict is settled by calling fold, which is evaluated only in that case.
  if (!c) return std::nullopt;
  switch (c->kind) {
    case TypeConstraint::Kind::Unconstrained:
      return std::nullopt;
    case TypeConstraint::Kind::Fixed:
      return c->dtype;
    case TypeConstraint::Kind::Conflict:
      return fold();
  }
  // Reached only for a kind value outside the enumerators handled above.
  return std::nullopt;
}

const tavrin::DType* array_attr_type(const DatasetSchema& s, std::string_view array,
                                     std::string_view key) {
  // Null when either the array or the key is missing.
  const AttrTypes* inner = s.array_attrs.find(array);
  return inner == nullptr ? nullptr : inner->find(key);
}

}  // namespace

StoreMeta::StoreMeta(Codec codec) : codec_(codec) {}

StoreMeta StoreMeta::from_loaded(
    uint32_t version, Codec codec, uint64_t meta_epoch,
    OrderedMap<std::shared_ptr<DatasetSchema>> datasets, std::vector<bool> live,
    std::optional<std::map<std::string, uint32_t>> committed_sidecars) {
  // The flags must line up with the rows one to one; everything else here indexes live_ by row.
  if (live.size() != datasets.size()) {
    throw Error::internal("catalogue of " + std::to_string(datasets.size()) + " rows given " +
                          std::to_string(live.size()) + " live flags");
  }
  StoreMeta meta(codec);
  meta.version_ = version;
  meta.meta_epoch_ = meta_epoch;
  meta.datasets_ = std::move(datasets);
  meta.live_ = std::move(live);
  for (bool l : meta.live_) meta.live_count_ += l ? 1 : 0;
  meta.committed_sidecars_ = std::move(committed_sidecars);
  {
    // Given back before the index is built, so the two are never held at once.
    std::unordered_set<const DatasetSchema*> seen;
    // One schema object can sit in several rows, so the seen set keeps a single pool entry per
    // object. The pool can hold several entries under one hash.
    for (size_t row = 0; row < meta.datasets_.size(); ++row) {
      const std::shared_ptr<DatasetSchema>& schema = meta.datasets_.entry_at(row).second;
      if (!seen.insert(schema.get()).second) continue;
      meta.schema_pool_.emplace(schema_hash(*schema), schema);
    }
  }
  // The index is built last, from the rows and flags as now held.
  meta.rebuild_index();
  return meta;
}

std::optional<uint32_t> StoreMeta::committed_sidecar(std::string_view array) const {
  // With no sidecar map at all, the answer is empty; once the map exists, an array missing from it
  // reads as 0.
  if (!committed_sidecars_) return std::nullopt;
  const auto found = committed_sidecars_->find(std::string(array));
  return found == committed_sidecars_->end() ? 0 : found->second;
}

void StoreMeta::record_committed_sidecar(std::string_view array, uint32_t n) {
  // The first recording creates the map, which changes absent arrays from empty to 0 in
  // committed_sidecar.
  if (!committed_sidecars_) committed_sidecars_.emplace();
  (*committed_sidecars_)[std::string(array)] = n;
}

std::optional<StoreMeta::RecordedBase> StoreMeta::recorded_base(std::string_view array) const {
  const auto found = recorded_bases_.find(std::string(array));
  if (found == recorded_bases_.end()) return std::nullopt;
  return found->second;
}

void StoreMeta::record_base(std::string_view array, std::string tag) {
  // An empty tag removes the array's entry.
  if (tag.empty()) {
    recorded_bases_.erase(std::string(array));
    return;
  }
  RecordedBase& entry = recorded_bases_[std::string(array)];
  // A repeated tag keeps the whole entry, including any compaction data; a new tag starts over as
  // {tag, empty, 0}.
  if (entry.tag != tag) entry = RecordedBase{std::move(tag), {}, 0};
}

void StoreMeta::record_compacted_base(std::string_view array, std::string tag, uint32_t through) {
  const auto found = recorded_bases_.find(std::string(array));
  // With no prior entry, or an empty tag, there is no previous tag to keep, so the plain rule
  // applies.
  if (found == recorded_bases_.end() || tag.empty()) {
    record_base(array, std::move(tag));
    return;
  }
  // The previous tag is moved into the new entry while the new entry is built, before the
  // assignment replaces it.
  found->second = RecordedBase{std::move(tag), std::move(found->second.tag), through};
}

void StoreMeta::set_recorded_base(std::string_view array, RecordedBase entry) {
  // The same empty-tag rule as record_base: the entry is erased rather than stored.
  if (entry.tag.empty()) {
    recorded_bases_.erase(std::string(array));
  } else {
    recorded_bases_.insert_or_assign(std::string(array), std::move(entry));
  }
}

uint64_t StoreMeta::add_dataset(std::string_view name) {
  // A name seen before keeps its row number, live or tombstoned, and starts again from an empty
  // schema.
  if (std::optional<size_t> row = datasets_.index_of(name)) {
    // A tombstone holds nothing in the type index; a live row gives up its declarations.
    std::shared_ptr<DatasetSchema> before =
        std::exchange(datasets_.value_at(*row), std::make_shared<DatasetSchema>());
    const bool was_live = live_[*row];
    live_[*row] = true;
    if (!was_live) ++live_count_;
    // The old schema's entries are taken out of the index; the new empty schema adds none.
    if (was_live) forget_declarations(*row, *before);
    return *row;
  }
  // A new name is appended as the last row.
  return push_new(std::string(name), DatasetSchema{});
}

std::shared_ptr<DatasetSchema> StoreMeta::tombstoned_schema(std::string_view name) const {
  const std::optional<size_t> row = datasets_.index_of(name);
  // A schema is returned only for a tombstoned row; a live or unknown name gives null.
  if (!row || live_[*row]) return nullptr;
  return datasets_.entry_at(*row).second;
}

void StoreMeta::take_back_dataset(std::string_view name,
                                  std::shared_ptr<DatasetSchema> before) noexcept {
  const std::optional<size_t> row = datasets_.index_of(name);
  // An unknown or already tombstoned name is left as it is.
  if (!row || !live_[*row]) return;
  live_[*row] = false;
  --live_count_;
  if (before) {
    datasets_.value_at(*row) = std::move(before);
  } else if (*row + 1 == datasets_.size()) {
    // The erasure of the last entry keeps the map's table, which has room: nothing to allocate.
    try {
      datasets_.erase(name);
      live_.pop_back();
    } catch (...) {
      // The map is as it was: the row stays tombstoned.
    }
  }
}

uint64_t StoreMeta::push_new(std::string name, DatasetSchema schema) {
  if (datasets_.contains(name)) throw Error::internal("dataset row already exists: " + name);
  // Room first, so that the row and its flag are added together or not at all.
  if (live_.size() == live_.capacity()) live_.reserve(2 * live_.capacity() + 64);
  datasets_.insert_or_assign(std::move(name), std::make_shared<DatasetSchema>(std::move(schema)));
  live_.push_back(true);
  ++live_count_;
  // The new row is always the last one.
  return datasets_.size() - 1;
}

SchemaRef StoreMeta::unrecord_dataset(std::string_view name) {
  // Only a live row can be unrecorded; otherwise null is returned and nothing changes.
  std::optional<size_t> row = live_row(name);
  if (!row) return nullptr;
  live_[*row] = false;
  --live_count_;
  const SchemaRef schema = datasets_.entry_at(*row).second;
  try {
    forget_declarations(*row, *schema);
  } catch (...) {
    // Memory ran out part way: the row stays live and the index is made whole again.
    live_[*row] = true;
    ++live_count_;
    rebuild_index();
    throw;
  }
  return schema;
}

// Undoes the record calls that index_of makes for this row, one for each array, global attribute
// and array attribute.
void StoreMeta::forget_declarations(uint64_t row, const DatasetSchema& s) {
  for (const auto& [name, a] : s.arrays) type_index_.forget_array(name, row, a.dtype, a.codec);
  for (const auto& [key, t] : s.global_attrs) type_index_.forget_global_attr(key, row, t);
  for (const auto& [array, attrs] : s.array_attrs) {
    for (const auto& [key, t] : attrs) type_index_.forget_array_attr(array, key, row, t);
  }
}

void StoreMeta::drop_tombstones() {
  // With no tombstones there is nothing to drop, and row numbers stay as they are.
  if (live_count_ == live_.size()) return;
  // Everything new is made before anything changes: memory running out leaves the catalogue
  // as it was.
  OrderedMap<std::shared_ptr<DatasetSchema>> kept;
  for (size_t row = 0; row < datasets_.size(); ++row) {
    if (!live_[row]) continue;
    const auto& [name, schema] = datasets_.entry_at(row);
    // Kept rows are renumbered in order: live a, tombstoned b and live c become a at 0 and c at 1,
    // so row numbers held elsewhere go stale.
    kept.insert_or_assign(name, schema);
  }
  std::vector<bool> live(kept.size(), true);
  TypeIndex index = index_of(kept, live);
  datasets_ = std::move(kept);
  live_ = std::move(live);
  live_count_ = live_.size();
  type_index_ = std::move(index);
  // Runs after datasets_ is replaced, so schemas used only by dropped rows are now held by the
  // pool alone and are released.
  prune_schema_pool();
}

StoreMeta::Rows StoreMeta::rows() const {
  // Taken with restore_rows, this lets a caller return rows, flags, count, index and pool to an
  // earlier state together.
  return Rows{datasets_, live_, live_count_, type_index_, schema_pool_};
}

void StoreMeta::restore_rows(Rows rows) noexcept {
  datasets_ = std::move(rows.datasets);
  live_ = std::move(rows.live);
  live_count_ = rows.live_count;
  type_index_ = std::move(rows.type_index);
  schema_pool_ = std::move(rows.schema_pool);
}

void StoreMeta::prune_schema_pool() {
  // A use count below 2 means the pool holds the only reference.
  std::erase_if(schema_pool_, [](const auto& pooled) { return pooled.second.use_count() < 2; });
}

std::optional<size_t> StoreMeta::live_row(std::string_view name) const {
  std::optional<size_t> row = datasets_.index_of(name);
  if (row && live_[*row]) return row;
  return std::nullopt;
}

size_t StoreMeta::require_live(std::string_view dataset) const {
  std::optional<size_t> row = live_row(dataset);
  if (!row) throw Error::dataset_not_found(std::string(dataset));
  return *row;
}

DatasetSchema& StoreMeta::own_schema(size_t row) {
  std::shared_ptr<DatasetSchema>& schema = datasets_.value_at(row);
  // Copy-on-write: a schema also held by the pool, another row or a caller is copied, so those
  // holders never see the change.
  if (schema.use_count() > 1) schema = std::make_shared<DatasetSchema>(*schema);
  return *schema;
}

DatasetSchema& StoreMeta::schema_mut(std::string_view dataset) {
  return own_schema(require_live(dataset));
}

// The recordings below change the catalogue wholly or not at all: the type index is changed
// by steps that either succeed or change nothing (a new declaration first, the one it replaces
// forgotten last, which allocates nothing), and an entry added to a schema goes again when the
// index cannot take it.

void StoreMeta::record_array(std::string_view dataset, std::string_view array, ArraySchema schema) {
  const size_t row = require_live(dataset);
  // The same declaration again changes nothing, and copies no shared schema.
  const ArraySchema* same = datasets_.entry_at(row).second->arrays.find(array);
  if (same != nullptr && *same == schema) return;
  DatasetSchema& s = own_schema(row);
  if (ArraySchema* existing = s.arrays.find(array)) {
    // A changed dtype affects type folding; a changed codec alone is handled with a lighter codec
    // update.
    if (!(existing->dtype == schema.dtype)) {
      // A changed type: every entry becomes what a rebuild from the rows gives. The name's
      // entries are changed on a copy put in place whole.
      type_index_.forget_array_entries(array, [&](TypeIndex& index) {
        index.forget_array(array, row, existing->dtype, existing->codec);
        index.record_array(array, row, schema.dtype, schema.codec);
      });
      type_index_.refold_all();
    } else {
      type_index_.recodec_array(array, row, existing->codec, schema.codec);
    }
    *existing = std::move(schema);
    return;
  }
  // The new entry is inserted before the index records it, so a failure has only this insert to
  // undo.
  const ArraySchema& added = *s.arrays.try_insert(std::string(array), std::move(schema)).first;
  try {
    type_index_.record_array(array, row, added.dtype, added.codec);
  } catch (...) {
    // Memory ran out: the array is not declared.
    s.arrays.erase(array);
    throw;
  }
}

void StoreMeta::record_global_attr(std::string_view dataset, std::string_view key,
                                   tavrin::DType dtype) {
  const size_t row = require_live(dataset);
  const tavrin::DType* same = datasets_.entry_at(row).second->global_attrs.find(key);
  if (same != nullptr && *same == dtype) return;
  DatasetSchema& s = own_schema(row);
  if (tavrin::DType* existing = s.global_attrs.find(key)) {
    // existing still holds the old type here, so it must be forgotten before being overwritten
    // below.
    type_index_.record_global_attr(key, row, dtype);
    type_index_.forget_global_attr(key, row, *existing);
    type_index_.refold_all();
    *existing = std::move(dtype);
    return;
  }
  const tavrin::DType& added = *s.global_attrs.try_insert(std::string(key), std::move(dtype)).first;
  try {
    type_index_.record_global_attr(key, row, added);
  } catch (...) {
    s.global_attrs.erase(key);
    throw;
  }
}

void StoreMeta::record_array_attr(std::string_view dataset, std::string_view array,
                                  std::string_view key, tavrin::DType dtype) {
  const size_t row = require_live(dataset);
  const AttrTypes* had = datasets_.entry_at(row).second->array_attrs.find(array);
  const tavrin::DType* same = had == nullptr ? nullptr : had->find(key);
  if (same != nullptr && *same == dtype) return;
  DatasetSchema& s = own_schema(row);
  if (AttrTypes* inner = s.array_attrs.find(array)) {
    // An array map that lacks the key falls through to the insertion path with that map.
    if (tavrin::DType* existing = inner->find(key)) {
      type_index_.record_array_attr(array, key, row, dtype);
      type_index_.forget_array_attr(array, key, row, *existing);
      type_index_.refold_all();
      *existing = std::move(dtype);
      return;
    }
  }
  // new_array records whether this call created the inner map, so a failure removes only a map
  // made here and never one already holding other keys.
  const auto [inner, new_array] = s.array_attrs.try_insert(std::string(array), AttrTypes{});
  try {
    const tavrin::DType& added = *inner->try_insert(std::string(key), std::move(dtype)).first;
    try {
      type_index_.record_array_attr(array, key, row, added);
    } catch (...) {
      inner->erase(key);
      throw;
    }
  } catch (...) {
    if (new_array) s.array_attrs.erase(array);
    throw;
  }
}

void StoreMeta::restore_global_attr(std::string_view dataset, std::string_view key,
                                    const std::optional<tavrin::DType>& before) {
  // Undoes an attribute change on a dataset that is still live: a prior type is declared again,
  // and no prior type means the key is removed.
  if (!is_live(dataset)) return;
  if (before) {
    record_global_attr(dataset, key, *before);
    return;
  }
  const size_t row = require_live(dataset);
  // A key that is already missing returns before own_schema, so no copy is made.
  if (datasets_.entry_at(row).second->global_attrs.find(key) == nullptr) return;
  DatasetSchema& s = own_schema(row);
  type_index_.forget_global_attr(key, row, *s.global_attrs.find(key));
  s.global_attrs.erase(key);
  type_index_.refold_all();
}

void StoreMeta::restore_array_attr(std::string_view dataset, std::string_view array,
                                   std::string_view key,
                                   const std::optional<tavrin::DType>& before) {
  if (!is_live(dataset)) return;
  if (before) {
    record_array_attr(dataset, array, key, *before);
    return;
  }
  const size_t row = require_live(dataset);
  if (datasets_.entry_at(row).second->array_attrs.find(array) == nullptr) return;
  DatasetSchema& s = own_schema(row);
  AttrTypes& inner = *s.array_attrs.find(array);
  if (const tavrin::DType* t = inner.find(key)) {
    type_index_.forget_array_attr(array, key, row, *t);
    inner.erase(key);
  }
  // An emptied inner map is removed, so array_attrs keeps no empty entry for the array.
  if (inner.empty()) s.array_attrs.erase(array);
  type_index_.refold_all();
}

void StoreMeta::unrecord_array(std::string_view dataset, std::string_view array) {
  const size_t row = require_live(dataset);
  const DatasetSchema& current = *datasets_.entry_at(row).second;
  // Checks both maps, because attributes can be declared for an array that the dataset does not
  // declare.
  if (current.arrays.find(array) == nullptr && current.array_attrs.find(array) == nullptr) {
    // Nothing to remove, yet every entry still becomes its row fold, as promised.
    type_index_.refold_all();
    return;
  }
  // Copies are changed and then swapped in: memory running out leaves the catalogue as it was.
  // Only the row's schema and the name's own entries are copied, whatever the store holds.
  auto schema = std::make_shared<DatasetSchema>(current);
  schema->arrays.erase(array);
  schema->array_attrs.erase(array);
  type_index_.forget_array_entries(array, [&](TypeIndex& index) {
    if (const ArraySchema* a = current.arrays.find(array)) {
      index.forget_array(array, row, a->dtype, a->codec);
    }
    if (const AttrTypes* attrs = current.array_attrs.find(array)) {
      for (const auto& [key, t] : *attrs) index.forget_array_attr(array, key, row, t);
    }
  });
  // Nothing below can fail. Every entry becomes what a rebuild from the rows gives.
  type_index_.refold_all();
  datasets_.value_at(row) = std::move(schema);
}

void StoreMeta::seal_dataset(std::string_view dataset) {
  // Uses index_of rather than live_row, so tombstoned rows can be sealed too.
  std::optional<size_t> row = datasets_.index_of(dataset);
  if (!row) return;
  std::shared_ptr<DatasetSchema>& schema = datasets_.value_at(*row);
  // A schema that is already shared, whether pooled or held by another row or a caller, is left as
  // it is.
  if (schema.use_count() > 1) return;
  const uint64_t hash = schema_hash(*schema);
  auto [first, last] = schema_pool_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    // Full equality is checked because different schemas can share a hash.
    if (*it->second == *schema) {
      schema = it->second;
      return;
    }
  }
  // Without an equal match, this schema becomes the pooled copy that later equal schemas are
  // pointed at.
  schema_pool_.emplace(hash, schema);
}

void StoreMeta::rebuild_index() { type_index_ = index_of(datasets_, live_); }

bool StoreMeta::is_live(std::string_view name) const { return live_row(name).has_value(); }

std::optional<uint64_t> StoreMeta::live_ordinal(std::string_view name) const {
  std::optional<size_t> row = live_row(name);
  if (!row) return std::nullopt;
  return *row;
}

SchemaRef StoreMeta::live_schema(std::string_view name) const {
  std::optional<size_t> row = live_row(name);
  if (!row) return nullptr;
  return datasets_.entry_at(*row).second;
}

// Tombstones take an empty slot, so each position in the result equals its row number.
std::vector<std::optional<std::string>> StoreMeta::names_by_row() const {
  std::vector<std::optional<std::string>> out;
  out.reserve(datasets_.size());
  for (size_t row = 0; row < datasets_.size(); ++row) {
    if (live_[row]) {
      out.emplace_back(datasets_.entry_at(row).first);
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::vector<std::string> StoreMeta::live_names() const {
  std::vector<std::string> out;
  for (size_t row = 0; row < datasets_.size(); ++row) {
    if (live_[row]) out.push_back(datasets_.entry_at(row).first);
  }
  return out;
}

std::vector<std::tuple<uint64_t, std::string, SchemaRef>> StoreMeta::live_datasets() const {
  std::vector<std::tuple<uint64_t, std::string, SchemaRef>> out;
  for (size_t row = 0; row < datasets_.size(); ++row) {
    if (!live_[row]) continue;
    const auto& [name, schema] = datasets_.entry_at(row);
    out.emplace_back(row, name, schema);
  }
  return out;
}

std::vector<SchemaRef> StoreMeta::live_schemas() const {
  std::vector<SchemaRef> out;
  for (size_t row = 0; row < datasets_.size(); ++row) {
    if (live_[row]) out.push_back(datasets_.entry_at(row).second);
  }
  return out;
}

// Row numbers are narrowed to 32 bits.
std::vector<uint32_t> StoreMeta::deleted_ordinals() const {
  std::vector<uint32_t> out;
  for (size_t row = 0; row < live_.size(); ++row) {
    if (!live_[row]) out.push_back(static_cast<uint32_t>(row));
  }
  return out;
}

// Tombstoned rows, sidecar counts and recorded bases all count, so a name still in use anywhere in
// the catalogue is reported.
bool StoreMeta::names_array(std::string_view array) const {
  const std::string name(array);
  if (committed_sidecars_ && committed_sidecars_->contains(name)) return true;
  if (recorded_bases_.contains(name)) return true;
  for (size_t row = 0; row < datasets_.size(); ++row) {
    const std::shared_ptr<DatasetSchema>& schema = datasets_.entry_at(row).second;
    if (schema != nullptr && schema->arrays.contains(array)) return true;
  }
  return false;
}

std::optional<Codec> StoreMeta::array_file_codec(std::string_view array) const {
  // The codec comes from the type index, so only arrays declared by live rows have one.
  const ArrayEntry* entry = type_index_.array_entry(array);
  if (entry == nullptr) return std::nullopt;
  return entry->codec;
}

std::optional<tavrin::DType> StoreMeta::other_array_dtype(std::string_view dataset,
                                                          std::string_view array) const {
  // When the dataset is not live, UINT64_MAX is passed in place of its row, and no live row is
  // excluded from the fold.
  const std::optional<size_t> own = live_row(dataset);
  const bool self_declares = own && datasets_.entry_at(*own).second->arrays.contains(array);
  return resolve(type_index_.array_constraint(array, self_declares), [&] {
    return type_index_.array_fold_except(array, own ? uint64_t{*own} : UINT64_MAX);
  });
}

std::optional<tavrin::DType> StoreMeta::other_global_attr_dtype(std::string_view dataset,
                                                                std::string_view key) const {
  // The same pattern as other_array_dtype, applied to global attributes.
  const std::optional<size_t> own = live_row(dataset);
  const bool self_declares = own && datasets_.entry_at(*own).second->global_attrs.contains(key);
  return resolve(type_index_.global_attr_constraint(key, self_declares), [&] {
    return type_index_.global_attr_fold_except(key, own ? uint64_t{*own} : UINT64_MAX);
  });
}

std::optional<tavrin::DType> StoreMeta::other_array_attr_dtype(std::string_view dataset,
                                                               std::string_view array,
                                                               std::string_view key) const {
  // The same pattern again, with array_attr_type performing the two-level lookup in the dataset's
  // own schema.
  const std::optional<size_t> own = live_row(dataset);
  const bool self_declares =
      own && array_attr_type(*datasets_.entry_at(*own).second, array, key) != nullptr;
  return resolve(type_index_.array_attr_constraint(array, key, self_declares), [&] {
    return type_index_.array_attr_fold_except(array, key, own ? uint64_t{*own} : UINT64_MAX);
  });
}

}  // namespace zerlo::meta
