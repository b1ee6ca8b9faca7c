#include "panic.hpp"

namespace zerlo::python {

PyObject* panic_type() {
  // One class for the whole process, never released: exceptions raised with it may outlive
  // any module object.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "zerlo._zerlo.PanicException",
        "An unrecoverable fault inside zerlo. Derives from BaseException.", PyExc_BaseException,
        nullptr);
  }
  return type;
}

void raise_panic(std::string_view message) {
  PyObject* type = panic_type();
  if (type == nullptr) return;  // the class could not be made; its error is pending
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace zerlo::python
