// Compaction of an array file: everything it reads now, rewritten into a new base that
// replaces the base and its sidecars.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "array_stats_builder.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/delta/allocator.hpp"
#include "tavrin/delta/upload.hpp"
#include "tavrin/error.hpp"
#include "tavrin/marked_upload.hpp"
#include "tavrin/object_names.hpp"
#include "tavrin/object_store/error.hpp"
#include "tavrin/storage.hpp"

namespace tavrin {

using tavrin::error::Error;

namespace {

using Layer = ArrayFile::Layer;

bool is_prefix_of(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool is_prefix_of(const std::vector<AttributeValue>& a, const std::vector<AttributeValue>& b) {
  return a.size() <= b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const AttributeValue& x, const AttributeValue& y) { return x.eq(y); });
}

// The union of the attribute tables of a file's layers, and the meaning of each layer's
// attribute ids in it.
//
// A pending delta starts from copies of the newest layer's tables and only appends to them, so
// in a file written here every layer's tables are a prefix of the newest layer's, and an id
// means the same in every layer: the union is the newest layer's tables as they are and those
// layers' attribute indexes are carried unchanged. The tables of a layer that are no such
// prefix (a base of an earlier compaction of this file, taken beneath sidecars it folded when a
// late copy of it is found, or a file written elsewhere) have their entries appended where
// absent, and the ids of that layer's copies are translated through its own tables (a pair
// naming no entry there is dropped).
class AttributeTables {
 public:
  explicit AttributeTables(const std::vector<Layer>& layers)
      : layers_(layers), chained_(layers.size(), true) {
    const Footer& newest = layers.back().footer();
    keys_ = newest.attr_keys;
    values_ = newest.attr_values;
    for (size_t i = 0; i < layers.size(); ++i) {
      const Footer& footer = layers[i].footer();
      if (is_prefix_of(footer.attr_keys, keys_) && is_prefix_of(footer.attr_values, values_)) {
        continue;
      }
      chained_[i] = false;
      for (const std::string& key : footer.attr_keys) key_id(key);
      for (const AttributeValue& value : footer.attr_values) value_id(value);
    }
  }

  // `attributes` of a copy held by layer `layer`, with ids naming the same keys and values in
  // the union.
  Attributes translate(size_t layer, const Attributes& attributes) {
    if (chained_[layer]) return attributes;
    const Footer& footer = layers_[layer].footer();
    Attributes out;
    for (size_t i = 0; i < attributes.size(); ++i) {
      const auto [key, value] = attributes.at(i);
      if (key >= footer.attr_keys.size() || value >= footer.attr_values.size()) continue;
      out.upsert(key_id(footer.attr_keys[key]), value_id(footer.attr_values[value]));
    }
    return out;
  }

  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<AttributeValue>& values() const { return values_; }
  std::vector<std::string> take_keys() { return std::move(keys_); }
  std::vector<AttributeValue> take_values() { return std::move(values_); }

 private:
  // The id of `key` or `value` (the first equal entry), appended when absent.
  uint64_t key_id(const std::string& key) {
    if (key_index_.empty()) {
      for (size_t i = keys_.size(); i-- > 0;) key_index_[keys_[i]] = i;
    }
    const auto [it, added] = key_index_.try_emplace(key, keys_.size());
    if (added) keys_.push_back(key);
    return it->second;
  }
  uint64_t value_id(const AttributeValue& value) {
    if (value_index_.empty()) {
      for (uint64_t i = 0; i < values_.size(); ++i) {
        if (!find_value(values_[i])) value_index_.emplace(values_[i].hash(), i);
      }
    }
    if (std::optional<uint64_t> id = find_value(value)) return *id;
    value_index_.emplace(value.hash(), values_.size());
    values_.push_back(value);
    return values_.size() - 1;
  }
  std::optional<uint64_t> find_value(const AttributeValue& value) const {
    auto [it, end] = value_index_.equal_range(value.hash());
    for (; it != end; ++it) {
      if (values_[it->second].eq(value)) return it->second;
    }
    return std::nullopt;
  }

