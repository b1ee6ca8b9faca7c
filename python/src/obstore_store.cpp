#include "obstore_store.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "borrow.hpp"
#include "carried_error.hpp"
#include "deferred_proof_store.hpp"
#include "error.hpp"
#include "interpreter_gate.hpp"
#include "local_handle_proof.hpp"
#include "object.hpp"
#include "obstore_upload.hpp"
#include "runtime.hpp"
#include "tavrin/fork_reset.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/object_store/path.hpp"
#include "tavrin/storage.hpp"
#include "zerlo/error.hpp"

namespace zerlo::python {

namespace {

namespace os = tavrin::object_store;

// The interpreter lock, held by this thread for one call into Python.
class InterpreterLock {
 public:
  // Throws os::Error (Generic) once the interpreter is exiting, and std::bad_alloc when this
  // thread's thread state cannot be made.
  InterpreterLock() {
    if (!enter_interpreter()) throw os::Error::generic(std::string(kObstoreExiting));
    if (!ensure_interpreter_lock(state_)) {
      leave_interpreter();
      throw std::bad_alloc();
    }
  }
  ~InterpreterLock() {
    PyGILState_Release(state_);
    leave_interpreter();
  }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// What the clients of this process and of its ancestors did with obstore's runtime, which
// does not survive fork().
struct ForkState {
  // Calls into obstore in flight, counted with the interpreter lock held.
  std::atomic<uint64_t> in_flight{0};
  // Whether a client of this process or of an ancestor has called into obstore.
  std::atomic<bool> used{false};
  // Set for good in a forked child: a client of an ancestor had called into obstore; one
  // was inside a call in another thread at the fork.
  std::atomic<bool> ancestor_used{false};
  std::atomic<bool> forked_mid_request{false};
  tavrin::ForkReset fork_reset{[this] {
    if (used.load(std::memory_order_relaxed)) ancestor_used.store(true, std::memory_order_relaxed);
    if (in_flight.load(std::memory_order_relaxed) != 0) {
      forked_mid_request.store(true, std::memory_order_relaxed);
    }
    in_flight.store(0, std::memory_order_relaxed);
  }};
};

// Built on first use and never destroyed: worker threads may still make requests while
// static destructors run at exit.
ForkState& fork_state() {
  alignas(ForkState) static std::byte storage[sizeof(ForkState)];
  static ForkState* const instance = std::construct_at(reinterpret_cast<ForkState*>(storage));
  return *instance;
}

// One call into obstore in flight; made and dropped with the interpreter lock held, so that
// a thread forking (which holds it) sees every other thread's call either in flight or not
// begun.
class CallInFlight {
 public:
  CallInFlight() {
    ForkState& f = fork_state();
    f.used.store(true, std::memory_order_relaxed);
    f.in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  ~CallInFlight() { fork_state().in_flight.fetch_sub(1, std::memory_order_relaxed); }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
};

// What a not-found answer of obstore means for an operation.
enum class Access : uint8_t {
  // The object is absent (NotFound).
  Object,
  // Nothing absent can explain the failure (Generic): puts, uploads, listings.
  Store,
};

// str(object) as UTF-8, or empty when that fails with an ordinary exception (which is
// cleared). An exception that is not ordinary (a KeyboardInterrupt from a signal handler that
// ran meanwhile) is carried on as itself, with the exception being formatted as its context.
std::string text_of(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  if (text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data != nullptr) return std::string(data, static_cast<size_t>(size));
  }
  PyObject* raised = PyErr_Occurred();
  if (raised != nullptr && !is_ordinary_exception(raised)) {
    CarriedError carried = CarriedError::take();
    carried.set_context(object);
    throw carried;
  }
  PyErr_Clear();
  return {};
}

std::string type_name(PyObject* type) {
  if (type == nullptr || !PyType_Check(type)) return "exception";
  Ref name = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(type)));
  std::string text = name ? text_of(name.get()) : std::string();
  PyErr_Clear();
  return text.empty() ? "exception" : text;
}

// Whether an error text says that the bucket or container is missing rather than the object
// (S3 and the GCS XML API answer "NoSuchBucket", Azure "ContainerNotFound", with 404).
bool names_missing_container(std::string_view text) {
  return text.find("<Code>NoSuchBucket</Code>") != std::string_view::npos ||
         text.find("<Code>ContainerNotFound</Code>") != std::string_view::npos;
}

// Whether the error text of a failed listing says that the server offers no listing: a plain
// web server answers the HTTP store's listing request (PROPFIND) with 501 Not Implemented or
// 405 Method Not Allowed.
bool refuses_listing(std::string_view text) {
  return text.find("status code: 501") != std::string_view::npos ||
         text.find("status code: 405") != std::string_view::npos;
}

// Whether an error text carries the system's refusal for want of memory (ENOMEM), as obstore
// words it after the call that failed ("Cannot allocate memory (os error 12)"). The number is
// matched, not the words, which follow the locale.
bool names_want_of_memory(std::string_view text) {
  return text.find("(os error 12)") != std::string_view::npos;
}

// Whether an error text carries the system's refusal of access to a local file or directory
// (EACCES, EPERM), as obstore's local store words it ("Permission denied (os error 13)").
bool names_refused_access(std::string_view text) {
  return text.find("(os error 13)") != std::string_view::npos ||
         text.find("(os error 1)") != std::string_view::npos;
}

// The obstore objects a client calls. Set once under the interpreter lock and only read
// afterwards (with the lock held).
struct Obstore {
  Ref store;
  Ref get;
  Ref get_range;
  Ref get_ranges;
  Ref put;
  Ref head;
  Ref list;
  Ref list_with_delimiter;
  Ref delete_;
  Ref not_found_error;
  Ref already_exists_error;
  Ref invalid_path_error;
  Ref not_supported_error;
  Ref precondition_error;

