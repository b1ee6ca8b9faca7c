/*
 * Binds a call's tuple and optional dict onto a Signature's parameter slots and turns borrowed
 * Python objects into C++ values. bind raises the interpreter's own TypeError texts for a call
 * that does not fit. Each converter throws PyErrSet with the Python exception already set.
 * name_type_error runs after a conversion failed and rewrites only a pending TypeError so that it
 * names the parameter. class_name falls back to "?" and clears the error, since its text only
 * feeds other error messages.
 */
#include "args.hpp"

#include <string_view>

namespace zerlo::python {
namespace {

// Joins names as the interpreter lists missing arguments: "'a'", "'a' and 'b'", and for three or
// more "'a', 'b', and 'c'" (the comma comes before "and").
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) out += "and ";
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

[[noreturn]] void type_error(const std::string& text) { raise_error(PyExc_TypeError, text); }

}  // namespace

void bind(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  const size_t n_params = sig.params.size();
  // A null slot later means "not given", so every slot is cleared first. `out` must hold one slot
  // per parameter, because keyword matching and the missing check index it by parameter.
  for (PyObject*& slot : out) slot = nullptr;

  const Py_ssize_t n_args = PyTuple_Size(args);
  if (n_args < 0) throw PyErrSet{};
  // Example: with 1 of 3 parameters required and 4 given, the text is "f() takes from 1 to 3
  // positional arguments but 4 were given". The singular "argument" is used only for a single
  // required parameter.
  if (static_cast<size_t>(n_args) > n_params) {
    std::string text = std::string(sig.function) + "() takes ";
    if (sig.required == n_params) {
      text += std::to_string(n_params);
    } else {
      text += "from " + std::to_string(sig.required) + " to " + std::to_string(n_params);
    }
    const bool one = sig.required == n_params && n_params == 1;
    text += one ? " positional argument" : " positional arguments";
    text += " but " + std::to_string(n_args) + (n_args == 1 ? " was" : " were") + " given";
    type_error(text);
  }
  // The slots hold borrowed references, valid only while `args` lives.
  for (Py_ssize_t i = 0; i < n_args; ++i) out[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) type_error("keywords must be strings");
      size_t index = n_params;
      for (size_t i = 0; i < n_params; ++i) {
        // A linear match by name, so a keyword costs one comparison per parameter. The parameter
        // names must be ASCII for this comparison.
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
          index = i;
          break;
        }
      }
      if (index == n_params) {
        type_error(std::string(sig.function) + "() got an unexpected keyword argument '" +
                   to_string(key) + "'");
      }
      // Dict keys are unique, so this only catches a keyword naming a slot a positional argument
      // already filled, as in f(1, a=2) where a is the first parameter.
      if (out[index] != nullptr) {
        type_error(std::string(sig.function) + "() got multiple values for argument '" +
                   sig.params[index] + "'");
      }
      out[index] = value;
    }
  }

  // Only the first `required` slots are checked, and every missing one is reported at once, e.g.
  // "f() missing 2 required positional arguments: 'a' and 'b'".
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.params[i]);
  }
  if (!missing.empty()) {
    type_error(std::string(sig.function) + "() missing " + std::to_string(missing.size()) +
               " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
               quoted_list(missing));
  }
}

void name_type_error(const char* name) {
  // Any other exception, such as OverflowError from an out-of-range integer, stays pending
  // unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // The exception is taken out before calling str() on it, because PyObject_Str cannot run with an
  // exception pending.
  PendingError error = PendingError::take();
  Ref reason = Ref::steal(error.value ? PyObject_Str(error.value.get()) : nullptr);
  if (!reason) {
    PyObject* raised = PyErr_Occurred();
    if (raised != nullptr && !is_ordinary_exception(raised)) return;
    // The reason cannot be read: keep the original exception rather than lose it.
    PyErr_Clear();
    std::move(error).restore();
    return;
  }
  // When formatting fails, the exception it set stays pending in place of the TypeError.
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, reason.get()));
  if (message) PyErr_SetObject(PyExc_TypeError, message.get());
}

std::string type_name(PyObject* value) { return class_name(Py_TYPE(value)); }

std::string class_name(PyTypeObject* type) {
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to `name`, so it is copied before the Ref lets `name` go.
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<size_t>(size));
}

void raise_not_convertible(PyObject* value, const char* target) {
  type_error("'" + type_name(value) + "' object cannot be converted to '" + target + "'");
}

std::string to_string(PyObject* value) {
  // Subclasses of str pass. A str that cannot be encoded to UTF-8 (a lone surrogate) fails, and
  // that exception propagates.
  if (!PyUnicode_Check(value)) raise_not_convertible(value, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) throw PyErrSet{};
  return std::string(text, static_cast<size_t>(size));
}

std::string str_of(PyObject* value) {
  Ref text = check(PyObject_Str(value));
  return to_string(text.get());
}

uint64_t to_u64(PyObject* value) {
  // Goes through __index__, so 1.0 is a TypeError while True gives 1.
  Ref index = check(PyNumber_Index(value));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 converts to 2^64-1, a real value, so only PyErr_Occurred tells an error (a negative or too
  // large integer) apart from it.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
  return static_cast<uint64_t>(v);
}

Py_ssize_t sequence_length(PyObject* value) {
  // A str is itself a sequence; it is refused so that "abc" is not read as three items.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    raise_not_convertible(value, "Sequence");
  }
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) throw PyErrSet{};
  return n;
}

std::vector<uint64_t> to_index_list(PyObject* value) { return to_list(value, to_u64); }

std::vector<uint64_t> to_optional_index_list(PyObject* value) {
  if (value == nullptr || value == Py_None) return {};
  return to_index_list(value);
}

std::vector<std::string> to_string_list(PyObject* value) { return to_list(value, to_string); }

}  // namespace zerlo::python
