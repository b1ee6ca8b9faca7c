#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tavrin/content_digest.hpp"
#include "tavrin/dtype.hpp"
#include "tavrin/object_store/error.hpp"
#include "zerlo/array/zerlo_array.hpp"
#include "zerlo/config.hpp"
#include "zerlo/dataset/cache.hpp"
#include "zerlo/dataset/pending_attrs.hpp"
#include "zerlo/dataset/store_handles.hpp"
#include "zerlo/dataset/view.hpp"
#include "zerlo/meta/catalogue.hpp"
#include "zerlo/meta/schema.hpp"
#include "zerlo/meta/store_meta.hpp"
#include "zerlo/pruning/column.hpp"
#include "zerlo/pruning/column_key.hpp"
#include "zerlo/pruning/directory.hpp"
#include "zerlo/pruning/io.hpp"
#include "zerlo/pruning/mod.hpp"
#include "zerlo/store/known_record.hpp"
#include "zerlo/store/stacked_array.hpp"
#include "zerlo/store/write_identity.hpp"
#include "zerlo/sync/mutexed.hpp"
#include "zerlo/sync/store_gate.hpp"

namespace tavrin::object_store {
class ObjectStore;
}  // namespace tavrin::object_store

namespace zerlo::store {

using ObjectStoreRef = std::shared_ptr<tavrin::object_store::ObjectStore>;

// `store` scoped to `prefix` (every path resolved under it), or `store` itself for the
// empty prefix. Throws Error::ObjectStore for a prefix that is not a valid object path.
ObjectStoreRef prefixed(ObjectStoreRef store, std::string prefix);

// The catalogue an opening store starts from, with the format and compression of the file
// it came from.
struct LoadedMeta {
  meta::StoreMeta meta;
  MetaFormat format;
  Codec compression;
  // The version tag of the file read (taken before reading it), none when there was none.
  std::optional<std::string> tag;
  // Whether the store offers no listing, so that the file was found by probes.
  bool probed = false;
  // The record read, where the store told no version of it.
  std::optional<KnownRecord> record;
};

// Finds and reads the metadata file at the root of `store`: lists the root once (objects
// directly under it only), takes the first of META_FILE_CANDIDATES present (WARN when
// several are), gets it, removes its framing and decodes it; nothing falls back to a
// lower-priority file. A store that offers no listing (the Unsupported kind of its error: a
// plain web server) is probed instead with one get of each candidate in order, the first
// found being the one read. A listing that finds none is checked with one head request of each
// candidate (a directory read beside a rename may miss the file). With none present: an empty
// catalogue (codec Zstd, epoch 0) as Json, Uncompressed. Throws Error::ObjectStore for a failed
// listing or get, and the errors of persist::unframe and persist::decode unchanged.
LoadedMeta load_meta(tavrin::object_store::ObjectStore& store);

// The in-memory pruning index of one store object: absent until first loaded, then kept for
// the life of the store object. The mutex is held only for the call given to `with`, which
// must do no I/O, no wait and take no other store mutex.
using PruningSlot = sync::Mutexed<std::optional<pruning::PruningIndex>>;

// One open store: the handle on its root, the state its dataset views share (the catalogue,
// the buffered attributes, the array cache and the store gate), its own pruning slot, plus
// five settings fixed for the life of the value.
//
// All operations are synchronous and throw zerlo::error::Error. Locks, outermost first: the
// store gate, then one array file's lock, then at most one of the catalogue, pending
// attributes and pruning mutexes (the loaded index's and the kept directory's); those mutexes
// are held only around calls on what they guard, never across a request to the object store.
// The value may be moved, not copied; dataset views keep the shared state alive on their own.
class Zerlo {
 public:
  // Writes the metadata file of a new, empty store under `prefix` at once (its name from
  // config's meta_format and meta_compression) and returns the store with config's
  // settings. Refuses with Error::Io of kind AlreadyExists, writing nothing, when any of the
  // six metadata files is already there; the file is written create-only, so of several
  // creators of one location that choose the same file name exactly one succeeds. Listing or
  // put failures give Error::ObjectStore; encoding and framing failures their own errors;
  // memory running out Error::Io of ENOMEM "out of memory creating the store".
  static Zerlo create(ObjectStoreRef store, std::string prefix, StoreConfig config);
  // Opens the store under `prefix` (see load_meta); writes nothing. Codec, format and
  // compression come from the file found; the policy and pruning codec from config. A store
  // found by probes (it offers no listing) is opened read-only (StoreHandles::read_only).
  // Memory running out is Error::Io of ENOMEM: "out of memory loading the catalogue ..." while
  // the catalogue loads, "out of memory opening the store" at any other step.
  static Zerlo open_with_config(ObjectStoreRef store, std::string prefix, StoreConfig config);
  // Creates `path` and its missing parents (Error::Io on failure; directories made stay),
  // roots a local store there (Error::ObjectStore on failure) and creates the store.
  static Zerlo create_path(const std::filesystem::path& path, StoreConfig config);
  // Roots a local store at the existing directory `path` (Error::ObjectStore when it does
  // not exist; nothing is created) and opens the store.
  static Zerlo open_path_with_config(const std::filesystem::path& path, StoreConfig config);

