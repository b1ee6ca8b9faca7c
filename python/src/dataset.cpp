/*
 * Exposes a dataset of the store to Python as the immutable type zerlo._zerlo.DatasetView, whose
 * instances wrap a DatasetView value and which Python itself cannot instantiate. Each method runs
 * inside guarded, binds its parameters, checks the receiver's type and takes the object's borrow
 * flag, then converts its arguments with the borrow held. The borrow is exclusive for
 * define_array, write_array, delete_array and the two attribute setters, and shared for the rest.
 * Core calls go through call_held, call_released or call_released_sync. Results are built under
 * within_memory, so a failed allocation gets a message naming what was being read or written.
 */
#include "dataset.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "args.hpp"
#include "attr.hpp"
#include "bridge.hpp"
#include "dtype.hpp"
#include "element_type.hpp"
#include "fill_value.hpp"
#include "instance.hpp"
#include "numpy.hpp"
#include "out_of_memory.hpp"
#include "quote.hpp"
#include "tavrin/nd_write.hpp"
#include "tavrin/stat_value.hpp"
#include "tavrin/stats.hpp"
#include "zerlo/sync/blocking_entry.hpp"

namespace zerlo::python {
namespace {

using View = dataset::DatasetView;
using schema::Attr;

// The type check comes first because slot_of reads self as an InstanceLayout<View>. An unbound
// method called on another object, such as DatasetView.read_array(3, "x"), gets TypeError instead.
Slot<View>& receiver(PyObject* self) {
  if (!PyObject_TypeCheck(self, dataset_view_type())) {
    raise_error(PyExc_TypeError, "descriptor requires a 'zerlo._zerlo.DatasetView' object");
  }
  return slot_of<View>(self);
}

// The name is read under a shared borrow, so it can run while other shared methods of the same
// object have the interpreter lock released.
PyObject* get_name(PyObject* self, void*) {
  return guarded([&] {
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    return str_from(slot.value.name());
  });
}

// Decodes strictly as UTF-8, so text that is not well formed makes the call fail; attrs_to_py
// replaces such bytes instead.
Ref py_text(const std::string& text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The count comes from copying out the whole name list under call_held and taking its size, so a
// dataset with three arrays shows arrays=3.
PyObject* repr(PyObject* self) {
  return guarded([&] {
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const size_t arrays = call_held([&] { return slot.value.list_arrays().size(); });
    return py_text("<DatasetView name=" + quoted_form(slot.value.name()) +
                   " arrays=" + std::to_string(arrays) + ">");
  });
}

PyObject* list_arrays(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // Zero parameters are bound, so any positional or keyword argument is refused.
    python::bind("DatasetView.list_arrays", std::array<const char*, 0>{}, 0, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    std::vector<std::string> names = call_held([&] { return slot.value.list_arrays(); });
    // count is taken before names is moved into the Attr, so the out-of-memory message can still
    // report it after the move.
    const size_t count = names.size();
    return within_memory(
        [&] {
          return "listing the " + std::to_string(count) + " arrays of dataset \"" +
                 slot.value.name() + "\"";
        },
        [&] { return attr_to_py(Attr::make<Attr::Kind::StringList>(std::move(names))); });
  });
}

// What a query of one array was for, as raise_out_of_memory takes it: "reading {what} of array
// "{array}" of dataset "{dataset}"".
std::string reading(const char* what, const std::string& array, const View& view) {
  // For example, "the metadata", array "t" and a dataset named "d" give: reading the metadata of
  // array "t" of dataset "d".
  return std::string("reading ") + what + " of array \"" + array + "\" of dataset \"" +
         view.name() + "\"";
}

// Takes the value as a Ref. The dict adds its own reference and the Ref drops this one on return;
// a failed insertion raises.
void set_item(PyObject* dict, const char* key, Ref value) {
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

// Gives None when the dataset does not declare the array, and otherwise a dict with dtype in its
// text form and the other three fields as lists. The catalogue query runs inside within_memory
// too, so running out of memory there is also reported as reading the metadata.
PyObject* array_meta(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"array"};
    const auto bound = python::bind("DatasetView.array_meta", kParams, 1, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string array = arg("array", bound[0], to_string);
    return within_memory(
        [&] { return reading("the metadata", array, slot.value); },
        [&]() -> Ref {
          std::optional<meta::ArraySchema> meta =
              call_held([&] { return slot.value.array_meta(array); });
          if (!meta) return Ref::borrow(Py_None);
          Ref dict = check(PyDict_New());
          set_item(dict.get(), "dtype", py_text(dtype_to_string(meta->dtype)));
          // The fields are moved into the Attrs because meta is this call's own copy and nothing
          // reads it afterwards.
          set_item(dict.get(), "shape",
                   attr_to_py(Attr::make<Attr::Kind::UInt64List>(std::move(meta->shape))));
          set_item(dict.get(), "chunk_shape",
                   attr_to_py(Attr::make<Attr::Kind::UInt64List>(std::move(meta->chunk_shape))));
          set_item(
              dict.get(), "dimension_names",
              attr_to_py(Attr::make<Attr::Kind::StringList>(std::move(meta->dimension_names))));
          return dict;
        });
  });
}

PyObject* define_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 6> kParams = {"name",  "dtype",       "dims",
                                                           "shape", "chunk_shape", "fill_value"};
    // Four parameters are required, and chunk_shape and fill_value may be omitted or None. The
    // borrow is exclusive because the call changes the dataset.
    const auto bound = python::bind("DatasetView.define_array", kParams, 4, args, kwargs);
    Slot<View>& slot = receiver(self);
    ExclusiveBorrow borrow(slot.borrow);
    std::string name = arg("name", bound[0], to_string);
    const std::string dtype_text = arg("dtype", bound[1], to_string);
    std::vector<std::string> dims = arg("dims", bound[2], to_string_list);
    std::vector<uint64_t> shape = arg("shape", bound[3], to_index_list);
    std::optional<std::vector<uint64_t>> chunk_shape = arg(
        "chunk_shape", bound[4], [](PyObject* v) { return to_optional(v, to_index_list); });
    // The dtype is parsed before the fill value is converted because py_to_fill_value builds the
    // value for that dtype. A bad dtype text fails before the fill value is touched.
    const tavrin::DType dtype = parse_dtype(dtype_text);
    std::optional<tavrin::FillValue> fill;
    // bound[5] is null when fill_value was omitted and Py_None when None was passed; either way
    // the array has no fill value.
    if (bound[5] != nullptr && bound[5] != Py_None) {
      // The method's own conversion of the value: its exceptions carry no argument prefix.
      PyObject* value = bound[5];
      fill = within_memory([&] { return argument_memory("fill_value", value); },
                           [&] { return py_to_fill_value(dtype, value); });
    }
    // with_element_type picks T from the parsed dtype, so the core's define_array is instantiated
    // for the element type the array will store. The arguments are moved into it with the
    // interpreter lock released.
    with_element_type(dtype, [&]<class T>() {
      call_released([&] {
        slot.value.define_array<T>(name, std::move(dims), std::move(shape), std::move(chunk_shape),
                                   std::move(fill));
      });
    });
    return Ref::borrow(Py_None);
  });
}

