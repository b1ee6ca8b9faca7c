#include "tavrin/array_file.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "object_listing.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_names.hpp"
#include "tavrin/object_store/error.hpp"
#include "tavrin/storage.hpp"

namespace tavrin {

using tavrin::error::Error;

namespace {

using Store = std::shared_ptr<object_store::ObjectStore>;

ArrayFile::Layer open_layer(const Store& store, std::string path,
                            std::shared_ptr<delta::DeltaCache> cache) {
  auto storage = std::make_shared<const ObjectStoreBackend>(path, store);
  return ArrayFile::Layer::open(std::move(storage), std::move(path), std::move(cache));
}

// Whether an object a listing named is still there after its opening failed: false only when
// the store reports it not found; when the look itself fails, true, so that the opening's own
// failure is the one reported.
bool listed_object_present(object_store::ObjectStore& store, const std::string& path) {
  try {
    store.head(path);
  } catch (const object_store::Error& e) {
    return !e.is_not_found();
  }
  return true;
}

// Whether `e`, the failure of an opening of the object at `path`, says that the object was not
// there: the store's not-found answer, or the object gone after the opening's first request.
bool tells_missing(const Error& e, const std::string& path) {
  return e.kind() == Error::Kind::Storage &&
         (e.text() == object_store::Error::not_found(path).message() ||
          e.text() == replaced_since_opened(path).text());
}

// After an opening of an object that a listing named failed with `e`, and the object is there
// again: the object listed was removed and another stored under its name since, which is told
// as an object replaced since it was opened; any other failure is the opening's own.
[[noreturn]] void rethrow_listed_present(const Error& e, const std::string& path) {
  if (tells_missing(e, path)) throw replaced_since_opened(path);
  throw e;
}

// open_layer of an object that a listing of the file's sidecars named: gone by now, another
// writer removed it since (a compaction, or a flush removing leftovers), which is told as an
// object replaced since it was opened, as is one found missing and there again. Any other
// failure is the open's.
ArrayFile::Layer open_listed_layer(const Store& store, const std::string& path,
                                   std::shared_ptr<delta::DeltaCache> cache) {
  try {
    return open_layer(store, path, std::move(cache));
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Storage) throw;
    if (listed_object_present(*store, path)) rethrow_listed_present(e, path);
    throw replaced_since_opened(path);
  }
}

}  // namespace

void ArrayFile::remove_object(object_store::ObjectStore& store, const std::string& path) {
  try {
    store.delete_object(path);
  } catch (const object_store::Error& e) {
    if (!e.is_not_found()) throw Error::storage(e.message());
  }
}

namespace {

// Whether the store holds an object at `path`: false only when it reports the object as not
// found; every other failure is Error::Storage with the client's text.
bool object_exists(object_store::ObjectStore& store, const std::string& path) {
  try {
    store.head(path);
    return true;
  } catch (const object_store::Error& e) {
    if (e.is_not_found()) return false;
    throw Error::storage(e.message());
  }
}

// The statistics object at `path` as read.
struct StatsRead {
  StatsFile stats;
  std::string tag;                                // the version read
  std::optional<std::vector<StatsLayer>> record;  // the layers it was computed over
};

// The statistics object at `path`. Every flush replaces it in place: one replaced while it was
// read is read again, a few times at most.
StatsRead read_stats_object(const Store& store, const std::string& path) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const ObjectStoreBackend storage(path, store);
    try {
      ByteVec before;
      StatsFile read = read_stats_file(storage, &before);
      return {std::move(read), storage.version_tag(), decode_stats_layers(before)};
    } catch (const Error&) {
      const std::string tag = storage.version_tag();
      bool replaced = false;
      try {
        replaced = !tag.empty() && !store->same_version(tag, store->head_version(path).tag);
      } catch (const object_store::Error&) {
        // Gone or unreachable: the read's failure is the one to report.
      }
      if (attempt == kAttempts || !replaced) throw;
    }
  }
}

}  // namespace

