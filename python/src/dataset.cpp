#include "dataset.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "attr.hpp"
#include "bridge.hpp"
#include "dtype.hpp"
#include "element_type.hpp"
#include "fill_value.hpp"
#include "instance.hpp"
#include "quote.hpp"
#include "zerlo/dataset/geometry.hpp"

namespace zerlo::python {
namespace {

using View = dataset::DatasetView;
using schema::Attr;

Slot<View>& receiver(PyObject* self) {
  if (!PyObject_TypeCheck(self, dataset_view_type())) {
    raise_error(PyExc_TypeError, "descriptor requires a 'zerlo._zerlo.DatasetView' object");
  }
  return slot_of<View>(self);
}

PyObject* get_name(PyObject* self, void*) {
  return guarded([&] {
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string& name = slot.value.name();
    return check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  });
}

Ref py_text(const std::string& text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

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
    python::bind("DatasetView.list_arrays", std::array<const char*, 0>{}, 0, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    std::vector<std::string> names = call_held([&] { return slot.value.list_arrays(); });
    return attr_to_py(Attr::make<Attr::Kind::StringList>(std::move(names)));
  });
}

void set_item(PyObject* dict, const char* key, Ref value) {
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

PyObject* array_meta(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kParams = {"array"};
    const auto bound = python::bind("DatasetView.array_meta", kParams, 1, args, kwargs);
    Slot<View>& slot = receiver(self);
    SharedBorrow borrow(slot.borrow);
    const std::string array = arg("array", bound[0], to_string);
    std::optional<meta::ArraySchema> meta = call_held([&] { return slot.value.array_meta(array); });
    if (!meta) return Ref::borrow(Py_None);
    Ref dict = check(PyDict_New());
    set_item(dict.get(), "dtype", py_text(dtype_to_string(meta->dtype)));
    set_item(dict.get(), "shape",
             attr_to_py(Attr::make<Attr::Kind::UInt64List>(std::move(meta->shape))));
    set_item(dict.get(), "chunk_shape",
             attr_to_py(Attr::make<Attr::Kind::UInt64List>(std::move(meta->chunk_shape))));
    set_item(dict.get(), "dimension_names",
             attr_to_py(Attr::make<Attr::Kind::StringList>(std::move(meta->dimension_names))));
    return dict;
  });
}

// The geometry refusal of a definition, raised as ValueError with the refusal's own text
// before the store is touched.
void check_geometry_arg(const std::string& array, const std::vector<uint64_t>& shape,
                        const std::optional<std::vector<uint64_t>>& chunk_shape) {
  try {
    dataset::check_geometry(array, shape, chunk_shape);
  } catch (const error::Error& e) {
    const tavrin::error::Error* inner = e.array_format_error();
    raise_error(PyExc_ValueError, inner != nullptr ? inner->text() : e.message());
  }
}

PyObject* define_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 6> kParams = {"name",  "dtype",       "dims",
                                                           "shape", "chunk_shape", "fill_value"};
    const auto bound = python::bind("DatasetView.define_array", kParams, 4, args, kwargs);
    Slot<View>& slot = receiver(self);
    ExclusiveBorrow borrow(slot.borrow);
    std::string name = arg("name", bound[0], to_string);
    const std::string dtype_text = arg("dtype", bound[1], to_string);
    std::vector<std::string> dims = arg("dims", bound[2], to_string_list);
    std::vector<uint64_t> shape = arg("shape", bound[3], to_u64_list);
    std::optional<std::vector<uint64_t>> chunk_shape =
        arg("chunk_shape", bound[4], [](PyObject* v) { return to_optional(v, to_u64_list); });
    const tavrin::DType dtype = parse_dtype(dtype_text);
    std::optional<tavrin::FillValue> fill;
    if (bound[5] != nullptr && bound[5] != Py_None) fill = py_to_fill_value(dtype, bound[5]);
    with_element_type(dtype, [&]<class T>() {
      check_geometry_arg(name, shape, chunk_shape);
      call_released([&] {
        slot.value.define_array<T>(name, std::move(dims), std::move(shape),
                                   std::move(chunk_shape), std::move(fill));
      });
    });
    return Ref::borrow(Py_None);
  });
}

PyMethodDef kMethods[] = {
    {"define_array", as_method(&define_array), METH_VARARGS | METH_KEYWORDS,
     "define_array($self, name, dtype, dims, shape, chunk_shape=None, fill_value=None)\n--\n\n"},
    {"list_arrays", as_method(&list_arrays), METH_VARARGS | METH_KEYWORDS,
     "list_arrays($self)\n--\n\n"},
    {"array_meta", as_method(&array_meta), METH_VARARGS | METH_KEYWORDS,
     "array_meta($self, array)\n--\n\n"
     "Returns `{\"dtype\", \"shape\", \"chunk_shape\", \"dimension_names\"}` for\n"
     "`array`, or `None` if the array doesn't exist in this dataset."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"name", &get_name, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<View>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "zerlo._zerlo.DatasetView",
    static_cast<int>(sizeof(InstanceLayout<View>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

PyTypeObject* dataset_view_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = check(PyType_FromSpec(&kSpec)).release();
  return reinterpret_cast<PyTypeObject*>(type);
}

Ref make_dataset_view(View view) { return make_instance(dataset_view_type(), std::move(view)); }

void register_dataset_view(ModuleBuilder& module) {
  module.add("DatasetView", Ref::borrow(reinterpret_cast<PyObject*>(dataset_view_type())));
}

}  // namespace zerlo::python
