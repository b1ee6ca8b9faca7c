/*
 * Computes 64-bit SipHash-1-3 fingerprints of dataset schemas. schema_hash feeds every array,
 * global attribute and per-array attribute map in iteration order, with each sequence preceded by
 * its count, so the result depends on entry order. unordered_schema_hash hashes each entry with
 * its own fresh hasher and adds the results, so maps holding the same entries in another order
 * give the same value. hash_dtype walks a dtype's child chain and is the common step for every
 * type that either hash sees.
 */
#include "zerlo/meta/schema_hash.hpp"

#include <string>
#include <vector>

namespace zerlo::meta {

// For a FixedSizeList of size 3 whose child is a FixedSizeList of size 2 over a scalar, the three
// tags are written outer to inner, then the sizes are pushed as [3, 2] and written as 2, then 3.
void hash_dtype(const tavrin::DType& dtype, SipHasher13& hasher) {
  // The sizes of FixedSizeList levels follow their children, innermost first.
  std::vector<uint32_t> sizes;
  for (const tavrin::DType* d = &dtype; d != nullptr; d = d->child()) {
    hasher.write_u64(d->tag());
    if (d->kind() == tavrin::DType::Kind::FixedSizeList) sizes.push_back(d->size());
  }
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) hasher.write_u32(*it);
}

namespace {

// Feeds one array of a schema: its name, type, shape, chunk shape, dimension names and codec.
void hash_array(const std::string& name, const ArraySchema& array, SipHasher13& h) {
  h.write_str(name);
  hash_dtype(array.dtype, h);
  // Counts before the lists, together with write_str's terminator, keep boundaries apart: shape
  // {1, 2} with chunk shape {3} hashes differently from shape {1} with chunk shape {2, 3}.
  h.write_u64(array.shape.size());
  for (uint64_t e : array.shape) h.write_u64(e);
  h.write_u64(array.chunk_shape.size());
  for (uint64_t e : array.chunk_shape) h.write_u64(e);
  h.write_u64(array.dimension_names.size());
  for (const auto& dim : array.dimension_names) h.write_str(dim);
  // The codec contributes its enumerator's integer value, so renumbering the enum changes every
  // hash.
  h.write_u64(static_cast<uint64_t>(array.codec));
}

}  // namespace

// Equal schemas whose maps iterate in different orders give different values here.
uint64_t schema_hash(const DatasetSchema& schema) {
  SipHasher13 h;
  h.write_u64(schema.arrays.size());
  for (const auto& [name, array] : schema.arrays) hash_array(name, array, h);
  h.write_u64(schema.global_attrs.size());
  for (const auto& [key, dtype] : schema.global_attrs) {
    h.write_str(key);
    hash_dtype(dtype, h);
  }
  h.write_u64(schema.array_attrs.size());
  for (const auto& [array, attrs] : schema.array_attrs) {
    h.write_str(array);
    h.write_u64(attrs.size());
    for (const auto& [key, dtype] : attrs) {
      h.write_str(key);
      hash_dtype(dtype, h);
    }
  }
  return h.finish();
}

uint64_t unordered_schema_hash(const DatasetSchema& schema) {
  // Each entry hashed alone, the entries of a map summed, so that the order is not seen.
  auto entry = [](auto&& feed) {
    SipHasher13 h;
    feed(h);
    return h.finish();
  };
  uint64_t arrays = 0;
  for (const auto& [name, array] : schema.arrays) {
    // Sums wrap modulo 2^64; because addition is commutative, the order of the map's entries drops
    // out.
    arrays += entry(
        [&name = name, &array = array](SipHasher13& h) { hash_array(name, array, h); });
  }
  auto attrs_sum = [&](const AttrTypes& attrs) {
    uint64_t sum = 0;
    for (const auto& [key, dtype] : attrs) {
      sum += entry([&key = key, &dtype = dtype](SipHasher13& h) {
        h.write_str(key);
        hash_dtype(dtype, h);
      });
    }
    return sum;
  };
  uint64_t array_attrs = 0;
  for (const auto& [array, attrs] : schema.array_attrs) {
    // An array's attribute sum is hashed together with the array's name, so moving a key from one
    // array to another changes the result even when the set of keys stays the same.
    const uint64_t of_array = attrs_sum(attrs);
    array_attrs += entry([&array = array, of_array](SipHasher13& h) {
      h.write_str(array);
      h.write_u64(of_array);
    });
  }
  // Counts are written next to the sums so that maps with different entry counts are kept apart in
  // the final hash.
  SipHasher13 h;
  h.write_u64(schema.arrays.size());
  h.write_u64(arrays);
  h.write_u64(schema.global_attrs.size());
  h.write_u64(attrs_sum(schema.global_attrs));
  h.write_u64(schema.array_attrs.size());
  h.write_u64(array_attrs);
  return h.finish();
}

}  // namespace zerlo::meta