// The most axes a block handed to the core may have.
constexpr size_t kMaxAxes = 32;

// What a timestamp array takes, as its dtype TypeError names it.
constexpr const char* kTimestampData = "int64 (use arr.view(np.int64) for datetime64[ns])";

// The dtype TypeError for data of another element type written to `array`.
[[noreturn]] void raise_dtype_error(const std::string& expected, const std::string& array) {
  raise_error(PyExc_TypeError,
              "expected numpy ndarray with dtype " + expected + " for array " + quoted_form(array));
}

void check_contiguous(PyObject* array) {
  // Block::contiguous and string_block read the buffer as one row-major run, so a strided view
  // such as a[:, ::2] is refused here. np.ascontiguousarray(a) gives an acceptable copy.
  if (!is_c_contiguous(array)) {
    raise_error(PyExc_ValueError, "input numpy array must be C-contiguous");
  }
}

void check_axes(size_t axes) {
  // A 33-axis input, for example, is refused with "input numpy array has 33 dimensions; at most 32
  // are supported".
  if (axes > kMaxAxes) {
    raise_error(PyExc_ValueError, "input numpy array has " + std::to_string(axes) +
                                      " dimensions; at most " + std::to_string(kMaxAxes) +
                                      " are supported");
  }
}

// The text of one element of a string block: a str as UTF-8; bytes, a bytearray or a
// sequence of integers 0..255 as those bytes decoded as UTF-8, each ill-formed sequence
// replaced by U+FFFD.
std::string element_text(PyObject* item) {
  // Raises TypeError naming the element's type, e.g. got 'float' for 3.5. It first clears any
  // exception a failed conversion left, so only this TypeError is pending.
  const auto refuse = [&]() -> std::string {
    PyErr_Clear();
    Ref name =
        check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(item)), "__name__"));
    Ref shown = check(PyObject_Repr(name.get()));
    raise_error(PyExc_TypeError,
                "string array element must be str or bytes, got " + to_string(shown.get()));
  };
  // Gives nullopt, with the interpreter's exception still pending, when the str cannot be encoded.
  const auto utf8 = [](PyObject* text) -> std::optional<std::string> {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<size_t>(size));
  };
  // str is tested first because a str is also a sequence and would otherwise be read item by item.
  if (PyUnicode_Check(item)) {
    std::optional<std::string> text = utf8(item);
    if (text) return std::move(*text);
    // A str that UTF-8 cannot encode (one holding a lone surrogate) is refused as a str.
    return refuse();
  }
  std::string raw;
  if (PyBytes_Check(item)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(item, &data, &size));
    raw.assign(data, static_cast<size_t>(size));
  } else if (PyByteArray_Check(item)) {
    raw.assign(PyByteArray_AsString(item), static_cast<size_t>(PyByteArray_Size(item)));
  } else if (PySequence_Check(item)) {
    const Py_ssize_t n = PySequence_Size(item);
    // A negative size means the length could not be taken, and that is refused too.
    if (n < 0) return refuse();
    raw.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref element = Ref::steal(PySequence_GetItem(item, i));
      if (!element) return refuse();
      Ref index = Ref::steal(PyNumber_Index(element.get()));
      if (!index) return refuse();
      const long byte = PyLong_AsLong(index.get());
      if (byte < 0 || byte > 255) return refuse();
      raw.push_back(static_cast<char>(byte));
    }
  } else {
    return refuse();
  }
  // Decoding with "replace" and then encoding again turns any raw bytes into well-formed UTF-8;
  // for example, b"\xff" becomes the three bytes of U+FFFD.
  Ref decoded =
      check(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace"));
  std::optional<std::string> text = utf8(decoded.get());
  // Only the interpreter's own failure can reach here, and it is thrown with that exception left
  // pending.
  if (!text) throw PyErrSet{};
  return std::move(*text);
}

