#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrin/object_store/object_store.hpp"
#include "zerlo/error.hpp"
#include "zerlo/pruning/directory.hpp"
#include "zerlo/pruning/format.hpp"
#include "zerlo/pruning/mod.hpp"

namespace zerlo::pruning {

// The handle on a store's persisted pruning index, the object "pruning.idx" under the
// (already prefix-scoped) object store. Every call starts with a head request of the object;
// given a DirectoryCache, the queries (read_footer, read_directory, read_columns) take the
// footer from it while the object is still the version it was read from, and keep the footer
// of a version they accept there (a query that finds another version first gives back the
// one kept). Only the client's not-found kind means that there is no
// index; every other failure of the client is Error::ObjectStore. Memory that cannot be had
// is Error::Io of ENOMEM saying what for (out_of_memory, footer_out_of_memory), never taken
// for a damaged index.
class PruningStore {
 public:
  static constexpr const char* kPath = "pruning.idx";
  // The first read of the object's end asks for this many bytes, or the whole object.
  static constexpr uint64_t kFirstSuffix = 262'144;

  // How a reader refuses an index that is not the one its catalogue committed: one of another
  // epoch, one that cannot be read, or none where the catalogue says there is one.
  struct Mismatch {
    // Whether a missing index is refused (CorruptPruningIndex "pruning index is missing though
    // the catalogue has flushed rows") instead of read as no index.
    bool index_required = false;
    // Which refusal an advice follows.
    enum class Refusal : uint8_t {
      Stale = 0,  // an index of an earlier epoch than the catalogue's
      Ahead = 1,  // an index of a later epoch
      Other = 2,  // no index where one is required, or not the committed version
    };
    // The advice that follows "; " in each such refusal; none: the refusals carry no advice.
    std::function<std::string(Refusal)> advice;
    // Told of an index that cannot be read (a damaged trailer, footer or block), whose
    // refusal carries the format's text alone.
    std::function<void()> damaged;
    // The version tag of the index the catalogue records as its own (StoreMeta::index_tag);
    // empty: none recorded, and any index of the catalogue's epoch is its own. An index of
    // that epoch but another version (where the store tells versions apart) is refused as
    // CorruptPruningIndex "pruning index is not the version the metadata file records".
    std::string committed_tag;
  };

  // What examine finds.
  struct Examined {
    // Whether the index is the one the catalogue committed (no index, where none is required).
    bool matches = false;
    // The version examined (empty where the store tells none); none when there is no index.
    std::optional<std::string> tag;
  };

  explicit PruningStore(std::shared_ptr<tavrin::object_store::ObjectStore> store);
  PruningStore(std::shared_ptr<tavrin::object_store::ObjectStore> store, Mismatch mismatch);
  PruningStore(std::shared_ptr<tavrin::object_store::ObjectStore> store, Mismatch mismatch,
               std::shared_ptr<DirectoryCache> cache);

  // The footer of the index, or none when there is no index object. One head request and at
  // most two ranged reads of the object's end (none when the cache holds the footer of the
  // version there), all of one version of it. Throws
  // CorruptPruningIndex for a damaged trailer or footer, a footer that two reads cannot
  // complete, or a footer written for an epoch below `expected_epoch`; ObjectStore "pruning
  // index is newer than this store object's catalogue: epoch {e} but metadata is at {m}" for a
  // later epoch, and "pruning index was rewritten by another store object since this one
  // opened the store; open it again" for an object replaced between the reads; ObjectStore
  // when a request fails. An index of the expected epoch is refused too when it is not the
  // version the mismatch's committed_tag names. Each refusal of a mismatched index (the
  // earlier and the later epoch, another version, no index) ends in the mismatch's advice;
  // the refusal of a damaged index carries the format's text alone, and the mismatch's
  // damaged is told of it; with index_required, no index object is refused too.
  std::optional<IndexFooter> read_footer(uint64_t expected_epoch) const;
  // read_footer's footer with its directory searchable by key, shared with the cache; null
  // when there is no index object.
  std::shared_ptr<const IndexDirectory> read_directory(uint64_t expected_epoch) const;

