#include "local_handle_proof.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "carried_error.hpp"
#include "runtime.hpp"
#include "zerlo/meta/persist.hpp"

namespace zerlo::python {

namespace {

namespace os = tavrin::object_store;

// The e-tag obstore's LocalStore gives the file `st` describes: its inode, modification time in
// microseconds since the epoch and size, in lowercase hex, quoted. A time before the epoch is
// rendered as 0, as obstore renders it; a later one in full, however far in the future.
std::string obstore_local_tag(const struct stat& st) {
  unsigned __int128 micros = 0;
  if (st.st_mtim.tv_sec >= 0) {
    micros = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000U +
             static_cast<unsigned __int128>(st.st_mtim.tv_nsec / 1000);
  }
  char digits[33];
  char* start = std::end(digits);
  do {
    *--start = "0123456789abcdef"[static_cast<unsigned>(micros & 0xf)];
    micros >>= 4;
  } while (micros != 0);
  char tag[96];
  std::snprintf(tag, sizeof tag, "\"%llx-%.*s-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<int>(std::end(digits) - start), start,
                static_cast<unsigned long long>(st.st_size));
  return tag;
}

// Whether two looks at a file saw it unchanged: its inode, size, times and links (a link made or
// removed meanwhile changes its status time).
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_nlink == b.st_nlink && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// What one comparison of a file of a directory with the object of its name through a handle
// found.
enum class Compared : uint8_t {
  // The handle's object is the directory's file: the handle reads the directory.
  Same,
  // The file stayed as it was while the handle answered with another object, or none: the
  // handle reads another directory.
  Other,
  // The directory holds no regular file of that name.
  Absent,
  // The file has other links than the directory's name of it (a hard-linked copy of the
  // directory holds the very file): the handle may answer with it from another directory.
  Shared,
  // The file was replaced, removed or linked meanwhile (another writer's pass), or was seen with
  // no link at all (a look made while a pass renamed a new file over it): nothing is proven.
  Moved,
  // The handle's request failed otherwise: nothing can be proven.
  Failed,
};

// Compares the regular file `name` of `dir`, which must be its only link, with the object `name`
// of the handle: the file looked at before and after a head request through the handle, so that
// another writer's replacement meanwhile is never taken for another directory. A look by name
// that meets a rename over the file can answer the replaced file, with no link left: that look
// saw the file move, and proves nothing either way.
Compared compare_file(const HeadRequest& head, const std::filesystem::path& dir,
                      const std::string& name, bool raise_failure) {
  const std::filesystem::path file = dir / name;
  struct stat before;
  if (::stat(file.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return Compared::Absent;
  if (before.st_nlink == 0) return Compared::Moved;
  if (before.st_nlink != 1) return Compared::Shared;
  const HeadAnswer answer = head(name, raise_failure);
  if (answer.kind == HeadAnswer::Kind::Failed) return Compared::Failed;
  struct stat after;
  if (::stat(file.c_str(), &after) != 0 || !same_file(before, after)) return Compared::Moved;
  const bool same =
      answer.kind == HeadAnswer::Kind::Found && answer.e_tag == obstore_local_tag(before);
  return same ? Compared::Same : Compared::Other;
}

// What one look at the candidate directory found.
enum class Proof : uint8_t {
  // The handle writes the directory.
  Same,
  // The handle writes another directory.
  Other,
  // Another writer's pass disturbed the look: nothing is proven.
  Moved,
  // The user may only read the directory, and it holds no file that can prove it.
  Untold,
};

// A writer's look: the empty file made in the directory decides (see the header). Its name is
// one that no pass removes, so that nothing needs to be held while it lives; only a removal of
// abandoned scratch files between its creation and its lock (where the file system cannot lock
// it before naming it) makes the look Moved. Throws LocalStore::NoRoom where the file system
// has no room for it.
Proof look_as_writer(os::LocalStore& local, const HeadRequest& head) {
  const os::LocalStore::ScratchFile scratch = local.make_scratch_file();
  switch (compare_file(head, local.root(), scratch.name(), true)) {
    case Compared::Same:
      return Proof::Same;
    case Compared::Other:
      return Proof::Other;
    default:
      return Proof::Moved;  // removed, replaced or linked meanwhile
  }
}

// A reader's look: the first metadata file the directory holds, where it is the handle's object
// of its name and this directory's alone.
Proof look_as_reader(const os::LocalStore& local, const HeadRequest& head) {
  for (const meta::persist::MetaFileCandidate& c : meta::persist::META_FILE_CANDIDATES) {
    const std::string name(meta::persist::meta_file_name(c.format, c.compression));
    switch (compare_file(head, local.root(), name, false)) {
      case Compared::Same:
        return Proof::Same;
      case Compared::Moved:
        return Proof::Moved;
      case Compared::Absent:
        continue;
      default:
        return Proof::Untold;  // another directory's, linked elsewhere too, or a failed request
    }
  }
  return Proof::Untold;
}

// Whether the user may make a file in `dir` (write and search permission, on a file system
// mounted writable).
bool may_write(const std::filesystem::path& dir) {
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// How long a proof looks again at a directory whose looks other writers disturb.
constexpr std::chrono::seconds kProofPatience{5};
// The longest pause between two such looks.
constexpr std::chrono::milliseconds kMaxProofPause{50};

}  // namespace

HandleDir prove_handle_dir(os::LocalStore& local, const HeadRequest& head, bool for_writing) {
  const bool writer = may_write(local.root());
  if (writer) local.remove_abandoned_scratch_files();
  bool no_room = false;  // the writer's file could not be made: the reader's look decides
  const auto deadline = std::chrono::steady_clock::now() + kProofPatience;
  // Gives up only after a second disturbed look: a first look stalled past the deadline (a
  // request held, the process stopped) tells nothing of the writers that disturb this directory.
  bool looked_before = false;
  for (std::chrono::milliseconds pause{1};; pause = std::min(2 * pause, kMaxProofPause)) {
    Proof found = Proof::Moved;
    if (writer && !no_room) {
      try {
        found = look_as_writer(local, head);
      } catch (const os::LocalStore::NoRoom&) {
        if (for_writing) throw;
        no_room = true;
        continue;
      }
    } else {
      found = look_as_reader(local, head);
    }
    if (found != Proof::Moved) {
      if (no_room) return found == Proof::Same ? HandleDir::ReadsHere : HandleDir::Untold;
      return found == Proof::Same ? HandleDir::Writes : HandleDir::Other;
    }
    if (looked_before && std::chrono::steady_clock::now() >= deadline) {
      throw os::Error::generic("cannot tell the directory of a LocalStore handle: every look at " +
                               local.root().string() + " for " +
                               std::to_string(kProofPatience.count()) +
                               " seconds was disturbed by another writer; open the store again "
                               "once that writer's passes end");
    }
    looked_before = true;
    AllowThreads released;
    std::this_thread::sleep_for(pause);
  }
}

ProvenDirs& ProvenDirs::instance() {
  alignas(ProvenDirs) static std::byte storage[sizeof(ProvenDirs)];
  static ProvenDirs* const instance = ::new (storage) ProvenDirs();
  return *instance;
}

const std::string* ProvenDirs::find(PyObject* handle) const {
  const auto it = dirs_.find(handle);
  return it != dirs_.end() && alive(it->second, handle) ? &it->second.dir : nullptr;
}

void ProvenDirs::keep(PyObject* handle, std::string dir) {
  Ref weak = Ref::steal(PyWeakref_NewRef(handle, nullptr));
  if (!weak) {
    if (!clearable_exception(PyErr_Occurred())) throw PyErrSet{};
    PyErr_Clear();
    return;
  }
  if (dirs_.size() >= sweep_at_) {
    std::erase_if(dirs_, [](const auto& entry) { return !alive(entry.second, entry.first); });
    sweep_at_ = 2 * dirs_.size() + 16;
  }
  dirs_.insert_or_assign(handle, Entry{std::move(weak), std::move(dir)});
}

bool ProvenDirs::alive(const Entry& entry, PyObject* handle) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  if (PyWeakref_GetRef(entry.handle.get(), &target) < 0) PyErr_Clear();
  Py_XDECREF(target);  // compared by address only
  return target == handle;
#else
  return PyWeakref_GetObject(entry.handle.get()) == handle;
#endif
}

}  // namespace zerlo::python
