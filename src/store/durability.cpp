// The store's durability pass: the attribute drain, the opening of every known array file,
// the file loop, the pruning refresh and the two store-level writes.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "object_store_error.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_names.hpp"
#include "tavrin/object_store/object_store.hpp"
#include "zerlo/array/array_file.hpp"
#include "zerlo/array/proven_stats.hpp"
#include "zerlo/dataset/declared_entry.hpp"
#include "zerlo/error.hpp"
#include "zerlo/logging.hpp"
#include "zerlo/meta/persist.hpp"
#include "zerlo/name.hpp"
#include "zerlo/out_of_memory.hpp"
#include "zerlo/pruning/format.hpp"
#include "zerlo/pruning/io.hpp"
#include "zerlo/store.hpp"
#include "zerlo/store/abandoned_files.hpp"

namespace zerlo::store {

namespace {

using error::Error;
using error::within_memory;
using meta::StoreMeta;

constexpr std::string_view kTarget = "zerlo::store::durability";

// Opens the file of `array` for a pass (creating it when missing with `create`; else none
// when missing, nor where the probe of its base fails as `passes_over` accepts), the `i`-th of
// `n` opened in turn: memory running out is "out of memory opening array file "{array}" ({i + 1}
// of {n})".
array::FileHandle open_for_pass(dataset::ArrayCache& cache, const ObjectStoreRef& store,
                                const std::string& array, Codec codec, size_t i, size_t n,
                                bool create, const array::PassesOver& passes_over = nullptr) {
  return within_memory(
      [&] {
        return "opening array file \"" + array + "\" (" + std::to_string(i + 1) + " of " +
               std::to_string(n) + ")";
      },
      [&] {
        const std::shared_ptr<array::ZerloArray> file = cache.get_or_insert(store, array, codec);
        return create ? file->get() : file->get_existing(passes_over);
      });
}

// "the store of {n} datasets", for the text of a pass that ran out of memory.
std::string store_of(meta::Catalogue& catalogue) {
  const uint64_t rows = catalogue.with([](StoreMeta& m) { return m.row_count(); });
  return "the store of " + std::to_string(rows) + " datasets";
}

// "array file "{array}" of {layers} layers and {entries} pending entries".
std::string file_of(const tavrin::ArrayFile& file) {
  const size_t pending = file.pending() == nullptr ? 0 : file.pending()->arrays().size();
  return "array file \"" + std::string(array::array_name_of(file.location().base_path)) +
         "\" of " + std::to_string(file.layers().size()) + " layers and " +
         std::to_string(pending) + " pending entries";
}

// What the pruning refresh takes from the catalogue in one look.
struct RefreshPlan {
  uint64_t epoch = 0;
  uint64_t rows = 0;
  // Each live dataset by name: its row and schema.
  std::unordered_map<std::string, std::pair<uint64_t, meta::SchemaRef>> live;
  std::vector<uint64_t> live_rows;
  // Each array name a live dataset declares, once, in first-declaration order.
  std::vector<std::string> arrays;
  // (attribute column, row) for every attribute a live dataset records, in row order.
  std::vector<std::pair<pruning::ColumnKey, uint64_t>> attributes;
};

// The names of the directories directly under the root that may hold an array file: the
// array names and "_global". Error::ObjectStore when the listing fails.
std::vector<std::string> stored_array_names(tavrin::object_store::ObjectStore& store) {
  tavrin::object_store::ListResult listed;
  try {
    listed = store.list_with_delimiter("");
  } catch (const tavrin::object_store::Error& e) {
    throw from_object_store(e);
  }
  std::vector<std::string> names;
  for (std::string_view dir : listed.common_prefixes) {
    while (dir.ends_with('/')) dir.remove_suffix(1);
    if (const size_t slash = dir.rfind('/'); slash != std::string_view::npos) {
      dir.remove_prefix(slash + 1);
    }
    if (dir == kGlobalArrayName) {
      names.emplace_back(dir);
      continue;
    }
    try {
      validate_name(dir);
    } catch (const Error&) {
      continue;  // no array is stored under a name that could not be defined
    }
    names.emplace_back(dir);
  }
  return names;
}

// Adds to `added` the sidecars of an unconfirmed metadata write: a file in both keeps the
// lower number recorded before.
void fold_sidecars_of_unanswered(std::vector<std::pair<std::string, uint32_t>>& added,
                                 const std::vector<std::pair<std::string, uint32_t>>& unanswered) {
  for (const auto& [array, before] : unanswered) {
    auto it = std::find_if(added.begin(), added.end(),
                           [&array = array](const auto& entry) { return entry.first == array; });
    if (it == added.end()) {
      added.emplace_back(array, before);
    } else {
      it->second = std::min(it->second, before);
    }
  }
}

// A pass token: 128 bits from the system's source of randomness, in hex. Drawn anew for every
// pass (and so in a forked child too), never from a state a copy of the process shares.
std::string new_pass_token() {
  std::random_device source;
  std::string token;
  token.reserve(32);
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (int word = 0; word < 4; ++word) {
    uint32_t bits = source();
    for (int i = 0; i < 8; ++i, bits >>= 4) token.push_back(kDigits[bits & 15]);
  }
  return token;
}

// Whether each sidecar above `before` among the layers of `file` is still the object the file
// read back: one head request each, none on a store that tells no versions apart.
// Error::ArrayFormat when a request fails.
bool sidecars_unchanged(const tavrin::ArrayFile& file, uint32_t before) {
  namespace os = tavrin::object_store;
  const std::string_view stem = tavrin::object_stem(file.location().base_path);
  for (const auto& layer : file.layers()) {
    if (tavrin::sidecar_number(stem, layer.path()) <= before) continue;
    const std::string read_back = layer.storage()->version_tag();
    if (read_back.empty()) continue;
    std::string now;
    try {
      now = file.location().store->head_version(layer.path()).tag;
    } catch (const os::Error& e) {
      if (!e.is_not_found()) throw Error::array_format(tavrin::error::Error::storage(e.message()));
    }
    if (!file.location().store->same_version(read_back, now)) return false;
  }
  return true;
}

// Checks that each sidecar above `before` among the layers of `file` is still the object the
// file read back (ArrayFile::check_sidecars_above); Error::ArrayFormat naming the sidecar when
// one is not, or when a request fails.
void check_sidecars_above(const tavrin::ArrayFile& file, uint32_t before) {
  try {
    file.check_sidecars_above(before);
  } catch (const tavrin::error::Error& e) {
    throw Error::array_format(e);
  }
}

// Whether `e` is the refusal of a pass because another store object replaced the metadata
// file (persist::kStoreChanged).
bool tells_store_changed(const Error& e) {
  return e.kind() == Error::Kind::ObjectStore && e.text() == meta::persist::kStoreChanged;
}

// Whether the exception being handled is a look for another writer's changes that could not be
// made (a request, memory), which the next pass makes again; false for the refusal of a look
// that found them (persist::kStoreChanged), and for any other kind of exception, such as an
// interruption carried through from the caller's language.
bool handling_failed_look() {
  try {
    throw;
  } catch (const Error& e) {
    return !tells_store_changed(e);
  } catch (const tavrin::error::Error&) {
    return true;
  } catch (const tavrin::object_store::Error&) {
    return true;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::length_error&) {
    return true;
  } catch (const std::system_error& e) {
    return error::thread_start_refused(e);
  } catch (...) {
    return false;
  }
}

// A pass's writers' lock: while it lives, the thread that took it is the pass's.
class PassWritersLock final : public tavrin::object_store::WritersLock {
 public:
  PassWritersLock(std::unique_ptr<tavrin::object_store::WritersLock> held,
                  std::shared_ptr<std::atomic<std::thread::id>> pass)
      : held_(std::move(held)), pass_(std::move(pass)) {
    pass_->store(std::this_thread::get_id());
  }
  ~PassWritersLock() override { pass_->store(std::thread::id()); }

