#pragma once

// Argument binding and conversion for functions called with (args, kwargs), following one
// convention: positional and keyword arguments are bound to the named parameters first
// (the interpreter's TypeError texts for a wrong count, an unknown keyword or a parameter
// given twice), then each argument is converted in parameter order through arg(), which
// re-raises a conversion's TypeError as "argument '{name}': {reason}" and lets every other
// exception (OverflowError for an out-of-range integer) pass unchanged.

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "object.hpp"
#include "out_of_memory.hpp"

namespace zerlo::python {

// The parameters of a function, all positional-or-keyword; the first `required` have no
// default.
struct Signature {
  const char* function;
  std::span<const char* const> params;
  size_t required;
};

// Binds `args` (a tuple) and `kwargs` (a dict or null) to `sig`'s parameters: out[i] is the
// borrowed argument for parameter i, or null when an optional one was not given. Throws
// PyErrSet with a TypeError when the call does not fit the signature.
void bind(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

template <size_t N>
std::array<PyObject*, N> bind(const char* function, const std::array<const char*, N>& params,
                              size_t required, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> out{};
  python::bind(Signature{function, params, required}, args, kwargs, std::span<PyObject*>(out));
  return out;
}

// Converts one argument with `convert`; a TypeError it raises is re-raised with the
// parameter's name (see above), and memory running out is MemoryError "out of memory
// converting argument '{name}'" (with the length of a sequence).
template <class Convert>
auto arg(const char* name, PyObject* value, Convert&& convert) -> decltype(convert(value));

// Prefixes the pending TypeError with "argument '{name}': "; other exceptions stay. Should
// the TypeError's text be unreadable, it stays as it is, unless reading it raised an
// exception that is not ordinary, which then takes its place.
void name_type_error(const char* name);

template <class Convert>
auto arg(const char* name, PyObject* value, Convert&& convert) -> decltype(convert(value)) {
  try {
    return within_memory([&] { return argument_memory(name, value); },
                         [&] { return convert(value); });
  } catch (const PyErrSet&) {
    name_type_error(name);
    throw;
  }
}

// Converters: each throws PyErrSet with the Python exception set.

// A str, as UTF-8.
std::string to_string(PyObject* value);
// str(value), as UTF-8.
std::string str_of(PyObject* value);
// An integer (anything with __index__) in 0..2^64-1.
uint64_t to_u64(PyObject* value);
// Any sequence but a str, item by item through `item`.
template <class Item>
auto to_list(PyObject* value, Item&& item) -> std::vector<decltype(item(value))>;
// A start, shape or chunk shape: a sequence of integers as to_list(value, to_u64) takes it; a
// negative item, or one beyond 64 unsigned bits, is the interpreter's OverflowError.
std::vector<uint64_t> to_index_list(PyObject* value);
// to_index_list, with None or a parameter that was not given read as the empty list.
std::vector<uint64_t> to_optional_index_list(PyObject* value);
std::vector<std::string> to_string_list(PyObject* value);

// None, or a parameter that was not given, is nullopt; anything else goes through `convert`.
template <class Convert>
auto to_optional(PyObject* value, Convert&& convert) -> std::optional<decltype(convert(value))> {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return convert(value);
}

// The type name of `value` for error texts ("int", "str").
std::string type_name(PyObject* value);
// The name of the class `type` ("KeyboardInterrupt"); "?" when it cannot be read.
std::string class_name(PyTypeObject* type);

// Throws PyErrSet with the TypeError "'{type}' object cannot be converted to '{target}'".
[[noreturn]] void raise_not_convertible(PyObject* value, const char* target);

// Checks that `value` is a sequence other than str and returns its length.
Py_ssize_t sequence_length(PyObject* value);

// Reserves room for `n` items in `out`, `n` being a length some Python object reported: room
// that cannot be had (more than a vector can hold or memory can give) is MemoryError, as for
// the interpreter's own containers.
template <class T>
void reserve_reported(std::vector<T>& out, Py_ssize_t n) {
  try {
    out.reserve(static_cast<size_t>(n));
  } catch (const std::length_error&) {
    PyErr_NoMemory();
    throw PyErrSet{};
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    throw PyErrSet{};
  }
}

template <class Item>
auto to_list(PyObject* value, Item&& item) -> std::vector<decltype(item(value))> {
  const Py_ssize_t n = sequence_length(value);
  std::vector<decltype(item(value))> out;
  reserve_reported(out, n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref element = check(PySequence_GetItem(value, i));
    out.push_back(item(element.get()));
  }
  return out;
}

}  // namespace zerlo::python
