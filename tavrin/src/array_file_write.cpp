// Writes of N-d blocks into an array file, stored all or nothing.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "tavrin/array_file.hpp"
#include "tavrin/nd_write.hpp"

namespace tavrin {

using tavrin::error::Error;

namespace {

bool same_coords(const ChunkEntry& entry, std::span<const uint32_t> coords) {
  return std::equal(entry.coords.begin(), entry.coords.end(), coords.begin(), coords.end());
}

}  // namespace

void ArrayFile::write_chunks_raw(std::string_view array, std::vector<nd::EncodedChunk> chunks) {
  const ArrayMeta* live = resolve_array_meta(array);
  if (live == nullptr) throw Error::array_not_found(std::string(array));
  if (chunks.empty()) return;

  // What storing changes, to be put back if a chunk fails: the pending delta and its entry
  // of the array when this call brings them in, else the chunk entries it points elsewhere
  // (by position, with their former place) and those it appends.
  std::vector<std::pair<size_t, ChunkEntry>> replaced;
  replaced.reserve(chunks.size());
  const ArrayMeta* prior = pending_ ? pending_->arrays().find(array) : nullptr;
  const bool had_pending = pending_.has_value();
  const bool had_entry = prior != nullptr;
  const size_t kept = had_entry ? prior->layout.chunks.size() : 0;
  try {
    std::vector<ChunkEntry>& entries = pending_entry(array, *live).layout.chunks;
    for (nd::EncodedChunk& chunk : chunks) {
      for (size_t i = 0; i < kept; ++i) {
        if (same_coords(entries[i], chunk.coords)) {
          replaced.emplace_back(i, ChunkEntry{{}, entries[i].block_id, entries[i].offset,
                                              entries[i].len});
          break;
        }
      }
      pending_->write_raw_chunk(array, std::move(chunk.coords), chunk.bytes);
      chunk.bytes = ByteVec();  // its bytes are in the delta now
    }
  } catch (...) {
    if (!had_pending) {
      pending_.reset();
    } else if (!had_entry) {
      pending_->arrays().erase(array);
    } else {
      std::vector<ChunkEntry>& entries = pending_->arrays().find(array)->layout.chunks;
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
      // Latest first, so that a chunk listed twice gets its place from before the call.
      for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
        ChunkEntry& entry = entries[it->first];
        entry.block_id = it->second.block_id;
        entry.offset = it->second.offset;
        entry.len = it->second.len;
      }
    }
    throw;
  }
}

template <array::Element T>
void ArrayFile::write_array(std::string_view name, std::vector<uint64_t> start,
                            const nd::Block<T>& block) {
  nd::write_nd<T>(*this, name, start, block);
}

template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<int8_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<uint8_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<int16_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<uint16_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<int32_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<uint32_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<int64_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<uint64_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<float>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<double>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<TimestampNs>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<std::string>&);

}  // namespace tavrin
