#pragma once

// What the obstore adaptor does itself in the directory of an obstore LocalStore handle, which
// obstore does not: the writers' lock that stores opened by path take there, syncing what it
// stores, and removing the staging files of writers that died.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/object_store/local_store.hpp"

namespace zerlo::python {

// The directory of the objects of a LocalStore handle (the object "a/b" is the file
// "{root}/a/b"). Touches no Python; safe to call from several threads at once.
class ObstoreLocalDirectory {
 public:
  // The directory `root` (resolved to its canonical form). Throws tavrin::object_store::Error
  // (Generic) when it is no directory.
  explicit ObstoreLocalDirectory(const std::filesystem::path& root);

  // The writers' lock of the directory of `path`: the very lock a store opened on that
  // directory by path takes (see tavrin::object_store::LocalStore::lock_writers).
  std::unique_ptr<tavrin::object_store::WritersLock> lock_writers(const std::string& path);
  // The lock that the conditional puts of a store opened by path hold in the directory of
  // `path`, for a conditional put made through obstore there; null when the calling thread
  // holds the writers' lock there (see tavrin::object_store::LocalStore::lock_conditional_puts).
  std::unique_ptr<tavrin::object_store::WritersLock> lock_conditional_puts(const std::string& path);

  // What to flush to disk once an object is stored: its file, and the directories that hold
  // its name (its own, and each one the put makes, with the one that holds the highest of them).
  struct ToSync {
    std::filesystem::path file;
    std::vector<std::filesystem::path> dirs;
  };
  // Made just before the object `path` is stored (a directory missing then is made by the put).
  ToSync to_sync(const std::string& path) const;
  // Flushes what `to_sync` names, once the object `path` is stored, so that it survives a power
  // loss. Allocates nothing unless it fails: it then throws tavrin::object_store::Error
  // (Generic) "cannot flush object {path}: ..." (or "... the directory of object ...").
  static void sync(const ToSync& to_sync, const std::string& path);

  // Removes the temporary and staging files that writers which died left in the directory of
  // the objects under `prefix`, as a store opened there by path does
  // (tavrin::object_store::LocalStore::remove_abandoned_temporaries). Only for a caller that
  // holds the writers' lock.
  void remove_abandoned_temporaries(const std::string& prefix,
                                    const tavrin::object_store::AbandonedFiles& files);

  const std::filesystem::path& root() const { return local_->root(); }

 private:
  std::shared_ptr<tavrin::object_store::LocalStore> local_;
};

}  // namespace zerlo::python
