/*
 * Packs chunks into blocks for a delta, compresses each block and appends it to a temporary file.
 * Chunks go into an open buffer; a buffer that reaches the block size is either compressed at once
 * or, with a runner, sealed and compressed in the background, then stored oldest first once done.
 * Fetches read from whichever stage holds the block: the open buffer, a sealed block or a stored
 * one, which is decompressed, through the cache if there is one. commit stores what remains and
 * hands over the block records and the file.
 */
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
  // checked_add keeps an offset plus length that wraps past 2^64 from passing as inside; offset 10
  // with length 5 needs a block of at least 15 bytes.
  const auto end = checked_add(loc.offset, loc.length);
  return end && *end <= block_len;
}

// The decompressed bytes of stored block `meta` of `file`.
Bytes load_stored_block(const TempFile& file, const BlockMeta& meta) {
  const std::vector<uint8_t> stored = file.read_at(meta.offset, meta.stored_len);
  return decompress_block_bytes(meta, stored);
}

}  // namespace

// Each allocator gets its own temporary file and a fresh identity, so cache entries keyed by
// identity and block id stay apart from another delta's; without a runner, allocate compresses
// full blocks inline.
DeltaAllocator::DeltaAllocator(std::shared_ptr<const codec::CompressionCodec> codec,
                               uint64_t block_size, std::shared_ptr<DeltaCache> cache,
                               TaskRunner runner)
    : codec_(std::move(codec)),
      file_(std::make_shared<TempFile>(TempFile::create())),
      cache_(std::move(cache)),
      identity_(ObjectIdentity::fresh("pending delta")),
      runner_(std::move(runner)),
      block_size_(block_size) {}

ChunkLocation DeltaAllocator::allocate(std::span<const uint8_t> bytes) {
  const uint64_t start = buffer_.size();
  // Both the chunk's length and its start offset must fit a chunk entry, and this check comes
  // before anything changes, so a rejected chunk leaves the allocator as it was.
  if (bytes.size() > kMaxChunkField || start > kMaxChunkField) {
    throw Error::serialization("chunk of " + std::to_string(bytes.size()) + " bytes at offset " +
                               std::to_string(start) + " does not fit a chunk entry (at most " +
                               std::to_string(kMaxChunkField) + " bytes)");
  }
  // Room for the block this chunk may close, before the chunk is placed.
  while (!sealed_.empty() && store_oldest_sealed(sealed_.size() >= kMaxSealedBlocks)) {
  }
  // The open buffer's id is always next_block_id_; sealed blocks hold the ids just below it and
  // stored blocks 0 up to blocks_.size(), so next_block_id_ equals blocks_.size() plus
  // sealed_.size().
  const ChunkLocation location{next_block_id_, start, bytes.size()};
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  // The check follows the append, so a block can exceed block_size_ by up to one chunk.
  if (buffer_.size() >= block_size_) {
    try {
      if (runner_) {
        seal_buffer();
      } else {
        store_buffer();
      }
    } catch (...) {
      buffer_.resize(start);  // the chunk was not placed; the block before it stays
      throw;
    }
  }
  return location;
}

void DeltaAllocator::flush_block() {
  while (!sealed_.empty()) store_oldest_sealed(true);
  store_buffer();
}

void DeltaAllocator::store_buffer() {
  if (buffer_.empty()) return;
  if (next_block_id_ == UINT32_MAX) {
    throw Error::io("a delta holds at most " + std::to_string(UINT32_MAX) + " blocks");
  }
  // Compressing comes first, so a codec failure leaves the buffer and the block count as they
  // were.
  const auto stored = codec_->compress(buffer_);
  BlockMeta meta;
  meta.block_id = next_block_id_;
  meta.offset = file_->size();
  meta.stored_len = stored.size();
  meta.raw_len = buffer_.size();
  meta.codec = codec_->id();
  blocks_.reserve(blocks_.size() + 1);  // so that nothing can fail after the append
  // A failed append leaves blocks_ and buffer_ unchanged, so the same block can be stored again.
  file_->append(std::span<const uint8_t>(stored.data(), stored.size()));
  blocks_.push_back(std::move(meta));
  ++next_block_id_;
  buffer_.clear();
}

void DeltaAllocator::seal_buffer() {
  if (buffer_.empty()) return;
  if (next_block_id_ == UINT32_MAX) {
    throw Error::io("a delta holds at most " + std::to_string(UINT32_MAX) + " blocks");
  }
  // Everything that can fail comes before the buffer moves.
  auto raw = std::make_shared<std::vector<uint8_t>>();
  auto stored = std::make_shared<std::vector<uint8_t>>();
  // The job holds raw and stored through shared pointers, so it can run on the runner's thread
  // after this call returns while the Sealed entry reads the same vectors.
  auto job = std::make_shared<OnceJob>(
      [raw, stored, codec = codec_] { *stored = codec->compress(*raw); });
  std::vector<uint8_t> next;
  next.reserve(buffer_.size());
  // The entry is pushed with empty raw bytes first: if the push throws, buffer_ is still whole;
  // the buffer is moved only after the push succeeds.
  sealed_.push_back(Sealed{Bytes(), stored, job});
  *raw = std::exchange(buffer_, std::move(next));
  const size_t size = raw->size();
  // Aliasing pointer: the view points at the vector's data but keeps the vector itself alive,
  // shared with the job.
  sealed_.back().raw = Bytes::shared(std::shared_ptr<const uint8_t>(raw, raw->data()), size);
  // The block takes its id at seal time, before it is compressed or stored.
  ++next_block_id_;
  OnceJob::start(job, runner_);
}

