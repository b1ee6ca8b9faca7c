#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/dtype.hpp"
#include "tavrin/fill_value.hpp"
#include "zerlo/config.hpp"
#include "zerlo/dataset/store_handles.hpp"
#include "zerlo/dataset/type_alignment.hpp"
#include "zerlo/meta/schema.hpp"
#include "zerlo/meta/store_meta.hpp"
#include "zerlo/schema/attr.hpp"

namespace zerlo::dataset {

// Attributes by key, in the order their keys were first recorded.
using AttrList = std::vector<std::pair<std::string, schema::Attr>>;

// The handle on one dataset of a store: its name and the store's shared handles, with
// copies of the store's codec and type-mismatch policy. It holds no row number and no copy
// of the schema: every operation finds the dataset by name in the catalogue, so a view
// outlives a delete of its dataset (then finding nothing) and addresses the dataset made
// again under the name. Inside an array file, the dataset's array is the entry named after
// the dataset. Dropping a view seals its dataset's schema into the catalogue's schema pool,
// taking nothing but the catalogue mutex. Move-only; usable from several threads at once.
class DatasetView {
 public:
  // The existence test's answer for an array the dataset does not declare.
  static constexpr uint8_t kNoCodec = 255;

  DatasetView(std::string name, StoreHandles handles);
  DatasetView(DatasetView&& other) noexcept = default;
  DatasetView& operator=(DatasetView&& other) noexcept;
  DatasetView(const DatasetView&) = delete;
  DatasetView& operator=(const DatasetView&) = delete;
  ~DatasetView();

  // --- Catalogue queries: copies taken under the catalogue mutex, failing only for want of
  // memory (list_arrays: 'out of memory listing the {n} arrays of dataset "{name}"', schema:
  // 'out of memory copying the schema of dataset "{name}" of {n} entries'). A dataset that is
  // not live declares nothing. Names are compared byte for byte, unchecked. ---

  // The dataset's declaration of `array`, or none.
  std::optional<meta::ArraySchema> array_meta(std::string_view array) const;
  // The number of the codec recorded for `array`, or kNoCodec when the dataset does not
  // declare it: the existence test of every data path. Copies nothing from the heap.
  uint8_t array_codec(std::string_view array) const;
  // The codec of the file holding the dataset's attributes of `array`: the view's codec for
  // "_global" (no lock taken) and for arrays the dataset does not declare, else the
  // array's recorded codec.
  Codec file_codec(std::string_view array) const;
  // The declared array names in definition order.
  std::vector<std::string> list_arrays() const;
  // The whole schema; three empty maps when the dataset is not live.
  meta::DatasetSchema schema() const;

  // --- Definitions ---

  // Declares `array` in the dataset with elements of T (its DType recorded), under the store
  // gate held shared. Checks, in order: the array name rule (validate_array_name); the
  // dataset is live (Error::DatasetNotFound); it does not declare the name yet
  // (Error::ArrayExists); the geometry (check_geometry); the type
  // the other live datasets give the name
  // (check_type_alignment, kind "array"); the store can be written (StoreHandles::
  // check_writable). Then the name's file is opened, or created with an
  // empty base, and under its write lock the checks are made again against the catalogue,
  // the dataset's entry is defined in the file's pending changes (an entry the catalogue
  // does not record, left by an interrupted operation, is tombstoned first, so its older
  // chunks stay hidden) and the catalogue records the array (chunk shape: the shape when
  // absent; the view's codec). Definitions of one name are thus judged one at a time. The
  // catalogue records the dimension names as given; the file names the axes "dim0", "dim1",
  // ... when their count is not the rank. Errors of opening or
  // creating the file pass unchanged; nothing else is written. Memory running out elsewhere
  // is Error::Io of ENOMEM 'out of memory defining array "{array}" of shape [...] of dataset
  // "{name}"'. INFO span "define_array", DEBUG "defined array".
  template <tavrin::array::Element T>
  void define_array(std::string_view array, std::vector<std::string> dims,
                    std::vector<uint64_t> shape, std::optional<std::vector<uint64_t>> chunk_shape,
                    std::optional<tavrin::FillValue> fill_value) {
    define_array_as(tavrin::array::ArrayElement<T>::dtype(), &define_entry<T>, array,
                    std::move(dims), std::move(shape), std::move(chunk_shape),
                    std::move(fill_value));
  }

  // --- Data ---

