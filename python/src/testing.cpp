// The module zerlo._zerlo_testing: the binding's value conversions exposed for the test
// suite, which loads it from the same shared object as zerlo._zerlo. Nothing in the package
// imports it.

#include <Python.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "args.hpp"
#include "attr.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "interpreter_gate.hpp"
#include "module.hpp"
#include "obstore_store.hpp"
#include "runtime.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/stat_value.hpp"
#include "tavrin/storage.hpp"
#include "zerlo/error.hpp"
#include "zerlo/pruning/mod.hpp"
#include "zerlo/store/abandoned_files.hpp"

namespace zerlo::python {
namespace {

using schema::Attr;
using Kind = Attr::Kind;

// parse_dtype(text) -> the canonical text of the type it names.
PyObject* parse_dtype_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"text"};
    const auto bound = python::bind("parse_dtype", kParams, 1, args, kwargs);
    const std::string text = arg("text", bound[0], to_string);
    const std::string canonical = dtype_to_string(parse_dtype(text));
    return check(
        PyUnicode_FromStringAndSize(canonical.data(), static_cast<Py_ssize_t>(canonical.size())));
  });
}

// attr_roundtrip(value, dtype=None) -> (kind number, the value converted back).
PyObject* attr_roundtrip(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 2> kParams = {"value", "dtype"};
    const auto bound = python::bind("attr_roundtrip", kParams, 1, args, kwargs);
    const std::optional<std::string> dtype =
        arg("dtype", bound[1], [](PyObject* v) { return to_optional(v, to_string); });
    const Attr attr = py_to_attr(bound[0], dtype);
    Ref back = attr_to_py(attr);
    return check(Py_BuildValue("(iO)", static_cast<int>(attr.tag()), back.get()));
  });
}

template <size_t Scalar, size_t List>
Attr list_of(PyObject* items, const std::string& dtype) {
  using Element = std::variant_alternative_t<Scalar, Attr::Payload>;
  std::vector<Element> values;
  for (const Attr& a : to_list(items, [&](PyObject* item) { return py_to_attr(item, dtype); })) {
    values.push_back(std::get<Scalar>(a.value));
  }
  return Attr{Attr::Payload(std::in_place_index<List>, std::move(values))};
}

// attr_list(dtype, items) -> the list attribute of `dtype` elements (one of "bool", "int8",
// "int64", "uint64", "float32", "string", "binary") converted back, as a stored list
// attribute reaches Python.
PyObject* attr_list(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 2> kParams = {"dtype", "items"};
    const auto bound = python::bind("attr_list", kParams, 2, args, kwargs);
    const std::string dtype = arg("dtype", bound[0], to_string);
    PyObject* items = bound[1];
    if (dtype == "bool") return attr_to_py(list_of<0, 14>(items, dtype));
    if (dtype == "int8") return attr_to_py(list_of<1, 15>(items, dtype));
    if (dtype == "int64") return attr_to_py(list_of<4, 18>(items, dtype));
    if (dtype == "uint64") return attr_to_py(list_of<8, 22>(items, dtype));
    if (dtype == "float32") return attr_to_py(list_of<9, 23>(items, dtype));
    if (dtype == "string") return attr_to_py(list_of<11, 25>(items, dtype));
    if (dtype == "binary") return attr_to_py(list_of<12, 26>(items, dtype));
    raise_error(PyExc_ValueError, "unsupported list element type");
  });
}

// A sample core error of variant `number`: names "ds" and "x", texts "detail".
error::Error sample_error(long number, bool already_exists) {
  using error::Error;
  switch (number) {
    case 0:
      return Error::dataset_not_found("ds");
    case 1:
      return Error::dataset_exists("ds");
    case 2:
      return Error::array_not_found("x");
    case 3:
      return Error::array_exists("x");
    case 4:
      return Error::invalid_name("_x");
    case 5:
      return Error::type_mismatch("x", "Int8", "String");
    case 6:
      return Error::corrupt_meta("detail");
    case 7:
      return Error::corrupt_pruning_index("detail");
    case 8:
      return Error::internal("detail");
    case 9:
      return Error::array_format(tavrin::error::Error::codec("detail"));
    case 10:
      return Error::io(already_exists ? error::IoKind::AlreadyExists : error::IoKind::Other,
                       "detail");
    case 11:
      return Error::unsupported_version(9, 3);
    case 12:
      return Error::meta_json("detail");
    case 13:
      return Error::meta_encode("detail");
    case 14:
      return Error::meta_decode("detail");
    case 15:
      return Error::meta_lz4("detail");
    default:
      return Error::object_store("detail");
  }
}

// raise_core_error(number, already_exists=False): raises what the sample error of variant
// `number` becomes (an Io error of the already-exists kind with the flag).
PyObject* raise_core_error_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> Ref {
    static constexpr std::array<const char*, 2> kParams = {"number", "already_exists"};
    const auto bound = python::bind("raise_core_error", kParams, 1, args, kwargs);
    const uint64_t number = arg("number", bound[0], to_u64);
    const bool already_exists = bound[1] != nullptr && PyObject_IsTrue(bound[1]) == 1;
    raise_core_error(sample_error(static_cast<long>(number), already_exists));
  });
}