  // Forgets every reference without releasing it, for when Python may not be touched.
  void leak() {
    for (Ref* ref : {&store, &get, &get_range, &get_ranges, &put, &head, &list,
                     &list_with_delimiter, &delete_, &not_found_error, &already_exists_error,
                     &invalid_path_error, &not_supported_error, &precondition_error}) {
      static_cast<void>(ref->release());
    }
  }
};

// fn(*args, **kwargs); the keyword values are borrowed from their (non-null) Refs.
Ref call(const Ref& fn, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, Ref*>> kwargs = {}) {
  Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (PyObject* arg : args) {
    Py_INCREF(arg);
    check_status(PyTuple_SetItem(tuple.get(), i++, arg));
  }
  Ref dict;
  if (kwargs.size() != 0) {
    dict = check(PyDict_New());
    for (const auto& [name, value] : kwargs) {
      check_status(PyDict_SetItemString(dict.get(), name, value->get()));
    }
  }
  return check(PyObject_Call(fn.get(), tuple.get(), dict.get()));
}

Ref py_u64(uint64_t value) { return check(PyLong_FromUnsignedLongLong(value)); }

uint64_t to_u64(PyObject* object) {
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    throw PyErrSet{};
  }
  return static_cast<uint64_t>(value);
}

std::string to_text(PyObject* object) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) throw PyErrSet{};
  return std::string(data, static_cast<size_t>(size));
}

// A copy of the bytes of a buffer-protocol object.
tavrin::Bytes copy_buffer(PyObject* object) {
  Py_buffer view;
  check_status(PyObject_GetBuffer(object, &view, PyBUF_SIMPLE));
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};
  const auto size = static_cast<size_t>(view.len);
  if (size == 0) return tavrin::Bytes();
  auto data = std::make_unique_for_overwrite<uint8_t[]>(size);
  std::memcpy(data.get(), view.buf, size);
  return tavrin::Bytes(std::move(data), size);
}

Ref py_bytes(const tavrin::Bytes& bytes) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size())));
}

// Room taken before a put for the tag of the version it stores (S3's, with its quotes and a
// multipart suffix, are under 50 bytes; the local store's under 60).
constexpr size_t kTagCapacity = 256;

// The e-tag of obstore's answer to a put (empty for none), written into `tag`. Allocates nothing
// of ours for a dict answer whose tag is ASCII and fits the room `tag` already has (a longer one
// is copied with an allocation of its own).
std::string stored_tag(PyObject* result, PyObject* key, std::string tag) {
  PyObject* e_tag = PyDict_Check(result) ? PyDict_GetItemWithError(result, key) : nullptr;
  Ref owned;
  if (e_tag == nullptr) {
    if (PyErr_Occurred() != nullptr) throw PyErrSet{};
    owned = check(PyObject_GetItem(result, key));
    e_tag = owned.get();
  }
  tag.clear();
  if (e_tag == Py_None) return tag;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(e_tag, &size);
  if (data == nullptr) throw PyErrSet{};
  tag.assign(data, static_cast<size_t>(size));
  return tag;
}

// The ObjectMeta of one of obstore's metadata dicts.
os::ObjectMeta meta_of(PyObject* dict) {
  Ref path = check(PyMapping_GetItemString(dict, "path"));
  Ref size = check(PyMapping_GetItemString(dict, "size"));
  return os::ObjectMeta{to_text(path.get()), to_u64(size.get())};
}

// Every item of an iterable, through `each`.
template <class F>
void for_each_item(PyObject* iterable, F&& each) {
  Ref iterator = check(PyObject_GetIter(iterable));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) each(item.get());
  if (PyErr_Occurred() != nullptr) throw PyErrSet{};
}

