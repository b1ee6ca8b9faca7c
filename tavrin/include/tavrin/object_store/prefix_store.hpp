#pragma once

#include <memory>
#include <string>

#include "tavrin/object_store/object_store.hpp"

namespace tavrin::object_store {

// A view of another store scoped to a prefix: the path p of the view is the path
// "{prefix}/p" of the inner store, listings report paths relative to the prefix, and
// nothing outside the prefix can be reached through the view. Errors are the inner
// store's.
class PrefixStore final : public ObjectStore {
 public:
  // `prefix` must be a valid, non-empty object path (InvalidPath otherwise).
  PrefixStore(std::shared_ptr<ObjectStore> inner, std::string prefix);

  const std::string& prefix() const { return prefix_; }

  Bytes get(const std::string& path) override;
  Bytes get_range(const std::string& path, uint64_t start, uint64_t end) override;
  std::vector<Bytes> get_ranges(const std::string& path,
                                std::span<const ByteRange> ranges) override;
  void put(const std::string& path, Bytes data) override;
  void put_if_absent(const std::string& path, Bytes data) override;
  ObjectMeta head(const std::string& path) override;
  ObjectVersion head_version(const std::string& path) override;
  std::pair<Bytes, ObjectVersion> get_versioned(const std::string& path) override;
  std::string put_if_version(const std::string& path, Bytes data,
                             const std::optional<std::string>& expected) override;
  Bytes get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                             const std::string& tag) override;
  bool same_version(const std::string& known, const std::string& now) const override;
  std::vector<ObjectMeta> list(const std::string& prefix) override;
  ListResult list_with_delimiter(const std::string& prefix) override;
  void delete_object(const std::string& path) override;
  std::unique_ptr<MultipartUpload> create_multipart(const std::string& path) override;
  std::unique_ptr<MultipartUpload> create_multipart_if_absent(const std::string& path) override;
  std::unique_ptr<WritersLock> lock_writers(const std::string& path) override;
  void remove_abandoned_temporaries(const std::string& prefix,
                                    const AbandonedFiles& files) override;

 private:
  // The inner path of a path of the view, after validating it.
  std::string full_path(const std::string& path) const;
  std::string full_prefix(const std::string& prefix) const;
  // A path reported by the inner store, made relative to the prefix.
  std::string strip(const std::string& inner_path) const;

  std::shared_ptr<ObjectStore> inner_;
  std::string prefix_;
};

}  // namespace tavrin::object_store
