#pragma once

// The store of a LocalStore handle whose directory could not be proven for writing at the
// opening, for want of room there for the proof's empty file (see local_handle_proof.hpp).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/fork_reset.hpp"
#include "tavrin/object_store/object_store.hpp"

namespace zerlo::python {

// Reads go to `reads` (the local store of the directory, where its metadata file proved it for
// reading; obstore's client otherwise) until a proof for writing succeeds. Every write, the
// writers' lock and the removal of abandoned files included, first makes that proof (`prove`,
// which gives the store that serves every request from then on: the directory's local store,
// or obstore's client where the handle provably writes another directory) and fails with the
// proof's error, storing nothing, until one succeeds. So nothing is stored without the proof,
// and a pass that could not make it fails before it takes the writers' lock. Version tags are
// compared as the store serving reads compares them (`reads`, then the proven store), so that a
// directory read here takes a tag an earlier build recorded as a path object does. A store read
// through one client and written through the other finds its metadata file's version told
// differently, and its pass is refused as behind another store object's.
class DeferredProofStore final : public tavrin::object_store::ObjectStore {
 public:
  using Store = std::shared_ptr<tavrin::object_store::ObjectStore>;
  // Throws what the proof throws; called without the writers' lock, from any thread.
  using Prove = std::function<Store()>;

  DeferredProofStore(Store reads, Prove prove)
      : reads_(std::move(reads)), prove_(std::move(prove)) {}

  // The store proven for writing, the proof made now where none succeeded yet; throws what the
  // proof throws. For a caller that must know the directory it writes before its first write
  // (`create`, which syncs a local directory and its parents before it writes there).
  Store proven_store() { return proven(); }

  tavrin::Bytes get(const std::string& path) override { return current()->get(path); }
  tavrin::Bytes get_range(const std::string& path, uint64_t start, uint64_t end) override {
    return current()->get_range(path, start, end);
  }
  std::vector<tavrin::Bytes> get_ranges(
      const std::string& path, std::span<const tavrin::object_store::ByteRange> ranges) override {
    return current()->get_ranges(path, ranges);
  }
  tavrin::object_store::ObjectMeta head(const std::string& path) override {
    return current()->head(path);
  }
  tavrin::object_store::ObjectVersion head_version(const std::string& path) override {
    return current()->head_version(path);
  }
  std::pair<tavrin::Bytes, tavrin::object_store::ObjectVersion> get_versioned(
      const std::string& path) override {
    return current()->get_versioned(path);
  }
  // Tags are told apart as the store that gave them tells them: the one that serves reads now.
  bool same_version(const std::string& known, const std::string& now) const override {
    return current()->same_version(known, now);
  }
  tavrin::Bytes get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                                     const std::string& tag) override {
    return current()->get_range_of_version(path, start, end, tag);
  }
  std::vector<tavrin::object_store::ObjectMeta> list(const std::string& prefix) override {
    return current()->list(prefix);
  }
  tavrin::object_store::ListResult list_with_delimiter(const std::string& prefix) override {
    return current()->list_with_delimiter(prefix);
  }

  void put(const std::string& path, tavrin::Bytes data) override {
    proven()->put(path, std::move(data));
  }
  void put_if_absent(const std::string& path, tavrin::Bytes data) override {
    proven()->put_if_absent(path, std::move(data));
  }
  std::string put_if_version(const std::string& path, tavrin::Bytes data,
                             const std::optional<std::string>& expected) override {
    return proven()->put_if_version(path, std::move(data), expected);
  }
  std::unique_ptr<tavrin::object_store::WritersLock> lock_writers(
      const std::string& path) override {
    return proven()->lock_writers(path);
  }
  void remove_abandoned_temporaries(const std::string& prefix,
                                    const tavrin::object_store::AbandonedFiles& files) override {
    proven()->remove_abandoned_temporaries(prefix, files);
  }
  void delete_object(const std::string& path) override { proven()->delete_object(path); }
  std::unique_ptr<tavrin::object_store::MultipartUpload> create_multipart(
      const std::string& path) override {
    return proven()->create_multipart(path);
  }
  std::unique_ptr<tavrin::object_store::MultipartUpload> create_multipart_if_absent(
      const std::string& path) override {
    return proven()->create_multipart_if_absent(path);
  }

 private:
  // The store that serves reads now.
  Store current() const {
    std::lock_guard lock(mutex_);
    return proven_ ? proven_ : reads_;
  }
  // The store proven for writing, the proof made first where none succeeded yet (not under the
  // mutex: it makes a request). Of two proofs made at once, the first to succeed is kept.
  Store proven() {
    {
      std::lock_guard lock(mutex_);
      if (proven_) return proven_;
    }
    Store found = prove_();
    std::lock_guard lock(mutex_);
    if (!proven_) proven_ = std::move(found);
    return proven_;
  }

  const Store reads_;
  const Prove prove_;
  mutable std::mutex mutex_;  // guards proven_; held for no call
  Store proven_;
  tavrin::ForkReset fork_reset_{[this] { std::construct_at(&mutex_); }};
};

}  // namespace zerlo::python