// The texts of a string block, in row-major order with its shape, converted with the
// interpreter lock held from `objects`, which is `data.astype("object")` and must be a
// C-contiguous object array.
tavrin::NdArray<std::string> string_block(const Ref& objects, const std::string& array) {
  if (!is_ndarray_of(objects.get(), "object")) {
    raise_error(
        PyExc_TypeError,
        "expected numpy ndarray of object/bytes/unicode strings for array " + quoted_form(array));
  }
  check_contiguous(objects.get());
  BufferExport items(objects.get());
  std::vector<size_t> shape = items.shape();
  check_axes(shape.size());
  const std::span<const uint8_t> bytes = items.bytes();
  // The exported item size and format are checked as well, because the elements are read below as
  // raw PyObject pointers; "O" is the buffer format NumPy gives object arrays.
  if (items.item_size() != sizeof(PyObject*) || std::string_view(items.format()) != "O") {
    raise_error(PyExc_TypeError,
                "expected numpy ndarray of object/bytes/unicode strings for "
                "array " +
                    quoted_form(array));
  }
  // count follows from the byte length: six 8-byte pointers make 48 bytes, so count is 6.
  const size_t count = bytes.size() / sizeof(PyObject*);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = nullptr;
    // memcpy reads each pointer without assuming the buffer is aligned for PyObject*. The pointers
    // are borrowed, and objects keeps the array and its elements alive through the loop.
    std::memcpy(&item, bytes.data() + i * sizeof(PyObject*), sizeof(PyObject*));
    texts.push_back(element_text(item));
  }
  try {
    // from_vector checks the texts against the shape, and its ShapeError becomes a ValueError with
    // the same text.
    return tavrin::NdArray<std::string>::from_vector(std::move(shape), std::move(texts));
  } catch (const tavrin::ShapeError& e) {
    raise_error(PyExc_ValueError, e.what());
  }
}

