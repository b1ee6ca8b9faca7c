#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavrin::delta {

// The identity of one stored object as the caches know it: its path and a generation number
// that is unique within the process. Every opening of a layer (and every object written and
// then read back) takes a fresh identity, so an object that replaces an earlier one under the
// same path (a compacted base, a sidecar number reused after compaction) never receives the
// blocks, slabs or size cached for the earlier one. Two identities are equal only when they
// come from the same fresh() call.
class ObjectIdentity {
 public:
  // A new identity for the object now stored under `path`.
  static ObjectIdentity fresh(std::string path);

  const std::string& path() const { return *path_; }
  uint64_t generation() const { return generation_; }

  bool operator==(const ObjectIdentity& other) const { return generation_ == other.generation_; }

 private:
  ObjectIdentity(std::shared_ptr<const std::string> path, uint64_t generation)
      : path_(std::move(path)), generation_(generation) {}

  std::shared_ptr<const std::string> path_;
  uint64_t generation_;
};

}  // namespace tavrin::delta

template <>
struct std::hash<tavrin::delta::ObjectIdentity> {
  size_t operator()(const tavrin::delta::ObjectIdentity& id) const noexcept {
    return std::hash<uint64_t>{}(id.generation());
  }
};
