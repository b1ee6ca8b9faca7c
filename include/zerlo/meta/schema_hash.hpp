#pragma once

#include <cstdint>

#include "tavrin/dtype.hpp"
#include "zerlo/meta/schema.hpp"
#include "zerlo/meta/siphash.hpp"

namespace zerlo::meta {

// A 64-bit hash of a whole dataset schema: SipHash-1-3 under the zero key over the
// schema's contents in map order, so equal schemas built in the same order hash equal in
// every process. Computed in memory only, never stored.
uint64_t schema_hash(const DatasetSchema& schema);

// A 64-bit hash of a whole dataset schema that ignores the order of its maps, as schema
// equality does: schemas that compare equal hash equal. Computed in memory only.
uint64_t unordered_schema_hash(const DatasetSchema& schema);

// Feeds one type into `hasher`: its kind number as u64, then for a list kind its child,
// and for a FixedSizeList after the child its size as u32. Safe on chains of any depth.
void hash_dtype(const tavrin::DType& dtype, SipHasher13& hasher);

}  // namespace zerlo::meta
