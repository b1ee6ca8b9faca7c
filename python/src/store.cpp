/*
 * Defines the Python class that wraps one core store: the static create and open build a store
 * from a path or object-store handle plus option texts, and the instance methods expose its
 * dataset, catalogue, pruning-index and durability operations. Most methods run inside guarded,
 * bind arguments by name, check that self is a Zerlo, then hold a shared or exclusive borrow on
 * the slot's flag until they return. Calls that may touch storage run through call_released with
 * the interpreter lock dropped; catalogue reads run through call_held. Results that may be large
 * are turned into Python objects inside within_memory, so that running out of memory is reported
 * with a description of the work. The type object is built from kSpec on first use and registered
 * as "Zerlo".
 */
#include "store.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "bridge.hpp"
#include "bulk_read.hpp"
#include "dataset.hpp"
#include "deferred_proof_store.hpp"
#include "dtype.hpp"
#include "instance.hpp"
#include "out_of_memory.hpp"
#include "pruning.hpp"
#include "source.hpp"
#include "zerlo/sync/blocking_entry.hpp"

namespace zerlo::python {
namespace {

using store::Zerlo;

// Methods can be reached through the class with any object as self, as in Zerlo.flush(obj), so the
// type is checked before slot_of reads the object as an instance layout.
Slot<Zerlo>& receiver(PyObject* self) {
  if (!PyObject_TypeCheck(self, zerlo_type())) {
    raise_error(PyExc_TypeError, "descriptor requires a 'zerlo._zerlo.Zerlo' object");
  }
  return slot_of<Zerlo>(self);
}

// Decoding with "replace" turns invalid UTF-8 bytes in a core name into U+FFFD instead of raising
// UnicodeDecodeError; check turns a null result into a raised exception.
Ref py_text(const std::string& s) {
  return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// The list is made at full length with empty slots and filled in order; PyList_SetItem steals the
// item's reference, which is why the new text is released into it rather than borrowed.
Ref py_text_list(const std::vector<std::string>& items) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    check_status(
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_text(items[i]).release()));
  }
  return list;
}

// PyDict_SetItem takes its own references to key and value, so the Refs here drop theirs when
// set_item returns; the value is taken by value so callers can hand over a freshly built object.
void set_item(PyObject* dict, const std::string& key, Ref value) {
  Ref k = py_text(key);
  check_status(PyDict_SetItem(dict, k.get(), value.get()));
}

// Maps each attribute key to its type's canonical text, inserting keys in the order the core map
// yields them.
Ref dtype_map(const meta::AttrTypes& types) {
  Ref dict = check(PyDict_New());
  for (const auto& [key, dtype] : types) set_item(dict.get(), key, py_text(dtype_to_string(dtype)));
  return dict;
}

// Each inner entry dict is built in full before it is inserted, so an exception part way leaves no
// half-filled entry reachable from the result.
Ref merged_schema_to_py(const meta::MergedSchema& schema) {
  Ref outer = check(PyDict_New());
  Ref arrays = check(PyDict_New());
  for (const auto& [name, array] : schema.arrays) {
    Ref entry = check(PyDict_New());
    set_item(entry.get(), "dtype", py_text(dtype_to_string(array.dtype)));
    set_item(entry.get(), "dimension_names", py_text_list(array.dimension_names));
    set_item(entry.get(), "attributes", dtype_map(array.attributes));
    set_item(arrays.get(), name, std::move(entry));
  }
  set_item(outer.get(), "arrays", std::move(arrays));
  set_item(outer.get(), "global_attributes", dtype_map(schema.global_attributes));
  return outer;
}

// Only open uses this: the Python object is allocated after the core store already exists.
Ref new_zerlo(Zerlo value) { return make_instance(zerlo_type(), std::move(value)); }

// --- Static constructors ---