  Zerlo(Zerlo&&) noexcept = default;
  Zerlo& operator=(Zerlo&&) noexcept = default;
  Zerlo(const Zerlo&) = delete;
  Zerlo& operator=(const Zerlo&) = delete;

  // --- Dataset lifecycle ---

  // A new live dataset: a new row at the end, or the old row of a deleted one revived with
  // an empty schema; the row is cleared in the in-memory pruning index, which is loaded
  // first (see ensure_pruning_loaded). Error::InvalidName for a refused name,
  // Error::DatasetExists for a live one, and the errors of ensure_pruning_loaded; the
  // catalogue is unchanged on failure (but for memory running out once the row was added,
  // which leaves the row deleted: Error::Io of ENOMEM 'out of memory creating dataset "{name}"
  // in a store of {n} datasets'). Nothing is written.
  dataset::DatasetView create_dataset(std::string_view name);
  // The view of a live dataset; Error::DatasetNotFound otherwise (the name is not checked).
  dataset::DatasetView open_dataset(std::string_view name) const;
  // Deletes a live dataset (Error::DatasetNotFound otherwise), under the store gate held
  // shared: the file of every array it declares and "_global" are opened first, then its
  // entry in each is tombstoned in that file's pending changes, then its catalogue row is
  // tombstoned (row, name and schema stay until compaction), then its buffered attributes are
  // dropped. No file is created: a missing file or an entry already gone counts as deleted.
  // A failure (Error::ObjectStore, Error::ArrayFormat) puts back every entry already
  // tombstoned and leaves the dataset exactly as it was. Nothing is written to storage.
  // Memory running out in it is Error::Io of ENOMEM 'out of memory deleting dataset "{name}" of
  // {n} arrays', and leaves the dataset as it was.
  void delete_dataset(std::string_view name);

  // --- Catalogue queries (failing only for want of memory: Error::Io of ENOMEM "out of memory
  // listing the {n} datasets", "... listing the arrays of {n} datasets", "... merging the
  // schemas of {n} datasets") ---

  // The declared type of the first live dataset in row order that declares the array.
  std::optional<tavrin::DType> array_dtype(std::string_view array) const;
  // The row of a live dataset.
  std::optional<uint64_t> dataset_row(std::string_view name) const;
  // Every array name a live dataset declares, once each, sorted by bytes.
  std::vector<std::string> list_arrays() const;
  // The live dataset names in row order.
  std::vector<std::string> list_datasets() const;
  // How many names list_datasets() gives, without visiting the rows; never fails.
  uint64_t dataset_count() const;
  // The merged schema over the live datasets in row order.
  meta::MergedSchema merged_schema() const;
  bool dataset_exists(std::string_view name) const;
  // Catalogue rows, tombstones included.
  uint64_t row_slots() const;
  // The codec of the array name's physical file: the store's codec for "_global" (taken
  // without the catalogue lock) and for names the type index lacks, else the codec of the
  // index entry.
  Codec file_codec(std::string_view array) const;

  // --- Pruning index ---

  // The remedies that end the refusals of a stored index that does not match the catalogue
  // while the metadata file is still the version this object read (see pruning_index).
  static constexpr std::string_view kIndexRebuild = "flush or compact the store to rebuild it";
  static constexpr std::string_view kStaleRebuild = "flush to rebuild it";
  static constexpr std::string_view kIndexAhead =
      "open the store again once another store object's flush is done, or, if none is under "
      "way, flush or compact the store to rebuild it";

