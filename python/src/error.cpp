/*
 * Turns core errors into Python exceptions. to_py_err picks the built-in exception class and the
 * text from the error's kind. raise_core_error sets that exception on the interpreter, with the
 * text decoded so that non-UTF-8 bytes survive, and then throws PyErrSet.
 */
#include "error.hpp"

#include <cerrno>

#include "object.hpp"
#include "tavrin/error.hpp"

namespace zerlo::python {

PyErrSpec to_py_err(const error::Error& e) {
  using Kind = error::Error::Kind;
  switch (e.kind()) {
    case Kind::DatasetNotFound:
      return {PyExc_KeyError, "dataset not found: " + e.text()};
    case Kind::DatasetExists:
      return {PyExc_FileExistsError, "dataset already exists: " + e.text()};
    case Kind::ArrayNotFound:
      return {PyExc_KeyError, "array not found: " + e.text()};
    case Kind::ArrayExists:
      return {PyExc_FileExistsError, "array already exists: " + e.text()};
    case Kind::InvalidName:
      return {PyExc_ValueError, "invalid name: " + e.text()};
    case Kind::TypeMismatch:
    case Kind::UnsupportedVersion:
      return {PyExc_ValueError, e.message()};
    case Kind::Io:
      // ENOMEM is tested before the already-exists kind, so an I/O failure out of memory raises
      // MemoryError whatever its IoKind.
      if (e.os_errno() == ENOMEM) return {PyExc_MemoryError, e.text()};
      return {e.io_kind() == error::IoKind::AlreadyExists ? PyExc_FileExistsError : PyExc_OSError,
              e.text()};
    case Kind::ArrayFormat:
      // An array-file error becomes MemoryError only when it wraps an I/O error of ENOMEM. Any
      // other array-file error falls through to RuntimeError.
      if (const tavrin::error::Error* inner = e.array_format_error();
          inner != nullptr && inner->kind() == tavrin::error::Error::Kind::Io &&
          inner->os_errno() == ENOMEM) {
        return {PyExc_MemoryError, e.message()};
      }
      break;
    case Kind::CorruptMeta:
    case Kind::CorruptPruningIndex:
    case Kind::Internal:
    case Kind::MetaJson:
    case Kind::MetaEncode:
    case Kind::MetaDecode:
    case Kind::MetaLz4:
    case Kind::ObjectStore:
      break;
  }
  // Every kind that breaks out of the switch ends here, as RuntimeError with the full message
  // rather than the bare text.
  return {PyExc_RuntimeError, e.message()};
}

void raise_core_error(const error::Error& e) {
  PyErrSpec spec = to_py_err(e);
  // Texts may carry bytes of file names that are not UTF-8; they cross as the filesystem
  // decoding would give them.
  PyObject* text = PyUnicode_DecodeUTF8(spec.text.data(), static_cast<Py_ssize_t>(spec.text.size()),
                                        "surrogateescape");
  // When decoding fails, the decoder's own error stays set in place of the core one, and PyErrSet
  // is still thrown.
  if (text != nullptr) {
    PyErr_SetObject(spec.type, text);
    Py_DECREF(text);
  }
  throw PyErrSet{};
}

}  // namespace zerlo::python