PyObject* create(PyObject*, PyObject* args, PyObject* kwargs) {
  // An option left out (its bound slot null) takes its default text; every text is read before any
  // is parsed, so a value of the wrong type is reported before an unknown spelling is.
  return guarded([&] {
    static constexpr std::array<const char*, 5> kParams = {"source", "codec", "meta_format",
                                                           "meta_compression", "on_type_mismatch"};
    // One required parameter: source. The other four may be omitted and are then null in bound.
    const auto bound = python::bind("Zerlo.create", kParams, 1, args, kwargs);
    ZerloSource source = arg("source", bound[0], to_source);
    // Given a slot index, the parameter name for error messages and a default, this yields the
    // default when the argument is absent and otherwise the argument converted to a string.
    const auto text_or = [&](size_t i, const char* name, const char* fallback) {
      return bound[i] == nullptr ? std::string(fallback) : arg(name, bound[i], to_string);
    };
    const std::string codec = text_or(1, "codec", "zstd");
    const std::string meta_format = text_or(2, "meta_format", "json");
    const std::string meta_compression = text_or(3, "meta_compression", "none");
    const std::string on_type_mismatch = text_or(4, "on_type_mismatch", "warn");
    StoreConfig config{};
    config.codec = parse_codec(codec);
    config.meta_format = parse_meta_format(meta_format);
    // Metadata compression goes through the codec parser, so it takes the codec spellings, the
    // default "none" among them.
    config.meta_compression = parse_codec(meta_compression);
    config.on_type_mismatch = parse_type_mismatch_policy(on_type_mismatch);
    // The pruning index's codec is fixed and cannot be chosen from Python.
    config.pruning_codec = Codec::Zstd;
    // The object first: a store created and then lost for want of memory for its object would
    // refuse the next creation.
    UnfilledInstance object(zerlo_type());
    // The lambda runs without the interpreter lock, so it touches only C++ values: source and
    // config were fully converted above.
    Zerlo store = call_released([&] {
      if (auto* path = std::get_if<std::filesystem::path>(&source)) {
        return Zerlo::create_path(*path, config);
      }
      // A copy of the handle is taken because it may be replaced by the proven store below before
      // being moved into the core.
      store::ObjectStoreRef ref = std::get<store::ObjectStoreRef>(source);
      // A LocalStore handle whose opening found no room for its proof is proven before the
      // store is made, so that a directory proven then is synced as any local one is.
      if (auto* deferred = dynamic_cast<DeferredProofStore*>(ref.get())) {
        // The object-store error is rewrapped as the core's object_store error so that it reaches
        // Python the same way the core's own storage failures do.
        try {
          ref = deferred->proven_store();
        } catch (const tavrin::object_store::Error& e) {
          throw error::Error::object_store(e.message());
        }
      }
      // The empty prefix puts the store at the root of the handle's location.
      return Zerlo::create(std::move(ref), "", config);
    });
    // Moves the new store into the object allocated before it, so no allocation can fail between
    // creating the store and handing it to Python.
    return object.fill(std::move(store));
  });
}

// Only the mismatch policy is taken from the caller; the codec and metadata fields of config are
// set to fixed values here.
PyObject* open(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 2> kParams = {"source", "on_type_mismatch"};
    const auto bound = python::bind("Zerlo.open", kParams, 1, args, kwargs);
    ZerloSource source = arg("source", bound[0], to_source);
    const std::string on_type_mismatch =
        bound[1] == nullptr ? std::string("warn") : arg("on_type_mismatch", bound[1], to_string);
    StoreConfig config{};
    config.on_type_mismatch = parse_type_mismatch_policy(on_type_mismatch);
    // All four fields are set explicitly, since StoreConfig{} is not relied on for them.
    config.meta_format = MetaFormat::Json;
    config.codec = Codec::Zstd;
    config.meta_compression = Codec::Uncompressed;
    config.pruning_codec = Codec::Zstd;
    Zerlo store = call_released([&] {
      if (auto* path = std::get_if<std::filesystem::path>(&source)) {
        return Zerlo::open_path_with_config(*path, config);
      }
      return Zerlo::open_with_config(std::get<store::ObjectStoreRef>(source), "", config);
    });
    return new_zerlo(std::move(store));
  });
}