  // An index of the footer's epoch and rows (at most `max_rows` of them, the catalogue's
  // rows: columns are decoded no further) holding the columns of `keys` that the file has,
  // fetched with one multi-range read, with `live` as its live flags; an empty index when
  // there is no index object (and the mismatch does not require one); one more head request,
  // where the store tells versions apart, checks that the columns are of the footer's version.
  // With the footer kept, a call reads and decodes the requested columns' blocks and nothing
  // more of the object. Errors as read_footer, plus those of decode_block (a damaged index)
  // and CorruptPruningIndex "pruning index column range out of bounds" (likewise) for a directory
  // entry that lies past the object's end; memory that cannot be had once the footer is read
  // is out_of_memory("reading {n} column(s) of", rows, columns).
  PruningIndex read_columns(std::span<const ColumnKey> keys, uint64_t expected_epoch,
                            std::vector<bool> live, uint64_t max_rows) const;

  // The whole index (one get of the object) cut to `max_rows` rows, as
  // PruningIndex::decode; an empty index when there is no index object. The epoch is not
  // checked. Throws ObjectStore or the errors of PruningIndex::decode; memory that cannot
  // hold the object is Error::Io of ENOMEM "out of memory loading the pruning index of {n}
  // bytes" (the size from one more head request).
  PruningIndex load_all(uint64_t max_rows) const;

  // Replaces the object with `bytes` (the output of PruningIndex::encode) and returns the
  // new version's tag (empty where the store tells none): a head request, then a put
  // conditional on the version it found; when another store object replaced the index in
  // between, both once more, up to three times in all (then the client's refusal as
  // Error::ObjectStore).
  std::string save(std::vector<uint8_t> bytes) const;

  // Whether the stored index is the one a catalogue of epoch `expected_epoch` committed: one
  // head request, and, unless the version there is `known` (one found matching before), one
  // or two ranged reads of its end as read_footer. An index of another epoch, one whose footer
  // cannot be read, one replaced while it was read, one of another version than the
  // mismatch's committed_tag, and (with the mismatch's index_required) no index, do not match.
  // Error::ObjectStore when a request fails for any reason but a missing object.
  Examined examine(uint64_t expected_epoch, const std::optional<std::string>& known) const;

  // As save, but only while the object is still the version `expected` names (none: only
  // where there is none). The new version's tag (empty where the store tells none), or none
  // when another version is there (nothing written).
  std::optional<std::string> save_if(std::vector<uint8_t> bytes,
                                     const std::optional<std::string>& expected) const;

 private:
  struct ReadFooter {
    IndexFooter footer;
    uint64_t bytes;  // the length of the object's end it was read from
  };
  // The directory of the index there, checked against the catalogue; null when there is none.
  std::shared_ptr<const IndexDirectory> probe(uint64_t expected_epoch) const;
  // The footer of the version `version` names, unchecked against any epoch; none when another
  // version replaced it before it was read.
  std::optional<ReadFooter> footer_of(const tavrin::object_store::ObjectVersion& version) const;
  // The error of a load that memory cannot hold.
  error::Error load_out_of_memory() const;
  // Whether an index of version `tag` may be the one the catalogue committed: the
  // mismatch's committed_tag or, where either is empty, any.
  bool committed(const std::string& tag) const;
  // `text` followed by the mismatch's advice for `refusal`, when it has one.
  std::string advised(std::string text, Mismatch::Refusal refusal) const;
  // The refusal of a damaged index: `e` unchanged, once the mismatch's damaged is told.
  [[noreturn]] void refuse_damaged(const error::Error& e) const;

  std::shared_ptr<tavrin::object_store::ObjectStore> store_;
  Mismatch mismatch_;
  std::shared_ptr<DirectoryCache> cache_;  // null: nothing kept
};

}  // namespace zerlo::pruning
