#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/content_digest.hpp"
#include "zerlo/config.hpp"
#include "zerlo/sync/mutexed.hpp"

namespace tavrin::object_store {
class ObjectStore;
}  // namespace tavrin::object_store

namespace zerlo::store {

// An array name and the highest sidecar its file holds as a layer.
using CommittedSidecar = std::pair<std::string, uint32_t>;

// What one metadata write sent that got no answer, so that it may have taken effect all the
// same, or may still (a late copy of the request): the record's pass token and digest, and
// the sidecars it recorded anew with the numbers recorded before (their last look is made
// again by the next write while this one is unconfirmed).
struct UnansweredWrite {
  std::string token;
  tavrin::ContentDigest record;
  std::vector<CommittedSidecar> added;
  // The index tag the record holds, which the catalogue takes when the write is found stored.
  std::string index_tag;
};

// One store object's metadata file and what the object knows of its own writes of it: the
// version it last read or wrote, and the writes it sent without an answer. A metadata file is
// the object's own only when it is that version or holds the very record, pass token
// included, of one of those writes; any other is another writer's. Shared between the store
// object and the checks of its file openings; thread-safe. The unanswered writes change only
// under the store gate held exclusively.
class MetadataWrites {
 public:
  MetadataWrites(std::string name, Codec compression, MetaFormat format,
                 std::optional<std::string> tag)
      : name_(std::move(name)), compression_(compression), format_(format), tag_(std::move(tag)) {}

  const std::string& name() const { return name_; }
  Codec compression() const { return compression_; }
  MetaFormat format() const { return format_; }

  // The version tag last read or written; none when there was no file.
  std::optional<std::string> tag() const;
  void set_tag(std::optional<std::string> tag);

  // The writes not answered since a stored metadata file of this object last settled them.
  std::vector<UnansweredWrite> unanswered() const;
  bool any_unanswered() const;
  // Adds `write` and gives its position.
  size_t add_unanswered(UnansweredWrite write);
  // Takes the write at `position` and forgets every other: none of them can land once one is
  // found stored (each was conditional on a version then replaced).
  UnansweredWrite settle(size_t position);
  void clear_unanswered();

  // One of the unanswered writes found stored: its position, and the file's version and
  // record.
  struct StoredWrite {
    size_t position;
    std::string tag;
    std::vector<uint8_t> record;
  };
  // The unanswered write whose very record (its digest, and its pass token, which no other
  // writer draws) the metadata file in `store` holds now; none when the file is the version
  // known or holds none of them. Only looks. Error::ObjectStore when a request fails.
  std::optional<StoredWrite> find_stored(tavrin::object_store::ObjectStore& store) const;
  // Whether the metadata file in `store` is no longer the version known (never, on stores that
  // tell no versions apart). Error::ObjectStore when the check fails.
  bool replaced(tavrin::object_store::ObjectStore& store) const;
  // Whether the metadata file is another writer's: replaced, and none of the unanswered writes
  // (a late copy or a write whose answer was lost is the object's own, however it is not
  // adopted yet). Only looks, so that it may run beside queries. Error::ObjectStore when a
  // request fails.
  bool of_another(tavrin::object_store::ObjectStore& store) const;

 private:
  const std::string name_;
  const Codec compression_;
  const MetaFormat format_;
  mutable sync::Mutexed<std::optional<std::string>> tag_;
  mutable sync::Mutexed<std::vector<UnansweredWrite>> unanswered_;
};

// The sidecars that a stored metadata file of the object recorded anew without their
// confirmation, and the version of the metadata file that the object knew before it: the one
// it knows again when another writer's flush took a sidecar, so that every later pass is
// refused.
struct UnconfirmedSidecars {
  std::vector<CommittedSidecar> added;
  std::optional<std::string> tag_before;
};

// What a store object knows of the stored pruning index beyond its catalogue.
struct IndexKnowledge {
  // The version of "pruning.idx" last found matching the catalogue; none when not known.
  std::optional<std::string> matching;
  // Whether a query was refused an index that a flush of this object is to rebuild.
  bool refused = false;
};

// How a store object tells its own writes from another writer's: its metadata writes (shared
// with its file openings), the sidecars a stored metadata file of its own recorded but that
// are not yet confirmed still stored, whether its array files hold changes no stored metadata
// file records, and what it knows of the pruning index. Changed by the durability passes under
// the store gate held exclusively; `index` also by queries, under its own mutex.
struct WriteIdentity {
  WriteIdentity(std::string meta_name, Codec compression, MetaFormat format,
                std::optional<std::string> tag)
      : metadata(std::make_shared<MetadataWrites>(std::move(meta_name), compression, format,
                                                  std::move(tag))) {}

  std::shared_ptr<MetadataWrites> metadata;
  std::optional<UnconfirmedSidecars> unconfirmed;
  // A pass changed the array files (committed their pending deltas as sidecars, or rewrote
  // their bases) and failed before a metadata file recorded it. Nothing may be pending any
  // more and the catalogue may encode as stored, yet the next flush has that record to write:
  // until then every later open ignores those sidecars. Set when a pass begins its file work,
  // cleared once a pass has stored its metadata file (or found it stored after a lost answer).
  bool files_unrecorded = false;
  // (array, number its record held before) of each file whose sidecars a pass recorded in the
  // catalogue in memory and no stored metadata file records yet: a later pass of this object
  // checks that they are still stored, first and before it records them. A pass adds them here
  // before its catalogue records them, so that no failure in between leaves the catalogue
  // recording a number this list lacks. Cleared with files_unrecorded.
  std::vector<std::pair<std::string, uint32_t>> unstored_sidecars;
  std::shared_ptr<sync::Mutexed<IndexKnowledge>> index =
      std::make_shared<sync::Mutexed<IndexKnowledge>>();
};

}  // namespace zerlo::store