// --- Datasets ---

PyObject* create_dataset(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Takes the exclusive borrow, as delete_dataset and the flush paths do, while open_dataset and
  // the queries take it shared. The name is converted after the borrow is held.
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"name"};
    const auto bound = python::bind("Zerlo.create_dataset", kParams, 1, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    ExclusiveBorrow borrow(slot.borrow);
    const std::string name = arg("name", bound[0], to_string);
    // The view is created with the interpreter lock released and wrapped as a Python object only
    // after it is back.
    dataset::DatasetView view = call_released([&] { return slot.value.create_dataset(name); });
    return make_dataset_view(std::move(view));
  });
}

PyObject* open_dataset(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"name"};
    const auto bound = python::bind("Zerlo.open_dataset", kParams, 1, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string name = arg("name", bound[0], to_string);
    // The borrow is held through the conversion of the view into its Python object, not just
    // through the core call.
    dataset::DatasetView view = call_released([&] { return slot.value.open_dataset(name); });
    return make_dataset_view(std::move(view));
  });
}

PyObject* delete_dataset(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"name"};
    const auto bound = python::bind("Zerlo.delete_dataset", kParams, 1, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    ExclusiveBorrow borrow(slot.borrow);
    const std::string name = arg("name", bound[0], to_string);
    call_released([&] { slot.value.delete_dataset(name); });
    // Returns None on success; failures reach Python through guarded.
    return Ref::borrow(Py_None);
  });
}

// --- Catalogue queries (interpreter lock held; results are copies made under the core's
// lock, converted after it is released) ---

PyObject* list_datasets(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // Binding against an empty parameter list with none required makes any argument an error; the
    // bound result is not needed.
    python::bind("Zerlo.list_datasets", std::array<const char*, 0>{}, 0, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    // The names come back as a C++ copy, and the list is built from that copy after the core call
    // returns.
    const std::vector<std::string> names = call_held([&] { return slot.value.list_datasets(); });
    // The first lambda only writes the message for a memory failure, for example "listing the 3
    // datasets" when three names were returned.
    return within_memory(
        [&] { return "listing the " + std::to_string(names.size()) + " datasets"; },
        [&] { return py_text_list(names); });
  });
}

PyObject* list_arrays(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    python::bind("Zerlo.list_arrays", std::array<const char*, 0>{}, 0, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::vector<std::string> names = call_held([&] { return slot.value.list_arrays(); });
    return within_memory(
        [&] { return "listing the " + std::to_string(names.size()) + " arrays of the store"; },
        [&] { return py_text_list(names); });
  });
}

PyObject* dataset_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"name"};
    const auto bound = python::bind("Zerlo.dataset_exists", kParams, 1, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string name = arg("name", bound[0], to_string);
    // Runs with the interpreter lock held; the answer is a plain bool, so no conversion step can
    // fail for memory.
    const bool exists = call_held([&] { return slot.value.dataset_exists(name); });
    return Ref::borrow(exists ? Py_True : Py_False);
  });
}

PyObject* dataset_row(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"name"};
    const auto bound = python::bind("Zerlo.dataset_row", kParams, 1, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string name = arg("name", bound[0], to_string);
    // An empty optional means the core gives this name no row, and Python gets None.
    const std::optional<uint64_t> row = call_held([&] { return slot.value.dataset_row(name); });
    if (!row) return Ref::borrow(Py_None);
    // Unsigned conversion keeps the full uint64 range, so a row ordinal above the signed maximum
    // still becomes a correct int.
    return check(PyLong_FromUnsignedLongLong(*row));
  });
}

PyObject* row_slots(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    python::bind("Zerlo.row_slots", std::array<const char*, 0>{}, 0, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    // The count includes tombstoned slots, so it is at least the number of live datasets.
    const uint64_t rows = call_held([&] { return slot.value.row_slots(); });
    return check(PyLong_FromUnsignedLongLong(rows));
  });
}

