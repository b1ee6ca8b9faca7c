// Chunk resolution across the layers of an array file.

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "chunk_text.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/nd_assemble.hpp"
#include "tavrin/slice.hpp"

namespace tavrin {

using tavrin::error::Error;

std::optional<Bytes> ArrayFile::resolve_raw_chunk(std::string_view name,
                                                  std::span<const uint32_t> coords) const {
  check_usable();
  if (pending_) {
    if (const ArrayMeta* entry = pending_->arrays().find(name)) {
      if (entry->deleted) return std::nullopt;
      if (auto bytes = pending_->read_raw_chunk_view(name, coords)) return bytes;
    }
  }
  const size_t first = first_chunk_layer(name);
  for (size_t i = layers_.size(); i-- > first;) {
    Layer::ChunkLookup found = layers_[i].read_raw_chunk(name, coords);
    switch (found.state) {
      case Layer::ChunkLookup::State::Found:
        return std::move(found.bytes);
      case Layer::ChunkLookup::State::Deleted:
        return std::nullopt;
      case Layer::ChunkLookup::State::Absent:
        break;
    }
  }
  return std::nullopt;
}

void ArrayFile::blocks_to_warm(std::string_view name, std::span<const nd::Coord> coords,
                               std::set<std::pair<size_t, uint32_t>>& seen,
                               std::vector<delta::BlockToWarm>& blocks) const {
  const ArrayMeta* pending_entry = pending_ ? pending_->arrays().find(name) : nullptr;
  if (pending_entry != nullptr && pending_entry->deleted) return;
  const size_t first = first_chunk_layer(name);
  for (const nd::Coord& coord : coords) {
    if (const ChunkEntry* pending_chunk =
            pending_entry != nullptr ? pending_->chunk_entry(name, coord) : nullptr) {
      // A chunk of the block being filled is read from memory and needs no warming.
      const uint32_t id = pending_chunk->block_id;
      if (pending_chunk->len > 0 && seen.emplace(layers_.size(), id).second) {
        if (auto block = pending_->allocator().block_to_warm(id)) {
          blocks.push_back(std::move(*block));
        }
      }
      continue;
    }
    for (size_t i = layers_.size(); i-- > first;) {
      const Layer::ChunkPlace place = layers_[i].locate_chunk(name, coord);
      if (place.state == Layer::ChunkLookup::State::Absent) continue;
      if (place.block != nullptr && layers_[i].cache() == cache_ &&
          seen.emplace(i, place.block->block_id).second) {
        blocks.push_back({layers_[i].storage(), layers_[i].identity(), *place.block, {}});
      }
      break;
    }
  }
}

delta::BlockWarmer ArrayFile::warm_chunks(std::string_view name,
                                          std::span<const nd::Coord> coords) const {
  check_usable();
  if (!cache_) return {};
  try {
    std::vector<delta::BlockToWarm> blocks;
    // (layer, block id); the pending delta counts as the layer past the newest.
    std::set<std::pair<size_t, uint32_t>> seen;
    blocks_to_warm(name, coords, seen, blocks);
    if (blocks.size() < 2) return {};
    return delta::BlockWarmer(cache_, std::move(blocks), delta::BlockWarmer::default_threads());
  } catch (const std::exception&) {
    return {};  // the read goes on without warming
  }
}

delta::BlockWarmer ArrayFile::warm_windows(std::span<const std::string> names,
                                           std::span<const uint64_t> start,
                                           std::span<const uint64_t> shape) const {
  check_usable();
  if (!cache_) return {};
  try {
    std::vector<delta::BlockToWarm> blocks;
    std::set<std::pair<size_t, uint32_t>> seen;  // (layer, block id)
    std::vector<size_t> extents, chunk_extents;
    std::vector<nd::Range> box, part;
    for (const std::string& name : names) {
      if (resolve_array_meta(name) == nullptr) continue;
      const ChunkedSchema schema = get_chunked_schema(name);
      nd::Window window;
      if (!start.empty() || !shape.empty()) window = slice::make_window(schema.shape, start, shape);
      nd::assemble_detail::widen(schema.shape, schema.chunk_shape, extents, chunk_extents);
      const std::vector<nd::Range> win = nd::assemble_detail::clamp_window(extents, window);
      std::vector<nd::Coord> inside;
      for (const nd::Coord& coord : schema.chunks) {
        if (coord.size() != extents.size()) break;
        if (nd::assemble_detail::chunk_part(coord, extents, chunk_extents, win, box, part)) {
          inside.push_back(coord);
        }
      }
      blocks_to_warm(name, inside, seen, blocks);
    }
    if (blocks.size() < 2) return {};
    return delta::BlockWarmer(cache_, std::move(blocks), delta::BlockWarmer::default_threads());
  } catch (const std::exception&) {
    return {};  // the reads go on without warming
  }
}

Error ArrayFile::chunk_size_error(std::string_view name, std::span<const uint32_t> coords,
                                  uint64_t bytes, uint64_t elements, uint64_t region) {
  return Error::invalid_footer(chunk_text(name, coords) + " holds " + std::to_string(bytes) +
                               " bytes decoding to " + std::to_string(elements) +
                               " elements, its region " + std::to_string(region));
}

Error ArrayFile::fill_size_error(std::string_view name, std::span<const uint32_t> coords,
                                 uint64_t region) {
  return Error::serialization(chunk_text(name, coords) + " covers " + std::to_string(region) +
                              " elements, more than a stored chunk can hold");
}

}  // namespace tavrin
