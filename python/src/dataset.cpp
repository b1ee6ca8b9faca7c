#include "dataset.hpp"

#include "instance.hpp"

namespace zerlo::python {
namespace {

using View = dataset::DatasetView;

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
    return str_from(slot.value.name());
  });
}

PyGetSetDef kGetSet[] = {
    {"name", &get_name, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    refuse_pickling_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<View>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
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