  // Loads the in-memory pruning index from the whole object "pruning.idx" unless one is
  // loaded (an empty index when the object does not exist; its epoch is not checked), then
  // grows it to the catalogue's row count. A loaded index is only ever installed into an
  // empty slot, so a concurrent first load never replaces one already in use. An index that
  // cannot be decoded is replaced by an empty one of a later epoch, for the next refresh to
  // rebuild. Throws Error::ObjectStore when a request fails for any reason but a missing
  // object; memory that cannot be had is Error::Io of ENOMEM saying what for ("out of memory
  // loading the pruning index ..."), never taken for damage; nothing is installed then.
  void ensure_pruning_loaded();
  // The columns of `keys` read from the persisted index (its footer and their blocks only,
  // never the in-memory index; the footer is read once per stored version and kept (that of
  // an index this object writes is kept as it writes it), so that a
  // query of a few columns then costs two head requests and one ranged read of their blocks,
  // whatever the number of other columns), with the catalogue's live flags (one per catalogue
  // row) and dataset names (cut to the index's rows). The index covers the footer's rows, but never
  // more than the catalogue's: rows past the catalogue's belong to no dataset and are cut.
  // Keys the index lacks are left out. An empty index when there is no index object. Runs
  // under the store gate held shared, so a flush or compaction of this store object comes
  // before or after it, never in between: the answer is that of one stored index. Throws
  // Error::CorruptPruningIndex for a damaged index, one written for an earlier epoch than the
  // catalogue's, one of the catalogue's epoch but not the version the catalogue records
  // (another writer's, stored over the catalogue's own), or none where the catalogue has rows
  // and an epoch above 0 (every flush stores an index); Error::ObjectStore for one of a later
  // epoch, and when a request fails for any reason but a missing object. Each refusal of a
  // mismatched index ends in its remedy, found with one more head request of the metadata
  // file: when the metadata file is no longer the version this object read,
  // persist::kStoreChanged; else, for a later epoch, kIndexAhead, for an earlier one
  // kStaleRebuild, and kIndexRebuild for the others. A damaged index is refused with the
  // format's text alone, and marked for the next flush to rebuild. Memory that cannot be had
  // is Error::Io of ENOMEM saying what for and how large (the footer's bytes, the columns
  // read, or the query and the catalogue's rows); it marks nothing refused and changes
  // nothing.
  pruning::PruningIndex pruning_index(std::span<const pruning::ColumnKey> keys) const;
  // Every column of the persisted index with the summary its footer stores, in footer order;
  // empty when there is no index object. Errors as pruning_index.
  std::vector<std::pair<pruning::ColumnKey, pruning::ColumnSummary>> column_summaries() const;

  // --- Durability ---

  // Makes everything buffered in memory durable, in one pass under the store gate held exclusively
  // (so no definition, deletion or attribute setting is seen half done). A store object with no
  // change since it was opened or last stored its catalogue (no buffered attribute, no open file
  // with anything to write, a catalogue as last read or written) writes no metadata file and no
  // array file, so that flushing a store object used only for reading never puts back what it
  // read over another writer's work; it only repairs the stored pruning index when that is not
  // the one its catalogue committed (see repair_pruning_index). A read-only store object with
  // changes refuses (StoreHandles::check_writable), everything staying pending. Otherwise it
  // first checks that the metadata file is still the version this object last read or wrote,
  // or one that a failed metadata write of this object stored (adopt_unanswered_write;
  // Error::ObjectStore "the store was changed ..." if neither), then
  // drains the buffered attributes into their files, opens the file of every array a live dataset
  // declares, flushes every open file one at a time under its write lock, refreshes the pruning
  // index, records in the catalogue each flushed file's highest sidecar, raises the catalogue
  // epoch by one and copies the catalogue, then writes "pruning.idx" and the metadata file (under
  // the name it was loaded from) from that copy. The metadata file is the commit: the sidecars
  // above its record are ignored when the store is opened again. The first failure ends the pass
  // and is thrown; nothing pending is lost, and the next flush completes the rest; a stop
  // anywhere leaves the store reading as before the pass or after. Memory running out (an
  // allocation, or a thread that cannot start) is Error::Io of ENOMEM "out of memory {what it
  // was for and its size}", or the array file's error of ENOMEM. INFO span "flush", DEBUG
  // "flushing array files" {files}, INFO "flushed zerlo store" {files, datasets}; nothing logged
  // on failure.
  void flush();

