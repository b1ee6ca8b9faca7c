#pragma once

#include <cstddef>

namespace zerlo::store {

// How many per-dataset reads one bulk read runs at once: the number of logical CPUs, at least
// 1 (a failed count counts as 1), unless a ReadPermitsOverride is alive.
size_t read_permits() noexcept;

// For tests: while it lives, read_permits() answers `permits` (raised to 1). Overrides do not
// nest; the process-wide answer returns when it is destroyed.
class ReadPermitsOverride {
 public:
  explicit ReadPermitsOverride(size_t permits) noexcept;
  ~ReadPermitsOverride();
  ReadPermitsOverride(const ReadPermitsOverride&) = delete;
  ReadPermitsOverride& operator=(const ReadPermitsOverride&) = delete;
};

// For tests: while it lives, bulk reads have the block cache keep none of the blocks they load,
// as when the blocks of a call do not fit it together. Overrides do not nest.
class KeepNoBlocksOverride {
 public:
  KeepNoBlocksOverride() noexcept;
  ~KeepNoBlocksOverride();
  KeepNoBlocksOverride(const KeepNoBlocksOverride&) = delete;
  KeepNoBlocksOverride& operator=(const KeepNoBlocksOverride&) = delete;
};

}  // namespace zerlo::store
