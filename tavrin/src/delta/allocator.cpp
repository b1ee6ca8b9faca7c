#include "tavrin/delta/allocator.hpp"

#include <algorithm>
#include <mutex>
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

// The decompressed bytes of stored block `meta` of `file`.
Bytes load_stored_block(const TempFile& file, const BlockMeta& meta) {
  const std::vector<uint8_t> stored = file.read_at(meta.offset, meta.stored_len);
  return decompress_block_bytes(meta, stored);
}

}  // namespace

// One sealed block as its job and the storing calls share it, under the chain's mutex once
// compressed.
struct DeltaAllocator::Slot {
  std::vector<uint8_t> stored;  // the compressed bytes, until appended
  bool compressed = false;
  bool appended = false;
  uint64_t offset = 0;  // where it was appended
  uint64_t stored_len = 0;
};

// The sealed blocks not yet appended, oldest first, and the file they go to. Whoever holds the
// mutex appends the oldest ones that are compressed.
struct DeltaAllocator::Chain {
  explicit Chain(std::shared_ptr<TempFile> f) : file(std::move(f)) {}

  // Appends the compressed blocks at the front; stops at the first that is not compressed, or
  // whose append fails (that error is thrown). Needs `mu`.
  void append_ready() {
    while (!waiting.empty() && waiting.front()->compressed) {
      Slot& slot = *waiting.front();
      const uint64_t offset = file->size();
      file->append(std::span<const uint8_t>(slot.stored.data(), slot.stored.size()));
      slot.offset = offset;
      slot.stored_len = slot.stored.size();
      slot.appended = true;
      slot.stored = std::vector<uint8_t>();
      waiting.pop_front();
    }
  }

  std::mutex mu;
  std::shared_ptr<TempFile> file;
  std::deque<std::shared_ptr<Slot>> waiting;
  ForkReset fork_reset{[this] { std::construct_at(&mu); }};
};

DeltaAllocator::DeltaAllocator(std::shared_ptr<const codec::CompressionCodec> codec,
                               uint64_t block_size, std::shared_ptr<DeltaCache> cache,
                               TaskRunner runner)
    : codec_(std::move(codec)),
      file_(std::make_shared<TempFile>(TempFile::create())),
      cache_(std::move(cache)),
      identity_(ObjectIdentity::fresh("pending delta")),
      runner_(std::move(runner)),
      block_size_(block_size) {
  if (runner_) chain_ = std::make_shared<Chain>(file_);
}

ChunkLocation DeltaAllocator::allocate(std::span<const uint8_t> bytes) {
  const uint64_t start = buffer_.size();
  if (bytes.size() > kMaxChunkField || start > kMaxChunkField) {
    throw Error::serialization("chunk of " + std::to_string(bytes.size()) + " bytes at offset " +
                               std::to_string(start) + " does not fit a chunk entry (at most " +
                               std::to_string(kMaxChunkField) + " bytes)");
  }
  // Room for the block this chunk may close, before the chunk is placed.
  while (!sealed_.empty() && store_oldest_sealed(sealed_.size() >= kMaxSealedBlocks)) {
  }
  const ChunkLocation location{next_block_id_, start, bytes.size()};
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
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
  const auto stored = codec_->compress(buffer_);
  BlockMeta meta;
  meta.block_id = next_block_id_;
  meta.offset = file_->size();
  meta.stored_len = stored.size();
  meta.raw_len = buffer_.size();
  meta.codec = codec_->id();
  blocks_.reserve(blocks_.size() + 1);  // so that nothing can fail after the append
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
  auto slot = std::make_shared<Slot>();
  auto job = std::make_shared<OnceJob>([raw, slot, chain = chain_, codec = codec_] {
    std::vector<uint8_t> stored = codec->compress(*raw);
    std::lock_guard lock(chain->mu);
    slot->stored = std::move(stored);
    slot->compressed = true;
    try {
      chain->append_ready();
    } catch (const Error&) {
      // Left for the call that must store the block, which appends it again.
    }
  });
  std::vector<uint8_t> next;
  next.reserve(buffer_.size());
  sealed_.push_back(Sealed{Bytes(), slot, job});
  try {
    std::lock_guard lock(chain_->mu);
    chain_->waiting.push_back(slot);
  } catch (...) {
    sealed_.pop_back();
    throw;
  }
  *raw = std::exchange(buffer_, std::move(next));
  const size_t size = raw->size();
  sealed_.back().raw = Bytes::shared(std::shared_ptr<const uint8_t>(raw, raw->data()), size);
  ++next_block_id_;
  OnceJob::start(job, runner_);
}

bool DeltaAllocator::store_oldest_sealed(bool wait) {
  Sealed& oldest = sealed_.front();
  Slot& slot = *oldest.slot;
  blocks_.reserve(blocks_.size() + 1);  // so that nothing can fail once it is appended
  {
    // A job appending holds the lock: without `wait`, the block is left for a later call.
    std::unique_lock lock(chain_->mu, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return false;
    }
    if (!slot.appended && !wait) return false;
  }
  // Not under the lock: the job takes it to finish.
  try {
    oldest.job->run_or_wait();
  } catch (...) {
    // A failed compression is tried again here, by every call that stores the block.
    std::vector<uint8_t> stored = codec_->compress(oldest.raw.span());
    std::lock_guard lock(chain_->mu);
    slot.stored = std::move(stored);
    slot.compressed = true;
  }
  std::lock_guard lock(chain_->mu);
  // Every block before this one is appended, so unless appended it is first in the chain.
  if (!slot.appended) chain_->append_ready();
  BlockMeta meta;
  meta.block_id = static_cast<uint32_t>(blocks_.size());
  meta.offset = slot.offset;
  meta.stored_len = slot.stored_len;
  meta.raw_len = oldest.raw.size();
  meta.codec = codec_->id();
  blocks_.push_back(std::move(meta));
  sealed_.pop_front();
  return true;
}

const DeltaAllocator::Sealed* DeltaAllocator::sealed_block(uint32_t block_id) const {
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
  if (!cache_) return load_stored_block(*file_, meta);
  return cache_->get_or_load_with(identity_, meta.block_id,
                                  [&] { return load_stored_block(*file_, meta); });
}

std::optional<BlockToWarm> DeltaAllocator::block_to_warm(uint32_t block_id) const {
  if (!cache_ || block_id >= blocks_.size()) return std::nullopt;
  const BlockMeta& meta = blocks_[block_id];
  return BlockToWarm{nullptr, identity_, meta,
                     [file = file_, meta] { return load_stored_block(*file, meta); }};
}

StoredBlocks DeltaAllocator::commit() && {
  flush_block();
  file_->rewind();
  const uint64_t length = file_->size();
  codec_.reset();
  buffer_ = std::vector<uint8_t>();
  return StoredBlocks{std::move(blocks_), std::move(*file_), length};
}

}  // namespace tavrin::delta