  // Shrinks the store, after the same preparation as flush and under the store gate held
  // exclusively (a read-only store object refuses first, as flush does): every open array file and
  // every array file stored under the root (found by listing the root's directories: "_global" and
  // the names of arrays, declared or not) is flushed, and when anything was pending the pass is
  // committed as a flush commits it (the epoch rises, "pruning.idx" and the metadata file are
  // written); then each file is
  // rewritten into a new base holding only its live entries and the attribute keys and values they
  // use, its sidecars removed (see ArrayFile::compact); the catalogue forgets its deleted datasets,
  // the others taking rows 0, 1, ... in their order; the pruning index is rebuilt from nothing;
  // then, as flush, the epoch rises again and "pruning.idx" and the metadata file are written. The
  // first failure ends it and is thrown; a file whose new base could not be read back reads
  // through what it uploaded, only while that upload is the version stored, until the next flush
  // or compaction takes the stored base back by its mark. INFO span "compact", DEBUG "compacting
  // array files" {files}, INFO "compacted zerlo store" {files}; nothing logged on failure.
  void compact();

  // Moves every buffered attribute into the pending changes of its file: dataset attributes
  // onto the dataset's entry of "_global" (a placeholder u8 entry of rank 0 is defined for a
  // live dataset that has none), array attributes onto the dataset's entry of the array's
  // file. Attributes of a dataset that is no longer live, or of an array it no longer
  // declares, are dropped. The buffer is emptied only once every attribute is in its file:
  // on failure it holds everything it held, and the error is thrown (memory running out as
  // Error::Io of ENOMEM "out of memory storing {keys} pending attributes of {pairs} datasets
  // and arrays"). Writes nothing itself; opening a file may create it.
  void drain_pending_attrs();
  // The work of drain_pending_attrs, leaving the buffer as it is.
  void store_pending_attrs();

  // Opens (creating when missing) the file of every array name a live dataset declares, the
  // first declaring dataset in row order giving the codec; returns them in first-declaration
  // order. Stops at the first failure of ZerloArray::get and throws it.
  std::vector<array::FileHandle> force_init_all_known_arrays();

  // Brings the in-memory pruning index in line with the catalogue and the statistics the
  // array files hold (see ensure_pruning_loaded for the load). An index whose epoch is not
  // the catalogue's is rebuilt from empty. Every live row is recomputed: present in each
  // attribute column whose key its dataset records, and in each array column whose array it
  // declares and whose file holds statistics for it (with those statistics); cleared
  // everywhere else. Tombstoned rows keep what they held. Its cost is what the columns hold
  // plus one look per recorded cell, not rows times columns. Writes nothing; throws the
  // errors of the load and of opening an existing file, and when memory runs out drops the
  // loaded index (the next refresh loads the stored one again) and throws
  // pruning::out_of_memory("refreshing", rows, columns).
  void refresh_pruning_index();
  // Drops the loaded pruning index, if any, and the kept directory of the stored one.
  void forget_pruning_index();
  // Drops the loaded pruning index and gives the error of a refresh that ran out of memory.
  error::Error out_of_memory_refreshing();

  // Writes the in-memory pruning index, when one is loaded, as "pruning.idx" (see
  // PruningStore::save), under the epoch of `snapshot` (which the in-memory index takes), its
  // summaries over the snapshot's live rows and its rows cut to the snapshot's; returns the
  // version tag of what it stored, empty when it stored nothing or the store tells no versions
  // apart. Error::ObjectStore when a request fails, the encoding's errors otherwise
  // (pruning::out_of_memory("writing", ...) when memory runs out, the in-memory index kept as
  // it was).
  std::string write_pruning_index(const meta::StoreMeta& snapshot);
  // The footer of index bytes this object encoded, for the directory kept of what it stores;
  // none when it cannot be had (memory running short among the reasons).
  static std::optional<pruning::IndexFooter> footer_of_written(std::span<const uint8_t> bytes);

  // --- Array files ---

  // The file of every array name whose file this store object has opened or created, in no
  // particular order; never waits for an opening in progress.
  std::vector<array::FileHandle> all_initialized_files() const;

  // --- Bulk reads across datasets (src/store/bulk_read.cpp) ---
  //
  // One window of array `array` read from many datasets at once, for T one of the eleven
  // fixed-width element types (the ten numeric ones and tavrin::TimestampNs). `start` and
  // `shape` mean what they mean to ArrayFile::read_array (both empty: each whole array). The
  // catalogue is consulted once; the array's one file is opened, never created; then one task
  // per dataset read runs on the shared worker pool, at most read_permits() at once, each
  // holding the file's lock shared for its read. A failed read (Error::ArrayFormat) or a task
  // that broke off (Error::Internal "read task failed: {}") ends the call once every task it
  // started has stopped: the tasks still waiting are cancelled, and none outlives the call.
  // A dataset's read that memory cannot serve (an Io error of ENOMEM) has ' of array
  // "{array}" of dataset "{name}"' after its text. Nothing is written. Refused on a worker of
  // the shared pool (sync::NestedBlockingCall).

