#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/bytes.hpp"
#include "tavrin/error.hpp"
#include "tavrin/fork_reset.hpp"
#include "tavrin/object_store/object_store.hpp"

namespace tavrin {

// One upload of one object in progress: write_chunk any number of times with the bytes of
// the object in order, then complete() once. The object is created or replaced, whole,
// only when complete() succeeds; a writer destroyed before that leaves the object at the
// path as it was. A writer has one owner and is driven by one thread at a time.
class MultipartWriter {
 public:
  virtual ~MultipartWriter() = default;

  // Appends `data` to the object. An empty buffer changes nothing.
  virtual void write_chunk(Bytes data) = 0;
  // Stores the object. The writer is finished afterwards, whether this succeeds or fails.
  virtual void complete() = 0;
};

// One stored object of the array-file package. Shared by any number of owners and
// threads; its operations keep no per-call state in it. Every failure is
// error::Error::Storage carrying the object store's error text.
class Storage {
 public:
  virtual ~Storage() = default;

  // The bytes [start, end) of the object.
  virtual Bytes read_range(uint64_t start, uint64_t end) const = 0;
  // Stores `data` as the whole object, replacing any object at the path.
  virtual void write(Bytes data) const = 0;
  // Stores `data` as a new object: when an object is there already, fails with
  // object_store::Error of kind AlreadyExists and leaves it unchanged.
  virtual void write_if_absent(Bytes data) const = 0;
  // Stores `data` as the whole object only while the object there is still the version
  // `expected` names (none: only while there is none; an empty tag, of a storage that tells no
  // versions apart: whatever is there), and returns the new version's tag (empty when none is
  // told). Otherwise fails with Error::Storage "object {path} was replaced since it was opened;
  // open it again" and leaves the object there.
  virtual std::string write_if_version(Bytes data,
                                       const std::optional<std::string>& expected) const = 0;
  // The object's length in bytes; fails when there is no object.
  virtual uint64_t size() const = 0;
  // Fails with Error::Storage "object {path} was replaced since it was opened; open it again"
  // when the object the first size() found is no longer there (removed or replaced); other
  // failures of the check are errors too. Storages that tell no versions apart pass.
  virtual void check_unchanged() const {}
  // The version tag of the object the first size() found; empty before it, and on storages
  // that tell no versions apart.
  virtual std::string version_tag() const { return {}; }
  // A new upload of the object. Never fails.
  virtual std::unique_ptr<MultipartWriter> write_multipart() const = 0;
  // A new upload that creates the object: when an object is there already, it fails (in
  // write_chunk or complete) with object_store::Error of kind AlreadyExists and stores
  // nothing. Never fails itself.
  virtual std::unique_ptr<MultipartWriter> write_multipart_if_absent() const = 0;
  // A new upload that replaces the object only while it is still the version `expected` names
  // (an empty tag: whatever is there); otherwise complete() fails as write_if_version() does
  // and stores nothing. An upload that goes up in parts cannot be made conditional on every
  // store: its version is compared by a head request just before the completion, and a write
  // between the two is not seen. Never fails itself.
  virtual std::unique_ptr<MultipartWriter> write_multipart_if_version(
      std::string expected) const = 0;
};

// Error::Storage "object {path} was replaced since it was opened; open it again": what a reader
// meets when another writer replaced or removed an object it opened or listed.
error::Error replaced_since_opened(const std::string& path);

// The Storage of the object at `path` in `store` (a store or a prefix-scoped view). Its first
// size() ties it to the version of the object then stored: from then on size() and
// read_range() answer for that version only, and fail with Error::Storage "object {path} was
// replaced since it was opened; open it again" once another is there or the object is gone
// (on stores that tell versions apart), so that no bytes of one version are read at offsets
// found in another.
class ObjectStoreBackend final : public Storage {
 public:
  ObjectStoreBackend(std::string path, std::shared_ptr<object_store::ObjectStore> store)
      : path(std::move(path)), store(std::move(store)) {}
  // A copy names the same object, tied to no version yet.
  ObjectStoreBackend(const ObjectStoreBackend& other) : path(other.path), store(other.store) {}

  Bytes read_range(uint64_t start, uint64_t end) const override;
  void write(Bytes data) const override;
  void write_if_absent(Bytes data) const override;
  std::string write_if_version(Bytes data,
                               const std::optional<std::string>& expected) const override;
  uint64_t size() const override;
  void check_unchanged() const override;
  std::string version_tag() const override { return known_tag(); }
  std::unique_ptr<MultipartWriter> write_multipart() const override;
  std::unique_ptr<MultipartWriter> write_multipart_if_absent() const override;
  std::unique_ptr<MultipartWriter> write_multipart_if_version(std::string expected) const override;

  std::string path;
  std::shared_ptr<object_store::ObjectStore> store;

 private:
  // The version tag the first size() found; empty when none yet, or none told.
  std::string known_tag() const;
  // After a failed read of the version `tag` (empty: none known): throws the replaced error
  // when the object is gone or another version is there, and returns otherwise.
  void gone_since_opened(const std::string& tag) const;

  // The version tag the first size() found (set once, before the storage is shared).
  mutable std::mutex mu_;
  mutable std::optional<std::string> tag_;
  // In a child forked while a thread of the parent held mu_, it is free again.
  ForkReset fork_reset_{[this] { std::construct_at(&mu_); }};
};

// The buffered upload writer of ObjectStoreBackend. Bytes collect in a buffer of
// kBufferCapacity; a total below it reaches the store as one put at complete(). Once the
// total reaches it, a multipart upload starts and the bytes go up in parts of
// kBufferCapacity (the last one shorter), each on its own thread, at most kMaxPartsInFlight
// at a time; write_chunk waits while that many are pending. Memory held: the buffer plus
// the parts in flight. A part whose thread cannot start for want of memory is Error::Io of
// ENOMEM "cannot start a thread for the upload of part {n} ({size} bytes) of {path}: {the
// system's text}". Its condition says what it may replace: anything (kReplace); nothing,
// the object being stored only where there is none (kCreate: the store's put_if_absent or
// create_multipart_if_absent); or only the version `expected` names (kIfVersion: the store's
// put_if_version, or a head request just before the completion of an upload in parts).
class ObjectStoreMultipart final : public MultipartWriter {
 public:
  static constexpr size_t kBufferCapacity = 8 * 1024 * 1024;
  static constexpr size_t kMaxPartsInFlight = 8;

  enum class Condition : uint8_t { kReplace, kCreate, kIfVersion };

  ObjectStoreMultipart(std::string path, std::shared_ptr<object_store::ObjectStore> store,
                       Condition condition = Condition::kReplace, std::string expected = {});
  // Waits for the parts in flight, then abandons an unfinished upload.
  ~ObjectStoreMultipart() override;

  void write_chunk(Bytes data) override;
  void complete() override;

 private:
  void start_part(Bytes part);
  // Waits for the oldest part in flight.
  void finish_oldest_part();
  void wait_all_parts() noexcept;
  void check_open() const;
  // Changed unless the object is the version expected_ names.
  void check_version() const;

  std::string path_;
  std::shared_ptr<object_store::ObjectStore> store_;
  Condition condition_;
  std::string expected_;
  std::vector<uint8_t> buffer_;
  std::unique_ptr<object_store::MultipartUpload> upload_;  // after store_: destroyed first
  std::deque<std::future<void>> in_flight_;
  uint32_t next_part_ = 0;
  bool finished_ = false;
};

}  // namespace tavrin
