#pragma once

#include "tavrin/object_store/object_store.hpp"

namespace zerlo::store {

// What a pass under the writers' lock removes of dead or failed writers
// (ObjectStore::remove_abandoned_temporaries) in the store's top directory: the staging files of
// a metadata file (of any format and compression) and of the pruning index.
tavrin::object_store::AbandonedFiles abandoned_at_root();

// As abandoned_at_root(), in the directory of an array file (one directly under the store's
// top directory, named as an array is, whether or not a base is there yet): the staging files of
// its base, sidecars and statistics object, and nothing in a directory that holds a metadata
// file (another store's, nested in this one).
tavrin::object_store::AbandonedFiles abandoned_in_array_dir();

}  // namespace zerlo::store