std::string range_text(uint64_t start, uint64_t end) {
  return std::to_string(start) + ".." + std::to_string(end);
}

[[noreturn]] void throw_bad_range(const std::string& path, uint64_t start, uint64_t end,
                                  uint64_t size) {
  throw os::Error::generic("invalid range " + range_text(start, end) + " of object " +
                           os::printable_path(path) + " of " + std::to_string(size) + " bytes");
}

// The pending Python exception (cleared) as the os::Error of a client's operation on `path`.
// One that is not ordinary (KeyboardInterrupt, SystemExit) is carried on as itself
// (CarriedError); a MemoryError, or an error whose text carries the system's ENOMEM, is
// std::bad_alloc, no fault of the storage, for the caller to name what the memory was for.
os::Error error_from_python(const Obstore& py, Access access, const std::string& path) {
  // Made whole first: making the exception object runs Python code, and with it any signal
  // handler due, whose exception then takes the first one's place.
  PendingError error = PendingError::take();
  if (error.type && !is_ordinary_exception(error.type.get())) {
    std::move(error).restore();
    throw CarriedError::take();
  }
  if (error.type && PyErr_GivenExceptionMatches(error.type.get(), PyExc_MemoryError) != 0) {
    throw std::bad_alloc();
  }
  const Ref& type = error.type;
  const Ref& value = error.value;
  if (!type) return os::Error::generic("obstore call on " + os::printable_path(path) + " failed");
  std::string message = value ? text_of(value.get()) : std::string();
  // The system's want of memory under obstore (a directory its local store cannot open for a
  // listing, a file it cannot read) is no fault of the storage either.
  if (names_want_of_memory(message)) throw std::bad_alloc();
  if (message.empty()) message = type_name(type.get());
  auto is = [&type](const Ref& kind) {
    return kind && PyErr_GivenExceptionMatches(type.get(), kind.get()) != 0;
  };
  if (is(py.already_exists_error)) return os::Error(os::Error::Kind::AlreadyExists, message);
  if (is(py.invalid_path_error)) return os::Error(os::Error::Kind::InvalidPath, message);
  if (is(py.not_supported_error)) return os::Error(os::Error::Kind::Unsupported, message);
  if (is(py.precondition_error)) {
    return os::Error(os::Error::Kind::Changed,
                     "object " + os::printable_path(path) + " was replaced");
  }
  if (names_refused_access(message)) return os::Error(os::Error::Kind::Denied, message);
  const bool not_found = PyErr_GivenExceptionMatches(type.get(), PyExc_FileNotFoundError) != 0 ||
                         is(py.not_found_error);
  if (not_found && access == Access::Object && !names_missing_container(message)) {
    return os::Error::not_found(path);
  }
  return os::Error::generic(std::move(message));
}

HeadAnswer head_through(const Obstore& py, const std::string& name, bool raise_failure);

class ObstoreStore final : public os::ObjectStore {
 public:
  ObstoreStore(Obstore py, bool memory)
      : py_(std::move(py)), memory_(memory), generation_(process_generation()) {}

  ~ObstoreStore() override {
    PyGILState_STATE state;
    if (generation_ == process_generation() && enter_interpreter()) {
      if (ensure_interpreter_lock(state)) {
        py_ = Obstore{};
        PyGILState_Release(state);
      } else {
        py_.leak();  // no thread state for this thread: the references are leaked
      }
      leave_interpreter();
    } else {
      py_.leak();
    }
  }

  tavrin::Bytes get(const std::string& path) override {
    os::validate_path(path);
    return with_python(Access::Object, path, [&] {
      Ref result = call(py_.get, {py_.store.get(), text(path).get()});
      Ref bytes = check(PyObject_CallMethod(result.get(), "bytes", nullptr));
      return copy_buffer(bytes.get());
    });
  }

  tavrin::Bytes get_range(const std::string& path, uint64_t start, uint64_t end) override {
    os::validate_path(path);
    const os::ByteRange range{start, end};
    return std::move(get_ranges(path, std::span(&range, 1)).front());
  }