  const std::vector<Layer>& layers_;
  std::vector<std::string> keys_;
  std::vector<AttributeValue> values_;
  std::unordered_map<std::string, uint64_t> key_index_;
  std::unordered_multimap<size_t, uint64_t> value_index_;
  std::vector<bool> chained_;
};

// Keeps of the tables only the keys and values that the attributes of `arrays` name, in their
// order, and renumbers those attributes to match; a pair naming no entry is dropped.
void keep_used_attributes(std::vector<ArrayMeta>& arrays, std::vector<std::string>& keys,
                          std::vector<AttributeValue>& values) {
  constexpr uint64_t kUnused = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> key_ids(keys.size(), kUnused);
  std::vector<uint64_t> value_ids(values.size(), kUnused);
  for (const ArrayMeta& meta : arrays) {
    for (size_t i = 0; i < meta.attributes.size(); ++i) {
      const auto [key, value] = meta.attributes.at(i);
      if (key >= keys.size() || value >= values.size()) continue;
      key_ids[key] = 0;
      value_ids[value] = 0;
    }
  }
  const auto keep = [](auto& table, std::vector<uint64_t>& ids) {
    uint64_t next = 0;
    for (uint64_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == kUnused) continue;
      if (next != i) table[next] = std::move(table[i]);
      ids[i] = next++;
    }
    table.resize(next);
  };
  keep(keys, key_ids);
  keep(values, value_ids);
  for (ArrayMeta& meta : arrays) {
    Attributes renumbered;
    for (size_t i = 0; i < meta.attributes.size(); ++i) {
      const auto [key, value] = meta.attributes.at(i);
      if (key >= key_ids.size() || value >= value_ids.size()) continue;
      renumbered.upsert(key_ids[key], value_ids[value]);
    }
    meta.attributes = std::move(renumbered);
  }
}

// One chunk that an array reads now: its entry in the newest layer holding it.
struct ChunkSource {
  size_t layer = 0;
  const ChunkEntry* entry = nullptr;
};