  // Writes the block `data` into the dataset's `array` with its first element at `start`,
  // one offset per axis. Error::ArrayNotFound, before anything is opened, when the dataset
  // does not declare the array. Then the name's file is opened, or created with an empty
  // base (its errors pass unchanged), and under its write lock ArrayFile::write_array writes
  // the block into the file's entry named after the dataset (an entry the file has lost,
  // see declared_entry.hpp, is first restored from the declaration); its errors are wrapped
  // in Error::ArrayFormat, and a failed write leaves the file's data as it was. Memory that
  // cannot be had is Error::ArrayFormat of an Io error of ENOMEM whose text names what was
  // being allocated, when known, and ends in ' of array "{array}" of dataset "{dataset}"'
  // ("cannot allocate 3200000000 bytes (3.2 GB) for chunk [0, 0] of array ..."). Nothing
  // reaches the object store before a flush. The elements of `data` are read in place and
  // must stay valid and unchanged until the call returns. INFO span "write_array"; DEBUG
  // "wrote chunk" after a successful write, its `bytes` the element count times the element
  // width (24 per string) and its `elapsed_us` excluding the waits for the file and its lock.
  template <tavrin::array::Element T>
  void write_array(std::string_view array, std::vector<uint64_t> start,
                   const tavrin::nd::Block<T>& data);

  // The window [start, start + shape) of the dataset's `array`, or none when the dataset does
  // not declare it (DEBUG "array not present in dataset"; nothing opened). Start and shape
  // mean what they mean to ArrayFile::read_array (both empty: the whole array; either of
  // another length than the rank: not given; the window cut at the array's end). The read
  // holds the file's lock shared and never creates the file: when the store holds no base
  // for the name, the read fails as for a file without the dataset's entry; a file that has
  // lost the entry (see declared_entry.hpp) reads as its fill. Array-file errors
  // are Error::ArrayFormat, memory that cannot be had named as for write_array ("cannot
  // allocate ... for a slice of shape [...] of array ..."); those of opening the file pass
  // unchanged. INFO span "read_array"; TRACE "reading array".
  template <tavrin::array::Element T>
  std::optional<tavrin::NdArray<T>> read_array(std::string_view array, std::vector<uint64_t> start,
                                               std::vector<uint64_t> shape) const;

  // --- Deletion ---

  // Removes `array` from the dataset, under the store gate held shared. Error::ArrayNotFound
  // (the array name) when the dataset is not live or does not declare it, judged again under
  // the write lock of the name's file (so of two deletions at once, one fails). Under that
  // lock the dataset's entry is tombstoned in the file's pending changes and the catalogue
  // forgets the array with its attribute types; an entry already gone, or no file at all,
  // counts as deleted (no file is created). Last, the attributes buffered for the array go.
  // An error of opening the file passes unchanged and leaves everything as it was. INFO span
  // "delete_array", DEBUG "deleted array". All or nothing: memory running out at any step is
  // 'out of memory deleting array "{array}" of dataset "{name}"' and changes nothing.
  void delete_array(std::string_view array);

  // --- Attributes ---

  // Records the type of the dataset's attribute `key` (the value's own type, after
  // check_type_alignment against the other live datasets' type of the key, kind
  // "attribute") and buffers the value; no I/O, nothing written before the next flush. A
  // mismatch the Warn policy lets through is warned about once recorded, naming the type
  // the merged schema then holds for the key (warn_type_mismatch); so is an array's.
  // Error::DatasetNotFound when the dataset is not live, Error::TypeMismatch under the
  // Error policy, Error::Io of ENOMEM when memory runs out ('out of memory setting attribute
  // "{key}" of dataset "{name}" to a value of {n} bytes', schema::attr_bytes); nothing
  // changes then. The key is not checked. Under the store gate held shared.
  void set_attribute(std::string_view key, schema::Attr value);
  // As set_attribute() for attribute `key` of `array` (kind "array attribute");
  // Error::ArrayNotFound (the array name) when the dataset is not live or does not declare
  // the array; memory running out is told as 'out of memory setting attribute "{key}" of array
  // "{array}" of dataset "{name}" to a value of {n} bytes'.
  void set_array_attribute(std::string_view array, std::string_view key, schema::Attr value);

  // The value of attribute `key` of `array` ("_global": the dataset's own): the buffered one
  // when there is one, else the one stored on the dataset's entry of the name's file, or
  // none (no file, no live entry, no such key). A stored text reads as a timestamp only
  // where the dataset records TimestampNs as the key's type. Never creates a file; the
  // errors of opening an existing one pass unchanged. Memory running out is Error::Io of
  // ENOMEM 'out of memory reading attribute "{key}" of dataset "{name}"' (for an array's,
  // ' of array "{array}"' before ' of dataset').
  std::optional<schema::Attr> read_attr(std::string_view array, std::string_view key) const;
  std::optional<schema::Attr> get_attribute(std::string_view key) const;
  std::optional<schema::Attr> get_array_attribute(std::string_view array,
                                                  std::string_view key) const;
  // The dataset's attributes (or those of `array`) that have a value, read one by one as
  // read_attr() reads them, in the order the catalogue records their keys; empty when the
  // dataset is not live. The first error ends the listing; memory running out is 'out of
  // memory reading the {n} attributes of dataset "{name}"' (of an array as for read_attr).
  AttrList attributes() const;
  AttrList array_attributes(std::string_view array) const;

