#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/bytes.hpp"
#include "tavrin/object_store/error.hpp"

namespace tavrin::object_store {

// One stored object as a listing or a head request reports it.
struct ObjectMeta {
  std::string path;
  uint64_t size = 0;

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

// The answer of a listing with a delimiter: the objects directly under the prefix, and the
// paths of the sub-directories ("common prefixes") below it.
struct ListResult {
  std::vector<ObjectMeta> objects;
  std::vector<std::string> common_prefixes;
};

// An object's size, and a tag naming the version of it the store holds: the tag changes
// whenever the object is replaced (an e-tag; locally the file's device, inode number, size,
// modification time and, where the file system keeps one, the inode's generation number, so
// that a file given a freed inode number within one tick of the clock is still another version).
// Empty when the store cannot tell versions apart.
struct ObjectVersion {
  uint64_t size = 0;
  std::string tag;
};

// The bytes [start, end) of an object.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// One multipart upload in progress, from ObjectStore::create_multipart.
//
// Parts are numbered 0, 1, 2, ... and the object becomes their concatenation in number
// order. put_part may be called from several threads at once for different part numbers;
// complete() and abort() are called once, after every put_part has returned. Nothing is
// visible under the path before complete() succeeds. An upload destroyed without a
// successful complete() is aborted: it leaves nothing behind and the object at the path, if
// any, unchanged. The caller keeps the store that made the upload alive until the upload is
// destroyed.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;