PyObject* merged_schema(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    python::bind("Zerlo.merged_schema", std::array<const char*, 0>{}, 0, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    // The schema is a copy, so the dict is built from it after the core call has returned.
    const meta::MergedSchema schema = call_held([&] { return slot.value.merged_schema(); });
    return within_memory(
        [&] {
          return "returning the merged schema of " + std::to_string(schema.arrays.size()) +
                 " arrays";
        },
        [&] { return merged_schema_to_py(schema); });
  });
}

// --- Pruning index ---

std::pair<std::string, std::string> to_name_pair(PyObject* item) {
  // PyTuple_Check also accepts tuple subclasses, but a list pair is refused. The length is checked
  // first so both item reads are in range: ("temp", "units") gives the pair temp/units, and a
  // 3-tuple raises TypeError ending "tuple of length 3".
  if (!PyTuple_Check(item)) raise_not_convertible(item, "PyTuple");
  const Py_ssize_t size = PyTuple_Size(item);
  if (size != 2) {
    raise_error(PyExc_TypeError,
                "expected tuple of length 2, but got tuple of length " + std::to_string(size));
  }
  return {to_string(PyTuple_GetItem(item, 0)), to_string(PyTuple_GetItem(item, 1))};
}

// No argument is required; a call with none builds an empty request.
PyObject* pruning_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 3> kParams = {"arrays", "global_attrs", "array_attrs"};
    const auto bound = python::bind("Zerlo.pruning_index", kParams, 0, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    // to_optional turns None into an empty optional, so None and an omitted argument both mean "no
    // columns of this kind".
    const auto names = [](PyObject* v) { return to_optional(v, to_string_list); };
    const auto arrays = arg("arrays", bound[0], names);
    const auto global_attrs = arg("global_attrs", bound[1], names);
    // Each list item must be a two-element tuple of strings, checked by to_name_pair.
    const auto array_attrs = arg("array_attrs", bound[2], [](PyObject* v) {
      return to_optional(v, [](PyObject* list) { return to_list(list, to_name_pair); });
    });
    // The column request is the arguments' conversion too: memory running out while an
    // argument's columns are added is told as converting that argument.
    std::vector<pruning::ColumnKey> request;
    // Wrapping each group in within_memory makes an out-of-memory while growing the request report
    // that argument by name and value.
    const auto add = [&](const char* name, PyObject* value, auto&& columns) {
      within_memory([&] { return argument_memory(name, value); }, columns);
    };
    // The request is filled in a fixed order, arrays, then global attributes, then array
    // attributes, each in the caller's order; that order decides which of two same-labelled
    // columns wins in the answer.
    if (arrays) {
      add("arrays", bound[0], [&] {
        for (const std::string& a : *arrays) request.push_back(pruning::ColumnKey::Array(a));
      });
    }
    if (global_attrs) {
      add("global_attrs", bound[1], [&] {
        for (const std::string& k : *global_attrs) {
          request.push_back(pruning::ColumnKey::GlobalAttr(k));
        }
      });
    }
    if (array_attrs) {
      add("array_attrs", bound[2], [&] {
        for (const auto& [a, k] : *array_attrs) {
          request.push_back(pruning::ColumnKey::ArrayAttr(a, k));
        }
      });
    }
    // The index is read with the interpreter lock released, since reading the named columns'
    // blocks may go to storage.
    const pruning::PruningIndex index =
        call_released([&] { return slot.value.pruning_index(request); });
    return within_memory(
        [&] {
          return "converting a pruning index answer of " + std::to_string(index.rows) +
                 " rows and " + std::to_string(index.columns.size()) + " columns for Python";
        },
        [&] { return pruning_index_to_py(index, request); });
  });
}

PyObject* column_summaries(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    python::bind("Zerlo.column_summaries", std::array<const char*, 0>{}, 0, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    // Run with the lock released like pruning_index, since the summaries come from the index
    // footer.
    const auto summaries = call_released([&] { return slot.value.column_summaries(); });
    return within_memory(
        [&] {
          return "converting " + std::to_string(summaries.size()) + " column summaries for Python";
        },
        [&] { return column_summaries_to_py(summaries); });
  });
}