// None, or (tag, value) with tag 0 Int, 1 UInt, 2 Float, 3 Bytes, 4 TimestampNs.
std::optional<tavrin::StatValue> to_stat(PyObject* item) {
  using P = tavrin::StatValue::Payload;
  if (item == Py_None) return std::nullopt;
  if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) raise_not_convertible(item, "tuple");
  const uint64_t tag = to_u64(PyTuple_GetItem(item, 0));
  PyObject* value = PyTuple_GetItem(item, 1);
  switch (tag) {
    case 0:
      return tavrin::StatValue{P(std::in_place_index<0>, PyLong_AsLongLong(value))};
    case 1:
      return tavrin::StatValue{P(std::in_place_index<1>, to_u64(value))};
    case 2:
      return tavrin::StatValue{P(std::in_place_index<2>, PyFloat_AsDouble(value))};
    case 3: {
      char* data = nullptr;
      Py_ssize_t size = 0;
      check_status(PyBytes_AsStringAndSize(value, &data, &size));
      return tavrin::StatValue{P(std::in_place_index<3>, tavrin::ByteVec(data, data + size))};
    }
    default:
      return tavrin::StatValue{
          P(std::in_place_index<4>, tavrin::TimestampNs{PyLong_AsLongLong(value)})};
  }
}

// encode_pruning_index(rows, epoch, columns) -> the bytes of an index file "pruning.idx"
// written for `epoch` with every row live. `columns` lists (kind, name, key, stats): kind 0
// Array, 1 GlobalAttr, 2 ArrayAttr; stats maps a row to (min, max, row_count, null_count),
// min and max as to_stat reads them.
PyObject* encode_pruning_index(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 3> kParams = {"rows", "epoch", "columns"};
    const auto bound = python::bind("encode_pruning_index", kParams, 3, args, kwargs);
    const uint64_t rows = arg("rows", bound[0], to_u64);
    const uint64_t epoch = arg("epoch", bound[1], to_u64);
    pruning::PruningIndex index = pruning::PruningIndex::with_rows(rows);
    to_list(bound[2], [&](PyObject* column) {
      const uint64_t kind = to_u64(PyTuple_GetItem(column, 0));
      std::string name = to_string(PyTuple_GetItem(column, 1));
      std::string key = to_string(PyTuple_GetItem(column, 2));
      const pruning::ColumnKey column_key = kind == 0   ? pruning::ColumnKey::Array(name)
                                            : kind == 1 ? pruning::ColumnKey::GlobalAttr(name)
                                                        : pruning::ColumnKey::ArrayAttr(name, key);
      index.ensure_column(column_key);
      PyObject* stats = PyTuple_GetItem(column, 3);
      PyObject* row_key = nullptr;
      PyObject* row_stats = nullptr;
      Py_ssize_t pos = 0;
      while (PyDict_Next(stats, &pos, &row_key, &row_stats)) {
        index.set_stats(column_key, to_u64(row_key), to_stat(PyTuple_GetItem(row_stats, 0)),
                        to_stat(PyTuple_GetItem(row_stats, 1)),
                        to_u64(PyTuple_GetItem(row_stats, 2)),
                        to_u64(PyTuple_GetItem(row_stats, 3)));
      }
      return 0;
    });
    if (PyErr_Occurred() != nullptr) throw PyErrSet{};
    const std::vector<uint8_t> bytes =
        index.encode(epoch, Codec::Zstd, std::vector<bool>(rows, true));
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
  });
}

// A copy of the bytes of a buffer-protocol object.
tavrin::Bytes bytes_of(PyObject* object) {
  Py_buffer view;
  check_status(PyObject_GetBuffer(object, &view, PyBUF_SIMPLE));
  const auto* data = static_cast<const uint8_t*>(view.buf);
  std::vector<uint8_t> bytes(data, data + view.len);
  PyBuffer_Release(&view);
  return tavrin::Bytes(std::move(bytes));
}

// A multipart writer, dropped with the interpreter lock released.
struct ReleasedWriter {
  std::unique_ptr<tavrin::MultipartWriter> writer;
  ~ReleasedWriter() {
    AllowThreads released;
    writer.reset();
  }
};

