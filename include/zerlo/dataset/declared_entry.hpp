#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/slice.hpp"
#include "zerlo/meta/schema.hpp"

namespace zerlo::dataset {

// A dataset's array that the catalogue declares but whose file holds no live entry for the
// dataset. A stop in the middle of a flush leaves this behind when the files had committed a
// deletion (of the array or of the dataset) that the stored catalogue never recorded. Such an
// array reads as its fill, takes writes and attributes again once its entry is restored from
// the declaration, and can be deleted.

// Whether the file has lost the dataset's entry: it holds no live entry of it, and its
// pending changes hold no deletion of it (one there is a deletion of this store object's, in
// progress or done, not a loss).
bool lost_from_file(const tavrin::ArrayFile& file, std::string_view dataset);

// The entry the declaration describes: its element type, shape, chunk shape and dimension
// names, no fill value, no chunks. Error::ArrayFormat when an extent does not fit in u32.
tavrin::ArrayMeta declared_entry(std::string_view dataset, const meta::ArraySchema& declared);

// Defines that entry in the file's pending changes (over a tombstone, whose older chunks
// stay hidden). Error::ArrayFormat carrying the array-file error when the file refuses it.
void restore_declared_entry(tavrin::ArrayFile& file, std::string_view dataset,
                            const meta::ArraySchema& declared);

// The window [start, start + shape) of such an array as ArrayFile::read_array would read it
// from an entry without chunks: every element the fill element of no fill value.
// Error::ArrayFormat for the read's refusals (an element type other than the declared one).
template <tavrin::array::Element T>
tavrin::NdArray<T> read_declared_fill(std::string_view dataset,
                                      const meta::ArraySchema& declared,
                                      std::vector<uint64_t> start, std::vector<uint64_t> shape);

}  // namespace zerlo::dataset