PyObject* write_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 3> kParams = {"name", "start", "data"};
    // All three parameters are required, and the write goes to an array the dataset already
    // declares.
    const auto bound = python::bind("DatasetView.write_array", kParams, 3, args, kwargs);
    Slot<View>& slot = receiver(self);
    ExclusiveBorrow borrow(slot.borrow);
    const std::string name = arg("name", bound[0], to_string);
    std::vector<uint64_t> start = arg("start", bound[1], to_index_list);
    PyObject* data = bound[2];
    std::optional<meta::ArraySchema> meta =
        within_memory([&] { return reading("the metadata", name, slot.value); },
                      [&] { return call_held([&] { return slot.value.array_meta(name); }); });
    // The element type comes from the catalogue, not from data, so an undeclared name raises the
    // core's array-not-found error before data is examined.
    if (!meta) raise_core_error(error::Error::array_not_found(name));
    // write moves start into the core call, and each branch below calls it exactly once.
    const auto write = [&]<class T>(const tavrin::nd::Block<T>& block) {
      call_released([&] {
        sync::block_on([&] { slot.value.write_array<T>(name, std::move(start), block); });
      });
    };
    with_element_type(meta->dtype, [&]<class T>() {
      // Strings accept whatever astype("object") can produce, such as a NumPy "U" or "S" array;
      // each element is then converted under the lock.
      if constexpr (std::is_same_v<T, std::string>) {
        // The conversion's own exception, a MemoryError of NumPy's or of the interpreter's
        // included, reaches the caller as it is.
        const Ref objects = check(PyObject_CallMethod(data, "astype", "s", "object"));
        const tavrin::NdArray<std::string> texts =
            within_memory([&] { return argument_memory("data", data); },
                          [&] { return string_block(objects, name); });
        write(tavrin::nd::Block<std::string>(texts));
      } else {
        // Held until the write has returned: the elements are read in place, at whatever
        // alignment the caller's buffer has.
        std::optional<BufferExport> buffer;
        // Both are filled inside the conversion lambda and used after it returns, which is why
        // they are declared out here.
        std::optional<tavrin::nd::Block<T>> block;
        within_memory([&] { return argument_memory("data", data); }, [&] {
          // Data of another NumPy dtype is refused before its buffer is exported; for timestamp
          // arrays the message names int64.
          if (!is_ndarray_of(data, numpy_dtype_name<T>())) {
            if constexpr (std::is_same_v<T, tavrin::TimestampNs>) {
              raise_dtype_error(kTimestampData, name);
            } else {
              raise_dtype_error(dtype_to_string(meta->dtype), name);
            }
          }
          check_contiguous(data);
          buffer.emplace(data);
          std::vector<size_t> shape = buffer->shape();
          check_axes(shape.size());
          // This second check is on the exported buffer, whose item size must equal sizeof(T). For
          // example, an int32 buffer for an Int64 array, 4 bytes against 8, is refused.
          if (buffer->item_size() != sizeof(T)) {
            const bool stamps = std::is_same_v<T, tavrin::TimestampNs>;
            raise_dtype_error(stamps ? kTimestampData : dtype_to_string(meta->dtype), name);
          }
          try {
            // contiguous checks the byte count against the shape, and a mismatch becomes
            // ValueError.
            block = tavrin::nd::Block<T>::contiguous(buffer->bytes(), std::move(shape));
          } catch (const tavrin::ShapeError& e) {
            raise_error(PyExc_ValueError, e.what());
          }
        });
        write(*block);
      }
    });
    return Ref::borrow(Py_None);
  });
}

