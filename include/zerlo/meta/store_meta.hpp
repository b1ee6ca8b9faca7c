#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/dtype.hpp"
#include "zerlo/config.hpp"
#include "zerlo/meta/schema.hpp"
#include "zerlo/meta/type_index.hpp"
#include "zerlo/ordered_map.hpp"

namespace zerlo::meta {

// A dataset schema as the catalogue shares it. A value held by more than one owner (another
// row, the pool, a copy of the catalogue, a caller) is never changed: the catalogue copies
// it first.
using SchemaRef = std::shared_ptr<const DatasetSchema>;

// The in-memory catalogue of one store: the dataset rows in order of first creation (a
// row's position is the dataset's number everywhere in the store), their live flags and
// schemas, the type index over the live declarations, the pool through which equal schemas
// share one value, the flush epoch, the format version, the default data codec, and the
// record of committed sidecars.
//
// The record of committed sidecars maps an array name (its file) to the highest sidecar
// number of that file that the flush writing this catalogue committed. A sidecar above it is
// no layer of the store: the flush that wrote it stopped before its catalogue was written. A
// file the record does not name has no committed sidecar. A catalogue read from a metadata
// file written without the record has none at all, and then every sidecar counts.
//
// The record of bases maps an array name to the version tag of the base that the file held
// when the flush writing this catalogue committed it (the object store's tag, as
// ObjectStore::head_version tells it), so that a base with that tag holds what the catalogue
// says beneath the committed sidecars; a file the record does not name has an unknown base.
// For a base that this catalogue's writer made by compaction, the entry also names the base
// it replaced and the highest sidecar it folded in: it reads as that base with the sidecars up
// to that number.
//
// The pass token is a random text that the durability pass writing this catalogue drew for
// itself (empty in files written before it), so that the writer can tell its own metadata
// file from another writer's of the same content.
//
// The index tag is the version tag of the pruning index stored for this catalogue (as the
// object store told it when the index was put), empty in files written before it and where
// the store tells no versions apart: an index of another version, though of this catalogue's
// epoch, was stored by another writer and is not this catalogue's.
//
// A deleted dataset keeps its row, name and schema as a tombstone; creating the name again
// revives the same row with an empty schema; only drop_tombstones removes rows (and
// renumbers the rest in their old order). No operation does I/O and none takes a lock: the
// store keeps the catalogue behind one mutex (see catalogue.hpp).
class StoreMeta {
 public:
  static constexpr uint32_t kVersion = 3;

  // Schema hash -> the schemas that datasets may share, one node each.
  using SchemaPool = std::unordered_multimap<uint64_t, std::shared_ptr<DatasetSchema>>;

  // An empty catalogue: no rows, epoch 0, version 3, `codec` as the default data codec.
  explicit StoreMeta(Codec codec);

  // A catalogue holding `datasets` (row order) and `live` (one flag per row) as given, as
  // the metadata file's decoder reads them. Rows given one shared schema keep sharing it.
  // The pool receives each distinct schema value once (tombstoned rows included) and the
  // type index is built from the live rows. Throws Error::Internal when `live` does not
  // have one flag per row.
  static StoreMeta from_loaded(
      uint32_t version, Codec codec, uint64_t meta_epoch,
      OrderedMap<std::shared_ptr<DatasetSchema>> datasets, std::vector<bool> live,
      std::optional<std::map<std::string, uint32_t>> committed_sidecars = std::nullopt);

  // A copy of every field. Schemas are shared with this catalogue, so later changes on
  // either side copy the schema they change and leave the other side as it was.
  StoreMeta clone() const { return *this; }

  // --- Rows ---

