// Compaction of an array file: everything it reads now, rewritten into a new base that
// replaces the base and its sidecars.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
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
#include "tavrin/object_names.hpp"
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

// The attribute tables of the new base, and the meaning of each layer's attribute ids in them.
//
// A pending delta starts from copies of the newest layer's tables and only appends to them, so
// in a file written here every layer's tables are a prefix of the newest layer's, and an id
// means the same in every layer. The new base then takes the newest layer's tables as they
// are: the ids of every layer, the sidecars that may stay above the new base included, keep
// their meaning, and attribute indexes are carried unchanged. The tables of a layer that are
// no such prefix have their entries appended where absent, and the ids of that layer's copies
// are translated through its own tables (a pair naming no entry there is dropped).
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
  // the new tables.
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

  std::vector<std::string> take_keys() { return std::move(keys_); }
  std::vector<AttributeValue> take_values() { return std::move(values_); }

 private:
  // The id of `key` or `value`, appended when absent.
  uint64_t key_id(const std::string& key) {
    if (key_index_.empty()) {
      for (size_t i = keys_.size(); i-- > 0;) key_index_[keys_[i]] = i;
    }
    const auto [it, added] = key_index_.try_emplace(key, keys_.size());
    if (added) keys_.push_back(key);
    return it->second;
  }
  uint64_t value_id(const AttributeValue& value) {
    const auto it = std::find_if(values_.begin(), values_.end(),
                                 [&](const AttributeValue& v) { return v.eq(value); });
    if (it != values_.end()) return static_cast<uint64_t>(it - values_.begin());
    values_.push_back(value);
    return values_.size() - 1;
  }

  const std::vector<Layer>& layers_;
  std::vector<std::string> keys_;
  std::vector<AttributeValue> values_;
  std::unordered_map<std::string, uint64_t> key_index_;
  std::vector<bool> chained_;
};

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

void ArrayFile::compact() {
  recover();
  if (pending_) throw Error::io("compact: the file has pending changes; flush them first");

  // Everything is built before the first stored change, so that a failure until then changes
  // nothing.
  NewBase next = [&] {
    AttributeTables tables(layers_);
    delta::DeltaAllocator allocator(codec_, block_size_);
    Footer footer;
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
    ByteVec footer_bytes = footer.serialize();
    ByteVec stats_bytes = stats.serialize();
    return NewBase{std::move(blocks), std::move(footer_bytes), std::move(stats),
                   std::move(stats_bytes)};
  }();

  // (1) The new base replaces the old one on storage, and is read back.
  auto storage = std::make_shared<const ObjectStoreBackend>(location_.base_path, location_.store);
  delta::write_file_then_bytes(*storage, std::move(next.blocks.file), next.blocks.length,
                               std::move(next.footer));
  std::optional<Layer> base;
  try {
    base.emplace(Layer::open(storage, location_.base_path, cache_));
  } catch (const std::exception& e) {
    // The old base is gone from storage, and no layer held here describes what is stored:
    // the file's objects are opened again, which read as the file read before the call.
    unusable_ =
        std::string("its compacted base was stored but could not be read back (") + e.what() + ")";
    layers_.clear();
    stats_.reset();
    stats_due_.clear();
    stats_object_due_ = false;
    try {
      recover();
    } catch (const std::exception&) {
      // Still unusable: the next flush or compaction tries again.
    }
    throw;
  }

  // (2) In memory the new base, opened under a fresh cache identity, replaces the old one
  // beneath the sidecars, which read the same over it; the statistics follow it.
  layers_.front() = std::move(*base);
  stats_ = std::move(next.stats);
  stats_due_.clear();
  stats_object_due_ = true;

  // (3) The sidecars go in increasing number, so that those left by a stop or a failure are
  // always the newest ones.
  size_t removed = 0;
  const auto drop_removed = [&] {
    layers_.erase(layers_.begin() + 1, layers_.begin() + 1 + static_cast<ptrdiff_t>(removed));
  };
  try {
    for (size_t i = 1; i < layers_.size(); ++i) {
      remove_object(*location_.store, layers_[i].path());
      ++removed;
    }
  } catch (...) {
    drop_removed();
    throw;
  }
  drop_removed();

  // (4) The statistics object.
  ObjectStoreBackend(stats_path(location_.base_path), location_.store)
      .write(Bytes(std::move(next.stats_bytes)));
  stats_object_due_ = false;
}

}  // namespace tavrin