// One read converted to NumPy, or None when the dataset does not declare the array.
Ref read_one(View& view, const std::string& name, std::vector<uint64_t> start,
             std::vector<uint64_t> shape) {
  // The metadata is read first so that T is known before the read; an undeclared array gives None
  // without any read.
  std::optional<meta::ArraySchema> meta =
      within_memory([&] { return reading("the metadata", name, view); },
                    [&] { return call_held([&] { return view.array_meta(name); }); });
  if (!meta) return Ref::borrow(Py_None);
  return with_element_type(meta->dtype, [&]<class T>() -> Ref {
    // The read runs with the lock released, and nullopt from the core is returned as None as well.
    std::optional<tavrin::NdArray<T>> result = call_released([&] {
      return sync::block_on(
          [&] { return view.read_array<T>(name, std::move(start), std::move(shape)); });
    });
    if (!result) return Ref::borrow(Py_None);
    // The shape is copied first thing in the conversion (the result's own is reset when its
    // elements are taken over); the text takes it from the result until then.
    std::vector<size_t> dims;
    return within_memory(
        [&] {
          std::string axes;
          for (size_t e : dims.empty() ? result->shape() : dims) {
            axes += (axes.empty() ? "" : ", ") + std::to_string(e);
          }
          return "returning a slice of shape [" + axes + "] of array \"" + name +
                 "\" of dataset \"" + view.name() + "\"";
        },
        [&]() -> Ref {
          dims = result->shape();
          // String results are copied into a new array of str, while numeric results are handed
          // over without a copy.
          if constexpr (std::is_same_v<T, std::string>) {
            return numpy_str_array(dims, result->values());
          } else {
            // The result is this call's alone, so the array takes its elements over.
            auto owned = std::make_shared<std::vector<T>>(std::move(*result).into_vector());
            return numpy_adopting<T>(dims, owned, std::span<T>(*owned));
          }
        });
  });
}

PyObject* read_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 3> kParams = {"name", "start", "shape"};
    // Only name is required; start and shape may be omitted or None.
    const auto bound = python::bind("DatasetView.read_array", kParams, 1, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string name = arg("name", bound[0], to_string);
    std::vector<uint64_t> start = arg("start", bound[1], to_optional_index_list);
    std::vector<uint64_t> shape = arg("shape", bound[2], to_optional_index_list);
    return read_one(slot.value, name, std::move(start), std::move(shape));
  });
}

PyObject* read_arrays(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 3> kParams = {"names", "start", "shape"};
    const auto bound = python::bind("DatasetView.read_arrays", kParams, 1, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::vector<std::string> names = arg("names", bound[0], to_string_list);
    const std::vector<uint64_t> start = arg("start", bound[1], to_optional_index_list);
    const std::vector<uint64_t> shape = arg("shape", bound[2], to_optional_index_list);
    Ref dict = check(PyDict_New());
    // read_one takes start and shape by value and moves them into the core, so each name gets its
    // own copy. A name given twice is read twice and the dict keeps the later result; an
    // undeclared name maps to None.
    for (const std::string& name : names) {
      Ref array = read_one(slot.value, name, start, shape);
      check_status(PyDict_SetItem(dict.get(), py_text(name).get(), array.get()));
    }
    return dict;
  });
}

// Each statistic becomes an int, a float or bytes; a timestamp becomes its nanosecond count as an
// int, and an absent statistic becomes None.
Ref stat_to_py(const std::optional<tavrin::StatValue>& stat) {
  if (!stat) return Ref::borrow(Py_None);
  switch (stat->kind()) {
    case tavrin::StatValue::Kind::Int:
      return check(PyLong_FromLongLong(std::get<int64_t>(stat->value)));
    case tavrin::StatValue::Kind::UInt:
      return check(PyLong_FromUnsignedLongLong(std::get<uint64_t>(stat->value)));
    case tavrin::StatValue::Kind::Float:
      return check(PyFloat_FromDouble(std::get<double>(stat->value)));
    case tavrin::StatValue::Kind::Bytes:
      return attr_to_py(Attr::make<Attr::Kind::Binary>(std::get<tavrin::ByteVec>(stat->value)));
    case tavrin::StatValue::Kind::TimestampNs:
      return check(PyLong_FromLongLong(std::get<tavrin::TimestampNs>(stat->value).ns));
  }
  // Reached only for a kind value outside the enumerators the switch names.
  raise_error(PyExc_SystemError, "unknown statistic kind");
}