ArrayFile::ArrayFile(std::vector<Layer> layers,
                     std::shared_ptr<const codec::CompressionCodec> codec, uint64_t block_size,
                     uint64_t held_capacity, std::shared_ptr<delta::DeltaCache> cache,
                     StoreDir location, std::optional<StatsFile> stats, uint32_t highest_sidecar,
                     std::vector<std::string> stale_sidecars)
    : layers_(std::move(layers)),
      codec_(std::move(codec)),
      block_size_(block_size),
      held_capacity_(held_capacity),
      cache_(std::move(cache)),
      location_(std::move(location)),
      highest_sidecar_(highest_sidecar),
      stale_sidecars_(std::move(stale_sidecars)) {
  set_stats(std::move(stats));
}

void ArrayFile::set_stats(std::optional<StatsFile> stats) {
  StatsIndex index = stats ? index_stats(*stats) : StatsIndex{};
  install_stats(std::move(stats), std::move(index));
}

ArrayFile::StatsIndex ArrayFile::index_stats(const StatsFile& stats) {
  StatsIndex index;
  index.dropped.assign(stats.arrays.size(), false);
  index.at.reserve(stats.arrays.size());
  for (size_t i = 0; i < stats.arrays.size(); ++i) index.at.try_emplace(stats.arrays[i].name, i);
  return index;
}

void ArrayFile::install_stats(std::optional<StatsFile> stats, StatsIndex index) noexcept {
  stats_ = std::move(stats);
  stats_at_ = std::move(index.at);
  stats_dropped_ = std::move(index.dropped);
  stats_dropped_count_ = 0;
}

std::optional<StatsFile> ArrayFile::stats() const {
  if (!stats_ || stats_dropped_count_ == 0) return stats_;
  StatsFile out;
  out.version = stats_->version;
  out.arrays.reserve(stats_->arrays.size() - std::min(stats_dropped_count_, stats_->arrays.size()));
  for (size_t i = 0; i < stats_->arrays.size(); ++i) {
    const ArrayStats& entry = stats_->arrays[i];
    // A later entry of a name shares the mark of its first.
    const auto first = stats_at_.find(entry.name);
    const size_t at = first == stats_at_.end() ? i : first->second;
    if (!stats_dropped_[at]) out.arrays.push_back(entry);
  }
  return out;
}