  std::vector<tavrin::Bytes> get_ranges(const std::string& path,
                                        std::span<const os::ByteRange> ranges) override {
    os::validate_path(path);
    // obstore refuses empty ranges and cuts ranges short at the end of the object: empty
    // ranges are checked against the object's size here, the others by their lengths.
    bool has_empty = ranges.empty();
    for (const os::ByteRange& r : ranges) {
      if (r.start > r.end) {
        throw os::Error::generic("invalid range " + range_text(r.start, r.end) + " of object " +
                                 os::printable_path(path));
      }
      has_empty = has_empty || r.start == r.end;
    }
    if (has_empty) {
      const uint64_t size = head(path).size;
      for (const os::ByteRange& r : ranges) {
        if (r.start == r.end && r.start > size) throw_bad_range(path, r.start, r.end, size);
      }
    }
    std::vector<tavrin::Bytes> out(ranges.size());
    std::vector<size_t> fetched;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (ranges[i].start != ranges[i].end) fetched.push_back(i);
    }
    if (fetched.empty()) return out;
    if (ranges_unsupported_.load(std::memory_order_relaxed)) {
      return ranges_of_whole(path, ranges, std::move(out), fetched);
    }
    try {
      fetch_ranges(path, ranges, out, fetched);
    } catch (const os::Error& e) {
      if (e.kind() != os::Error::Kind::Unsupported) throw;
      ranges_unsupported_.store(true, std::memory_order_relaxed);
      return ranges_of_whole(path, ranges, std::move(out), fetched);
    }
    check_lengths(path, ranges, out, fetched);
    return out;
  }

 private:
  // Fetches ranges[i] into out[i] for each i of `fetched` (none empty), with one call.
  void fetch_ranges(const std::string& path, std::span<const os::ByteRange> ranges,
                    std::vector<tavrin::Bytes>& out, const std::vector<size_t>& fetched) {
    with_python(Access::Object, path, [&] {
      if (fetched.size() == 1) {
        const os::ByteRange& r = ranges[fetched.front()];
        Ref start = py_u64(r.start);
        Ref end = py_u64(r.end);
        Ref result = call(py_.get_range, {py_.store.get(), text(path).get()},
                          {{"start", &start}, {"end", &end}});
        out[fetched.front()] = copy_buffer(result.get());
        return;
      }
      Ref starts = check(PyList_New(0));
      Ref ends = check(PyList_New(0));
      for (size_t i : fetched) {
        check_status(PyList_Append(starts.get(), py_u64(ranges[i].start).get()));
        check_status(PyList_Append(ends.get(), py_u64(ranges[i].end).get()));
      }
      Ref result = call(py_.get_ranges, {py_.store.get(), text(path).get()},
                        {{"starts", &starts}, {"ends", &ends}});
      size_t n = 0;
      for_each_item(result.get(), [&](PyObject* item) {
        if (n < fetched.size()) out[fetched[n]] = copy_buffer(item);
        ++n;
      });
      if (n != fetched.size()) {
        throw os::Error::generic("obstore returned " + std::to_string(n) + " ranges of " +
                                 os::printable_path(path) + " for " +
                                 std::to_string(fetched.size()));
      }
    });
  }

  // The ranges cut from the whole object, for a server that serves no ranged reads.
  std::vector<tavrin::Bytes> ranges_of_whole(const std::string& path,
                                             std::span<const os::ByteRange> ranges,
                                             std::vector<tavrin::Bytes> out,
                                             const std::vector<size_t>& fetched) {
    const tavrin::Bytes whole = get(path);
    for (size_t i : fetched) {
      const os::ByteRange& r = ranges[i];
      if (r.start >= whole.size()) {
        out[i] = tavrin::Bytes();
      } else {
        out[i] = whole.slice(r.start, std::min<uint64_t>(r.end, whole.size()));
      }
    }
    check_lengths(path, ranges, out, fetched);
    return out;
  }

  // A short answer means the range ran past the end: the object ends where it stopped.
  static void check_lengths(const std::string& path, std::span<const os::ByteRange> ranges,
                            const std::vector<tavrin::Bytes>& out,
                            const std::vector<size_t>& fetched) {
    for (size_t i : fetched) {
      const os::ByteRange& r = ranges[i];
      if (out[i].size() != r.end - r.start) {
        throw_bad_range(path, r.start, r.end, r.start + out[i].size());
      }
    }
  }

 public:
  void put(const std::string& path, tavrin::Bytes data) override {
    os::validate_path(path);
    with_python(Access::Store, path, [&] {
      Ref bytes = py_bytes(data);
      data = tavrin::Bytes();
      call(py_.put, {py_.store.get(), text(path).get(), bytes.get()});
    });
  }

  void put_if_absent(const std::string& path, tavrin::Bytes data) override {
    os::validate_path(path);
    with_python(Access::Store, path, [&] {
      Ref bytes = py_bytes(data);
      data = tavrin::Bytes();
      Ref mode = str_from("create");
      call(py_.put, {py_.store.get(), text(path).get(), bytes.get()}, {{"mode", &mode}});
    });
  }

  os::ObjectMeta head(const std::string& path) override {
    os::validate_path(path);
    const uint64_t size = with_python(Access::Object, path, [&] {
      Ref result = call(py_.head, {py_.store.get(), text(path).get()});
      Ref value = check(PyMapping_GetItemString(result.get(), "size"));
      return to_u64(value.get());
    });
    return os::ObjectMeta{path, size};
  }

  // mode="create" for none expected, else obstore's conditional update on the e-tag. Where the
  // store does not implement the update (obstore's LocalStore raises NotImplementedError), the
  // e-tag is compared by a head request and the object put after it: a put of another writer
  // between the two is not seen. An empty tag expected, of a store that reports no e-tags,
  // cannot be checked: the object is put.
  std::string put_if_version(const std::string& path, tavrin::Bytes data,
                             const std::optional<std::string>& expected) override {
    if (expected && expected->empty()) {
      put(path, std::move(data));
      return {};
    }
    os::validate_path(path);
    check_not_forked();
    std::string tag;
    try {
      tag = with_python(Access::Store, path, [&] {
        // Everything reading the new version's tag needs is made before the put: once the
        // object is stored, nothing of ours may fail and leave it stored unreported.
        std::string tag;
        tag.reserve(kTagCapacity);
        Ref e_tag_key = str_from("e_tag");
        Ref bytes = py_bytes(data);
        data = tavrin::Bytes();
        Ref mode;
        if (expected) {
          mode = check(PyDict_New());
          Ref e_tag = text(*expected);
          check_status(PyDict_SetItemString(mode.get(), "e_tag", e_tag.get()));
        } else {
          mode = str_from("create");
        }
        Ref result;
        try {
          result =
              call(py_.put, {py_.store.get(), text(path).get(), bytes.get()}, {{"mode", &mode}});
        } catch (const PyErrSet&) {
          if (!expected || PyErr_ExceptionMatches(PyExc_NotImplementedError) == 0) throw;
          PyErr_Clear();
          Ref head = call(py_.head, {py_.store.get(), text(path).get()});
          Ref now = check(PyMapping_GetItemString(head.get(), "e_tag"));
          if (now.get() == Py_None || to_text(now.get()) != *expected) {
            throw os::Error(os::Error::Kind::Changed,
                            "object " + os::printable_path(path) + " was replaced");
          }
          result = call(py_.put, {py_.store.get(), text(path).get(), bytes.get()});
        }
        return stored_tag(result.get(), e_tag_key.get(), std::move(tag));
      });
    } catch (const os::Error& e) {
      if (e.kind() != os::Error::Kind::AlreadyExists) throw;
      throw os::Error(os::Error::Kind::Changed,
                      "object " + os::printable_path(path) + " was replaced");
    }
    return tag;
  }

  // The tag is the e-tag obstore reports (none: no versions told apart).
  os::ObjectVersion head_version(const std::string& path) override {
    os::validate_path(path);
    return with_python(Access::Object, path, [&] {
      Ref result = call(py_.head, {py_.store.get(), text(path).get()});
      Ref size = check(PyMapping_GetItemString(result.get(), "size"));
      Ref e_tag = check(PyMapping_GetItemString(result.get(), "e_tag"));
      return os::ObjectVersion{to_u64(size.get()),
                               e_tag.get() == Py_None ? std::string() : to_text(e_tag.get())};
    });
  }

  // One ranged get with if_match: the store answers with the bytes of that version or a
  // failed precondition.
  tavrin::Bytes get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                                     const std::string& tag) override {
    if (tag.empty() || start == end) return get_range(path, start, end);
    os::validate_path(path);
    if (start > end) {
      throw os::Error::generic("invalid range " + range_text(start, end) + " of object " +
                               os::printable_path(path));
    }
    tavrin::Bytes out = with_python(Access::Object, path, [&] {
      Ref options = check(PyDict_New());
      Ref match = text(tag);
      check_status(PyDict_SetItemString(options.get(), "if_match", match.get()));
      Ref range = check(PyTuple_New(2));
      check_status(PyTuple_SetItem(range.get(), 0, py_u64(start).release()));
      check_status(PyTuple_SetItem(range.get(), 1, py_u64(end).release()));
      check_status(PyDict_SetItemString(options.get(), "range", range.get()));
      Ref result = call(py_.get, {py_.store.get(), text(path).get()}, {{"options", &options}});
      Ref bytes = check(PyObject_CallMethod(result.get(), "bytes", nullptr));
      return copy_buffer(bytes.get());
    });
    if (out.size() != end - start) throw_bad_range(path, start, end, start + out.size());
    return out;
  }

  std::vector<os::ObjectMeta> list(const std::string& prefix) override {
    os::validate_prefix(prefix);
    std::vector<os::ObjectMeta> listed = listing(prefix, [&] {
      Ref stream = call(py_.list, {py_.store.get(), prefix_arg(prefix).get()});
      Ref items = check(PyObject_CallMethod(stream.get(), "collect", nullptr));
      std::vector<os::ObjectMeta> metas;
      for_each_item(items.get(), [&](PyObject* item) { metas.push_back(meta_of(item)); });
      return metas;
    });
    std::vector<os::ObjectMeta> out;
    out.reserve(listed.size());
    for (os::ObjectMeta& meta : listed) {
      if (meta.path == prefix) continue;  // the prefix itself is not under it
      check_under(prefix, meta.path);
      out.push_back(std::move(meta));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
  }

  os::ListResult list_with_delimiter(const std::string& prefix) override {
    os::validate_prefix(prefix);
    os::ListResult listed = listing(prefix, [&] {
      Ref result = call(py_.list_with_delimiter, {py_.store.get(), prefix_arg(prefix).get()});
      os::ListResult r;
      Ref objects = check(PyMapping_GetItemString(result.get(), "objects"));
      for_each_item(objects.get(), [&](PyObject* item) { r.objects.push_back(meta_of(item)); });
      Ref prefixes = check(PyMapping_GetItemString(result.get(), "common_prefixes"));
      for_each_item(prefixes.get(),
                    [&](PyObject* item) { r.common_prefixes.push_back(to_text(item)); });
      return r;
    });
    os::ListResult out;
    for (os::ObjectMeta& meta : listed.objects) {
      if (meta.path == prefix) continue;
      check_under(prefix, meta.path);
      out.objects.push_back(std::move(meta));
    }
    for (std::string& p : listed.common_prefixes) {
      check_under(prefix, p);
      out.common_prefixes.push_back(std::move(p));
    }
    std::sort(out.objects.begin(), out.objects.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
    out.common_prefixes.erase(std::unique(out.common_prefixes.begin(), out.common_prefixes.end()),
                              out.common_prefixes.end());
    return out;
  }

  void delete_object(const std::string& path) override {
    head(path);  // NotFound when absent: obstore deletes absent objects without a word
    with_python(Access::Object, path, [&] {
      call(py_.delete_, {py_.store.get(), text(path).get()});
    });
  }

  // Which directory this handle is to `local`'s, proven for an opening (prove_handle_dir, with
  // head requests through this client), the proof kept with the handle where it writes it.
  // Needs the interpreter lock.
  HandleDir prove_directory(os::LocalStore& local) { return prove(local, false); }

  // Whether this handle writes `local`'s directory, proven for writing, the proof kept with the
  // handle where it does; takes the interpreter lock. Throws as prove_handle_dir does.
  bool proves_for_writing(os::LocalStore& local) {
    return with_python(Access::Store, "", [&] { return prove(local, true) == HandleDir::Writes; });
  }

  std::unique_ptr<os::MultipartUpload> create_multipart(const std::string& path) override {
    os::validate_path(path);
    check_not_forked();
    return make_streaming_upload(path, [this, path](const std::function<Ref()>& parts) {
      with_python(Access::Store, path, [&] {
        Ref chunk_size = py_u64(tavrin::ObjectStoreMultipart::kBufferCapacity);
        Ref max_concurrency = py_u64(tavrin::ObjectStoreMultipart::kMaxPartsInFlight);
        call(py_.put, {py_.store.get(), text(path).get(), parts().get()},
             {{"chunk_size", &chunk_size}, {"max_concurrency", &max_concurrency}});
      });
    });
  }

 private:
  HandleDir prove(os::LocalStore& local, bool for_writing) {
    const HeadRequest head = [this](const std::string& name, bool raise_failure) {
      return head_through(py_, name, raise_failure);
    };
    const HandleDir found = prove_handle_dir(local, head, for_writing);
    if (found == HandleDir::Writes) {
      ProvenDirs::instance().keep(py_.store.get(), local.root().string());
    }
    return found;
  }

  // with_python for a listing of `prefix`. A server that answers a listing as one it does not
  // offer makes this and every later listing of the store an Unsupported error, the later ones
  // without a request.
  template <class F>
  auto listing(const std::string& prefix, F&& body) -> decltype(body()) {
    if (listing_unsupported_.load(std::memory_order_relaxed)) {
      throw os::Error(os::Error::Kind::Unsupported, "the store offers no listing");
    }
    try {
      return with_python(Access::Store, prefix, std::forward<F>(body));
    } catch (const os::Error& e) {
      if (e.kind() != os::Error::Kind::Generic || !refuses_listing(e.message())) throw;
      listing_unsupported_.store(true, std::memory_order_relaxed);
      throw os::Error(os::Error::Kind::Unsupported, e.message());
    }
  }

  // Runs `body` with the interpreter lock held; a Python exception it leaves pending becomes
  // the os::Error of the operation on `path`.
  template <class F>
  auto with_python(Access access, const std::string& path, F&& body) -> decltype(body()) {
    check_not_forked();
    InterpreterLock lock;
    try {
      CallInFlight call;
      return body();
    } catch (const PyErrSet&) {
      throw error_from_python(py_, access, path);
    }
  }

  // Throws the refusal of a forked child (see make_obstore_store), if any.
  void check_not_forked() const {
    const ForkState& f = fork_state();
    if (!memory_ && generation_ != process_generation()) {
      throw os::Error::generic(std::string(kObstoreInherited));
    }
    if (!memory_ && f.ancestor_used.load(std::memory_order_relaxed)) {
      throw os::Error::generic(std::string(kObstoreForked));
    }
    if (f.forked_mid_request.load(std::memory_order_relaxed)) {
      throw os::Error::generic(std::string(kObstoreForkedMidRequest));
    }
  }

  // The path as a str; a path that is not UTF-8 cannot be named to obstore.
  static Ref text(const std::string& path) {
    PyObject* text =
        PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "strict");
    if (text == nullptr) {
      PyErr_Clear();
      throw os::Error::invalid_path(path, "not valid UTF-8");
    }
    return Ref::steal(text);
  }

  static Ref prefix_arg(const std::string& prefix) {
    return prefix.empty() ? Ref::borrow(Py_None) : text(prefix);
  }

  static void check_under(const std::string& prefix, const std::string& path) {
    if (prefix.empty()) return;
    if (path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 &&
        path[prefix.size()] == '/') {
      return;
    }
    throw os::Error::generic("listing of " + os::printable_path(prefix) + " returned " +
                             os::printable_path(path) + " outside it");
  }

  Obstore py_;
  // Whether the handle is a MemoryStore, whose requests a forked child may make.
  const bool memory_;
  // The process that made the client.
  const uint32_t generation_;
  // Set once the server has refused a listing, or a ranged read, as a request it does not offer.
  std::atomic<bool> listing_unsupported_{false};
  std::atomic<bool> ranges_unsupported_{false};
};