PyObject* array_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"array"};
    const auto bound = python::bind("DatasetView.array_stats", kParams, 1, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string array = arg("array", bound[0], to_string);
    return within_memory(
        [&] { return reading("the statistics", array, slot.value); },
        [&]() -> Ref {
          // The statistics are read with the lock released. row_count and null_count become ints,
          // and min and max go through stat_to_py, so each may be None.
          std::optional<tavrin::ArrayStats> stats =
              call_released([&] { return slot.value.array_stats(array); });
          if (!stats) return Ref::borrow(Py_None);
          Ref dict = check(PyDict_New());
          set_item(dict.get(), "row_count", check(PyLong_FromUnsignedLongLong(stats->row_count)));
          set_item(dict.get(), "null_count", check(PyLong_FromUnsignedLongLong(stats->null_count)));
          set_item(dict.get(), "min", stat_to_py(stats->min));
          set_item(dict.get(), "max", stat_to_py(stats->max));
          return dict;
        });
  });
}

PyObject* array_fill_value(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"array"};
    const auto bound = python::bind("DatasetView.array_fill_value", kParams, 1, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string array = arg("array", bound[0], to_string);
    return within_memory([&] { return reading("the fill value", array, slot.value); },
                         [&] {
                           // The fill value is read with the lock released and converted under
                           // within_memory; an array without one gives None.
                           std::optional<tavrin::FillValue> fill =
                               call_released([&] { return slot.value.array_fill_value(array); });
                           return fill ? fill_value_to_py(*fill) : Ref::borrow(Py_None);
                         });
  });
}

PyObject* delete_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"name"};
    const auto bound = python::bind("DatasetView.delete_array", kParams, 1, args, kwargs);
    Slot<View>& slot = receiver(self);
    // The borrow is exclusive because the dataset changes, and the deletion runs with the lock
    // released.
    ExclusiveBorrow borrow(slot.borrow);
    const std::string name = arg("name", bound[0], to_string);
    call_released([&] { slot.value.delete_array(name); });
    return Ref::borrow(Py_None);
  });
}

Ref attrs_to_py(const dataset::AttrList& attrs) {
  Ref dict = check(PyDict_New());
  // A key repeated in attrs ends up with its later value, because PyDict_SetItem overwrites.
  for (const auto& [key, value] : attrs) {
    // Keys come from the catalogue as stored: bytes that are not UTF-8 are replaced.
    Ref k = check(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace"));
    check_status(PyDict_SetItem(dict.get(), k.get(), attr_to_py(value).get()));
  }
  return dict;
}

// An unset attribute gives None.
Ref optional_attr_to_py(const std::optional<Attr>& value) {
  return value ? attr_to_py(*value) : Ref::borrow(Py_None);
}

// None and an omitted argument both give nullopt, and then py_to_attr picks the kind from the
// value's Python type.
std::optional<std::string> dtype_arg(PyObject* value) {
  return arg("dtype", value, [](PyObject* v) { return to_optional(v, to_string); });
}

PyObject* attributes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    python::bind("DatasetView.attributes", std::array<const char*, 0>{}, 0, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    // The list is copied out with the lock released and converted afterwards under the lock. Its
    // size appears in the failure message, e.g. reading the 4 attributes of dataset "d".
    const dataset::AttrList attrs = call_released([&] { return slot.value.attributes(); });
    return within_memory(
        [&] {
          return "reading the " + std::to_string(attrs.size()) + " attributes of dataset \"" +
                 slot.value.name() + "\"";
        },
        [&] { return attrs_to_py(attrs); });
  });
}

PyObject* get_attribute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"key"};
    const auto bound = python::bind("DatasetView.get_attribute", kParams, 1, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string key = arg("key", bound[0], to_string);
    // A key that is not set gives None.
    const std::optional<Attr> value = call_released([&] { return slot.value.get_attribute(key); });
    return within_memory(
        [&] {
          return "reading attribute \"" + key + "\" of dataset \"" + slot.value.name() + "\"";
        },
        [&] { return optional_attr_to_py(value); });
  });
}

