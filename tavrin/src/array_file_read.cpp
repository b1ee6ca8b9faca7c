// Chunk resolution across the layers of an array file.

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "chunk_text.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/nd_assemble.hpp"
#include "tavrin/slice.hpp"

namespace tavrin {

using tavrin::error::Error;

// The pending delta is consulted first. If the array is marked deleted there, the chunk is absent
// without looking at any committed layer. If the pending entry exists but lacks this chunk, the
// lookup falls through to the committed layers, starting at first_chunk_layer(name).
std::optional<Bytes> ArrayFile::resolve_raw_chunk(std::string_view name,
                                                  std::span<const uint32_t> coords) const {
  check_usable();
  if (pending_) {
    if (const ArrayMeta* entry = pending_->arrays().find(name)) {
      if (entry->deleted) return std::nullopt;
      if (auto bytes = pending_->read_raw_chunk_view(name, coords)) return bytes;
    }
  }
  return resolve_committed_chunk(name, coords, first_chunk_layer(name));
}

std::optional<Bytes> ArrayFile::resolve_committed_chunk(std::string_view name,
                                                        std::span<const uint32_t> coords,
                                                        size_t first) const {
  // Walks the layers from newest (highest index) down to `first`, and the first layer that knows
  // the chunk decides. For example, with 3 layers and first 1, `i-- > first` visits i = 2 and then
  // i = 1, and stops once i reaches 1.
  for (size_t i = layers_.size(); i-- > first;) {
    Layer::ChunkLookup found = layers_[i].read_raw_chunk(name, coords);
    switch (found.state) {
      case Layer::ChunkLookup::State::Found:
        return std::move(found.bytes);
      case Layer::ChunkLookup::State::Deleted:
        return std::nullopt;
      case Layer::ChunkLookup::State::Absent:
        // Absent means this layer says nothing about the chunk, so an older layer may still hold
        // it.
        break;
    }
  }
  return std::nullopt;
}

// Collects into `blocks` the storage blocks that hold the given chunks of `name`. `seen` maps
// (layer index, block id) to that block's position in `blocks`, or to nullopt when no block was
// produced. Because callers may share `seen` across calls, a block used by several arrays is
// listed once. When `positions` is given, it receives each distinct position touched by this
// array.
void ArrayFile::blocks_to_warm(
    std::string_view name, std::span<const nd::Coord> coords,
    std::map<std::pair<size_t, uint32_t>, std::optional<size_t>>& seen,
    std::vector<delta::BlockToWarm>& blocks, std::vector<size_t>* positions) const {
  const ArrayMeta* pending_entry = pending_ ? pending_->arrays().find(name) : nullptr;
  if (pending_entry != nullptr && pending_entry->deleted) return;
  const size_t first = first_chunk_layer(name);
  // Records a position at most once, with a linear search. Nullopt positions, and calls without a
  // positions vector, record nothing.
  const auto note = [&](std::optional<size_t> position) {
    if (!position || positions == nullptr) return;
    if (std::find(positions->begin(), positions->end(), *position) == positions->end()) {
      positions->push_back(*position);
    }
  };
  for (const nd::Coord& coord : coords) {
    // A chunk in the pending delta shadows every committed layer, so it is handled here and the
    // layer walk is skipped.
    if (const ChunkEntry* pending_chunk =
            pending_entry != nullptr ? pending_->chunk_entry(name, coord) : nullptr) {
      // A chunk of the block being filled, or of a sealed block, is read from memory and
      // needs no block.
      if (pending_chunk->len == 0) continue;
      // The pending delta is keyed with layers_.size(), one past the newest committed index, so
      // its block ids never collide with a committed layer's.
      const auto key = std::make_pair(layers_.size(), pending_chunk->block_id);
      auto found = seen.find(key);
      if (found == seen.end()) {
        std::optional<size_t> position;
        if (auto block = pending_->allocator().block_to_warm(pending_chunk->block_id)) {
          blocks.push_back(std::move(*block));
          position = blocks.size() - 1;
        }
        // Nullopt is stored as well, so the allocator is asked about each pending block only once.
        found = seen.emplace(key, position).first;
      }
      note(found->second);
      continue;
    }
    // Same newest-first walk as resolve_committed_chunk. The walk stops at the first layer where
    // the chunk is found or deleted, whether or not that layer yields a block to warm.
    for (size_t i = layers_.size(); i-- > first;) {
      const Layer::ChunkPlace place = layers_[i].locate_chunk(name, coord);
      if (place.state == Layer::ChunkLookup::State::Absent) continue;
      // Only blocks of layers reading through this file's own cache are listed, since the warmer
      // loads into cache_.
      if (place.block != nullptr && layers_[i].cache() == cache_) {
        const auto key = std::make_pair(i, place.block->block_id);
        auto found = seen.find(key);
        if (found == seen.end()) {
          blocks.push_back({layers_[i].storage(), layers_[i].identity(), *place.block, {}});
          found = seen.emplace(key, blocks.size() - 1).first;
        }
        note(found->second);
      }
      break;
    }
  }
}

// Returns an empty warmer when there is no cache, when the calling reader holds its blocks, when
// fewer than two blocks are found, or when gathering throws.
delta::BlockWarmer ArrayFile::warm_chunks(std::string_view name,
                                          std::span<const nd::Coord> coords) const {
  check_usable();
  // A reader holding its blocks schedules its own loads.
  if (!cache_ || delta::HeldBlocks::active()) return {};
  try {
    std::vector<delta::BlockToWarm> blocks;
    // (layer, block id); the pending delta counts as the layer past the newest.
    std::map<std::pair<size_t, uint32_t>, std::optional<size_t>> seen;
    blocks_to_warm(name, coords, seen, blocks, nullptr);
    if (blocks.size() < 2) return {};
    return delta::BlockWarmer(cache_, std::move(blocks), delta::BlockWarmer::default_threads());
  } catch (const std::exception&) {
    return {};  // the read goes on without warming
  }
}

// For each name, finds the chunks overlapping the window given by start and shape, and lists their
// blocks. by_name[n] holds indices into out.blocks. The shared `seen` keeps a block used by two
// arrays single in out.blocks while it appears in both lists. Empty start and shape mean the whole
// array. A name that no longer resolves keeps an empty list.
ArrayFile::WindowBlocks ArrayFile::window_blocks(std::span<const std::string> names,
                                                 std::span<const uint64_t> start,
                                                 std::span<const uint64_t> shape) const {
  check_usable();
  WindowBlocks out;
  out.by_name.resize(names.size());
  if (!cache_) return out;
  try {
    std::map<std::pair<size_t, uint32_t>, std::optional<size_t>> seen;  // as in warm_chunks()
    std::vector<size_t> extents, chunk_extents;
    std::vector<nd::Range> box, part;
    for (size_t n = 0; n < names.size(); ++n) {
    const std::string& name = names[n];
    if (resolve_array_meta(name) == nullptr) continue;
    nd::Window window;
    if (!start.empty() || !shape.empty()) {
      window = slice::make_window(get_array(name).layout.shape, start, shape);
    }
    const ChunkedSchema schema = get_chunked_schema(name, window);
    nd::assemble_detail::widen(schema.shape, schema.chunk_shape, extents, chunk_extents);
    const std::vector<nd::Range> win = nd::assemble_detail::clamp_window(extents, window);
    std::vector<nd::Coord> inside;
    for (const nd::Coord& coord : schema.chunks) {
      // A coordinate whose rank differs from the schema's stops the scan for this array, so the
      // remaining chunks of this array are not considered.
      if (coord.size() != extents.size()) break;
      // chunk_part reports whether the chunk overlaps the clamped window. box and part are scratch
      // buffers reused across chunks.
      if (nd::assemble_detail::chunk_part(coord, extents, chunk_extents, win, box, part)) {
        inside.push_back(coord);
      }
    }
    blocks_to_warm(name, inside, seen, out.blocks, &out.by_name[n]);
    }
  } catch (const std::exception&) {
    // The reads meet whatever failed here themselves.
    return WindowBlocks{{}, std::vector<std::vector<size_t>>(names.size())};
  }
  return out;
}

// Builds the message for a chunk whose decoded element count disagrees with its region, e.g. "...
// holds 80 bytes decoding to 20 elements, its region 16".
Error ArrayFile::chunk_size_error(std::string_view name, std::span<const uint32_t> coords,
                                  uint64_t bytes, uint64_t elements, uint64_t region) {
  return Error::invalid_footer(chunk_text(name, coords) + " holds " + std::to_string(bytes) +
                               " bytes decoding to " + std::to_string(elements) +
                               " elements, its region " + std::to_string(region));
}

// Reports a region whose element count exceeds what one stored chunk can hold.
Error ArrayFile::fill_size_error(std::string_view name, std::span<const uint32_t> coords,
                                 uint64_t region) {
  return Error::serialization(chunk_text(name, coords) + " covers " + std::to_string(region) +
                              " elements, more than a stored chunk can hold");
}

}  // namespace tavrin
