#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/dtype.hpp"
#include "zerlo/config.hpp"
#include "zerlo/dataset/view.hpp"
#include "zerlo/meta/catalogue.hpp"
#include "zerlo/meta/schema.hpp"
#include "zerlo/meta/store_meta.hpp"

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
};

// Finds and reads the metadata file at the root of `store`: lists the root once (objects
// directly under it only), takes the first of META_FILE_CANDIDATES present (WARN when
// several are), gets it, removes its framing and decodes it; nothing falls back to a
// lower-priority file. With none present: an empty catalogue (codec Zstd, epoch 0) as Json,
// Uncompressed. Throws Error::ObjectStore for a failed listing or get, and the errors of
// decompress and persist::decode unchanged.
LoadedMeta load_meta(tavrin::object_store::ObjectStore& store);

// One open store: the handle on its root and the state its dataset views share (the
// catalogue behind its mutex), plus five settings fixed for the life of the value.
//
// All operations are synchronous and throw zerlo::error::Error. The catalogue mutex is held
// only around catalogue calls, never across a request to the object store. The value may be
// moved, not copied; dataset views keep the shared state alive on their own.
class Zerlo {
 public:
  // Writes the metadata file of a new, empty store under `prefix` at once (its name from
  // config's meta_format and meta_compression) and returns the store with config's
  // settings. Refuses with Error::Io of kind AlreadyExists, writing nothing, when any of the
  // six metadata files is already there. Listing or put failures give Error::ObjectStore;
  // encoding and framing failures their own errors.
  static Zerlo create(ObjectStoreRef store, std::string prefix, StoreConfig config);
  // Opens the store under `prefix` (see load_meta); writes nothing. Codec, format and
  // compression come from the file found; the policy and pruning codec from config.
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
  // an empty schema. Error::InvalidName for a refused name, Error::DatasetExists for a live
  // one; nothing changes on failure. Nothing is written.
  dataset::DatasetView create_dataset(std::string_view name);
  // The view of a live dataset; Error::DatasetNotFound otherwise (the name is not checked).
  dataset::DatasetView open_dataset(std::string_view name) const;
  // Tombstones a live dataset (its row, name and schema stay until compaction);
  // Error::DatasetNotFound otherwise. Nothing is written.
  void delete_dataset(std::string_view name);

  // --- Catalogue queries (never fail) ---

  // The declared type of the first live dataset in row order that declares the array.
  std::optional<tavrin::DType> array_dtype(std::string_view array) const;
  // The row of a live dataset.
  std::optional<uint64_t> dataset_row(std::string_view name) const;
  // Every array name a live dataset declares, once each, sorted by bytes.
  std::vector<std::string> list_arrays() const;
  // The live dataset names in row order.
  std::vector<std::string> list_datasets() const;
  // The merged schema over the live datasets in row order.
  meta::MergedSchema merged_schema() const;
  bool dataset_exists(std::string_view name) const;
  // Catalogue rows, tombstones included.
  uint64_t row_slots() const;
  // The codec of the array name's physical file: the store's codec for "_global" (taken
  // without the catalogue lock) and for names the type index lacks, else the codec of the
  // index entry.
  Codec file_codec(std::string_view array) const;

  // --- Shared state and settings ---

  const ObjectStoreRef& object_store() const { return store_; }
  const std::shared_ptr<meta::Catalogue>& catalogue() const { return meta_; }
  Codec codec() const { return codec_; }
  Codec meta_compression() const { return meta_compression_; }
  Codec pruning_codec() const { return pruning_codec_; }
  TypeMismatchPolicy on_type_mismatch() const { return on_type_mismatch_; }
  MetaFormat meta_format() const { return meta_format_; }

 private:
  Zerlo(ObjectStoreRef store, meta::StoreMeta meta, Codec meta_compression, Codec pruning_codec,
        TypeMismatchPolicy on_type_mismatch, MetaFormat meta_format);

  ObjectStoreRef store_;
  std::shared_ptr<meta::Catalogue> meta_;
  // Here follow, as their subsystems arrive: the pruning index slot (a mutex around an
  // optional PruningIndex, absent until first loaded; the store's own), then the
  // PendingAttrs mutex and the ArrayCache (shared with every dataset view). Every create
  // and open builds each of them fresh, after its last request to the object store.
  Codec codec_;
  Codec meta_compression_;
  Codec pruning_codec_;
  TypeMismatchPolicy on_type_mismatch_;
  MetaFormat meta_format_;
};

}  // namespace zerlo::store