PyObject* set_attribute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 3> kParams = {"key", "value", "dtype"};
    // Two parameters are required. The value is converted under the lock first, and then the store
    // call goes through call_released_sync, which releases the lock without using the worker pool.
    const auto bound = python::bind("DatasetView.set_attribute", kParams, 2, args, kwargs);
    Slot<View>& slot = receiver(self);
    ExclusiveBorrow borrow(slot.borrow);
    const std::string key = arg("key", bound[0], to_string);
    const std::optional<std::string> dtype = dtype_arg(bound[2]);
    Attr value = within_memory(
        [&] {
          return "setting attribute \"" + key + "\" of dataset \"" + slot.value.name() +
                 "\" to a value of " + std::to_string(value_bytes(bound[1])) + " bytes";
        },
        [&] { return py_to_attr(bound[1], dtype); });
    call_released_sync([&] { slot.value.set_attribute(key, std::move(value)); });
    return Ref::borrow(Py_None);
  });
}

PyObject* array_attributes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"array"};
    const auto bound = python::bind("DatasetView.array_attributes", kParams, 1, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string array = arg("array", bound[0], to_string);
    // This is the same as attributes, but for one array; the array's name and attribute count
    // appear in the failure message.
    const dataset::AttrList attrs =
        call_released([&] { return slot.value.array_attributes(array); });
    return within_memory(
        [&] {
          return "reading the " + std::to_string(attrs.size()) + " attributes of array \"" + array +
                 "\" of dataset \"" + slot.value.name() + "\"";
        },
        [&] { return attrs_to_py(attrs); });
  });
}

PyObject* get_array_attribute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 2> kParams = {"array", "key"};
    const auto bound = python::bind("DatasetView.get_array_attribute", kParams, 2, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string array = arg("array", bound[0], to_string);
    const std::string key = arg("key", bound[1], to_string);
    // Both array and key are required, and an unset key gives None.
    const std::optional<Attr> value =
        call_released([&] { return slot.value.get_array_attribute(array, key); });
    return within_memory(
        [&] {
          return "reading attribute \"" + key + "\" of array \"" + array + "\" of dataset \"" +
                 slot.value.name() + "\"";
        },
        [&] { return optional_attr_to_py(value); });
  });
}

PyObject* set_array_attribute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 4> kParams = {"array", "key", "value", "dtype"};
    // Three parameters are required, and dtype picks the Attr kind as it does in set_attribute.
    const auto bound = python::bind("DatasetView.set_array_attribute", kParams, 3, args, kwargs);
    Slot<View>& slot = receiver(self);
    ExclusiveBorrow borrow(slot.borrow);
    const std::string array = arg("array", bound[0], to_string);
    const std::string key = arg("key", bound[1], to_string);
    const std::optional<std::string> dtype = dtype_arg(bound[3]);
    Attr value = within_memory(
        [&] {
          return "setting attribute \"" + key + "\" of array \"" + array + "\" of dataset \"" +
                 slot.value.name() + "\" to a value of " + std::to_string(value_bytes(bound[2])) +
                 " bytes";
        },
        [&] { return py_to_attr(bound[2], dtype); });
    call_released_sync([&] { slot.value.set_array_attribute(array, key, std::move(value)); });
    return Ref::borrow(Py_None);
  });
}