ArrayFile ArrayFile::open(Store store, std::string base_path, ArrayFileOptions options) {
  std::shared_ptr<delta::DeltaCache> cache = resolve_cache(options);
  std::vector<Layer> layers;
  layers.push_back(open_layer(store, base_path, cache));

  const std::vector<SidecarObject> sidecars = discover_sidecars_store(store, base_path);
  for (size_t i = 1; i < sidecars.size(); ++i) {
    if (sidecars[i].number == sidecars[i - 1].number) {
      throw Error::storage("sidecars " + sidecars[i - 1].path + " and " + sidecars[i].path +
                           " both have number " + std::to_string(sidecars[i].number));
    }
  }
  layers.reserve(1 + sidecars.size());
  // Sidecars numbered up to the base's sequence were folded into it by a compaction, or never
  // were layers of it (an upload that landed after the compaction).
  const uint32_t floor = layers.front().footer().sequence;
  std::vector<SidecarObject> stale;
  std::vector<std::string> folded;
  std::vector<const SidecarObject*> candidates;
  uint32_t highest = std::max(options.committed_sidecar.value_or(0), floor);
  uint32_t used = highest;
  for (const SidecarObject& sidecar : sidecars) {
    used = std::max(used, sidecar.number);
    if (sidecar.number <= floor) {
      folded.push_back(sidecar.path);
      continue;
    }
    if (options.committed_sidecar && sidecar.number > *options.committed_sidecar) {
      stale.push_back(sidecar);
      continue;
    }
    candidates.push_back(&sidecar);
  }
  // From the newest down: a sidecar that records the layer it was written over passes over
  // the sidecars numbered between the two (uploads that failed or were refused, whose objects
  // may have landed all the same).
  std::vector<Layer> above;
  // The candidates that are no layer: passed over by a record of the layer beneath, or lying
  // beneath the layer that rests on the base.
  std::vector<std::string> passed_over;
  // Whether the newest layer opened records the one beneath it (`wanted`).
  bool chained = false;
  uint32_t wanted = 0;
  bool vanished = false;
  // The candidates below the layer whose record of the layer beneath reaches the base.
  size_t below_base = 0;
  for (size_t i = candidates.size(); i-- > 0;) {
    const SidecarObject& sidecar = *candidates[i];
    if (chained && sidecar.number > wanted) {
      passed_over.push_back(sidecar.path);
      continue;
    }
    // The layer wanted is not listed: removed by a compaction, told below.
    if (chained && sidecar.number < wanted) vanished = true;
    chained = false;
    highest = std::max(highest, sidecar.number);
    try {
      above.push_back(open_layer(store, sidecar.path, cache));
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::Storage) throw;
      if (listed_object_present(*store, sidecar.path)) rethrow_listed_present(e, sidecar.path);
      // A sidecar listed but gone when opened was removed by a compaction, which replaces the
      // base before it removes any sidecar: the base opened holds it unless it was replaced
      // since, which only a storage that tells versions apart can show; elsewhere it is told
      // as replaced.
      if (layers.front().storage()->version_tag().empty()) {
        throw replaced_since_opened(sidecar.path);
      }
      vanished = true;
      continue;
    }
    const std::optional<uint32_t> beneath = above.back().footer().beneath;
    if (beneath && *beneath <= floor) {
      below_base = i;
      break;
    }
    chained = beneath.has_value();
    wanted = beneath.value_or(0);
  }
  for (size_t i = below_base; i-- > 0;) passed_over.push_back(candidates[i]->path);
  if (vanished) layers.front().storage()->check_unchanged();
  for (size_t i = above.size(); i-- > 0;) layers.push_back(std::move(above[i]));

  std::optional<StatsFile> stats;
  std::optional<std::string> stats_tag;
  std::optional<std::vector<StatsLayer>> stats_record;
  const std::string stats_object = stats_path(base_path);
  const bool stats_stored = object_exists(*store, stats_object);
  if (stats_stored) {
    StatsRead read = read_stats_object(store, stats_object);
    stats = std::move(read.stats);
    stats_tag = std::move(read.tag);
    stats_record = std::move(read.record);
  }
  std::vector<std::string> stale_paths;
  for (const SidecarObject& sidecar : stale) stale_paths.push_back(sidecar.path);
  ArrayFile file(std::move(layers), std::move(options.codec), options.block_size,
                 options.held_chunk_capacity, std::move(cache),
                 StoreDir{std::move(store), std::move(base_path)}, std::move(stats), highest,
                 std::move(stale_paths));
  file.used_sidecar_ = used;
  file.folded_sidecars_ = std::move(folded);
  file.passed_over_ = std::move(passed_over);
  file.runner_ = std::move(options.runner);
  file.stats_tag_ = std::move(stats_tag);
  // Sidecars that a compaction of an earlier version could not remove may lie above a base
  // that numbers its ids afresh.
  file.unify_attribute_ids();
  file.settle_opened_stats(stats_stored, stats_record, stale);
  return file;
}

std::vector<StatsLayer> ArrayFile::layer_record() const {
  const std::string_view stem = object_stem(location_.base_path);
  std::vector<StatsLayer> out;
  out.reserve(layers_.size());
  for (size_t i = 0; i < layers_.size(); ++i) {
    const Layer& layer = layers_[i];
    const uint32_t number = i == 0 ? layer.footer().sequence : sidecar_number(stem, layer.path());
    out.push_back(StatsLayer{number, layer.stamp()});
  }
  return out;
}

