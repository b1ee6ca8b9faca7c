/*
 * Exposes an inner object store as if its root were the directory prefix_. Every path or listing
 * prefix a caller passes is validated and joined under prefix_ before the call is forwarded, and
 * listing results come back with prefix_ and its separator cut off again. Reads, writes,
 * conditional writes, multipart uploads, writer locks and cleanup all go through full_path or
 * full_prefix, so the two views differ only in that leading part. The wrapper keeps no state
 * beyond the shared inner store and the prefix.
 */
#include "tavrin/object_store/prefix_store.hpp"

#include "tavrin/object_store/path.hpp"

namespace tavrin::object_store {

PrefixStore::PrefixStore(std::shared_ptr<ObjectStore> inner, std::string prefix)
    : inner_(std::move(inner)), prefix_(std::move(prefix)) {
  // The prefix is checked with the rule for object paths, since every forwarded path begins with
  // it.
  validate_path(prefix_);
}

std::string PrefixStore::full_path(const std::string& path) const {
  validate_path(path);
  return join_path(prefix_, path);
}

std::string PrefixStore::full_prefix(const std::string& prefix) const {
  validate_prefix(prefix);
  // An empty listing prefix means the whole subtree, so it maps to prefix_ itself instead of being
  // joined.
  return prefix.empty() ? prefix_ : join_path(prefix_, prefix);
}

// Undoes full_path on a path reported by the inner store: the path must start with prefix_, then
// '/', then at least one more character. With prefix_ "data", "data/a.bin" gives "a.bin", while
// "data", "data/" and "database/x" all throw.
std::string PrefixStore::strip(const std::string& inner_path) const {
  // Listings of the inner store under "{prefix_}/..." only return paths below it.
  if (inner_path.size() <= prefix_.size() + 1 ||
      inner_path.compare(0, prefix_.size(), prefix_) != 0 || inner_path[prefix_.size()] != '/') {
    throw Error::generic("listing returned " + printable_path(inner_path) + " outside prefix " +
                         prefix_);
  }
  return inner_path.substr(prefix_.size() + 1);
}

Bytes PrefixStore::get(const std::string& path) { return inner_->get(full_path(path)); }

Bytes PrefixStore::get_range(const std::string& path, uint64_t start, uint64_t end) {
  return inner_->get_range(full_path(path), start, end);
}

std::vector<Bytes> PrefixStore::get_ranges(const std::string& path,
                                           std::span<const ByteRange> ranges) {
  return inner_->get_ranges(full_path(path), ranges);
}

void PrefixStore::put(const std::string& path, Bytes data) {
  inner_->put(full_path(path), std::move(data));
}

void PrefixStore::put_if_absent(const std::string& path, Bytes data) {
  inner_->put_if_absent(full_path(path), std::move(data));
}

ObjectVersion PrefixStore::head_version(const std::string& path) {
  return inner_->head_version(full_path(path));
}

std::pair<Bytes, ObjectVersion> PrefixStore::get_versioned(const std::string& path) {
  return inner_->get_versioned(full_path(path));
}

// Version strings are passed through unchanged because they carry no path to prefix.
bool PrefixStore::same_version(const std::string& known, const std::string& now) const {
  return inner_->same_version(known, now);
}

Bytes PrefixStore::get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                                        const std::string& tag) {
  return inner_->get_range_of_version(full_path(path), start, end, tag);
}

std::string PrefixStore::put_if_version(const std::string& path, Bytes data,
                                        const std::optional<std::string>& expected) {
  return inner_->put_if_version(full_path(path), std::move(data), expected);
}

ObjectMeta PrefixStore::head(const std::string& path) {
  ObjectMeta meta = inner_->head(full_path(path));
  // The inner store reports the prefixed path, so it is replaced by the path the caller asked for.
  meta.path = path;
  return meta;
}

std::vector<ObjectMeta> PrefixStore::list(const std::string& prefix) {
  std::vector<ObjectMeta> objects = inner_->list(full_prefix(prefix));
  // Each returned path is rewritten relative to prefix_; a single entry outside it makes the whole
  // listing throw.
  for (ObjectMeta& meta : objects) meta.path = strip(meta.path);
  return objects;
}

ListResult PrefixStore::list_with_delimiter(const std::string& prefix) {
  ListResult result = inner_->list_with_delimiter(full_prefix(prefix));
  for (ObjectMeta& meta : result.objects) meta.path = strip(meta.path);
  // Common prefixes also come back prefixed and are stripped the same way.
  for (std::string& p : result.common_prefixes) p = strip(p);
  return result;
}

void PrefixStore::delete_object(const std::string& path) { inner_->delete_object(full_path(path)); }

std::unique_ptr<MultipartUpload> PrefixStore::create_multipart(const std::string& path) {
  return inner_->create_multipart(full_path(path));
}

std::unique_ptr<MultipartUpload> PrefixStore::create_multipart_if_absent(const std::string& path) {
  return inner_->create_multipart_if_absent(full_path(path));
}

std::unique_ptr<WritersLock> PrefixStore::lock_writers(const std::string& path) {
  return inner_->lock_writers(full_path(path));
}

void PrefixStore::remove_abandoned_temporaries(const std::string& prefix,
                                               const AbandonedFiles& files) {
  inner_->remove_abandoned_temporaries(full_prefix(prefix), files);
}

}  // namespace tavrin::object_store