  // --- Queries of the array's file ---

  // A copy of the statistics the name's file holds for the dataset's entry, as the latest
  // flush computed them; none when the dataset does not declare the array, when none were
  // computed, and when the file could not be opened or created (WARN with the error).
  std::optional<tavrin::ArrayStats> array_stats(std::string_view array) const;
  // The fill value of the dataset's entry in the name's file; none when the dataset does not
  // declare the array (no file touched) or the entry has none. Error::ArrayFormat when the
  // file holds no live entry for the dataset; the errors of opening or creating the file.
  std::optional<tavrin::FillValue> array_fill_value(std::string_view array) const;

  // --- Fields ---

  const std::string& name() const { return name_; }
  const StoreHandles& handles() const { return handles_; }
  const std::shared_ptr<tavrin::object_store::ObjectStore>& store() const { return handles_.store; }
  const std::shared_ptr<ArrayCache>& cache() const { return handles_.cache; }
  const std::shared_ptr<meta::Catalogue>& catalogue() const { return handles_.catalogue; }
  const std::shared_ptr<PendingAttrsMutex>& pending() const { return handles_.pending; }
  const std::shared_ptr<sync::StoreGate>& gate() const { return handles_.gate; }
  TypeMismatchPolicy on_type_mismatch() const { return handles_.on_type_mismatch; }
  Codec codec() const { return handles_.codec; }

 private:
  // delete_array() without its naming of memory running out.
  void delete_array_of(std::string_view array);
  // ArrayFile::define_array for one element type.
  using DefineEntry = void (*)(tavrin::ArrayFile&, std::string_view, std::vector<std::string>,
                               std::vector<uint64_t>, std::optional<std::vector<uint64_t>>,
                               std::optional<tavrin::FillValue>);
  template <tavrin::array::Element T>
  static void define_entry(tavrin::ArrayFile& file, std::string_view entry,
                           std::vector<std::string> dims, std::vector<uint64_t> shape,
                           std::optional<std::vector<uint64_t>> chunk_shape,
                           std::optional<tavrin::FillValue> fill_value) {
    file.define_array<T>(entry, std::move(dims), std::move(shape), std::move(chunk_shape),
                         std::move(fill_value));
  }

  void define_array_as(const tavrin::DType& dtype, DefineEntry define, std::string_view array,
                       std::vector<std::string> dims, std::vector<uint64_t> shape,
                       std::optional<std::vector<uint64_t>> chunk_shape,
                       std::optional<tavrin::FillValue> fill_value);
  // With the catalogue mutex held: the dataset is live and lacks `array`, the geometry
  // holds and `dtype` aligns with the other datasets' type of the name; the result notes a
  // mismatch the policy lets through. Judging again (`again`), such a mismatch is not noted
  // a second time.
  [[nodiscard]] std::optional<TypeMismatchNote> check_definition(
      meta::StoreMeta& meta, std::string_view array, const tavrin::DType& dtype,
      const std::vector<uint64_t>& shape,
      const std::optional<std::vector<uint64_t>>& chunk_shape, bool again) const;

  // Sets attribute `key` of `array` (with `global`: of the dataset, `array` being "_global")
  // to `value`: set_attribute and set_array_attribute but for the texts of memory that runs
  // out.
  void set_attr(bool global, std::string_view array, std::string_view key, schema::Attr value);
  // Whether the dataset is live and declares `array`.
  bool declares(const meta::StoreMeta& meta, std::string_view array) const;
  // A copy of the value buffered for attribute `key` of `array`, or none.
  std::optional<schema::Attr> buffered_attr(std::string_view array, std::string_view key) const;
  // A copy of the value stored for it on the dataset's entry of the name's file, or none.
  std::optional<tavrin::AttributeValue> stored_attr(std::string_view array,
                                                    std::string_view key) const;
  // The type the dataset records for attribute `key` of `array`, or none.
  std::optional<tavrin::DType> recorded_attr_type(std::string_view array,
                                                  std::string_view key) const;
  // The values of the keys of `types`, each as read_attr() gives it, in their order.
  AttrList collect_attrs(std::string_view array, const meta::AttrTypes& types) const;

  void seal() noexcept;

  std::string name_;
  StoreHandles handles_;
};

// The view of the live dataset `name`, checked under the catalogue lock; Error::
// DatasetNotFound when the catalogue does not hold the name or holds it as a tombstone.
// The name is not validated.
DatasetView open_dataset_view(std::string_view name, StoreHandles handles);

}  // namespace zerlo::dataset