void ArrayFile::settle_opened_stats(bool stored,
                                    const std::optional<std::vector<StatsLayer>>& record,
                                    const std::vector<SidecarObject>& stale) {
  const std::vector<StatsLayer> now = layer_record();
  if (record && *record == now) return;
  // The layers the record and the file share, from the base up: the statistics of a name no
  // other layer of either holds are those of the shared ones.
  size_t shared = 0;
  if (record) {
    while (shared < record->size() && shared < now.size() && (*record)[shared] == now[shared]) {
      ++shared;
    }
  }
  bool every_array = shared == 0;
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  const auto add_names = [&](const Layer& layer) {
    for (const ArrayMeta& meta : layer.footer().arrays) {
      if (seen.insert(meta.name).second) names.push_back(meta.name);
    }
  };
  for (size_t i = shared; i < layers_.size() && !every_array; ++i) add_names(layers_[i]);
  for (size_t i = shared; record && i < record->size() && !every_array; ++i) {
    const StatsLayer& wanted = (*record)[i];
    const auto found = std::find_if(stale.begin(), stale.end(), [&](const SidecarObject& s) {
      return s.number == wanted.number;
    });
    if (found == stale.end()) {
      every_array = true;
      break;
    }
    try {
      const Layer layer = open_listed_layer(location_.store, found->path, nullptr);
      if (layer.stamp() == wanted.stamp) {
        add_names(layer);
      } else {
        every_array = true;
      }
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Storage || e.kind() == Error::Kind::Io) throw;
      every_array = true;
    }
  }
  StatsFile working = stats().value_or(StatsFile());
  if (every_array) {
    working = StatsFile();
    names.clear();
    for (const MergedArrayMeta& listed : list_arrays()) names.push_back(listed.name);
  }
  for (const std::string& name : names) working.remove(name);
  // Whether a committed layer holds a chunk of a live name: read from the footers alone.
  const auto holds_chunks = [&](const std::string& name) {
    if (resolve_array_meta(name) == nullptr) return false;
    for (size_t i = first_committed_chunk_layer(name); i < layers_.size(); ++i) {
      const ArrayMeta* meta = layers_[i].find(name);
      if (meta != nullptr && !meta->layout.chunks.empty()) return true;
    }
    return false;
  };
  std::set<std::string, std::less<>> unproven;
  for (std::string& name : names) {
    if (holds_chunks(name)) unproven.insert(std::move(name));
  }
  // No statistics object, and none to store: the file holds no chunk.
  if (!stored && unproven.empty() && working.arrays.empty()) {
    set_stats(std::nullopt);
    return;
  }
  set_stats(std::move(working));
  unproven_ = std::move(unproven);
  stats_object_due_ = true;
  stats_due_at_open_ = true;
}

bool ArrayFile::stats_unproven(std::string_view name) const {
  return unproven_.find(name) != unproven_.end() && first_chunk_layer(name) < layers_.size();
}

std::vector<std::string> ArrayFile::unproven_stats() const {
  return std::vector<std::string>(unproven_.begin(), unproven_.end());
}

ArrayFile::ProvenStats ArrayFile::compute_unproven_stats(std::span<const std::string> names,
                                                         bool hidden_too) const {
  check_usable();
  ProvenStats out;
  out.over = layer_record();
  for (const std::string& name : names) {
    if (unproven_.find(name) == unproven_.end()) continue;
    if (hidden_too || first_chunk_layer(name) < layers_.size()) out.names.push_back(name);
  }
  out.stats = compute_committed_stats(out.names);
  return out;
}

bool ArrayFile::take_proven_stats(ProvenStats proven, bool hidden_too) {
  check_usable();
  if (proven.over != layer_record()) return false;
  // Everything is made first; the file changes only once nothing can fail.
  StatsFile next = stats_.value_or(StatsFile());
  std::vector<bool> dropped = stats_dropped_;
  size_t dropped_count = stats_dropped_count_;
  std::vector<std::string_view> taken;
  for (size_t i = 0; i < proven.names.size(); ++i) {
    const std::string& name = proven.names[i];
    if (unproven_.find(name) == unproven_.end()) continue;
    const bool hidden = first_chunk_layer(name) == layers_.size();
    if (hidden && !hidden_too) continue;
    taken.push_back(name);
    if (!proven.stats[i]) continue;
    next.arrays.push_back(std::move(*proven.stats[i]));
    dropped.push_back(hidden);
    if (hidden) ++dropped_count;
  }
  if (taken.empty()) return true;
  if (stats_ || !next.arrays.empty()) {
    StatsIndex index = index_stats(next);
    index.dropped = std::move(dropped);
    install_stats(std::move(next), std::move(index));
    stats_dropped_count_ = dropped_count;
  }
  for (std::string_view name : taken) {
    if (const auto at = unproven_.find(name); at != unproven_.end()) unproven_.erase(at);
  }
  return true;
}