struct CoordsLess {
  bool operator()(std::span<const uint32_t> a, std::span<const uint32_t> b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// The chunks of `name` held by layers `first` and up, each from the newest layer holding it
// (the first entry of its coordinates there), in the order their coordinates are first met
// from the oldest of those layers up: the chunks and the order that resolve_raw_chunk() and
// get_chunked_schema() give, found without a search per chunk.
std::vector<ChunkSource> chunk_sources(const std::vector<Layer>& layers, size_t first,
                                       std::string_view name) {
  std::vector<ChunkSource> out;
  std::map<std::span<const uint32_t>, size_t, CoordsLess> position;
  for (size_t i = first; i < layers.size(); ++i) {
    const ArrayMeta* copy = layers[i].find(name);
    if (copy == nullptr) continue;
    for (const ChunkEntry& entry : copy->layout.chunks) {
      const auto [it, added] = position.try_emplace(entry.coords, out.size());
      if (added) {
        out.push_back({i, &entry});
      } else if (out[it->second].layer != i) {
        out[it->second] = {i, &entry};
      }
    }
  }
  return out;
}

// The newest copy of `name` and the index of its layer, refusing a name with none live.
std::pair<const ArrayMeta*, size_t> newest_copy(const std::vector<Layer>& layers,
                                                std::string_view name) {
  for (size_t i = layers.size(); i-- > 0;) {
    const ArrayMeta* meta = layers[i].find(name);
    if (meta == nullptr) continue;
    if (meta->deleted) break;
    return {meta, i};
  }
  throw Error::array_not_found(std::string(name));
}

// The new base before its upload: the stored blocks and the footer and statistics bytes.
struct NewBase {
  delta::StoredBlocks blocks;
  ByteVec footer;
  StatsFile stats;
  ByteVec stats_bytes;
};

}  // namespace

void ArrayFile::unify_attribute_ids() {
  if (layers_.empty()) return;
  const Footer& newest = layers_.back().footer();
  const bool chained = std::all_of(layers_.begin(), layers_.end(), [&](const Layer& layer) {
    return is_prefix_of(layer.footer().attr_keys, newest.attr_keys) &&
           is_prefix_of(layer.footer().attr_values, newest.attr_values);
  });
  if (chained) return;
  // Every layer's new numbering is made, through its own tables, before any layer changes:
  // memory running out leaves every layer as it was.
  AttributeTables tables(layers_);
  std::vector<Layer::Renumbering> renumbered;
  renumbered.reserve(layers_.size());
  for (size_t i = 0; i < layers_.size(); ++i) {
    renumbered.push_back(layers_[i].renumbering(
        tables.keys(), tables.values(),
        [&](const Attributes& attributes) { return tables.translate(i, attributes); }));
  }
  for (size_t i = 0; i < layers_.size(); ++i) layers_[i].renumber(std::move(renumbered[i]));
}

bool ArrayFile::base_unchanged(const std::string& known) const {
  if (known.empty()) return false;
  try {
    return location_.store->same_version(known,
                                         location_.store->head_version(location_.base_path).tag);
  } catch (const object_store::Error&) {
    return false;
  }
}

ArrayFile::Layer ArrayFile::open_base(ByteVec* lead) const {
  auto storage = std::make_shared<const ObjectStoreBackend>(location_.base_path, location_.store);
  return Layer::open(std::move(storage), location_.base_path, cache_, kMarkSize, lead);
}

bool ArrayFile::is_own_base_mark(const ByteVec& lead) const {
  return lead.size() == kMarkSize &&
         std::find(base_marks_.begin(), base_marks_.end(), lead) != base_marks_.end();
}

void ArrayFile::adopt_own_base(Layer base) {
  std::swap(layers_.front(), base);
  // The sidecars above it number their attribute ids as before it did.
  try {
    unify_attribute_ids();
  } catch (...) {
    std::swap(layers_.front(), base);
    throw;
  }
  base_marks_.clear();
  base_unread_ = false;
}

void ArrayFile::settle_own_base() {
  if (base_marks_.empty()) return;
  const std::string known = layers_.front().storage()->version_tag();
  // A base not read back is taken for this file's own only by its mark, whatever version a
  // read has met since.
  if (!base_unread_ && base_unchanged(known)) return;
  ByteVec lead;
  Layer there = open_base(&lead);
  if (is_own_base_mark(lead)) {
    adopt_own_base(std::move(there));
  } else if (base_unread_) {
    // Another writer replaced the upload before it was read back.
    reopen_objects("its compacted base was replaced before it was read back");
    throw replaced_since_opened(location_.base_path);
  } else if (!known.empty() &&
             !location_.store->same_version(known, there.storage()->version_tag())) {
    // The version the unanswered uploads were conditional on is gone: none of them can land.
    base_marks_.clear();
  }
}

void ArrayFile::compact(bool sole_writer) {
  recover();
  if (pending_) throw Error::io("compact: the file has pending changes; flush them first");

  // A copy of an earlier upload of this file that landed late is taken as the base first.
  settle_own_base();

  // Everything is built before the first stored change, so that a failure until then changes
  // nothing.
  const auto build = [&] {
    AttributeTables tables(layers_);
    delta::DeltaAllocator allocator(codec_, block_size_);
    Footer footer;
    // Every sidecar numbered up to it is folded in or was never a layer.
    footer.sequence = highest_sidecar_;
    StatsFile stats;
    for (const MergedArrayMeta& listed : list_arrays()) {
      const std::string& name = listed.name;
      const auto [newest, layer] = newest_copy(layers_, name);
      ArrayMeta copy;
      copy.name = name;
      copy.dtype = newest->dtype;
      copy.layout.shape = newest->layout.shape;
      copy.layout.dims = newest->layout.dims;
      copy.layout.chunk_shape = newest->layout.chunk_shape;
      copy.fill_value = newest->fill_value;
      copy.attributes = tables.translate(layer, newest->attributes);

      std::optional<ArrayStatsBuilder> builder = ArrayStatsBuilder::start(copy);
      for (const ChunkSource& source : chunk_sources(layers_, first_chunk_layer(name), name)) {
        const Bytes bytes = layers_[source.layer].read_chunk_entry(name, *source.entry);
        if (builder) builder->add(bytes.span());
        // The allocator refuses what a chunk entry cannot record, so the narrowing is exact.
        const delta::ChunkLocation at = allocator.allocate(bytes.span());
        copy.layout.chunks.push_back(ChunkEntry{source.entry->coords, at.block_id,
                                                static_cast<uint32_t>(at.offset),
                                                static_cast<uint32_t>(at.length)});
      }
      if (builder && builder->has_chunks()) stats.arrays.push_back(std::move(*builder).finish());
      footer.arrays.push_back(std::move(copy));
    }
    delta::StoredBlocks blocks = std::move(allocator).commit();
    footer.blocks = std::move(blocks.blocks);
    footer.attr_keys = tables.take_keys();
    footer.attr_values = tables.take_values();
    // Keys and values of entries left behind (deleted datasets and arrays, values set over)
    // stay out of the new base.
    keep_used_attributes(footer.arrays, footer.attr_keys, footer.attr_values);
    ByteVec footer_bytes = footer.serialize();
    ByteVec stats_bytes = stats.serialize();
    return NewBase{std::move(blocks), std::move(footer_bytes), std::move(stats),
                   std::move(stats_bytes)};
  };

  // What the file holds once the new base is stored is made before it is uploaded: the new
  // base as a layer, its statistics and the sidecars then left to remove. From the upload on
  // nothing is allocated but by requests, so that the file reads as before (through the old
  // layers, or through the new base, which folds them) whatever fails. The layer is made from
  // the footer uploaded, and reads only the version of the object that holds this upload's
  // mark (MarkedUpload): its mark lies between the blocks and the footer, where no reader
  // looks (blocks are found by their offsets, the footer from the end).
  struct Compacted {
    NewBase made;
    ByteVec mark;
    std::shared_ptr<const MarkedUpload> storage;
    std::optional<Layer> layer;
    StatsIndex stats_index;
    std::vector<std::string> folded;
  };
  const auto compacted = [&] {
    Compacted out{build(), new_mark(), nullptr, std::nullopt, {}, {}};
    const uint64_t size = out.made.blocks.length + out.mark.size() + out.made.footer.size();
    out.storage = std::make_shared<const MarkedUpload>(location_.base_path, location_.store,
                                                       out.mark, out.made.blocks.length, size);
    out.layer.emplace(Layer::of_footer(out.storage, location_.base_path, cache_,
                                       Footer::deserialize(out.made.footer),
                                       LayerStamp::of(out.mark, out.made.footer)));
    out.stats_index = index_stats(out.made.stats);
    // Listed from the highest number down: they are removed from the back, the lowest first.
    out.folded.reserve(folded_sidecars_.size() + layers_.size() - 1);
    for (size_t i = layers_.size(); i-- > 1;) out.folded.push_back(layers_[i].path());
    out.folded.insert(out.folded.end(), folded_sidecars_.begin(), folded_sidecars_.end());
    return out;
  };

  // (1) The new base replaces the old one on storage, only while the old one is still the
  // version read. Answers whether it is stored; false when the base there is a copy of an
  // earlier upload of this file that landed late, which the file has taken as its base: the
  // compaction is then made again over it.
  const auto upload = [&](Compacted& next, bool retried) {
    const std::string known = layers_.front().storage()->version_tag();
    ByteVec tail = next.mark;
    tail.insert(tail.end(), next.made.footer.begin(), next.made.footer.end());
    next.made.footer = ByteVec();
    base_marks_.push_back(next.mark);
    try {
      delta::write_file_then_bytes(next.storage->write_multipart_if_version(known),
                                   std::move(next.made.blocks.file), next.made.blocks.length,
                                   std::move(tail));
      return true;
    } catch (const std::exception& e) {
      if (base_unchanged(known)) throw;
      // Refused, or failed without an answer, and the base there is not the version read: this
      // upload's own (its answer lost), a copy of an earlier upload of this file that landed
      // late, or another writer's, told apart by the marks.
      ByteVec lead;
      std::optional<Layer> there;
      try {
        there.emplace(open_base(&lead));
      } catch (const std::exception&) {
        // Left to the opening below.
      }
      if (there && lead == next.mark) return true;
      if (there && !retried && is_own_base_mark(lead)) {
        // It folded only layers this file holds: the file goes on over it.
        adopt_own_base(std::move(*there));
        return false;
      }
      // Every sidecar is still there, and reads the same over any base compacted from the
      // layers beneath it. The marks of the uploads still unanswered are kept: one may land
      // over the base opened.
      if (there && !known.empty() &&
          !location_.store->same_version(known, there->storage()->version_tag())) {
        base_marks_.clear();
      }
      reopen_objects("the upload of its compacted base failed and left another base (" +
                     std::string(e.what()) + ")");
      throw;
    }
  };
  std::optional<Compacted> next;
  for (bool retried = false;; retried = true) {
    next.emplace(compacted());
    if (upload(*next, retried)) break;
  }

  // (2) In memory the new base, under a fresh cache identity, replaces every layer: it folds
  // them all, so the file reads as before; the statistics follow it.
  take_compacted_base(std::move(*next->layer), std::move(next->made.stats),
                      std::move(next->stats_index), std::move(next->folded));

  // (3) The new base is read back: the look ties it to the version that holds this upload's
  // mark. A look that fails (memory, a request) leaves it unread, its mark among this file's:
  // its reads look again, and the next compaction or flush reads the stored base back and
  // takes it for this file's own only by its mark (settle_own_base()), never by its content.
  bool own = false;
  try {
    own = next->storage->holds_upload();
  } catch (...) {
    base_unread_ = true;
    throw;
  }
  if (!own) {
    // Another writer replaced this upload since: the file's objects are opened again.
    reopen_objects("its compacted base was replaced before it was read back");
    throw replaced_since_opened(location_.base_path);
  }
  base_marks_.clear();

  // (4) The sidecars it folded go, each leaving the list once removed; those a failure leaves
  // are ignored by every open (numbered at or below the new base's sequence) and removed by
  // the next flush.
  remove_folded_sidecars();

  // (5) The statistics object.
  write_stats_object(Bytes(std::move(next->made.stats_bytes)), sole_writer);
  stats_object_due_ = false;
}

void ArrayFile::take_compacted_base(Layer base, StatsFile stats, StatsIndex index,
                                    std::vector<std::string> folded) noexcept {
  layers_.erase(layers_.begin() + 1, layers_.end());
  layers_.front() = std::move(base);
  install_stats(std::move(stats), std::move(index));
  // The new base's statistics are computed from every chunk it holds.
  unproven_.clear();
  stats_due_at_open_ = false;
  folded_sidecars_ = std::move(folded);
  stats_due_.clear();
  stats_object_due_ = true;
  base_unread_ = false;
}

}  // namespace tavrin
