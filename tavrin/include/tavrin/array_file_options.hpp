#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tavrin/codec.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/task_runner.hpp"

namespace tavrin {

// The parameters of one ArrayFile::open or ArrayFile::create.
struct ArrayFileOptions {
  // Raw bytes at which the pending delta closes a block.
  uint64_t block_size = 8 * 1024 * 1024;
  // Raw bytes of partly written chunks the pending delta may hold in memory (0 holds none).
  uint64_t held_chunk_capacity = 32 * 1024 * 1024;
  // Capacities of a private DeltaCache, built only when shared_cache is absent.
  uint64_t block_cache_capacity = 256 * 1024 * 1024;
  uint64_t io_cache_capacity = 64 * 1024 * 1024;
  // The cache every layer of the file uses; the store always gives its one cache.
  std::shared_ptr<delta::DeltaCache> shared_cache;
  // Compresses the blocks of later commits; never null.
  std::shared_ptr<const codec::CompressionCodec> codec;
  // The highest sidecar number the file's owner has committed, none to trust every sidecar.
  // A sidecar numbered above it is the leftover of a flush that stopped before its owner
  // committed it: open() makes no layer of it, and the next flush() removes it first.
  std::optional<uint32_t> committed_sidecar;
  // Where the file does work on other threads: the pending delta compresses its full blocks
  // there while writes go on, and a flush computes statistics there. None does all of it on
  // the calling thread.
  TaskRunner runner;
};

// The block cache of a file opened or created with `options`: the shared cache when there is
// one, else a new private cache when either capacity is non-zero, else none.
std::shared_ptr<delta::DeltaCache> resolve_cache(const ArrayFileOptions& options);

}  // namespace tavrin
