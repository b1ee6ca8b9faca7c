/*
 * Buffers attribute values per (dataset, array, key) until they are drained, sharing storage
 * through two intern pools: texts pooled by content, and values pooled by a SipHash-1-3 content
 * hash with equality buckets. set and unset keep the maps, the pools and the counters pairs_,
 * live_keys_ and pooled_values_ consistent, and unset undoes a set through the Replaced token that
 * set returned. release drops a pooled object once the pool is its only other holder, and
 * prune_pools sweeps the rest when pooled values exceed twice the live keys. drain_all hands
 * everything out and clears, and put_back merges a drained batch back in.
 */
#include "zerlo/dataset/pending_attrs.hpp"

#include <bit>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavrin/endian.hpp"
#include "zerlo/meta/siphash.hpp"

namespace zerlo::dataset {
namespace {

using schema::Attr;
using Kind = Attr::Kind;

// Feeds one scalar as fixed little-endian bytes, so the hash does not depend on host byte order. A
// bool becomes one byte, and floats are hashed by bit pattern, so 0.0 and -0.0 hash differently.
template <class T>
void put(meta::SipHasher13& h, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    h.write_u8(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, float>) {
    put(h, std::bit_cast<uint32_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    put(h, std::bit_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, tavrin::TimestampNs>) {
    put(h, v.ns);
  } else {
    uint8_t bytes[sizeof(T)];
    tavrin::store_le<T>(bytes, v);
    h.write(bytes);
  }
}

void put_bytes(meta::SipHasher13& h, const tavrin::ByteVec& bytes) {
  h.write_u64(bytes.size());
  h.write(bytes);
}

template <class T>
void put_list(meta::SipHasher13& h, const std::vector<T>& list) {
  if constexpr (!std::is_floating_point_v<T>) h.write_u64(list.size());
  for (const auto& element : list) {
    if constexpr (std::is_same_v<T, std::string>) {
      h.write_str(element);
    } else if constexpr (std::is_same_v<T, tavrin::ByteVec>) {
      put_bytes(h, element);
    } else {
      // The cast turns a std::vector<bool> element proxy into a plain bool, so the bool branch of
      // put is chosen.
      put(h, static_cast<T>(element));
    }
  }
}

}  // namespace

// The variant tag is hashed first, so equal payloads of different kinds hash apart. The hash only
// picks a bucket; intern_value still checks equality.
uint64_t content_hash(const Attr& value) {
  meta::SipHasher13 h;
  h.write_u64(value.tag());
  std::visit(
      [&](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, std::string>) {
          h.write_str(payload);
        } else if constexpr (std::is_same_v<T, tavrin::ByteVec>) {
          // Binary and the list of UInt8 share this form: a count, then the bytes.
          put_bytes(h, payload);
        } else if constexpr (requires { payload.size(); }) {
          put_list(h, payload);
        } else {
          put(h, payload);
        }
      },
      value.value);
  return h.finish();
}

PendingAttrs::SharedString PendingAttrs::intern_str(std::string_view text) {
  if (auto it = string_pool_.find(text); it != string_pool_.end()) return *it;
  auto pooled = std::make_shared<const std::string>(text);
  string_pool_.insert(pooled);
  return pooled;
}

PendingAttrs::SharedAttr PendingAttrs::intern_value(Attr value) {
  // Colliding values share a bucket and are told apart by comparing payloads, so a collision costs
  // a comparison, never a wrong match.
  std::vector<SharedAttr>& bucket = value_pool_[content_hash(value)];
  for (const SharedAttr& pooled : bucket) {
    if (pooled->value == value.value) return pooled;
  }
  auto pooled = std::make_shared<const Attr>(std::move(value));
  bucket.push_back(pooled);
  ++pooled_values_;
  return pooled;
}

PendingAttrs::Replaced PendingAttrs::set(std::string_view array, std::string_view dataset,
                                         std::string_view key, Attr value) {
  Replaced out;
  SharedString array_name = intern_str(array);
  SharedString dataset_name = intern_str(dataset);
  SharedString key_name = intern_str(key);
  SharedAttr pooled = intern_value(std::move(value));
  // Room for every step that may fail, taken before anything changes; grown by doubling, so
  // that a run of replacing sets does not copy the list once per call.
  if (replaced_.size() == replaced_.capacity()) replaced_.reserve(2 * replaced_.size() + 16);
  auto [arrays, new_dataset] = entries_.try_emplace(std::move(dataset_name));
  ArrayMap::iterator entry;
  bool inserted = false;
  try {
    std::tie(entry, inserted) = arrays->second.try_emplace(std::move(array_name));
    KeyMap& keys = entry->second;
    if (auto it = keys.index.find(key); it != keys.index.end()) {
      SharedAttr& slot = keys.keys[it->second].second;
      // Setting the same pooled value again records nothing; otherwise the displaced value is
      // remembered weakly, so remove can later release it from the pool.
      if (slot != pooled) replaced_.emplace_back(slot);
      out.set = pooled;
      // before carries the displaced value so unset can restore it, and set is what unset compares
      // against to confirm that no later set intervened.
      out.before = std::exchange(slot, std::move(pooled));
    } else {
      // The view is taken before key_name is moved. It stays valid because the pooled string lives
      // on the heap, owned from then on by keys.
      const std::string_view pooled_key = *key_name;
      out.set = pooled;
      keys.keys.emplace_back(std::move(key_name), std::move(pooled));
      try {
        keys.index.emplace(pooled_key, keys.keys.size() - 1);
      } catch (...) {
        keys.keys.pop_back();
        throw;
      }
      ++live_keys_;
    }
  } catch (...) {
    // No pair or dataset is left without keys.
    if (inserted && entry->second.keys.empty()) arrays->second.erase(entry);
    if (new_dataset && arrays->second.empty()) entries_.erase(arrays);
    throw;
  }
  if (inserted) ++pairs_;
  // Values replaced by later sets stay pooled until a prune; without one, a key set over
  // and over would grow the pool without bound.
  if (pooled_values_ > 2 * live_keys_) prune_pools();
  return out;
}

// Undoes one set given its token. It does nothing if the key is gone or now holds a value other
// than the one that set put there, meaning a later set won.
void PendingAttrs::unset(std::string_view array, std::string_view dataset, std::string_view key,
                         Replaced replaced) noexcept {
  auto arrays = entries_.find(dataset);
  if (arrays == entries_.end()) return;
  auto entry = arrays->second.find(array);
  if (entry == arrays->second.end()) return;
  KeyMap& keys = entry->second;
  auto it = keys.index.find(key);
  if (it == keys.index.end()) return;
  const size_t at = it->second;
  SharedAttr& slot = keys.keys[at].second;
  if (slot != replaced.set) return;
  // When the set replaced an older value, that value goes back into the slot, and the value the
  // set wrote is released from the pool if nothing else holds it.
  if (replaced.before) {
    SharedAttr gone = std::exchange(slot, std::move(replaced.before));
    replaced.set.reset();
    release(std::move(gone));
    return;
  }
  // The key goes; the keys after it move up one place.
  keys.index.erase(it);
  // Every later position shifts down by one: removing index 1 of keys a, b, c leaves c at 1
  // instead of 2.
  for (auto& [text, position] : keys.index) {
    if (position > at) --position;
  }
  std::pair<SharedString, SharedAttr> gone = std::move(keys.keys[at]);
  keys.keys.erase(keys.keys.begin() + static_cast<std::ptrdiff_t>(at));
  --live_keys_;
  replaced.set.reset();
  release(std::move(gone.first));
  release(std::move(gone.second));
  // Empty pairs and datasets are removed, so none is left without keys, matching what set's
  // cleanup guarantees.
  if (keys.keys.empty()) {
    release_pair(arrays->second.extract(entry));
    if (arrays->second.empty()) release(std::move(entries_.extract(arrays).key()));
  }
}

std::optional<Attr> PendingAttrs::get(std::string_view array, std::string_view dataset,
                                      std::string_view key) const {
  auto arrays = entries_.find(dataset);
  if (arrays == entries_.end()) return std::nullopt;
  auto entry = arrays->second.find(array);
  if (entry == arrays->second.end()) return std::nullopt;
  const KeyMap& keys = entry->second;
  auto it = keys.index.find(key);
  if (it == keys.index.end()) return std::nullopt;
  return *keys.keys[it->second].second;
}

void PendingAttrs::release(SharedString held) noexcept {
  // The pool's reference and this one.
  if (held.use_count() != 2) return;
  if (auto it = string_pool_.find(held); it != string_pool_.end()) string_pool_.erase(it);
}

void PendingAttrs::release(SharedAttr held) noexcept {
  if (held.use_count() != 2) return;
  auto bucket = value_pool_.find(content_hash(*held));
  if (bucket == value_pool_.end()) return;
  // std::erase compares pointers, so it removes exactly this pooled object, and pooled_values_
  // drops by the count removed.
  pooled_values_ -= std::erase(bucket->second, held);
  if (bucket->second.empty()) value_pool_.erase(bucket);
}

void PendingAttrs::release_pair(ArrayMap::node_type pair) noexcept {
  --pairs_;
  live_keys_ -= pair.mapped().keys.size();
  // Each reference is taken out of the pair before it is looked at, so that a text or value
  // the pair holds twice is released with its last reference.
  for (auto& [key, value] : pair.mapped().keys) {
    release(std::move(key));
    release(std::move(value));
  }
  release(std::move(pair.key()));
}

void PendingAttrs::release_replaced() noexcept {
  // A displaced value still held by some key or caller has a use count above 2 and stays pooled;
  // an expired weak pointer means the value is already gone.
  for (const std::weak_ptr<const Attr>& replaced : replaced_) {
    if (SharedAttr value = replaced.lock()) release(std::move(value));
  }
  replaced_.clear();
}

void PendingAttrs::remove(std::string_view array, std::string_view dataset) noexcept {
  auto arrays = entries_.find(dataset);
  if (arrays == entries_.end()) return;
  auto entry = arrays->second.find(array);
  if (entry == arrays->second.end()) return;
  release_pair(arrays->second.extract(entry));
  if (arrays->second.empty()) release(std::move(entries_.extract(arrays).key()));
  release_replaced();
}

void PendingAttrs::remove_dataset(std::string_view dataset) noexcept {
  auto arrays = entries_.find(dataset);
  if (arrays == entries_.end()) return;
  DatasetMap::node_type node = entries_.extract(arrays);
  while (!node.mapped().empty()) release_pair(node.mapped().extract(node.mapped().begin()));
  release(std::move(node.key()));
  release_replaced();
}

std::vector<DrainedAttrs> PendingAttrs::drain_all() {
  std::vector<DrainedAttrs> drained;
  drained.reserve(pairs_);
  for (auto& [dataset, arrays] : entries_) {
    for (auto& [array, keys] : arrays) {
      DrainedAttrs out{*array, *dataset, {}};
      out.attrs.reserve(keys.keys.size());
      for (auto& [key, value] : keys.keys) out.attrs.emplace_back(*key, std::move(value));
      drained.push_back(std::move(out));
    }
  }
  clear();
  return drained;
}

std::vector<DrainedAttrs> PendingAttrs::copy_all() const {
  std::vector<DrainedAttrs> copied;
  copied.reserve(pairs_);
  for (const auto& [dataset, arrays] : entries_) {
    for (const auto& [array, keys] : arrays) {
      DrainedAttrs out{*array, *dataset, {}};
      out.attrs.reserve(keys.keys.size());
      for (const auto& [key, value] : keys.keys) out.attrs.emplace_back(*key, value);
      copied.push_back(std::move(out));
    }
  }
  return copied;
}

void PendingAttrs::clear() noexcept {
  // Fresh containers rather than cleared ones: a cleared table keeps its bucket array, which
  // every later clear and full walk would pay for.
  static_assert(std::is_nothrow_default_constructible_v<DatasetMap>);
  static_assert(std::is_nothrow_default_constructible_v<decltype(string_pool_)>);
  static_assert(std::is_nothrow_default_constructible_v<decltype(value_pool_)>);
  DatasetMap().swap(entries_);
  decltype(string_pool_)().swap(string_pool_);
  decltype(value_pool_)().swap(value_pool_);
  decltype(replaced_)().swap(replaced_);
  pairs_ = 0;
  pooled_values_ = 0;
  live_keys_ = 0;
}

// Merges drained pairs back. Each drained key keeps its drained position but takes the newer value
// if the key was set again since draining, and keys set only since draining follow after. Example:
// drained a=1, b=2 plus a later set of b=5 and c=7 gives a=1, b=5, c=7.
void PendingAttrs::put_back(std::vector<DrainedAttrs> pairs) {
  for (DrainedAttrs& pair : pairs) {
    auto [arrays, new_dataset] = entries_.try_emplace(intern_str(pair.dataset));
    auto [entry, inserted] = arrays->second.try_emplace(intern_str(pair.array));
    if (inserted) ++pairs_;
    KeyMap& current = entry->second;
    KeyMap merged;
    merged.keys.reserve(pair.attrs.size() + current.keys.size());
    const auto append = [&](SharedString key, SharedAttr value) {
      const std::string_view text = *key;
      if (merged.index.contains(text)) return;
      merged.keys.emplace_back(std::move(key), std::move(value));
      merged.index.emplace(text, merged.keys.size() - 1);
    };
    for (auto& [key, value] : pair.attrs) {
      auto newer = current.index.find(key);
      // The drained value is copied and interned by content, so an equal value already in the pool
      // is shared rather than duplicated.
      append(intern_str(key), newer != current.index.end() ? current.keys[newer->second].second
                                                           : intern_value(Attr(*value)));
    }
    for (auto& [key, value] : current.keys) append(key, value);
    live_keys_ += merged.keys.size() - current.keys.size();
    current = std::move(merged);
  }
  if (pooled_values_ > 2 * live_keys_) prune_pools();
}

// A use count of 1 means only the pool holds the object. replaced_ is emptied because this sweep
// drops every value that release_replaced would drop.
void PendingAttrs::prune_pools() {
  replaced_.clear();
  std::erase_if(string_pool_, [](const SharedString& s) { return s.use_count() == 1; });
  for (auto it = value_pool_.begin(); it != value_pool_.end();) {
    std::vector<SharedAttr>& bucket = it->second;
    pooled_values_ -= std::erase_if(bucket, [](const SharedAttr& v) { return v.use_count() == 1; });
    it = bucket.empty() ? value_pool_.erase(it) : std::next(it);
  }
}

}  // namespace zerlo::dataset
