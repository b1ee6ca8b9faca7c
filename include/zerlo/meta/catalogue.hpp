#pragma once

#include <mutex>
#include <utility>

#include "zerlo/meta/store_meta.hpp"

namespace zerlo::meta {

// The catalogue as a store and its dataset views share it: the one StoreMeta behind the one
// mutex every caller holds around its operations. The mutex is held only for the call given
// to `with`, which must do no I/O, no wait, take no other store mutex and drop no
// DatasetView (dropping one takes this mutex).
class Catalogue {
 public:
  explicit Catalogue(StoreMeta meta) : meta_(std::move(meta)) {}
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // Runs `f(StoreMeta&)` under the mutex and returns its result.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(f)(meta_);
  }

 private:
  std::mutex mutex_;
  StoreMeta meta_;
};

}  // namespace zerlo::meta
