#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tavrin/bytes.hpp"

namespace tavrin::delta {

// Buffers of kBufferBytes for decompressing blocks that no cache keeps, reused instead of
// allocating (and having the kernel zero) a fresh block each time. At most kMaxBuffers exist
// at once, in use or idle, so the pool never holds more than kMaxBuffers * kBufferBytes
// (64 MiB); an idle buffer stays mapped for the next block until the pool and every buffer
// handed out are gone. Thread-safe.
class BlockBufferPool {
 public:
  static constexpr size_t kBufferBytes = size_t{8} << 20;
  static constexpr size_t kMaxBuffers = 8;

  // One buffer of the pool, writable until shared; one not shared goes back when destroyed.
  class Buffer {
   public:
    std::span<uint8_t> span() { return {data_.get(), kBufferBytes}; }
    // The first `size` bytes (at most kBufferBytes), read-only; the buffer goes back to the
    // pool when the last Bytes sharing it is gone.
    Bytes share(size_t size) &&;

   private:
    friend class BlockBufferPool;
    explicit Buffer(std::shared_ptr<uint8_t> data) : data_(std::move(data)) {}
    std::shared_ptr<uint8_t> data_;
  };

  BlockBufferPool();
  ~BlockBufferPool();
  BlockBufferPool(const BlockBufferPool&) = delete;
  BlockBufferPool& operator=(const BlockBufferPool&) = delete;

  // An idle buffer, or a new one while fewer than kMaxBuffers exist; none otherwise, or when
  // the memory cannot be had.
  std::optional<Buffer> acquire() noexcept;

  // The buffers that exist (in use or idle), and those idle.
  size_t buffers() const;
  size_t idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::delta