// --- Durability ---

// flush, close and __exit__: one flush of the store under the exclusive borrow.
Ref run_flush(PyObject* self) {
  Slot<Zerlo>& slot = receiver(self);
  ExclusiveBorrow borrow(slot.borrow);
  call_released([&] { sync::block_on([&] { slot.value.flush(); }); });
  return Ref::borrow(Py_None);
}

// flush, close and __exit__ differ only in their bound name and parameters; all three end in
// run_flush.
PyObject* flush_store(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    python::bind("Zerlo.flush", std::array<const char*, 0>{}, 0, args, kwargs);
    return run_flush(self);
  });
}

PyObject* close_store(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    python::bind("Zerlo.close", std::array<const char*, 0>{}, 0, args, kwargs);
    // The object is not invalidated: the borrow flag and store value are left as any flush leaves
    // them.
    return run_flush(self);
  });
}

PyObject* compact_store(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    python::bind("Zerlo.compact", std::array<const char*, 0>{}, 0, args, kwargs);
    Slot<Zerlo>& slot = receiver(self);
    ExclusiveBorrow borrow(slot.borrow);
    // Exclusive like flush, since compaction rewrites array files and renumbers rows.
    call_released([&] { sync::block_on([&] { slot.value.compact(); }); });
    return Ref::borrow(Py_None);
  });
}

// Flushes whether or not the block raised, and never suppresses: a failed flush raises its
// own exception, which then carries the block's as its context.
PyObject* exit_context(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 3> kParams = {"_exc_type", "_exc_val", "_exc_tb"};
    // All three protocol arguments are required and then ignored.
    python::bind("Zerlo.__exit__", kParams, 3, args, kwargs);
    // Returning None, a false value, is what keeps the with statement from suppressing the block's
    // exception.
    return run_flush(self);
  });
}

// --- Context manager and repr ---

PyObject* enter(PyObject* self, PyObject*) {
  // receiver is called only for its type check; no borrow is taken, and self is returned as the
  // with target.
  return guarded([&] {
    receiver(self);
    return Ref::borrow(self);
  });
}

PyObject* repr(PyObject* self) {
  return guarded([&] {
    Slot<Zerlo>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    // The count is read with the lock held and cast for %llu, so it prints the same on platforms
    // where uint64_t is not unsigned long long.
    const uint64_t count = call_held([&] { return slot.value.dataset_count(); });
    return check(
        PyUnicode_FromFormat("<Zerlo datasets=%llu>", static_cast<unsigned long long>(count)));
  });
}