  // Makes `name` a live dataset with a new empty schema and returns its row: a known name
  // (live or tombstoned) keeps its row, an unknown one is appended. The declarations of a
  // live row's schema leave the type index as unrecord_dataset() takes them out.
  uint64_t add_dataset(std::string_view name);
  // The schema a tombstoned row of `name` holds, for take_back_dataset(); null when the name
  // has no row (or a live one).
  std::shared_ptr<DatasetSchema> tombstoned_schema(std::string_view name) const;
  // Takes back add_dataset(name) made on a row that held `before` (tombstoned_schema() then;
  // null: the row was appended). An appended row goes when it is still the last one, a
  // revived row is tombstoned again with `before`; otherwise (rows were appended since) the
  // row is tombstoned. The dataset must hold no declaration yet. Allocates nothing.
  void take_back_dataset(std::string_view name, std::shared_ptr<DatasetSchema> before) noexcept;
  // Appends a live row for `name` and returns it; Error::Internal for a known name.
  uint64_t push_new(std::string name, DatasetSchema schema);
  // Tombstones a live dataset and returns its schema; null for an unknown or already
  // tombstoned name. Its declarations leave the type index, and each name they leave
  // declared gets the entry a rebuild gives, in a time that does not grow with the rows.
  // Memory running out leaves the dataset live.
  SchemaRef unrecord_dataset(std::string_view name);
  // Removes every tombstoned row, renumbering the rest 0, 1, ... in their old order, and
  // prunes from the pool the schemas nobody else holds. Does nothing at all (the pool
  // included) when no row is tombstoned.
  void drop_tombstones();
  // The rows as they are now (datasets, live flags, type index and schema pool), for taking a
  // later change of them back with restore_rows(). A copy; the schemas are shared.
  struct Rows {
    OrderedMap<std::shared_ptr<DatasetSchema>> datasets;
    std::vector<bool> live;
    uint64_t live_count = 0;
    TypeIndex type_index;
    SchemaPool schema_pool;
  };
  Rows rows() const;
  // Puts back the rows `rows` took; allocates nothing.
  void restore_rows(Rows rows) noexcept;
  // Removes from the pool the schemas nobody else holds.
  void prune_schema_pool();

  // --- Declarations of one live dataset ---
  //
  // Each throws Error::DatasetNotFound when `dataset` is not live: a handle on a deleted or
  // compacted-away dataset neither changes a tombstone nor creates a row.

  // Sets the dataset's declaration of `array` (appended when new, replaced in place
  // otherwise). A new name is added to the type index; a changed element type makes every
  // entry of the index what a rebuild gives. None of them costs time that grows with the rows.
  void record_array(std::string_view dataset, std::string_view array, ArraySchema schema);
  void record_global_attr(std::string_view dataset, std::string_view key, tavrin::DType dtype);
  // The array need not be declared by the dataset.
  void record_array_attr(std::string_view dataset, std::string_view array, std::string_view key,
                         tavrin::DType dtype);
  // Undo a record_global_attr or record_array_attr whose value could not be kept: the
  // dataset's type of the key becomes `before` again (none: the key has no type; an array left
  // without attribute types loses its entry). Nothing when the dataset is not live.
  void restore_global_attr(std::string_view dataset, std::string_view key,
                           const std::optional<tavrin::DType>& before);
  void restore_array_attr(std::string_view dataset, std::string_view array, std::string_view key,
                          const std::optional<tavrin::DType>& before);
  // Removes the array and all its attribute types from the dataset (nothing when absent)
  // and makes every entry of the type index what a rebuild gives. All or nothing.
  void unrecord_array(std::string_view dataset, std::string_view array);
  // The dataset's schema, made private to its row first (copied when shared), for change.
  // The caller keeps the type index in step.
  DatasetSchema& schema_mut(std::string_view dataset);

  // Lets the dataset's schema share a pooled equal value: when no one else holds the row's
  // schema, it is replaced by the first equal schema of the pool, or else added to the
  // pool. What the schema holds never changes. Unknown names: nothing.
  void seal_dataset(std::string_view dataset);

  // --- Queries (never fail) ---

  bool is_live(std::string_view name) const;
  std::optional<uint64_t> live_ordinal(std::string_view name) const;
  SchemaRef live_schema(std::string_view name) const;
  // The number of live rows, kept as rows change: no rows are visited.
  uint64_t live_count() const { return live_count_; }
  std::vector<bool> live_mask() const { return live_; }
  // Per row: the name when live, none when tombstoned.
  std::vector<std::optional<std::string>> names_by_row() const;
  std::vector<std::string> live_names() const;
  // (row, name, schema) of each live row in row order.
  std::vector<std::tuple<uint64_t, std::string, SchemaRef>> live_datasets() const;
  std::vector<SchemaRef> live_schemas() const;
  // Tombstoned rows, ascending. Rows are below 2^32 in any catalogue the metadata file can
  // hold; the encoder refuses larger ones before asking.
  std::vector<uint32_t> deleted_ordinals() const;
  // The codec of the type index's entry for `array` (the first declaration since the last
  // rebuild); none without an entry.
  std::optional<Codec> array_file_codec(std::string_view array) const;
  // Whether the catalogue names `array` as an array: a row, live or tombstoned, declares it, or
  // the record of committed sidecars or that of bases names its file.
  bool names_array(std::string_view array) const;

