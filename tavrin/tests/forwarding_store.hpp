/*
 * Hands each store request to a shared inner store, first calling before_request with the
 * request's path and whether it writes, so a test can derive from it and fail or observe just the
 * requests it cares about. The hook is called for every read, write, listing, delete and multipart
 * creation. Taking the writers' lock, removing abandoned temporaries and comparing version tags go
 * straight to the inner store without it. Because the hook runs first, any exception it throws
 * leaves the inner store untouched.
 */
#pragma once

// An object store that hands every request to an inner store, for tests whose store changes
// one or two requests: derive from it and override only those.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/object_store/object_store.hpp"

namespace tavrin::testing {

class ForwardingStore : public tavrin::object_store::ObjectStore {
 public:
  using ObjectStore = tavrin::object_store::ObjectStore;
  using ByteRange = tavrin::object_store::ByteRange;
  using ObjectMeta = tavrin::object_store::ObjectMeta;
  using ObjectVersion = tavrin::object_store::ObjectVersion;
  using ListResult = tavrin::object_store::ListResult;
  using MultipartUpload = tavrin::object_store::MultipartUpload;
  using WritersLock = tavrin::object_store::WritersLock;

  // The inner store is shared, so the test that built it can still inspect it after handing it
  // over.
  explicit ForwardingStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  // Reads, heads and ranged reads all report writes as false; a hook can tell them apart only by
  // path.
  tavrin::Bytes get(const std::string& path) override {
    before_request(path, false);
    return inner_->get(path);
  }
  tavrin::Bytes get_range(const std::string& path, uint64_t start, uint64_t end) override {
    before_request(path, false);
    return inner_->get_range(path, start, end);
  }
  std::vector<tavrin::Bytes> get_ranges(const std::string& path,
                                        std::span<const ByteRange> ranges) override {
    before_request(path, false);
    return inner_->get_ranges(path, ranges);
  }
  // Data is moved on only after the hook returns, so a throwing hook stores nothing.
  void put(const std::string& path, tavrin::Bytes data) override {
    before_request(path, true);
    inner_->put(path, std::move(data));
  }
  void put_if_absent(const std::string& path, tavrin::Bytes data) override {
    before_request(path, true);
    inner_->put_if_absent(path, std::move(data));
  }
  std::string put_if_version(const std::string& path, tavrin::Bytes data,
                             const std::optional<std::string>& expected) override {
    before_request(path, true);
    return inner_->put_if_version(path, std::move(data), expected);
  }
  // No hook here, so a derived store cannot make taking the lock fail.
  std::unique_ptr<WritersLock> lock_writers(const std::string& path) override {
    return inner_->lock_writers(path);
  }
  void remove_abandoned_temporaries(const std::string& prefix,
                                    const object_store::AbandonedFiles& files) override {
    inner_->remove_abandoned_temporaries(prefix, files);
  }
  ObjectMeta head(const std::string& path) override {
    before_request(path, false);
    return inner_->head(path);
  }
  ObjectVersion head_version(const std::string& path) override {
    before_request(path, false);
    return inner_->head_version(path);
  }
  tavrin::Bytes get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                                     const std::string& tag) override {
    before_request(path, false);
    return inner_->get_range_of_version(path, start, end, tag);
  }
  // Only compares two tags and touches no object, so it neither has a path to report nor calls the
  // hook.
  bool same_version(const std::string& known, const std::string& now) const override {
    return inner_->same_version(known, now);
  }
  // Listings report their prefix where other requests report a path.
  std::vector<ObjectMeta> list(const std::string& prefix) override {
    before_request(prefix, false);
    return inner_->list(prefix);
  }
  ListResult list_with_delimiter(const std::string& prefix) override {
    before_request(prefix, false);
    return inner_->list_with_delimiter(prefix);
  }
  void delete_object(const std::string& path) override {
    before_request(path, true);
    inner_->delete_object(path);
  }
  // Only creating the upload passes the hook; parts sent through the returned object go to the
  // inner store's upload directly.
  std::unique_ptr<MultipartUpload> create_multipart(const std::string& path) override {
    before_request(path, true);
    return inner_->create_multipart(path);
  }
  std::unique_ptr<MultipartUpload> create_multipart_if_absent(const std::string& path) override {
    before_request(path, true);
    return inner_->create_multipart_if_absent(path);
  }

 protected:
  // Runs before every request handed on (not before taking the writers' lock), with its path
  // (a listing's prefix) and whether it writes; a failure it throws is the request's, and
  // nothing is handed on. Does nothing here.
  virtual void before_request(const std::string& path, bool writes) {
    // Casts keep the unused parameters from drawing warnings in this empty default.
    static_cast<void>(path);
    static_cast<void>(writes);
  }

  // Lets a derived store reach the inner store without passing its own hook again.
  ObjectStore& inner_store() const { return *inner_; }

 private:
  std::shared_ptr<ObjectStore> inner_;
};

}  // namespace tavrin::testing