 private:
  std::unique_ptr<tavrin::object_store::WritersLock> held_;
  std::shared_ptr<std::atomic<std::thread::id>> pass_;
};

RefreshPlan plan_refresh(const StoreMeta& m) {
  RefreshPlan plan;
  plan.epoch = m.meta_epoch();
  plan.rows = m.row_count();
  std::unordered_set<std::string> seen;
  for (const auto& [row, name, schema] : m.live_datasets()) {
    plan.live.emplace(name, std::pair{row, schema});
    plan.live_rows.push_back(row);
    for (const auto& [array, declared] : schema->arrays) {
      if (seen.insert(array).second) plan.arrays.push_back(array);
    }
    for (const auto& [key, dtype] : schema->global_attrs) {
      plan.attributes.emplace_back(pruning::ColumnKey::GlobalAttr(key), row);
    }
    for (const auto& [array, keys] : schema->array_attrs) {
      for (const auto& [key, dtype] : keys) {
        plan.attributes.emplace_back(pruning::ColumnKey::ArrayAttr(array, key), row);
      }
    }
  }
  return plan;
}

}  // namespace

// The commit point of every durability pass is the metadata file: it records, per array file,
// the highest sidecar the pass stored (see StoreMeta), and a sidecar above that record is
// ignored by every later open and removed by the next flush. So the files change first and
// the metadata file last, and a stop or failure anywhere before the metadata file is written
// leaves the store reading wholly as the previous pass left it.

void Zerlo::flush() {
  auto span = ZERLO_INFO_SPAN(kTarget, "flush");
  // Held for the whole pass: a definition, deletion or attribute setting is recorded in the
  // files, the buffer and the catalogue together or not at all when this pass looks, and a
  // second pass cannot write its catalogue before this one has written an older one.
  auto gate = handles_.gate->enter_exclusive();
  // Each step names what it ran out of memory for; this names what the steps leave over.
  within_memory([&] { return "flushing " + store_of(*handles_.catalogue); },
                [&] { flush_pass(); });
}

void Zerlo::flush_pass() {
  if (!has_changes()) {
    ZERLO_DEBUG(kTarget, "nothing to flush");
    // A store that cannot be written is left as it is: its index is mended through a
    // writable handle.
    if (!handles_.read_only) repair_pruning_index();
    return;
  }
  handles_.check_writable();
  const auto writers = lock_writers();
  check_store_still_ours();
  check_unstored_sidecars();
  // Under the writers' lock, with the metadata file still this object's, no other pass is
  // under way or committed since: what one stored in a file is a failed pass's leftover.
  const bool sole = writers != nullptr;
  if (sole) remove_abandoned_temporaries();
  const bool after_failure = identity_.files_unrecorded;
  prepare_files();
  std::vector<array::FileHandle> files = all_initialized_files();
  const uint64_t file_count = files.size();
  ZERLO_DEBUG(kTarget, "flushing array files", {"files", file_count});
  // From here on stored objects are removed (stale sidecars) and written.
  // After a failed pass another object's may have written statistics over this one's: under
  // the lock they are written again.
  const bool recheck = sole && after_failure;
  std::vector<CommittedSidecar> committed =
      for_each_file(std::move(files), "flushing",
                    [sole, recheck](tavrin::ArrayFile& file) { file.flush(sole, recheck); });
  refresh_pruning_index();
  const uint64_t datasets =
      store_index_and_catalogue(committed, writers == nullptr, nullptr, after_failure);
  if (sole) remove_leftover_sidecars();
  ZERLO_INFO(kTarget, "flushed zerlo store", {"files", file_count}, {"datasets", datasets});
}

void Zerlo::prepare_files() {
  drain_pending_attrs();
  force_init_all_known_arrays();
  // A catalogue read from a metadata file without the record of committed sidecars trusts
  // every sidecar; the record this pass writes must name every file a dataset may read, so
  // each of them is opened now and recorded with what it holds.
  const std::vector<std::pair<std::string, Codec>> unrecorded =
      handles_.catalogue->with([&](StoreMeta& m) {
        std::vector<std::pair<std::string, Codec>> out;
        if (m.committed_sidecars()) return out;
        out.emplace_back(std::string(kGlobalArrayName), handles_.codec);
        for (const auto& [name, schema] : m.datasets()) {
          for (const auto& [array, declared] : schema->arrays) {
            out.emplace_back(array, declared.codec);
          }
        }
        return out;
      });
  for (size_t i = 0; i < unrecorded.size(); ++i) {
    const auto& [array, codec] = unrecorded[i];
    open_for_pass(*handles_.cache, handles_.store, array, codec, i, unrecorded.size(), false);
  }
}

void Zerlo::compact() {
  auto span = ZERLO_INFO_SPAN(kTarget, "compact");
  auto gate = handles_.gate->enter_exclusive();
  within_memory([&] { return "compacting " + store_of(*handles_.catalogue); },
                [&] { compact_pass(); });
}

void Zerlo::compact_pass() {
  handles_.check_writable();
  const auto writers = lock_writers();
  check_store_still_ours();
  check_unstored_sidecars();
  const bool sole = writers != nullptr;  // as for a flush
  if (sole) remove_abandoned_temporaries();
  const bool after_failure = identity_.files_unrecorded;
  const bool recheck = sole && after_failure;
  prepare_files();
  // Every array file stored under the root is rewritten, declared or not and opened by this
  // store object or not: the files only deleted datasets or deleted arrays have entries in,
  // and "_global" whatever this store object did with attributes. A file this object has open
  // costs no request; the opening of any other looks at its base, and finds none in a directory
  // without one, nor in one passes_over() names where that look is refused.
  const std::vector<std::string> stored = stored_array_names(*handles_.store);
  for (size_t i = 0; i < stored.size(); ++i) {
    const std::string& dir = stored[i];
    open_for_pass(*handles_.cache, handles_.store, dir, file_codec(dir), i, stored.size(), false,
                  [&](const tavrin::object_store::Error& e) { return passes_over(e, dir); });
  }
  // Everything pending is committed first, as a flush commits it: the rewrites below then
  // fold only committed layers into each new base, so that a stop among them leaves files
  // that read as the stored catalogue says. With nothing pending the stored catalogue says so
  // already, and stays the one that readers opened before the compaction hold.
  std::vector<CommittedSidecar> committed;
  if (has_changes()) {
    committed =
        for_each_file(all_initialized_files(), "flushing",
                      [sole, recheck](tavrin::ArrayFile& file) { file.flush(sole, recheck); });
    refresh_pruning_index();
    store_index_and_catalogue(committed, writers == nullptr, nullptr, after_failure);
    if (sole) remove_leftover_sidecars();
  }

  std::vector<array::FileHandle> files = all_initialized_files();
  const uint64_t file_count = files.size();
  ZERLO_DEBUG(kTarget, "compacting array files", {"files", file_count});
  // Each file reads as before once its new base is in place (see ArrayFile::compact), and a
  // failure among them leaves the others as they were: the catalogue keeps its rows, and
  // records the new bases made so far, which the next flush stores.
  std::vector<CommittedSidecar> compacted;
  std::exception_ptr failed;
  try {
    for_each_file(
        std::move(files), "compacting",
        [sole, recheck](tavrin::ArrayFile& file) {
          file.flush(sole, recheck);
          file.compact(sole);
        },
        &compacted);
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    record_compacted_bases(compacted);
  } catch (...) {
    // After a failure, the one to report is the compaction's: the next flush records each
    // file's base as it finds it.
    if (!failed) throw;
  }
  if (failed) std::rethrow_exception(failed);
  // Rows renumber: the index is built anew for them, under the catalogue's epoch (so that
  // the refresh does not take it for a stale one). The rows and the index as they were are
  // kept until the catalogue is stored, and put back when that fails: until then no answer of
  // this object takes the rows of the stored catalogue for the new ones, nor the new for the
  // old. The index is kept by moving it aside, and the rows are copied only when some are
  // dropped.
  ensure_pruning_loaded();
  std::optional<StoreMeta::Rows> rows_before;
  std::optional<pruning::PruningIndex> index_before;
  bool catalogue_stored = false;
  const uint64_t epoch = handles_.catalogue->with([&](StoreMeta& m) {
    if (m.live_count() != m.row_count()) {
      rows_before.emplace(m.rows());
      m.drop_tombstones();
    }
    return m.meta_epoch();
  });
  try {
    pruning::PruningIndex fresh;
    fresh.meta_epoch = epoch;
    pruning_->with([&](std::optional<pruning::PruningIndex>& index) {
      index_before = std::move(index);
      index = std::move(fresh);
    });
    refresh_pruning_index();
    store_index_and_catalogue(compacted, writers == nullptr, &catalogue_stored);
  } catch (...) {
    if (!catalogue_stored) {
      restore_rows_and_index(std::move(rows_before), std::move(index_before), epoch);
      throw;
    }
    // Once the metadata file holds the new rows the compaction has taken place, and the object
    // goes on with them: only the look for another writer's changes may fail after it, and a
    // look that could not be made (memory, a request) is made by the next pass (see
    // confirm_committed_sidecars); one that found them is told, and anything else (an
    // interruption carried through) goes on up.
    if (!handling_failed_look()) throw;
  }
  rows_before.reset();
  handles_.catalogue->with([](StoreMeta& m) { m.prune_schema_pool(); });
  if (sole) remove_leftover_sidecars();
  ZERLO_INFO(kTarget, "compacted zerlo store", {"files", file_count});
}

void Zerlo::restore_rows_and_index(std::optional<StoreMeta::Rows> rows,
                                   std::optional<pruning::PruningIndex> index,
                                   uint64_t epoch_before) noexcept {
  const uint64_t epoch = handles_.catalogue->with([&](StoreMeta& m) {
    if (!rows) return m.meta_epoch();
    m.restore_rows(std::move(*rows));
    // The epoch rose with the write of an index for the new rows, which may be stored: it rises
    // once more, so that pruning queries refuse that index as stale until the next flush
    // writes one for these rows.
    if (m.meta_epoch() != epoch_before) m.set_meta_epoch(m.meta_epoch() + 1);
    return m.meta_epoch();
  });
  // Described under the epoch the catalogue has now, so that the next refresh keeps what it
  // holds. The directory kept may be that of an index written for the new rows.
  pruning_->with([&](std::optional<pruning::PruningIndex>& kept) {
    kept = std::move(index);
    if (kept) kept->meta_epoch = epoch;
  });
  directory_->clear();
}

std::vector<CommittedSidecar> Zerlo::for_each_file(
    std::vector<array::FileHandle> files, const std::string& doing,
    const std::function<void(tavrin::ArrayFile&)>& work, std::vector<CommittedSidecar>* done) {
  identity_.files_unrecorded = true;
  std::vector<CommittedSidecar> own;
  std::vector<CommittedSidecar>& committed = done != nullptr ? *done : own;
  committed.reserve(files.size());
  for (array::FileHandle& file : files) {
    {
      // The leftovers found when the file was opened are removed by its flush: they are
      // another object's committed sidecars when its flush has committed since.
      if (!file->read()->stale_sidecars().empty()) check_store_still_ours();
      auto guard = file->write();
      try {
        within_memory([&] { return doing + " " + file_of(*guard); }, [&] { work(*guard); });
      } catch (const tavrin::error::Error& e) {
        // A sidecar that another store object created meanwhile is the usual cause of a
        // failed write when that object has since replaced the metadata file.
        bool replaced = false;
        try {
          replaced = replaced_once_settled();
        } catch (...) {
          // The failure to report is the write's.
        }
        if (replaced) throw Error::object_store(std::string(meta::persist::kStoreChanged));
        throw Error::array_format(e);
      }
      committed.emplace_back(std::string(array::array_name_of(guard->location().base_path)),
                             guard->highest_sidecar());
    }
    file.reset();
  }
  if (done != nullptr) return {};
  return own;
}

uint64_t Zerlo::store_index_and_catalogue(const std::vector<CommittedSidecar>& committed,
                                          bool check_sidecars, bool* stored_out,
                                          bool after_failure) {
  const bool look = check_sidecars || after_failure;
  // (array, number recorded before) of each file that rose, and of each that an earlier write
  // or pass of this object recorded anew without a stored metadata file confirming it.
  std::vector<CommittedSidecar> added;
  std::string token = new_pass_token();
  std::string own_token = token;
  // Memory may run out anywhere up to the copy; only recordings of what the files hold, which
  // the next pass makes again, come before it, and the token and epoch change after it. The
  // sidecars that rose are among the object's unstored ones before the catalogue records them:
  // a retry after a failure here finds them there, though its catalogue records them already,
  // and makes its last look at them (and its first, see check_unstored_sidecars).
  StoreMeta snapshot = within_memory(
      [&] {
        const uint64_t rows = handles_.catalogue->with([](StoreMeta& m) { return m.row_count(); });
        return "encoding the catalogue of " + std::to_string(rows) + " datasets";
      },
      [&] {
        const std::vector<std::pair<std::string, std::string>> bases = opened_bases();
        handles_.catalogue->with([&](StoreMeta& m) {
          for (const auto& [array, number] : committed) {
            const uint32_t before = m.committed_sidecar(array).value_or(0);
            if (number > before) added.emplace_back(array, before);
          }
        });
        for (const UnansweredWrite& write : identity_.metadata->unanswered()) {
          fold_sidecars_of_unanswered(added, write.added);
        }
        fold_sidecars_of_unanswered(added, identity_.unstored_sidecars);
        std::vector<CommittedSidecar> unstored = added;
        identity_.unstored_sidecars.swap(unstored);
        return handles_.catalogue->with([&](StoreMeta& m) {
          for (const auto& [array, tag] : bases) {
            // A recorded tag that names the opened base stays, whatever build recorded it.
            const std::optional<StoreMeta::RecordedBase> recorded = m.recorded_base(array);
            const bool same = recorded && handles_.store->same_version(recorded->tag, tag);
            m.record_base(array, same ? recorded->tag : tag);
          }
          for (const auto& [array, number] : committed) m.record_committed_sidecar(array, number);
          StoreMeta copy = m.clone();
          copy.set_pass_token(token);
          copy.set_meta_epoch(m.meta_epoch() + 1);
          m.set_pass_token(std::move(own_token));
          m.set_meta_epoch(m.meta_epoch() + 1);
          return copy;
        });
      });
  // Without a writers' lock the catalogue names the index it commits by its version: another
  // writer's index of the same epoch stored over it is then known for what it is. With the
  // lock no other flush writes an index between this one's and its metadata file.
  std::string index_tag = write_pruning_index(snapshot);
  snapshot.set_index_tag(check_sidecars ? std::move(index_tag) : std::string());
  // Without a writers' lock, another store object's flush may have taken one of these
  // sidecars for a leftover and removed or replaced it; with it, after a failed pass of this
  // object, another object's pass (failed since) may have removed them: the last look before
  // they are recorded as committed.
  if (look) {
    for (const auto& [array, before] : added) {
      array::FileHandle file =
          handles_.cache->get_or_insert(handles_.store, array, file_codec(array))->get();
      check_sidecars_above(*file->read(), before);
    }
  }
  std::vector<uint8_t> record = meta::persist::encode(snapshot, meta_format_);
  tavrin::ContentDigest digest;
  digest.update(record);
  // Made before the write, so that nothing is left to fail once the file is stored.
  KnownRecord known(record);
  std::string index_tag_stored = snapshot.index_tag();
  std::optional<std::string> expected;
  std::optional<std::string> stored = within_memory(
      [&] {
        return "writing the catalogue of " + std::to_string(snapshot.row_count()) + " datasets";
      },
      [&] {
        return write_catalogue(record, UnansweredWrite{token, digest, added, snapshot.index_tag()},
                               expected);
      });
  if (stored_out != nullptr) *stored_out = true;
  if (stored) {
    identity_.metadata->clear_unanswered();
    // With the writers' lock no other flush can take them for leftovers once stored.
    if (!check_sidecars) added.clear();
    identity_.unconfirmed = UnconfirmedSidecars{std::move(added), std::move(expected)};
    identity_.metadata->set_tag(std::move(stored));
    stored_catalogue_ = std::move(known);
    read_catalogue_.reset();
    handles_.catalogue->with([&](StoreMeta& m) { m.set_index_tag(std::move(index_tag_stored)); });
  }
  identity_.files_unrecorded = false;
  identity_.unstored_sidecars.clear();
  confirm_committed_sidecars();
  return snapshot.live_count();
}

std::optional<std::string> Zerlo::write_catalogue(const std::vector<uint8_t>& record,
                                                  const UnansweredWrite& sent,
                                                  std::optional<std::string>& expected) {
  for (bool first = true;; first = false) {
    expected = identity_.metadata->tag();
    std::exception_ptr failure;
    try {
      return meta::persist::save_meta_if(*handles_.store, record, meta_compression_,
                                         meta_format_, expected);
    } catch (...) {
      failure = std::current_exception();
    }
    // A write that failed, even one refused, may have taken effect all the same (a client
    // retries a request whose answer was lost), and an earlier one of this object may have
    // taken effect just before it (a late copy): one look now, and the next pass looks again.
    const size_t mine = identity_.metadata->add_unanswered(sent);
    std::optional<size_t> adopted;
    try {
      adopted = adopt_unanswered_write();
    } catch (...) {
      // The failure to report is the write's.
    }
    if (adopted == mine) return std::nullopt;  // this write's own file, its answer lost
    // An older write of this object landed before this one, which it refused: this one is
    // made once more against it.
    if (!adopted || !first) std::rethrow_exception(failure);
  }
}

void Zerlo::check_store_still_ours() {
  check_store_unchanged();
  confirm_committed_sidecars();
}

void Zerlo::check_unstored_sidecars() {
  if (!identity_.files_unrecorded) return;
  for (const array::FileHandle& file : all_initialized_files()) {
    const std::string array(array::array_name_of(file->read()->location().base_path));
    uint32_t before = handles_.catalogue->with(
        [&](StoreMeta& m) { return m.committed_sidecar(array).value_or(0); });
    for (const auto& [unstored, recorded] : identity_.unstored_sidecars) {
      if (unstored == array) before = std::min(before, recorded);
    }
    check_sidecars_above(*file->read(), before);
  }
}

std::optional<size_t> Zerlo::adopt_unanswered_write() {
  // Only a pass (under the store gate held exclusively) changes the unanswered writes, so the
  // one found is still among them.
  std::optional<MetadataWrites::StoredWrite> found =
      identity_.metadata->find_stored(*handles_.store);
  if (!found) return std::nullopt;
  KnownRecord known(found->record);
  ZERLO_DEBUG(kTarget, "adopted the metadata file of a write whose answer was lost");
  UnansweredWrite write = identity_.metadata->settle(found->position);
  identity_.unconfirmed = UnconfirmedSidecars{std::move(write.added), identity_.metadata->tag()};
  handles_.catalogue->with([&](StoreMeta& m) { m.set_index_tag(std::move(write.index_tag)); });
  identity_.metadata->set_tag(std::move(found->tag));
  stored_catalogue_ = std::move(known);
  read_catalogue_.reset();
  return found->position;
}

void Zerlo::confirm_committed_sidecars() {
  if (!identity_.unconfirmed) return;
  for (const auto& [array, before] : identity_.unconfirmed->added) {
    array::FileHandle file =
        handles_.cache->get_or_insert(handles_.store, array, file_codec(array))->get();
    if (sidecars_unchanged(*file->read(), before)) continue;
    // The values that sidecar held are not stored. The metadata file recording it is taken
    // for another writer's, so that this object stores nothing more over the other's sidecar.
    identity_.metadata->set_tag(identity_.unconfirmed->tag_before);
    identity_.unconfirmed.reset();
    identity_.files_unrecorded = true;
    throw Error::object_store(std::string(meta::persist::kStoreChanged));
  }
  identity_.unconfirmed.reset();
}

std::vector<std::pair<std::string, std::string>> Zerlo::opened_bases() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const array::FileHandle& file : all_initialized_files()) {
    auto guard = file->read();
    std::string tag;
    if (!guard->layers().empty()) tag = guard->layers().front().storage()->version_tag();
    out.emplace_back(std::string(array::array_name_of(guard->location().base_path)),
                     std::move(tag));
  }
  return out;
}