  // One entry per name, in order: the dataset's window, or none where the name is not a live
  // dataset declaring the array (a name listed twice is read twice). Error::ArrayNotFound
  // (the array name) when no listed name declares it. When the store holds no file for the
  // array, the first declaring dataset's read fails as a read of a missing entry.
  // INFO span "read_array_across" on "zerlo::store::bulk_read" (start, shape, array, n).
  template <class T>
  std::vector<std::optional<tavrin::NdArray<T>>> read_array_across(
      std::string_view array, std::span<const std::string> dataset_names,
      std::vector<uint64_t> start, std::vector<uint64_t> shape) const;

  // The windows stacked along a new first axis: shape (n, *shape of the first listed
  // dataset's window), row i from dataset_names[i]. Every listed name must be a live dataset
  // declaring the array: Error::ArrayNotFound with the bare array name for an empty list,
  // else "{array} (in dataset {name})" naming the first one that is not, before anything is
  // read. The first window is read on the calling thread; a later window of another shape
  // (even of the same element count) is Error::Internal. An output that memory cannot hold
  // is tavrin's "cannot allocate ... for a slice of shape [...]" error, followed by ' of array
  // "{array}"', in Error::ArrayFormat.
  // INFO span "read_array_across_stacked", fields as above.
  template <class T>
  StackedArray<T> read_array_across_stacked(std::string_view array,
                                            std::span<const std::string> dataset_names,
                                            std::vector<uint64_t> start,
                                            std::vector<uint64_t> shape) const;

  // The element type a bulk read of `array` over `dataset_names` reads: the declared type of
  // the first listed live dataset that declares the array, else array_dtype(array).
  std::optional<tavrin::DType> bulk_read_dtype(std::string_view array,
                                               std::span<const std::string> dataset_names) const;

  // --- Shared state and settings ---

  const ObjectStoreRef& object_store() const { return handles_.store; }
  const std::shared_ptr<meta::Catalogue>& catalogue() const { return handles_.catalogue; }
  const std::shared_ptr<PruningSlot>& pruning() const { return pruning_; }
  const std::shared_ptr<dataset::PendingAttrsMutex>& pending() const { return handles_.pending; }
  const std::shared_ptr<dataset::ArrayCache>& cache() const { return handles_.cache; }
  const std::shared_ptr<sync::StoreGate>& gate() const { return handles_.gate; }
  // What every dataset view of this store object is made with.
  const dataset::StoreHandles& handles() const { return handles_; }
  Codec codec() const { return handles_.codec; }
  Codec meta_compression() const { return meta_compression_; }
  Codec pruning_codec() const { return pruning_codec_; }
  TypeMismatchPolicy on_type_mismatch() const { return handles_.on_type_mismatch; }
  MetaFormat meta_format() const { return meta_format_; }

 private:
  Zerlo(ObjectStoreRef store, meta::StoreMeta meta, Codec meta_compression, Codec pruning_codec,
        TypeMismatchPolicy on_type_mismatch, MetaFormat meta_format,
        std::optional<std::string> meta_tag);