  // The type the other live datasets give a name that `dataset` is about to declare: none
  // when nothing else constrains it; the merged type when it is fixed (the asker's own
  // declaration included); on a conflict, the widening fold, in row order, over the other
  // live datasets declaring it (a type that cannot widen is passed over). The type index
  // answers each without visiting the rows.
  std::optional<tavrin::DType> other_array_dtype(std::string_view dataset,
                                                 std::string_view array) const;
  std::optional<tavrin::DType> other_global_attr_dtype(std::string_view dataset,
                                                       std::string_view key) const;
  std::optional<tavrin::DType> other_array_attr_dtype(std::string_view dataset,
                                                      std::string_view array,
                                                      std::string_view key) const;

  // --- Committed sidecars ---

  // The highest committed sidecar of the file of `array`: none when the catalogue has no
  // record (every sidecar counts), 0 when the record does not name the file.
  std::optional<uint32_t> committed_sidecar(std::string_view array) const;
  // Records `n` as the highest committed sidecar of the file of `array`, starting the record
  // when there is none.
  void record_committed_sidecar(std::string_view array, uint32_t n);
  const std::optional<std::map<std::string, uint32_t>>& committed_sidecars() const {
    return committed_sidecars_;
  }

  // --- Recorded bases ---

  // One entry of the record of bases: the base's version tag, and for a base made by
  // compaction the tag of the base it replaced (`from`, empty otherwise) and the highest
  // sidecar it folded in (`through`).
  struct RecordedBase {
    std::string tag;
    std::string from;
    uint32_t through = 0;

    friend bool operator==(const RecordedBase&, const RecordedBase&) = default;
  };

  // The entry of the file of `array`; none when unrecorded.
  std::optional<RecordedBase> recorded_base(std::string_view array) const;
  // Records `tag` as the base of the file of `array`: an entry of that tag is kept as it is,
  // any other is replaced by one of no known origin. An empty tag (a store that tells no
  // versions apart) leaves the file unrecorded.
  void record_base(std::string_view array, std::string tag);
  // Records `tag` as the base a compaction made of the recorded one, folding in the sidecars
  // up to `through`; as record_base when the file has no entry or the tag is empty.
  void record_compacted_base(std::string_view array, std::string tag, uint32_t through);
  // Sets the entry of the file of `array` as a metadata file holds it; one of an empty tag
  // leaves the file unrecorded.
  void set_recorded_base(std::string_view array, RecordedBase entry);
  const std::map<std::string, RecordedBase>& recorded_bases() const { return recorded_bases_; }

  // --- Pass token ---

  const std::string& pass_token() const { return pass_token_; }
  void set_pass_token(std::string token) { pass_token_ = std::move(token); }

  // --- Index tag ---

  const std::string& index_tag() const { return index_tag_; }
  void set_index_tag(std::string tag) { index_tag_ = std::move(tag); }

  // --- Fields ---

  uint64_t row_count() const { return datasets_.size(); }
  // Row order; the positions are the rows.
  const OrderedMap<std::shared_ptr<DatasetSchema>>& datasets() const { return datasets_; }
  const std::vector<bool>& live() const { return live_; }
  const TypeIndex& type_index() const { return type_index_; }
  const SchemaPool& schema_pool() const { return schema_pool_; }
  uint64_t meta_epoch() const { return meta_epoch_; }
  void set_meta_epoch(uint64_t epoch) { meta_epoch_ = epoch; }
  uint32_t version() const { return version_; }
  Codec codec() const { return codec_; }

  // Rebuilds the type index from the live rows in row order.
  void rebuild_index();

 private:
  std::optional<size_t> live_row(std::string_view name) const;
  // Row of a live dataset, or Error::DatasetNotFound.
  size_t require_live(std::string_view dataset) const;
  // The schema of row `row`, copied first when shared.
  DatasetSchema& own_schema(size_t row);
  // Takes the declarations of `s`, the schema row `row` held until now, out of the type
  // index.
  void forget_declarations(uint64_t row, const DatasetSchema& s);

  OrderedMap<std::shared_ptr<DatasetSchema>> datasets_;
  std::vector<bool> live_;
  // How many of live_ are set.
  uint64_t live_count_ = 0;
  TypeIndex type_index_;
  SchemaPool schema_pool_;
  uint64_t meta_epoch_ = 0;
  uint32_t version_ = kVersion;
  std::optional<std::map<std::string, uint32_t>> committed_sidecars_{std::in_place};
  std::map<std::string, RecordedBase> recorded_bases_;
  std::string pass_token_;
  std::string index_tag_;
  Codec codec_;
};

}  // namespace zerlo::meta