void ArrayFile::prove_stats() {
  if (unproven_.empty()) return;
  const std::vector<std::string> names = unproven_stats();
  if (!take_proven_stats(compute_unproven_stats(names, true), true)) {
    throw Error::io("prove_stats: the layers changed while their statistics were computed");
  }
}

bool ArrayFile::stats_object_replaced() {
  std::optional<std::string> tag;
  try {
    tag = location_.store->head_version(stats_path(location_.base_path)).tag;
  } catch (const object_store::Error& e) {
    if (!e.is_not_found()) throw Error::storage(e.message());
  }
  if (location_.store->same_version_or_none(stats_tag_, tag)) return false;
  stats_tag_known_ = false;
  return true;
}

void ArrayFile::remove_stale_sidecars(bool sole_writer) {
  // The statistics object may describe the leftovers; once they are gone, readers that do not
  // look at its record of layers could not tell which names it is wrong about, so it is made
  // right first.
  if (!stale_sidecars_.empty() && stats_due_at_open_) {
    prove_stats();
    // The entries a pending deletion dropped are still those of committed layers.
    write_stats_object(Bytes(stats_.value_or(StatsFile()).serialize()), sole_writer);
  }
  stats_due_at_open_ = false;
  while (!stale_sidecars_.empty()) {
    remove_object(*location_.store, stale_sidecars_.back());
    stale_sidecars_.pop_back();
  }
  remove_folded_sidecars();
}

void ArrayFile::collect_leftovers() {
  check_usable();
  const std::string_view stem = object_stem(location_.base_path);
  std::vector<std::string> found;
  for (const SidecarObject& sidecar : list_sidecars(location_.store, location_.base_path)) {
    // Its number is never given again, and never recorded: it is no layer of this file.
    used_sidecar_ = std::max(used_sidecar_, sidecar.number);
    const bool layer = std::any_of(layers_.begin() + 1, layers_.end(), [&](const Layer& l) {
      return sidecar_number(stem, l.path()) == sidecar.number;
    });
    if (!layer) found.push_back(sidecar.path);
  }
  for (std::string& path : found) {
    if (std::find(passed_over_.begin(), passed_over_.end(), path) == passed_over_.end()) {
      passed_over_.push_back(std::move(path));
    }
  }
}

void ArrayFile::remove_passed_over() {
  while (!passed_over_.empty()) {
    remove_object(*location_.store, passed_over_.back());
    passed_over_.pop_back();
  }
}

void ArrayFile::remove_folded_sidecars() {
  while (!folded_sidecars_.empty()) {
    remove_object(*location_.store, folded_sidecars_.back());
    folded_sidecars_.pop_back();
  }
}

ByteVec ArrayFile::new_mark() {
  std::random_device random;
  ByteVec mark(kMarkSize);
  for (size_t i = 0; i < mark.size(); i += 4) store_le<uint32_t>(&mark[i], random());
  return mark;
}

std::optional<size_t> ArrayFile::stats_mark_held(const object_store::ObjectVersion& version,
                                                 std::span<const ByteVec> marks) const {
  if (marks.empty() || version.size < marks.front().size()) return std::nullopt;
  Bytes start;
  try {
    start = location_.store->get_range_of_version(stats_path(location_.base_path), 0,
                                                  marks.front().size(), version.tag);
  } catch (const object_store::Error& e) {
    if (e.is_not_found() || e.kind() == object_store::Error::Kind::Changed) return std::nullopt;
    throw Error::storage(e.message());
  }
  for (size_t i = 0; i < marks.size(); ++i) {
    if (std::equal(marks[i].begin(), marks[i].end(), start.begin(), start.end())) return i;
  }
  return std::nullopt;
}

bool ArrayFile::settle_stats_version(bool take_other) {
  std::optional<object_store::ObjectVersion> now;
  try {
    now = location_.store->head_version(stats_path(location_.base_path));
  } catch (const object_store::Error& e) {
    if (!e.is_not_found()) throw Error::storage(e.message());
  }
  const std::optional<std::string> tag = now ? std::optional(now->tag) : std::nullopt;
  if (!location_.store->same_version_or_none(stats_tag_, tag)) {
    // One of those writes landed, or, with `take_other`, another object is there (or none):
    // each of those writes was conditional on a version gone since.
    if (!take_other && (!now || !stats_mark_held(*now, stats_marks_))) return false;
    stats_tag_ = tag;
    stats_marks_.clear();
  }
  // Unchanged, the writes not answered may still land: their marks are kept.
  stats_tag_known_ = true;
  return true;
}