// obstore_upload(store, path, chunks, complete=True): writes the bytes objects of the iterable
// `chunks`, each as it comes, to `path` of the obstore store handle `store` through the array
// files' multipart writer, then completes the upload, or drops it unfinished when `complete`
// is false. A failure raises what the store's operations raise for a failed array-file
// operation.
PyObject* obstore_upload(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 4> kParams = {"store", "path", "chunks", "complete"};
    const auto bound = python::bind("obstore_upload", kParams, 3, args, kwargs);
    const std::string path = arg("path", bound[1], to_string);
    const bool complete = bound[3] == nullptr || PyObject_IsTrue(bound[3]) == 1;
    const tavrin::ObjectStoreBackend storage(path, make_obstore_store(bound[0]));
    ReleasedWriter upload{storage.write_multipart()};
    try {
      Ref chunks = check(PyObject_GetIter(bound[2]));
      while (Ref chunk = Ref::steal(PyIter_Next(chunks.get()))) {
        tavrin::Bytes data = bytes_of(chunk.get());
        AllowThreads released;
        upload.writer->write_chunk(std::move(data));
      }
      if (PyErr_Occurred() != nullptr) throw PyErrSet{};
      if (complete) {
        AllowThreads released;
        upload.writer->complete();
      }
    } catch (const tavrin::error::Error& e) {
      raise_core_error(error::Error::array_format(e));
    }
    return Ref::borrow(Py_None);
  });
}

// obstore_remove_abandoned(store, prefix): what a pass holding the writers' lock removes of
// writers that died, through the client of the obstore store handle `store`, under `prefix`.
PyObject* obstore_remove_abandoned(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 2> kParams = {"store", "prefix"};
    const auto bound = python::bind("obstore_remove_abandoned", kParams, 2, args, kwargs);
    const std::string prefix = arg("prefix", bound[1], to_string);
    const auto store = make_obstore_store(bound[0]);
    try {
      AllowThreads released;
      const auto lock = store->lock_writers("zerlo.json");
      store->remove_abandoned_temporaries(prefix, prefix.empty()
                                                      ? store::abandoned_at_root()
                                                      : store::abandoned_in_array_dir());
    } catch (const tavrin::object_store::Error& e) {
      raise_error(PyExc_RuntimeError, e.message());
    }
    return Ref::borrow(Py_None);
  });
}

// obstore_local_root(store): the directory whose local store serves the obstore store handle
// `store`, or None where the handle is served through obstore.
PyObject* obstore_local_root(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"store"};
    const auto bound = python::bind("obstore_local_root", kParams, 1, args, kwargs);
    const auto store = make_obstore_store(bound[0]);
    const auto* local = dynamic_cast<const tavrin::object_store::LocalStore*>(store.get());
    return local == nullptr ? Ref::borrow(Py_None) : str_from(local->root().string());
  });
}

// fault(text): a fault inside a call, as the binding meets one (a C++ exception that is no
// error of the store).
PyObject* fault(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> Ref {
    static constexpr std::array<const char*, 1> kParams = {"text"};
    const auto bound = python::bind("fault", kParams, 1, args, kwargs);
    throw std::logic_error(arg("text", bound[0], to_string));
  });
}

// fail_thread_states(n): the next n Python thread states that the binding's own threads need
// for a call into Python are not made, as when memory for them cannot be had.
PyObject* fail_thread_states_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"n"};
    const auto bound = python::bind("fail_thread_states", kParams, 1, args, kwargs);
    const unsigned long long n = PyLong_AsUnsignedLongLong(bound[0]);
    if (PyErr_Occurred() != nullptr) throw PyErrSet{};
    fail_thread_states(n);
    return Ref::borrow(Py_None);
  });
}

PyMethodDef kMethods[] = {
    {"parse_dtype", as_method(&parse_dtype_py), METH_VARARGS | METH_KEYWORDS,
     "parse_dtype(text)\n--\n\n"},
    {"attr_roundtrip", as_method(&attr_roundtrip), METH_VARARGS | METH_KEYWORDS,
     "attr_roundtrip(value, dtype=None)\n--\n\n"},
    {"attr_list", as_method(&attr_list), METH_VARARGS | METH_KEYWORDS,
     "attr_list(dtype, items)\n--\n\n"},
    {"raise_core_error", as_method(&raise_core_error_py), METH_VARARGS | METH_KEYWORDS,
     "raise_core_error(number, already_exists=False)\n--\n\n"},
    {"encode_pruning_index", as_method(&encode_pruning_index), METH_VARARGS | METH_KEYWORDS,
     "encode_pruning_index(rows, epoch, columns)\n--\n\n"},
    {"obstore_upload", as_method(&obstore_upload), METH_VARARGS | METH_KEYWORDS,
     "obstore_upload(store, path, chunks, complete=True)\n--\n\n"},
    {"obstore_remove_abandoned", as_method(&obstore_remove_abandoned), METH_VARARGS | METH_KEYWORDS,
     "obstore_remove_abandoned(store, prefix)\n--\n\n"},
    {"obstore_local_root", as_method(&obstore_local_root), METH_VARARGS | METH_KEYWORDS,
     "obstore_local_root(store)\n--\n\n"},
    {"fault", as_method(&fault), METH_VARARGS | METH_KEYWORDS, "fault(text)\n--\n\n"},
    {"fail_thread_states", as_method(&fail_thread_states_py), METH_VARARGS | METH_KEYWORDS,
     "fail_thread_states(n)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_zerlo_testing", "", 0, kMethods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zerlo::python

PyMODINIT_FUNC PyInit__zerlo_testing(void) { return PyModuleDef_Init(&zerlo::python::kModule); }