// Each docstring starts with name($self, ...) followed by --, the form from which the interpreter
// derives __text_signature__, so inspect.signature shows the parameters.
PyMethodDef kMethods[] = {
    refuse_pickling_method(),
    {"write_array", as_method(&write_array), METH_VARARGS | METH_KEYWORDS,
     "write_array($self, name, start, data)\n--\n\n"},
    {"read_array", as_method(&read_array), METH_VARARGS | METH_KEYWORDS,
     "read_array($self, name, start=None, shape=None)\n--\n\n"
     "Read an array. If `start` and `shape` are omitted, reads the full array.\n"
     "Returns `None` if the array doesn't exist in this dataset."},
    {"read_arrays", as_method(&read_arrays), METH_VARARGS | METH_KEYWORDS,
     "read_arrays($self, names, start=None, shape=None)\n--\n\n"
     "Bulk-read several arrays of this dataset in one call.\n\n"
     "Returns a dict mapping each name to its NumPy array, or `None` for arrays not in\n"
     "this dataset. The same `start` and `shape` apply to every array. This is the fast\n"
     "path for reading N variables, optionally sliced, from dask workers or other\n"
     "per-dataset loops without building an xarray dataset and a dask graph per dataset;\n"
     "it still makes one store read per variable."},
    {"define_array", as_method(&define_array), METH_VARARGS | METH_KEYWORDS,
     "define_array($self, name, dtype, dims, shape, chunk_shape=None, fill_value=None)\n--\n\n"},
    {"list_arrays", as_method(&list_arrays), METH_VARARGS | METH_KEYWORDS,
     "list_arrays($self)\n--\n\n"},
    {"array_meta", as_method(&array_meta), METH_VARARGS | METH_KEYWORDS,
     "array_meta($self, array)\n--\n\n"
     "Returns `{\"dtype\", \"shape\", \"chunk_shape\", \"dimension_names\"}` for\n"
     "`array`, or `None` if the array doesn't exist in this dataset."},
    {"array_stats", as_method(&array_stats), METH_VARARGS | METH_KEYWORDS,
     "array_stats($self, array)\n--\n\n"
     "Returns `{\"row_count\", \"null_count\", \"min\", \"max\"}`, or `None` if the\n"
     "array doesn't exist in this dataset or stats haven't been computed yet\n"
     "(call `flush()` first)."},
    {"array_fill_value", as_method(&array_fill_value), METH_VARARGS | METH_KEYWORDS,
     "array_fill_value($self, array)\n--\n\n"
     "Returns the fill value for `array`, or `None` if the array doesn't\n"
     "exist in this dataset or was defined without one."},
    {"delete_array", as_method(&delete_array), METH_VARARGS | METH_KEYWORDS,
     "delete_array($self, name)\n--\n\n"},
    {"attributes", as_method(&attributes), METH_VARARGS | METH_KEYWORDS,
     "attributes($self)\n--\n\n"
     "Returns a dict of dataset-level (global) attribute name -> Python value."},
    {"set_attribute", as_method(&set_attribute), METH_VARARGS | METH_KEYWORDS,
     "set_attribute($self, key, value, dtype=None)\n--\n\n"},
    {"get_attribute", as_method(&get_attribute), METH_VARARGS | METH_KEYWORDS,
     "get_attribute($self, key)\n--\n\n"},
    {"array_attributes", as_method(&array_attributes), METH_VARARGS | METH_KEYWORDS,
     "array_attributes($self, array)\n--\n\n"
     "Returns a dict of per-variable attribute name -> Python value for `array`."},
    {"get_array_attribute", as_method(&get_array_attribute), METH_VARARGS | METH_KEYWORDS,
     "get_array_attribute($self, array, key)\n--\n\n"
     "Get a per-variable attribute on `array`, or `None` if unset."},
    {"set_array_attribute", as_method(&set_array_attribute), METH_VARARGS | METH_KEYWORDS,
     "set_array_attribute($self, array, key, value, dtype=None)\n--\n\n"
     "Set a per-variable (per-array) attribute, e.g. `units` on `temperature`."},
    {nullptr, nullptr, 0, nullptr},
};

// name has no setter, so assigning to it raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"name", &get_name, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_dealloc uses dealloc_instance for the InstanceLayout<View> whose size kSpec gives.
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<View>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION makes DatasetView() raise TypeError, and
// Py_TPFLAGS_IMMUTABLETYPE refuses setting attributes on the type itself.
PyType_Spec kSpec = {
    "zerlo._zerlo.DatasetView",
    static_cast<int>(sizeof(InstanceLayout<View>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

// Creates the type on first use and keeps it: release() hands the one reference to the static,
// which is never dropped. If creation fails, check raises and the static stays null, so the next
// call tries again. Because the static is a plain pointer, callers must hold the interpreter lock.
PyTypeObject* dataset_view_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = check(PyType_FromSpec(&kSpec)).release();
  return reinterpret_cast<PyTypeObject*>(type);
}

// Python code cannot call the type, so instances are made here with the view moved in.
Ref make_dataset_view(View view) { return make_instance(dataset_view_type(), std::move(view)); }

// Publishes the type under the name DatasetView on the module being built.
void register_dataset_view(ModuleBuilder& module) {
  module.add("DatasetView", Ref::borrow(reinterpret_cast<PyObject*>(dataset_view_type())));
}

}  // namespace zerlo::python
