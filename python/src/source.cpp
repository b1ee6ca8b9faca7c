#include "source.hpp"

#include <string_view>

#include "args.hpp"
#include "object.hpp"
#include "obstore_store.hpp"
#include "quote.hpp"

namespace zerlo::python {
namespace {

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Why a variant refused the object: "TypeError: message" of the pending TypeError, which is
// cleared. Any other exception (a ValueError of the object's __fspath__, a KeyboardInterrupt)
// is no refusal: it stays pending and goes on as itself (PyErrSet); so does an exception that
// is not ordinary raised while reading the message, in the TypeError's place.
std::string take_refusal() {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet{};
  PendingError error = PendingError::take();
  std::string out =
      error.type ? class_name(reinterpret_cast<PyTypeObject*>(error.type.get())) : "Exception";
  if (error.value) {
    try {
      const std::string message = str_of(error.value.get());
      out += ": ";
      out += message;
    } catch (const PyErrSet&) {
      PyObject* raised = PyErr_Occurred();
      if (raised != nullptr && !is_ordinary_exception(raised)) throw;
      PyErr_Clear();
    }
  }
  return out;
}

}  // namespace

ZerloSource to_source(PyObject* value) {
  // The object-store adaptor is offered the object first.
  std::string store_reason;
  bool is_store = false;
  try {
    is_store = is_obstore_store(value);
  } catch (const PyErrSet&) {
    store_reason = take_refusal();
  }
  if (is_store) return make_obstore_store(value);
  if (store_reason.empty()) {
    store_reason = "TypeError: '" + type_name(value) + "' object is not an obstore store handle";
  }

  std::string path_reason;
  Ref fspath = Ref::steal(PyOS_FSPath(value));
  if (!fspath) {
    path_reason = take_refusal();
  } else if (!PyUnicode_Check(fspath.get())) {
    path_reason =
        "TypeError: '" + type_name(fspath.get()) + "' object cannot be converted to 'str'";
  } else {
    // The filesystem encoding, as os.fsencode; refuses a NUL inside the path (ValueError).
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(fspath.get(), &encoded) == 0) throw PyErrSet{};
    Ref bytes = Ref::steal(encoded);
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
    return std::filesystem::path(std::string(data, static_cast<size_t>(size)));
  }
  raise_error(PyExc_TypeError,
              "failed to extract enum ZerloSource ('ObjectStore | Path')\n"
              "- variant ObjectStore (ObjectStore): " +
                  store_reason + "\n- variant Path (Path): " + path_reason);
}

Codec parse_codec(const std::string& text) {
  const std::string t = lowered(text);
  if (t == "zstd") return Codec::Zstd;
  if (t == "lz4") return Codec::Lz4;
  if (t == "none" || t == "uncompressed") return Codec::Uncompressed;
  raise_error(PyExc_ValueError,
              "unknown codec: " + quoted_form(t) + " (expected 'zstd', 'lz4', or 'none')");
}

MetaFormat parse_meta_format(const std::string& text) {
  const std::string t = lowered(text);
  if (t == "json") return MetaFormat::Json;
  if (t == "msgpack" || t == "mp") return MetaFormat::MsgPack;
  raise_error(PyExc_ValueError,
              "unknown meta_format: " + quoted_form(t) + " (expected 'json' or 'msgpack')");
}

TypeMismatchPolicy parse_type_mismatch_policy(const std::string& text) {
  const std::string t = lowered(text);
  if (t == "warn" || t == "warning") return TypeMismatchPolicy::Warn;
  if (t == "error" || t == "raise" || t == "strict") return TypeMismatchPolicy::Error;
  raise_error(PyExc_ValueError,
              "unknown on_type_mismatch: " + quoted_form(t) + " (expected 'warn' or 'error')");
}

}  // namespace zerlo::python