constexpr const char* kStoreClasses[] = {"S3Store",   "GCSStore",   "AzureStore",
                                         "HTTPStore", "LocalStore", "MemoryStore"};

Ref attribute(const Ref& object, const char* name) {
  return check(PyObject_GetAttrString(object.get(), name));
}

Ref store_classes() {
  Ref name = str_from("obstore._obstore");
  Ref module = Ref::steal(PyImport_GetModule(name.get()));
  if (!module && PyErr_Occurred() != nullptr) throw PyErrSet{};
  return module ? attribute(module, "_store") : Ref();
}

bool is_instance(PyObject* object, const Ref& classes, const char* class_name) {
  Ref cls = attribute(classes, class_name);
  const int is = PyObject_IsInstance(object, cls.get());
  check_status(is);
  return is != 0;
}

// The prefix of the LocalStore handle `store` as a path, read through obstore's own class, so
// that a subclass cannot stand another in for it: none means the filesystem root.
std::filesystem::path local_prefix(PyObject* store, const Ref& local_class) {
  const Ref getter = attribute(local_class, "prefix");
  const Ref prefix =
      check(PyObject_CallMethod(getter.get(), "__get__", "OO", store, local_class.get()));
  if (prefix.get() == Py_None) return "/";
  PyObject* encoded = nullptr;
  if (PyUnicode_FSConverter(prefix.get(), &encoded) == 0) throw PyErrSet{};
  const Ref bytes = Ref::steal(encoded);
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
  return std::string(data, static_cast<size_t>(size));
}