  // Hands over the bytes of part `part_number`. A failure may also be reported by a later
  // put_part or by complete().
  virtual void put_part(uint32_t part_number, Bytes data) = 0;
  // Stores the object from parts 0 to n-1 (n = the number of parts given, possibly 0),
  // replacing any object at the path. Fails when a part is missing or failed.
  virtual void complete() = 0;
  // Discards the upload. Never throws.
  virtual void abort() noexcept = 0;
};

// What a removal of abandoned temporary files (ObjectStore::remove_abandoned_temporaries) may
// take in one directory, as the caller that writes there knows it.
struct AbandonedFiles {
  // Whether `name` is an object the caller writes in the directory: a client that stages an
  // object in the file "{name}#{n}" (n decimal) beside it leaves such files too.
  std::function<bool(std::string_view name)> staged;
  // Whether an entry named `name` makes the directory another's (another store's metadata
  // file): nothing there is removed.
  std::function<bool(std::string_view name)> foreign;
};

// A held writers' lock (ObjectStore::lock_writers), released when destroyed.
class WritersLock {
 public:
  virtual ~WritersLock() = default;
};

// The object-store client the whole system speaks to: a store of byte objects under
// '/'-separated paths (see path.hpp). Implementations are shared through std::shared_ptr
// and are safe to call from several threads at once. Every failure throws Error; only
// Error::Kind::NotFound means that the object is absent.
//
// All operations are synchronous: each returns once the store has answered.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The whole object.
  virtual Bytes get(const std::string& path) = 0;
  // Exactly the bytes [start, end) of the object; a range with start > end or end beyond
  // the object's size fails (Generic). An empty range within the object gives no bytes.
  virtual Bytes get_range(const std::string& path, uint64_t start, uint64_t end) = 0;
  // Several ranges of one object in one request: one buffer per range, in request order,
  // each as get_range would return it.
  virtual std::vector<Bytes> get_ranges(const std::string& path,
                                        std::span<const ByteRange> ranges) = 0;
  // Stores `data` as the whole object, replacing any object at the path. Readers see the old
  // object or the new one, never a part of either.
  virtual void put(const std::string& path, Bytes data) = 0;
  // Stores `data` as a new object: when an object is already at the path, fails with
  // AlreadyExists and leaves it unchanged. Of several callers racing to create one path,
  // exactly one succeeds. Readers see no object or the new one whole.
  virtual void put_if_absent(const std::string& path, Bytes data) = 0;
  // Stores `data` as the whole object only while the object there is still the version
  // `expected` names (none: only while there is no object), and returns the new object's
  // version tag (empty when the store tells none). Otherwise Error of kind Changed, and the
  // object there stays. Of several callers expecting one version, at most one succeeds. The
  // default cannot check: it puts (create-only for none expected) and returns an empty tag.
  virtual std::string put_if_version(const std::string& path, Bytes data,
                                     const std::optional<std::string>& expected) {
    if (expected) {
      put(path, std::move(data));
    } else {
      put_if_absent(path, std::move(data));
    }
    return {};
  }
  // Waits until no other holder of the writers' lock of the directory of `path` (in this
  // process or another) has it, and takes it until the guard is destroyed. While the calling
  // thread holds it, its put_if_version calls on that directory run under it instead of
  // waiting for it. Stores that offer no such lock (the default) return null at once.
  virtual std::unique_ptr<WritersLock> lock_writers(const std::string& path) {
    static_cast<void>(path);
    return nullptr;
  }
  // Removes the temporary files that writes to this store left in the directory that holds
  // the objects under `prefix` (the store's top directory for the empty prefix) and never made
  // objects: those of writers that were killed, or failed and could not remove them, each by
  // its full name, and the staging files of the objects `files` names; nothing when the
  // directory is not the caller's by `files`. Only for a caller that holds the writers' lock
  // (lock_writers) of that directory or of one above it; a store that offers the lock takes the
  // directory's own for the removal too, so that no write of another writer is under way there
  // (not even one of a store rooted there that has no metadata file yet). Stores that leave no
  // such files (the default) do nothing.
  virtual void remove_abandoned_temporaries(const std::string& prefix,
                                            const AbandonedFiles& files) {
    static_cast<void>(prefix);
    static_cast<void>(files);
  }
  // The object's path and size.
  virtual ObjectMeta head(const std::string& path) = 0;
  // The object's size and version tag. The default tells no versions apart (an empty tag).
  virtual ObjectVersion head_version(const std::string& path) { return {head(path).size, {}}; }
  // The whole object and a version tag: the tag of those very bytes where the store reads both
  // at once, otherwise (the default) head_version's taken first, so that a replacement between
  // the two gives a tag of another version than the bytes, never the tag of the bytes' own
  // version beside another version's bytes.
  virtual std::pair<Bytes, ObjectVersion> get_versioned(const std::string& path) {
    ObjectVersion version = head_version(path);
    Bytes bytes = get(path);
    return {std::move(bytes), std::move(version)};
  }
  // Whether the tag `known`, which this store gave earlier (remembered, or recorded in a stored
  // object, possibly by an earlier build), names the version the tag `now` names. Every check
  // that an object is still, or again, a known version goes through it (a cache keyed by tags
  // needs none: a miss only reads again). The default: equal tags.
  virtual bool same_version(const std::string& known, const std::string& now) const {
    return known == now;
  }
  // same_version, of tags where none stands for no object: both none, or both tags of one
  // version.
  bool same_version_or_none(const std::optional<std::string>& known,
                            const std::optional<std::string>& now) const {
    return known.has_value() == now.has_value() && (!known || same_version(*known, *now));
  }
  // get_range, of the object only while it is still the version `tag` names: when another
  // version is there, Error of kind Changed and none of its bytes. An empty tag reads
  // whatever version is there, as does the default of a store that tells no versions apart.
  virtual Bytes get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                                     const std::string& tag) {
    static_cast<void>(tag);
    return get_range(path, start, end);
  }
  // Every object under `prefix` at any depth (a prefix matches whole segments: "a" lists
  // "a/x" and "a/b/y", not "ab/x" nor "a" itself), sorted by path. The empty prefix lists
  // the whole store.
  virtual std::vector<ObjectMeta> list(const std::string& prefix) = 0;
  // The objects directly under `prefix` and the sub-directories below it, each sorted by
  // path.
  virtual ListResult list_with_delimiter(const std::string& prefix) = 0;
  // Removes the object; NotFound when there is none.
  virtual void delete_object(const std::string& path) = 0;
  // Starts a multipart upload of the object at `path`.
  virtual std::unique_ptr<MultipartUpload> create_multipart(const std::string& path) = 0;
  // Starts a multipart upload of a new object at `path`: its complete() stores the object
  // only where there is none, and otherwise fails with AlreadyExists and leaves the object
  // there unchanged. The default can only look before the upload starts (AlreadyExists when
  // an object is there then): of two uploads racing to one path, both may then succeed, the
  // later replacing the earlier.
  virtual std::unique_ptr<MultipartUpload> create_multipart_if_absent(const std::string& path);
};

}  // namespace tavrin::object_store
