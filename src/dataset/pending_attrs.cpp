#include "zerlo/dataset/pending_attrs.hpp"

#include <bit>
#include <type_traits>
#include <variant>

#include "tavrin/endian.hpp"
#include "zerlo/meta/siphash.hpp"

namespace zerlo::dataset {
namespace {

using schema::Attr;
using Kind = Attr::Kind;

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
      put(h, static_cast<T>(element));
    }
  }
}

}  // namespace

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

size_t PendingAttrs::PairHash::operator()(const PairView& p) const noexcept {
  const size_t a = std::hash<std::string_view>{}(p.array);
  const size_t d = std::hash<std::string_view>{}(p.dataset);
  return a ^ (d + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

PendingAttrs::SharedString PendingAttrs::intern_str(std::string_view text) {
  if (auto it = string_pool_.find(text); it != string_pool_.end()) return *it;
  auto pooled = std::make_shared<const std::string>(text);
  string_pool_.insert(pooled);
  return pooled;
}

PendingAttrs::SharedAttr PendingAttrs::intern_value(Attr value) {
  std::vector<SharedAttr>& bucket = value_pool_[content_hash(value)];
  for (const SharedAttr& pooled : bucket) {
    if (pooled->value == value.value) return pooled;
  }
  auto pooled = std::make_shared<const Attr>(std::move(value));
  bucket.push_back(pooled);
  ++pooled_values_;
  return pooled;
}

void PendingAttrs::set(std::string_view array, std::string_view dataset, std::string_view key,
                       Attr value) {
  SharedString array_name = intern_str(array);
  SharedString dataset_name = intern_str(dataset);
  SharedString key_name = intern_str(key);
  SharedAttr pooled = intern_value(std::move(value));
  auto [entry, inserted] =
      entries_.try_emplace(PairKey{std::move(array_name), std::move(dataset_name)});
  KeyMap& keys = entry->second;
  if (auto it = keys.index.find(key); it != keys.index.end()) {
    keys.keys[it->second].second = std::move(pooled);
  } else {
    const std::string_view pooled_key = *key_name;
    keys.keys.emplace_back(std::move(key_name), std::move(pooled));
    keys.index.emplace(pooled_key, keys.keys.size() - 1);
    ++live_keys_;
  }
  // Values replaced by later sets stay pooled until a prune; without one, a key set over
  // and over would grow the pool without bound.
  if (pooled_values_ > 2 * live_keys_) prune_pools();
}

std::optional<Attr> PendingAttrs::get(std::string_view array, std::string_view dataset,
                                      std::string_view key) const {
  auto entry = entries_.find(PairView{array, dataset});
  if (entry == entries_.end()) return std::nullopt;
  const KeyMap& keys = entry->second;
  auto it = keys.index.find(key);
  if (it == keys.index.end()) return std::nullopt;
  return *keys.keys[it->second].second;
}

void PendingAttrs::remove(std::string_view array, std::string_view dataset) {
  auto entry = entries_.find(PairView{array, dataset});
  if (entry == entries_.end()) return;
  live_keys_ -= entry->second.keys.size();
  entries_.erase(entry);
  prune_pools();
}

void PendingAttrs::remove_dataset(std::string_view dataset) {
  const size_t before = entries_.size();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (*it->first.dataset == dataset) {
      live_keys_ -= it->second.keys.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() != before) prune_pools();
}

std::vector<DrainedAttrs> PendingAttrs::drain_all() {
  string_pool_.clear();
  value_pool_.clear();
  pooled_values_ = 0;
  live_keys_ = 0;
  std::vector<DrainedAttrs> drained;
  drained.reserve(entries_.size());
  for (auto& [pair, keys] : entries_) {
    DrainedAttrs out{*pair.array, *pair.dataset, {}};
    out.attrs.reserve(keys.keys.size());
    for (auto& [key, value] : keys.keys) out.attrs.emplace_back(*key, std::move(value));
    drained.push_back(std::move(out));
  }
  entries_.clear();
  return drained;
}

std::vector<DrainedAttrs> PendingAttrs::copy_all() const {
  std::vector<DrainedAttrs> copied;
  copied.reserve(entries_.size());
  for (const auto& [pair, keys] : entries_) {
    DrainedAttrs out{*pair.array, *pair.dataset, {}};
    out.attrs.reserve(keys.keys.size());
    for (const auto& [key, value] : keys.keys) out.attrs.emplace_back(*key, value);
    copied.push_back(std::move(out));
  }
  return copied;
}

void PendingAttrs::clear() noexcept {
  entries_.clear();
  string_pool_.clear();
  value_pool_.clear();
  pooled_values_ = 0;
  live_keys_ = 0;
}

void PendingAttrs::put_back(std::vector<DrainedAttrs> pairs) {
  for (DrainedAttrs& pair : pairs) {
    auto [entry, inserted] =
        entries_.try_emplace(PairKey{intern_str(pair.array), intern_str(pair.dataset)});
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
      append(intern_str(key), newer != current.index.end() ? current.keys[newer->second].second
                                                           : intern_value(Attr(*value)));
    }
    for (auto& [key, value] : current.keys) append(key, value);
    live_keys_ += merged.keys.size() - current.keys.size();
    current = std::move(merged);
  }
  if (pooled_values_ > 2 * live_keys_) prune_pools();
}

void PendingAttrs::prune_pools() {
  std::erase_if(string_pool_, [](const SharedString& s) { return s.use_count() == 1; });
  for (auto it = value_pool_.begin(); it != value_pool_.end();) {
    std::vector<SharedAttr>& bucket = it->second;
    pooled_values_ -= std::erase_if(bucket, [](const SharedAttr& v) { return v.use_count() == 1; });
    it = bucket.empty() ? value_pool_.erase(it) : std::next(it);
  }
}

}  // namespace zerlo::dataset