bool DeltaAllocator::store_oldest_sealed(bool wait) {
  Sealed& oldest = sealed_.front();
  // Without wait, only a block whose compression already succeeded is stored; allocate's loop
  // stops at the first unfinished one, unless kMaxSealedBlocks are waiting, in which case it
  // waits.
  if (!wait && !oldest.job->succeeded()) return false;
  try {
    oldest.job->run_or_wait();
  } catch (...) {
    // A failed compression is tried again here, by every call that stores the block.
    *oldest.stored = codec_->compress(oldest.raw.span());
  }
  const std::vector<uint8_t>& stored = *oldest.stored;
  BlockMeta meta;
  // Sealed blocks are stored oldest first, right after the stored ones, so blocks_.size() equals
  // the id given at seal time.
  meta.block_id = static_cast<uint32_t>(blocks_.size());
  meta.offset = file_->size();
  meta.stored_len = stored.size();
  meta.raw_len = oldest.raw.size();
  meta.codec = codec_->id();
  blocks_.reserve(blocks_.size() + 1);  // so that nothing can fail after the append
  file_->append(std::span<const uint8_t>(stored.data(), stored.size()));
  blocks_.push_back(std::move(meta));
  // Popped only after the record is kept; a failed append or recompression leaves the block at the
  // front for the next call.
  sealed_.pop_front();
  return true;
}

const DeltaAllocator::Sealed* DeltaAllocator::sealed_block(uint32_t block_id) const {
  // The first test also keeps the unsigned subtraction from wrapping; a sealed block's slot is its
  // id minus the stored count, e.g. id 7 with 5 stored is slot 2.
  if (block_id < blocks_.size() || block_id - blocks_.size() >= sealed_.size()) return nullptr;
  return &sealed_[block_id - blocks_.size()];
}

uint64_t DeltaAllocator::sealed_bytes() const {
  uint64_t total = 0;
  for (const Sealed& s : sealed_) total += s.raw.size();
  return total;
}

std::vector<uint8_t> DeltaAllocator::fetch(const ChunkLocation& location) const {
  const Bytes bytes = fetch_view(location);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

Bytes DeltaAllocator::fetch_view(const ChunkLocation& location) const {
  // The open buffer is copied out because later allocations overwrite and reallocate it; sealed
  // blocks are sliced without a copy.
  if (location.block_id == next_block_id_) {
    if (!inside(location, buffer_.size())) throw range_outside_block(location, buffer_.size());
    return Bytes::copy_of(std::span<const uint8_t>(buffer_).subspan(
        static_cast<size_t>(location.offset), static_cast<size_t>(location.length)));
  }
  if (const Sealed* sealed = sealed_block(location.block_id)) {
    if (!inside(location, sealed->raw.size())) {
      throw range_outside_block(location, sealed->raw.size());
    }
    return sealed->raw.slice(static_cast<size_t>(location.offset),
                             static_cast<size_t>(location.offset + location.length));
  }
  // Blocks are stored in id order from 0, so a stored block's id is its position.
  if (location.block_id >= blocks_.size()) throw Error::block_out_of_range(location.block_id);
  const BlockMeta& meta = blocks_[location.block_id];
  // Checked against the recorded raw length before loading, so a bad range costs no read or
  // decompression.
  if (!inside(location, meta.raw_len)) throw range_outside_block(location, meta.raw_len);
  const Bytes raw = stored_block(meta);
  // The raw length was checked against the record, so the range lies inside.
  return raw.slice(static_cast<size_t>(location.offset),
                   static_cast<size_t>(location.offset + location.length));
}

Bytes DeltaAllocator::raw_block(uint32_t block_id) const {
  if (block_id == next_block_id_) return Bytes::copy_of(buffer_);
  if (const Sealed* sealed = sealed_block(block_id)) return sealed->raw;
  if (block_id >= blocks_.size()) throw Error::block_out_of_range(block_id);
  return stored_block(blocks_[block_id]);
}

Bytes DeltaAllocator::stored_block(const BlockMeta& meta) const {
  // Without a cache, every fetch from a stored block reads and decompresses it again.
  if (!cache_) return load_stored_block(*file_, meta);
  return cache_->get_or_load_with(identity_, meta.block_id,
                                  [&] { return load_stored_block(*file_, meta); });
}

std::optional<BlockToWarm> DeltaAllocator::block_to_warm(uint32_t block_id) const {
  if (!cache_ || block_id >= blocks_.size()) return std::nullopt;
  const BlockMeta& meta = blocks_[block_id];
  // The loader holds its own share of the file and a copy of the record, so it can run after the
  // allocator is gone.
  return BlockToWarm{nullptr, identity_, meta,
                     [file = file_, meta] { return load_stored_block(*file, meta); }};
}

// Leaves the allocator spent: everything is stored, the file is rewound for reading, and the codec
// and buffer are released before the records and the file move out.
StoredBlocks DeltaAllocator::commit() && {
  flush_block();
  file_->rewind();
  const uint64_t length = file_->size();
  codec_.reset();
  buffer_ = std::vector<uint8_t>();
  return StoredBlocks{std::move(blocks_), std::move(*file_), length};
}

}  // namespace tavrin::delta