void ArrayFile::write_stats_object(Bytes body, bool sole_writer) {
  const std::string path = stats_path(location_.base_path);
  // With no other writer, an object of another version there is a failed flush's leftover.
  if (!stats_tag_known_ && !settle_stats_version(sole_writer)) throw replaced_since_opened(path);
  Bytes bytes;
  {
    ByteVec mark = new_mark();
    stats_marks_.push_back(mark);
    // The record of the layers, where readers of objects without one do not look.
    const ByteVec record = encode_stats_layers(layer_record());
    mark.insert(mark.end(), record.begin(), record.end());
    mark.insert(mark.end(), body.begin(), body.end());
    bytes = Bytes(std::move(mark));
  }
  body = Bytes();
  const ObjectStoreBackend storage(path, location_.store);
  for (bool again = true;; again = false) {
    try {
      stats_tag_ = storage.write_if_version(bytes, stats_tag_);
      break;
    } catch (const Error&) {
      stats_tag_known_ = false;
      // Refused or unanswered: the object there may be this very write (its answer lost, or a
      // retry refused by the first copy), or an earlier unanswered write of this file that
      // landed since. When the look fails too, the next write settles it.
      std::optional<object_store::ObjectVersion> now;
      std::optional<size_t> held;
      try {
        now = location_.store->head_version(path);
        held = stats_mark_held(*now, stats_marks_);
      } catch (const std::exception&) {
        held.reset();
      }
      if (!held) {
        // Another version than the one this write was conditional on, and none of this
        // file's: with no other writer, a failed flush's leftover, written over once.
        if (!sole_writer || !again || !now ||
            location_.store->same_version_or_none(stats_tag_, now->tag)) {
          throw;
        }
        stats_tag_ = now->tag;
        stats_tag_known_ = true;
        stats_marks_.erase(stats_marks_.begin(), stats_marks_.end() - 1);
        continue;
      }
      const bool this_write = *held + 1 == stats_marks_.size();
      if (this_write ? now->size != bytes.size() : !again) throw;
      stats_tag_ = now->tag;
      stats_tag_known_ = true;
      if (this_write) break;
      // An earlier write landed late; this one, conditional on a version gone since, cannot
      // land any more (on a store that tells no versions apart, it would land as these very
      // bytes), and is made again on the version found, once.
      stats_marks_.erase(stats_marks_.begin(), stats_marks_.end() - 1);
    }
  }
  stats_tag_known_ = true;
  stats_marks_.clear();
}

void ArrayFile::reopen_objects(std::string why) {
  unusable_ = std::move(why);
  layers_.clear();
  set_stats(std::nullopt);
  unproven_.clear();
  stats_due_.clear();
  stats_object_due_ = false;
  try {
    recover();
  } catch (const std::exception&) {
    // Still unusable: the next flush or compaction tries again.
  }
}

void ArrayFile::recover() {
  if (!unusable_) return;
  ArrayFileOptions options;
  options.block_size = block_size_;
  options.held_chunk_capacity = held_capacity_;
  options.block_cache_capacity = 0;
  options.io_cache_capacity = 0;
  options.shared_cache = cache_;
  options.codec = codec_;
  options.committed_sidecar = highest_sidecar_;
  options.runner = runner_;
  ArrayFile file = open(location_.store, location_.base_path, std::move(options));
  // Writes not answered may still land: they stay known for this file's own.
  file.own_unread_sidecar_ = own_unread_sidecar_;
  file.own_unread_sent_ = std::move(own_unread_sent_);
  file.used_sidecar_ = std::max(file.used_sidecar_, used_sidecar_);
  file.stats_marks_ = std::move(stats_marks_);
  file.base_marks_ = std::move(base_marks_);
  for (std::string& path : passed_over_) {
    if (std::find(file.passed_over_.begin(), file.passed_over_.end(), path) ==
        file.passed_over_.end()) {
      file.passed_over_.push_back(std::move(path));
    }
  }
  *this = std::move(file);
}

