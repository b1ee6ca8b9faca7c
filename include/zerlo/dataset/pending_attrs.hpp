#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zerlo/schema/attr.hpp"
#include "zerlo/sync/mutexed.hpp"

namespace zerlo::dataset {

// SipHash-1-3 with a zero key over the value's kind number (a little-endian u64) and its
// payload: scalars as their little-endian bytes (floats by bit pattern, Bool as 0 or 1),
// text as its bytes and 0xFF, Binary and lists as their element count (a u64) and their
// elements, except that lists of floats carry no count. Equal hashes are necessary for
// equal values but for signed zeros, which hash apart.
uint64_t content_hash(const schema::Attr& value);

// One (array, dataset) pair's attributes as a drain hands them out: each key once, in the
// order it was first set, with its last value. Values may be shared with other pairs.
struct DrainedAttrs {
  std::string array;
  std::string dataset;
  std::vector<std::pair<std::string, std::shared_ptr<const schema::Attr>>> attrs;
};

// The attribute writes of one store buffered until the next flush, by (array name, dataset
// name) and key; dataset attributes go under the array name "_global". Names, keys and
// values are shared through two pools: each distinct text is held once, and equal values
// (Attr equality: floats numerically, so NaN equals nothing) set anywhere are one value.
// Signed zeros never share a value, and every NaN is a value of its own.
//
// A removal costs what the removed pairs hold, and a set what it touches but for an
// occasional prune of the pools, paid for by the sets that filled them; neither depends on
// what else is buffered or was buffered before the last clear.
//
// Not thread-safe and takes no lock: the store keeps it behind one mutex (PendingAttrsMutex)
// held around each call. Nothing fails but for memory; removals never fail.
class PendingAttrs {
 public:
  PendingAttrs() = default;
  PendingAttrs(const PendingAttrs&) = delete;
  PendingAttrs& operator=(const PendingAttrs&) = delete;

  // Buffers `value` under the key: a new key goes last in its pair's order, a known key
  // keeps its place and takes the value. Values no longer used are dropped from the pool
  // once it holds more than twice as many values as there are keys.
  //
  // Gives what the set replaced, for unset() to put back. The value set and the one it
  // replaced (none for a new key).
  struct Replaced {
    std::shared_ptr<const schema::Attr> set;
    std::shared_ptr<const schema::Attr> before;
  };
  Replaced set(std::string_view array, std::string_view dataset, std::string_view key,
               schema::Attr value);
  // Takes back a set() whose value is still the one buffered under the key: the value it
  // replaced comes back, or the key goes (and its pair with its last key). Nothing when the
  // key holds another value since, or is gone. Never fails.
  void unset(std::string_view array, std::string_view dataset, std::string_view key,
             Replaced replaced) noexcept;
  // A copy of the buffered value, or none.
  std::optional<schema::Attr> get(std::string_view array, std::string_view dataset,
                                  std::string_view key) const;
  // Drops the pair's attributes (then the pool entries nobody uses any more).
  void remove(std::string_view array, std::string_view dataset) noexcept;
  // Drops every pair of the dataset, "_global" included (then the unused pool entries).
  void remove_dataset(std::string_view dataset) noexcept;
  // Takes everything out, leaving the buffer and both pools empty; pairs in no particular
  // order.
  std::vector<DrainedAttrs> drain_all();
  // A copy of everything buffered, leaving the buffer as it was (values are shared with
  // it); pairs in no particular order. Memory running out leaves nothing changed.
  std::vector<DrainedAttrs> copy_all() const;
  // Drops everything, leaving the buffer and both pools empty. Never fails.
  void clear() noexcept;
  // Buffers again what a drain took but could not store: each pair's keys go first, in
  // their drained order, ahead of keys first set since the drain; a key set again since
  // keeps its newer value.
  void put_back(std::vector<DrainedAttrs> pairs);

  bool empty() const { return entries_.empty(); }
  // The buffered (array, dataset) pairs, and their keys over all pairs.
  size_t pairs() const { return pairs_; }
  size_t keys() const { return live_keys_; }
  // Distinct texts and values the pools hold, used or not.
  size_t pooled_strings() const { return string_pool_.size(); }
  size_t pooled_values() const { return pooled_values_; }

 private:
  using SharedString = std::shared_ptr<const std::string>;
  using SharedAttr = std::shared_ptr<const schema::Attr>;

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
    size_t operator()(const SharedString& s) const noexcept { return (*this)(*s); }
  };
  struct TextEq {
    using is_transparent = void;
    static std::string_view view(std::string_view s) { return s; }
    static std::string_view view(const SharedString& s) { return *s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return view(a) == view(b);
    }
  };

  // One pair's keys in first-set order; the index views the pooled key texts.
  struct KeyMap {
    std::vector<std::pair<SharedString, SharedAttr>> keys;
    std::unordered_map<std::string_view, size_t> index;
  };

  // A dataset's pairs, by array name.
  using ArrayMap = std::unordered_map<SharedString, KeyMap, TextHash, TextEq>;
  using DatasetMap = std::unordered_map<SharedString, ArrayMap, TextHash, TextEq>;

  SharedString intern_str(std::string_view text);
  SharedAttr intern_value(schema::Attr value);
  // Drops the pooled texts and values that only the pools hold.
  void prune_pools();
  // Gives up `held`, a reference to a pooled text or value, and drops the pool's entry when
  // that was the last one outside the pool.
  void release(SharedString held) noexcept;
  void release(SharedAttr held) noexcept;
  // Releases every text and value of the extracted pair.
  void release_pair(ArrayMap::node_type pair) noexcept;
  // Drops the values replaced since the last prune that nothing uses any more.
  void release_replaced() noexcept;

  DatasetMap entries_;
  size_t pairs_ = 0;
  std::unordered_set<SharedString, TextHash, TextEq> string_pool_;
  std::unordered_map<uint64_t, std::vector<SharedAttr>> value_pool_;
  // Values a set replaced since the last prune, which may be used nowhere else now.
  std::vector<std::weak_ptr<const schema::Attr>> replaced_;
  size_t pooled_values_ = 0;
  size_t live_keys_ = 0;
};

// The one PendingAttrs of a store, shared by the store object and its dataset views.
using PendingAttrsMutex = sync::Mutexed<PendingAttrs>;

}  // namespace zerlo::dataset
