#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/array_file.hpp"
#include "tavrin/delta/cache.hpp"
#include "zerlo/config.hpp"
#include "zerlo/sync/once_cell.hpp"
#include "zerlo/sync/rw_locked.hpp"

namespace tavrin::object_store {
class Error;
class ObjectStore;
class WritersLock;
}  // namespace tavrin::object_store

namespace zerlo::array {

// A shared reference to one open array file behind its fair reader-writer lock: shared for
// queries and reads, exclusive for definitions, writes, deletions, the attribute drain,
// flush and compaction, each held for the whole array-file operation including its I/O.
using LockedFile = sync::RwLocked<tavrin::ArrayFile>;
using FileHandle = std::shared_ptr<LockedFile>;

// The highest committed sidecar of the file of an array name, as the store's catalogue records
// it (see meta::StoreMeta): sidecars above it are no layers. None: every sidecar counts.
using CommittedSidecarOf = std::function<std::optional<uint32_t>(std::string_view array)>;

// Whether an opening passes over a name whose probe of its base failed with `e`, as over one
// without a base.
using PassesOver = std::function<bool(const tavrin::object_store::Error& e)>;

// What a store asks of every opening of one of its files.
struct OpenPolicy {
  // The committed sidecar of the file (see above); none given: every sidecar counts.
  CommittedSidecarOf committed;
  // Runs after an existing file was opened, before the handle keeps it: an exception refuses
  // the opening (the handle stays unopened, and the exception reaches the caller). Runs too
  // when the opening failed: an exception of its own then takes the failure's place.
  std::function<void()> check_opened;
  // Runs after an existing file was opened, before check_opened: true when the file's base is
  // one its owner recorded, and check_opened is then skipped. An exception refuses the opening
  // as one of check_opened does.
  std::function<bool(std::string_view array, const tavrin::ArrayFile& file)> base_recorded;
  // Runs before a file whose base was reported missing is created, outside the handle's
  // opening (which callers holding it may wait for): the lock under which the creation is made,
  // held until it is done; null for none. An exception refuses the creation.
  std::function<std::unique_ptr<tavrin::object_store::WritersLock>()> lock_creation;
};

// A store's handle on the one physical array file of one array name ("{name}/data.tv"), shared by
// every dataset of the store (each dataset's array is the file's entry named after the dataset).
// The file is opened, or created, at most once per handle and then kept for the handle's life. An
// opening follows `policy` (when given): it asks for the file's committed sidecar (see
// ArrayFileOptions::committed_sidecar) and has an opened file checked. Openings run one at a
// time; a failed one leaves the handle as it was, and the next call probes again.
//
// Thread-safe. No method waits on a file lock, and none is to be called with a store mutex
// or a file lock held. Aligned to a cache line, so that handles of different names read on
// different cores never share one.
class alignas(64) ZerloArray {
 public:
  ZerloArray(std::shared_ptr<tavrin::object_store::ObjectStore> store, std::string name,
             Codec codec, std::shared_ptr<tavrin::delta::DeltaCache> delta_cache,
             std::shared_ptr<const OpenPolicy> policy = nullptr);
  ZerloArray(const ZerloArray&) = delete;
  ZerloArray& operator=(const ZerloArray&) = delete;

  // The file: once open, at the cost of one atomic load and one reference count. Otherwise
  // probes the base object with a head request: found, the file is opened (DEBUG "opening
  // existing array file"); reported not found, it is created with an empty base (DEBUG
  // "creating new array file"), written create-only (under the policy's lock_creation, the
  // probe then made once more under it): when the creation fails and a probe then
  // finds a base (another writer's, or the creation's own whose answer was lost), that base is
  // opened as an existing one, never written over. Error::ObjectStore for any other failure of
  // the probe,
  // Error::ArrayFormat for a failure to open or create (creation refuses, writing nothing,
  // a base missing beneath existing sidecars or statistics). An opening of an existing file
  // that fails or is refused while the base was replaced is made once more.
  FileHandle get();

  // As get(), but never creates: null when the store holds no base object for the name, and
  // when the probe fails with an error `passes_over` (when given) accepts (nothing is written or
  // remembered then). When another caller is opening or creating the file, waits for that and
  // answers from its outcome. DEBUG "opening existing array file (read-only)" before an open.
  FileHandle get_existing(const PassesOver& passes_over = nullptr);

  // The file when it is open, else null. Never waits (an opening in progress gives null).
  FileHandle opened() const noexcept;

  const std::string& name() const { return name_; }
  Codec codec() const { return codec_; }

 private:
  // The version tag of the base object (empty where the store tells none); none on the
  // client's not-found answer, and on a failure `passes_over` (when given) accepts.
  std::optional<std::string> probe_base(const std::string& path,
                                        const PassesOver& passes_over = nullptr) const;
  // Whether the base object is no longer the version `probed` names (never for an empty tag);
  // false when that cannot be asked.
  bool base_replaced(const std::string& path, const std::string& probed) const;
  FileHandle open_or_create(bool create);
  // The opening of open_or_create(), which creates the file only with `create`; without it, a
  // probe failure that `passes_over` accepts opens nothing.
  FileHandle open_or_create_once(bool create, const PassesOver& passes_over = nullptr);
  // Opens the existing file at `path` with `committed` as its committed sidecar and checks it
  // as the policy asks.
  FileHandle open_existing(const std::string& path, std::optional<uint32_t> committed);
  // The policy's base_recorded of a file just opened, not yet shared; false without one.
  bool base_recorded(LockedFile& opened) const;

  std::shared_ptr<tavrin::object_store::ObjectStore> store_;
  std::string name_;
  Codec codec_;
  std::shared_ptr<tavrin::delta::DeltaCache> delta_cache_;
  std::shared_ptr<const OpenPolicy> policy_;
  sync::OnceCell<FileHandle> file_;
};

}  // namespace zerlo::array
