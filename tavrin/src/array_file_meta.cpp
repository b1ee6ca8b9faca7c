// Definitions, tombstones, attributes and metadata queries of an array file.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "tavrin/array_file.hpp"
#include "tavrin/checked.hpp"
#include "tavrin/error.hpp"

namespace tavrin {

using tavrin::error::Error;

namespace {

std::string quote(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The extents of `values` as the u32 a layout records, refusing any that does not fit.
std::vector<uint32_t> narrow_extents(const std::vector<uint64_t>& values, const char* what,
                                     std::string_view name) {
  std::vector<uint32_t> out;
  out.reserve(values.size());
  for (size_t axis = 0; axis < values.size(); ++axis) {
    if (values[axis] > std::numeric_limits<uint32_t>::max()) {
      throw Error::serialization(std::string(what) + " " + std::to_string(values[axis]) +
                                 " on axis " + std::to_string(axis) + " of array " + quote(name) +
                                 " does not fit in u32");
    }
    out.push_back(static_cast<uint32_t>(values[axis]));
  }
  return out;
}

// An entry's copy without its chunk list.
ArrayMeta without_chunks(const ArrayMeta& meta) {
  ArrayMeta out;
  out.name = meta.name;
  out.dtype = meta.dtype;
  out.layout.shape = meta.layout.shape;
  out.layout.dims = meta.layout.dims;
  out.layout.chunk_shape = meta.layout.chunk_shape;
  out.fill_value = meta.fill_value;
  out.deleted = meta.deleted;
  out.attributes = meta.attributes;
  return out;
}

MergedArrayMeta merged(const ArrayMeta& meta) {
  return MergedArrayMeta{
      meta.name,      meta.dtype, meta.layout.shape, meta.layout.dims, meta.layout.chunk_shape,
      meta.fill_value};
}

// Position of the entry named `name` in `metas`, or metas.size().
size_t position_of(const std::vector<ArrayMeta>& metas, std::string_view name) {
  return static_cast<size_t>(
      std::find_if(metas.begin(), metas.end(), [&](const ArrayMeta& m) { return m.name == name; }) -
      metas.begin());
}

}  // namespace

// Searches the layers from the back of layers_ (the newest) to the front and returns the first
// entry found, even a tombstone, so callers must test deleted themselves. With layers [A: live x,
// B: tombstone x], it returns B's tombstone.
const ArrayMeta* ArrayFile::newest_committed(std::string_view name) const {
  for (size_t i = layers_.size(); i-- > 0;) {
    if (const ArrayMeta* meta = layers_[i].find(name)) return meta;
  }
  return nullptr;
}

// The pending delta's entry wins over any committed one, so a pending tombstone stops the search
// and hides a live committed entry. A deleted result is reported as null.
const ArrayMeta* ArrayFile::resolve_array_meta(std::string_view name) const {
  check_usable();
  const ArrayMeta* meta = pending_ ? pending_->arrays().find(name) : nullptr;
  if (meta == nullptr) meta = newest_committed(name);
  return meta != nullptr && !meta->deleted ? meta : nullptr;
}

const ArrayMeta& ArrayFile::get_array(std::string_view name) const {
  const ArrayMeta* meta = resolve_array_meta(name);
  if (meta == nullptr) throw Error::array_not_found(std::string(name));
  return *meta;
}

void ArrayFile::define_array_u8_owned(std::string name, std::vector<std::string> dims,
                                      std::vector<uint64_t> shape,
                                      std::optional<std::vector<uint64_t>> chunk_shape,
                                      std::optional<FillValue> fill_value) {
  define_array<uint8_t>(name, std::move(dims), std::move(shape), std::move(chunk_shape),
                        std::move(fill_value));
}

void ArrayFile::define_array_of(DType dtype, std::string_view name, std::vector<std::string> dims,
                                std::vector<uint64_t> shape,
                                std::optional<std::vector<uint64_t>> chunk_shape,
                                std::optional<FillValue> fill_value) {
  // Only a live entry blocks the definition, so a deleted name can be defined again.
  if (resolve_array_meta(name) != nullptr) throw Error::array_already_exists(std::string(name));

  std::vector<uint32_t> extents = narrow_extents(shape, "extent", name);
  std::vector<uint32_t> chunk_extents;
  if (chunk_shape) {
    if (chunk_shape->size() != shape.size()) {
      throw Error::serialization("chunk shape of array " + quote(name) + " has " +
                                 std::to_string(chunk_shape->size()) + " axes, its shape " +
                                 std::to_string(shape.size()));
    }
    chunk_extents = narrow_extents(*chunk_shape, "chunk extent", name);
    for (size_t axis = 0; axis < extents.size(); ++axis) {
      // A chunk extent of 0 is accepted only on an axis whose extent is also 0. Shape [3,5] with
      // chunk shape [3,0] is refused at axis 1, while shape [0,5] with chunk shape [0,5] passes.
      if (chunk_extents[axis] == 0 && extents[axis] != 0) {
        throw Error::serialization("chunk extent 0 on axis " + std::to_string(axis) + " of array " +
                                   quote(name) + ", whose extent is " +
                                   std::to_string(extents[axis]));
      }
    }
  } else {
    // With no chunk shape given, one chunk covers the whole array.
    chunk_extents = extents;
  }
  // A dims list of the wrong length is replaced whole, not padded. Three axes with two dims become
  // dim0, dim1, dim2.
  if (dims.size() != extents.size()) {
    dims.clear();
    for (size_t axis = 0; axis < extents.size(); ++axis)
      dims.push_back("dim" + std::to_string(axis));
  }

  // Taken before pending_lazy() may create the delta, so that a failure below can drop a delta
  // made only for this definition.
  const bool had_pending = pending_.has_value();
  Pending& pending = pending_lazy();
  ArrayMeta meta;
  meta.name = std::string(name);
  meta.dtype = std::move(dtype);
  meta.layout.shape = std::move(extents);
  meta.layout.dims = std::move(dims);
  meta.layout.chunk_shape = std::move(chunk_extents);
  meta.fill_value = std::move(fill_value);

  // A tombstone of this delta replaced by the new definition still has to hide the live
  // entry of a committed layer, and with it that layer's chunks.
  std::optional<ArrayMeta> beneath;
  // When the committed entry is absent or itself deleted, the old tombstone hides nothing and
  // simply goes with the upsert.
  if (const ArrayMeta* prior = pending.arrays().find(name); prior != nullptr && prior->deleted) {
    const ArrayMeta* committed = newest_committed(name);
    if (committed != nullptr && !committed->deleted) beneath = *prior;
  }
  try {
    // Room is reserved before the upsert so that the push_back after it cannot throw and leave the
    // definition stored without the tombstone beneath it.
    if (beneath) tombstones_beneath_.reserve(tombstones_beneath_.size() + 1);
    pending.upsert_array_meta(std::move(meta));
  } catch (...) {
    // A pending delta made for the definition goes again.
    if (!had_pending) pending_.reset();
    throw;
  }
  if (beneath) tombstones_beneath_.push_back(std::move(*beneath));
}

// Snapshots what put_back needs: whether a delta existed, a copy of the delta's entry for the
// name, and how many tombstones wait beneath.
ArrayFile::NameMark ArrayFile::mark_name(std::string_view name) const {
  NameMark mark;
  mark.name = std::string(name);
  mark.had_pending = pending_.has_value();
  if (pending_) {
    if (const ArrayMeta* entry = pending_->arrays().find(name)) mark.tombstone = *entry;
  }
  mark.beneath = tombstones_beneath_.size();
  return mark;
}

// Tombstones added since the mark are dropped from the end. A delta that did not exist at the mark
// is discarded whole; otherwise the name's entry is restored from the copy, or erased if there was
// none.
void ArrayFile::put_back(NameMark mark) noexcept {
  while (tombstones_beneath_.size() > mark.beneath) tombstones_beneath_.pop_back();
  if (!mark.had_pending) {
    pending_.reset();
    return;
  }
  // The delta was discarded since the mark, so there is no entry left to restore.
  if (!pending_) return;
  if (mark.tombstone) {
    // The entry the change replaced has no chunks: the entry now there gives up its own.
    (void)pending_->replace_array_meta(std::move(*mark.tombstone));
  } else {
    pending_->erase_array(mark.name);
  }
}

ArrayFile::DeletedEntry ArrayFile::delete_array(std::string_view name) {
  std::optional<DeletedEntry> undo = delete_array_if_live(name);
  if (!undo) throw Error::array_not_found(std::string(name));
  return std::move(*undo);
}

// The live entry is the delta's if it has one, else the newest committed. A missing or already
// deleted name gives nullopt rather than an error.
std::optional<ArrayFile::DeletedEntry> ArrayFile::delete_array_if_live(std::string_view name) {
  check_usable();
  const ArrayMeta* pending_entry = pending_ ? pending_->arrays().find(name) : nullptr;
  const ArrayMeta* live = pending_entry != nullptr ? pending_entry : newest_committed(name);
  if (live == nullptr || live->deleted) return std::nullopt;
  // What can fail comes first. Held chunks go into blocks, where an undo finds them again.
  if (pending_entry != nullptr) pending_->place_held_of(name);
  // The tombstone keeps the live entry's metadata and attributes but no chunks.
  ArrayMeta tombstone = without_chunks(*live);
  tombstone.deleted = true;
  DeletedEntry undo;
  undo.name = std::string(name);
  undo.had_pending = pending_.has_value();
  if (pending_entry != nullptr) {
    // The entry that was replaced is handed back into the undo record, so undo_delete can put it
    // back with its chunks.
    undo.pending_entry = pending_->replace_array_meta(std::move(tombstone));
  } else {
    try {
      pending_lazy().upsert_array_meta(std::move(tombstone));
    } catch (...) {
      // A new entry fails whole; a pending delta made for it goes again.
      if (!undo.had_pending) pending_.reset();
      throw;
    }
  }
  // The pending tombstone hides every older layer by itself.
  if (const size_t at = position_of(tombstones_beneath_, name); at < tombstones_beneath_.size()) {
    // The tombstone and its position are moved into the undo record, and undo_delete reinserts it
    // there.
    undo.beneath.emplace(at, std::move(tombstones_beneath_[at]));
    tombstones_beneath_.erase(tombstones_beneath_.begin() + static_cast<ptrdiff_t>(at));
  }
  // Statistics are only marked dropped, not erased, and only once, so stats_dropped_count_ rises
  // by one for each deleted array.
  if (const auto at = stats_at_.find(name); at != stats_at_.end() && !stats_dropped_[at->second]) {
    stats_dropped_[at->second] = true;
    ++stats_dropped_count_;
    undo.stats_at = at->second;
  }
  return undo;
}

// Puts back the delta's previous entry, or erases the tombstone a deletion added, then restores
// the tombstone beneath and the statistics mark.
void ArrayFile::undo_delete(DeletedEntry entry) noexcept {
  if (pending_) {
    if (entry.pending_entry) {
      pending_->restore_array_meta(std::move(*entry.pending_entry));
    } else {
      pending_->arrays().erase(entry.name);
    }
    // A pending delta the deletion made, that nothing has used since, goes with it.
    if (!entry.had_pending && pending_->arrays().empty()) pending_.reset();
  }
  if (entry.beneath) {
    // The position is clamped because the list may have shrunk since the deletion.
    const size_t at = std::min(entry.beneath->first, tombstones_beneath_.size());
    tombstones_beneath_.insert(tombstones_beneath_.begin() + static_cast<ptrdiff_t>(at),
                               std::move(entry.beneath->second));
  }
  // Statistics replaced since (by a flush) have no mark of this deletion to take back.
  if (entry.stats_at && stats_ && *entry.stats_at < stats_dropped_.size() &&
      stats_dropped_[*entry.stats_at] && stats_->arrays[*entry.stats_at].name == entry.name) {
    stats_dropped_[*entry.stats_at] = false;
    --stats_dropped_count_;
  }
}

// Returns the delta's entry for the name, first creating a chunkless copy of the live entry if
// there is none. Committed chunks stay in their layers; the new entry collects only this delta's.
ArrayMeta& ArrayFile::pending_entry(std::string_view name, const ArrayMeta& live) {
  Pending& pending = pending_lazy();
  if (ArrayMeta* entry = pending.arrays().find(name)) return *entry;
  pending.upsert_array_meta(without_chunks(live));
  return *pending.arrays().find(name);
}

void ArrayFile::write_chunk_raw(std::string_view array, std::vector<uint32_t> coords,
                                std::span<const uint8_t> bytes) {
  const ArrayMeta* live = resolve_array_meta(array);
  if (live == nullptr) throw Error::array_not_found(std::string(array));
  pending_entry(array, *live);
  pending_->write_raw_chunk(array, std::move(coords), bytes);
}

// Gives the index of the oldest layer whose chunks still count. A pending tombstone, or one
// waiting beneath a pending redefinition, excludes every committed layer, so the result is
// layers_.size().
size_t ArrayFile::first_chunk_layer(std::string_view name) const {
  check_usable();
  if (pending_) {
    const ArrayMeta* entry = pending_->arrays().find(name);
    if (entry != nullptr &&
        (entry->deleted || position_of(tombstones_beneath_, name) < tombstones_beneath_.size())) {
      return layers_.size();
    }
  }
  return first_committed_chunk_layer(name);
}

// The newest committed tombstone cuts off everything at and below it. With layers 0 to 3 and a
// tombstone in layer 2, the result is 3; with no tombstone, it is 0.
size_t ArrayFile::first_committed_chunk_layer(std::string_view name) const {
  for (size_t i = layers_.size(); i-- > 0;) {
    const ArrayMeta* meta = layers_[i].find(name);
    if (meta != nullptr && meta->deleted) return i + 1;
  }
  return 0;
}

ChunkedSchema ArrayFile::get_chunked_schema(std::string_view name) const {
  const ArrayMeta& live = get_array(name);
  return chunked_schema_of(live, first_chunk_layer(name),
                           pending_ ? pending_->arrays().find(name) : nullptr);
}

// Lists the distinct chunk coordinates held by layers from `first` upward and then by `pending`.
// Each coordinate keeps the place of its first, oldest appearance.
ChunkedSchema ArrayFile::chunked_schema_of(const ArrayMeta& live, size_t first,
                                           const ArrayMeta* pending) const {
  const std::string_view name = live.name;
  ChunkedSchema schema{live.layout.shape, live.layout.chunk_shape, {}, live.dtype};
  std::vector<const ArrayMeta*> copies;
  size_t total = 0;
  const auto collect = [&](const ArrayMeta* meta) {
    if (meta == nullptr || meta->layout.chunks.empty()) return;
    copies.push_back(meta);
    total += meta->layout.chunks.size();
  };
  for (size_t i = first; i < layers_.size(); ++i) collect(layers_[i].find(name));
  collect(pending);

  schema.chunks.reserve(total);
  // The coordinates met so far, as positions in schema.chunks by a hash of their values.
  std::unordered_multimap<uint64_t, size_t> seen;
  seen.reserve(total);
  for (const ArrayMeta* meta : copies) {
    for (const ChunkEntry& chunk : meta->layout.chunks) {
      uint64_t h = 0xcbf29ce484222325ULL;
      // A hash only narrows the search; equal hashes are compared in full below, so a collision
      // never merges two different chunks.
      for (uint32_t c : chunk.coords) h = (h ^ c) * 0x100000001b3ULL;
      bool met = false;
      for (auto [it, end] = seen.equal_range(h); it != end && !met; ++it) {
        met = schema.chunks[it->second] == chunk.coords;
      }
      if (met) continue;
      seen.emplace(h, schema.chunks.size());
      schema.chunks.push_back(chunk.coords);
    }
  }
  return schema;
}

ChunkedSchema ArrayFile::get_chunked_schema(std::string_view name,
                                            const nd::Window& window) const {
  const ArrayMeta& live = get_array(name);
  const std::vector<uint32_t>& shape = live.layout.shape;
  const std::vector<uint32_t>& chunk_shape = live.layout.chunk_shape;
  const size_t rank = shape.size();
  // A geometry or window that the assembly refuses keeps the whole listing, so that the read
  // reports it where it always has.
  if (chunk_shape.size() < rank || (window && window->size() != rank)) {
    return get_chunked_schema(name);
  }
  // Counts stored entries without removing duplicates, so it is an upper bound on the distinct
  // chunks held.
  uint64_t held = 0;
  for (size_t i = first_chunk_layer(name); i < layers_.size(); ++i) {
    if (const ArrayMeta* meta = layers_[i].find(name)) held += meta->layout.chunks.size();
  }
  if (pending_) {
    if (const ArrayMeta* meta = pending_->arrays().find(name)) held += meta->layout.chunks.size();
  }
  // Per axis, the grid positions [first, last] the window meets.
  std::vector<uint32_t> first(rank), last(rank);
  uint64_t cells = 1;
  for (size_t d = 0; d < rank; ++d) {
    const uint64_t n = shape[d];
    const uint64_t c = chunk_shape[d];
    const nd::Range r = window ? (*window)[d] : nd::Range{0, n};
    if (c == 0 || r.end < r.start) return get_chunked_schema(name);
    // The window is clamped to the shape. With extent 10, chunk 4 and range [3,12), s=3 and e=10,
    // so positions 0 to 2 are met.
    const uint64_t s = std::min<uint64_t>(r.start, n);
    const uint64_t e = std::min<uint64_t>(r.end, n);
    // An empty range on any axis means the window meets nothing. The other axes are still checked
    // for a zero chunk extent or a reversed range before the empty listing is returned.
    if (s >= e) {
      cells = 0;
      continue;
    }
    first[d] = static_cast<uint32_t>(s / c);
    last[d] = static_cast<uint32_t>((e - 1) / c);
    // On overflow the count saturates at UINT64_MAX, which always exceeds held and falls back to
    // the full listing.
    cells = checked_mul(cells, uint64_t{last[d]} - first[d] + 1).value_or(UINT64_MAX);
  }
  // When the window meets more grid positions than there are stored entries, probing each position
  // costs more than listing every chunk, so the whole unwindowed listing is returned.
  if (cells > held) return get_chunked_schema(name);
  ChunkedSchema schema{shape, chunk_shape, {}, live.dtype};
  if (cells == 0) return schema;
  // Only positions holding data are listed: a chunk without data reads as the fill, and its
  // box (which may be far larger than anything stored) is never built.
  const size_t from = first_chunk_layer(name);
  const auto holds_data = [&](std::span<const uint32_t> coord) {
    // The delta is looked at first, then each layer from the first one whose chunks count.
    if (pending_ && pending_->chunk_entry(name, coord) != nullptr) return true;
    for (size_t i = from; i < layers_.size(); ++i) {
      if (layers_[i].locate_chunk(name, coord).state == Layer::ChunkLookup::State::Found) {
        return true;
      }
    }
    return false;
  };
  // Walks the box like an odometer, with the last axis moving fastest. For first [0,1] and last
  // [1,2], the order is (0,1), (0,2), (1,1), (1,2).
  std::vector<uint32_t> coord = first;
  while (true) {
    if (holds_data(coord)) schema.chunks.push_back(coord);
    size_t d = rank;
    while (d > 0 && coord[d - 1] == last[d - 1]) {
      coord[d - 1] = first[d - 1];
      --d;
    }
    if (d == 0) return schema;
    ++coord[d - 1];
  }
}

// Replays the layers' footers from the oldest to the newest, then the pending changes. The result
// keeps each name at its first definition's place, while a name deleted and defined again moves to
// the end.
std::vector<MergedArrayMeta> ArrayFile::list_arrays() const {
  check_usable();
  std::vector<std::optional<MergedArrayMeta>> slots;
  std::unordered_map<std::string_view, size_t> index;
  const auto remove = [&](std::string_view name) {
    if (auto it = index.find(name); it != index.end()) {
      slots[it->second].reset();
      index.erase(it);
    }
  };
  const auto apply = [&](const ArrayMeta& meta) {
    if (meta.deleted) return remove(meta.name);
    if (auto it = index.find(meta.name); it != index.end()) {
      slots[it->second] = merged(meta);
    } else {
      index.emplace(meta.name, slots.size());
      slots.push_back(merged(meta));
    }
  };
  for (const Layer& layer : layers_) {
    for (const ArrayMeta& meta : layer.footer().arrays) apply(meta);
  }
  if (pending_) {
    // As the flush will commit them: the tombstones beneath first, then the delta.
    for (const ArrayMeta& tombstone : tombstones_beneath_) remove(tombstone.name);
    for (const ArrayMeta& meta : pending_->arrays()) apply(meta);
  }
  std::vector<MergedArrayMeta> out;
  out.reserve(index.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

// The key id comes from the delta's key table first, then from the layers' tables, newest first.
// The value id is resolved in the delta's value table when it lies in range, otherwise in the
// newest layer whose table is long enough.
const AttributeValue* ArrayFile::get_attribute(std::string_view array, std::string_view key) const {
  const ArrayMeta& live = get_array(array);
  std::optional<uint64_t> key_id;
  const auto find_key = [&](const std::vector<std::string>& keys) {
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) key_id = static_cast<uint64_t>(it - keys.begin());
  };
  if (pending_) find_key(pending_->attr_keys());
  for (size_t i = layers_.size(); !key_id && i-- > 0;) find_key(layers_[i].footer().attr_keys);
  if (!key_id) return nullptr;

  const std::optional<uint64_t> value_id = live.attributes.get(*key_id);
  if (!value_id) return nullptr;
  if (pending_ && *value_id < pending_->attr_values().size()) {
    return &pending_->attr_values()[*value_id];
  }
  for (size_t i = layers_.size(); i-- > 0;) {
    const auto& values = layers_[i].footer().attr_values;
    if (*value_id < values.size()) return &values[*value_id];
  }
  return nullptr;
}

// Key and value are interned in the delta's tables, and the pair is then recorded on the name's
// delta entry, which is created from the live entry if needed.
void ArrayFile::set_attribute(std::string_view array, std::string_view key, AttributeValue value) {
  const ArrayMeta* live = resolve_array_meta(array);
  if (live == nullptr) throw Error::array_not_found(std::string(array));
  Pending& pending = pending_mut();
  const uint64_t key_id = pending.intern_attr_key(key);
  const uint64_t value_id = pending.intern_attr_value(std::move(value));
  pending_entry(array, *live).attributes.upsert(key_id, value_id);
}

// Returns null when there are no statistics, when the name has none, or when a deletion has marked
// them dropped.
const ArrayStats* ArrayFile::array_stats(std::string_view name) const {
  check_usable();
  if (!stats_) return nullptr;
  const auto at = stats_at_.find(name);
  if (at == stats_at_.end() || stats_dropped_[at->second]) return nullptr;
  return &stats_->arrays[at->second];
}

}  // namespace tavrin
