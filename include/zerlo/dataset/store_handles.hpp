#pragma once

#include <memory>

#include "zerlo/config.hpp"
#include "zerlo/dataset/cache.hpp"
#include "zerlo/dataset/pending_attrs.hpp"
#include "zerlo/meta/catalogue.hpp"
#include "zerlo/sync/store_gate.hpp"

namespace tavrin::object_store {
class ObjectStore;
}  // namespace tavrin::object_store

namespace zerlo::dataset {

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
};

}  // namespace zerlo::dataset
