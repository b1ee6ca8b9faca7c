#include "tavrin/delta/block_buffers.hpp"

#include <sys/mman.h>

#include <memory>
#include <mutex>
#include <vector>

#include "tavrin/fork_reset.hpp"
#include "tavrin/nd_array.hpp"

namespace tavrin::delta {

// Shared by the pool and every buffer out of it, so that a buffer outliving the pool is
// unmapped when it comes back.
struct BlockBufferPool::State {
  std::mutex mu;
  std::vector<uint8_t*> idle;
  size_t mapped = 0;
  bool closed = false;
  // In a child forked while a thread of the parent took or gave back a buffer, the mutex is
  // free again.
  ForkReset fork_reset{[this] { std::construct_at(&mu); }};

  void give_back(uint8_t* data) noexcept {
    {
      std::lock_guard lock(mu);
      if (!closed) {
        try {
          idle.push_back(data);
          return;
        } catch (...) {
          // no room to keep it: unmapped below
        }
      }
      --mapped;
    }
    munmap(data, kBufferBytes);
  }
};

Bytes BlockBufferPool::Buffer::share(size_t size) && {
  if (size > kBufferBytes) size = kBufferBytes;
  return Bytes::shared(std::shared_ptr<const uint8_t>(std::move(data_)), size);
}

BlockBufferPool::BlockBufferPool() : state_(std::make_shared<State>()) {}

BlockBufferPool::~BlockBufferPool() {
  std::vector<uint8_t*> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
    state_->mapped -= idle.size();
  }
  for (uint8_t* data : idle) munmap(data, kBufferBytes);
}

std::optional<BlockBufferPool::Buffer> BlockBufferPool::acquire() noexcept {
  uint8_t* data = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->idle.empty()) {
      data = state_->idle.back();
      state_->idle.pop_back();
    } else if (state_->mapped < kMaxBuffers) {
      ++state_->mapped;
    } else {
      return std::nullopt;
    }
  }
  if (data == nullptr) {
    void* mapped =
        mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      std::lock_guard lock(state_->mu);
      --state_->mapped;
      return std::nullopt;
    }
    data = static_cast<uint8_t*>(mapped);
    nd_detail::advise_huge_pages(data, kBufferBytes);
  }
  try {
    return Buffer(std::shared_ptr<uint8_t>(
        data, [state = state_](uint8_t* p) noexcept { state->give_back(p); }));
  } catch (...) {
    state_->give_back(data);  // the shared pointer's control block could not be had
    return std::nullopt;
  }
}

size_t BlockBufferPool::buffers() const {
  std::lock_guard lock(state_->mu);
  return state_->mapped;
}

size_t BlockBufferPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

}  // namespace tavrin::delta
