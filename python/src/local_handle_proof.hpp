#pragma once

// The proof of the directory an obstore LocalStore handle writes, by which zerlo serves such a
// handle with the local store of that directory (its temporary files, syncs, version tags and
// writers' lock) instead of going through obstore.
//
// What it proves: that the directory the handle's prefix names now (symbolic links followed, a
// relative prefix against the working directory of now) is the very directory obstore's handle
// reads and writes, which it resolved when the handle was made. A symbolic link re-pointed or a
// working directory changed since may name another directory that looks the same: a snapshot or
// a block-level clone of the file system, an overlay view, a copy made with `cp -a` or with hard
// links. Such a copy holds files with the original's inode numbers, times and sizes, and
// obstore's e-tag (inode, modification time in microseconds, size) carries no device, so no
// file that the copy may hold proves anything to a user who may write the wrong directory.
//
// How:
// - Where the user may write the candidate directory, an empty file made there for the look
//   decides: a new name (LocalStore::kScratchPrefix and 16 random hex digits), made by zerlo
//   itself (never through obstore; see LocalStore::make_scratch_file), is the handle's object of
//   that name (a head request through obstore, whose e-tag matches the file's stat) only where
//   the handle reads that directory, since no copy, link or snapshot made before can hold it.
//   The file is removed again at once. No pass removes a file of that name, so nothing is held
//   while it lives: the proof takes no lock, and no other writer waits for it. It holds the
//   file's own flock instead, taken before the name appears where the file system can make a
//   file without one, and the file is readable by all; each proof first removes the files of
//   that name whose flock it can have, those that a proof killed meanwhile left, whichever user
//   made them. So a writer's proof costs a listing of the directory, one file made, named and
//   removed and one head request, an existing store's as a new one's.
// - Where the file cannot be made for want of room (no free inode or block, a quota reached),
//   a proof for an opening looks as a reader does (below): a directory proven so is read, not
//   written, until a proof for writing (at the first pass that stores) makes the file; one
//   that nothing proves is read through obstore until then. A proof for writing raises the
//   want of room.
// - Where the user may only read the directory (who cannot write the wrong one), its first
//   metadata file proves it when it is the handle's object of its name and that file is this
//   directory's alone (a regular file with one link, as every metadata file zerlo writes is,
//   being renamed from a new file). Otherwise the directory cannot be told, and the store goes
//   through obstore.
// - Each comparison looks at the file before and after the head request. A look that another
//   writer disturbed (the metadata file replaced by a flush, the empty file removed meanwhile,
//   a file seen with no link because the look met a rename over it) proves nothing either way
//   and is made again, after a pause of 1 ms doubling up to 50 ms without the interpreter lock,
//   for 5 seconds, and at least once more however long the first look took; only an undisturbed
//   look decides. No lock is ever waited for.
// - A proof is kept with the handle (ProvenDirs): later openings on the handle, in this process
//   or in a child forked after the proof, take the directory without a look.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "object.hpp"
#include "tavrin/object_store/local_store.hpp"

namespace zerlo::python {

// What a head request through the handle answered for one object of its directory.
struct HeadAnswer {
  enum class Kind : uint8_t {
    Found,   // the object exists; e_tag is obstore's, if it gave one
    Absent,  // the handle has no object of that name
    Failed,  // the request failed otherwise
  };
  Kind kind = Kind::Absent;
  std::optional<std::string> e_tag;
};

// One head request through the handle for the object `name`. With `raise_failure`, a failure
// other than not-found is thrown as the client throws it instead of answered Failed. Needs the
// interpreter lock; an exception that may not be answered (not ordinary, or a MemoryError)
// goes on as the client's calls let it.
using HeadRequest = std::function<HeadAnswer(const std::string& name, bool raise_failure)>;

// What the proof of a handle's directory found.
enum class HandleDir : uint8_t {
  Writes,     // the handle reads and writes the directory
  Other,      // it provably writes another, or nothing there can prove it (a reader's look)
  ReadsHere,  // no room for the writer's file: the reader's look proved the directory, to read
  Untold,     // no room for the writer's file, and the reader's look proved nothing
};

// Which directory the handle that `head` asks is to `local`'s, proven as the comment above
// says; ReadsHere and Untold only where not `for_writing`. Needs the interpreter lock, and lets
// it go only in its pauses. Throws tavrin::object_store::Error (Generic) "cannot tell the
// directory of a LocalStore handle: every look at {dir} for 5 seconds was disturbed by another
// writer; open the store again once that writer's passes end" where every look for 5 seconds,
// two at least, was disturbed; the local store's error where the user may write the directory
// and the empty file cannot be made (for writing, LocalStore::NoRoom too); and the head
// request's error where that request for the empty file fails.
HandleDir prove_handle_dir(tavrin::object_store::LocalStore& local, const HeadRequest& head,
                           bool for_writing);

// The directories proven for LocalStore handles, used only with the interpreter lock held: by
// the handle's address, with a weak reference that tells whether that handle still lives there.
// A forked child inherits them with its handles.
class ProvenDirs {
 public:
  // The one table, built on first use and never destroyed: its references are never released
  // at exit.
  static ProvenDirs& instance();

  // The directory proven for `handle`, if any; valid until the next keep().
  const std::string* find(PyObject* handle) const;

  // Keeps `dir` as proven for `handle` (a handle that takes no weak reference is proven again
  // at each opening); forgets the entries of handles gone meanwhile. Throws PyErrSet where
  // making the weak reference fails otherwise than as an ordinary exception.
  void keep(PyObject* handle, std::string dir);

 private:
  struct Entry {
    Ref handle;  // a weak reference
    std::string dir;
  };
  static bool alive(const Entry& entry, PyObject* handle);

  ProvenDirs() = default;

  std::unordered_map<PyObject*, Entry> dirs_;
  size_t sweep_at_ = 16;
};

}  // namespace zerlo::python