// The head request the proof of a LocalStore handle's directory makes through the handle.
HeadAnswer head_through(const Obstore& py, const std::string& name, bool raise_failure) {
  try {
    CallInFlight in_flight;
    const Ref result = call(py.head, {py.store.get(), str_from(name).get()});
    const Ref e_tag = check(PyMapping_GetItemString(result.get(), "e_tag"));
    HeadAnswer answer{HeadAnswer::Kind::Found, std::nullopt};
    if (e_tag.get() != Py_None) answer.e_tag = to_text(e_tag.get());
    return answer;
  } catch (const PyErrSet&) {
    PyObject* raised = PyErr_Occurred();
    if (raised != nullptr && !clearable_exception(raised)) throw;
    const bool absent =
        raised != nullptr && (PyErr_GivenExceptionMatches(raised, PyExc_FileNotFoundError) != 0 ||
                              (py.not_found_error &&
                               PyErr_GivenExceptionMatches(raised, py.not_found_error.get()) != 0));
    if (!absent && raise_failure) throw error_from_python(py, Access::Store, name);
    PyErr_Clear();
    return HeadAnswer{absent ? HeadAnswer::Kind::Absent : HeadAnswer::Kind::Failed, std::nullopt};
  }
}

// The local store of the directory a LocalStore handle `store` writes, which every operation
// then goes through (as for a store opened by path: its temporary files, syncs, version tags and
// writers' lock); null for other handles, and where the directory cannot be told. A handle's
// directory is proven once (prove_handle_dir, see local_handle_proof.hpp, through `obstore`, the
// handle's client), and kept with the handle: later openings, in this process or in a forked
// child, take it as proven. Until then, the candidate is the handle's prefix resolved now,
// against the working directory of now; a directory gone, or no directory, cannot be told
// (obstore's own requests fail there too). A forked child of a process that used obstore cannot
// ask it (see make_obstore_store): there an absolute prefix is taken as it resolves, and a
// relative one cannot be told. Where the file system has no room for the proof's file, a
// DeferredProofStore that reads the directory (or through obstore, where nothing proved it) and
// proves it at the first write. Where the proof fails, its error is raised as the store's
// (RuntimeError "object store error: ...").
std::shared_ptr<os::ObjectStore> local_store_of(PyObject* store,
                                                const std::shared_ptr<ObstoreStore>& obstore) {
  const Ref local_class = attribute(store_classes(), "LocalStore");
  const int is = PyObject_IsInstance(store, local_class.get());
  check_status(is);
  if (is == 0) return nullptr;
  const std::string* found = ProvenDirs::instance().find(store);
  const bool proven = found != nullptr;
  const std::filesystem::path prefix =
      proven ? std::filesystem::path(*found) : local_prefix(store, local_class);
  std::shared_ptr<os::LocalStore> local;
  try {
    local = std::make_shared<os::LocalStore>(prefix);
  } catch (const os::Error&) {
    return nullptr;
  }
  if (proven) return local;
  const ForkState& f = fork_state();
  if (f.ancestor_used.load(std::memory_order_relaxed) ||
      f.forked_mid_request.load(std::memory_order_relaxed)) {
    return prefix.is_absolute() ? local : nullptr;
  }
  HandleDir dir = HandleDir::Other;
  try {
    dir = obstore->prove_directory(*local);
  } catch (const os::Error& e) {
    raise_core_error(error::Error::object_store(e.message()));
  }
  switch (dir) {
    case HandleDir::Writes:
      return local;
    case HandleDir::Other:
      return nullptr;
    case HandleDir::ReadsHere:
    case HandleDir::Untold:
      break;
  }
  DeferredProofStore::Store reads = local;
  if (dir == HandleDir::Untold) reads = obstore;
  return std::make_shared<DeferredProofStore>(
      std::move(reads), [obstore, local]() -> DeferredProofStore::Store {
        if (obstore->proves_for_writing(*local)) return local;
        return obstore;
      });
}

}  // namespace

