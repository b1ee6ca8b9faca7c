// Flush of an array file: the pending delta becomes the next sidecar, then the statistics of
// the arrays it changed are recomputed and stored.

#include <algorithm>
#include <functional>
#include <memory>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "array_stats_builder.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/checked.hpp"
#include "tavrin/delta/upload.hpp"
#include "tavrin/object_names.hpp"
#include "tavrin/object_store/error.hpp"
#include "tavrin/storage.hpp"
#include "tavrin/task_runner.hpp"

namespace tavrin {

using tavrin::error::Error;

namespace {

// Uploads a delta file as one multipart upload that creates its object: the first `length`
// bytes of `file`, read at explicit offsets in pieces of the writer's part size (each goes up
// as it was read, not copied again), then `tail`. The file is left as it was, so that its
// blocks stay readable should the upload fail. On any failure the upload is abandoned and no
// object is created or replaced; an object there already fails it with object_store::Error
// AlreadyExists.
void upload_delta_file(const Storage& storage, const delta::TempFile* file, uint64_t length,
                       ByteVec tail) {
  constexpr size_t kPieceSize = ObjectStoreMultipart::kBufferCapacity;
  std::unique_ptr<MultipartWriter> writer = storage.write_multipart_if_absent();
  for (uint64_t pos = 0; pos < length;) {
    const auto piece = static_cast<size_t>(std::min<uint64_t>(length - pos, kPieceSize));
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(piece);
    file->read_at(pos, std::span<uint8_t>(buffer.get(), piece));
    writer->write_chunk(Bytes(std::move(buffer), piece));
    pos += piece;
  }
  if (!tail.empty()) writer->write_chunk(Bytes(std::move(tail)));
  writer->complete();
}

// The digest of the first `length` bytes of `file` (none: no bytes), read in pieces.
ContentDigest digest_of_file(const delta::TempFile* file, uint64_t length) {
  constexpr size_t kPieceSize = ObjectStoreMultipart::kBufferCapacity;
  ContentDigest digest;
  std::vector<uint8_t> buffer;
  for (uint64_t pos = 0; pos < length;) {
    buffer.resize(static_cast<size_t>(std::min<uint64_t>(length - pos, kPieceSize)));
    file->read_at(pos, buffer);
    digest.update(buffer);
    pos += buffer.size();
  }
  return digest;
}

// What a look at a path finds: nothing, the bytes a digest pair describes, or another object.
enum class Found { kNothing, kSent, kOther };

// Reads the object at `path` in pieces of one version and compares it with each of `sent`
// (the digests of an upload's blocks and of what followed them), reading it once for each
// length of blocks among those of its size. kSent sets `*which` to the first it holds.
// Failures other than a missing or replaced object are Error::Storage.
template <typename Sent>
Found look_for_sent(object_store::ObjectStore& store, const std::string& path,
                    const std::vector<Sent>& sent, size_t* which) {
  constexpr uint64_t kPieceSize = ObjectStoreMultipart::kBufferCapacity;
  try {
    const object_store::ObjectVersion version = store.head_version(path);
    const auto fits = [&](const Sent& s) {
      return s.blocks.length() <= version.size &&
             s.footer.length() == version.size - s.blocks.length();
    };
    std::vector<bool> compared(sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      if (compared[i] || !fits(sent[i])) continue;
      ContentDigest stored[2];
      const uint64_t ends[2] = {sent[i].blocks.length(), version.size};
      uint64_t pos = 0;
      for (int part = 0; part < 2; ++part) {
        while (pos < ends[part]) {
          const uint64_t end = std::min(ends[part], pos + kPieceSize);
          stored[part].update(store.get_range_of_version(path, pos, end, version.tag).span());
          pos = end;
        }
      }
      for (size_t j = i; j < sent.size(); ++j) {
        if (compared[j] || !fits(sent[j]) || sent[j].blocks.length() != ends[0]) continue;
        compared[j] = true;
        if (stored[0].value() == sent[j].blocks.value() &&
            stored[1].value() == sent[j].footer.value()) {
          *which = j;
          return Found::kSent;
        }
      }
    }
    return Found::kOther;
  } catch (const object_store::Error& e) {
    if (e.is_not_found()) return Found::kNothing;
    if (e.kind() == object_store::Error::Kind::Changed) return Found::kOther;
    throw Error::storage(e.message());
  }
}

Error sidecar_exists(const std::string& path) {
  return Error::storage("sidecar " + path +
                        " exists already: another writer stored it since this file was opened; "
                        "open it again");
}

// Appends to `names` each of `added` it does not hold yet. `added` holds no name twice.
void add_unique(std::vector<std::string>& names, std::vector<std::string> added) {
  if (names.empty()) {
    names = std::move(added);
    return;
  }
  std::vector<std::string> fresh;
  {
    const std::unordered_set<std::string_view> held(names.begin(), names.end());
    for (std::string& name : added) {
      if (!held.contains(name)) fresh.push_back(std::move(name));
    }
  }
  names.insert(names.end(), std::make_move_iterator(fresh.begin()),
               std::make_move_iterator(fresh.end()));
}

}  // namespace

void ArrayFile::remove_own_sidecar(const std::string& path) {
  // What was sent is not known: the object there may be another writer's.
  if (own_unread_sent_.empty()) return;
  size_t which = 0;
  if (look_for_sent(*location_.store, path, own_unread_sent_, &which) == Found::kSent) {
    remove_object(*location_.store, path);
  }
}

std::optional<ArrayFile::Layer> ArrayFile::commit_sidecar(uint32_t number,
                                                          const delta::DeltaAllocator* blocks,
                                                          Footer footer, bool sole_writer) {
  std::string path = sidecar_path(location_.base_path, number);
  // An earlier upload of this file that failed or was not read back lies under a lower number,
  // which no later sidecar takes: a removal or a copy of it that lands late touches nothing
  // else, and readers pass over it (every later sidecar records the layer beneath it). It is
  // removed all the same when it holds what this file sent, for readers that do not follow
  // those records.
  // With no other writer, whatever lies there is a failed upload's (this file's or another
  // writer's met only now): passed over, and removed once the owner's record is stored.
  if (own_unread_sidecar_) {
    std::string unread = sidecar_path(location_.base_path, *own_unread_sidecar_);
    if (sole_writer) {
      if (std::find(passed_over_.begin(), passed_over_.end(), unread) == passed_over_.end()) {
        passed_over_.push_back(std::move(unread));
      }
    } else {
      remove_own_sidecar(unread);
    }
    own_unread_sidecar_.reset();
    own_unread_sent_.clear();
  }
  used_sidecar_ = std::max(used_sidecar_, number);
  auto storage = std::make_shared<const ObjectStoreBackend>(path, location_.store);
  // The mark between the blocks and the footer: no reader looks at it (blocks are found by
  // their offsets, the footer from the end), and a stored sidecar is taken for this upload's
  // only when it holds it, never because another writer stored the same values.
  const ByteVec mark = new_mark();
  ByteVec tail = mark;
  {
    const ByteVec footer_bytes = footer.serialize();
    tail.insert(tail.end(), footer_bytes.begin(), footer_bytes.end());
  }
  footer = Footer();
  const delta::TempFile* file = blocks ? &blocks->file() : nullptr;
  const uint64_t length = blocks ? blocks->offset() : 0;
  ContentDigest footer_digest;
  footer_digest.update(tail);
  // What this upload sent, worked out (from the delta, which stays) only when its outcome is
  // in doubt; none when that fails too.
  std::optional<std::optional<SentSidecar>> sent;
  const auto work_out_sent = [&]() -> const std::optional<SentSidecar>& {
    if (!sent) {
      try {
        sent.emplace(SentSidecar{digest_of_file(file, length), footer_digest});
      } catch (const std::exception&) {
        sent.emplace(std::nullopt);
      }
    }
    return *sent;
  };
  // Records this upload as one of this object's uploads of `number` whose outcome is unknown.
  bool recorded = false;
  const auto unread = [&] {
    own_unread_sidecar_ = number;
    if (!recorded && work_out_sent()) own_unread_sent_.push_back(**sent);
    recorded = true;
  };
  try {
    bool refused = false;
    try {
      upload_delta_file(*storage, file, length, tail);
    } catch (const object_store::Error& e) {
      if (e.kind() != object_store::Error::Kind::AlreadyExists) throw Error::storage(e.message());
      refused = true;
    }
    // Sidecars are created, never replaced, and no upload of this file used the number before:
    // the one there is another writer's, unless it holds what this upload sent, its mark
    // included (a request the client retried after its answer was lost). With no other writer
    // under way or committed since, another object there is the leftover of a flush that
    // failed: passed over, this upload made nothing. Anything else in the way is refused.
    if (refused) {
      std::vector<SentSidecar> mine;
      if (work_out_sent()) mine.push_back(**sent);
      if (mine.empty() && !sole_writer) throw sidecar_exists(path);
      size_t which = 0;
      const Found found = look_for_sent(*location_.store, path, mine, &which);
      if (found != Found::kSent) {
        if (sole_writer && found == Found::kOther) return std::nullopt;
        throw sidecar_exists(path);
      }
    }
  } catch (...) {
    unread();
    throw;
  }
  own_unread_sidecar_ = number;
  ByteVec lead;
  std::optional<Layer> layer;
  try {
    layer.emplace(Layer::open(std::move(storage), path, cache_, mark.size(), &lead));
  } catch (...) {
    unread();
    throw;
  }
  own_unread_sidecar_.reset();
  own_unread_sent_.clear();
  // The version read back is this upload's only when it holds its mark: another writer may
  // have removed this upload and stored its own sidecar of the number since.
  if (lead != mark) throw sidecar_exists(path);
  return std::move(*layer);
}

std::vector<std::string> ArrayFile::commit_pending() {
  return commit_pending_into(nullptr, false);
}

std::pair<uint32_t, ArrayFile::Layer> ArrayFile::commit_next_sidecar(
    const delta::DeltaAllocator* blocks, const std::function<Footer(uint32_t)>& footer,
    bool sole_writer) {
  // Each number tried is used: a leftover passed over lies beneath the next one, and is kept
  // for remove_passed_over().
  for (;;) {
    const uint32_t number = next_sidecar_number();
    passed_over_.reserve(passed_over_.size() + 1);
    std::optional<Layer> layer = commit_sidecar(number, blocks, footer(number), sole_writer);
    if (layer) return {number, std::move(*layer)};
    passed_over_.push_back(sidecar_path(location_.base_path, number));
  }
}

std::vector<std::string> ArrayFile::commit_pending_into(std::vector<std::string>* due,
                                                        bool sole_writer) {
  check_usable();
  if (!pending_) throw Error::io("commit_pending: no pending delta");

  // The footer of sidecar `n` over the newest layer, with the delta's attribute tables.
  const auto sidecar_footer = [&](uint32_t n) {
    Footer footer;
    footer.attr_keys = pending_attr_keys();
    footer.attr_values = pending_attr_values();
    footer.sequence = n;
    footer.base_path = location_.base_path;
    footer.beneath = newest_layer_number();
    return footer;
  };

  // Tombstones replaced by definitions of this delta are committed first, beneath it, so
  // that they go on hiding the chunks of older layers.
  if (!tombstones_beneath_.empty()) {
    // Room first: once its sidecar is stored, a layer is recorded without failing.
    layers_.reserve(layers_.size() + 1);
    auto [number, layer] = commit_next_sidecar(
        nullptr,
        [&](uint32_t n) {
          Footer footer = sidecar_footer(n);
          footer.arrays = tombstones_beneath_;
          return footer;
        },
        sole_writer);
    layers_.push_back(std::move(layer));
    record_sidecar_number(number);
    tombstones_beneath_.clear();
  }

  // Held chunks are placed, and a delta much written over keeps only the newest version of
  // each chunk, so that the sidecar stores each chunk once.
  pending_->repack_if_superseded();
  // The delta stays the file's own until its sidecar is uploaded and read back: storing the
  // last partial block leaves it whole and readable, and everything else here only reads it.
  delta::DeltaAllocator& allocator = pending_->allocator();
  allocator.flush_block();
  std::vector<std::string> names;
  for (const ArrayMeta& meta : pending_->arrays()) {
    if (!meta.layout.chunks.empty()) names.push_back(meta.name);
  }
  // Everything the commit changes is made ready first: once the sidecar is stored, nothing
  // that could fail is left to record it.
  std::vector<std::string> now_due;
  if (due != nullptr) {
    now_due = *due;
    add_unique(now_due, names);
  }
  layers_.reserve(layers_.size() + 1);
  auto [number, layer] = commit_next_sidecar(
      &allocator,
      [&](uint32_t n) {
        Footer footer = sidecar_footer(n);
        footer.blocks = allocator.blocks();
        footer.arrays.reserve(pending_->arrays().size());
        for (const ArrayMeta& meta : pending_->arrays()) footer.arrays.push_back(meta);
        return footer;
      },
      sole_writer);
  // The sidecar's blocks are the delta's: those already decompressed serve it as they are.
  if (cache_ && layer.cache() == cache_) {
    cache_->share_blocks(allocator.identity(), layer.identity(),
                         static_cast<uint32_t>(allocator.blocks().size()));
  }

  layers_.push_back(std::move(layer));
  record_sidecar_number(number);
  pending_.reset();
  if (due != nullptr) {
    due->swap(now_due);
    stats_object_due_ = true;
  }
  return names;
}

void ArrayFile::check_sidecars_above(uint32_t committed) const {
  const std::string_view stem = object_stem(location_.base_path);
  for (const Layer& layer : layers_) {
    if (sidecar_number(stem, layer.path()) > committed) layer.storage()->check_unchanged();
  }
}

StatsFile ArrayFile::compute_stats_for(std::span<const std::string> names) const {
  check_usable();
  StatsFile working = stats().value_or(StatsFile());
  std::vector<ArrayStats> found;
  for (std::optional<ArrayStats>& stats : compute_committed_stats(names)) {
    if (stats) found.push_back(std::move(*stats));
  }
  working.upsert(std::move(found));
  return working;
}

std::vector<std::optional<ArrayStats>> ArrayFile::compute_committed_stats(
    std::span<const std::string> names) const {
  std::vector<std::optional<ArrayStats>> computed(names.size());
  if (names.empty()) return computed;
  // Names in runs of neighbours, one run per call: neighbours mostly share blocks, so the runs
  // load different blocks at once.
  const size_t threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t runs = std::min(names.size(), threads * 4);
  parallel_for(runner_, runs, threads - 1, [&](size_t run) {
    const size_t end = names.size() * (run + 1) / runs;
    for (size_t i = names.size() * run / runs; i < end; ++i) {
      const std::string& name = names[i];
      const ArrayMeta* meta = newest_committed(name);
      if (meta == nullptr || meta->deleted) continue;
      std::optional<ArrayStatsBuilder> builder = ArrayStatsBuilder::start(*meta);
      if (!builder) continue;
      const size_t first = first_committed_chunk_layer(name);
      for (const std::vector<uint32_t>& coords : chunked_schema_of(*meta, first, nullptr).chunks) {
        if (std::optional<Bytes> bytes = resolve_committed_chunk(name, coords, first)) {
          builder->add(bytes->span());
        }
      }
      if (builder->has_chunks()) computed[i] = std::move(*builder).finish();
    }
  });
  return computed;
}

void ArrayFile::flush(bool sole_writer, bool recheck_stats) {
  recover();
  // A compacted base of this file that landed after its compaction failed is taken first.
  settle_own_base();
  // Before anything is written: a stale sidecar must never lie beneath a number the owner
  // commits.
  remove_stale_sidecars(sole_writer);
  if (pending_) commit_pending_into(&stats_due_, sole_writer);
  if (stats_due_.empty() && !stats_object_due_) {
    // Another pass may have written the statistics of other layers over those of this file's.
    if (!recheck_stats || !stats_object_replaced()) return;
    stats_object_due_ = true;
  }

  // The statistics the opening left unproven are stored proven.
  prove_stats();
  StatsFile working = compute_stats_for(stats_due_);
  write_stats_object(Bytes(working.serialize()), sole_writer);
  set_stats(std::move(working));
  stats_due_.clear();
  stats_object_due_ = false;
}

}  // namespace tavrin