  // Whether a flush would have anything to write (see flush), a record of what a failed pass
  // stored, or sidecars still to confirm, included. Called under the store gate.
  bool has_changes() const;
  // The object name of this store object's metadata file.
  std::string meta_file() const;
  // Whether the metadata file is no longer the version this store object last read or wrote.
  bool metadata_replaced() const;
  // Whether the metadata file is another writer's once the unanswered writes are settled: when
  // it changed, an unanswered write found stored is adopted (adopt_unanswered_write) and the
  // look is made again. Called under the store gate held exclusively.
  bool replaced_once_settled();
  // Throws Error::ObjectStore (persist::kStoreChanged) when replaced_once_settled().
  void check_store_unchanged();
  // Whether `file`, just opened for `array` by a store object of `catalogue`, holds what the
  // catalogue says without a look at the metadata file: its base is the recorded one, or a
  // compaction made it of the recorded one folding in only committed sidecars (as the stored
  // metadata file records), and the base was still stored after the sidecars were found. False
  // where there is no record to compare or the store tells no versions apart; true, too, when
  // the metadata file is still the version `meta` names. Error::ObjectStore (kStoreChanged)
  // for a base replaced since the catalogue otherwise, Error::ArrayFormat ("... was replaced
  // since it was opened; open it again") for one replaced during the opening.
  static bool base_as_recorded(meta::Catalogue& catalogue, tavrin::object_store::ObjectStore& store,
                               const MetadataWrites& meta, std::string_view array,
                               const tavrin::ArrayFile& file);
  // The entry of `array` in the record of bases of the metadata file `meta` as stored now.
  static std::optional<meta::StoreMeta::RecordedBase> stored_base_record(
      tavrin::object_store::ObjectStore& store, const MetadataWrites& meta, std::string_view array);
  // The store's writers' lock (see ObjectStore::lock_writers), taken for the whole of a flush
  // or compaction so that the passes of store objects on one location run one at a time on
  // stores that offer it; null on the others. While it is held, the calling thread is the
  // pass's (pass_thread_).
  std::unique_ptr<tavrin::object_store::WritersLock> lock_writers() const;
  // Under the writers' lock: removes the temporary and staging files that writers which died or
  // failed left in the store's directory and in every directory directly under it named as an
  // array is (whether or not it holds a base yet; never one holding a metadata file), each by its
  // full name (ObjectStore::remove_abandoned_temporaries, abandoned_files.hpp); passes over the
  // directories passes_over() names. Error::ObjectStore when a request fails.
  void remove_abandoned_temporaries();
  // Whether a pass passes over the directory `dir` directly under the store's on the failure `e`
  // of a look or a removal there (a compaction's opening of its file looks at its base): one
  // where the system refused this process access (Denied), which the catalogue names as no array
  // (nor is it "_global"). This process cannot have written there, so nothing of the store lies
  // there.
  bool passes_over(const tavrin::object_store::Error& e, const std::string& dir) const;
  // Once a pass holding the writers' lock has stored its metadata file: lists each open file's
  // sidecars for those that are no layer (ArrayFile::collect_leftovers), the leftovers of failed
  // passes, whoever made them, and removes them with those the file passed over
  // (ArrayFile::remove_passed_over). A file whose removal fails keeps them for the next such
  // pass (WARN "leftover sidecars not removed"); nothing is thrown.
  void remove_leftover_sidecars();

  // The passes of flush() and compact(), under the gate held exclusively.
  // create's and open_with_config's work.
  static Zerlo create_in(ObjectStoreRef store, std::string prefix, const StoreConfig& config);
  static Zerlo open_in(ObjectStoreRef store, std::string prefix, const StoreConfig& config);
  // delete_dataset's work; `arrays` is set to the number of arrays the dataset declares.
  void delete_dataset_of(std::string_view name, size_t& arrays);
  // create_dataset's work; `count` is set to the number of live datasets.
  dataset::DatasetView create_dataset_in(std::string_view name, uint64_t& count);
  void flush_pass();
  void compact_pass();
  // The preparation of every durability pass: drain_pending_attrs(), then
  // force_init_all_known_arrays(), then, when the catalogue has no record of committed
  // sidecars (a store written before it), the opening of the existing file of every array
  // name any row declares and of "_global", so that the pass records them all.
  void prepare_files();
  // Runs `work` on each file in turn under its write lock, releasing each before the next;
  // the first array-file error ends it as Error::ArrayFormat, or as Error::ObjectStore
  // (persist::kStoreChanged) when the metadata file was replaced meanwhile (another store
  // object's sidecar in the way is the usual cause). Gives each file's array name and highest
  // sidecar after its work. Marks the files as ahead of the stored catalogue first
  // (WriteIdentity::files_unrecorded). A file with leftover sidecars
  // (ArrayFile::stale_sidecars) is worked on only after check_store_still_ours: they may be
  // another object's, committed meanwhile. Memory running out in `work` is Error::Io of ENOMEM
  // "out of memory {doing} array file "{array}" of {layers} layers and {entries} pending
  // entries". With `done`, the files are given there instead, as each is done, so that a
  // caller has those done before a failure.
  std::vector<CommittedSidecar> for_each_file(std::vector<array::FileHandle> files,
                                              const std::string& doing,
                                              const std::function<void(tavrin::ArrayFile&)>& work,
                                              std::vector<CommittedSidecar>* done = nullptr);
  // Puts back the catalogue's rows (`rows`: none when the compaction dropped none) and the
  // pruning index as a compaction found them, when it fails before its metadata file is stored;
  // the index is kept under the catalogue's epoch. When rows were dropped and the epoch rose from
  // `epoch_before` (an index of the new rows may be stored under it), the epoch rises once more,
  // so that pruning queries refuse the stored index as stale until the next flush.
  void restore_rows_and_index(std::optional<meta::StoreMeta::Rows> rows,
                              std::optional<pruning::PruningIndex> index,
                              uint64_t epoch_before) noexcept;
  // Records `committed` in the catalogue, draws a new pass token, raises the epoch, copies the
  // catalogue and writes "pruning.idx" and the metadata file from the copy; returns the copy's
  // live dataset count. With `check_sidecars` (no writers' lock), the copy records the index's
  // version tag (StoreMeta::index_tag; the catalogue takes it once the metadata file is
  // stored; none without the flag), and the sidecars about to be recorded anew (and those of
  // unanswered writes) are checked to be still the objects their files read back
  // (ArrayFile::check_sidecars_above) just before the metadata file is written, and again once
  // it is stored (confirm_committed_sidecars): another store object's flush may have taken one
  // for a leftover and replaced it. With `after_failure` (an earlier pass of this object failed
  // after storing sidecars) they are checked so under the writers' lock too: another object's
  // pass, itself failed since, may have removed them as leftovers. A failed metadata write is
  // looked after as write_catalogue says. With `stored`, *stored is set once the metadata file
  // is known to hold the copy (its write answered, or found stored after its answer was lost),
  // before anything after it.
  uint64_t store_index_and_catalogue(const std::vector<CommittedSidecar>& committed,
                                     bool check_sidecars, bool* stored = nullptr,
                                     bool after_failure = false);

