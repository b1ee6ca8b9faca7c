#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace zerlo::detail {

// Holds a T that is built in place and never destroyed, for process-wide state that threads
// may still use while static destructors run at exit.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    std::construct_at(ptr(), std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *ptr(); }
  T* operator->() { return ptr(); }

 private:
  T* ptr() { return std::launder(reinterpret_cast<T*>(storage_)); }

  alignas(T) std::byte storage_[sizeof(T)];
};

}  // namespace zerlo::detail
