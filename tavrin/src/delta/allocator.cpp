#include "tavrin/delta/allocator.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "delta/block_bytes.hpp"
#include "tavrin/checked.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/error.hpp"

namespace tavrin::delta {

namespace {

using tavrin::error::Error;

Error range_outside_block(const ChunkLocation& loc, uint64_t block_len) {
  return Error::io("chunk range " + std::to_string(loc.offset) + "+" + std::to_string(loc.length) +
                   " lies outside block " + std::to_string(loc.block_id) + " of " +
                   std::to_string(block_len) + " bytes");
}

// Whether [offset, offset + length) lies inside a block of `block_len` bytes.
bool inside(const ChunkLocation& loc, uint64_t block_len) {
  const auto end = checked_add(loc.offset, loc.length);
  return end && *end <= block_len;
}

}  // namespace

DeltaAllocator::DeltaAllocator(std::shared_ptr<const codec::CompressionCodec> codec,
                               uint64_t block_size)
    : codec_(std::move(codec)), file_(TempFile::create()), block_size_(block_size) {}

ChunkLocation DeltaAllocator::allocate(std::span<const uint8_t> bytes) {
  const uint64_t start = buffer_.size();
  if (bytes.size() > kMaxChunkField || start > kMaxChunkField) {
    throw Error::serialization("chunk of " + std::to_string(bytes.size()) + " bytes at offset " +
                               std::to_string(start) + " does not fit a chunk entry (at most " +
                               std::to_string(kMaxChunkField) + " bytes)");
  }
  const ChunkLocation location{next_block_id_, start, bytes.size()};
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (buffer_.size() >= block_size_) {
    try {
      flush_block();
    } catch (...) {
      buffer_.resize(start);  // the chunk was not placed; the block before it stays
      throw;
    }
  }
  return location;
}

void DeltaAllocator::flush_block() {
  if (buffer_.empty()) return;
  if (next_block_id_ == UINT32_MAX) {
    throw Error::io("a delta holds at most " + std::to_string(UINT32_MAX) + " blocks");
  }
  const auto stored = codec_->compress(buffer_);
  BlockMeta meta;
  meta.block_id = next_block_id_;
  meta.offset = file_.size();
  meta.stored_len = stored.size();
  meta.raw_len = buffer_.size();
  meta.codec = codec_->id();
  blocks_.reserve(blocks_.size() + 1);  // so that nothing can fail after the append
  file_.append(std::span<const uint8_t>(stored.data(), stored.size()));
  blocks_.push_back(std::move(meta));
  ++next_block_id_;
  buffer_.clear();
}

std::vector<uint8_t> DeltaAllocator::fetch(const ChunkLocation& location) const {
  if (location.block_id == next_block_id_) {
    if (!inside(location, buffer_.size())) throw range_outside_block(location, buffer_.size());
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(location.offset);
    return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(location.length));
  }
  // Blocks are stored in id order from 0, so a stored block's id is its position.
  if (location.block_id >= blocks_.size()) throw Error::block_out_of_range(location.block_id);
  const BlockMeta& meta = blocks_[location.block_id];
  if (!inside(location, meta.raw_len)) throw range_outside_block(location, meta.raw_len);
  const std::vector<uint8_t> stored = file_.read_at(meta.offset, meta.stored_len);
  std::vector<uint8_t> raw = decompress_block(meta, stored);
  if (location.offset == 0 && location.length == raw.size()) return raw;
  const auto first = raw.begin() + static_cast<std::ptrdiff_t>(location.offset);
  return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(location.length));
}

StoredBlocks DeltaAllocator::commit() && {
  flush_block();
  file_.rewind();
  const uint64_t length = file_.size();
  codec_.reset();
  buffer_ = std::vector<uint8_t>();
  return StoredBlocks{std::move(blocks_), std::move(file_), length};
}

}  // namespace tavrin::delta