  // Where a pass re-checks what storage holds (docs/layout.md maps each such look, and each
  // removal of leftovers, with its reason).
  //
  // The checks that begin a pass and precede the removal of any leftover sidecar: the metadata
  // file must be the version this object knows once its unanswered writes are settled
  // (check_store_unchanged), and the sidecars of a stored write not yet confirmed are
  // confirmed. Called under the store gate held exclusively.
  void check_store_still_ours();
  // A retry's first look, after check_store_still_ours and before it removes or writes
  // anything: after a failed pass (WriteIdentity::files_unrecorded), each sidecar among the
  // layers of an open file above the number a stored metadata file records for it (the lower
  // of the catalogue's record and the one WriteIdentity::unstored_sidecars keeps) is still the
  // object its upload stored (ArrayFile::check_sidecars_above: its mark, or the version it got).
  // One that another store object's pass removed or replaced since is Error::ArrayFormat of
  // the storage error "object {array}/data.{n}.tv was replaced since it was opened; open it
  // again": its values are lost, and every later pass of this object is refused alike. A look
  // that fails (a request, memory) fails the pass, and the next one looks again.
  void check_unstored_sidecars();
  // After failed metadata writes (MetadataWrites::unanswered), when the metadata file is no
  // longer the version this object knows: a file holding the very record one of them sent (its
  // digest, and its pass token, which no other writer draws) is this object's own write whose
  // answer was lost or whose late copy landed. Its version and record become the ones this
  // object knows, every unanswered write is settled (the others can no longer land: each was
  // conditional on the version replaced), and its sidecars await confirmation. Gives the
  // position of that write among the unanswered writes as they were, or none when the file is
  // not one of them. Any other file is left for check_store_unchanged to refuse.
  // Error::ObjectStore when a request fails.
  std::optional<size_t> adopt_unanswered_write();
  // Once a metadata file of this object is stored: checks with one head request per sidecar that
  // the sidecars it recorded anew (WriteIdentity::unconfirmed) are still the objects this object's
  // files read back. When one is not (another store object's flush removed or replaced it after the
  // last look), the values it held are not stored: the object takes the metadata file for another's
  // (every later pass is refused) and Error::ObjectStore (persist::kStoreChanged) is thrown. A
  // failed request throws Error::ArrayFormat and leaves the check to the next pass.
  void confirm_committed_sidecars();
  // The array name and base version tag (empty where the store tells none) of every file this
  // store object has open, for the catalogue's record of bases.
  std::vector<std::pair<std::string, std::string>> opened_bases() const;
  // Records in the catalogue the new base of each file of `compacted` (array name and highest
  // sidecar, as for_each_file gives them after compacting) as made from the recorded one.
  void record_compacted_bases(const std::vector<CommittedSidecar>& compacted);

