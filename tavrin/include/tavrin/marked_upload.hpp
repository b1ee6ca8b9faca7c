#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/bytes.hpp"
#include "tavrin/object_store/object_store.hpp"
#include "tavrin/storage.hpp"

namespace tavrin {

// The Storage of an object that an upload of this process stored and has not read back: the
// upload put a mark of its own (bytes no other writer can match) at a known offset, and its
// length is known. Reads are of that upload only: the first read (or size()) ties the storage
// to the version stored then, and only when that version is of the length uploaded and holds
// the mark where it was put. Once another version has been found there, or later
// on a store that tells versions apart, every read fails with Error::Storage "object {path}
// was replaced since it was opened; open it again". A look that fails for another reason (a
// request, memory) decides nothing, and the next read looks again. On a store that tells no
// versions apart, the object is looked at once, as every other object is opened once. Shared by
// any number of owners and threads.
class MarkedUpload final : public Storage {
 public:
  MarkedUpload(std::string path, std::shared_ptr<object_store::ObjectStore> store,
               std::vector<uint8_t> mark, uint64_t mark_offset, uint64_t size);

  // Whether the object stored is the upload's version, to which the storage is then tied;
  // false once another version has been found there. Failures of the look are thrown.
  bool holds_upload() const;

  Bytes read_range(uint64_t start, uint64_t end) const override;
  void write(Bytes data) const override { inner_.write(std::move(data)); }
  void write_if_absent(Bytes data) const override { inner_.write_if_absent(std::move(data)); }
  std::string write_if_version(Bytes data,
                               const std::optional<std::string>& expected) const override {
    return inner_.write_if_version(std::move(data), expected);
  }
  uint64_t size() const override;
  void check_unchanged() const override;
  // The version's tag once verified; empty before.
  std::string version_tag() const override { return inner_.version_tag(); }
  std::unique_ptr<MultipartWriter> write_multipart() const override {
    return inner_.write_multipart();
  }
  std::unique_ptr<MultipartWriter> write_multipart_if_absent() const override {
    return inner_.write_multipart_if_absent();
  }
  std::unique_ptr<MultipartWriter> write_multipart_if_version(
      std::string expected) const override {
    return inner_.write_multipart_if_version(std::move(expected));
  }

 private:
  ObjectStoreBackend inner_;
  std::vector<uint8_t> mark_;
  uint64_t mark_offset_;
  uint64_t size_;
  enum Found : uint8_t { kNotYet, kUpload, kOther };
  mutable std::atomic<uint8_t> found_{kNotYet};

  // Throws the replaced error unless holds_upload().
  void check() const;
};

}  // namespace tavrin
