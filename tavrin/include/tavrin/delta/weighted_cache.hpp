#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "tavrin/error.hpp"
#include "tavrin/fork_reset.hpp"

namespace tavrin::delta {

// A thread-safe cache of immutable values bounded by a total weight, evicting the least
// recently used entries to stay within it. Values are copied out on every hit, so they should
// be cheap handles (a std::shared_ptr to the bytes): a hit shares, never copies, the data.
//
// get_or_load() runs at most one loader per key at a time. Every caller that asks for a key
// while its loader runs waits for it and receives the same value, or the same failure: an
// error::Error reaches each waiter as a value, of which each throws its own copy, so no two
// threads ever share one exception object; any other exception is shared, rethrown by
// reference. A failed load stores nothing, so the next caller loads again. Loaders run without
// the cache's lock held, so a loader may block on I/O or on another cache; it must not ask this
// cache for its own key.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class WeightedCache {
 public:
  // The weight of one value. A cache built without a weigher counts entries (each weighs 1).
  using Weigher = std::function<uint32_t(const Value&)>;

  // A cache that keeps at most `max_weight` in total; 0 keeps nothing. A value heavier than
  // `max_weight` is handed to its callers but not kept.
  explicit WeightedCache(uint64_t max_weight, Weigher weigher = {})
      : max_weight_(max_weight), weigher_(std::move(weigher)) {}

  WeightedCache(const WeightedCache&) = delete;
  WeightedCache& operator=(const WeightedCache&) = delete;

  // The value under `key`, loading it with `loader()` (which returns a Value or throws) when
  // absent. See the class comment for how concurrent callers share one load.
  template <typename Loader>
  Value get_or_load(const Key& key, Loader&& loader) {
    std::optional<std::promise<Outcome>> promise;
    {
      std::unique_lock lock(mu_);
      if (auto hit = lookup_locked(key)) return std::move(*hit);
      auto flight = in_flight_.find(key);
      if (flight != in_flight_.end()) {
        std::shared_future<Outcome> pending = flight->second;
        lock.unlock();
        return pending.get().get();
      }
      promise.emplace();
      in_flight_.emplace(key, promise->get_future().share());
    }

    // This caller leads the load. The in-flight slot is released on every path, so waiters
    // never outlive it; if the promise were dropped unset they would see a broken promise.
    Outcome outcome = [&]() -> Outcome {
      try {
        return Outcome{Value(loader()), std::nullopt, nullptr};
      } catch (const error::Error& e) {
        return Outcome{std::nullopt, e, nullptr};
      } catch (...) {
        return Outcome{std::nullopt, std::nullopt, std::current_exception()};
      }
    }();
    {
      std::lock_guard lock(mu_);
      in_flight_.erase(key);
      if (outcome.value) {
        try {
          insert_locked(key, *outcome.value);
        } catch (...) {
          // Keeping the entry is an optimisation: the loaded value is still the answer.
        }
      }
    }
    promise->set_value(outcome);
    return std::move(outcome).get();
  }

  // The value under `key` when present (marking it most recently used); nothing otherwise.
  // Never waits for a running load.
  std::optional<Value> get(const Key& key) {
    std::lock_guard lock(mu_);
    return lookup_locked(key);
  }

  // Total weight and number of the entries kept.
  uint64_t weighted_size() const {
    std::lock_guard lock(mu_);
    return total_weight_;
  }
  size_t entry_count() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }
  uint64_t max_weight() const { return max_weight_; }

 private:
  struct Entry {
    Key key;
    Value value;
    uint32_t weight;
  };
  using Lru = std::list<Entry>;  // most recently used first

  // What one load ended with, as every caller of it receives it.
  struct Outcome {
    std::optional<Value> value;
    std::optional<error::Error> error;
    std::exception_ptr other;

    // The value, or the failure thrown: a fresh copy of an error::Error.
    Value get() const& {
      if (value) return *value;
      if (error) throw error::Error(*error);
      std::rethrow_exception(other);
    }
    Value get() && {
      if (value) return std::move(*value);
      if (error) throw error::Error(*error);
      std::rethrow_exception(other);
    }
  };

  std::optional<Value> lookup_locked(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->value;
  }

  void insert_locked(const Key& key, const Value& value) {
    const uint32_t weight = weigher_ ? weigher_(value) : 1;
    if (max_weight_ == 0 || weight > max_weight_) return;
    if (auto it = index_.find(key); it != index_.end()) return;  // entries never change
    lru_.push_front(Entry{key, value, weight});
    try {
      index_.emplace(key, lru_.begin());
    } catch (...) {
      lru_.pop_front();
      throw;
    }
    total_weight_ += weight;
    while (total_weight_ > max_weight_) {
      Entry& victim = lru_.back();
      total_weight_ -= victim.weight;
      index_.erase(victim.key);
      lru_.pop_back();
    }
  }

  const uint64_t max_weight_;
  const Weigher weigher_;
  mutable std::mutex mu_;
  Lru lru_;
  std::unordered_map<Key, typename Lru::iterator, Hash> index_;
  std::unordered_map<Key, std::shared_future<Outcome>, Hash> in_flight_;
  uint64_t total_weight_ = 0;
  // In a child forked during a load, the lock is free and no load runs: the next caller of
  // the key loads it itself.
  ForkReset fork_reset_{[this] {
    std::construct_at(&mu_);
    in_flight_.clear();
  }};
};

}  // namespace tavrin::delta
