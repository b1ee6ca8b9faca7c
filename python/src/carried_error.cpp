/*
 * Keeps a taken Python exception's type, value and traceback in one shared Held, so every copy of
 * a CarriedError points at the same three references. The last copy's Held destructor drops them
 * under the interpreter lock, or leaks them when the interpreter cannot be entered. take fills
 * Held, set_context attaches a context, and restore hands new references back to the interpreter.
 */
#include "carried_error.hpp"

#include "interpreter_gate.hpp"

namespace zerlo::python {

struct CarriedError::Held {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (!enter_interpreter()) return;  // exiting: the objects are leaked
    PyGILState_STATE state;
    if (!ensure_interpreter_lock(state)) {
      leave_interpreter();  // no thread state for this thread: the objects are leaked
      return;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyGILState_Release(state);
    leave_interpreter();
  }
};

bool is_ordinary_exception(PyObject* type) {
  return PyErr_GivenExceptionMatches(type, PyExc_Exception) != 0;
}

bool clearable_exception(PyObject* raised) {
  return raised != nullptr && is_ordinary_exception(raised) &&
         PyErr_GivenExceptionMatches(raised, PyExc_MemoryError) == 0;
}

CarriedError CarriedError::take() {
  auto held = std::make_shared<Held>();
  PyErr_Fetch(&held->type, &held->value, &held->traceback);
  // Normalizing makes value an exception instance, which set_context needs before it can attach a
  // context.
  PyErr_NormalizeException(&held->type, &held->value, &held->traceback);
  return CarriedError(std::move(held));
}

void CarriedError::set_context(PyObject* context) const {
  if (held_->value == nullptr || !PyExceptionInstance_Check(context)) return;
  Py_INCREF(context);
  PyException_SetContext(held_->value, context);
}

void CarriedError::restore() const {
  // PyErr_Restore steals one reference to each object, so these increments keep Held's own
  // references and let restore run again from any copy.
  Py_XINCREF(held_->type);
  Py_XINCREF(held_->value);
  Py_XINCREF(held_->traceback);
  PyErr_Restore(held_->type, held_->value, held_->traceback);
}

}  // namespace zerlo::python
