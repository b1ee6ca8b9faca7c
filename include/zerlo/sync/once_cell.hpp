#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tavrin/fork_reset.hpp"

namespace zerlo::sync {

// A value set at most once and never changed or cleared afterwards. Reading a set value
// costs one atomic load. Initialisations run one at a time, under the cell's single permit;
// a caller that arrives while one runs waits for it and then takes its value, or, when it
// stored none, runs its own. In a child forked while a thread of the parent ran an
// initialisation, the permit is free and the cell empty: the child's first caller runs its own.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null while none is set (also while an initialisation runs). Never waits.
  const T* get() const noexcept {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // The value; when none is set, waits for the permit and runs `init` (returning
  // std::optional<T>) unless a value was set meanwhile. A value `init` gives is stored; none,
  // or an exception (which propagates), leaves the cell empty and the permit free for the
  // next caller. Null when `init` gave none.
  template <class Init>
  const T* get_or_try_init(Init&& init) {
    if (const T* value = get()) return value;
    std::lock_guard<std::mutex> permit(permit_);
    if (const T* value = get()) return value;
    std::optional<T> made = std::forward<Init>(init)();
    if (!made) return nullptr;
    value_.emplace(std::move(*made));
    ready_.store(true, std::memory_order_release);
    return &*value_;
  }

 private:
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
  std::mutex permit_;
  tavrin::ForkReset fork_reset_{[this] { std::construct_at(&permit_); }};
};

}  // namespace zerlo::sync
