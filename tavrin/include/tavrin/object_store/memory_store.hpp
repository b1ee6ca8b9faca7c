#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tavrin/object_store/object_store.hpp"

namespace tavrin::object_store {

// An object store held in memory, for tests. Besides the ObjectStore operations it counts
// the requests it receives and lets a test make requests fail, before they take effect or
// after (a lost answer). It tells versions apart only when made so.
class MemoryStore final : public ObjectStore {
 public:
  // The requests a MemoryStore counts and can fail. The operations of a multipart upload
  // are counted under the upload's path; put_if_absent counts as a Put.
  enum class Op : uint8_t {
    Get,
    GetRange,
    GetRanges,
    Put,
    Head,
    List,
    ListWithDelimiter,
    Delete,
    CreateMultipart,
    PutPart,
    CompleteMultipart,
  };
  static constexpr size_t kOpCount = 11;

  // Called before every request with its kind and path (the prefix for listings); an
  // exception it throws becomes the request's failure and the request changes nothing.
  using FaultHook = std::function<void(Op op, const std::string& path)>;

  MemoryStore() = default;
  // With `tell_versions`, every object stored gets a tag of its own ("1", "2", ...), and
  // head_version, put_if_version and get_range_of_version check them as a versioning store
  // does; put_if_version counts as a Put.
  explicit MemoryStore(bool tell_versions) : tell_versions_(tell_versions) {}

  Bytes get(const std::string& path) override;
  Bytes get_range(const std::string& path, uint64_t start, uint64_t end) override;
  std::vector<Bytes> get_ranges(const std::string& path,
                                std::span<const ByteRange> ranges) override;
  void put(const std::string& path, Bytes data) override;
  void put_if_absent(const std::string& path, Bytes data) override;
  ObjectMeta head(const std::string& path) override;
  std::string put_if_version(const std::string& path, Bytes data,
                             const std::optional<std::string>& expected) override;
  ObjectVersion head_version(const std::string& path) override;
  Bytes get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                             const std::string& tag) override;
  std::vector<ObjectMeta> list(const std::string& prefix) override;
  ListResult list_with_delimiter(const std::string& prefix) override;
  void delete_object(const std::string& path) override;
  std::unique_ptr<MultipartUpload> create_multipart(const std::string& path) override;
  std::unique_ptr<MultipartUpload> create_multipart_if_absent(const std::string& path) override;

  // Number of requests of kind `op` received since construction or the last reset_counts,
  // failed ones included.
  uint64_t count(Op op) const;
  // Sum of count over every kind.
  uint64_t total_count() const;
  void reset_counts();

  // Installs (or, with an empty function, removes) the hook run before every request.
  void set_fault_hook(FaultHook hook);
  // Makes the next request of kind `op` fail with `error`; several calls queue up.
  void fail_next(Op op, Error error);
  // Installs (or removes) the hook run after every Put, Delete and CompleteMultipart request
  // has taken effect: an exception it throws becomes the request's failure, its effect kept,
  // as when the answer of a request the store applied is lost.
  void set_answer_hook(FaultHook hook);

 private:
  class Upload;

  // Counts the request, then raises a queued failure or runs the hook.
  void enter(Op op, const std::string& path);
  // Runs the answer hook of a request that took effect.
  void answer(Op op, const std::string& path);
  void store_object(const std::string& path, Bytes data);
  // Stores `data` where no object is; false when one is. Requires mutex_.
  bool create_object_locked(const std::string& path, Bytes& data);
  // The tag of the object at `path`, which must exist. Requires mutex_.
  std::string tag_locked(const std::string& path) const;

  const bool tell_versions_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, Bytes> objects_;
  // The generation of each object: a store counter taken when it was stored.
  std::map<std::string, uint64_t> generations_;
  uint64_t stored_ = 0;

  std::array<std::atomic<uint64_t>, kOpCount> counts_{};

  std::mutex fault_mutex_;
  // Shared, so that a request takes the hook without allocating: the failures a test injects
  // come from the code under test, never from the store's own bookkeeping.
  std::shared_ptr<const FaultHook> hook_;
  std::shared_ptr<const FaultHook> answer_hook_;
  std::deque<std::pair<Op, Error>> queued_failures_;
};

}  // namespace tavrin::object_store
