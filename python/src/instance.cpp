/*
 * Supplies the __reduce_ex__ entry that makes binding objects refuse pickling, naming their class
 * by module and qualified name.
 */
#include "instance.hpp"

#include <string>

#include "args.hpp"

namespace zerlo::python {
namespace {

// The protocol argument is ignored. A failure reading __module__ or the qualified name raises that
// error instead of the TypeError.
PyObject* refuse_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> Ref {
    PyTypeObject* type = Py_TYPE(self);
    Ref module = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    Ref name = check(PyType_GetQualName(type));
    raise_error(PyExc_TypeError, "cannot pickle '" + to_string(module.get()) + "." +
                                     to_string(name.get()) + "' object");
  });
}

}  // namespace

PyMethodDef refuse_pickling_method() {
  return {"__reduce_ex__", &refuse_reduce, METH_O, "__reduce_ex__($self, protocol, /)\n--\n\n"};
}

}  // namespace zerlo::python