ArrayFile ArrayFile::create(Store store, std::string base_path, ArrayFileOptions options) {
  std::shared_ptr<delta::DeltaCache> cache = resolve_cache(options);
  const auto exists = [&] {
    return Error::storage("array file " + base_path + " already exists");
  };
  if (object_exists(*store, base_path)) throw exists();
  // Sidecars or statistics without a base are the remains of a damaged file: an empty base
  // written beneath them would bring their arrays back to life over a lost history.
  const auto damaged = [&](const std::string& object) {
    return Error::storage("damaged array file " + base_path + ": " + object +
                          " exists without a base");
  };
  if (const auto sidecars = list_sidecars(store, base_path); !sidecars.empty()) {
    throw damaged(sidecars.front().path);
  }
  if (const std::string stats_object = stats_path(base_path); object_exists(*store, stats_object)) {
    throw damaged(stats_object);
  }

  auto storage = std::make_shared<const ObjectStoreBackend>(base_path, store);
  try {
    delta::write_empty_base(*storage);
  } catch (const object_store::Error& e) {
    if (e.kind() != object_store::Error::Kind::AlreadyExists) throw Error::storage(e.message());
    throw exists();
  }
  std::vector<Layer> layers;
  layers.push_back(Layer::open(std::move(storage), base_path, cache));
  ArrayFile file(std::move(layers), std::move(options.codec), options.block_size,
                 options.held_chunk_capacity, std::move(cache),
                 StoreDir{std::move(store), std::move(base_path)}, std::nullopt,
                 options.committed_sidecar.value_or(0), {});
  file.runner_ = std::move(options.runner);
  return file;
}

uint32_t ArrayFile::next_sidecar_number() const {
  const uint32_t used = std::max(highest_sidecar_, used_sidecar_);
  if (used == std::numeric_limits<uint32_t>::max()) {
    throw Error::storage("no sidecar number left above " + std::to_string(used) + " for " +
                         location_.base_path);
  }
  return used + 1;
}

void ArrayFile::record_sidecar_number(uint32_t n) {
  if (n > highest_sidecar_) highest_sidecar_ = n;
  if (n > used_sidecar_) used_sidecar_ = n;
}

uint32_t ArrayFile::newest_layer_number() const {
  if (layers_.size() <= 1) return layers_.empty() ? 0 : layers_.front().footer().sequence;
  return sidecar_number(object_stem(location_.base_path), layers_.back().path());
}

void ArrayFile::check_usable() const {
  if (unusable_) {
    throw Error::storage("array file " + location_.base_path + " is unusable: " + *unusable_ +
                         "; it is opened again by the next flush");
  }
}

ArrayFile::Pending& ArrayFile::pending_lazy() {
  check_usable();
  if (pending_) return *pending_;
  pending_.emplace(codec_, block_size_, next_sidecar_number(), cache_, held_capacity_, runner_);
  return *pending_;
}

ArrayFile::Pending& ArrayFile::pending_mut() {
  Pending& pending = pending_lazy();
  if (!pending.has_attr_tables()) {
    const Footer& newest = layers_.back().footer();
    pending.set_attr_tables(newest.attr_keys, newest.attr_values);
  }
  return pending;
}

const std::vector<std::string>& ArrayFile::pending_attr_keys() const {
  return pending_->has_attr_tables() ? pending_->attr_keys() : layers_.back().footer().attr_keys;
}

const std::vector<AttributeValue>& ArrayFile::pending_attr_values() const {
  return pending_->has_attr_tables() ? pending_->attr_values()
                                     : layers_.back().footer().attr_values;
}

std::optional<PendingCommit> ArrayFile::take_pending() {
  check_usable();
  if (!pending_) return std::nullopt;
  pending_mut();  // the delta leaves with its own attribute tables
  pending_->place_held();
  PendingCommit out{std::exchange(tombstones_beneath_, {}), std::move(*pending_)};
  pending_.reset();
  return out;
}

}  // namespace tavrin
