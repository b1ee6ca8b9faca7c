#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrin/object_store/object_store.hpp"
#include "zerlo/pruning/format.hpp"
#include "zerlo/pruning/mod.hpp"

namespace zerlo::pruning {

// The handle on a store's persisted pruning index, the object "pruning.idx" under the
// (already prefix-scoped) object store. Nothing is cached: every call starts from the
// object store. Only the client's not-found kind means that there is no index; every other
// failure of the client is Error::ObjectStore.
class PruningStore {
 public:
  static constexpr const char* kPath = "pruning.idx";
  // The first read of the object's end asks for this many bytes, or the whole object.
  static constexpr uint64_t kFirstSuffix = 262'144;

  explicit PruningStore(std::shared_ptr<tavrin::object_store::ObjectStore> store);

  // The footer of the index, or none when there is no index object. One head request and at
  // most two ranged reads of the object's end, all of one version of it. Throws
  // CorruptPruningIndex for a damaged trailer or footer, a footer that two reads cannot
  // complete, or a footer written for an epoch below `expected_epoch`; ObjectStore "pruning
  // index is newer than this store object's catalogue: epoch {e} but metadata is at {m}; open
  // the store again, or flush to rebuild it" for a later epoch, and "pruning index was
  // rewritten by another store object since this one opened the store; open it again" for an
  // object replaced between the reads; ObjectStore when a request fails.
  std::optional<IndexFooter> read_footer(uint64_t expected_epoch) const;

  // An index of the footer's epoch and rows (at most `max_rows` of them, the catalogue's
  // rows: columns are decoded no further) holding the columns of `keys` that the file has,
  // fetched with one multi-range read, with `live` as its live flags; an empty index when
  // there is no index object; one more head request, where the store tells versions apart,
  // checks that the columns are of the footer's version. Errors as read_footer, plus those of
  // decode_column and
  // CorruptPruningIndex "pruning index column range out of bounds" for a directory entry
  // that lies past the object's end.
  PruningIndex read_columns(std::span<const ColumnKey> keys, uint64_t expected_epoch,
                            std::vector<bool> live, uint64_t max_rows) const;

  // The whole index (one get of the object) cut to `max_rows` rows, as
  // PruningIndex::decode; an empty index when there is no index object. The epoch is not
  // checked. Throws ObjectStore or the errors of PruningIndex::decode.
  PruningIndex load_all(uint64_t max_rows) const;

  // Replaces the object with `bytes` (the output of PruningIndex::encode) in one put.
  void save(std::vector<uint8_t> bytes) const;

 private:
  struct Found {
    IndexFooter footer;
    uint64_t object_size;
    std::string tag;  // the version read (empty where the store tells none)
  };
  std::optional<Found> probe(uint64_t expected_epoch) const;

  std::shared_ptr<tavrin::object_store::ObjectStore> store_;
};

}  // namespace zerlo::pruning
