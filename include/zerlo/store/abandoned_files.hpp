#pragma once

#include "tavrin/object_store/object_store.hpp"

namespace zerlo::store {

// What a pass under the writers' lock removes of dead or failed writers
// (ObjectStore::remove_abandoned_temporaries) in the store's top directory: the staging files of
// a metadata file (of any format and compression) and of the pruning index.
tavrin::object_store::AbandonedFiles abandoned_at_root();

// As abandoned_at_root(), in the directory of an array file: the staging files of its base,
// sidecars and statistics object, and nothing in a directory that holds a metadata file (another
// store's, nested in this one). With `named` false (no dataset of the catalogue declares the
// array) only in a directory that holds a base.
tavrin::object_store::AbandonedFiles abandoned_in_array_dir(bool named);

}  // namespace zerlo::store