bool is_obstore_store(PyObject* object) {
  Ref classes = store_classes();
  if (!classes) return false;
  for (const char* class_name : kStoreClasses) {
    if (is_instance(object, classes, class_name)) return true;
  }
  return false;
}

std::shared_ptr<tavrin::object_store::ObjectStore> make_obstore_store(PyObject* store) {
  if (!is_obstore_store(store)) raise_error(PyExc_TypeError, "not an obstore store handle");
  Ref obstore = check(PyImport_ImportModule("obstore"));
  Ref exceptions = check(PyImport_ImportModule("obstore.exceptions"));
  Obstore py;
  py.store = Ref::borrow(store);
  py.get = attribute(obstore, "get");
  py.get_range = attribute(obstore, "get_range");
  py.get_ranges = attribute(obstore, "get_ranges");
  py.put = attribute(obstore, "put");
  py.head = attribute(obstore, "head");
  py.list = attribute(obstore, "list");
  py.list_with_delimiter = attribute(obstore, "list_with_delimiter");
  py.delete_ = attribute(obstore, "delete");
  py.not_found_error = attribute(exceptions, "NotFoundError");
  py.already_exists_error = attribute(exceptions, "AlreadyExistsError");
  py.invalid_path_error = attribute(exceptions, "InvalidPathError");
  py.not_supported_error = attribute(exceptions, "NotSupportedError");
  py.precondition_error = attribute(exceptions, "PreconditionError");
  const bool memory = is_instance(store, store_classes(), "MemoryStore");
  fork_state();  // counts every fork from now on
  auto client = std::make_shared<ObstoreStore>(std::move(py), memory);
  if (std::shared_ptr<os::ObjectStore> local = local_store_of(store, client)) return local;
  return client;
}

}  // namespace zerlo::python