void Zerlo::record_compacted_bases(const std::vector<CommittedSidecar>& compacted) {
  std::unordered_map<std::string, std::string> tags;
  for (auto& [array, tag] : opened_bases()) tags.insert_or_assign(std::move(array), std::move(tag));
  handles_.catalogue->with([&](StoreMeta& m) {
    for (const auto& [array, through] : compacted) {
      const auto found = tags.find(array);
      if (found != tags.end()) m.record_compacted_base(array, found->second, through);
    }
  });
}

std::string Zerlo::meta_file() const {
  return std::string(meta::persist::meta_file_name(meta_format_, meta_compression_));
}

std::unique_ptr<tavrin::object_store::WritersLock> Zerlo::lock_writers() const {
  std::unique_ptr<tavrin::object_store::WritersLock> held;
  try {
    held = handles_.store->lock_writers(meta_file());
  } catch (const tavrin::object_store::Error& e) {
    throw from_object_store(e);
  }
  if (held == nullptr) return held;
  return std::make_unique<PassWritersLock>(std::move(held), pass_thread_);
}

void Zerlo::remove_abandoned_temporaries() {
  tavrin::object_store::ObjectStore& store = *handles_.store;
  // Every directory an array file of this store may have: a writer killed as it defined an array
  // leaves its temporary file where no base is yet, and no catalogue names the array.
  try {
    store.remove_abandoned_temporaries("", abandoned_at_root());
    for (const std::string& array : stored_array_names(store)) {
      try {
        store.remove_abandoned_temporaries(array, abandoned_in_array_dir());
      } catch (const tavrin::object_store::Error& e) {
        if (!passes_over(e, array)) throw;
      }
    }
  } catch (const tavrin::object_store::Error& e) {
    throw from_object_store(e);
  }
}

