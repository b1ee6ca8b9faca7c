#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zerlo/config.hpp"
#include "zerlo/dataset/cache.hpp"
#include "zerlo/dataset/pending_attrs.hpp"
#include "zerlo/error.hpp"
#include "zerlo/meta/catalogue.hpp"
#include "zerlo/sync/store_gate.hpp"

namespace tavrin::object_store {
class ObjectStore;
}  // namespace tavrin::object_store

namespace zerlo::dataset {

// The refusal of a change to a store that cannot be written.
inline constexpr std::string_view kReadOnlyStore =
    "this store is read-only (it was opened through a server that serves no listing); open it "
    "through a writable store handle to change it";

// The state one store object shares with every dataset view made from it, and its two
// settings that views copy. Made once by the store's create or open; copies share.
struct StoreHandles {
  // The store's root, already scoped to its prefix.
  std::shared_ptr<tavrin::object_store::ObjectStore> store;
  std::shared_ptr<ArrayCache> cache;
  std::shared_ptr<meta::Catalogue> catalogue;
  std::shared_ptr<PendingAttrsMutex> pending;
  std::shared_ptr<sync::StoreGate> gate;
  TypeMismatchPolicy on_type_mismatch = TypeMismatchPolicy::Warn;
  // The store's data codec.
  Codec codec = Codec::Zstd;
  // Whether the store was found through probes because it offers no listing (a plain web
  // server): such a store is read, never written.
  bool read_only = false;

  // Error::ObjectStore (kReadOnlyStore) for a read-only store.
  void check_writable() const {
    if (read_only) throw error::Error::object_store(std::string(kReadOnlyStore));
  }
};

}  // namespace zerlo::dataset
