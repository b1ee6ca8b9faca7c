#include "zerlo/dataset/view.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <utility>

#include "tavrin/error.hpp"
#include "zerlo/array/proven_stats.hpp"
#include "zerlo/dataset/declared_entry.hpp"
#include "zerlo/dataset/geometry.hpp"
#include "zerlo/dataset/type_alignment.hpp"
#include "zerlo/error.hpp"
#include "zerlo/logging.hpp"
#include "zerlo/name.hpp"
#include "zerlo/out_of_memory.hpp"

namespace zerlo::dataset {
namespace {

using logging::Value;

constexpr std::string_view kTarget = "zerlo::dataset::view";

// The width in bytes one element counts for in a write's logged byte count: strings count a
// fixed 24, whatever their texts.
template <tavrin::array::Element T>
constexpr uint64_t logged_width() {
  if constexpr (std::is_same_v<T, std::string>) {
    return 24;
  } else {
    return sizeof(T);
  }
}

// The product of the extents, wrapping at 2^64.
uint64_t wrapping_count(const std::vector<size_t>& extents) {
  uint64_t n = 1;
  for (size_t e : extents) n *= static_cast<uint64_t>(e);
  return n;
}

// An optional list as log fields show it: "None", or "Some([2, 3])".
std::string optional_list(const std::optional<std::vector<uint64_t>>& list) {
  return list ? fmt::format("Some({})", *list) : std::string("None");
}

// warn_type_mismatch for a value already set: a warning that memory cannot make is dropped,
// for the call has done what it was asked.
void warn_set(const TypeMismatchNote& note, const std::optional<tavrin::DType>& merged) {
  try {
    warn_type_mismatch(note, merged);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

// A name as the error texts give it, between double quotes.
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// ' of dataset "{dataset}"' for the dataset's own attributes ("_global"), else ' of array
// "{array}" of dataset "{dataset}"'.
std::string of_array_of(std::string_view array, std::string_view dataset) {
  const std::string of_dataset = " of dataset " + quoted(dataset);
  return array == kGlobalArrayName ? of_dataset : " of array " + quoted(array) + of_dataset;
}

// An array-file error of an operation on an array of a dataset: one telling of memory that
// could not be had gets `of`, which names them, after its text.
tavrin::error::Error naming_memory(const tavrin::error::Error& e, const std::string& of) {
  if (!e.out_of_memory()) return e;
  return tavrin::error::Error::io(e.text() + of, ENOMEM);
}

std::string a_read() { return "a read"; }

// Runs `body`, an array-file operation on `array` of `dataset`, and returns what it returns.
// Its array-file errors become Error::ArrayFormat; every failure to allocate memory, told by
// the array file (which names what it could not allocate) or a bare std::bad_alloc (told as
// "cannot allocate memory for {operation()}"), is Error::ArrayFormat of an Io error of ENOMEM
// naming the array and the dataset. `operation` is called only then.
template <class Operation, class F>
auto naming_allocations(std::string_view array, std::string_view dataset, Operation&& operation,
                        F&& body) -> decltype(body()) {
  const auto of = [&] {
    return " of array \"" + std::string(array) + "\" of dataset \"" + std::string(dataset) + "\"";
  };
  try {
    return body();
  } catch (const tavrin::error::Error& e) {
    throw error::Error::array_format(naming_memory(e, of()));
  } catch (const error::Error& e) {
    const tavrin::error::Error* inner = e.array_format_error();
    if (inner == nullptr || !inner->out_of_memory()) throw;
    throw error::Error::array_format(naming_memory(*inner, of()));
  } catch (const std::bad_alloc&) {
    throw error::Error::array_format(tavrin::error::Error::io(
        "cannot allocate memory for " + operation() + of(), ENOMEM));
  }
}

}  // namespace

DatasetView::DatasetView(std::string name, StoreHandles handles)
    : name_(std::move(name)), handles_(std::move(handles)) {}

DatasetView& DatasetView::operator=(DatasetView&& other) noexcept {
  if (this != &other) {
    seal();
    name_ = std::move(other.name_);
    handles_ = std::move(other.handles_);
  }
  return *this;
}

DatasetView::~DatasetView() { seal(); }

void DatasetView::seal() noexcept {
  if (!handles_.catalogue) return;  // moved from
  try {
    handles_.catalogue->with([&](meta::StoreMeta& m) { m.seal_dataset(name_); });
  } catch (...) {
    // Sealing only lets equal schemas share one value; a failure to allocate the pool entry
    // leaves the schema unshared, which is still correct.
  }
}

std::optional<meta::ArraySchema> DatasetView::array_meta(std::string_view array) const {
  return handles_.catalogue->with([&](meta::StoreMeta& m) -> std::optional<meta::ArraySchema> {
    const meta::SchemaRef schema = m.live_schema(name_);
    if (!schema) return std::nullopt;
    const meta::ArraySchema* found = schema->arrays.find(array);
    if (found == nullptr) return std::nullopt;
    return *found;
  });
}

uint8_t DatasetView::array_codec(std::string_view array) const {
  return handles_.catalogue->with([&](meta::StoreMeta& m) -> uint8_t {
    const meta::SchemaRef schema = m.live_schema(name_);
    if (!schema) return kNoCodec;
    const meta::ArraySchema* found = schema->arrays.find(array);
    return found == nullptr ? kNoCodec : static_cast<uint8_t>(found->codec);
  });
}

Codec DatasetView::file_codec(std::string_view array) const {
  if (array == kGlobalArrayName) return handles_.codec;
  const uint8_t recorded = array_codec(array);
  return recorded == kNoCodec ? handles_.codec : static_cast<Codec>(recorded);
}

std::vector<std::string> DatasetView::list_arrays() const {
  size_t count = 0;
  return error::within_memory(
      [&] {
        return "listing the " + std::to_string(count) + " arrays of dataset " + quoted(name_);
      },
      [&] {
        return handles_.catalogue->with([&](meta::StoreMeta& m) {
          std::vector<std::string> names;
          if (const meta::SchemaRef schema = m.live_schema(name_)) {
            count = schema->arrays.size();
            names.reserve(schema->arrays.size());
            for (const auto& [array, declared] : schema->arrays) names.push_back(array);
          }
          return names;
        });
      });
}

meta::DatasetSchema DatasetView::schema() const {
  meta::SchemaRef schema;
  return error::within_memory(
      [&] {
        const size_t entries = schema ? schema->arrays.size() + schema->global_attrs.size() +
                                            schema->array_attrs.size()
                                      : 0;
        return "copying the schema of dataset " + quoted(name_) + " of " + std::to_string(entries) +
               " entries";
      },
      [&] {
        schema = handles_.catalogue->with([&](meta::StoreMeta& m) { return m.live_schema(name_); });
        return schema ? *schema : meta::DatasetSchema{};
      });
}

std::optional<TypeMismatchNote> DatasetView::check_definition(
    meta::StoreMeta& meta, std::string_view array, const tavrin::DType& dtype,
    const std::vector<uint64_t>& shape,
    const std::optional<std::vector<uint64_t>>& chunk_shape, bool again) const {
  const meta::SchemaRef schema = meta.live_schema(name_);
  if (!schema) throw error::Error::dataset_not_found(name_);
  if (schema->arrays.contains(array)) throw error::Error::array_exists(std::string(array));
  check_geometry(array, shape, chunk_shape);
  if (again && handles_.on_type_mismatch == TypeMismatchPolicy::Warn) return std::nullopt;
  return check_type_alignment(handles_.on_type_mismatch, "array", array,
                              meta.other_array_dtype(name_, array), dtype);
}

void DatasetView::define_array_as(const tavrin::DType& dtype, DefineEntry define,
                                  std::string_view array, std::vector<std::string> dims,
                                  std::vector<uint64_t> shape,
                                  std::optional<std::vector<uint64_t>> chunk_shape,
                                  std::optional<tavrin::FillValue> fill_value) {
  error::within_memory(
      [&] {
        return "defining array " + quoted(array) + " of shape " + fmt::format("{}", shape) +
               " of dataset " + quoted(name_);
      },
      [&] {
        auto span = ZERLO_INFO_SPAN(kTarget, "define_array", {"array", array},
                                    {"dims", Value::debug(dims)}, {"shape", Value::debug(shape)},
                                    {"chunk_shape", Value::display(optional_list(chunk_shape))},
                                    {"dataset", Value::display(name_)},
                                    {"dtype", Value::display(dtype.debug())});
        validate_array_name(array);
        auto gate = handles_.gate->enter_shared();
        const std::optional<TypeMismatchNote> mismatch =
            handles_.catalogue->with([&](meta::StoreMeta& m) {
              return check_definition(m, array, dtype, shape, chunk_shape, false);
            });
        // Defining creates the array's file at once where it has none.
        handles_.check_writable();

        const array::FileHandle file =
            handles_.cache->get_or_insert(handles_.store, array, handles_.codec)->get();
        meta::ArraySchema declared;
        declared.dtype = dtype;
        declared.shape = shape;
        declared.chunk_shape = chunk_shape ? *chunk_shape : shape;
        declared.dimension_names = dims;
        declared.codec = handles_.codec;

        // Judged again, defined and recorded under the file's write lock: every definition of the
        // name passes through this one lock, so none is judged against a catalogue that another
        // is about to change.
        auto guard = file->write();
        handles_.catalogue->with([&](meta::StoreMeta& m) {
          (void)check_definition(m, array, dtype, shape, chunk_shape, true);
        });
        // A live entry the catalogue does not record is what an interrupted operation left; the
        // new definition replaces it and must not see its chunks. A call that raises puts the
        // file's pending changes back as they were: the leftover entry too.
        std::optional<tavrin::ArrayFile::DeletedEntry> leftover;
        std::optional<tavrin::ArrayFile::NameMark> mark;
        const auto put_back = [&]() noexcept {
          if (mark) guard->put_back(std::move(*mark));
          if (leftover) guard->undo_delete(std::move(*leftover));
        };
        try {
          leftover = guard->delete_array_if_live(name_);
          mark = guard->mark_name(name_);
          define(*guard, name_, std::move(dims), shape, std::move(chunk_shape),
                 std::move(fill_value));
        } catch (const tavrin::error::Error& e) {
          put_back();
          throw error::Error::array_format(e);
        } catch (...) {
          put_back();
          throw;
        }
        std::optional<tavrin::DType> merged;
        try {
          handles_.catalogue->with([&](meta::StoreMeta& m) {
            m.record_array(name_, array, declared);
            if (mismatch) merged = m.type_index().array_fold_except(array, UINT64_MAX);
          });
        } catch (...) {
          // The dataset was deleted since it was judged, or memory ran out: the new entry goes.
          put_back();
          throw;
        }
        if (mismatch) warn_set(*mismatch, merged);
        ZERLO_DEBUG(kTarget, "defined array", {"shape", Value::debug(declared.shape)},
                    {"chunk_shape", Value::debug(declared.chunk_shape)});
      });
}

template <tavrin::array::Element T>
void DatasetView::write_array(std::string_view array, std::vector<uint64_t> start,
                              const tavrin::nd::Block<T>& data) {
  auto span =
      ZERLO_INFO_SPAN(kTarget, "write_array", {"array", array}, {"start", Value::debug(start)},
                      {"dataset", Value::display(name_)}, {"elems", wrapping_count(data.shape())});
  const uint8_t codec = array_codec(array);
  if (codec == kNoCodec) throw error::Error::array_not_found(std::string(array));
  const std::vector<size_t>& shape = data.shape();
  // A copy of `start` for the log, made with the first allocations of the write: until the
  // write takes `start` over, the texts name it from `start` itself.
  std::optional<std::vector<uint64_t>> start_copy;
  const auto operation = [&] {
    return fmt::format("a write of a block of shape {} at {}", shape,
                       start_copy ? *start_copy : start);
  };
  const array::FileHandle file = naming_allocations(array, name_, operation, [&] {
    start_copy = start;
    return handles_.cache->get_or_insert(handles_.store, array, static_cast<Codec>(codec))->get();
  });
  auto guard = file->write();

  const uint64_t bytes = wrapping_count(shape) * logged_width<T>();
  const auto began = std::chrono::steady_clock::now();
  naming_allocations(array, name_, operation, [&] {
    std::optional<tavrin::ArrayFile::NameMark> mark;
    if (lost_from_file(*guard, name_)) {
      // Declared but gone from the file: its entry comes back from the declaration, and goes
      // again with a write that fails.
      if (std::optional<meta::ArraySchema> declared = array_meta(array)) {
        mark = guard->mark_name(name_);
        try {
          restore_declared_entry(*guard, name_, *declared);
        } catch (...) {
          guard->put_back(std::move(*mark));
          throw;
        }
      }
    }
    try {
      guard->write_array<T>(name_, std::move(start), data);
    } catch (...) {
      if (mark) guard->put_back(std::move(*mark));
      throw;
    }
  });
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const uint64_t elapsed_us =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  ZERLO_DEBUG(kTarget, "wrote chunk", {"array", array}, {"start", Value::debug(*start_copy)},
              {"shape", Value::debug(shape)}, {"bytes", bytes}, {"elapsed_us", elapsed_us});
}

template <tavrin::array::Element T>
std::optional<tavrin::NdArray<T>> DatasetView::read_array(std::string_view array,
                                                          std::vector<uint64_t> start,
                                                          std::vector<uint64_t> shape) const {
  auto span =
      ZERLO_INFO_SPAN(kTarget, "read_array", {"array", array}, {"start", Value::debug(start)},
                      {"shape", Value::debug(shape)}, {"dataset", Value::display(name_)});
  const uint8_t codec = array_codec(array);
  if (codec == kNoCodec) {
    ZERLO_DEBUG(kTarget, "array not present in dataset");
    return std::nullopt;
  }
  ZERLO_TRACE(kTarget, "reading array", {"start", Value::debug(start)},
              {"shape", Value::debug(shape)});
  const array::FileHandle file = naming_allocations(array, name_, a_read, [&] {
    return handles_.cache->get_or_insert(handles_.store, array, static_cast<Codec>(codec))
        ->get_existing();
  });
  // Without a base the store holds no entry of the dataset for the name.
  if (!file) throw error::Error::array_format(tavrin::error::Error::array_not_found(name_));
  auto guard = file->read();
  return naming_allocations(array, name_, a_read, [&]() -> std::optional<tavrin::NdArray<T>> {
    if (guard->resolve_array_meta(name_) == nullptr) {
      // Declared but gone from the file: nothing of it is stored, so it reads as its fill.
      if (std::optional<meta::ArraySchema> declared = array_meta(array)) {
        return read_declared_fill<T>(name_, *declared, std::move(start), std::move(shape));
      }
    }
    return guard->read_array<T>(name_, std::move(start), std::move(shape));
  });
}

void DatasetView::delete_array(std::string_view array) {
  error::within_memory(
      [&] { return "deleting array " + quoted(array) + " of dataset " + quoted(name_); },
      [&] { delete_array_of(array); });
}

void DatasetView::delete_array_of(std::string_view array) {
  auto span = ZERLO_INFO_SPAN(kTarget, "delete_array", {"array", array},
                              {"dataset", Value::display(name_)});
  auto gate = handles_.gate->enter_shared();
  const uint8_t codec = array_codec(array);
  if (codec == kNoCodec) throw error::Error::array_not_found(std::string(array));
  const array::FileHandle file =
      handles_.cache->get_or_insert(handles_.store, array, static_cast<Codec>(codec))
          ->get_existing();
  {
    // The entry and the catalogue change together under the file's write lock, as a
    // definition changes them; a deletion through another view that came first leaves
    // nothing to delete. An entry already gone from the file (or a file never created) is
    // deleted already: the catalogue is brought in line with it.
    std::optional<array::LockedFile::WriteGuard> guard;
    if (file) guard.emplace(file->write());
    const auto gone = [&] { return error::Error::array_not_found(std::string(array)); };
    if (!handles_.catalogue->with([&](meta::StoreMeta& m) { return declares(m, array); })) {
      throw gone();
    }
    std::optional<tavrin::ArrayFile::DeletedEntry> undo;
    if (guard) {
      try {
        undo = (*guard)->delete_array_if_live(name_);
      } catch (const tavrin::error::Error& e) {
        throw error::Error::array_format(e);
      }
    }
    try {
      handles_.catalogue->with([&](meta::StoreMeta& m) { m.unrecord_array(name_, array); });
    } catch (const error::Error&) {
      // The dataset itself was deleted meanwhile, which tombstones its entries anyway.
      throw gone();
    } catch (...) {
      // The catalogue is as it was: so is the entry.
      if (undo) (*guard)->undo_delete(std::move(*undo));
      throw;
    }
  }
  // After the catalogue: a value an attribute setter buffers from now on finds the array
  // gone and takes itself back (see set_array_attribute).
  handles_.pending->with([&](PendingAttrs& p) { p.remove(array, name_); });
  ZERLO_DEBUG(kTarget, "deleted array");
}

void DatasetView::set_attribute(std::string_view key, schema::Attr value) {
  const uint64_t bytes = schema::attr_bytes(value);
  error::within_memory(
      [&] {
        return "setting attribute " + quoted(key) + " of dataset " + quoted(name_) +
               " to a value of " + std::to_string(bytes) + " bytes";
      },
      [&] { set_attr(true, kGlobalArrayName, key, std::move(value)); });
}

void DatasetView::set_array_attribute(std::string_view array, std::string_view key,
                                      schema::Attr value) {
  const uint64_t bytes = schema::attr_bytes(value);
  error::within_memory(
      [&] {
        return "setting attribute " + quoted(key) + " of array " + quoted(array) + " of dataset " +
               quoted(name_) + " to a value of " + std::to_string(bytes) + " bytes";
      },
      [&] { set_attr(false, array, key, std::move(value)); });
}

void DatasetView::set_attr(bool global, std::string_view array, std::string_view key,
                           schema::Attr value) {
  const tavrin::DType dtype = value.dtype();
  auto gate = handles_.gate->enter_shared();
  // Judged first, so that a refused value is never buffered.
  const auto judge = [&](meta::StoreMeta& m) {
    if (global) {
      if (!m.is_live(name_)) throw error::Error::dataset_not_found(name_);
      return check_type_alignment(handles_.on_type_mismatch, "attribute", key,
                                  m.other_global_attr_dtype(name_, key), dtype);
    }
    if (!declares(m, array)) throw error::Error::array_not_found(std::string(array));
    return check_type_alignment(handles_.on_type_mismatch, "array attribute", key,
                                m.other_array_attr_dtype(name_, array, key), dtype);
  };
  (void)handles_.catalogue->with(judge);
  // The value is buffered first and its type recorded last: the recording changes the
  // catalogue wholly or not at all, and a buffered value that has to go again is taken back
  // without allocating. So a call that raises leaves neither behind.
  PendingAttrs::Replaced replaced = handles_.pending->with(
      [&](PendingAttrs& p) { return p.set(array, name_, key, std::move(value)); });
  std::optional<TypeMismatchNote> mismatch;
  std::optional<tavrin::DType> merged;
  try {
    handles_.catalogue->with([&](meta::StoreMeta& m) {
      // Judged again with the recording: the dataset or the array may be gone since, and the
      // types of the other datasets changed.
      mismatch = judge(m);
      if (global) {
        m.record_global_attr(name_, key, dtype);
      } else {
        m.record_array_attr(name_, array, key, dtype);
      }
      // The merged type only words a warning: memory too short for it drops the warning.
      if (mismatch) {
        try {
          merged = global ? m.type_index().global_attr_fold_except(key, UINT64_MAX)
                          : m.type_index().array_attr_fold_except(array, key, UINT64_MAX);
        } catch (const std::bad_alloc&) {
          mismatch.reset();
        } catch (const std::length_error&) {
          mismatch.reset();
        }
      }
    });
  } catch (...) {
    handles_.pending->with(
        [&](PendingAttrs& p) { p.unset(array, name_, key, std::move(replaced)); });
    throw;
  }
  if (mismatch) warn_set(*mismatch, merged);
}

bool DatasetView::declares(const meta::StoreMeta& meta, std::string_view array) const {
  const meta::SchemaRef schema = meta.live_schema(name_);
  return schema && schema->arrays.contains(array);
}

std::optional<schema::Attr> DatasetView::buffered_attr(std::string_view array,
                                                       std::string_view key) const {
  return handles_.pending->with([&](PendingAttrs& p) { return p.get(array, name_, key); });
}

std::optional<tavrin::AttributeValue> DatasetView::stored_attr(std::string_view array,
                                                               std::string_view key) const {
  const array::FileHandle file =
      handles_.cache->get_or_insert(handles_.store, array, file_codec(array))->get_existing();
  if (!file) return std::nullopt;
  auto guard = file->read();
  try {
    const tavrin::AttributeValue* value = guard->get_attribute(name_, key);
    if (value == nullptr) return std::nullopt;
    return *value;
  } catch (const tavrin::error::Error& e) {
    // No live entry for the dataset: nothing stored.
    if (e.kind() == tavrin::error::Error::Kind::ArrayNotFound) return std::nullopt;
    throw error::Error::array_format(e);
  }
}

std::optional<tavrin::DType> DatasetView::recorded_attr_type(std::string_view array,
                                                             std::string_view key) const {
  return handles_.catalogue->with([&](meta::StoreMeta& m) -> std::optional<tavrin::DType> {
    const meta::SchemaRef schema = m.live_schema(name_);
    if (!schema) return std::nullopt;
    const meta::AttrTypes* types = &schema->global_attrs;
    if (array != kGlobalArrayName) {
      types = schema->array_attrs.find(array);
      if (types == nullptr) return std::nullopt;
    }
    const tavrin::DType* found = types->find(key);
    return found ? std::optional<tavrin::DType>(*found) : std::nullopt;
  });
}

std::optional<schema::Attr> DatasetView::read_attr(std::string_view array,
                                                   std::string_view key) const {
  return error::within_memory(
      [&] { return "reading attribute " + quoted(key) + of_array_of(array, name_); },
      [&]() -> std::optional<schema::Attr> {
        if (std::optional<schema::Attr> value = buffered_attr(array, key)) return value;
        std::optional<tavrin::AttributeValue> stored = stored_attr(array, key);
        if (!stored) return std::nullopt;
        std::optional<tavrin::DType> recorded;
        if (stored->kind() == tavrin::AttributeValue::Kind::String) {
          recorded = recorded_attr_type(array, key);
        }
        return schema::Attr::from(std::move(*stored), recorded ? &*recorded : nullptr);
      });
}

std::optional<schema::Attr> DatasetView::get_attribute(std::string_view key) const {
  return read_attr(kGlobalArrayName, key);
}

std::optional<schema::Attr> DatasetView::get_array_attribute(std::string_view array,
                                                             std::string_view key) const {
  return read_attr(array, key);
}

AttrList DatasetView::collect_attrs(std::string_view array, const meta::AttrTypes& types) const {
  return error::within_memory(
      [&] {
        return "reading the " + std::to_string(types.size()) + " attributes" +
               of_array_of(array, name_);
      },
      [&] {
        AttrList out;
        out.reserve(types.size());
        for (const auto& [key, recorded] : types) {
          std::optional<schema::Attr> value = buffered_attr(array, key);
          if (!value) {
            if (std::optional<tavrin::AttributeValue> stored = stored_attr(array, key)) {
              value = schema::Attr::from(std::move(*stored), &recorded);
            }
          }
          if (value) out.emplace_back(key, std::move(*value));
        }
        return out;
      });
}

AttrList DatasetView::attributes() const {
  const meta::DatasetSchema copy = schema();
  return collect_attrs(kGlobalArrayName, copy.global_attrs);
}

AttrList DatasetView::array_attributes(std::string_view array) const {
  const meta::DatasetSchema copy = schema();
  const meta::AttrTypes* types = copy.array_attrs.find(array);
  if (types == nullptr) return {};
  return collect_attrs(array, *types);
}

std::optional<tavrin::ArrayStats> DatasetView::array_stats(std::string_view array) const {
  const uint8_t codec = array_codec(array);
  if (codec == kNoCodec) return std::nullopt;
  // Opened as a read opens it: a file this object cannot open is refused as a read is.
  const array::FileHandle file =
      handles_.cache->get_or_insert(handles_.store, array, static_cast<Codec>(codec))
          ->get_existing();
  // Without a base nothing of the array was ever flushed.
  if (!file) return std::nullopt;
  return array::proven_array_stats(*file, name_);
}

std::optional<tavrin::FillValue> DatasetView::array_fill_value(std::string_view array) const {
  const uint8_t codec = array_codec(array);
  if (codec == kNoCodec) return std::nullopt;
  const array::FileHandle file =
      handles_.cache->get_or_insert(handles_.store, array, static_cast<Codec>(codec))->get();
  auto guard = file->read();
  try {
    return guard->get_array(name_).fill_value;
  } catch (const tavrin::error::Error& e) {
    throw error::Error::array_format(e);
  }
}

#define ZERLO_VIEW_DATA_FOR(T)                                                       \
  template void DatasetView::write_array<T>(std::string_view, std::vector<uint64_t>, \
                                            const tavrin::nd::Block<T>&);            \
  template std::optional<tavrin::NdArray<T>> DatasetView::read_array<T>(             \
      std::string_view, std::vector<uint64_t>, std::vector<uint64_t>) const;

ZERLO_VIEW_DATA_FOR(int8_t)
ZERLO_VIEW_DATA_FOR(uint8_t)
ZERLO_VIEW_DATA_FOR(int16_t)
ZERLO_VIEW_DATA_FOR(uint16_t)
ZERLO_VIEW_DATA_FOR(int32_t)
ZERLO_VIEW_DATA_FOR(uint32_t)
ZERLO_VIEW_DATA_FOR(int64_t)
ZERLO_VIEW_DATA_FOR(uint64_t)
ZERLO_VIEW_DATA_FOR(float)
ZERLO_VIEW_DATA_FOR(double)
ZERLO_VIEW_DATA_FOR(tavrin::TimestampNs)
ZERLO_VIEW_DATA_FOR(std::string)

#undef ZERLO_VIEW_DATA_FOR

DatasetView open_dataset_view(std::string_view name, StoreHandles handles) {
  const bool live = handles.catalogue->with([&](meta::StoreMeta& m) { return m.is_live(name); });
  if (!live) throw error::Error::dataset_not_found(std::string(name));
  return DatasetView(std::string(name), std::move(handles));
}

}  // namespace zerlo::dataset
