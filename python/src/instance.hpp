#pragma once

// Binding objects that hold one core value by value plus a borrow flag: their layout,
// creation and destruction. The types themselves are heap types built from a PyType_Spec.

#include <Python.h>

#include <new>
#include <utility>

#include "borrow.hpp"
#include "object.hpp"

namespace zerlo::python {

// The C++ part of a binding object.
template <class T>
struct Slot {
  explicit Slot(T v) : value(std::move(v)) {}
  BorrowFlag borrow;
  T value;
};

template <class T>
struct InstanceLayout {
  PyObject ob_base;
  alignas(Slot<T>) unsigned char storage[sizeof(Slot<T>)];
};

// The C++ part of `self`, an instance made by make_instance<T>.
template <class T>
Slot<T>& slot_of(PyObject* self) {
  auto* layout = reinterpret_cast<InstanceLayout<T>*>(self);
  return *std::launder(reinterpret_cast<Slot<T>*>(layout->storage));
}

// A new instance of `type` holding `value`. When the object cannot be made, `value` is
// dropped and the Python error raised (PyErrSet).
template <class T>
Ref make_instance(PyTypeObject* type, T value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref object = check(alloc(type, 0));
  new (reinterpret_cast<InstanceLayout<T>*>(object.get())->storage) Slot<T>(std::move(value));
  return object;
}

// An instance of `type` (a type without garbage collection) made before its value: for a value
// whose making changes something outside the process (a store created), so that memory running
// out for the object afterwards cannot leave that change without its object. An instance never
// given its value is freed without it.
class UnfilledInstance {
 public:
  // Raises the Python error (PyErrSet) when the object cannot be made.
  explicit UnfilledInstance(PyTypeObject* type)
      : type_(type),
        object_(check(reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0))
                    .release()) {}
  ~UnfilledInstance() {
    if (object_ == nullptr) return;
    reinterpret_cast<freefunc>(PyType_GetSlot(type_, Py_tp_free))(object_);
    Py_DECREF(type_);
  }
  UnfilledInstance(const UnfilledInstance&) = delete;
  UnfilledInstance& operator=(const UnfilledInstance&) = delete;

  // The instance, holding `value` from now on.
  template <class T>
  Ref fill(T value) {
    new (reinterpret_cast<InstanceLayout<T>*>(object_)->storage) Slot<T>(std::move(value));
    return Ref::steal(std::exchange(object_, nullptr));
  }

 private:
  PyTypeObject* type_;
  PyObject* object_;
};

// tp_dealloc of a type whose instances hold a T: drops the value, frees the object and gives
// back the instance's reference to its heap type.
template <class T>
void dealloc_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  slot_of<T>(self).~Slot<T>();
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

// Casts a METH_NOARGS implementation to the method table's pointer type.
inline PyCFunction as_noargs(PyObject* (*fn)(PyObject*, PyObject*)) { return fn; }

// The __reduce_ex__ entry of a binding class's method table. Its objects hold native state
// that no pickle can carry, so pickling them with any protocol (and copying them with the copy
// module) fails at once with TypeError "cannot pickle '{module}.{name}' object".
PyMethodDef refuse_pickling_method();

}  // namespace zerlo::python
