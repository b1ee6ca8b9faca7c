#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zerlo/pruning/column_key.hpp"
#include "zerlo/pruning/format.hpp"
#include "zerlo/sync/mutexed.hpp"

namespace zerlo::pruning {

// The decoded footer of one version of "pruning.idx", its column directory searchable by key
// in logarithmic time. Never changes once made, so that queries share it without a lock.
class IndexDirectory {
 public:
  // `object_size` and `tag`: the size and version tag of the object the footer was read from
  // (the tag empty where the store tells none). Throws std::bad_alloc when memory cannot hold
  // the key order.
  IndexDirectory(IndexFooter footer, uint64_t object_size, std::string tag);

  const IndexFooter& footer() const { return footer_; }
  uint64_t object_size() const { return object_size_; }
  const std::string& tag() const { return tag_; }
  // The first entry of the directory whose key equals `key`, or null.
  const ColumnDirEntry* find(const ColumnKey& key) const;

 private:
  IndexFooter footer_;
  uint64_t object_size_;
  std::string tag_;
  // Positions in footer_.columns, ordered by key and, for equal keys, by position.
  std::vector<size_t> by_key_;
};

// The directory of the stored index version a store object last read and accepted, kept
// while that version is the one stored: a query then reads no footer. The lock is held only
// to take or replace the pointer, never across I/O; a directory replaced or cleared is freed
// once the last query using it is done.
class DirectoryCache {
 public:
  // The kept directory when it was read from the version `tag` of `size` bytes; null
  // otherwise, and always for an empty tag (a store that tells no versions apart).
  std::shared_ptr<const IndexDirectory> find(const std::string& tag, uint64_t size);
  // Keeps `directory` in place of the one kept; one of an empty tag is not kept.
  void keep(std::shared_ptr<const IndexDirectory> directory);
  // Gives the kept directory back.
  void clear();

 private:
  sync::Mutexed<std::shared_ptr<const IndexDirectory>> kept_;
};

}  // namespace zerlo::pruning