  // The root, the catalogue, the buffered attributes, the array cache and the gate, shared
  // with every dataset view, and the data codec and policy they copy. Every create and open
  // builds them fresh, after its last request to the object store.
  dataset::StoreHandles handles_;
  // The store's own; dataset views never see it.
  std::shared_ptr<PruningSlot> pruning_;
  // The thread of the pass that holds the writers' lock (see lock_writers), none (the default
  // id) otherwise: a file that pass creates is created under its lock, others take the lock to
  // create one (OpenPolicy::lock_creation).
  std::shared_ptr<std::atomic<std::thread::id>> pass_thread_ =
      std::make_shared<std::atomic<std::thread::id>>();
  // The directory of the stored index version the last query accepted or this object last
  // wrote, for the queries that follow while that version is the one stored; given back when
  // this object drops its loaded index.
  std::shared_ptr<pruning::DirectoryCache> directory_;
  Codec meta_compression_;
  Codec pruning_codec_;
  MetaFormat meta_format_;
  // The catalogue as last read or stored, encoded in meta_format_: a flush whose catalogue
  // encodes the same has no catalogue change to store.
  KnownRecord stored_catalogue_;
  // The metadata file's record as read, byte for byte, where it differs from stored_catalogue_
  // and the store tells no versions apart: a catalogue read back does not always encode to the
  // bytes read (rows whose schemas differ only in the order of their entries share the one of
  // the first row, while the merged schema followed each row's own order), and whether the
  // file is still the one read is judged on what it held. None once this object stores one.
  std::optional<KnownRecord> read_catalogue_;
  // The metadata file's version and this object's unanswered writes of it, the sidecars
  // awaiting confirmation, files changed beyond the stored record, and what is known of the
  // pruning index.
  WriteIdentity identity_;
  // Writes `record` as the metadata file, conditional on the version this object knows (which
  // `expected` receives), and returns the new version's tag. A failed write joins the unanswered
  // ones as `sent` and is looked after once (adopt_unanswered_write): none is returned when the
  // look finds this very write stored (the look has settled it); when it finds an older write of
  // this object applied meanwhile, the write is made once more against that version. Otherwise the
  // write's failure is thrown (Error::ObjectStore, persist::kStoreChanged when refused).
  std::optional<std::string> write_catalogue(const std::vector<uint8_t>& record,
                                             const UnansweredWrite& sent,
                                             std::optional<std::string>& expected);
  // How this object's queries refuse a stored index that does not match its catalogue of
  // epoch `epoch`, `rows` rows and index tag `tag` (see pruning_index); a refusal advising a
  // flush marks the index refused.
  pruning::PruningStore::Mismatch index_mismatch(uint64_t epoch, uint64_t rows,
                                                 std::string tag) const;
  // Whether a catalogue of epoch `epoch` and `rows` rows must have a stored index: every flush
  // stores one, so none at all after the first is a loss, not an empty store.
  static bool index_required(uint64_t epoch, uint64_t rows) { return epoch > 0 && rows > 0; }
  // Whether the metadata file is no longer the one this object last read or wrote: by its
  // version tag (metadata_replaced), or, on stores that tell no versions apart, by its bytes
  // (one get). Error::ObjectStore when the request fails for any reason but a missing file.
  bool catalogue_replaced() const;
  // The flush of a store object with no change. When the stored pruning index is not the one the
  // catalogue committed (PruningStore::examine, with a missing one refused once the catalogue has
  // rows and an epoch above 0), or a query of this object was refused it, the index is rebuilt from
  // the array files' statistics (refresh_pruning_index) and written under the catalogue's epoch,
  // which does not rise, with nothing else: under the writers' lock where the store has one, and
  // only while the metadata file is still the version this object read and the index still the
  // version examined, so that an index another store object wrote for a newer catalogue is never
  // replaced (a change of either ends it quietly). A matching index costs one head request when
  // this object found that version matching before, else one ranged read more. INFO "rebuilt
  // pruning index" {epoch}. Where the catalogue records the version of its index
  // (StoreMeta::index_tag) and the store tells versions apart, the metadata file is then
  // written recording the new version (record_index_tag). An unanswered metadata write of an
  // earlier repair is looked after first (adopt_unanswered_write). Throws the errors of the
  // requests, of the refresh, of the conditional put and of the metadata write.
  void repair_pruning_index();
  // Draws a new pass token and writes the catalogue, unchanged but for the token and the index
  // tag `tag`, as the metadata file (write_catalogue), without raising the epoch; the
  // catalogue takes the tag once the file is stored. A write refused because another store
  // object committed meanwhile ends it quietly (the index is that catalogue's to write).
  // Throws the other failures of write_catalogue.
  void record_index_tag(std::string tag);
  // The in-memory pruning index, when one is loaded, encoded as write_pruning_index writes it
  // for `snapshot`.
  std::optional<std::vector<uint8_t>> encode_pruning_index(const meta::StoreMeta& snapshot);
};

}  // namespace zerlo::store