// In each docstring, the text before "\n--\n\n" is the signature CPython exposes as
// __text_signature__, where $self marks the bound receiver; the all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"create", as_method(&create), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "create(source, codec=\"zstd\", meta_format=\"json\", meta_compression=\"none\", "
     "on_type_mismatch=\"warn\")\n--\n\n"
     "Create a new store.\n\n"
     "`source` is a local filesystem path (str or os.PathLike) or an obstore-constructed "
     "store handle (S3Store, GCSStore, AzureStore, MemoryStore, LocalStore, ...). Cloud-store "
     "credentials and configuration are entirely the store handle's responsibility: the store "
     "only writes through the handle it is given. Refuses a location that already holds a "
     "store (FileExistsError)."},
    {"open", as_method(&open), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "open(source, on_type_mismatch=\"warn\")\n--\n\n"
     "Open an existing store.\n\n"
     "`source` takes the same two shapes as in `create`. The codec, metadata format and "
     "metadata compression are detected from the stored files in both cases. "
     "`on_type_mismatch` (\"warn\" or \"error\") sets the policy for a dataset whose type "
     "cannot merge with the type the collection already has for that array or attribute; the "
     "policy belongs to this store object and the dataset views made from it, and is not "
     "stored."},
    {"create_dataset", as_method(&create_dataset), METH_VARARGS | METH_KEYWORDS,
     "create_dataset($self, name)\n--\n\n"},
    {"open_dataset", as_method(&open_dataset), METH_VARARGS | METH_KEYWORDS,
     "open_dataset($self, name)\n--\n\n"},
    {"delete_dataset", as_method(&delete_dataset), METH_VARARGS | METH_KEYWORDS,
     "delete_dataset($self, name)\n--\n\n"},
    {"list_datasets", as_method(&list_datasets), METH_VARARGS | METH_KEYWORDS,
     "list_datasets($self)\n--\n\n"},
    {"list_arrays", as_method(&list_arrays), METH_VARARGS | METH_KEYWORDS,
     "list_arrays($self)\n--\n\n"},
    {"dataset_exists", as_method(&dataset_exists), METH_VARARGS | METH_KEYWORDS,
     "dataset_exists($self, name)\n--\n\n"},
    {"dataset_row", as_method(&dataset_row), METH_VARARGS | METH_KEYWORDS,
     "dataset_row($self, name)\n--\n\n"
     "This dataset's fixed row ordinal in the pruning index, or `None`."},
    {"row_slots", as_method(&row_slots), METH_VARARGS | METH_KEYWORDS,
     "row_slots($self)\n--\n\n"
     "Total row slots including tombstoned ones \xe2\x80\x94 the pruning index's height."},
    {"merged_schema", as_method(&merged_schema), METH_VARARGS | METH_KEYWORDS,
     "merged_schema($self)\n--\n\n"
     "Collection-wide merged schema: every unique array (widened dtype, dimension names and\n"
     "per-variable attribute types) and every global attribute type.\n"
     "Returns a dict {\"arrays\": {name: {\"dtype\", \"dimension_names\", \"attributes\"}}, "
     "\"global_attributes\": {key: dtype}}."},
    {"pruning_index", as_method(&pruning_index), METH_VARARGS | METH_KEYWORDS,
     "pruning_index($self, arrays=None, global_attrs=None, array_attrs=None)\n--\n\n"
     "Read the pruning index for only the requested columns.\n\n"
     "`arrays` and `global_attrs` are lists of names, `array_attrs` a list of (array, key)\n"
     "pairs. Returns {\"rows\", \"datasets\", \"live\", \"columns\"}, as the last flush stored\n"
     "the index; each column carries NumPy arrays over its rows: `present` marks, in an\n"
     "array's column, the datasets that declare the array and had data of it flushed (an\n"
     "array declared and never written is not present), and in an attribute's column the\n"
     "datasets that record the attribute; `row_count` is 0 where a row holds no statistics.\n"
     "A column's `min` and `max` come in one kind that holds every row's values (a row\n"
     "holding numbers beside byte strings has `stats_valid` False instead); a column's\n"
     "declared type comes from `merged_schema()`. Columns are keyed by array name, attribute\n"
     "key or \"array:key\"; labels are not unique, and of two columns with one label the\n"
     "one later in the request wins (ask for each in a call of its own to have both).\n\n"
     "Cost: the index's footer (its directory of columns, in size about proportional to the\n"
     "number of columns) is read at the first query and kept by the store object for as long\n"
     "as the stored index is that version; every query then reads only the named columns'\n"
     "blocks, with two head requests, so its time and bytes read do not grow with the number\n"
     "of other columns. A flush or compaction of this object keeps the footer of what it wrote."},
    {"column_summaries", as_method(&column_summaries), METH_VARARGS | METH_KEYWORDS,
     "column_summaries($self)\n--\n\n"
     "Each column's collection-wide minimum and maximum, read from the index footer alone\n"
     "(no column data is fetched; the footer is kept as for `pruning_index`), for ruling a\n"
     "column out before asking for it: if its\n"
     "global range cannot satisfy a predicate, no dataset in it can. Returns\n"
     "{column: {\"present_count\", \"min\", \"max\"}} over the datasets that were live and\n"
     "present at the last flush; of two columns with one label, the later in the index wins."},
    {"flush", as_method(&flush_store), METH_VARARGS | METH_KEYWORDS,
     "flush($self)\n--\n\n"
     "Make the in-memory catalogue and every cached array file durable.\n\n"
     "This is the store's single durability boundary: until it runs, array writes, definitions,\n"
     "deletions and attributes live only in memory (only the metadata file written at creation\n"
     "and the empty base file of a newly used array name reach storage before it). A store\n"
     "opened through a server that serves no listing is read-only: a flush with changes\n"
     "raises RuntimeError before it writes anything and keeps the changes."},
    {"close", as_method(&close_store), METH_VARARGS | METH_KEYWORDS,
     "close($self)\n--\n\n"
     "A final flush: another name for `flush`, and what leaving a `with` block does. The\n"
     "object stays fully usable afterwards."},
    {"compact", as_method(&compact_store), METH_VARARGS | METH_KEYWORDS,
     "compact($self)\n--\n\n"
     "Compact every array file in place, reclaiming the space of tombstoned entries.\n\n"
     "Flushes first, then rewrites each array file into one new base holding only its live\n"
     "entries and removes its sidecars; deleted datasets are forgotten, the others take rows\n"
     "0, 1, ... in their order, and the pruning index is rebuilt for them."},
    {"read_array_across", as_method(&read_array_across), METH_VARARGS | METH_KEYWORDS,
     "read_array_across($self, array, dataset_names, start=None, shape=None)\n--\n\n"
     "Bulk-read the same slice of `array` across many datasets in a single call.\n\n"
     "Returns a list of length len(dataset_names): for each dataset its NumPy array, or\n"
     "`None` when the dataset does not declare `array`. The datasets are read concurrently\n"
     "with the interpreter lock released. Omitting `start` and `shape` reads each dataset's\n"
     "whole array."},
    {"read_array_across_stacked", as_method(&read_array_across_stacked),
     METH_VARARGS | METH_KEYWORDS,
     "read_array_across_stacked($self, array, dataset_names, start=None, shape=None)\n--\n\n"
     "Stacked variant of `read_array_across`: returns a single NumPy array of shape\n"
     "(len(dataset_names), *per_dataset_shape) instead of a list, sparing the caller the\n"
     "stacking. Fails if any listed dataset does not declare `array`, or gives a slice of\n"
     "another shape than the first listed dataset's."},
    {"__enter__", as_noargs(&enter), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(&exit_context), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
     "Flush, whether or not the block raised; never suppresses the block's exception."},
    refuse_pickling_method(),
    {nullptr, nullptr, 0, nullptr},
};

// dealloc_instance<Zerlo> destroys the held store when the object is freed; the empty doc slot
// gives the class an empty docstring.
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<Zerlo>)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// The basic size is that of the whole instance layout, so the store and its borrow flag live
// inside the object. DISALLOW_INSTANTIATION makes Zerlo() raise TypeError, leaving create and open
// as the only makers; without BASETYPE the class cannot be subclassed, and IMMUTABLETYPE forbids
// setting class attributes.
PyType_Spec kSpec = {
    "zerlo._zerlo.Zerlo",
    static_cast<int>(sizeof(InstanceLayout<Zerlo>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

// The first call builds the heap type and the function-local static keeps its reference for the
// rest of the process; later calls return that same object. If PyType_FromSpec fails, check raises
// before the static is set, so the next call tries again.
PyTypeObject* zerlo_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = check(PyType_FromSpec(&kSpec)).release();
  return reinterpret_cast<PyTypeObject*>(type);
}

void register_zerlo(ModuleBuilder& module) {
  // Ref::borrow gives the module its own reference to the type, leaving the one kept by zerlo_type
  // untouched.
  module.add("Zerlo", Ref::borrow(reinterpret_cast<PyObject*>(zerlo_type())));
}

}  // namespace zerlo::python
