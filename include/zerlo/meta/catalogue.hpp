#pragma once

#include "zerlo/meta/store_meta.hpp"
#include "zerlo/sync/mutexed.hpp"

namespace zerlo::meta {

// The catalogue as a store and its dataset views share it: the one StoreMeta behind the one
// mutex every caller holds around its operations. The mutex is held only for the call given
// to `with`, which must do no I/O, no wait, take no other store mutex and drop no
// DatasetView (dropping one takes this mutex).
using Catalogue = sync::Mutexed<StoreMeta>;

}  // namespace zerlo::meta