bool Zerlo::passes_over(const tavrin::object_store::Error& e, const std::string& dir) const {
  if (e.kind() != tavrin::object_store::Error::Kind::Denied || dir == kGlobalArrayName) {
    return false;
  }
  return !handles_.catalogue->with([&](StoreMeta& m) { return m.names_array(dir); });
}

void Zerlo::remove_leftover_sidecars() {
  std::vector<array::FileHandle> files;
  try {
    files = all_initialized_files();
  } catch (const std::bad_alloc&) {
    return;  // the next pass removes them
  } catch (const std::length_error&) {
    return;
  }
  for (const array::FileHandle& file : files) {
    auto guard = file->write();
    try {
      guard->collect_leftovers();
      guard->remove_passed_over();
    } catch (const tavrin::error::Error& e) {
      ZERLO_WARN(kTarget, "leftover sidecars not removed",
                 {"array", array::array_name_of(guard->location().base_path)},
                 {"error", logging::Value::display(std::string(e.what()))});
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
}

bool Zerlo::metadata_replaced() const {
  return identity_.metadata->replaced(*handles_.store);
}

bool Zerlo::catalogue_replaced() const {
  const std::optional<std::string> tag = identity_.metadata->tag();
  if (!tag || !tag->empty()) return identity_.metadata->of_another(*handles_.store);
  tavrin::Bytes body;
  try {
    body = handles_.store->get(meta_file());
  } catch (const tavrin::object_store::Error& e) {
    if (!e.is_not_found()) throw from_object_store(e);
    return true;
  }
  const KnownRecord& read = read_catalogue_ ? *read_catalogue_ : stored_catalogue_;
  return !read.equals(meta::persist::unframe(body.span(), meta_compression_, meta_file()));
}

bool Zerlo::replaced_once_settled() {
  if (!metadata_replaced()) return false;
  // A late copy of an unanswered write may have landed since the last look.
  if (!adopt_unanswered_write()) return true;
  return metadata_replaced();
}

void Zerlo::check_store_unchanged() {
  if (replaced_once_settled()) {
    throw Error::object_store(std::string(meta::persist::kStoreChanged));
  }
}

bool Zerlo::has_changes() const {
  if (identity_.files_unrecorded || identity_.unconfirmed) return true;
  if (!handles_.pending->with([](dataset::PendingAttrs& p) { return p.empty(); })) return true;
  for (const array::FileHandle& file : all_initialized_files()) {
    if (file->read()->has_changes()) return true;
  }
  const StoreMeta now = handles_.catalogue->with([](StoreMeta& m) { return m.clone(); });
  return !stored_catalogue_.equals(meta::persist::encode(now, meta_format_));
}

void Zerlo::drain_pending_attrs() {
  // The buffer stays as it is until every attribute is in its file: a failure part-way leaves
  // all of them buffered, and setting again what a file holds already changes nothing.
  const auto [pairs, keys] = handles_.pending->with(
      [](dataset::PendingAttrs& p) { return std::pair{p.pairs(), p.keys()}; });
  if (pairs == 0) return;
  within_memory(
      [&, pairs = pairs, keys = keys] {
        return "storing " + std::to_string(keys) + " pending attributes of " +
               std::to_string(pairs) + " datasets and arrays";
      },
      [&] { store_pending_attrs(); });
  handles_.pending->with([](dataset::PendingAttrs& p) { p.clear(); });
}

void Zerlo::store_pending_attrs() {
  std::vector<dataset::DrainedAttrs> drained =
      handles_.pending->with([](dataset::PendingAttrs& p) { return p.copy_all(); });
  // One file at a time, each opened and locked once; datasets in name order, so that what
  // a flush stores does not depend on hash orders.
  std::sort(drained.begin(), drained.end(),
            [](const dataset::DrainedAttrs& a, const dataset::DrainedAttrs& b) {
              return std::tie(a.array, a.dataset) < std::tie(b.array, b.dataset);
            });
  for (size_t group = 0; group < drained.size();) {
    const std::string& array = drained[group].array;
    size_t end = group;
    while (end < drained.size() && drained[end].array == array) ++end;
    const bool global = array == kGlobalArrayName;
    array::FileHandle file =
        handles_.cache->get_or_insert(handles_.store, array, file_codec(array))->get();
    auto guard = file->write();
    for (; group < end; ++group) {
      const dataset::DrainedAttrs& pair = drained[group];
      // Judged under the file's lock, against the catalogue of now: nothing set for a
      // dataset or an array that is gone brings it back.
      std::optional<meta::ArraySchema> declared;
      const bool keep = handles_.catalogue->with([&](StoreMeta& m) {
        const meta::SchemaRef schema = m.live_schema(pair.dataset);
        if (!schema) return false;
        if (global) return true;
        const meta::ArraySchema* found = schema->arrays.find(array);
        if (found != nullptr) declared = *found;
        return found != nullptr;
      });
      if (!keep) continue;
      try {
        if (guard->resolve_array_meta(pair.dataset) == nullptr) {
          if (global) {
            guard->define_array_u8_owned(pair.dataset, {}, {}, std::nullopt, std::nullopt);
          } else {
            dataset::restore_declared_entry(*guard, pair.dataset, *declared);
          }
        }
        for (const auto& [key, value] : pair.attrs) {
          guard->set_attribute(pair.dataset, key,
                               schema::to_attribute_value(schema::Attr(*value)));
        }
      } catch (const tavrin::error::Error& e) {
        throw Error::array_format(e);
      }
    }
  }
}

std::vector<array::FileHandle> Zerlo::force_init_all_known_arrays() {
  const std::vector<std::pair<std::string, Codec>> known =
      handles_.catalogue->with([](StoreMeta& m) {
        std::vector<std::pair<std::string, Codec>> out;
        std::unordered_set<std::string> seen;
        for (const meta::SchemaRef& schema : m.live_schemas()) {
          for (const auto& [array, declared] : schema->arrays) {
            if (seen.insert(array).second) out.emplace_back(array, declared.codec);
          }
        }
        return out;
      });
  std::vector<array::FileHandle> files;
  files.reserve(known.size());
  for (size_t i = 0; i < known.size(); ++i) {
    const auto& [array, codec] = known[i];
    files.push_back(
        open_for_pass(*handles_.cache, handles_.store, array, codec, i, known.size(), true));
  }
  return files;
}

void Zerlo::refresh_pruning_index() try {
  using Slot = std::optional<pruning::PruningIndex>;
  ensure_pruning_loaded();
  const RefreshPlan plan = handles_.catalogue->with([](StoreMeta& m) { return plan_refresh(m); });
  pruning_->with([&](Slot& index) {
    if (!index) return;
    // An index stored for another epoch than the catalogue's does not describe the files the
    // catalogue knows: it is rebuilt, never carried under the next epoch.
    if (index->meta_epoch != plan.epoch) {
      index = pruning::PruningIndex::with_rows(plan.rows);
      index->meta_epoch = plan.epoch;
    }
    index->grow_to(plan.rows);
    // Every live row is recorded afresh below; clearing them costs what the columns hold.
    std::vector<bool> live(plan.rows, false);
    for (uint64_t row : plan.live_rows) live[row] = true;
    index->clear_rows(live);
    for (const auto& [key, row] : plan.attributes) {
      index->ensure_column(key);
      index->set_present(key, row);
    }
    for (const std::string& array : plan.arrays) {
      index->ensure_column(pruning::ColumnKey::Array(array));
    }
  });
  for (const std::string& array : plan.arrays) {
    array::FileHandle file =
        handles_.cache->get_or_insert(handles_.store, array, file_codec(array))->get_existing();
    if (!file) continue;
    // Statistics the opening left unproven are computed now: the rows need every array's.
    const std::optional<tavrin::StatsFile> all = array::proven_stats(*file);
    if (!all) continue;
    const pruning::ColumnKey key = pruning::ColumnKey::Array(array);
    pruning_->with([&](Slot& index) {
      if (!index) return;
      for (const tavrin::ArrayStats& stats : all->arrays) {
        auto found = plan.live.find(stats.name);
        if (found == plan.live.end()) continue;
        // Statistics of an entry its dataset does not declare (left by an interrupted
        // flush) say nothing about the dataset.
        if (!found->second.second->arrays.contains(array)) continue;
        index->set_stats(key, found->second.first, stats);
      }
    });
  }
} catch (const std::bad_alloc&) {
  throw out_of_memory_refreshing();
} catch (const std::length_error&) {
  throw out_of_memory_refreshing();
}

error::Error Zerlo::out_of_memory_refreshing() {
  const uint64_t rows = handles_.catalogue->with([](StoreMeta& m) { return m.row_count(); });
  const uint64_t columns = pruning_->with([](std::optional<pruning::PruningIndex>& index) {
    return index ? uint64_t{index->columns.size()} : uint64_t{0};
  });
  forget_pruning_index();
  return pruning::out_of_memory("refreshing", rows, columns);
}

void Zerlo::forget_pruning_index() {
  // The loaded index goes whole: the next refresh loads the stored one and records every
  // live row afresh, so nothing is lost but memory.
  std::optional<pruning::PruningIndex> dropped;
  pruning_->with([&](std::optional<pruning::PruningIndex>& index) { dropped.swap(index); });
  directory_->clear();
}

std::string Zerlo::write_pruning_index(const StoreMeta& snapshot) {
  // The epoch rises with this write: no version matches the new catalogue until examined, and
  // the directory kept of the version replaced is given back.
  identity_.index->with([](IndexKnowledge& known) { known = IndexKnowledge(); });
  directory_->clear();
  std::optional<std::vector<uint8_t>> bytes = encode_pruning_index(snapshot);
  if (!bytes) return {};
  const uint64_t columns = pruning_->with([](std::optional<pruning::PruningIndex>& index) {
    return index ? uint64_t{index->columns.size()} : uint64_t{0};
  });
  const uint64_t size = bytes->size();
  std::optional<pruning::IndexFooter> footer = footer_of_written(*bytes);
  std::string tag;
  try {
    tag = pruning::PruningStore(handles_.store).save(std::move(*bytes));
  } catch (const std::bad_alloc&) {
    throw pruning::out_of_memory("writing", snapshot.row_count(), columns);
  } catch (const std::system_error& e) {
    if (!error::thread_start_refused(e)) throw;
    throw pruning::out_of_memory("writing", snapshot.row_count(), columns);
  }
  // The directory of what was just stored serves this object's next queries, which check it
  // against the catalogue as they check one they read; memory too short for it keeps none.
  if (footer && !tag.empty()) {
    try {
      directory_->keep(
          std::make_shared<const pruning::IndexDirectory>(std::move(*footer), size, tag));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  return tag;
}

std::optional<pruning::IndexFooter> Zerlo::footer_of_written(std::span<const uint8_t> bytes) {
  try {
    pruning::FooterProbe probe = pruning::footer_from_suffix(bytes, bytes.size());
    if (auto* footer = std::get_if<pruning::IndexFooter>(&probe.value)) return std::move(*footer);
  } catch (const Error&) {
    // Memory too short for the footer keeps no directory.
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> Zerlo::encode_pruning_index(const StoreMeta& snapshot) {
  using Slot = std::optional<pruning::PruningIndex>;
  uint64_t columns = 0;
  try {
    std::optional<pruning::PruningIndex> copy = pruning_->with([&](Slot& index) -> Slot {
      if (!index) return std::nullopt;
      index->meta_epoch = snapshot.meta_epoch();
      columns = index->columns.size();
      return *index;
    });
    if (!copy) return std::nullopt;
    // Rows made after the snapshot belong to no stored dataset yet.
    const uint64_t rows = snapshot.row_count();
    copy->cut_to(rows);
    return copy->encode(snapshot.meta_epoch(), pruning_codec_, snapshot.live_mask());
  } catch (const std::bad_alloc&) {
    throw pruning::out_of_memory("writing", snapshot.row_count(), columns);
  } catch (const std::length_error&) {
    throw pruning::out_of_memory("writing", snapshot.row_count(), columns);
  }
}

void Zerlo::repair_pruning_index() {
  // A metadata write of an earlier repair whose answer was lost may have taken effect.
  if (identity_.metadata->any_unanswered()) {
    adopt_unanswered_write();
    confirm_committed_sidecars();
  }
  const auto [epoch, rows, recorded] = handles_.catalogue->with([](StoreMeta& m) {
    return std::tuple{m.meta_epoch(), m.row_count(), m.index_tag()};
  });
  const IndexKnowledge known = identity_.index->with([](IndexKnowledge& k) { return k; });
  pruning::PruningStore::Mismatch required;
  required.index_required = index_required(epoch, rows);
  required.committed_tag = recorded;
  const pruning::PruningStore stored(handles_.store, required);
  const pruning::PruningStore::Examined found = stored.examine(epoch, known.matching);
  if (found.matches && !known.refused) {
    identity_.index->with([&](IndexKnowledge& k) { k.matching = found.tag; });
    return;
  }
  const auto writers = lock_writers();
  if (catalogue_replaced()) {
    // A newer catalogue is stored: the index is not this object's to write.
    identity_.index->with([](IndexKnowledge& k) { k.refused = false; });
    ZERLO_DEBUG(kTarget, "pruning index left to the newer catalogue");
    return;
  }
  if (writers != nullptr) remove_abandoned_temporaries();
  refresh_pruning_index();
  const StoreMeta snapshot = handles_.catalogue->with([](StoreMeta& m) { return m.clone(); });
  std::optional<std::vector<uint8_t>> bytes = encode_pruning_index(snapshot);
  if (!bytes) return;
  // Without a writers' lock the last look: another object's flush may have begun meanwhile.
  if (writers == nullptr && catalogue_replaced()) return;
  std::optional<std::string> tag = stored.save_if(std::move(*bytes), found.tag);
  directory_->clear();
  if (!tag) {
    ZERLO_DEBUG(kTarget, "pruning index replaced by another store object meanwhile");
    return;
  }
  identity_.index->with([&](IndexKnowledge& k) {
    k.matching = tag->empty() ? std::nullopt : tag;
    k.refused = false;
  });
  // A catalogue that names its index by version names the new one, or no query takes it.
  if (!recorded.empty() && !tag->empty()) record_index_tag(std::move(*tag));
  ZERLO_INFO(kTarget, "rebuilt pruning index", {"epoch", epoch});
}

void Zerlo::record_index_tag(std::string tag) {
  std::string token = new_pass_token();
  StoreMeta snapshot = handles_.catalogue->with([&](StoreMeta& m) {
    m.set_pass_token(token);
    return m.clone();
  });
  snapshot.set_index_tag(tag);
  std::vector<uint8_t> record = meta::persist::encode(snapshot, meta_format_);
  tavrin::ContentDigest digest;
  digest.update(record);
  KnownRecord known(record);
  std::optional<std::string> expected;
  std::optional<std::string> stored;
  try {
    stored = write_catalogue(record, UnansweredWrite{token, digest, {}, tag}, expected);
  } catch (const Error& e) {
    // Another object committed since the last look: the index is left to its catalogue.
    if (!tells_store_changed(e)) throw;
    ZERLO_DEBUG(kTarget, "pruning index left to the newer catalogue");
    return;
  }
  if (stored) {
    identity_.metadata->clear_unanswered();
    identity_.metadata->set_tag(std::move(stored));
    stored_catalogue_ = std::move(known);
    read_catalogue_.reset();
    handles_.catalogue->with([&](StoreMeta& m) { m.set_index_tag(std::move(tag)); });
  }
  confirm_committed_sidecars();
}

}  // namespace zerlo::store
