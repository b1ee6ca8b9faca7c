#pragma once

// The object-store client over the store handles of the Python library obstore.

#include <Python.h>

#include <memory>
#include <string_view>

#include "tavrin/object_store/object_store.hpp"

namespace zerlo::python {

// Whether `object` is an obstore store handle: an instance of one of obstore's store classes
// S3Store, GCSStore, AzureStore, HTTPStore, LocalStore or MemoryStore (those of obstore.store
// derive from them; a prefixed store is one of them built with a prefix). False when obstore
// has not been imported, since then no object can be one; obstore is never imported here.
// Needs the interpreter lock; throws PyErrSet when a Python call fails.
bool is_obstore_store(PyObject* object);

// The object-store client serving the obstore store handle `store` (TypeError, as PyErrSet,
// unless is_obstore_store holds). It keeps a reference to the handle and reaches the objects
// through obstore's synchronous functions; credentials, endpoints and any prefix are the
// handle's. Needs the interpreter lock; throws PyErrSet when obstore cannot be loaded.
//
// A LocalStore handle whose directory can be told is served instead by the local store of that
// directory (tavrin::object_store::LocalStore), as a store opened by path is. The directory is
// proven once per handle and kept with it (local_handle_proof.hpp says what proves it and how):
// the one its prefix names now (the filesystem root for none, a relative one against the
// working directory of now). Where the user may write it, an empty file made there decides
// (where the file system has no room for it, the store reads and proves the directory at its
// first write: deferred_proof_store.hpp); where the user may only read it, its metadata file. Where no proof is kept, in a forked child
// of a process that used obstore, an absolute prefix is taken as it resolves and a relative one
// cannot be told. A handle whose directory cannot be told is proven again at its next opening.
// Everything below is of the client of every other handle.
//
// Its operations may be called from any thread, with or without the interpreter lock. Each
// takes the lock (PyGILState_Ensure) around its own Python calls only and gives it back
// before returning; obstore itself lets the lock go while it waits on the network.
//
// Lock rule: an operation (and dropping the last reference to the client) may run only while
// its thread holds no lock that a thread holding the interpreter lock may wait for, or the two
// threads deadlock. The binding takes the store's short mutexes (catalogue, pending
// attributes, pruning index) with the interpreter lock held, so none of them may be held
// across a call; the per-file reader-writer locks, which no thread holding the interpreter
// lock waits for, may be.
//
// Absent objects: obstore's not-found errors become Error::Kind::NotFound for get, get_range,
// get_ranges, head and delete_object, except when the store answers that the bucket or
// container itself does not exist; for puts, uploads and listings every failure is Generic.
// obstore's already-exists and invalid-path errors keep their kinds (put_if_absent is a put
// with mode "create", whose refusal is AlreadyExists); every other ordinary exception is
// Generic with the exception's text. obstore deletes absent objects silently, so
// delete_object asks for the object's head first.
//
// A multipart upload streams its parts, as they come, into one call of obstore's put with an
// iterator (see obstore_upload.hpp), which uploads them in chunks of the array files' part
// size, as many at once as the array files' writer sends; memory holds a few parts, never the
// object. Its operations must be called without the interpreter lock.
// An exception that is not ordinary (KeyboardInterrupt, SystemExit), raised by obstore or
// while its error is formatted, is thrown on as CarriedError, for the binding function to
// raise as itself.
//
// Every entry into Python passes the interpreter gate (interpreter_gate.hpp): once the exit
// hook has run, every operation fails at once with Error (Generic) "obstore store
// unavailable: the Python interpreter is exiting" without touching Python, and dropping the
// client leaks its references instead of releasing them.
//
// Forked children: obstore's client runtime does not survive fork(), and a child that makes
// requests through it may hang there and disturb the parent. In a forked child every
// operation fails at once with Error (Generic), without touching the handle or Python. When
// the handle is not a MemoryStore: kObstoreInherited when the client was made in an ancestor
// process, else kObstoreForked when a client of an ancestor made a request. Else, on any
// handle, kObstoreForkedMidRequest when a request of a client was in flight in another thread
// of an ancestor at its fork. A client made in an ancestor is dropped there by leaking its
// references.
std::shared_ptr<tavrin::object_store::ObjectStore> make_obstore_store(PyObject* store);

// The text of the client's failures once the interpreter is exiting.
inline constexpr std::string_view kObstoreExiting =
    "obstore store unavailable: the Python interpreter is exiting";

// The texts of the client's refusals in a forked child.
inline constexpr std::string_view kObstoreInherited =
    "this store object's obstore handle was inherited across fork(); obstore cannot make "
    "requests in a forked child: open the store in a process started with the 'spawn' or "
    "'forkserver' method, or use a local path";
inline constexpr std::string_view kObstoreForked =
    "obstore cannot make requests in a process forked from one that used it: open the store in "
    "a process started with the 'spawn' or 'forkserver' method, or use a local path";
inline constexpr std::string_view kObstoreForkedMidRequest =
    "obstore cannot make requests in a process forked while another thread was inside one: "
    "fork while no thread is inside a call on a store on an obstore handle";

}  // namespace zerlo::python
