#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tavrin/block.hpp"
#include "tavrin/bytes.hpp"
#include "tavrin/delta/block_warmer.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/delta/object_identity.hpp"
#include "tavrin/delta/temp_file.hpp"
#include "tavrin/task_runner.hpp"

namespace tavrin::codec {
class CompressionCodec;
}  // namespace tavrin::codec

namespace tavrin::delta {

// Where one chunk's bytes lie in the delta being built: a block, and a range of that block's
// raw (decompressed) bytes.
struct ChunkLocation {
  uint32_t block_id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;

  friend bool operator==(const ChunkLocation&, const ChunkLocation&) = default;
};

// The stored blocks of a committed allocator, ready for upload: their records in id order,
// the temporary file holding them back to back (rewound to its start) and its length.
struct StoredBlocks {
  std::vector<BlockMeta> blocks;
  TempFile file;
  uint64_t length = 0;
};

// Packs chunk bytes, in arrival order, into blocks of about `block_size` raw bytes. A block is
// closed by the chunk that brings it to the block size or beyond (chunks are never split),
// compressed with the codec and appended to an anonymous temporary file; its BlockMeta offset
// is its position in that file, which is also its position in the delta file written from it.
//
// With a runner, a closed block is sealed instead: kept raw in memory, readable from there,
// while a job of the runner compresses it. Sealed blocks are appended in id order by the
// calls that need exclusive access, when their compression has ended: allocate() appends those
// already compressed and, with kMaxSealedBlocks sealed, waits for the oldest (or compresses it
// itself when no thread has started it); flush_block() and commit() append them all. A sealed
// block whose compression failed stays sealed and readable, and is compressed again by the
// next call that appends it, which raises the error when that fails too. So at most
// kMaxSealedBlocks blocks (64 MiB at the store's 8 MiB blocks) wait in memory, beside the
// block being filled.
//
// With a block cache, the stored blocks that reads decompress are kept there under an identity
// of this allocator's own, so the chunks of one stored block cost one decompression while the
// block stays cached. A stored block never changes and block ids are never reused, so no
// entry can go stale: a chunk written again lands in the block being filled or a later block.
//
// allocate(), flush_block() and commit() need exclusive access; fetch(), fetch_view() and
// block_to_warm() may run concurrently with each other. A failed allocate() or flush_block()
// leaves every chunk placed before the call readable where it was, and a failed allocate()
// places nothing.
class DeltaAllocator {
 public:
  // The largest chunk length and in-block offset a chunk entry can record.
  static constexpr uint64_t kMaxChunkField = UINT32_MAX;
  // The most sealed blocks waiting for their compression or their append.
  static constexpr size_t kMaxSealedBlocks = 8;

  // Creates the temporary file; fails with Error::Io when it cannot be created. Stored blocks
  // that are read go through `cache` when it is given; full blocks are compressed on `runner`
  // when it is given.
  DeltaAllocator(std::shared_ptr<const codec::CompressionCodec> codec, uint64_t block_size,
                 std::shared_ptr<DeltaCache> cache = nullptr, TaskRunner runner = {});

  // Places `bytes` in the block being filled and stores (or seals) that block when it has
  // reached the block size. A chunk longer than kMaxChunkField, or one that would start at an
  // offset beyond it, is refused with Error::Serialization before anything changes; so is any
  // chunk while an older sealed block cannot be stored (the codec's error, or Error::Io).
  ChunkLocation allocate(std::span<const uint8_t> bytes);

  // Stores every sealed block, then the block being filled, when it holds any bytes. On
  // failure (the codec's error, or Error::Io from the temporary file) the blocks not stored
  // stay sealed or in the buffer, still readable, and the temporary file ends with the last
  // block stored.
  void flush_block();

  // A copy of the chunk's bytes: from the buffer when the chunk lies in the block being
  // filled, else read back from the temporary file and decompressed. An unknown block id is
  // Error::BlockOutOfRange; a range outside its block, a failed read (Error::Io), a failed
  // decompression (the codec's error) or a block that does not decompress to its raw length
  // (Error::Codec) is an error, never an absent chunk.
  std::vector<uint8_t> fetch(const ChunkLocation& location) const;

  // fetch() without the copy where it can be spared: a chunk of a stored block is a view of
  // the decompressed block (the cached one, with a cache), one of the block being filled a
  // copy. Same checks and errors.
  Bytes fetch_view(const ChunkLocation& location) const;

  // The raw bytes of block `block_id`: a stored block decompressed as fetch_view() reads it,
  // a sealed block's bytes, or a copy of the block being filled. An unknown id is
  // Error::BlockOutOfRange; the errors of the load pass through.
  Bytes raw_block(uint32_t block_id) const;

  // Stored block `block_id` as a BlockWarmer loads it into the cache, with a loader that keeps
  // the temporary file open; none without a cache or for a block not stored (a sealed one
  // included). A run of the loader is a fetch: it must end before the next allocate(),
  // flush_block() or commit().
  std::optional<BlockToWarm> block_to_warm(uint32_t block_id) const;

  // Stores the last partial block and hands over the stored blocks with the rewound file.
  // Consumes the allocator.
  StoredBlocks commit() &&;

  // The stored blocks; the sealed ones follow them.
  const std::vector<BlockMeta>& blocks() const { return blocks_; }
  // The identity under which the stored blocks are cached.
  const ObjectIdentity& identity() const { return identity_; }
  uint32_t next_block_id() const { return next_block_id_; }
  uint64_t offset() const { return file_->size(); }
  uint64_t block_size() const { return block_size_; }
  const std::shared_ptr<const codec::CompressionCodec>& codec() const { return codec_; }
  const std::shared_ptr<DeltaCache>& cache() const { return cache_; }
  const TaskRunner& runner() const { return runner_; }
  // Raw bytes in the block being filled.
  uint64_t buffered() const { return buffer_.size(); }
  // Raw bytes of the sealed blocks.
  uint64_t sealed_bytes() const;
  // The number of sealed blocks.
  size_t sealed_count() const { return sealed_.size(); }
  // The stored blocks back to back; read it only at explicit offsets.
  const TempFile& file() const { return *file_; }

 private:
  // A block closed but not yet stored: its raw bytes, and the job that compresses them.
  struct Sealed {
    Bytes raw;
    std::shared_ptr<std::vector<uint8_t>> stored;
    std::shared_ptr<OnceJob> job;
  };

  // The decompressed bytes of stored block `meta`, through the cache when there is one.
  Bytes stored_block(const BlockMeta& meta) const;
  // Compresses the buffer and appends it as the next stored block.
  void store_buffer();
  // Moves the buffer into a new sealed block and starts its compression.
  void seal_buffer();
  // Appends the oldest sealed block, waiting for (or doing) its compression when `wait`;
  // whether it was appended (without `wait`, only an already compressed block is).
  bool store_oldest_sealed(bool wait);
  // The sealed block of id `block_id`, or null.
  const Sealed* sealed_block(uint32_t block_id) const;

  std::shared_ptr<const codec::CompressionCodec> codec_;
  std::vector<uint8_t> buffer_;
  // Shared with the loaders that block_to_warm() hands out, which may outlive a read.
  std::shared_ptr<TempFile> file_;
  std::shared_ptr<DeltaCache> cache_;
  ObjectIdentity identity_;
  std::vector<BlockMeta> blocks_;
  // Blocks blocks_.size() .. next_block_id_ - 1, in id order.
  std::deque<Sealed> sealed_;
  TaskRunner runner_;
  uint64_t block_size_;
  uint32_t next_block_id_ = 0;
};

}  // namespace tavrin::delta
